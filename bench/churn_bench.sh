#!/usr/bin/env bash
# Connection churn: every client request on a connection of its own
# ("Connection: close"), every miss on a new server connection, for a minute,
# through Quarn, Apache Traffic Server and nginx's proxy cache. Shows whether
# a proxy and its clients hold their rate while TIME_WAIT fills with tens of
# thousands of sockets, and on whose side they are. Not a test: it prints
# figures and judges nothing.
#
#   sudo bash bench/churn_bench.sh [BUILD_DIR] [SECONDS] [SLICE]
#
# BUILD_DIR holds a built quarn and unlinker (default build-bench, Release;
# see proxy_bench.sh). SECONDS (default 60) is each phase's length, its rate
# printed for every SLICE seconds (default 5) so that it shows how it moves
# along. Before each phase the script waits until TIME_WAIT has emptied (at
# most 70 s), so that each phase starts from the same state.
#
# Needs, installed beforehand: nginx (Debian nginx-light), g++, taskset,
# curl, ss (iproute2); root (the proxy drops to the user nobody). Apache
# Traffic Server (Debian trafficserver) is installed by the script when
# missing and the run asks for it; a peer of this benchmark only, started
# with private directories (bench/ats_peer.sh), never as a service.
#
# The clients are bench/churn_client.cc, compiled by the script: 20
# connections on 3 threads, each a new connection per request that is
# closed once the whole reply is read, and each socket bound to 127.0.0.1
# port 0 before it connects, as load generators and child caches do. Such a
# bind must find a port no socket holds, TIME_WAIT ones included: when the
# proxy closes after its client, every TIME_WAIT is the clients' and their
# binds slow down as they pile up. BENCH_BIND=0 connects without a bind.
#
# What runs, all on 127.0.0.1 with ports of its own:
#   core 0      nginx, the origin, closing every connection after its reply
#               (each miss is a fresh server connection): files of 13 KB and
#               200 KB, the same file for every path /u/<anything>/<size>
#   core 2      the proxies, one working at a time: quarn, a forward proxy
#               with a memory and a disk cache; Apache Traffic Server, a
#               forward proxy too, tuned for one core (bench/ats_peer.sh);
#               nginx as a caching reverse proxy (proxy_cache) of the origin
#   cores 3-5   the clients
# BENCH_PROXY_CPU and BENCH_CLIENT_CPUS (defaults 2 and 3-5) move them.
# Phases, each for every proxy in turn: "miss" (every URL is new: a 200 KB
# object for one request in ten, 13 KB otherwise) and "half" (every other
# request is a hit on one of 100 objects fetched beforehand).
# BENCH_PHASES (default "miss half"; "hit" adds a phase of hits only) and
# BENCH_PROXIES (default "quarn ats nginx") narrow a run.
# Printed for each phase and proxy: requests per second of every slice, the
# last slice over the first, the whole rate, the proxy's CPU time per
# request, failed requests, and the TIME_WAIT sockets at the end: of the
# client connections on the proxy's side and on the clients', of the server
# connections on the proxy's side and on the origin's. Then Quarn's whole
# rate over each peer's.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/bench/ats_peer.sh"
build=${1:-$top/build-bench}
secs=${2:-60}
slice=${3:-5}
quarn=$build/src/quarn
proxy_cpu=${BENCH_PROXY_CPU:-2}
client_cpus=${BENCH_CLIENT_CPUS:-3-5}
bind_first=${BENCH_BIND:-1}
proxies=" ${BENCH_PROXIES:-quarn ats nginx} "
# Old objects leave the full caches at the rate new ones come: their files
# are removed by the unlinker, as in production, not by the server's loop.
unlinker=$build/src/unlinker/unlinker
for tool in nginx g++ taskset curl ss; do
  command -v $tool >/dev/null || { echo "churn_bench: $tool is not installed" >&2; exit 2; }
done
if [[ $proxies == *" ats "* ]] && ! command -v traffic_server >/dev/null; then
  echo "churn_bench: installing the Debian package trafficserver for the peer" >&2
  apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends trafficserver >/dev/null
fi
[ -x "$quarn" ] && [ -x "$unlinker" ] ||
  { echo "churn_bench: no $quarn or $unlinker (build the targets quarn and unlinker, see proxy_bench.sh)" >&2; exit 2; }

work=$(mktemp -d /tmp/quarn-churn-XXXXXX)
chmod 755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for _ in $(seq 50); do
    alive=0
    for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null && alive=1; done
    [ $alive = 0 ] && break
    sleep 0.1
  done
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
wait_port() {
  for _ in $(seq 100); do
    (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "churn_bench: nothing listens on port $1" >&2
  tail -12 "$work"/*.cache.log "$work"/ats/ats.out >&2 2>/dev/null || true
  exit 1
}
timewait() { ss -Htan state time-wait | wc -l; }
# Until TIME_WAIT holds at most BENCH_TW_IDLE sockets (default 1000; they
# last 60 s): a client's bind to port 0 searches past every one on the
# machine, whichever run or program left it, so a phase started right after
# another (or after an earlier run of this script) would start slowed down.
drain() {
  for _ in $(seq 70); do
    [ "$(timewait)" -le "${BENCH_TW_IDLE:-1000}" ] && return 0
    sleep 1
  done
  echo "churn_bench: still $(timewait) TIME_WAIT sockets after 70 s" >&2
}

origin_port=$(free_port)
cache_port=$(free_port)
quarn_port=$(free_port)
ats_port=$(free_port)

mkdir -p "$work/origin/html/f" "$work/cache/store" "$work/quarn-cache"
head -c 13312 /dev/urandom >"$work/origin/html/f/13k"
head -c 204800 /dev/urandom >"$work/origin/html/f/200k"
# A day old: the caches keep them fresh for the whole run.
touch -d "1 day ago" "$work"/origin/html/f/*
chmod -R a+rX "$work"

nginx_common="daemon off; worker_processes 1; error_log stderr error; events { worker_connections 4096; }"
cat >"$work/origin/nginx.conf" <<EOF
$nginx_common
pid $work/origin/nginx.pid;
http {
  access_log off;
  client_body_temp_path $work/origin/body;
  proxy_temp_path $work/origin/proxy;
  default_type application/octet-stream;
  keepalive_timeout 0;
  server {
    listen 127.0.0.1:$origin_port;
    root $work/origin/html;
    location ~ ^/u/.*/(13k|200k)\$ { try_files /f/\$1 =404; }
  }
}
EOF
cat >"$work/cache/nginx.conf" <<EOF
$nginx_common
pid $work/cache/nginx.pid;
http {
  access_log $work/cache/access.log combined buffer=8k;
  client_body_temp_path $work/cache/body;
  proxy_temp_path $work/cache/proxy;
  proxy_cache_path $work/cache/store levels=1:2 keys_zone=bench:64m max_size=512m inactive=1h;
  server {
    listen 127.0.0.1:$cache_port;
    location / {
      proxy_pass http://127.0.0.1:$origin_port;
      proxy_cache bench;
      proxy_cache_valid 200 1h;
    }
  }
}
EOF
cat >"$work/quarn.conf" <<EOF
http_port 127.0.0.1:$quarn_port
visible_hostname bench.quarn
cache_effective_user nobody
pid_filename $work/quarn.pid
cache_log $work/quarn.cache.log
cache_access_log $work/quarn.access.log
mime_table $top/etc/mime.conf
icon_directory $top/etc/icons
error_directory $top/etc/errors
unlinker_program $unlinker
cache_store_log none
cache_dir ufs $work/quarn-cache 512 16 64
cache_mem 256 MB
maximum_object_size_in_memory 256 KB
maximum_object_size 4 MB
acl localhost src 127.0.0.1/32
http_access allow localhost
dns_nameservers 127.0.0.1
dns_testnames localhost
shutdown_lifetime 0 seconds
EOF
touch "$work/quarn.cache.log" "$work/quarn.access.log"
chown nobody "$work/quarn.cache.log" "$work/quarn.access.log" "$work/quarn-cache" "$work"
chmod a+r "$work/quarn.conf"
"$quarn" -z -f "$work/quarn.conf" >/dev/null 2>&1
g++ -std=c++20 -O2 -pthread -o "$work/churn_client" "$top/bench/churn_client.cc"
taskset -c 0 nginx -p "$work/origin" -c "$work/origin/nginx.conf" -e stderr &
pids+=($!)
wait_port "$origin_port"
quarn_pid="" ats_pid="" cache_worker=""
if [[ $proxies == *" quarn "* ]]; then
  taskset -c "$proxy_cpu" "$quarn" -N -D -f "$work/quarn.conf" &
  quarn_pid=$!
  pids+=($quarn_pid)
  wait_port "$quarn_port"
fi
if [[ $proxies == *" ats "* ]]; then
  ats_peer_start "$work/ats" "$ats_port" "$proxy_cpu"
  pids+=($ats_pid)
  wait_port "$ats_port"
fi
if [[ $proxies == *" nginx "* ]]; then
  taskset -c "$proxy_cpu" nginx -p "$work/cache" -c "$work/cache/nginx.conf" -e stderr &
  cache_master=$!
  pids+=($cache_master)
  wait_port "$cache_port"
  cache_worker=$(pgrep -P "$cache_master" -f "worker process" | head -1)
fi

cputicks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
# TIME_WAIT sockets whose local port is $1, and whose peer's port is.
tw_local() { ss -Htan state time-wait "( sport = :$1 )" | wc -l; }
tw_peer() { ss -Htan state time-wait "( dport = :$1 )" | wc -l; }

# phase name port url-prefix hits server-pid: the rates of its slices, then
# the figures of the whole phase.
phase() {
  local name=$1 port=$2 prefix=$3 hits=$4 pid=$5
  local c1 c2 out rates total errs first last
  c1=$(cputicks "$pid")
  out=$(taskset -c "$client_cpus" "$work/churn_client" "127.0.0.1:$port" "$prefix" "$name" "$hits" "$secs" \
    "$slice" 20 3 "$bind_first")
  c2=$(cputicks "$pid")
  rates=$(awk '$1 == "slice" { printf "%s%.0f", (n++ ? " " : ""), $3 / s }' s="$slice" <<<"$out")
  total=$(awk '$1 == "total" { print $2 }' <<<"$out")
  errs=$(awk '$1 == "total" { print $4 " failed, " $6 " binds failed" }' <<<"$out")
  first=${rates%% *} last=${rates##* }
  echo "$name: $rates"
  echo "$name: last/first $(awk -v a="$last" -v b="$first" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')" \
    "whole $((total / secs))/s" \
    "CPU $(awk -v t=$((c2 - c1)) -v n="$total" -v hz="$(getconf CLK_TCK)" \
      'BEGIN { printf "%.0f", (n > 0 ? t * 1e6 / hz / n : 0) }') us/request" \
    "($errs)"
  echo "$name: TIME_WAIT of client connections: $(tw_local "$port") proxy's side, $(tw_peer "$port") clients'" \
    "side; of server connections: $(tw_peer "$origin_port") proxy's side, $(tw_local "$origin_port") origin's side"
  whole[$name]=$((total / secs))
}

declare -A whole=()
o="127.0.0.1:$origin_port"
for i in $(seq 0 99); do
  if [ -n "$quarn_pid" ]; then curl -s -o /dev/null -x "127.0.0.1:$quarn_port" "http://$o/u/hot$i/13k"; fi
  if [ -n "$ats_pid" ]; then curl -s -o /dev/null -x "127.0.0.1:$ats_port" "http://$o/u/hot$i/13k"; fi
  if [ -n "$cache_worker" ]; then curl -s -o /dev/null "http://127.0.0.1:$cache_port/u/hot$i/13k"; fi
done
echo "requests per second in ${slice} s slices, ${secs} s per phase, 20 clients, one request per connection," \
  "$([ "$bind_first" = 1 ] && echo "each bound to 127.0.0.1 before it connects" || echo "connecting without a bind")"
ratio() { awk -v a="${whole[$1]:-0}" -v b="${whole[$2]:-0}" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
for p in ${BENCH_PHASES:-miss half}; do
  case $p in half) hits=1 ;; hit) hits=2 ;; *) hits=0 ;; esac
  if [ -n "$quarn_pid" ]; then
    drain
    phase "quarn-$p" "$quarn_port" "http://$o" $hits "$quarn_pid"
  fi
  if [ -n "$ats_pid" ]; then
    drain
    phase "ats-$p" "$ats_port" "http://$o" $hits "$ats_pid"
  fi
  if [ -n "$cache_worker" ]; then
    drain
    phase "nginx-$p" "$cache_port" "" $hits "$cache_worker"
  fi
  echo "$p: quarn/ats $(ratio "quarn-$p" "ats-$p")  quarn/nginx $(ratio "quarn-$p" "nginx-$p")"
done
if [ -n "$quarn_pid" ] && ! kill -0 "$quarn_pid" 2>/dev/null; then
  echo "churn_bench: quarn died during the run; the end of its cache.log:" >&2
  tail -20 "$work/quarn.cache.log" >&2
fi
