#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every unit and end-to-end test.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/setup.sh"
build="$top/build-test"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DQUARN_SANITIZE=ON -DQUARN_TESTS=ON >/dev/null
cmake --build "$build" -j"$(nproc)"
# The server drops to 'nobody'; it must be able to reach the build tree.
chmod o+rx "$top" "$build" 2>/dev/null || true
cd "$build"
ctest --output-on-failure -j"$(nproc)" "$@"
