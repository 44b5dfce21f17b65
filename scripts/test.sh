#!/usr/bin/env bash
# usage: scripts/test.sh [--jobs N] [--help]
#
# Sets up a fresh Debian 12 machine and runs every test: the sanitizer build in build-asan and
# every test under CTest, then each fuzz target briefly on its seed corpus in build-fuzz (when
# clang is there).
#
#   --jobs N   build, and run the tests, with at most N jobs (also -j N); without it
#              CMAKE_BUILD_PARALLEL_LEVEL when set, else one job per core
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { sed -n '2,/^set -euo/p' scripts/test.sh | sed -e '$d' -e 's/^# \{0,1\}//'; }

. scripts/jobs.sh
while [ $# -gt 0 ]; do
  case "$1" in
    -h | --help)
      usage
      exit 0
      ;;
    *)
      jobs_option_or_refuse test.sh "$@"
      shift $((jobs_taken - 1))
      ;;
  esac
  shift
done
jobs_check

./scripts/deps.sh

# -O1 with line tables only: sanitizer reports keep file:line, and the build stays quick on two cores.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DVT_SANITIZE=ON
cmake --build build-asan -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build-asan && ctest --output-on-failure -j "$jobs")

if command -v clang++ >/dev/null; then
  cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DVT_FUZZ=ON -DVT_BENCH=OFF \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
  cmake --build build-fuzz -j "$jobs" --target fuzzers
  (cd build-fuzz && ctest --output-on-failure -L fuzz -j "$jobs")
fi
