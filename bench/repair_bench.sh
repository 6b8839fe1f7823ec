#!/usr/bin/env bash
# Repair speed and memory, against baselines measured in the same run, on the same client of about
# 1 GiB published twice: with 1 MiB chunks and with 8 MiB chunks.
#  - install into an empty folder: raw bytes per second / the pipeline limit of this machine on
#    the same chunks (curl on 8 parallel connections from the same nginx; zstd -d piped into
#    openssl dgst -sha256, two at a time; the slower of the two stages); goal >= 0.7 each;
#  - peak resident memory of that install / (64 MiB + 16 x the largest chunk); goal <= 1;
#  - 10% of the files damaged: bytes downloaded / compressed size of the damaged files' chunks;
#    goal <= 1.0;
#  - casync extract of the same files (1 MiB average chunks, zstd) from the same nginx / our
#    install with 1 MiB chunks; goal >= 5.
source "$(dirname "$0")/lib.sh"
bench_prepare

realm=$(bench_realm mixed $((1024 * 1048576)) 3000 $((48 * 1048576)))
bench_service "$realm" service-8m $((8 * 1048576)) >/dev/null
nginx_start "$realm"
client="$BENCH_DIR/install-client"
mib() { echo "scale=1; $1 / 1048576" | bc -l; }
manifest_of() { echo "$realm/$1/$(jq -r .manifest_url "$realm/$1/release.json")"; }

# pipeline_limit <service>: sets t_download, t_decode and t_limit (the slower of the two) for a
# bare pipeline over the service's chunks.
pipe="$BENCH_DIR/pipeline"
pipeline_limit() {
  rm -rf "$pipe" && mkdir -p "$pipe"
  (cd "$realm/$1" && find chunks -type f) > "$pipe/list"
  empty_got() { rm -rf "$pipe/got" && mkdir -p "$pipe/got" && sync; }
  download_all() {
    sed "s|^|$BASE_URL/$1/|" "$pipe/list" |
      xargs -n 64 -P 8 curl -s --remote-name-all --output-dir "$pipe/got" >/dev/null
  }
  decompress_and_hash() {
    find "$pipe/got" -type f | sort > "$pipe/got.list"
    split -n l/2 "$pipe/got.list" "$pipe/half."
    for half in "$pipe"/half.*; do
      (xargs zstd -d -c -q < "$half" | openssl dgst -sha256 >/dev/null) &
    done
    wait
  }
  t_download=$(best_of_prepared 3 empty_got download_all "$1")
  t_decode=$(best_of 3 decompress_and_hash)
  t_limit=$(echo "if ($t_download > $t_decode) $t_download else $t_decode" | bc -l)
}

empty_client() { rm -rf "$client" "$XDG_DATA_HOME/Quor/file_index.json" && sync; }
install_once() {
  /usr/bin/time -v "$LAUNCHER" --bench-verify "$BASE_URL/$1" "$client" 2>"$BENCH_DIR/time.txt"
}

# install_case <service> <label>: prints the install's figures; leaves the client installed and
# its time in t_install.
install_case() {
  local manifest raw_bytes max_chunk rss_kib budget_kib
  manifest=$(manifest_of "$1")
  raw_bytes=$(jq '[.files[].size] | add' "$manifest")
  max_chunk=$(jq '[.files[].chunks[].raw_size] | max' "$manifest")
  pipeline_limit "$1"
  t_install=$(best_of_prepared 3 empty_client install_once "$1")
  rss_kib=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$BENCH_DIR/time.txt")
  "$LAUNCHER" --bench-verify "$BASE_URL/$1" "$client"   # must say up_to_date=1
  echo "$2: $(mib "$raw_bytes") MiB in $(wc -l < "$pipe/list") chunk objects;" \
       "pipeline download x8 ${t_download}s, zstd -d | sha256 x2 ${t_decode}s"
  echo "$2: install ${t_install}s = $(echo "$raw_bytes / 1048576 / $t_install" | bc -l | cut -c1-6) MiB/s;" \
       "install throughput / pipeline limit = $(ratio "$t_limit" "$t_install") (goal >= 0.7)"
  budget_kib=$(( (64 * 1048576 + 16 * max_chunk) / 1024 ))
  echo "$2: peak RSS ${rss_kib} KiB; budget 64 MiB + 16 x $(mib "$max_chunk") MiB = ${budget_kib} KiB;" \
       "ratio = $(ratio "$rss_kib" "$budget_kib") (goal <= 1)"
}

install_case service-8m "8 MiB chunks"
install_case service "1 MiB chunks"
t_install_1m="$t_install"

# --- casync extract of the same files from the same nginx -----------------------------------------
castr="$realm/casync"
if [ ! -f "$castr/client.caidx" ]; then
  echo "casync make: 1 MiB average chunks, zstd" >&2
  rm -rf "$castr" && mkdir -p "$castr"
  casync make --compression=zstd --digest=sha256 --chunk-size=1048576 \
    --store="$castr/default.castr" "$castr/client.caidx" "$realm/source" >/dev/null
fi
extracted="$BENCH_DIR/casync-client"
empty_extracted() { rm -rf "$extracted" && sync; }
casync_extract() {
  casync extract --store="$BASE_URL/casync/default.castr" "$BASE_URL/casync/client.caidx" "$extracted"
}
t_casync=$(best_of_prepared 2 empty_extracted casync_extract)
diff -rq "$realm/source" "$extracted" >/dev/null || echo "casync extract did not reproduce the client" >&2
echo "casync extract ${t_casync}s; casync time / our install time (1 MiB chunks) =" \
     "$(ratio "$t_casync" "$t_install_1m") (goal >= 5)"

# --- 10% damaged -------------------------------------------------------------------------------
manifest=$(manifest_of service)
mapfile -t damaged < <(jq -r '.files | to_entries[] | select(.key % 10 == 0) | .value.path' "$manifest")
for rel in "${damaged[@]}"; do
  size=$(stat -c %s "$client/$rel")
  [ "$size" -gt 8 ] || continue
  printf 'DAMAGED!' | dd of="$client/$rel" bs=1 seek=$((size / 2)) conv=notrunc status=none
done
expected=$(jq --argjson every 10 '[.files | to_entries[] | select(.key % $every == 0)
  | .value.chunks[].zst_size] | add' "$manifest")
log="$BENCH_DIR/nginx/access.log"
nginx_start "$realm" "$log"
"$LAUNCHER" --bench-verify "$BASE_URL/service" "$client" --full
downloaded=$(awk '$1 ~ /^\/service\/chunks\// {s += $2} END {print s + 0}' "$log")
echo "10% damaged (${#damaged[@]} files): downloaded $(mib "$downloaded") MiB of chunks;" \
     "their chunks compress to $(mib "$expected") MiB; ratio = $(ratio "$downloaded" "$expected") (goal <= 1.0)"
