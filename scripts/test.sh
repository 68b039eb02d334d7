#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every unit and end-to-end test.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/reach.sh"
bash "$top/scripts/setup.sh"
# The server drops to 'nobody' and runs programs of the build tree.
build=$(quarn_reachable_dir "$top" build-test)
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DQUARN_SANITIZE=ON -DQUARN_TESTS=ON >/dev/null
cmake --build "$build" -j"$(nproc)"
chmod o+rx "$build"
cd "$build"
ctest --output-on-failure -j"$(nproc)" "$@"
