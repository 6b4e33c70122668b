#!/usr/bin/env bash
# Builds the server and the tests with ThreadSanitizer and runs the end-to-end tests, which
# drive the real server with its threads (map sends, announcements, the user file writer,
# journal take-backs). Every ThreadSanitizer report, from the test binary or from any server it
# started, fails the run. Called by scripts/test.sh; assumes the dependencies are installed.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/tsan
# Warnings are held to -Werror by the AddressSanitizer build; optimised builds of GCC 12 add
# false positives of their own (-Warray-bounds inside std::vector), so they are not errors here.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZAV_TSAN=ON -DZAV_WERROR=OFF \
  ${CMAKE_CXX_COMPILER_LAUNCHER:+-DCMAKE_CXX_COMPILER_LAUNCHER=$CMAKE_CXX_COMPILER_LAUNCHER}
cmake --build "$build" ${ZAV_BUILD_JOBS:+-j "$ZAV_BUILD_JOBS"}

reports=$(pwd)/$build/tsan-reports
rm -rf "$reports"
mkdir -p "$reports"
# Each process writes its reports to tsan-reports/report.<pid>; halting would only hide the
# later ones, so every report is collected and the run fails at the end if there is any.
export TSAN_OPTIONS="log_path=$reports/report second_deadlock_stack=1 history_size=4"
status=0
# The first start creates the 1024 x 1024 x 192 default map, too slow under ThreadSanitizer for
# the test's start-up wait; it has no threads of its own to check.
(cd "$build" && ctest --output-on-failure --timeout 600 -j2 -R 'E2E|EndToEnd' -E 'E2EFirstStart' </dev/null) ||
  status=$?
if compgen -G "$reports/report*" > /dev/null; then
  echo "ThreadSanitizer reports:"
  cat "$reports"/report*
  status=1
fi
exit $status
