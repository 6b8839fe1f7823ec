#!/usr/bin/env bash
# The Windows x64 edition, cross-built on Debian 12: installs MinGW-w64, libgcrypt for MinGW and
# Wine when missing, fetches Debian's zstd and simdjson sources, and builds
# build-mingw/Quor_Launcher.exe (and the Windows tests, unless targets are named).
source "$(dirname "$0")/lib.sh"
quor_build_windows "$@"
