#!/usr/bin/env bash
# Builds Quarn and starts it in the foreground on port 3128 with the sample
# configuration; cache, logs, pid file and the configuration used live
# under var/ in the checkout, or under /var/tmp when the user the server
# runs as cannot enter it (var/ in the checkout then leads there).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/setup.sh"
cmake -S "$top" -B "$top/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARN_TESTS=OFF >/dev/null
cmake --build "$top/build" -j"$(nproc)"
exec bash "$top/scripts/serve.sh" "$@"
