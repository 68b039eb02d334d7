# Apache Traffic Server as a benchmark peer, set up as a user who tunes it
# would for one core: a forward caching proxy (no remap rules required, no
# reverse proxying), one exec thread, a 256 MB memory cache, a 512 MB cache
# file, no logs, and objects with a Last-Modified time cached as the other
# proxies cache them (by default it keeps only those with an explicit
# lifetime, which the benchmarks' origins do not give: every request was
# then a miss). Everything lives in a directory tree of its own (its
# runroot); nothing is started as a service. Sourced by the benchmark
# scripts:
#
#   ats_peer_start DIR PORT CPU    starts it on 127.0.0.1:PORT, waits until it
#                                  listens and pins it to CPU; sets ats_pid
#                                  (the process doing the work)
#
# The caller stops ats_pid like its other servers. Its threads set their own
# CPU affinity as they start, past the taskset it was started with (its
# network thread was seen working on a client's core), so every thread is
# pinned again once it listens: the peer gets one core, as the others do.
ats_peer_start() {
  local a=$1 port=$2 cpu=$3
  mkdir -p "$a/etc" "$a/run" "$a/log" "$a/cache" "$a/var"
  cat >"$a/runroot.yaml" <<EOF
prefix: $a
exec_prefix: /usr
bindir: /usr/bin
sbindir: /usr/sbin
sysconfdir: $a/etc
datadir: $a/var
includedir: /usr/include
libdir: /usr/lib/trafficserver
libexecdir: /usr/lib/trafficserver/modules
localstatedir: $a/var
runtimedir: $a/run
logdir: $a/log
cachedir: $a/cache
EOF
  cat >"$a/etc/records.config" <<EOF
CONFIG proxy.config.http.server_ports STRING $port:ip-in=127.0.0.1
CONFIG proxy.config.url_remap.remap_required INT 0
CONFIG proxy.config.reverse_proxy.enabled INT 0
CONFIG proxy.config.exec_thread.autoconfig INT 0
CONFIG proxy.config.exec_thread.limit INT 1
CONFIG proxy.config.cache.ram_cache.size INT 268435456
CONFIG proxy.config.log.logging_enabled INT 0
CONFIG proxy.config.http.cache.required_headers INT 1
EOF
  echo "$a/cache 512M" >"$a/etc/storage.config"
  cat >"$a/etc/ip_allow.yaml" <<EOF
ip_allow:
  - apply: in
    ip_addrs: 127.0.0.1
    action: allow
    methods: ALL
  - apply: out
    ip_addrs: 127.0.0.1
    action: allow
    methods: ALL
EOF
  local f
  for f in remap.config plugin.config cache.config hosting.config parent.config volume.config splitdns.config \
    ssl_multicert.config logging.yaml sni.yaml strategies.yaml; do
    touch "$a/etc/$f"
  done
  chown -R nobody "$a"
  # It refuses to start as root; started as nobody it needs no change of user.
  taskset -c "$cpu" setpriv --reuid=nobody --regid=nogroup --clear-groups \
    traffic_server --run-root="$a/runroot.yaml" >"$a/ats.out" 2>&1 &
  ats_pid=$!
  local i
  for i in $(seq 300); do
    (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null && break
    kill -0 "$ats_pid" 2>/dev/null || break
    sleep 0.1
  done
  taskset -a -p -c "$cpu" "$ats_pid" >/dev/null 2>&1 || true
}
