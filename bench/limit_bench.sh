#!/usr/bin/env bash
# The player's download limit (--bench-verify ... --limit-rate <KiB/s>) at 1 MiB/s and at 20 MiB/s:
# a first install into an empty folder, from nginx on loopback, with and without the limit.
#  - measured rate / the limit; goal 0.9 to 1.05. The rate is the chunk bytes nginx sent over the
#    stretch from the start of the first chunk request (nginx's log) to the end of the install
#    (the launcher has exited): the limit holds back the reads, so bytes nginx has sent may still
#    wait in the socket buffers, and only the launcher's exit says they were all taken;
#  - the same rate without a limit / the limit, the baseline of the same run: far above 1, or the
#    limit was not what held the install back.
# The 1 MiB/s case installs a client of about 48 MiB, the 20 MiB/s case one of about 448 MiB (the
# resume benchmark's), so that each limited install lasts about 20 to 40 seconds.
source "$(dirname "$0")/lib.sh"
bench_prepare

small=$(bench_realm limit $((48 * 1048576)) 64 $((4 * 1048576)))
large=$(bench_realm resume $((448 * 1048576)) 606 $((48 * 1048576)))
access="$BENCH_DIR/limit-access.log"
nginx_start "$BENCH_DIR" "$access"
client="$BENCH_DIR/limit-client"
mb() { printf '%.1f' "$(echo "$1 / 1000000" | bc -l)"; }

# install_rate <realm> [options...]: installs the realm into an emptied client folder; sets
# `bytes` (chunk bytes nginx sent) and `rate` (bytes per second over the stretch described above).
install_rate() {
  local service="$BASE_URL/${1#"$BENCH_DIR"/}/service" start end
  shift
  rm -rf "$client" "$XDG_DATA_HOME/Quor/file_index.json"
  sync
  : > "$access"
  "$LAUNCHER" --bench-verify "$service" "$client" "$@" | grep -q 'ok=1' ||
    { echo "the install failed" >&2; exit 1; }
  end=$(date +%s.%N)
  # Requests are logged when they end; what is logged after the exit belongs to the run.
  sleep 0.5
  read -r bytes start < <(awk '$1 ~ /\/chunks\// { sum += $2; begun = $3 - $4;
    if (first == "" || begun < first) first = begun } END { printf "%d %.3f\n", sum, first }' \
    "$access")
  rate=$(echo "$bytes / ($end - $start)" | bc -l)
}

printf '%-10s %-10s %-14s %-16s %-22s %s\n' "limit" "chunks" "limited rate" "rate / limit" \
  "unlimited / limit" "goal"
failed=0
for limit_case in "1024 $small" "20480 $large"; do
  read -r kib realm <<<"$limit_case"
  limit=$((kib * 1024))
  install_rate "$realm"
  unlimited=$(printf '%.1f' "$(ratio "$rate" "$limit")")
  install_rate "$realm" --limit-rate "$kib"
  measured=$(printf '%.3f' "$(ratio "$rate" "$limit")")
  verdict="0.9 to 1.05"
  if [ "$(echo "$measured < 0.9 || $measured > 1.05" | bc -l)" = 1 ]; then
    verdict="$verdict: MISSED"
    failed=1
  fi
  printf '%-10s %-10s %-14s %-16s %-22s %s\n' "$((kib / 1024)) MiB/s" "$(mb "$bytes") MB" \
    "$(printf '%.2f' "$(echo "$rate / 1048576" | bc -l)") MiB/s" "$measured" "$unlimited" "$verdict"
done
exit "$failed"
