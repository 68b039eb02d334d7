#!/usr/bin/env bash
# Builds Quarn and starts it in the foreground on port 3128 with the sample
# configuration; cache, logs and pid file live under var/ in the checkout,
# or under /var/tmp when the user the server runs as cannot enter it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/reach.sh"
bash "$top/scripts/setup.sh"
cmake -S "$top" -B "$top/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARN_TESTS=OFF >/dev/null
cmake --build "$top/build" -j"$(nproc)"
var=$(quarn_reachable_dir "$top" var)
mkdir -p "$var/logs" "$var/cache"
bash "$top/scripts/install-data.sh" "$var"
if [ "$(id -u)" -eq 0 ]; then
  chown -R nobody:nogroup "$var"
fi
sed -e "s|@TOP@/var|$var|g" -e "s|@TOP@|$top|g" "$top/etc/quarn.conf" > "$var/quarn.conf"
exec "$top/build/src/quarn" -N -f "$var/quarn.conf" "$@"
