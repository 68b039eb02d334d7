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
# The server runs its unlinker as nobody, who may not reach the build tree.
install -m 755 "$top/build/src/unlinker/unlinker" "$var/unlinker"
# The pinger opens a raw socket although it runs as that user: installed
# set-user-id root beside the server (it gives root up once the socket is
# open), or with the raw-socket capability when not started as root.
if [ "$(id -u)" -eq 0 ]; then
  install -o root -m 4755 "$top/build/src/pinger/pinger" "$var/pinger"
else
  install -m 755 "$top/build/src/pinger/pinger" "$var/pinger"
  setcap cap_net_raw+ep "$var/pinger" 2>/dev/null ||
    echo "run.sh: cannot give $var/pinger its raw socket; network measurements stay unknown" >&2
fi
sed -e "s|@TOP@/build/src/unlinker/unlinker|$var/unlinker|" -e "s|@TOP@/build/src/pinger/pinger|$var/pinger|" -e "s|@TOP@/var|$var|g" -e "s|@TOP@|$top|g" \
  "$top/etc/quarn.conf" > "$var/quarn.conf"
# The first time, the cache directories are made.
[ -d "$var/cache/00" ] || "$top/build/src/quarn" -z -f "$var/quarn.conf"
exec "$top/build/src/quarn" -N -f "$var/quarn.conf" "$@"
