#!/usr/bin/env bash
# Builds Quarn and starts it in the foreground on port 3128 with the sample
# configuration; cache, logs and pid file live under the checkout (var/).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/setup.sh"
cmake -S "$top" -B "$top/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARN_TESTS=OFF >/dev/null
cmake --build "$top/build" -j"$(nproc)"
mkdir -p "$top/var/logs" "$top/var/cache"
[ -e "$top/var/mime.conf" ] || : > "$top/var/mime.conf"
if [ "$(id -u)" -eq 0 ]; then
  chown -R nobody:nogroup "$top/var"
  chmod o+x "$top" 2>/dev/null || true
fi
sed "s|@TOP@|$top|g" "$top/etc/quarn.conf" > "$top/var/quarn.conf"
exec "$top/build/src/quarn" -N -f "$top/var/quarn.conf" "$@"
