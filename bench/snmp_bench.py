#!/usr/bin/python3
"""The SNMP agent under load, the server on one core (taskset -c 1):

1. walk: snmpwalk (version 2c, GETNEXT per object) of the whole MIB of a
   server holding 100,000 cached objects (a swap.state made here with
   struct) and 1,000 clients (one request each from its own loopback
   address); the best and the median of five walks.
2. flood: the rate of cache hits that ab gets through the server (8
   connections, keep-alive) without and with 10,000 malformed SNMP
   datagrams a second arriving at the agent, alternated five times. Each
   phase reports what the flooder really sent, what the kernel dropped
   at the agent's socket (unread in time), the share of the server's core
   it used, and checks that every answer was a hit.

The server, ab, the flooder and the SNMP tools each have a core of their
own (1, 3, 4, 2); this script and the origin keep off them.

    bench/snmp_bench.py [BUILD_DIR] [OBJECTS] [CLIENTS] [PARTS]

PARTS is "walk,flood" (the default), "walk" or "flood".
Run it as root (the server drops to nobody) on a Release build."""

import http.server
import os
import pwd
import random
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

BUILD = sys.argv[1] if len(sys.argv) > 1 else "build-rel"
OBJECTS = int(sys.argv[2]) if len(sys.argv) > 2 else 100_000
CLIENTS = int(sys.argv[3]) if len(sys.argv) > 3 else 1_000
PARTS = (sys.argv[4] if len(sys.argv) > 4 else "walk,flood").split(",")
QUARN = os.path.abspath(os.path.join(BUILD, "src", "quarn"))
NOBODY = pwd.getpwnam("nobody")
RECORD = struct.Struct("=B3xiiiiiqHH16s")
E = ".1.3.6.1.4.1.32473.1"
ROUNDS = 5
SERVER_CPU, SNMP_CPU, AB_CPU, FLOOD_CPU = 1, 2, 3, 4


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def chown(path):
    os.chown(path, NOBODY.pw_uid, NOBODY.pw_gid)


class Origin:
    def __init__(self):
        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                body = b"x" * 512
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "max-age=86400")
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()


def make_server(root, objects):
    cache = os.path.join(root, "cache")
    os.makedirs(cache)
    for d in [root, cache]:
        chown(d)
    http_port, snmp_port = free_port(), free_port(socket.SOCK_DGRAM)
    conf = os.path.join(root, "quarn.conf")
    share = os.path.abspath(os.path.join(BUILD, "share"))
    with open(conf, "w") as f:
        f.write("\n".join([
            f"http_port 127.0.0.1:{http_port}", "icp_port 0", "htcp_port 0", "visible_hostname bench.localdomain",
            f"snmp_port {snmp_port}", "snmp_incoming_address 127.0.0.1",
            "acl all src 0/0", "acl public snmp_community public", "acl manager src 127.0.0.1",
            "snmp_access allow public manager", "snmp_access deny all", "http_access allow all",
            "dns_nameservers 127.0.0.1", "cache_effective_user nobody", f"cache_log {root}/cache.log",
            f"pid_filename {root}/quarn.pid", f"coredump_dir {root}", f"cache_dir ufs {cache} 100000 16 256",
            "cache_store_log none", "cache_access_log none", "cache_mem 64 MB",
            f"unlinker_program {os.path.abspath(os.path.join(BUILD, 'src', 'unlinker', 'unlinker'))}",
            f"mime_table {share}/mime.conf", f"icon_directory {share}/icons", f"error_directory {share}/errors",
            "shutdown_lifetime 1 seconds",
        ]) + "\n")
    subprocess.run([QUARN, "-z", "-f", conf], check=True, capture_output=True)
    log = os.path.join(cache, "swap.state")
    with open(log, "wb") as f:
        f.write(struct.pack("=B3xii40x", 3, 1, 52))
        rnd = os.urandom(16 * objects)
        t = int(time.time()) - 3600
        buf = bytearray()
        for i in range(objects):
            buf += RECORD.pack(1, i, t, t + 86400, -1, -1, 4000 + i % 60000, 1, 1 << 5, rnd[16 * i:16 * i + 16])
        f.write(buf)
    chown(log)
    return conf, http_port, snmp_port


def start(root, conf):
    proc = subprocess.Popen(["taskset", "-c", str(SERVER_CPU), QUARN, "-N", "-D", "-f", conf], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    logf = os.path.join(root, "cache.log")
    deadline = time.time() + 600
    text = ""
    while "Completed Validation Procedure" not in text:
        if time.time() > deadline or proc.poll() is not None:
            proc.kill()
            raise SystemExit(f"no validation in {logf}")
        time.sleep(0.2)
        if os.path.exists(logf):
            with open(logf) as f:
                text = f.read()
    loaded = int(re.search(r"(\d+) Objects loaded", text).group(1))
    return proc, loaded


def fetch(http_port, url, source):
    with socket.create_connection(("127.0.0.1", http_port), timeout=10, source_address=(source, 0)) as s:
        s.sendall(f"GET {url} HTTP/1.0\r\n\r\n".encode())
        while s.recv(65536):
            pass


def snmp(tool, port, *args, workdir, tries=1):
    env = dict(os.environ, SNMPCONFPATH=workdir, SNMP_PERSISTENT_DIR=workdir, MIBS="", MIBDIRS=workdir)
    return subprocess.run(["taskset", "-c", str(SNMP_CPU), tool, "-v", "2c", "-c", "public", "-m", "", "-On", "-t", "5",
                           "-r", str(tries - 1), f"127.0.0.1:{port}", *args], capture_output=True, text=True, env=env,
                          timeout=600)


def cpu_seconds(pid):
    """The process's time on a CPU, to the nanosecond (the tick counts of stat are too coarse for a few
    seconds)."""
    return int(open(f"/proc/{pid}/schedstat").read().split()[0]) / 1e9


def walk(root, snmp_port, pid):
    times, count = [], 0
    cpu = cpu_seconds(pid)
    for _ in range(5):
        t = time.monotonic()
        r = snmp("snmpwalk", snmp_port, E, workdir=root)
        times.append(time.monotonic() - t)
        assert r.returncode == 0 and "OID not increasing" not in r.stderr, r.stderr
        count = len(r.stdout.splitlines()) - ("End of MIB" in r.stdout)
    cpu = (cpu_seconds(pid) - cpu) / len(times)
    times.sort()
    return count, times[0], times[len(times) // 2], cpu


def captured(root, snmp_port):
    """Requests of the tools to mutate: a GET, a GETNEXT, a GETBULK."""
    out = []
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        for tool, args in (("snmpget", [f"{E}.1.1.0"]), ("snmpgetnext", [f"{E}.5.2"]), ("snmpbulkget", [E])):
            env = dict(os.environ, SNMPCONFPATH=root, SNMP_PERSISTENT_DIR=root, MIBS="", MIBDIRS=root)
            p = subprocess.Popen([tool, "-v", "2c", "-c", "public", "-m", "", "-On", "-t", "1", "-r", "0",
                                  f"127.0.0.1:{port}", *args], env=env, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
            out.append(s.recvfrom(65536)[0])
            p.wait()
    return out


FLOODER = r"""
import random, signal, socket, sys, time
port, rate = int(sys.argv[1]), int(sys.argv[2])
seeds = [bytes.fromhex(h) for h in sys.argv[3:]]
rng = random.Random(7)
def mutate(d):
    d = bytearray(d)
    for _ in range(rng.randint(1, 3)):
        if not d:
            break
        i = rng.randrange(len(d))
        k = rng.randrange(3)
        if k == 0: d[i] ^= 1 << rng.randrange(8)
        elif k == 1: del d[i:]
        else: d[i] = rng.choice([0, 0x80, 0x84, 0xff])
    return bytes(d) or b"\0"
junk = [mutate(seeds[i % len(seeds)]) for i in range(4096)]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.2", 0))
sent, t0, i = 0, time.monotonic(), 0
# SIGUSR1 asks how many went out so far, so that the measuring side can
# tell the rate over its own window.
def report(*_):
    print(sent, time.monotonic(), flush=True)
signal.signal(signal.SIGUSR1, report)
print("ready", flush=True)
while True:
    due = int((time.monotonic() - t0) * rate)
    while sent < due:
        s.sendto(junk[i % len(junk)], ("127.0.0.1", port))
        i += 1
        sent += 1
    time.sleep(0.001)
"""


SECONDS = 8
FLOOD_RATE = 10_000


def hit_rate(http_port, url, seconds=SECONDS):
    """ab's requests per second over its run, the requests completed, and those that failed or were not 200."""
    r = subprocess.run(["taskset", "-c", str(AB_CPU), "ab", "-q", "-k", "-c", "8", "-t", str(seconds), "-n",
                        "10000000", "-X", f"127.0.0.1:{http_port}", url], capture_output=True, text=True,
                       timeout=120)
    rate = float(re.search(r"Requests per second:\s+([\d.]+)", r.stdout).group(1))
    bad = re.search(r"Non-2xx responses:\s+(\d+)", r.stdout)
    failed = int(re.search(r"Failed requests:\s+(\d+)", r.stdout).group(1))
    done = int(re.search(r"Complete requests:\s+(\d+)", r.stdout).group(1))
    return rate, done, failed + (int(bad.group(1)) if bad else 0)


def socket_drops(port):
    """Datagrams the kernel dropped at the agent's socket (127.0.0.1:port) for want of room: the ones the
    server did not read in time."""
    with open("/proc/net/udp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[1] == f"0100007F:{port:04X}":
                return int(fields[-1])
    return 0


class Flooder:
    def __init__(self, snmp_port, seeds):
        self.proc = subprocess.Popen(["taskset", "-c", str(FLOOD_CPU), sys.executable, "-c", FLOODER,
                                      str(snmp_port), str(FLOOD_RATE), *[s.hex() for s in seeds]],
                                     stdout=subprocess.PIPE, text=True)
        assert self.proc.stdout.readline().strip() == "ready"

    def sent(self):
        """(datagrams sent so far, the flooder's clock)."""
        self.proc.send_signal(signal.SIGUSR1)
        n, t = self.proc.stdout.readline().split()
        return int(n), float(t)

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def snmp_counter(root, snmp_port, name):
    # Under the flood a request may be dropped with the junk when the
    # socket's queue is full: the manager tries again.
    r = snmp("snmpget", snmp_port, name, workdir=root, tries=5)
    assert r.returncode == 0, r.stderr
    return int(r.stdout.split()[-1])


def median(values):
    return sorted(values)[len(values) // 2]


def flood(root, http_port, snmp_port, url, pid):
    seeds = captured(root, snmp_port)
    phases = {"quiet": [], "flood": []}

    def measure(kind, flooder=None):
        hits = snmp_counter(root, snmp_port, f"{E}.3.2.1.2.0")
        drops = socket_drops(snmp_port)
        cpu, wall = cpu_seconds(pid), time.monotonic()
        before = flooder.sent() if flooder else None
        rate, done, bad = hit_rate(http_port, url)
        after = flooder.sent() if flooder else None
        cpu, wall = cpu_seconds(pid) - cpu, time.monotonic() - wall
        hits = snmp_counter(root, snmp_port, f"{E}.3.2.1.2.0") - hits
        phases[kind].append({
            "rate": rate,
            "per_cpu": hits / max(cpu, 0.01),
            "busy": cpu / wall,
            "sent": (after[0] - before[0]) / (after[1] - before[1]) if flooder else 0,
            "dropped": socket_drops(snmp_port) - drops,
            # Every answer a hit: the load is the same in both phases.
            "misses": bad + max(0, done - hits),
        })

    # What one datagram costs the server on its own, without HTTP load: the
    # CPU time of a flooded second less that of an idle one, per datagram.
    # Hardly moved by other work on a shared machine, unlike the rates.
    alone = []

    def cpu_over(seconds):
        cpu = cpu_seconds(pid)
        time.sleep(seconds)
        return cpu_seconds(pid) - cpu

    for _ in range(ROUNDS):
        measure("quiet")
        idle = cpu_over(3)
        flooder = Flooder(snmp_port, seeds)
        try:
            time.sleep(0.5)
            measure("flood", flooder)
            drops, before = socket_drops(snmp_port), flooder.sent()
            cpu = cpu_over(3)
            after = flooder.sent()
            taken = after[0] - before[0] - (socket_drops(snmp_port) - drops)
            alone.append((cpu - idle * (after[1] - before[1]) / 3) / max(taken, 1))
        finally:
            flooder.stop()
    with open(os.path.join(root, "cache.log")) as f:
        log = f.read()
    failed = log.count("Failed SNMP agent query") + sum(
        int(n) for n in re.findall(r"(\d+) more failed SNMP agent queries were not logged", log))
    def column(runs, key, form):
        return " ".join(format(r[key], form) for r in runs)

    for kind, runs in phases.items():
        print(f"hits/s {kind}: {column(runs, 'rate', '.0f')}; server core busy {column(runs, 'busy', '.2f')}; "
              f"non-hits {sum(r['misses'] for r in runs)}")
    flood_runs = phases["flood"]
    print(f"flood: datagrams/s sent {column(flood_runs, 'sent', '.0f')}; dropped unread "
          f"{sum(r['dropped'] for r in flood_runs)}; {failed} refused in all (log)")
    q, f = phases["quiet"], phases["flood"]
    pairs = sorted(b["rate"] / a["rate"] for a, b in zip(q, f))
    print(f"flood/quiet: medians {median([r['rate'] for r in f]) / median([r['rate'] for r in q]):.3f}, "
          f"best runs {max(r['rate'] for r in f) / max(r['rate'] for r in q):.3f}, "
          f"pairs {' '.join(f'{p:.3f}' for p in pairs)} (median {median(pairs):.3f})")
    print(f"server CPU per datagram, flood alone: {' '.join(f'{c * 1e6:.1f}' for c in alone)} us "
          f"(median {median(alone) * 1e6:.1f} us: {median(alone) * FLOOD_RATE * 100:.1f} % of a core at "
          f"{FLOOD_RATE} a second)")
    cq, cf = median([r["per_cpu"] for r in q]), median([r["per_cpu"] for r in f])
    print(f"hits per CPU-second of the server: quiet {cq:.0f}, flood {cf:.0f} (medians), flood/quiet {cf / cq:.3f}")


def main():
    # The helpers' own cores are theirs: this script and the origin's threads keep off them.
    os.sched_setaffinity(0, os.sched_getaffinity(0) - {SERVER_CPU, SNMP_CPU, AB_CPU, FLOOD_CPU})
    origin = Origin()
    root = tempfile.mkdtemp(prefix="quarn-snmp-bench-", dir="/tmp")
    os.chmod(root, 0o755)
    proc = None
    try:
        conf, http_port, snmp_port = make_server(root, OBJECTS)
        proc, loaded = start(root, conf)
        base = f"http://127.0.0.1:{origin.port}"
        if "walk" in PARTS:
            for i in range(CLIENTS):
                fetch(http_port, f"{base}/c{i % 10}", f"127.0.{1 + i // 250}.{1 + i % 250}")
            count, best, med, cpu = walk(root, snmp_port, proc.pid)
            print(f"walk: {count} objects ({loaded} cached objects, {CLIENTS} clients): "
                  f"best {best:.3f} s, median {med:.3f} s; the server's CPU time per walk {cpu:.3f} s")
        if "flood" in PARTS:
            url = f"{base}/hit"
            fetch(http_port, url, "127.0.0.1")
            flood(root, http_port, snmp_port, url, proc.pid)
    finally:
        if proc:
            proc.send_signal(signal.SIGINT)
            proc.wait(60)
        if os.environ.get("KEEP") is None:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
