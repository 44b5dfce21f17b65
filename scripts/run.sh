#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the release and starts the service.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DVT_TESTS=OFF -DVT_BENCH=OFF
cmake --build build -j "$(nproc)"

if [ -x build/bin/VantrelHeadless ]; then
  exec build/bin/VantrelHeadless "$@"
fi
echo "Built the libraries in build/lib; the service program is not part of this build yet."
