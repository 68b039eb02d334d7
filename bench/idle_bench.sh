#!/usr/bin/env bash
# What idle client connections cost the active ones: Quarn's memory-hit
# throughput with no idle connection against the same with IDLE connections
# open and silent, in interleaved rounds. Not a test: it prints figures and
# judges nothing.
#
#   sudo bash bench/idle_bench.sh [BUILD_DIR] [SECONDS] [ROUNDS] [IDLE]
#
# BUILD_DIR holds a built quarn (default: build-bench, configured with
# -DCMAKE_BUILD_TYPE=Release; build it first:
#   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release && cmake --build build-bench -j4 --target quarn).
# SECONDS is the length of each wrk run (default 10), ROUNDS (default 5)
# the number of rounds, IDLE (default 10000) the idle connections. Each
# round measures without, then with the idle connections, one right after
# the other; the ratio (with / without) is taken within the round and the
# median of the rounds printed with their range, since other work on a
# shared machine moves single figures by 20 %.
#
# Needs, installed beforehand (this script installs nothing): nginx, wrk,
# taskset, curl, python3; at least 5 cores; root (the proxy drops to the
# user nobody, as in production). With PERF=1 it also records a profile of
# the proxy during both runs of the first round (perf record -g) and prints
# the top entries of each (PERF_LIMIT: the smallest share shown, default
# 0.7 %; PERF_GREP: a pattern the shown symbols must match, e.g.
# 'checkTimeouts|comm_poll|epoll'). With AFTER_HIT=1 each idle connection first asks
# for one hit with keep-alive, then stays silent (a browser's idle
# connection) instead of staying silent from the start.
#
# What runs, all on 127.0.0.1 with ports of its own:
#   core 0      nginx, the origin of one 1 KB file (fetched once: every
#               measured request is a memory hit)
#   core 1      the idle connections: opened, then left silent
#   core 2      quarn, default configuration but for what the run needs
#   cores 3-4   wrk, 50 keep-alive connections, 2 threads
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build-bench}
secs=${2:-10}
rounds=${3:-5}
idle=${4:-10000}
quarn=$build/src/quarn
for tool in nginx wrk taskset curl python3; do
  command -v $tool >/dev/null || { echo "idle_bench: $tool is not installed" >&2; exit 2; }
done
[ -x "$quarn" ] || { echo "idle_bench: no $quarn (build it first, see the header)" >&2; exit 2; }
ulimit -n $((idle + 4096))

work=$(mktemp -d /tmp/quarn-idle-bench-XXXXXX)
chmod 755 "$work"
pids=()
holder=
cleanup() {
  [ -n "$holder" ] && kill "$holder" 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  sleep 1
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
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
  echo "idle_bench: nothing listens on port $1" >&2
  exit 1
}

origin_port=$(free_port)
quarn_port=$(free_port)
mkdir -p "$work/origin/html/f"
head -c 1024 /dev/urandom >"$work/origin/html/f/1k"
touch -d "1 day ago" "$work/origin/html/f/1k"
chmod -R a+rX "$work"
cat >"$work/origin/nginx.conf" <<EOF
daemon off; worker_processes 1; error_log stderr error; events { worker_connections 1024; }
pid $work/origin/nginx.pid;
http {
  access_log off;
  client_body_temp_path $work/origin/body;
  proxy_temp_path $work/origin/proxy;
  default_type application/octet-stream;
  server { listen 127.0.0.1:$origin_port; root $work/origin/html; }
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
unlinker_program /bin/true
cache_store_log none
cache_dir ufs $work/cache 100 16 64
acl localhost src 127.0.0.1/32
http_access allow localhost
dns_nameservers 127.0.0.1
dns_testnames localhost
shutdown_lifetime 0 seconds
EOF
chmod a+rw "$work/quarn.conf"
touch "$work/quarn.cache.log" "$work/quarn.access.log"
mkdir -p "$work/cache"
chown nobody "$work" "$work/quarn.cache.log" "$work/quarn.access.log" "$work/cache"
"$quarn" -z -f "$work/quarn.conf" >/dev/null 2>&1
taskset -c 0 nginx -p "$work/origin" -c "$work/origin/nginx.conf" -e stderr &
pids+=($!)
taskset -c 2 "$quarn" -N -D -f "$work/quarn.conf" &
quarn_pid=$!
pids+=($quarn_pid)
wait_port "$origin_port"
wait_port "$quarn_port"

url="http://127.0.0.1:$origin_port/f/1k"
curl -s -o /dev/null -x "127.0.0.1:$quarn_port" "$url"
cat >"$work/proxy.lua" <<'EOF'
local url = os.getenv("BENCH_URL")
local headers = { ["Connection"] = "keep-alive" }
request = function() return wrk.format("GET", url, headers) end
EOF
# Opens the connections, says "ready" once the proxy holds every one of
# them, then keeps them silent until killed.
cat >"$work/idle.py" <<'EOF'
import os, resource, socket, sys, time
port, n, pid, url, after_hit = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5] == "1"
resource.setrlimit(resource.RLIMIT_NOFILE, (n + 1024, n + 1024))
held = [socket.create_connection(("127.0.0.1", port)) for _ in range(n)]
if after_hit:
    # Each connection asks for one hit and keeps the connection open.
    request = f"GET {url} HTTP/1.0\r\nConnection: keep-alive\r\n\r\n".encode()
    for s in held:
        s.sendall(request)
    for s in held:
        got = b""
        while b"\r\n\r\n" not in got or len(got) < got.index(b"\r\n\r\n") + 4 + 1024:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
def proxy_fds():
    return len(os.listdir(f"/proc/{pid}/fd"))
base = None
for _ in range(600):
    if proxy_fds() >= n:
        break
    time.sleep(0.1)
print("ready", proxy_fds(), flush=True)
while True:
    time.sleep(3600)
EOF

cpu_ticks() { # user + system clock ticks of the proxy so far
  awk '{print $14 + $15}' "/proc/$quarn_pid/stat"
}

run_wrk() { # prints requests per second and the proxy's CPU microseconds per request
  local t0 t1 out
  t0=$(cpu_ticks)
  out=$(BENCH_URL=$url taskset -c 3-4 wrk -t2 -c50 -d"${secs}s" -s "$work/proxy.lua" "http://127.0.0.1:$quarn_port/")
  t1=$(cpu_ticks)
  awk -v ticks=$((t1 - t0)) -v hz="$(getconf CLK_TCK)" '
    / requests in / {n = $1}
    /Requests\/sec/ {rps = int($2)}
    END {printf "%d %.2f\n", rps, n ? ticks * 1e6 / hz / n : 0}' <<<"$out"
}

with_idle() { # runs "$@" while the idle connections are held
  coproc IDLE { exec taskset -c 1 python3 "$work/idle.py" "$quarn_port" "$idle" "$quarn_pid" "$url" "${AFTER_HIT:-0}"; }
  holder=$IDLE_PID
  read -r _ fds <&"${IDLE[0]}"
  "$@"
  kill "$holder"
  wait "$holder" 2>/dev/null || true
  holder=
  sleep 2 # the proxy sees the closes before the next run
}

profiled_wrk() { # $1: the profile's name
  if [ "${PERF:-0}" = 1 ] && command -v perf >/dev/null; then
    perf record -q -g -p "$quarn_pid" -o "$work/perf-$1.data" -- sleep "$secs" >/dev/null 2>&1 &
    local perf_pid=$!
    run_wrk
    wait $perf_pid || true
  else
    run_wrk
  fi
}

ratios=()
cpu_ratios=()
echo "round  without: req/s CPU-us/req  with $idle idle: req/s CPU-us/req  ratios: req/s CPU/req"
for r in $(seq "$rounds"); do
  if [ "$r" = 1 ]; then out=$(profiled_wrk without); else out=$(run_wrk); fi
  read -r without without_cpu <<<"$out"
  if [ "$r" = 1 ]; then out=$(with_idle profiled_wrk with); else out=$(with_idle run_wrk); fi
  read -r with with_cpu <<<"$out"
  ratio=$(python3 -c "print(f'{$with / $without:.3f}' if $without else '0')")
  cpu_ratio=$(python3 -c "print(f'{$with_cpu / $without_cpu:.3f}' if $without_cpu else '0')")
  ratios+=("$ratio")
  cpu_ratios+=("$cpu_ratio")
  printf "%5d  %7d %6.2f  %7d %6.2f  %5s %5s\n" "$r" "$without" "$without_cpu" "$with" "$with_cpu" "$ratio" \
    "$cpu_ratio"
done
python3 - "${ratios[*]}" "${cpu_ratios[*]}" <<'EOF'
import statistics, sys
r = sorted(float(x) for x in sys.argv[1].split())
c = sorted(float(x) for x in sys.argv[2].split())
print(f"req/s with / without: median {statistics.median(r):.3f} (range {r[0]:.3f}-{r[-1]:.3f})")
print(f"CPU per request with / without: median {statistics.median(c):.3f} (range {c[0]:.3f}-{c[-1]:.3f})")
EOF
for name in without with; do
  [ -f "$work/perf-$name.data" ] || continue
  echo "profile of the proxy, $name idle connections (self time, first round):"
  perf report -i "$work/perf-$name.data" --no-children --stdio --sort symbol --percent-limit "${PERF_LIMIT:-0.7}" 2>/dev/null |
    grep -E "^ +[0-9.]+%" | grep -E "${PERF_GREP:-.}" | head -30
done
