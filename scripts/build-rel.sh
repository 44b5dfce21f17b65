#!/usr/bin/env bash
# usage: scripts/build-rel.sh [--jobs N] [--help]
#
# Builds the release with the benchmarks in build-rel: -O2, no sanitizers, no tests. The
# benchmark programs (build-rel/bin/*_bench) and tools/tls_anchor/compare.py measure this build.
#
#   --jobs N   build with at most N jobs (also -j N); without it CMAKE_BUILD_PARALLEL_LEVEL
#              when set, else one job per core
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { sed -n '2,/^set -euo/p' scripts/build-rel.sh | sed -e '$d' -e 's/^# \{0,1\}//'; }

. scripts/jobs.sh
while [ $# -gt 0 ]; do
  case "$1" in
    -h | --help)
      usage
      exit 0
      ;;
    *)
      jobs_option_or_refuse build-rel.sh "$@"
      shift $((jobs_taken - 1))
      ;;
  esac
  shift
done
jobs_check

./scripts/deps.sh
cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DVT_TESTS=OFF -DVT_BENCH=ON
cmake --build build-rel -j "$jobs"
