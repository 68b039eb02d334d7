#!/usr/bin/python3
"""Resident memory under a load of large objects: does the proxy's resident
size follow what it holds (the memory cache, the requests in flight), or
does it keep what it once needed? Not a test: it prints figures and judges
nothing.

    sudo /usr/bin/python3 bench/memory_bench.py [BUILD_DIR] [SECONDS] [IDLE]

BUILD_DIR holds a built quarn and unlinker (default build-bench, configured
with -DCMAKE_BUILD_TYPE=Release; see proxy_bench.sh). SECONDS (default 60)
is the length of the load, IDLE (default 30) how long the resident size is
followed after it.

Needs nginx (Debian nginx-light) and taskset (util-linux), installed
beforehand, and root (the proxy drops to the user nobody).

What runs, all on 127.0.0.1 with ports of its own:
  core 0      nginx, the origin: sixty objects of 1 to 4 MB under /big/,
              the same under /miss/ with "Cache-Control: no-store", and two
              hundred of 1 to 64 KB under /small/, all a day old
  core 2      quarn, a forward proxy with "cache_mem 16 MB" (BENCH_CACHE_MEM),
              objects of up to 8 MB kept in memory (BENCH_MEM_OBJ, as a
              site that serves large objects from memory sets it; with the
              default 8 KB large objects never stay in memory) and a 1 GB
              ufs cache directory; the load starts once it has read the
              directory
  cores 3-5   the clients: 16 (BENCH_CLIENTS) threads, each opening a new
              connection per request and reading the whole reply; half the
              requests are for a large object, one in seven for a large
              object through /miss/ (a miss every time), the rest for a
              small one, chosen at random (BENCH_MIX="0.5 0.143" gives the
              first two shares; "1 0" asks for large objects only)
BENCH_PROXY_CPU and BENCH_CLIENT_CPUS (defaults 2 and 3-5) move them.
BENCH_SLICE (default 5) is the seconds between lines; BENCH_DEBUG adds a
debug_options line (say "ALL,1 63,3"); BENCH_WRAP runs quarn under a
profiler (say "heaptrack -o /tmp/q"); KEEP=1 keeps the work directory.

Printed: for every slice of the load the requests and megabytes per second,
the failed requests, quarn's resident size (VmRSS) and what its info page
says is in use (the allocator's bytes in use, the memory cache's pages);
then the same every slice of the idle time after it; then the memory
figures of the info page at the end (the allocator's bytes in use and
free, what the pools account for) beside the resident size, and the
highest resident size seen."""

import os
import pwd
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

BUILD = sys.argv[1] if len(sys.argv) > 1 else "build-bench"
SECONDS = int(sys.argv[2]) if len(sys.argv) > 2 else 60
IDLE = int(sys.argv[3]) if len(sys.argv) > 3 else 30
SLICE = int(os.environ.get("BENCH_SLICE", "5"))
CLIENTS = int(os.environ.get("BENCH_CLIENTS", "16"))
CACHE_MEM = os.environ.get("BENCH_CACHE_MEM", "16 MB")
MEM_OBJ = os.environ.get("BENCH_MEM_OBJ", "8 MB")
# The shares of requests for large objects, for large ones that are never
# kept (/miss/), and (the rest) for small ones.
MIX = [float(x) for x in os.environ.get("BENCH_MIX", "0.5 0.143").split()]
PROXY_CPU = os.environ.get("BENCH_PROXY_CPU", "2")
CLIENT_CPUS = os.environ.get("BENCH_CLIENT_CPUS", "3-5")
TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
QUARN = os.path.join(BUILD, "src", "quarn")
UNLINKER = os.path.join(BUILD, "src", "unlinker", "unlinker")
NOBODY = pwd.getpwnam("nobody")
BIG = 60
SMALL = 200


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, what):
    for _ in range(300):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            if proc.poll() is not None:
                break
            time.sleep(0.1)
    raise SystemExit(f"memory_bench: {what} does not listen on port {port}")


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+) kB", f.read()).group(1)) / 1024


def make_origin(root, port):
    html = os.path.join(root, "html")
    rnd = random.Random(7)
    for d in ("big", "small"):
        os.makedirs(os.path.join(html, d))
    for i in range(BIG):
        with open(os.path.join(html, "big", str(i)), "wb") as f:
            f.write(os.urandom((1 << 20) + i * (3 << 20) // (BIG - 1)))
    for i in range(SMALL):
        with open(os.path.join(html, "small", str(i)), "wb") as f:
            f.write(os.urandom(rnd.randint(1 << 10, 64 << 10)))
    old = time.time() - 86400  # a day old: fresh in the cache for the run
    for d in ("big", "small"):
        for name in os.listdir(os.path.join(html, d)):
            os.utime(os.path.join(html, d, name), (old, old))
    conf = os.path.join(root, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""daemon off; worker_processes 1; error_log stderr error; pid {root}/nginx.pid;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  client_body_temp_path {root}/body;
  default_type application/octet-stream;
  server {{
    listen 127.0.0.1:{port};
    root {html};
    location /miss/ {{ add_header Cache-Control no-store; rewrite ^/miss/(.*)$ /big/$1 break; }}
  }}
}}
""")
    os.system(f"chmod -R a+rX {root}")
    return subprocess.Popen(["taskset", "-c", "0", "nginx", "-c", conf], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_quarn(root, port):
    cache = os.path.join(root, "cache")
    os.makedirs(cache)
    for d in (root, cache):
        os.chown(d, NOBODY.pw_uid, NOBODY.pw_gid)
    share = os.path.join(TOP, "etc")
    conf = os.path.join(root, "quarn.conf")
    with open(conf, "w") as f:
        f.write("\n".join([
            f"http_port 127.0.0.1:{port}", "icp_port 0", "htcp_port 0", "snmp_port 0",
            "visible_hostname bench.localdomain", "cache_effective_user nobody", f"cache_log {root}/cache.log",
            f"pid_filename {root}/quarn.pid", f"coredump_dir {root}", "cache_store_log none",
            "cache_access_log none", f"cache_mem {CACHE_MEM}",
            f"maximum_object_size_in_memory {MEM_OBJ}", "maximum_object_size 8 MB",
            f"unlinker_program {os.path.abspath(UNLINKER)}", f"mime_table {share}/mime.conf",
            f"icon_directory {share}/icons", f"error_directory {share}/errors", "dns_nameservers 127.0.0.1", "dns_testnames localhost",
            "acl all src 0/0", "http_access allow all", "shutdown_lifetime 1 seconds",
            f"cache_dir ufs {cache} 1000 16 256",
        ] + ([f"debug_options {os.environ['BENCH_DEBUG']}"] if os.environ.get("BENCH_DEBUG") else [])) + "\n")
    subprocess.run([QUARN, "-z", "-f", conf], check=True, capture_output=True)
    wrap = os.environ.get("BENCH_WRAP", "").split()
    return subprocess.Popen(["taskset", "-c", PROXY_CPU] + wrap + [QUARN, "-N", "-D", "-f", conf], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class Load:
    def __init__(self, proxy_port, origin_port):
        self.proxy = ("127.0.0.1", proxy_port)
        self.origin = f"http://127.0.0.1:{origin_port}"
        self.lock = threading.Lock()
        self.done = self.failed = self.bytes = 0
        self.stop = False

    def path(self, rnd):
        x = rnd.random()
        if x < MIX[0]:
            return f"/big/{rnd.randrange(BIG)}"
        if x < MIX[0] + MIX[1]:
            return f"/miss/{rnd.randrange(BIG)}"
        return f"/small/{rnd.randrange(SMALL)}"

    def fetch(self, path, buf):
        with socket.create_connection(self.proxy, timeout=30) as s:
            s.sendall(f"GET {self.origin}{path} HTTP/1.1\r\nHost: {self.origin[7:]}\r\n"
                      "Connection: close\r\n\r\n".encode())
            view = memoryview(buf)
            got = 0
            head = b""
            while True:
                n = s.recv_into(view)
                if n == 0:
                    break
                if len(head) < 4096:
                    head += bytes(view[:min(n, 4096)])
                got += n
        m = re.search(rb"\r\nContent-Length: *(\d+)", head, re.I)
        end = head.find(b"\r\n\r\n")
        if not head.startswith(b"HTTP/1.") or b" 200 " not in head[:16] or not m or end < 0 \
                or got != end + 4 + int(m.group(1)):
            return 0
        return got

    def client(self, seed):
        rnd = random.Random(seed)
        buf = bytearray(1 << 18)
        while not self.stop:
            try:
                got = self.fetch(self.path(rnd), buf)
            except OSError:
                got = 0
            with self.lock:
                if got:
                    self.done += 1
                    self.bytes += got
                else:
                    self.failed += 1

    def counts(self):
        with self.lock:
            return self.done, self.failed, self.bytes


def manager_info(port):
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(b"GET cache_object://127.0.0.1/info HTTP/1.0\r\n\r\n")
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    return data.decode(errors="replace")


def held(port):
    """What the info page says is in use: the allocator's bytes in use and
    the memory cache, in MB."""
    info = manager_info(port)
    in_use = re.search(r"Total in use:\s+(\d+) KB", info)
    cache = re.search(r"Storage Mem size:\s+(\d+) KB", info)
    return f"{int(in_use.group(1)) / 1024:7.0f} {int(cache.group(1)) / 1024:9.0f}" if in_use and cache else "?"


def main():
    if not os.path.exists(QUARN):
        raise SystemExit(f"memory_bench: no {QUARN} (build the targets quarn and unlinker, see proxy_bench.sh)")
    root = tempfile.mkdtemp(prefix="quarn-memory-bench-", dir="/tmp")
    os.chmod(root, 0o755)
    procs = []
    try:
        origin_port, proxy_port = free_port(), free_port()
        procs.append(make_origin(os.path.join(root, "origin"), origin_port))
        wait_port(origin_port, procs[-1], "nginx")
        quarn = make_quarn(os.path.join(root, "quarn"), proxy_port)
        procs.append(quarn)
        wait_port(proxy_port, quarn, "quarn")
        # The server's own process, also when BENCH_WRAP runs it under a
        # profiler (say "heaptrack -o /tmp/q"): its pid file tells.
        pid_file = os.path.join(root, "quarn", "quarn.pid")
        for _ in range(100):
            if os.path.exists(pid_file) and open(pid_file).read().strip():
                break
            time.sleep(0.1)
        with open(pid_file) as f:
            pid = int(f.read())
        # The load starts once the cache directory has been read: objects
        # are written to it only from then on.
        log = os.path.join(root, "quarn", "cache.log")
        for _ in range(600):
            if "Completed Validation Procedure" in open(log).read():
                break
            time.sleep(0.1)
        os.sched_setaffinity(0, {int(c) for c in re.findall(r"\d+", CLIENT_CPUS)} if "-" not in CLIENT_CPUS else
                             set(range(int(CLIENT_CPUS.split("-")[0]), int(CLIENT_CPUS.split("-")[1]) + 1)))
        print(f"cache_mem {CACHE_MEM}, objects in memory up to {MEM_OBJ}, {CLIENTS} clients, "
              f"a new connection per request; resident size at start {rss_mb(pid):.0f} MB")
        print(f"{'time':>6} {'req/s':>7} {'MB/s':>7} {'failed':>6} {'RSS MB':>7} {'in use':>7} {'mem cache':>9}")
        load = Load(proxy_port, origin_port)
        threads = [threading.Thread(target=load.client, args=(i,)) for i in range(CLIENTS)]
        start = time.time()
        for t in threads:
            t.start()
        peak = 0.0
        last = (0, 0, 0)
        for n in range(1, SECONDS // SLICE + 1):
            time.sleep(max(0.0, start + n * SLICE - time.time()))
            now = load.counts()
            rss = rss_mb(pid)
            peak = max(peak, rss)
            print(f"{n * SLICE:5d}s {(now[0] - last[0]) / SLICE:7.1f} {(now[2] - last[2]) / SLICE / 1e6:7.1f} "
                  f"{now[1] - last[1]:6d} {rss:7.0f} {held(proxy_port)}", flush=True)
            last = now
        load.stop = True
        for t in threads:
            t.join()
        total = load.counts()
        print(f"load: {total[0]} requests, {total[1]} failed, {total[2] / 1e9:.2f} GB; idle:")
        idle_start = time.time()
        for n in range(0, IDLE // SLICE + 1):
            time.sleep(max(0.0, idle_start + n * SLICE - time.time()))
            rss = rss_mb(pid)
            peak = max(peak, rss)
            print(f"{n * SLICE:+5d}s {'':7} {'':7} {'':6} {rss:7.0f} {held(proxy_port)}", flush=True)
        info = manager_info(proxy_port)
        want = {
            "memory cache": r"Storage Mem size:\s+(\d+) KB",
            "allocator in use": r"Total in use:\s+(\d+) KB",
            "allocator free": r"Total free:\s+(\d+) KB",
            "pools account for": r"Total accounted:\s+(\d+) KB",
        }
        figures = ", ".join(f"{k} {int(m.group(1)) / 1024:.0f} MB" for k, p in want.items()
                            if (m := re.search(p, info)))
        print(f"at the end: RSS {rss_mb(pid):.0f} MB; info page: {figures}")
        print(f"highest RSS seen: {peak:.0f} MB")
        os.kill(pid, signal.SIGINT)
    finally:
        for p in procs:
            if p.poll() is None:
                p.send_signal(signal.SIGINT if p is procs[-1] else signal.SIGTERM)
        for p in procs:
            try:
                p.wait(30)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        if os.environ.get("KEEP") is None:
            shutil.rmtree(root, ignore_errors=True)
        else:
            print(f"kept {root}")


if __name__ == "__main__":
    main()
