#!/usr/bin/env bash
# Connection churn: every client request on a connection of its own
# ("Connection: close"), every miss on a new server connection, for a minute,
# through Quarn and through nginx's proxy cache. Shows whether a proxy holds
# its rate while TIME_WAIT fills with tens of thousands of sockets. Not a
# test: it prints figures and judges nothing.
#
#   sudo bash bench/churn_bench.sh [BUILD_DIR] [SECONDS] [SLICE]
#
# BUILD_DIR holds a built quarn and unlinker (default build-bench, Release;
# see proxy_bench.sh). SECONDS (default 60) is each phase's length, cut into
# wrk runs of SLICE seconds (default 5) that follow each other at once, so
# that the rate of each slice shows how it moves along. Between phases and
# proxies the script waits until TIME_WAIT has emptied (at most 70 s), so
# that each phase starts from the same state.
#
# Needs, installed beforehand: nginx (Debian nginx-light), wrk, taskset,
# curl, ss (iproute2); root (the proxy drops to the user nobody).
#
# What runs, all on 127.0.0.1 with ports of its own:
#   core 0      nginx, the origin, closing every connection after its reply
#               (each miss is a fresh server connection): files of 13 KB and
#               200 KB, the same file for every path /u/<anything>/<size>
#   core 1      nginx as a caching reverse proxy (proxy_cache) of the origin
#   core 2      quarn, a forward proxy with a memory and a disk cache
#   cores 3-5   wrk, 20 connections, 3 threads, "Connection: close"
# Phases, each for both proxies: "miss" (every URL is new: a 200 KB object
# for one request in ten, 13 KB otherwise) and "half" (every other request
# is a hit on one of 100 objects fetched beforehand).
# BENCH_PHASES (default "miss half"; "hit" adds a phase of hits only) and
# BENCH_PROXIES (default "quarn nginx") narrow a run.
# Printed: requests per second of every slice, the last slice over the
# first, the phase's whole rate, Quarn's over nginx's, each proxy's CPU time
# per request, and the TIME_WAIT count at the end of the phase.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build-bench}
secs=${2:-60}
slice=${3:-5}
quarn=$build/src/quarn
# Old objects leave the full caches at the rate new ones come: their files
# are removed by the unlinker, as in production, not by the server's loop.
unlinker=$build/src/unlinker/unlinker
for tool in nginx wrk taskset curl ss; do
  command -v $tool >/dev/null || { echo "churn_bench: $tool is not installed" >&2; exit 2; }
done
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
  tail -12 "$work"/*.cache.log >&2
  exit 1
}
timewait() { ss -Htan state time-wait | wc -l; }
# Until TIME_WAIT holds no more than before the run (its sockets last 60 s;
# others' work on the machine leaves some of its own).
drain() {
  for _ in $(seq 70); do
    [ "$(timewait)" -le $((tw_before + 1000)) ] && return 0
    sleep 1
  done
}
tw_before=$(timewait)

origin_port=$(free_port)
cache_port=$(free_port)
quarn_port=$(free_port)

mkdir -p "$work/origin/html/f" "$work/cache/store" "$work/quarn-cache"
head -c 13312 /dev/urandom >"$work/origin/html/f/13k"
head -c 204800 /dev/urandom >"$work/origin/html/f/200k"
# A day old: both caches keep them fresh for the whole run.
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
  proxy_cache_path $work/cache/store levels=1:2 keys_zone=bench:64m max_size=1g inactive=1h;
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
cache_dir ufs $work/quarn-cache 1024 16 64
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
taskset -c 0 nginx -p "$work/origin" -c "$work/origin/nginx.conf" -e stderr &
pids+=($!)
taskset -c 1 nginx -p "$work/cache" -c "$work/cache/nginx.conf" -e stderr &
pids+=($!)
taskset -c 2 "$quarn" -N -D -f "$work/quarn.conf" &
quarn_pid=$!
pids+=($quarn_pid)
wait_port "$origin_port"
wait_port "$cache_port"
wait_port "$quarn_port"
cache_worker=$(pgrep -P "${pids[1]}" -f "worker process" | head -1)

# BENCH_PREFIX is the URL up to /u/ or /h/ (absolute for the forward proxy);
# BENCH_TAG makes this slice's new URLs differ from every other slice's;
# BENCH_HITS is 1 when every other request goes to the 100 hot objects, 2
# when every request does.
cat >"$work/churn.lua" <<'EOF'
local prefix = os.getenv("BENCH_PREFIX")
local tag = os.getenv("BENCH_TAG")
local hits = tonumber(os.getenv("BENCH_HITS"))
local headers = { ["Connection"] = "close" }
local threads = 0
function setup(thread)
  threads = threads + 1
  thread:set("id", threads)
end
local n = 0
function request()
  n = n + 1
  if hits == 2 or (hits == 1 and n % 2 == 0) then
    return wrk.format("GET", prefix .. "/u/hot" .. math.floor(n / 2) % 100 .. "/13k", headers)
  end
  local size = (n % 10 == 0) and "200k" or "13k"
  return wrk.format("GET", prefix .. "/u/" .. tag .. "-" .. id .. "-" .. n .. "/" .. size, headers)
end
function init(args)
  id = wrk.thread:get("id")
end
EOF

cputicks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# phase name host:port url-prefix hits server-pid: one line of slices
phase() {
  local name=$1 target=$2 prefix=$3 hits=$4 pid=$5
  local c1 c2 total=0 rates=() first last out rps n
  c1=$(cputicks "$pid")
  for i in $(seq $((secs / slice))); do
    out=$(BENCH_PREFIX="$prefix" BENCH_TAG="$name$i" BENCH_HITS="$hits" \
      taskset -c 3-5 wrk -t3 -c20 -d"${slice}s" -s "$work/churn.lua" "http://$target/" 2>&1)
    rps=$(awk '/^Requests\/sec:/ {printf "%.0f", $2}' <<<"$out")
    n=$(awk '/requests in/ {print $1}' <<<"$out")
    if grep -q "Non-2xx\|Socket errors" <<<"$out"; then
      echo "churn_bench: $name slice $i: $(grep "Non-2xx\|Socket errors" <<<"$out" | tr '\n' ' ')" >&2
    fi
    rates+=("${rps:-0}")
    total=$((total + ${n:-0}))
  done
  c2=$(cputicks "$pid")
  first=${rates[0]} last=${rates[-1]}
  echo "$name: ${rates[*]}"
  echo "$name: last/first $(awk -v a="$last" -v b="$first" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')" \
    "whole $((total / secs))/s" \
    "CPU $(awk -v t=$((c2 - c1)) -v n="$total" -v hz="$(getconf CLK_TCK)" \
      'BEGIN { printf "%.0f", (n > 0 ? t * 1e6 / hz / n : 0) }') us/request" \
    "TIME_WAIT $(timewait)"
  whole[$name]=$((total / secs))
}

declare -A whole=()
o="127.0.0.1:$origin_port"
for i in $(seq 0 99); do
  curl -s -o /dev/null "http://127.0.0.1:$cache_port/u/hot$i/13k"
  curl -s -o /dev/null -x "127.0.0.1:$quarn_port" "http://$o/u/hot$i/13k"
done
echo "requests per second in ${slice} s slices, ${secs} s per phase, 20 clients, one request per connection"
proxies=" ${BENCH_PROXIES:-quarn nginx} "
for p in ${BENCH_PHASES:-miss half}; do
  case $p in half) hits=1 ;; hit) hits=2 ;; *) hits=0 ;; esac
  if [[ $proxies == *" quarn "* ]]; then
    drain
    phase "quarn-$p" "127.0.0.1:$quarn_port" "http://$o" $hits "$quarn_pid"
  fi
  if [[ $proxies == *" nginx "* ]]; then
    drain
    phase "nginx-$p" "127.0.0.1:$cache_port" "" $hits "$cache_worker"
  fi
  echo "$p: quarn/nginx $(awk -v a="${whole[quarn-$p]:-0}" -v b="${whole[nginx-$p]:-0}" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')"
done
if ! kill -0 "$quarn_pid" 2>/dev/null; then
  echo "churn_bench: quarn died during the run; the end of its cache.log:" >&2
  tail -20 "$work/quarn.cache.log" >&2
fi
