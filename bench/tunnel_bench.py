#!/usr/bin/python3
"""CONNECT tunnel throughput: 100 MB from a sender to a receiver, once
directly and once through a quarn tunnel, each program on a core of its
own (sender core 0, receiver core 1, quarn core 2). Prints the median of
each over ROUNDS and the ratio tunnel / direct of each round. Not a test:
it judges nothing.

    bench/tunnel_bench.py [BUILD_DIR] [ROUNDS] [MEGABYTES]

Run it as root (the server drops to nobody) on a Release build:
    cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release
    cmake --build build-bench -j4 --target quarn"""

import os
import pwd
import socket
import statistics
import subprocess
import sys
import tempfile
import time

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build-bench")
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 5
MB = int(sys.argv[3]) if len(sys.argv) > 3 else 100
QUARN = os.path.join(BUILD, "src", "quarn")
NOBODY = pwd.getpwnam("nobody")

# The sender: accepts one connection per transfer and sends MB megabytes.
SENDER = r"""
import os, socket, sys
total = int(sys.argv[2]) * 1024 * 1024
block = os.urandom(1024 * 1024)
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(8)
while True:
    c, _ = s.accept()
    left = total
    while left > 0:
        n = min(left, len(block)); c.sendall(block[:n]); left -= n
    c.close()
"""

# The receiver: one transfer, directly or through the proxy; prints seconds.
RECEIVER = r"""
import socket, sys, time
port, proxy = int(sys.argv[1]), int(sys.argv[2])
buf = bytearray(1024 * 1024); view = memoryview(buf)
started = time.time()
if proxy:
    s = socket.create_connection(("127.0.0.1", proxy))
    s.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.0\r\n\r\n" % port)
    head = b""
    while not head.endswith(b"\r\n\r\n"):
        head += s.recv(1)
else:
    s = socket.create_connection(("127.0.0.1", port))
got = 0
while True:
    n = s.recv_into(view)
    if not n:
        break
    got += n
print(time.time() - started, got)
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_quarn(workdir, port):
    os.chown(workdir, NOBODY.pw_uid, NOBODY.pw_gid)
    cache = os.path.join(workdir, "cache")
    for d in [cache] + [os.path.join(cache, "%02X" % i, "%02X" % j) for i in range(2) for j in range(2)]:
        os.makedirs(d, exist_ok=True)
    for root, dirs, _ in os.walk(cache):
        for d in [root] + [os.path.join(root, x) for x in dirs]:
            os.chown(d, NOBODY.pw_uid, NOBODY.pw_gid)
    conf = os.path.join(workdir, "quarn.conf")
    src = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    with open(conf, "w") as f:
        f.write("\n".join([
            f"http_port 127.0.0.1:{port}", "icp_port 0", "htcp_port 0", "visible_hostname bench.localdomain",
            "cache_effective_user nobody", f"cache_log {workdir}/cache.log", "cache_access_log none",
            f"pid_filename {workdir}/quarn.pid", f"coredump_dir {workdir}", "dns_nameservers 127.0.0.1",
            "acl all src 0/0", "http_access allow all", f"cache_dir ufs {cache} 10 2 2",
            f"mime_table {src}/etc/mime.conf", f"icon_directory {src}/etc/icons",
            f"error_directory {src}/etc/errors", f"unlinker_program {os.path.join(BUILD, 'src', 'unlinker', 'unlinker')}",
            "cache_store_log none", ""]))
    proc = subprocess.Popen(["taskset", "-c", "2", QUARN, "-N", "-D", "-f", conf], cwd=workdir,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.time() + 30
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return proc
        except OSError:
            time.sleep(0.1)
    proc.kill()
    raise SystemExit("quarn did not start (see cache.log in %s)" % workdir)


def transfer(port, proxy):
    out = subprocess.run(["taskset", "-c", "1", sys.executable, "-c", RECEIVER, str(port), str(proxy)],
                         capture_output=True, text=True, check=True).stdout.split()
    seconds, got = float(out[0]), int(out[1])
    assert got == MB * 1024 * 1024, got
    return MB / seconds


def main():
    workdir = tempfile.mkdtemp(prefix="tunnel-bench-")
    os.chmod(workdir, 0o755)
    port, proxy_port = free_port(), free_port()
    sender = subprocess.Popen(["taskset", "-c", "0", sys.executable, "-c", SENDER, str(port), str(MB)])
    quarn = None
    try:
        quarn = start_quarn(workdir, proxy_port)
        time.sleep(0.5)
        direct, tunnel, ratios = [], [], []
        for _ in range(ROUNDS):
            d = transfer(port, 0)
            t = transfer(port, proxy_port)
            direct.append(d)
            tunnel.append(t)
            ratios.append(t / d)
        print(f"direct  MB/s median {statistics.median(direct):8.1f}  ({min(direct):.1f} .. {max(direct):.1f})")
        print(f"tunnel  MB/s median {statistics.median(tunnel):8.1f}  ({min(tunnel):.1f} .. {max(tunnel):.1f})")
        print(f"tunnel/direct median {statistics.median(ratios):.2f}  ({min(ratios):.2f} .. {max(ratios):.2f})")
    finally:
        sender.kill()
        sender.wait()
        if quarn:
            quarn.terminate()
            quarn.wait()


if __name__ == "__main__":
    main()
