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

usage() { sed -n '2,/^set -euo/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//'; }

jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
jobs_from="CMAKE_BUILD_PARALLEL_LEVEL"
while [ $# -gt 0 ]; do
  case "$1" in
    -j | --jobs)
      if [ $# -lt 2 ]; then
        echo "$1 needs a number of jobs" >&2
        exit 1
      fi
      jobs=$2
      jobs_from=$1
      shift
      ;;
    --jobs=*)
      jobs=${1#--jobs=}
      jobs_from=--jobs
      ;;
    -j?*)
      jobs=${1#-j}
      jobs_from=-j
      ;;
    -h | --help)
      usage
      exit 0
      ;;
    *)
      echo "build-rel.sh: unknown argument '$1'" >&2
      usage >&2
      exit 1
      ;;
  esac
  shift
done
case "$jobs" in
  '' | *[!0-9]* | 0)
    echo "$jobs_from: the number of jobs is a positive whole number, not '$jobs'" >&2
    exit 1
    ;;
esac

./scripts/deps.sh
cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DVT_TESTS=OFF -DVT_BENCH=ON
cmake --build build-rel -j "$jobs"
