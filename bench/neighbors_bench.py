#!/usr/bin/env python3
"""Neighbour-cache costs: the ICP server's answer rate and what a sibling hit
costs the asking cache. Not a test: it prints figures and judges nothing.

    sudo /usr/bin/python3 bench/neighbors_bench.py [BUILD_DIR] [SECONDS] [ROUNDS]

BUILD_DIR holds a built quarn (default build-bench, configured with
-DCMAKE_BUILD_TYPE=Release, targets quarn, unlinker and quarn_data). Figures are CPU seconds of the quarn process
itself (from /proc), so that a busy shared machine moves them less than wall
time; each round measures both sides of a ratio back to back.

1. ICP answers per CPU second: one quarn with ICP on 127.0.0.1, pinned to
   one core; three client processes keep 32 queries each in flight (half
   for a cached URL, half for uncached ones) for SECONDS.
2. A sibling hit against a local miss: quarn A with sibling B (both on
   loopback, ICP between them). B holds N objects; A fetches them (sibling
   hits: a query, B's HIT, the fetch from B). Then A, without peers, fetches
   N other objects from the origin (local misses). The figure is A's CPU
   time per request for each, and their ratio.
"""

import multiprocessing
import os
import pwd
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(HERE)
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(SRC, "build-bench"))
SECONDS = float(sys.argv[2]) if len(sys.argv) > 2 else 5
ROUNDS = int(sys.argv[3]) if len(sys.argv) > 3 else 3
QUARN = os.path.join(BUILD, "src", "quarn")
NOBODY = pwd.getpwnam("nobody")
N_OBJECTS = 2000


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Quarn:
    def __init__(self, root, name, addr, http_port, icp_port, *extra, core=2):
        self.dir = os.path.join(root, name)
        os.makedirs(os.path.join(self.dir, "cache"))
        for d in (self.dir, os.path.join(self.dir, "cache")):
            os.chown(d, NOBODY.pw_uid, NOBODY.pw_gid)
        self.addr, self.http_port, self.icp_port = addr, http_port, icp_port
        self.conf = os.path.join(self.dir, "quarn.conf")
        lines = [f"http_port {addr}:{http_port}", f"icp_port {icp_port}", f"udp_incoming_address {addr}",
                 f"visible_hostname {name}.bench", "cache_effective_user nobody", "dns_nameservers 127.0.0.1",
                 f"cache_log {self.dir}/cache.log", f"cache_access_log {self.dir}/access.log",
                 f"pid_filename {self.dir}/quarn.pid", f"cache_store_log none", "cache_mem 256 MB",
                 f"cache_dir ufs {self.dir}/cache 100 4 4", f"mime_table {BUILD}/share/mime.conf",
                 f"unlinker_program {BUILD}/src/unlinker/unlinker", f"icon_directory {BUILD}/share/icons",
                 f"error_directory {BUILD}/share/errors", "acl all src 0/0", "http_access allow all",
                 "icp_access allow all", "shutdown_lifetime 1 second", *extra]
        with open(self.conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        subprocess.run([QUARN, "-z", "-f", self.conf], check=True, capture_output=True)
        self.proc = subprocess.Popen(["taskset", "-c", str(core), QUARN, "-N", "-D", "-f", self.conf],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 30
        while "Ready to serve requests." not in self.log():
            assert time.time() < deadline, self.log()
            time.sleep(0.05)
        time.sleep(1)  # the cache directory's rebuild

    def log(self):
        try:
            with open(os.path.join(self.dir, "cache.log")) as f:
                return f.read()
        except OSError:
            return ""

    def cpu(self):
        return cpu_seconds(self.proc.pid)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(15)


def origin_server(addr):
    """A keep-alive origin answering every GET with a small cachable object."""
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((addr, 0))
    sock.listen(64)
    body = b"x" * 1024
    reply = (b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nCache-Control: max-age=3600\r\n"
             b"Content-Length: %d\r\n\r\n" % len(body)) + body

    def serve(conn):
        buf = b""
        try:
            while True:
                while b"\r\n\r\n" not in buf:
                    data = conn.recv(65536)
                    if not data:
                        return
                    buf += data
                _, buf = buf.split(b"\r\n\r\n", 1)
                conn.sendall(reply)
        except OSError:
            pass
        finally:
            conn.close()

    def accept():
        while True:
            conn, _ = sock.accept()
            threading.Thread(target=serve, args=(conn,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    return sock.getsockname()[1]


def free_port(addr="127.0.0.1"):
    with socket.socket() as s:
        s.bind((addr, 0))
        return s.getsockname()[1]


def fetch_all(proxy, urls):
    """curl fetches urls one after another over one kept connection."""
    for i in range(0, len(urls), 500):
        subprocess.run(["curl", "-s", "-x", proxy, *urls[i:i + 500]], stdout=subprocess.DEVNULL, check=True,
                       timeout=300)


def icp_client(target, urls, seconds, out):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    s.settimeout(1.0)
    msgs = []
    for n, url in enumerate(urls):
        body = b"\0\0\0\0" + url + b"\0"
        msgs.append(struct.pack("!BBHIIII", 1, 2, 20 + len(body), n + 1, 0, 0, 0) + body)
    window, sent, got = 32, 0, 0
    end = time.time() + seconds
    for i in range(window):
        s.sendto(msgs[i % len(msgs)], target)
        sent += 1
    while time.time() < end:
        try:
            s.recv(4096)
        except socket.timeout:
            s.sendto(msgs[sent % len(msgs)], target)  # a lost one: keep the window full
            sent += 1
            continue
        got += 1
        s.sendto(msgs[sent % len(msgs)], target)
        sent += 1
    out.put(got)


def bench_icp_server(root, origin_port):
    q = Quarn(root, "icp", "127.0.0.1", free_port(), free_port())
    try:
        cached = f"http://127.0.0.1:{origin_port}/cached".encode()
        fetch_all(f"127.0.0.1:{q.http_port}", [cached.decode()])
        urls = [cached if i % 2 == 0 else f"http://127.0.0.1:{origin_port}/u{i}".encode() for i in range(64)]
        rates = []
        for r in range(ROUNDS):
            out = multiprocessing.Queue()
            clients = [multiprocessing.Process(target=icp_client, args=(("127.0.0.1", q.icp_port), urls, SECONDS, out))
                       for _ in range(3)]
            cpu0 = q.cpu()
            for c in clients:
                c.start()
            answered = sum(out.get() for _ in clients)
            for c in clients:
                c.join()
            cpu = q.cpu() - cpu0
            rates.append((answered / cpu if cpu else 0, answered / SECONDS, cpu / SECONDS))
            print(f"  round {r + 1}: {answered} answers, {answered / SECONDS:.0f}/s wall, quarn busy "
                  f"{100 * cpu / SECONDS:.0f}% of a core, {answered / cpu:.0f} answers per CPU second")
        best = sorted(x[0] for x in rates)[len(rates) // 2]
        print(f"ICP server: median {best:.0f} answers per CPU second (goal: 50000 on one core)")
    finally:
        q.stop()


def bench_sibling_hit(root, origin_port):
    b = Quarn(root, "b", "127.0.0.2", free_port("127.0.0.2"), free_port("127.0.0.2"), core=3)
    # A pinned to its own core; B and the origin elsewhere.
    a = Quarn(root, "a", "127.0.0.1", free_port(), free_port(),
              f"cache_peer 127.0.0.2 sibling {b.http_port} {b.icp_port}")
    plain = Quarn(root, "plain", "127.0.0.3", free_port("127.0.0.3"), free_port("127.0.0.3"))
    try:
        time.sleep(1)
        ratios = []
        for r in range(ROUNDS):
            hit_urls = [f"http://127.0.0.1:{origin_port}/r{r}/s{i}" for i in range(N_OBJECTS)]
            miss_urls = [f"http://127.0.0.1:{origin_port}/r{r}/m{i}" for i in range(N_OBJECTS)]
            fetch_all(f"127.0.0.2:{b.http_port}", hit_urls)
            cpu0 = a.cpu()
            fetch_all(f"127.0.0.1:{a.http_port}", hit_urls)
            hit_cpu = (a.cpu() - cpu0) / N_OBJECTS
            cpu0 = plain.cpu()
            fetch_all(f"127.0.0.3:{plain.http_port}", miss_urls)
            miss_cpu = (plain.cpu() - cpu0) / N_OBJECTS
            ratios.append(hit_cpu / miss_cpu)
            print(f"  round {r + 1}: sibling hit {hit_cpu * 1e6:.0f} us CPU, local miss {miss_cpu * 1e6:.0f} us CPU, "
                  f"ratio {hit_cpu / miss_cpu:.2f}")
        with open(os.path.join(a.dir, "access.log")) as f:
            tags = f.read().count("SIBLING_HIT/127.0.0.2")
        print(f"Sibling hit / local miss CPU: median {sorted(ratios)[len(ratios) // 2]:.2f} "
              f"(goal: at most 1.5); {tags} of {ROUNDS * N_OBJECTS} fetches were sibling hits")
    finally:
        for q in (a, b, plain):
            q.stop()


def main():
    root = tempfile.mkdtemp(prefix="quarn-nbench-")
    os.chmod(root, 0o755)
    try:
        origin_port = origin_server("127.0.0.1")
        bench_icp_server(root, origin_port)
        bench_sibling_hit(root, origin_port)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
