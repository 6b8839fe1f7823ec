#!/usr/bin/env bash
# What an interrupted first install costs the next one. A client of about 448 MiB in 606 files
# (1 MiB chunks) is installed with --bench-verify into an empty folder and killed (SIGKILL) once
# nginx has served a share of its chunk bytes (60% unless QUOR_RESUME_AT names another percentage);
# then the install runs again to its end. nginx's access log counts the bytes of each run.
#  - bytes the second run downloaded / bytes still missing after the kill (all chunk bytes less
#    those served before it); goal <= 1 + (8 streams x the largest chunk) / the missing bytes: what
#    was received is kept, and only the chunks in flight at the kill come again.
source "$(dirname "$0")/lib.sh"
bench_prepare

realm=$(bench_realm resume $((448 * 1048576)) 606 $((48 * 1048576)))
access="$BENCH_DIR/resume-access.log"
nginx_start "$realm/service" "$access"
client="$BENCH_DIR/resume-client"
share="${QUOR_RESUME_AT:-60}"
manifest="$realm/service/$(jq -r .manifest_url "$realm/service/release.json")"
total=$(jq '[.files[].chunks[] | {sha256, zst_size}] | unique_by(.sha256) | map(.zst_size) | add' \
  "$manifest")
largest=$(jq '[.files[].chunks[].zst_size] | max' "$manifest")
mb() { echo "scale=1; $1 / 1000000" | bc -l; }
chunk_bytes() { awk '$1 ~ /^\/chunks\// { sum += $2 } END { print sum + 0 }' "$access"; }

# chunk_bytes after nginx has logged every request of a run that ended (an aborted response is
# logged a moment after its client went away).
settled_chunk_bytes() {
  local before after
  after=$(chunk_bytes)
  while :; do
    before="$after"
    sleep 0.5
    after=$(chunk_bytes)
    [ "$before" = "$after" ] && break
  done
  echo "$after"
}

rm -rf "$client" "$XDG_DATA_HOME/Quor/file_index.json"
: > "$access"
"$LAUNCHER" --bench-verify "$BASE_URL" "$client" >/dev/null 2>&1 &
pid=$!
target=$((total * share / 100))
while kill -0 "$pid" 2>/dev/null && [ "$(chunk_bytes)" -lt "$target" ]; do sleep 0.02; done
kill -9 "$pid" 2>/dev/null || { echo "the install ended before the kill: nothing measured" >&2; exit 1; }
wait "$pid" 2>/dev/null || true
served=$(settled_chunk_bytes)

"$LAUNCHER" --bench-verify "$BASE_URL" "$client"
again=$(( $(settled_chunk_bytes) - served ))
missing=$((total - served))
"$LAUNCHER" --bench-verify "$BASE_URL" "$client"   # must say up_to_date=1

echo "chunks: $(mb "$total") MB in all, the largest $(mb "$largest") MB"
echo "killed after $(mb "$served") MB of chunks were served ($((served * 100 / total))%);" \
     "still missing: $(mb "$missing") MB"
echo "the next install downloaded $(mb "$again") MB of chunks:" \
     "downloaded / still missing = $(ratio "$again" "$missing")" \
     "(goal <= $(ratio $((missing + 8 * largest)) "$missing"))"
