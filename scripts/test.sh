#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (nginx is started by the tests themselves):
# first the Windows edition, cross-built and tested under Wine, then the Linux edition, whose
# tests also drive the Windows launcher under Wine against a served realm.
source "$(dirname "$0")/lib.sh"
quor_install_packages
started=$SECONDS
quor_build_windows
# Wine now and then fails to start a program at all (the test ends within milliseconds and prints
# nothing, most often while a fresh prefix settles); such a test gets one more run, and a test
# that fails twice still fails the suite.
(cd "$QUOR_WINDOWS_BUILD" && ctest --output-on-failure -j"$(nproc)" --timeout 600 --repeat until-pass:2)
echo "Windows edition: built and tested under Wine in $((SECONDS - started)) s"
build="$QUOR_ROOT/build"
quor_build "$build"
cd "$build"
ctest --output-on-failure -j"$(nproc)" --timeout 900 "$@"
