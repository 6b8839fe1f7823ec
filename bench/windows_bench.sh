#!/usr/bin/env bash
# The Windows edition (Quor_Launcher.exe under 64-bit Wine) against the Linux build, on the same
# machine, the same 1 GiB realm served by the same nginx, measured in the same run:
#  - first install into an empty folder, Windows time / Linux time;
#  - full check (--full) of the installed folder, Windows time / Linux time;
#  - the fast path, Windows time / Linux time.
# Wine adds its own costs (its start, its file and socket layers): the ratios show what they are;
# they are not goals. Also prints the size of Quor_Launcher.exe.
source "$(dirname "$0")/lib.sh"
bench_prepare
quor_build_windows Quor_Launcher quor_bench_stamp_reader >/dev/null
quor_build "$BUILD" quor_bench_stamp_reader >/dev/null
WINDOWS_LAUNCHER="$QUOR_WINDOWS_BUILD/Quor_Launcher.exe"
WINE=/usr/lib/wine/wine64
export WINEPREFIX="$BENCH_DIR/wine-prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
"$WINE" wineboot --init >/dev/null 2>&1

realm=$(bench_realm mixed $((1024 * 1048576)) 3000 $((48 * 1048576)))
nginx_start "$realm/service"
linux_client="$BENCH_DIR/windows-bench/linux-client"
windows_client="$BENCH_DIR/windows-bench/windows-client"
windows_folder="Z:${windows_client//\//\\}"
bytes=$(du -sb --apparent-size "$realm/source" | cut -f1)

linux_run() { "$LAUNCHER" --bench-verify "$BASE_URL" "$linux_client" "$@"; }
windows_run() { "$WINE" "$WINDOWS_LAUNCHER" --bench-verify "$BASE_URL" "$windows_folder" "$@"; }
empty_linux() { rm -rf "$linux_client"; }
empty_windows() { rm -rf "$windows_client"; }

# compare <what> <windows seconds> <linux seconds>
compare() {
  printf '%s: Windows under Wine %.2fs (%.0f MiB/s), Linux %.2fs (%.0f MiB/s), ratio = %s\n' "$1" \
    "$2" "$(echo "$bytes / 1048576 / $2" | bc -l)" "$3" "$(echo "$bytes / 1048576 / $3" | bc -l)" \
    "$(ratio "$2" "$3")"
}

t_linux_install=$(best_of_prepared 2 empty_linux linux_run)
t_windows_install=$(best_of_prepared 2 empty_windows windows_run)
compare "first install of $((bytes / 1048576)) MiB" "$t_windows_install" "$t_linux_install"
find "$linux_client" "$windows_client" -type f -exec cat {} + >/dev/null  # same warm cache
t_linux_full=$(best_of 2 linux_run --full)
t_windows_full=$(best_of 2 windows_run --full)
compare "full check" "$t_windows_full" "$t_linux_full"
t_linux_fast=$(best_of 3 linux_run)
t_windows_fast=$(best_of 3 windows_run)
printf 'fast path: Windows under Wine %.3fs, Linux %.3fs, ratio = %s\n' "$t_windows_fast" \
  "$t_linux_fast" "$(ratio "$t_windows_fast" "$t_linux_fast")"
windows_run | tr -d '\r'
linux_run
printf 'Quor_Launcher.exe: %d bytes\n' "$(stat -c %s "$WINDOWS_LAUNCHER")"
# The stamp cache's readers: simdjson against the JSON library, on each edition.
printf 'Linux: '; "$BUILD/quor_bench_stamp_reader"
printf 'Windows under Wine: '; "$WINE" "$QUOR_WINDOWS_BUILD/quor_bench_stamp_reader.exe" | tr -d '\r'
