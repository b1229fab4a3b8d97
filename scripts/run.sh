#!/usr/bin/env bash
# Installs what is missing, builds the service and starts it (http://localhost:5000 unless configured).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)"
if [ -x build/src/service/zuvky ]; then
  exec build/src/service/zuvky
fi
echo "built everything; the service executable does not exist yet"
