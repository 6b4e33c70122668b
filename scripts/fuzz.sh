#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and UndefinedBehaviorSanitizer) and
# runs each one on its checked-in seed corpus.
#
#   bash scripts/fuzz.sh [SECONDS] [TARGET...]   (default: 30 seconds each, every target)
#
# Every file in fuzz/regressions/<target>/ (inputs that once crashed a target) is run first. New
# inputs a run finds go to a scratch copy of the corpus, never into fuzz/corpus; a crash leaves
# its input in build/fuzz/artifacts/ and fails the script. Longer runs by hand, for example:
#   bash scripts/fuzz.sh 3600 fuzz_dispatch
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-30}
[ $# -gt 0 ] && shift
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(fuzz_dispatch fuzz_blocks fuzz_map_file fuzz_users fuzz_config fuzz_journal fuzz_lists
  fuzz_area_files)

# clang and libFuzzer's runtime (Debian: libclang-rt-14-dev), besides what the build needs.
bash scripts/install-deps.sh
missing=()
for p in clang libclang-rt-14-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

build=$root/build/fuzz
launcher=()
command -v ccache > /dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DZAV_FUZZ=ON -DZAV_TESTS=OFF "${launcher[@]}" > /dev/null
cmake --build "$build" --target "${targets[@]}"

mkdir -p "$build/artifacts"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
for target in "${targets[@]}"; do
  binary=$build/fuzz/$target
  regressions=$root/fuzz/regressions/$target
  if [ -d "$regressions" ] && [ -n "$(ls -A "$regressions")" ]; then
    echo "== $target: regression inputs"
    "$binary" -runs=1 "$regressions"/* || { echo "$target: a regression input fails" >&2; status=1; continue; }
  fi
  scratch=$(mktemp -d /tmp/zav_fuzz_corpus_XXXXXX)
  cp -r "$root/fuzz/corpus/$target/." "$scratch/"
  echo "== $target: $seconds s"
  log=$build/$target.log
  set +e
  "$binary" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2560 -max_len=70000 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$target-" "$scratch" > "$log" 2>&1
  rc=$?
  set -e
  rm -rf "$scratch"
  grep -E "^stat::(number_of_executed_units|new_units_added|peak_rss_mb)|^#[0-9]+ +(DONE|INITED)" "$log" || true
  if [ "$rc" -ne 0 ]; then
    tail -n 60 "$log" >&2
    echo "$target: failed (exit $rc); the input is in $build/artifacts/" >&2
    status=1
  fi
done
exit $status
