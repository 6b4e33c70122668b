#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test,
# then runs the end-to-end tests again under ThreadSanitizer (scripts/test-tsan.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --test
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZAV_SANITIZE=ON -DZAV_WERROR=ON
cmake --build build/test
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build/test && ctest --output-on-failure --timeout 300 -j2 </dev/null)
unset ASAN_OPTIONS UBSAN_OPTIONS
bash scripts/test-tsan.sh
# The fuzz targets: a short run of each on its seed corpus (longer runs: scripts/fuzz.sh).
bash scripts/fuzz.sh 30
