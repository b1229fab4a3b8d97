#!/usr/bin/env bash
# Installs what is missing, builds the service alone (not the tests, fuzz
# replays and benchmarks: ./scripts/test.sh builds those) and starts it on
# http://localhost:5000 unless configured. The service starts in the folder
# where this script was called, so the appsettings.json there is the one read.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
"$repo/scripts/install-deps.sh"
cmake -S "$repo" -B "$repo/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$repo/build" -j "$(nproc)" --target zuvky
exec "$repo/build/src/service/zuvky"
