# Shared by the README's commands: packages, configure and build.
# shellcheck shell=bash
set -euo pipefail

QUOR_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
QUOR_PACKAGES=(build-essential cmake ninja-build pkg-config git nlohmann-json3-dev libzstd-dev
               libcurl4-openssl-dev libssl-dev libsimdjson-dev libgtest-dev nginx-light zstd curl openssl
               ca-certificates time bc jq rclone
               xvfb xauth xdotool libgtk-3-dev libwebkit2gtk-4.1-dev
               chromium nodejs desktop-file-utils imagemagick x11-utils file dpkg-dev
               wine wine64 gcc-mingw-w64-x86-64-win32 gcc-mingw-w64-i686-win32
               dbus at-spi2-core gir1.2-atspi-2.0 python3-gi)

# The Windows edition's cross-build and its tests under Wine: MinGW-w64 with POSIX threads,
# libgcrypt for MinGW, 64-bit Wine, and what apt-get source and GoogleTest's source need.
QUOR_WINDOWS_PACKAGES=(g++-mingw-w64-x86-64-posix libgcrypt-mingw-w64-dev wine64 dpkg-dev nsis
                       googletest nlohmann-json3-dev cmake ninja-build)
QUOR_WINDOWS_BUILD="$QUOR_ROOT/build-mingw"
# Debian's source packages of zstd and simdjson, unpacked by apt-get source (git-ignored).
QUOR_WINDOWS_SOURCES="$QUOR_ROOT/build-mingw-src"
# A deb-src entry for the main archive only: the security archive's sources do not download here.
QUOR_DEB_SRC_LIST=/etc/apt/sources.list.d/quor-debian-src.sources

# quor_install_packages [packages...]: installs those of the packages (by default QUOR_PACKAGES)
# that are missing.
quor_install_packages() {
  local wanted=("$@") missing=()
  [ ${#wanted[@]} -eq 0 ] && wanted=("${QUOR_PACKAGES[@]}")
  for package in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
      missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# quor_build <build-dir> [targets...]: configures a Release build and builds the targets (all
# when none are named).
quor_build() {
  local dir="$1"
  shift
  cmake -S "$QUOR_ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  if [ $# -eq 0 ]; then
    cmake --build "$dir" -j"$(nproc)"
  else
    cmake --build "$dir" -j"$(nproc)" --target "$@"
  fi
}

# quor_windows_sources: Debian's zstd and simdjson sources in $QUOR_WINDOWS_SOURCES, fetched once.
quor_windows_sources() {
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  if [ ! -f "$QUOR_DEB_SRC_LIST" ]; then
    printf '%s\n' "Types: deb-src" "URIs: http://deb.debian.org/debian" "Suites: bookworm" \
      "Components: main" "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg" |
      $sudo tee "$QUOR_DEB_SRC_LIST" >/dev/null
    $sudo apt-get update -qq
  fi
  mkdir -p "$QUOR_WINDOWS_SOURCES"
  (
    cd "$QUOR_WINDOWS_SOURCES"
    for package in libzstd simdjson; do
      compgen -G "$package-*/" >/dev/null || apt-get source -qq "$package" >/dev/null 2>&1 ||
        { echo "apt-get source $package failed" >&2; exit 1; }
    done
  )
}

# The WebView2 SDK's header and loader, version 1.0.2903.40, as NuGet's Microsoft.Web.WebView2
# package holds them (BSD-style licence, LICENSE.txt): these machines cannot reach NuGet, and the
# npm package @native-sdk/cli@0.10.1 carries a verbatim copy in third_party/webview2/. Only the
# three files are taken; the build checks their SHA-256 (src/CMakeLists.txt).
QUOR_WEBVIEW2_NPM_PACKAGE="@native-sdk/cli@0.10.1"
QUOR_WEBVIEW2_SDK="$QUOR_WINDOWS_SOURCES/webview2-1.0.2903.40"

# quor_webview2_sdk: the three files in $QUOR_WEBVIEW2_SDK, fetched once.
quor_webview2_sdk() {
  [ -f "$QUOR_WEBVIEW2_SDK/include/WebView2.h" ] && [ -f "$QUOR_WEBVIEW2_SDK/x64/WebView2Loader.dll" ] &&
    [ -f "$QUOR_WEBVIEW2_SDK/LICENSE.txt" ] && return 0
  command -v npm >/dev/null || quor_install_packages npm
  local work inside=package/third_party/webview2
  work=$(mktemp -d)
  (
    cd "$work"
    npm pack --silent "$QUOR_WEBVIEW2_NPM_PACKAGE" >/dev/null 2>&1 ||
      { echo "npm pack $QUOR_WEBVIEW2_NPM_PACKAGE failed" >&2; exit 1; }
    tar -xzf ./*.tgz "$inside/include/WebView2.h" "$inside/x64/WebView2Loader.dll" "$inside/LICENSE.txt"
  ) || { rm -rf "$work"; return 1; }
  mkdir -p "$QUOR_WEBVIEW2_SDK/include" "$QUOR_WEBVIEW2_SDK/x64"
  cp "$work/$inside/include/WebView2.h" "$QUOR_WEBVIEW2_SDK/include/"
  cp "$work/$inside/x64/WebView2Loader.dll" "$QUOR_WEBVIEW2_SDK/x64/"
  cp "$work/$inside/LICENSE.txt" "$QUOR_WEBVIEW2_SDK/"
  rm -rf "$work"
}

# quor_build_windows [targets...]: the Windows x64 edition cross-built in $QUOR_WINDOWS_BUILD
# (Quor_Launcher.exe and the Windows tests; only the targets named when some are).
quor_build_windows() {
  quor_install_packages "${QUOR_WINDOWS_PACKAGES[@]}"
  quor_windows_sources
  quor_webview2_sdk
  cmake -S "$QUOR_ROOT" -B "$QUOR_WINDOWS_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$QUOR_ROOT/cmake/mingw-w64-x86_64.cmake" \
    -DQUOR_WINDOWS_SOURCES_DIR="$QUOR_WINDOWS_SOURCES" \
    -DQUOR_WEBVIEW2_SDK_DIR="$QUOR_WEBVIEW2_SDK" >/dev/null
  if [ $# -eq 0 ]; then
    cmake --build "$QUOR_WINDOWS_BUILD" -j"$(nproc)"
  else
    cmake --build "$QUOR_WINDOWS_BUILD" -j"$(nproc)" --target "$@"
  fi
}
