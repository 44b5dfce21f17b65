#!/usr/bin/env bash
# Builds the release with the benchmarks in build-rel: -O2, no sanitizers, no tests. The
# benchmark programs (build-rel/bin/*_bench) and tools/tls_anchor/compare.py measure this build.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh
cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DVT_TESTS=OFF -DVT_BENCH=ON
cmake --build build-rel -j "$(nproc)"
