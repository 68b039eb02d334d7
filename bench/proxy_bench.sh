#!/usr/bin/env bash
# Proxy throughput: Quarn against nginx's own proxy cache, with nginx as the
# origin server. Not a test: it prints figures and judges nothing.
#
#   sudo bash bench/proxy_bench.sh [BUILD_DIR] [SECONDS] [ROUNDS]
#
# BUILD_DIR holds a built quarn (default: build-bench, configured with
# -DCMAKE_BUILD_TYPE=Release; build it first:
#   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release && cmake --build build-bench -j4 --target quarn).
# SECONDS is the length of each wrk run (default 10). ROUNDS (default 3)
# repeats every measurement: the ratios are taken within each round, whose
# runs follow each other closely, and printed as the median with the range,
# since other work on a shared machine moves single figures by 20 %.
#
# Needs, installed beforehand (this script installs nothing): nginx (Debian
# nginx-light), wrk (Debian wrk), taskset (util-linux), curl; at least 6
# cores; root (the proxy drops to the user nobody, as in production).
#
# What runs, all on 127.0.0.1 with ports of its own:
#   core 0      nginx, the origin: files of 1 KB, 64 KB and 1 MB under /f/,
#               and the same under /miss/ with "Cache-Control: no-store"
#   core 1      nginx as a caching reverse proxy (proxy_cache) of the origin
#   core 2      quarn, a forward proxy with a memory cache large enough for
#               every object; and a second quarn whose memory keeps nothing
#               above 8 KB, so that its hits of larger objects come from its
#               cache directory (disk hits). One of them works at a time.
#   cores 3-5   wrk, 50 keep-alive connections, 3 threads
# For each size it measures: the origin directly, nginx's cache hits, nginx's
# misses (the no-store copies through its proxy: what a proxy on one core
# gets out of this origin), Quarn's memory hits (absolute URLs through the
# proxy), Quarn's misses (the no-store copies, fetched from the origin for
# every request) and Quarn's disk hits, and prints the median requests per
# second of each and the ratios Quarn hit / nginx hit, Quarn miss / origin,
# Quarn miss / nginx miss and Quarn disk hit / Quarn memory hit. It also
# prints each proxy's CPU time per request (user + system, from /proc) and
# nginx's over Quarn's: a figure that moves less than requests per second
# when other work shares the machine.
#
# BENCH_SIZES (default "1k 64k 1m") and BENCH_RUNS (default "origin nginx
# nmiss hit miss disk") narrow a run to what is being worked on; a ratio whose two
# figures were not both measured prints as 0.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build-bench}
secs=${2:-10}
rounds=${3:-3}
quarn=$build/src/quarn
for tool in nginx wrk taskset curl; do
  command -v $tool >/dev/null || { echo "proxy_bench: $tool is not installed" >&2; exit 2; }
done
[ -x "$quarn" ] || { echo "proxy_bench: no $quarn (build it first, see the header)" >&2; exit 2; }

work=$(mktemp -d /tmp/quarn-bench-XXXXXX)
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
  echo "proxy_bench: nothing listens on port $1" >&2
  tail -12 "$work"/*.cache.log >&2
  exit 1
}

origin_port=$(free_port)
cache_port=$(free_port)
quarn_port=$(free_port)
disk_port=$(free_port)

# ---- the origin and its files ----
mkdir -p "$work/origin/html/f" "$work/origin/html/miss" "$work/cache/store"
for size in 1k 64k 1m; do
  case $size in 1k) n=1024 ;; 64k) n=65536 ;; 1m) n=1048576 ;; esac
  head -c $n /dev/urandom >"$work/origin/html/f/$size"
  cp "$work/origin/html/f/$size" "$work/origin/html/miss/$size"
done
# Files a day old: both caches then hold them fresh for the whole run
# (Quarn by the last-modified factor of its default refresh rule, nginx by
# proxy_cache_valid), so hits are hits and not revalidations.
touch -d "1 day ago" "$work"/origin/html/f/* "$work"/origin/html/miss/*
chmod -R a+rX "$work"

nginx_common="daemon off; worker_processes 1; error_log stderr error; events { worker_connections 1024; }"
cat >"$work/origin/nginx.conf" <<EOF
$nginx_common
pid $work/origin/nginx.pid;
http {
  access_log off;
  client_body_temp_path $work/origin/body;
  proxy_temp_path $work/origin/proxy;
  default_type application/octet-stream;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$origin_port;
    root $work/origin/html;
    location /miss/ { add_header Cache-Control no-store; }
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
  keepalive_requests 1000000;
  proxy_cache_path $work/cache/store keys_zone=bench:10m max_size=1g inactive=1h;
  upstream origin { server 127.0.0.1:$origin_port; keepalive 64; }
  server {
    listen 127.0.0.1:$cache_port;
    location / {
      proxy_pass http://origin;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_cache bench;
      proxy_cache_valid 200 1h;
    }
  }
}
EOF
quarn_conf() { # name port largest-object-in-memory
  cat <<EOF
http_port 127.0.0.1:$2
visible_hostname bench.quarn
snmp_port 0
cache_effective_user nobody
pid_filename $work/$1.pid
cache_log $work/$1.cache.log
cache_access_log $work/$1.access.log
mime_table $top/etc/mime.conf
icon_directory $top/etc/icons
error_directory $top/etc/errors
unlinker_program /bin/true
cache_store_log none
cache_dir ufs $work/$1-cache 2048 16 64
cache_mem 512 MB
maximum_object_size_in_memory $3
maximum_object_size 4 MB
acl localhost src 127.0.0.1/32
http_access allow localhost
dns_nameservers 127.0.0.1
dns_testnames localhost
shutdown_lifetime 0 seconds
EOF
}
quarn_conf quarn "$quarn_port" "2 MB" >"$work/quarn.conf"
quarn_conf disk "$disk_port" "8 KB" >"$work/disk.conf"
chmod a+rw "$work"/*.conf
for q in quarn disk; do
  touch "$work/$q.cache.log" "$work/$q.access.log"
  chown nobody "$work/$q.cache.log" "$work/$q.access.log"
  mkdir -p "$work/$q-cache"
  chown nobody "$work/$q-cache"
  "$quarn" -z -f "$work/$q.conf" >/dev/null 2>&1
done
chown nobody "$work"
taskset -c 0 nginx -p "$work/origin" -c "$work/origin/nginx.conf" -e stderr &
pids+=($!)
taskset -c 1 nginx -p "$work/cache" -c "$work/cache/nginx.conf" -e stderr &
pids+=($!)
taskset -c 2 "$quarn" -N -D -f "$work/quarn.conf" &
quarn_pid=$!
pids+=($quarn_pid)
taskset -c 2 "$quarn" -N -D -f "$work/disk.conf" &
disk_pid=$!
pids+=($disk_pid)
wait_port "$origin_port"
wait_port "$cache_port"
wait_port "$quarn_port"
wait_port "$disk_port"
# nginx's single worker does the work its master hands out
origin_worker=$(pgrep -P "${pids[0]}" -f "worker process" | head -1)
cache_worker=$(pgrep -P "${pids[1]}" -f "worker process" | head -1)

# wrk sends the request line the Lua script gives it: absolute URLs for the
# forward proxy. Quarn speaks HTTP/1.0 to its clients, so a connection stays
# open only when the request asks for it, as browsers do.
cat >"$work/proxy.lua" <<'EOF'
local url = os.getenv("BENCH_URL")
local headers = { ["Connection"] = "keep-alive" }
request = function() return wrk.format("GET", url, headers) end
EOF

# user + system CPU time of a process so far, in clock ticks
cputicks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

run() { # name host:port url-for-request-line pid-of-the-server-measured
  local out c1 c2
  c1=$(cputicks "$4")
  out=$(BENCH_URL="$3" taskset -c 3-5 wrk -t3 -c50 -d"${secs}s" -s "$work/proxy.lua" "http://$2/" 2>&1)
  c2=$(cputicks "$4")
  local rps n
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  n=$(awk '/requests in/ {print $1}' <<<"$out")
  if grep -q "Non-2xx" <<<"$out"; then
    echo "proxy_bench: $1: non-2xx replies" >&2
    grep "Non-2xx" <<<"$out" >&2
  fi
  # The server's CPU time per request, in microseconds: what it costs
  # whatever else the machine is doing at the time.
  echo "${rps:-0} $(awk -v t=$((c2 - c1)) -v n="${n:-0}" -v hz="$(getconf CLK_TCK)" \
    'BEGIN { printf "%.2f", (n > 0 ? t * 1e6 / hz / n : 0) }')"
}

# median [min-max] of the numbers given
stats() {
  tr ' ' '\n' <<<"$*" | grep . | sort -g | awk '{ v[NR] = $1 } END {
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    if (v[NR] >= 100) printf "%.0f [%.0f-%.0f]", m, v[1], v[NR]
    else printf "%.2f [%.2f-%.2f]", m, v[1], v[NR] }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }'; }

echo "requests per second and ratios, median [range] of $rounds rounds of ${secs} s runs"
sizes=${BENCH_SIZES:-1k 64k 1m}
runs=" ${BENCH_RUNS:-origin nginx nmiss hit miss disk} "
measure() { # what name host:port url server-pid
  if [[ $runs == *" $1 "* ]]; then run "$2" "$3" "$4" "$5"; else echo "0 0"; fi
}
for size in $sizes; do
  o="127.0.0.1:$origin_port"
  # warm the caches
  curl -s -o /dev/null "http://127.0.0.1:$cache_port/f/$size"
  curl -s -o /dev/null "http://127.0.0.1:$cache_port/f/$size"
  for p in "$quarn_port" "$disk_port"; do
    curl -s -o /dev/null -x "127.0.0.1:$p" "http://$o/f/$size"
    curl -s -o /dev/null -x "127.0.0.1:$p" "http://$o/f/$size"
  done
  origins=() nginxs=() nmisses=() hits=() misses=() disks=() hit_r=() miss_r=() nmiss_r=() disk_r=()
  cpu_nh=() cpu_qh=() cpu_nm=() cpu_qm=() cpu_hit_r=() cpu_miss_r=()
  for _ in $(seq "$rounds"); do
    read -r origin _ < <(measure origin origin "$o" "/f/$size" "$origin_worker")
    read -r nginx_hit c_nh < <(measure nginx nginx-hit "127.0.0.1:$cache_port" "/f/$size" "$cache_worker")
    read -r quarn_hit c_qh < <(measure hit quarn-hit "127.0.0.1:$quarn_port" "http://$o/f/$size" "$quarn_pid")
    read -r nginx_miss c_nm < <(measure nmiss nginx-miss "127.0.0.1:$cache_port" "/miss/$size" "$cache_worker")
    read -r quarn_miss c_qm < <(measure miss quarn-miss "127.0.0.1:$quarn_port" "http://$o/miss/$size" "$quarn_pid")
    read -r quarn_disk _ < <(measure disk quarn-disk "127.0.0.1:$disk_port" "http://$o/f/$size" "$disk_pid")
    origins+=("$origin") nginxs+=("$nginx_hit") nmisses+=("$nginx_miss") hits+=("$quarn_hit") misses+=("$quarn_miss") disks+=("$quarn_disk")
    hit_r+=("$(ratio "$quarn_hit" "$nginx_hit")") miss_r+=("$(ratio "$quarn_miss" "$origin")")
    nmiss_r+=("$(ratio "$quarn_miss" "$nginx_miss")")
    disk_r+=("$(ratio "$quarn_disk" "$quarn_hit")")
    cpu_nh+=("$c_nh") cpu_qh+=("$c_qh") cpu_nm+=("$c_nm") cpu_qm+=("$c_qm")
    # nginx's CPU per request over Quarn's: how many times less Quarn spends
    cpu_hit_r+=("$(ratio "$c_nh" "$c_qh")") cpu_miss_r+=("$(ratio "$c_nm" "$c_qm")")
  done
  echo "$size:"
  echo "  origin $(stats "${origins[*]}")  nginx-hit $(stats "${nginxs[*]}")  quarn-hit $(stats "${hits[*]}")"
  echo "  nginx-miss $(stats "${nmisses[*]}")  quarn-miss $(stats "${misses[*]}")  quarn-disk-hit $(stats "${disks[*]}")"
  echo "  hit/nginx $(stats "${hit_r[*]}")  miss/origin $(stats "${miss_r[*]}")  miss/nginx-miss $(stats "${nmiss_r[*]}")"
  echo "  disk/mem $(stats "${disk_r[*]}")"
  echo "  CPU us/request: nginx-hit $(stats "${cpu_nh[*]}")  quarn-hit $(stats "${cpu_qh[*]}")  nginx-miss $(stats "${cpu_nm[*]}")  quarn-miss $(stats "${cpu_qm[*]}")"
  echo "  CPU nginx/quarn: hit $(stats "${cpu_hit_r[*]}")  miss $(stats "${cpu_miss_r[*]}")"
done
for p in "$quarn_pid" "$disk_pid"; do
  if ! kill -0 "$p" 2>/dev/null; then
    echo "proxy_bench: a quarn died during the run; the end of its cache.log:" >&2
    tail -20 "$work"/*.cache.log >&2
  fi
done
