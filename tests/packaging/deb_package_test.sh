#!/usr/bin/env bash
# The Debian package: cpack builds it from this build, it unpacks into a scratch root with every
# file where the desktop expects it, and it asks for the libraries the launcher links.
# Usage: deb_package_test.sh <build-dir>
set -euo pipefail
build="$1"
scratch="$(mktemp -d "${TMPDIR:-/tmp}/quor-deb.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/out" > "$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log"; exit 1; }
deb="$(ls "$scratch"/out/quor-launcher_*_amd64.deb)"
dpkg-deb -x "$deb" "$scratch/root"

for file in usr/bin/Quor_Launcher usr/lib/quor/quor_page_host_gtk.so \
            usr/share/applications/quor-launcher.desktop \
            usr/share/icons/hicolor/scalable/apps/quor-launcher.svg; do
  [ -f "$scratch/root/$file" ] || fail "missing $file"
done
for size in 16 24 32 48 64 128 256; do
  icon="usr/share/icons/hicolor/${size}x${size}/apps/quor-launcher.png"
  [ -f "$scratch/root/$icon" ] || { fail "missing $icon"; continue; }
  file "$scratch/root/$icon" | grep -q "PNG image data, $size x $size" || fail "$icon is not $size x $size"
done
[ -x "$scratch/root/usr/bin/Quor_Launcher" ] || fail "the launcher is not executable"
desktop-file-validate "$scratch/root/usr/share/applications/quor-launcher.desktop" ||
  fail "the desktop entry does not validate"
grep -qx "Exec=Quor_Launcher" "$scratch/root/usr/share/applications/quor-launcher.desktop" ||
  fail "the desktop entry does not start the installed launcher"

control="$(dpkg-deb -f "$deb")"
for library in libwebkit2gtk-4.1-0 libgtk-3-0 libcurl4 libssl3 libzstd1; do
  grep -q "^Depends:.*$library" <<<"$control" || fail "Depends lacks $library"
done
grep -q "^Recommends: wine" <<<"$control" || fail "Wine is not recommended"

# The installed launcher runs from its new place; its console modes need no desktop.
out="$(env -u DISPLAY -u WAYLAND_DISPLAY "$scratch/root/usr/bin/Quor_Launcher" --bench-verify extra 2>&1 || true)"
usage="Usage: Quor_Launcher --bench-verify [<base_url> <client_dir>] [--full] [--limit-rate <KiB/s>]"
[ "$out" = "$usage" ] ||
  fail "the installed launcher does not run: $out"
# Its help and version name the program a Linux player starts, never a Windows file.
help="$(env -u DISPLAY "$scratch/root/usr/bin/Quor_Launcher" --help)" || fail "--help did not exit 0"
grep -q "^  Quor_Launcher --verify-only " <<<"$help" || fail "--help does not name Quor_Launcher: $help"
! grep -q "\.exe" <<<"$help" || fail "--help names a Windows program: $help"
version="$(env -u DISPLAY "$scratch/root/usr/bin/Quor_Launcher" --version)" || fail "--version did not exit 0"
grep -qx "Quor_Launcher [0-9.]* (OSMARIND Launcher)" <<<"$version" || fail "--version says: $version"

passed=$((1 - (failures > 0)))
echo "$passed passed, $((failures > 0)) failed"
[ "$failures" -eq 0 ]
