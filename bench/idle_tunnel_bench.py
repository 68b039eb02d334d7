#!/usr/bin/python3
"""What idle CONNECT tunnels cost the active ones: a bulk transfer through
a quarn tunnel with no other tunnel open, against the same transfer while
IDLE established tunnels sit silent, in interleaved rounds (the machine is
shared and single figures move). Prints per round the throughput and the
proxy's CPU time per megabyte of both, and the medians of the ratios
(with / without). Not a test: it judges nothing.

    bench/idle_tunnel_bench.py [BUILD_DIR] [ROUNDS] [MEGABYTES] [IDLE]

Defaults: build-bench, 7 rounds, 2000 MB, 10000 idle tunnels. Run it as root
(the server drops to nobody; the descriptor limit is raised) on a Release
build:
    cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release
    cmake --build build-bench -j4 --target quarn unlinker

What runs, all on 127.0.0.1: the sender on core 0, the receiver on core 1,
quarn on core 2; the idle tunnels' two ends (this script) on core 3, silent
while a transfer runs."""

import os
import resource
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build-bench")
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 7
MB = int(sys.argv[3]) if len(sys.argv) > 3 else 2000
IDLE = int(sys.argv[4]) if len(sys.argv) > 4 else 10000
# tunnel_bench reads its settings from argv when imported.
sys.argv = [sys.argv[0], BUILD, "1", str(MB)]
import tunnel_bench  # noqa: E402


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


# The far end of the idle tunnels, a process of its own (the descriptor
# limit is per process): keeps every connection until its peer closes it.
HOLDER = r"""
import resource, selectors, socket, sys
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
ls = socket.socket(); ls.bind(("127.0.0.1", 0)); ls.listen(4096)
print(ls.getsockname()[1], flush=True)
sel = selectors.DefaultSelector(); sel.register(ls, selectors.EVENT_READ)
while True:
    for key, _ in sel.select():
        if key.fileobj is ls:
            c, _ = ls.accept(); sel.register(c, selectors.EVENT_READ)
        elif not key.fileobj.recv(65536):
            sel.unregister(key.fileobj); key.fileobj.close()
"""


def open_idle(proxy_port, far_port, count):
    request = b"CONNECT 127.0.0.1:%d HTTP/1.0\r\n\r\n" % far_port
    tunnels = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", proxy_port))
        s.sendall(request)
        tunnels.append(s)
    for s in tunnels:
        head = b""
        while not head.endswith(b"\r\n\r\n"):
            chunk = s.recv(1)
            if not chunk:
                raise SystemExit("an idle tunnel was refused: " + repr(head))
            head += chunk
        if b" 200 " not in head:
            raise SystemExit("an idle tunnel was refused: " + repr(head))
    return tunnels


def measure(pid, port, proxy_port):
    before = cpu_seconds(pid)
    mbps = tunnel_bench.transfer(port, proxy_port)
    return mbps, (cpu_seconds(pid) - before) * 1e3 / MB


def main():
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    global IDLE
    # The proxy holds two descriptors a tunnel, below the same limit.
    if 2 * IDLE + 256 > hard:
        IDLE = (hard - 256) // 2
        print(f"the descriptor limit {hard} allows {IDLE} idle tunnels", flush=True)
    os.sched_setaffinity(0, {3})
    workdir = tempfile.mkdtemp(prefix="idle-tunnel-bench-")
    os.chmod(workdir, 0o755)
    port, proxy_port = tunnel_bench.free_port(), tunnel_bench.free_port()
    sender = subprocess.Popen(["taskset", "-c", "0", sys.executable, "-c", tunnel_bench.SENDER, str(port), str(MB)])
    holder = subprocess.Popen(["taskset", "-c", "3", sys.executable, "-c", HOLDER], stdout=subprocess.PIPE, text=True)
    far_port = int(holder.stdout.readline())
    quarn = None
    try:
        quarn = tunnel_bench.start_quarn(workdir, proxy_port)
        time.sleep(0.5)
        rate_ratios, cpu_ratios = [], []
        print(f"round  without: MB/s CPU-ms/MB   with {IDLE} idle tunnels: MB/s CPU-ms/MB   ratios: MB/s CPU/MB")
        for r in range(1, ROUNDS + 1):
            rate0, cpu0 = measure(quarn.pid, port, proxy_port)
            tunnels = open_idle(proxy_port, far_port, IDLE)
            time.sleep(1)
            rate1, cpu1 = measure(quarn.pid, port, proxy_port)
            for s in tunnels:
                s.close()
            time.sleep(2)  # the proxy sees the closes before the next round
            rate_ratios.append(rate1 / rate0)
            cpu_ratios.append(cpu1 / cpu0 if cpu0 else 0)
            print(f"{r:5d}  {rate0:8.1f} {cpu0:6.3f}   {rate1:8.1f} {cpu1:6.3f}   "
                  f"{rate_ratios[-1]:.3f} {cpu_ratios[-1]:.3f}", flush=True)
        print(f"MB/s with / without: median {statistics.median(rate_ratios):.3f} "
              f"(range {min(rate_ratios):.3f}-{max(rate_ratios):.3f})")
        print(f"CPU per MB with / without: median {statistics.median(cpu_ratios):.3f} "
              f"(range {min(cpu_ratios):.3f}-{max(cpu_ratios):.3f})")
    finally:
        for p in (sender, holder):
            p.kill()
            p.wait()
        if quarn:
            quarn.terminate()
            quarn.wait()


if __name__ == "__main__":
    main()
