#!/usr/bin/env bash
# Starts the server that scripts/run.sh built (build/ in the checkout) in
# the foreground, with var/quarn.conf: made from the sample etc/quarn.conf
# the first time, kept as the operator edited it after that. Cache, logs
# and pid file live under var/ in the checkout, or under /var/tmp when the
# user the server runs as cannot enter it (var/ in the checkout then leads
# there). Arguments go to the server.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/reach.sh"
var=$(quarn_reachable_dir "$top" var)
# Where the state went elsewhere, var/ in the checkout leads there, so that
# the commands given in the README (-f var/quarn.conf) work as written.
if [ "$var" != "$top/var" ]; then
  if [ -L "$top/var" ] || [ ! -e "$top/var" ]; then
    ln -sfn "$var" "$top/var"
  else
    echo "serve.sh: $top/var is not where the state is; use $var/quarn.conf in the README's commands" >&2
  fi
fi
mkdir -p "$var/logs" "$var/cache"
bash "$top/scripts/install-data.sh" "$var"
# The server, as nobody, writes its logs and cache only; its configuration
# stays root's, which it reads again as root at a reconfigure.
if [ "$(id -u)" -eq 0 ]; then
  chown root:root "$var"
  chown -R nobody:nogroup "$var/logs" "$var/cache"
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
    echo "serve.sh: cannot give $var/pinger its raw socket; network measurements stay unknown" >&2
fi
# var/quarn.conf is the configuration to edit: it is made from the sample
# etc/quarn.conf the first time only, and kept as it is after that.
sample=$(sed -e "s|@TOP@/build/src/unlinker/unlinker|$var/unlinker|" -e "s|@TOP@/build/src/pinger/pinger|$var/pinger|" \
  -e "s|@TOP@/var|$var|g" -e "s|@TOP@|$top|g" "$top/etc/quarn.conf")
if [ ! -e "$var/quarn.conf" ]; then
  printf '%s\n' "$sample" > "$var/quarn.conf"
  echo "serve.sh: the configuration is $var/quarn.conf, made from etc/quarn.conf; edit it there" >&2
elif [ "$(cat "$var/quarn.conf")" != "$sample" ]; then
  echo "serve.sh: keeping $var/quarn.conf as it is, which differs from the sample etc/quarn.conf (remove it to start from the sample again)" >&2
fi
# The first time, the cache directories are made.
[ -d "$var/cache/00" ] || "$top/build/src/quarn" -z -f "$var/quarn.conf"
exec "$top/build/src/quarn" -N -f "$var/quarn.conf" "$@"
