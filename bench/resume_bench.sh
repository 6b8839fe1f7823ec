#!/usr/bin/env bash
# What an interrupted first install costs the next one. A client of about 448 MiB in 606 files
# (1 MiB chunks) is installed with --bench-verify into an empty folder and killed (SIGKILL) once
# nginx has served a share of its chunk bytes; then the install runs again to its end, and once
# more to see the folder up to date. The kill comes at each share of QUOR_RESUME_AT (percentages,
# default "10 25 40 55 70 85 95"). nginx's access log counts the bytes of each run.
#  - per kill: bytes the next install downloaded / bytes still missing after the kill (all chunk
#    bytes less those served before it); goal <= 1 + (8 streams x the largest chunk) / the missing
#    bytes: what was received is kept, and only the chunks in flight at the kill come again.
source "$(dirname "$0")/lib.sh"
bench_prepare

realm=$(bench_realm resume $((448 * 1048576)) 606 $((48 * 1048576)))
access="$BENCH_DIR/resume-access.log"
nginx_start "$realm/service" "$access"
client="$BENCH_DIR/resume-client"
shares="${QUOR_RESUME_AT:-10 25 40 55 70 85 95}"
manifest="$realm/service/$(jq -r .manifest_url "$realm/service/release.json")"
total=$(jq '[.files[].chunks[] | {sha256, zst_size}] | unique_by(.sha256) | map(.zst_size) | add' \
  "$manifest")
largest=$(jq '[.files[].chunks[].zst_size] | max' "$manifest")
in_flight=$((8 * largest))
mb() { printf '%.1f' "$(echo "$1 / 1000000" | bc -l)"; }
ratio3() { printf '%.3f' "$(ratio "$1" "$2")"; }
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

install_client() { "$LAUNCHER" --bench-verify "$BASE_URL" "$client" 2>/dev/null; }

echo "chunks: $(mb "$total") MB in all, the largest $(mb "$largest") MB;" \
     "8 streams may hold $(mb "$in_flight") MB in flight"
printf '%-8s %-18s %-18s %-18s %-10s %-10s %s\n' "kill at" "served before" "still missing" \
  "next run got" "ratio" "goal" "next run"
failed=0
sum_missing=0
sum_again=0
for share in $shares; do
  rm -rf "$client" "$XDG_DATA_HOME/Quor/file_index.json"
  : > "$access"
  "$LAUNCHER" --bench-verify "$BASE_URL" "$client" >/dev/null 2>&1 &  # $! is the launcher itself
  pid=$!
  target=$((total * share / 100))
  while kill -0 "$pid" 2>/dev/null && [ "$(chunk_bytes)" -lt "$target" ]; do sleep 0.02; done
  if ! kill -9 "$pid" 2>/dev/null; then
    echo "$share%: the install ended before the kill, nothing measured" >&2
    failed=1
    continue
  fi
  wait "$pid" 2>/dev/null || true
  served=$(settled_chunk_bytes)

  resumed=$(install_client | grep -o 'ok=[01] up_to_date=[01]' || true)
  again=$(( $(settled_chunk_bytes) - served ))
  check=$(install_client | grep -o 'up_to_date=[01]' || true)
  missing=$((total - served))
  verdict="$resumed, then $check"
  [ "$check" = "up_to_date=1" ] || failed=1
  [ "$again" -le $((missing + in_flight)) ] || { failed=1; verdict="$verdict, OVER THE GOAL"; }
  sum_missing=$((sum_missing + missing))
  sum_again=$((sum_again + again))
  printf '%-8s %-18s %-18s %-18s %-10s %-10s %s\n' "$share%" "$(mb "$served") MB" \
    "$(mb "$missing") MB" "$(mb "$again") MB" "$(ratio3 "$again" "$missing")" \
    "<= $(ratio3 $((missing + in_flight)) "$missing")" "$verdict"
done
echo "all kills: the next runs downloaded $(mb "$sum_again") MB where $(mb "$sum_missing") MB" \
     "were still missing: ratio $(ratio3 "$sum_again" "$sum_missing")"
exit "$failed"
