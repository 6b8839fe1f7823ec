#!/usr/bin/env bash
# Builds every fuzz target with clang, libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer
# and runs each for the given time (default 60 s), starting from its committed seed corpus.
# Prints, per target, the executions, the coverage (edges and features) and the findings.
#
#   bench/fuzz.sh [seconds] [target...]       e.g. bench/fuzz.sh 600 release manifest
#
# QUOR_FUZZ_JOBS=2 runs two targets at a time. New corpus inputs go to build-fuzz/fuzz-corpus/
# (the committed seeds are never changed); crashes, leaks, hangs and broken rules land in
# build-fuzz/fuzz-findings/<target>/, to be mended and then committed into
# tests/fuzz/corpus/<target>/.
source "$(dirname "$0")/../scripts/lib.sh"

seconds="${1:-60}"
shift || true
jobs="${QUOR_FUZZ_JOBS:-1}"
build="$QUOR_ROOT/build-fuzz"
fuzz_dir="$QUOR_ROOT/tests/fuzz"

# libFuzzer ships with Debian's clang in the compiler runtime package.
QUOR_PACKAGES+=(clang libclang-rt-dev)
quor_install_packages
CC=clang CXX=clang++ cmake -S "$QUOR_ROOT" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUOR_FUZZ=ON -DQUOR_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target quor_fuzz_targets

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for source in "$fuzz_dir"/fuzz_*.cpp; do
    name=$(basename "$source" .cpp)
    targets+=("${name#fuzz_}")
  done
fi

# run_target <name>: one libFuzzer campaign; its log is build-fuzz/fuzz-logs/<name>.log.
run_target() {
  local name="$1" work="$build/fuzz-corpus/$1" findings="$build/fuzz-findings/$1/"
  local dict=()
  mkdir -p "$work" "$findings" "$build/fuzz-logs"
  [ -f "$fuzz_dir/dict/$name.dict" ] && dict=(-dict="$fuzz_dir/dict/$name.dict")
  "$build/fuzz/fuzz_$name" "$work" "$fuzz_dir/corpus/$name" "${dict[@]}" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$findings" >"$build/fuzz-logs/$name.log" 2>&1
}

# summary <name>: one line of the table from the campaign's log.
summary() {
  local name="$1" log="$build/fuzz-logs/$1.log"
  local execs rate cov ft corpus found
  # A campaign cut short by a finding prints no final statistics: its last status line counts.
  execs=$(awk '/^stat::number_of_executed_units:/ {n = $2} END {print n}' "$log")
  [ -n "$execs" ] || execs=$(grep -o '^#[0-9]*' "$log" | tail -1 | tr -d '#')
  rate=$(awk '/^stat::average_exec_per_sec:/ {n = $2} END {print n}' "$log")
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | awk '{print $2}')
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | awk '{print $2}')
  corpus=$(grep -o 'corp: [0-9]*' "$log" | tail -1 | awk '{print $2}')
  found=$(find "$build/fuzz-findings/$name" -type f | wc -l)
  printf '%-18s %8ss %12s %9s %7s %7s %8s %9s\n' "$name" "$seconds" "${execs:-?}" "${rate:-?}" \
    "${cov:-?}" "${ft:-?}" "${corpus:-?}" "$found"
}

running=0
for name in "${targets[@]}"; do
  [ -x "$build/fuzz/fuzz_$name" ] || { echo "no fuzz target named $name" >&2; exit 2; }
  echo "fuzzing $name for ${seconds}s" >&2
  run_target "$name" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait || true

printf '%-18s %9s %12s %9s %7s %7s %8s %9s\n' target time executions exec/s cov ft corpus findings
total_found=0
for name in "${targets[@]}"; do
  summary "$name"
  total_found=$((total_found + $(find "$build/fuzz-findings/$name" -type f | wc -l)))
done
if [ "$total_found" -gt 0 ]; then
  echo "findings in $build/fuzz-findings/ (logs in $build/fuzz-logs/)" >&2
  exit 1
fi
