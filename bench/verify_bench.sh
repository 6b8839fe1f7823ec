#!/usr/bin/env bash
# Verification speed, as ratios against baselines measured in the same run:
#  - --bench-verify --full throughput / `openssl dgst -sha256` on two parallel processes
#    over the same files (the hashing limit of this machine); goal >= 0.9;
#  - fast-path run (valid stamps) time / a bare metadata walk with find; goal <= 2.
source "$(dirname "$0")/lib.sh"
bench_prepare

openssl_hash_all() { find "$1" -type f -print0 | xargs -0 -n 32 -P 2 openssl dgst -sha256 >/dev/null; }
metadata_walk() { find "$1" -type f -printf '%s %T@\n' >/dev/null; }

run_case() {  # run_case <name> <total> <count> <max>
  local realm client
  realm=$(bench_realm "$@")
  client="$realm/client"
  nginx_start "$realm/service"
  if [ ! -f "$client/.quor_version" ]; then
    rm -rf "$client"
    cp -a "$realm/source" "$client"
  fi
  find "$client" -type f -exec cat {} + >/dev/null  # same warm page cache for every contender
  local bytes
  bytes=$(du -sb --apparent-size "$realm/source" | cut -f1)

  local t_full t_openssl t_fast t_find
  t_full=$(best_of 2 "$LAUNCHER" --bench-verify "$BASE_URL" "$client" --full)
  t_openssl=$(best_of 2 openssl_hash_all "$client")
  t_fast=$(best_of 3 "$LAUNCHER" --bench-verify "$BASE_URL" "$client")
  t_find=$(best_of 3 metadata_walk "$client")
  "$LAUNCHER" --bench-verify "$BASE_URL" "$client"
  printf '%s: %d MiB, full check %.2fs (%.0f MiB/s), openssl x2 %.2fs (%.0f MiB/s)\n' "$1" \
    $((bytes / 1048576)) "$t_full" "$(echo "$bytes / 1048576 / $t_full" | bc -l)" "$t_openssl" \
    "$(echo "$bytes / 1048576 / $t_openssl" | bc -l)"
  printf '%s: full-check throughput ratio vs openssl = %s (goal >= 0.9)\n' "$1" \
    "$(ratio "$t_openssl" "$t_full")"
  printf '%s: fast path %.3fs, metadata walk %.3fs, ratio = %s (goal <= 2)\n' "$1" "$t_fast" \
    "$t_find" "$(ratio "$t_fast" "$t_find")"
}

run_case mixed $((1024 * 1048576)) 3000 $((48 * 1048576))
run_case small $((400 * 1048576)) 100000 16384
