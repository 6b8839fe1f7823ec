#!/usr/bin/env bash
# What checking a served tree costs the operator, beside what it costs a player to install from
# it. The 448 MiB tree (606 files, 1 MiB chunks) served by nginx on loopback:
#  - `quor_publish verify --url` (every chunk fetched, decompressed and hashed, every document and
#    signature checked, nothing written) / a first install with --bench-verify into an empty
#    folder (the same chunks fetched, plus writing, syncing and checking the files); goal <= 1;
#  - `quor_publish verify --tree` over the same folder / the same install, for the figure only;
#  - verify's peak resident memory / (64 MiB + 16 x (the largest chunk + its compressed object)),
#    the most its sixteen requests in flight may hold; goal <= 1.
# The two contenders take turns, five times each, and the median of each is compared.
source "$(dirname "$0")/lib.sh"
bench_prepare

realm=$(bench_realm resume $((448 * 1048576)) 606 $((48 * 1048576)))
nginx_start "$realm/service"
public_key=$(openssl pkey -in "$KEY" -pubout -outform DER | tail -c 32 | od -An -v -tx1 | tr -d ' \n')
client="$BENCH_DIR/verify-bench-client"
times="$BENCH_DIR/verify-bench-times.txt"

empty_client() {
  rm -rf "$client" "$XDG_DATA_HOME/Quor/file_index.json" "$XDG_DATA_HOME/Quor/release_serials.json"
  sync
}
seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l | cut -c1-6
}
install_once() { "$LAUNCHER" --bench-verify "$BASE_URL" "$client"; }
verify_url() { "$PUBLISH" verify --url "$BASE_URL" --public-key "$public_key"; }
verify_tree() { "$PUBLISH" verify --tree "$realm/service" --public-key "$public_key"; }
median_of() {
  awk -v s="$1" '$1 == s { print $2 }' "$times" | sort -n | awk '
    { v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

# A tree verify does not pass would measure a shorter check than the real one.
if ! verify_url > "$BENCH_DIR/verify-bench-report.txt" 2>&1; then
  cat "$BENCH_DIR/verify-bench-report.txt" >&2
  echo "verify found faults in the benchmark tree: nothing measured" >&2
  exit 1
fi
tail -n 2 "$BENCH_DIR/verify-bench-report.txt"

: > "$times"
for _ in 1 2 3 4 5; do
  empty_client
  echo "install $(seconds install_once)" >> "$times"
  echo "verify-url $(seconds verify_url)" >> "$times"
  echo "verify-tree $(seconds verify_tree)" >> "$times"
done
t_install=$(median_of install)
t_url=$(median_of verify-url)
t_tree=$(median_of verify-tree)

/usr/bin/time -v "$PUBLISH" verify --url "$BASE_URL" --public-key "$public_key" \
  >/dev/null 2>"$BENCH_DIR/verify-bench-rss.txt"
manifest="$realm/service/$(jq -r .manifest_url "$realm/service/release.json")"
max_chunk=$(jq '[.files[].chunks[] | .raw_size + .zst_size] | max' "$manifest")
chunk_bytes=$(jq '[.files[].chunks[] | {sha256, zst_size}] | unique_by(.sha256) | map(.zst_size) | add' \
  "$manifest")
rss_kib=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$BENCH_DIR/verify-bench-rss.txt")
budget_kib=$(( (64 * 1048576 + 16 * max_chunk) / 1024 ))

printf 'chunk objects: %s MB; first install (median of 5) %ss\n' \
  "$(echo "$chunk_bytes / 1000000" | bc)" "$t_install"
printf 'verify --url  %ss: / install = %s (goal <= 1)\n' "$t_url" "$(ratio "$t_url" "$t_install")"
printf 'verify --tree %ss: / install = %s\n' "$t_tree" "$(ratio "$t_tree" "$t_install")"
printf 'verify --url peak RSS %s KiB / budget %s KiB = %s (goal <= 1)\n' "$rss_kib" "$budget_kib" \
  "$(ratio "$rss_kib" "$budget_kib")"
