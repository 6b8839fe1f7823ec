#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (nginx is started by the tests themselves).
source "$(dirname "$0")/lib.sh"
quor_install_packages
build="$QUOR_ROOT/build"
quor_build "$build"
cd "$build"
ctest --output-on-failure -j"$(nproc)" --timeout 900 "$@"
