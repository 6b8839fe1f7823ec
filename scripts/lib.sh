# Shared by the README's commands: packages, configure and build.
# shellcheck shell=bash
set -euo pipefail

QUOR_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
QUOR_PACKAGES=(build-essential cmake ninja-build pkg-config git nlohmann-json3-dev libzstd-dev
               libcurl4-openssl-dev libssl-dev libsimdjson-dev libgtest-dev nginx-light zstd curl openssl
               ca-certificates time bc jq
               xvfb xauth xdotool libgtk-3-dev libwebkit2gtk-4.1-dev
               chromium nodejs desktop-file-utils imagemagick x11-utils file dpkg-dev
               wine wine64 gcc-mingw-w64-x86-64-win32 gcc-mingw-w64-i686-win32
               dbus at-spi2-core gir1.2-atspi-2.0 python3-gi)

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
