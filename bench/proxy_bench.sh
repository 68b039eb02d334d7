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
# Needs, installed beforehand: nginx (Debian nginx-light), wrk (Debian wrk),
# taskset (util-linux), curl; at least 6 cores; root (the proxy drops to the
# user nobody, as in production). The two other peers, Varnish and Apache
# Traffic Server (Debian varnish and trafficserver), are installed by the
# script when missing and a run asks for them; they are peers of this
# benchmark only, started with private directories, never as services.
#
# What runs, all on 127.0.0.1 with ports of its own:
#   core 0      nginx, the origin: files of 1 KB, 64 KB and 1 MB under /f/,
#               and the same under /miss/ with "Cache-Control: no-store"
#   core 2      the proxies, one working at a time: the peers, nginx as a
#               caching reverse proxy (proxy_cache) of the origin, Varnish as
#               one too (malloc storage, one thread pool), Apache Traffic
#               Server as a forward proxy like Quarn, tuned for one core
#               (bench/ats_peer.sh: one exec thread, a 256 MB memory cache,
#               a 512 MB cache file); quarn, a forward proxy with a
#               memory cache large enough for every object; and a second
#               quarn whose memory keeps nothing above 8 KB, so that its hits
#               of larger objects come from its cache directory (disk hits).
#               They share the core because on a virtual machine a core's
#               speed is the host's to give: two cores of one guest were
#               measured running the same loop at speeds a factor of two
#               apart, for minutes at a time, and proxies on different cores
#               then compare the cores.
#   cores 3-5   wrk, 50 keep-alive connections, 3 threads
# BENCH_PROXY_CPU and BENCH_CLIENT_CPUS (defaults 2 and 3-5) move them, e.g.
# off a core that runs slowly for the whole run.
# For each size it measures: the origin directly, the cache hits of nginx,
# Varnish and Apache Traffic Server, nginx's
# misses (the no-store copies through its proxy: what a proxy on one core
# gets out of this origin), Quarn's memory hits (absolute URLs through the
# proxy), Quarn's misses (the no-store copies, fetched from the origin for
# every request) and Quarn's disk hits, and prints the median requests per
# second of each and the ratios Quarn hit / nginx hit, Quarn hit / the best
# peer's hit, Quarn miss / origin,
# Quarn miss / nginx miss and Quarn disk hit / Quarn memory hit. It also
# prints each proxy's CPU time per request (user + system, from /proc) and
# nginx's over Quarn's: a figure that moves less than requests per second
# when other work shares the machine.
#
# BENCH_SIZES (default "1k 64k 1m") and BENCH_RUNS (default "origin nginx
# varnish ats nmiss hit miss disk") narrow a run to what is being worked on; a ratio whose two
# figures were not both measured prints as 0. The run "authhit" (not in the
# default) measures Quarn's memory hits with basic proxy authentication:
# the memory-cache Quarn then also requires basic credentials of requests
# that carry a Proxy-Authorization header (checked by the built pwfilecheck
# over an htpasswd -B file, cached for credentialsttl), and every authhit
# request sends one; it prints authhit/hit, measured in the same rounds.
# The run "floor" (not in the default either) measures bench/send_floor.cc,
# compiled by the script, on the proxies' core: a server that only reads a
# request and sends the object from memory, by writev and by sendfile from
# a memfd; and the same program as a relay that passes bytes between each
# client connection and a keep-alive connection of its own to the origin.
# It prints their rates, Quarn's memory hits over the better of the first
# two and Quarn's and nginx's misses over the relay's: what the kernel
# leaves to any proxy on this machine.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/bench/ats_peer.sh"
build=${1:-$top/build-bench}
secs=${2:-10}
rounds=${3:-3}
quarn=$build/src/quarn
proxy_cpu=${BENCH_PROXY_CPU:-2}
client_cpus=${BENCH_CLIENT_CPUS:-3-5}
for tool in nginx wrk taskset curl; do
  command -v $tool >/dev/null || { echo "proxy_bench: $tool is not installed" >&2; exit 2; }
done
runs=" ${BENCH_RUNS:-origin nginx varnish ats nmiss hit miss disk} "
bench_user=bench:bench-password
want() { [[ $runs == *" $1 "* ]]; }
if { want varnish && ! command -v varnishd >/dev/null; } || { want ats && ! command -v traffic_server >/dev/null; }; then
  echo "proxy_bench: installing the Debian packages varnish and trafficserver for the peers" >&2
  apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends varnish trafficserver >/dev/null
fi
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
  tail -n 12 "$work"/*.cache.log "$work"/*.out "$work"/ats/ats.out >&2 2>/dev/null || true
  exit 1
}

origin_port=$(free_port)
cache_port=$(free_port)
varnish_port=$(free_port)
ats_port=$(free_port)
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
# With "authhit": requests with credentials must authenticate; the others
# pass as before (one header test more per request).
auth_lines() {
  want authhit || return 0
  cat <<EOF
auth_param basic program $build/helpers/pwfilecheck $work/passwd
auth_param basic children 2
auth_param basic credentialsttl 2 hours
acl creds req_header Proxy-Authorization .
acl users proxy_auth REQUIRED
http_access allow localhost !creds
http_access allow localhost users
http_access deny localhost
EOF
}
if want authhit; then
  command -v htpasswd >/dev/null || { echo "proxy_bench: authhit needs htpasswd (apache2-utils)" >&2; exit 2; }
  htpasswd -B -c -b "$work/passwd" "${bench_user%%:*}" "${bench_user#*:}" 2>/dev/null
  chmod 644 "$work/passwd"
fi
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
$(auth_lines)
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
taskset -c "$proxy_cpu" nginx -p "$work/cache" -c "$work/cache/nginx.conf" -e stderr &
pids+=($!)
taskset -c "$proxy_cpu" "$quarn" -N -D -f "$work/quarn.conf" &
quarn_pid=$!
pids+=($quarn_pid)
taskset -c "$proxy_cpu" "$quarn" -N -D -f "$work/disk.conf" &
disk_pid=$!
pids+=($disk_pid)
# The floor servers by name (SIZE-writev, SIZE-sendfile, relay): port, pid.
declare -A floor_port floor_pid
if want floor; then
  g++ -std=c++20 -O2 -o "$work/send_floor" "$top/bench/send_floor.cc"
  for size in 1k 64k 1m; do
    for mode in writev sendfile; do
      floor_port[$size-$mode]=$(free_port)
      taskset -c "$proxy_cpu" "$work/send_floor" "${floor_port[$size-$mode]}" "$work/origin/html/f/$size" $mode &
      floor_pid[$size-$mode]=$!
      pids+=($!)
    done
  done
  floor_port[relay]=$(free_port)
  taskset -c "$proxy_cpu" "$work/send_floor" "${floor_port[relay]}" relay "$origin_port" &
  floor_pid[relay]=$!
  pids+=($!)
fi
# Varnish keeps what it fetched for an hour (nothing expires during the
# run); its default jail runs the worker as the user varnish.
if want varnish; then
  mkdir -p "$work/varnish"
  taskset -c "$proxy_cpu" varnishd -F -n "$work/varnish" -a "127.0.0.1:$varnish_port" -b "127.0.0.1:$origin_port" \
    -s malloc,1G -p thread_pools=1 -p default_ttl=3600 -T none >"$work/varnish.out" 2>&1 &
  varnish_master=$!
  pids+=($varnish_master)
fi
# Apache Traffic Server as a forward proxy like Quarn, tuned for one core
# (bench/ats_peer.sh).
ats_pid=""
if want ats; then
  ats_peer_start "$work/ats" "$ats_port" "$proxy_cpu"
  pids+=($ats_pid)
fi
wait_port "$origin_port"
wait_port "$cache_port"
varnish_child=""
if want varnish; then
  wait_port "$varnish_port"
  # The worker process does the work: the master's child.
  varnish_child=$(pgrep -P "$varnish_master" | head -1)
fi
if want ats; then wait_port "$ats_port"; fi
wait_port "$quarn_port"
wait_port "$disk_port"
if want floor; then
  for name in "${!floor_port[@]}"; do wait_port "${floor_port[$name]}"; done
fi
# nginx's single worker does the work its master hands out
origin_worker=$(pgrep -P "${pids[0]}" -f "worker process" | head -1)
cache_worker=$(pgrep -P "${pids[1]}" -f "worker process" | head -1)

# wrk sends the request line the Lua script gives it: absolute URLs for the
# forward proxy. Quarn speaks HTTP/1.0 to its clients, so a connection stays
# open only when the request asks for it, as browsers do.
cat >"$work/proxy.lua" <<'EOF'
local url = os.getenv("BENCH_URL")
local headers = { ["Connection"] = "keep-alive" }
local auth = os.getenv("BENCH_PROXY_AUTH")
if auth and auth ~= "" then headers["Proxy-Authorization"] = auth end
request = function() return wrk.format("GET", url, headers) end
EOF

# user + system CPU time of a process so far, in clock ticks
cputicks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

run() { # name host:port url-for-request-line pid-of-the-server-measured
  local out c1 c2
  c1=$(cputicks "$4")
  out=$(BENCH_URL="$3" BENCH_PROXY_AUTH="${bench_auth:-}" taskset -c "$client_cpus" wrk -t3 -c50 -d"${secs}s" -s "$work/proxy.lua" "http://$2/" 2>&1)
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
measure() { # what name host:port url server-pid
  if want "$1"; then run "$2" "$3" "$4" "$5"; else echo "0 0"; fi
}
best() { tr ' ' '\n' <<<"$*" | sort -g | tail -1; }
for size in $sizes; do
  o="127.0.0.1:$origin_port"
  # warm the caches
  curl -s -o /dev/null "http://127.0.0.1:$cache_port/f/$size"
  curl -s -o /dev/null "http://127.0.0.1:$cache_port/f/$size"
  if want varnish; then
    curl -s -o /dev/null "http://127.0.0.1:$varnish_port/f/$size"
    curl -s -o /dev/null "http://127.0.0.1:$varnish_port/f/$size"
  fi
  if want ats; then
    curl -s -o /dev/null -x "127.0.0.1:$ats_port" "http://$o/f/$size"
    curl -s -o /dev/null -x "127.0.0.1:$ats_port" "http://$o/f/$size"
  fi
  for p in "$quarn_port" "$disk_port"; do
    curl -s -o /dev/null -x "127.0.0.1:$p" "http://$o/f/$size"
    curl -s -o /dev/null -x "127.0.0.1:$p" "http://$o/f/$size"
  done
  varnishs=() atss=() best_r=() cpu_vh=() cpu_ah=()
  origins=() nginxs=() nmisses=() hits=() misses=() disks=() hit_r=() miss_r=() nmiss_r=() disk_r=()
  cpu_nh=() cpu_qh=() cpu_nm=() cpu_qm=() cpu_hit_r=() cpu_miss_r=()
  authhits=() auth_r=() cpu_qa=() cpu_auth_r=()
  floor_ws=() floor_ss=() floor_r=() cpu_fw=() cpu_fs=() relays=() cpu_fr=() relay_qr=() relay_nr=()
  for _ in $(seq "$rounds"); do
    read -r origin _ < <(measure origin origin "$o" "/f/$size" "$origin_worker")
    read -r nginx_hit c_nh < <(measure nginx nginx-hit "127.0.0.1:$cache_port" "/f/$size" "$cache_worker")
    read -r varnish_hit c_vh < <(measure varnish varnish-hit "127.0.0.1:$varnish_port" "/f/$size" "$varnish_child")
    read -r ats_hit c_ah < <(measure ats ats-hit "127.0.0.1:$ats_port" "http://$o/f/$size" "$ats_pid")
    read -r quarn_hit c_qh < <(measure hit quarn-hit "127.0.0.1:$quarn_port" "http://$o/f/$size" "$quarn_pid")
    bench_auth="Basic $(printf %s "$bench_user" | base64)"
    read -r quarn_authhit c_qa < <(measure authhit quarn-authhit "127.0.0.1:$quarn_port" "http://$o/f/$size" "$quarn_pid")
    bench_auth=""
    read -r nginx_miss c_nm < <(measure nmiss nginx-miss "127.0.0.1:$cache_port" "/miss/$size" "$cache_worker")
    read -r quarn_miss c_qm < <(measure miss quarn-miss "127.0.0.1:$quarn_port" "http://$o/miss/$size" "$quarn_pid")
    read -r quarn_disk _ < <(measure disk quarn-disk "127.0.0.1:$disk_port" "http://$o/f/$size" "$disk_pid")
    read -r floor_w c_fw < <(measure floor floor-writev "127.0.0.1:${floor_port[$size-writev]:-0}" "/f/$size" "${floor_pid[$size-writev]:-}")
    read -r floor_s c_fs < <(measure floor floor-sendfile "127.0.0.1:${floor_port[$size-sendfile]:-0}" "/f/$size" "${floor_pid[$size-sendfile]:-}")
    floor_ws+=("$floor_w") floor_ss+=("$floor_s") cpu_fw+=("$c_fw") cpu_fs+=("$c_fs")
    floor_r+=("$(ratio "$quarn_hit" "$(best "$floor_w" "$floor_s")")")
    read -r relay c_fr < <(measure floor floor-relay "127.0.0.1:${floor_port[relay]:-0}" "/miss/$size" "${floor_pid[relay]:-}")
    relays+=("$relay") cpu_fr+=("$c_fr")
    relay_qr+=("$(ratio "$quarn_miss" "$relay")") relay_nr+=("$(ratio "$nginx_miss" "$relay")")
    origins+=("$origin") nginxs+=("$nginx_hit") nmisses+=("$nginx_miss") hits+=("$quarn_hit") misses+=("$quarn_miss") disks+=("$quarn_disk")
    varnishs+=("$varnish_hit") atss+=("$ats_hit") cpu_vh+=("$c_vh") cpu_ah+=("$c_ah")
    best_r+=("$(ratio "$quarn_hit" "$(best "$nginx_hit" "$varnish_hit" "$ats_hit")")")
    hit_r+=("$(ratio "$quarn_hit" "$nginx_hit")") miss_r+=("$(ratio "$quarn_miss" "$origin")")
    nmiss_r+=("$(ratio "$quarn_miss" "$nginx_miss")")
    disk_r+=("$(ratio "$quarn_disk" "$quarn_hit")")
    authhits+=("$quarn_authhit") auth_r+=("$(ratio "$quarn_authhit" "$quarn_hit")") cpu_qa+=("$c_qa")
    cpu_auth_r+=("$(ratio "$c_qa" "$c_qh")")
    cpu_nh+=("$c_nh") cpu_qh+=("$c_qh") cpu_nm+=("$c_nm") cpu_qm+=("$c_qm")
    # nginx's CPU per request over Quarn's: how many times less Quarn spends
    cpu_hit_r+=("$(ratio "$c_nh" "$c_qh")") cpu_miss_r+=("$(ratio "$c_nm" "$c_qm")")
  done
  echo "$size:"
  echo "  origin $(stats "${origins[*]}")  nginx-hit $(stats "${nginxs[*]}")  quarn-hit $(stats "${hits[*]}")"
  echo "  nginx-miss $(stats "${nmisses[*]}")  quarn-miss $(stats "${misses[*]}")  quarn-disk-hit $(stats "${disks[*]}")"
  echo "  varnish-hit $(stats "${varnishs[*]}")  ats-hit $(stats "${atss[*]}")  hit/best-peer-hit $(stats "${best_r[*]}")"
  echo "  hit/nginx $(stats "${hit_r[*]}")  miss/origin $(stats "${miss_r[*]}")  miss/nginx-miss $(stats "${nmiss_r[*]}")"
  echo "  disk/mem $(stats "${disk_r[*]}")"
  echo "  CPU us/request: nginx-hit $(stats "${cpu_nh[*]}")  quarn-hit $(stats "${cpu_qh[*]}")  nginx-miss $(stats "${cpu_nm[*]}")  quarn-miss $(stats "${cpu_qm[*]}")"
  echo "  CPU us/request: varnish-hit $(stats "${cpu_vh[*]}")  ats-hit $(stats "${cpu_ah[*]}")"
  echo "  CPU nginx/quarn: hit $(stats "${cpu_hit_r[*]}")  miss $(stats "${cpu_miss_r[*]}")"
  if want floor; then
    echo "  floor-writev $(stats "${floor_ws[*]}")  floor-sendfile $(stats "${floor_ss[*]}")  hit/floor $(stats "${floor_r[*]}")"
    echo "  CPU us/request: floor-writev $(stats "${cpu_fw[*]}")  floor-sendfile $(stats "${cpu_fs[*]}")"
    echo "  floor-relay $(stats "${relays[*]}")  miss/relay $(stats "${relay_qr[*]}")  nginx-miss/relay $(stats "${relay_nr[*]}")"
    echo "  CPU us/request: floor-relay $(stats "${cpu_fr[*]}")"
  fi
  if want authhit; then
    echo "  quarn-authhit $(stats "${authhits[*]}")  authhit/hit $(stats "${auth_r[*]}")"
    echo "  CPU us/request: quarn-authhit $(stats "${cpu_qa[*]}")  CPU authhit/hit $(stats "${cpu_auth_r[*]}")"
  fi
done
for p in "$quarn_pid" "$disk_pid"; do
  if ! kill -0 "$p" 2>/dev/null; then
    echo "proxy_bench: a quarn died during the run; the end of its cache.log:" >&2
    tail -20 "$work"/*.cache.log >&2
  fi
done
