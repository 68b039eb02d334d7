#!/usr/bin/python3
"""FTP gateway speed: a 100 MB download through quarn against curl fetching
it from vsftpd directly, in alternating rounds of the same run, and the time
quarn takes to answer a 10,000-entry listing (a pyftpdlib server sending a
fixed listing) against curl's own LIST of it. Prints figures, judges nothing.

    bench/ftp_bench.py [BUILD_DIR] [ROUNDS]

On a shared machine, pin quarn, the FTP servers and curl to three CPUs of
their own: BENCH_CPUS=2,3,4 bench/ftp_bench.py ...

Run it as root (the server drops to nobody) on a Release build:
    cmake -S . -B build-rel -DCMAKE_BUILD_TYPE=Release
    cmake --build build-rel -j4 --target quarn unlinker quarn_data
Needs vsftpd, python3-pyftpdlib and curl."""

import os
import pwd
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TOP, "tests", "e2e"))
from test_ftp import Scripted, Vsftpd  # noqa: E402
from origins import wait_listening  # noqa: E402
from conftest import free_port  # noqa: E402

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(TOP, "build-rel"))
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 5
NOBODY = pwd.getpwnam("nobody")
CPUS = [int(c) for c in os.environ.get("BENCH_CPUS", "").split(",") if c.strip()]


def pin(pid, which):
    """Binds a process (and what it forks later) to its CPU of BENCH_CPUS."""
    if CPUS:
        os.sched_setaffinity(pid, {CPUS[which % len(CPUS)]})


def start_quarn():
    d = tempfile.mkdtemp(prefix="quarn-ftp-bench-")
    os.chmod(d, 0o755)
    os.chown(d, NOBODY.pw_uid, NOBODY.pw_gid)
    port = free_port()
    share = os.path.join(BUILD, "share")
    conf = os.path.join(d, "quarn.conf")
    with open(conf, "w") as f:
        f.write("\n".join([
            f"http_port 127.0.0.1:{port}", "icp_port 0", "htcp_port 0", "visible_hostname bench",
            "cache_effective_user nobody", f"cache_log {d}/cache.log", f"cache_access_log {d}/access.log",
            f"cache_store_log none", f"pid_filename {d}/quarn.pid", f"coredump_dir {d}",
            f"mime_table {share}/mime.conf", f"icon_directory {share}/icons", f"error_directory {share}/errors",
            f"unlinker_program {BUILD}/src/unlinker/unlinker", f"cache_dir ufs {d}/cache 100 4 4",
            # Nothing large is kept: every download is a miss.
            "maximum_object_size 1 MB", "cache_mem 8 MB", "shutdown_lifetime 1 second",
            "dns_nameservers 127.0.0.1", "acl all src 0/0", "http_access allow all", "",
        ]))
    quarn = os.path.join(BUILD, "src", "quarn")
    subprocess.run([quarn, "-f", conf, "-z"], check=True, capture_output=True)
    proc = subprocess.Popen([quarn, "-N", "-D", "-f", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_listening("127.0.0.1", port, proc=proc)
    pin(proc.pid, 0)
    return proc, port, d


def timed(cmd):
    if CPUS:
        cmd = ["taskset", "-c", str(CPUS[2 % len(CPUS)]), *cmd]
    t = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - t


def main():
    proc, port, qdir = start_quarn()
    proxy = ["-x", f"127.0.0.1:{port}"]
    v = Vsftpd()
    pin(v.proc.pid, 1)
    big = os.path.join(v.root, "pub", "big.bin")
    os.chmod(os.path.dirname(big), 0o755)
    with open(big, "wb") as f:
        for _ in range(100):
            f.write(os.urandom(1 << 20))
    s = None
    try:
        url = v.url("/pub/big.bin")
        ratios = []
        for _ in range(ROUNDS):
            direct = timed(["curl", "-s", "-o", "/dev/null", url])
            through = timed(["curl", "-s", "-o", "/dev/null", *proxy, url])
            ratios.append(direct / through)
            print(f"100 MB: direct {100 / direct:7.1f} MB/s, through quarn {100 / through:7.1f} MB/s, "
                  f"ratio {direct / through:.2f}")
        print(f"download ratio (quarn / direct): median {statistics.median(ratios):.2f}, "
              f"range {min(ratios):.2f}..{max(ratios):.2f}")

        fixtures = os.path.join(TOP, "tests", "e2e", "ftp_fixtures")
        listing = os.path.join(fixtures, "big")
        with open(listing, "w") as f:
            for i in range(10000):
                f.write(f"-rw-r--r--   1 ftp      ftp      {i * 977:9d} Mar  5 14:02 file number {i:05d}.tar.gz\r\n")
        try:
            s = Scripted(fixtures=["big"])
            pin(s.proc.pid, 1)
        finally:
            os.unlink(listing)
        lurl = s.url("/big/")
        gaps = []
        for _ in range(ROUNDS):
            direct = timed(["curl", "-s", "-o", "/dev/null", lurl])
            through = timed(["curl", "-s", "-o", "/dev/null", "-H", "Pragma: no-cache", *proxy, lurl])
            gaps.append((through - direct) * 1000)
            print(f"10,000-entry listing: curl LIST {direct * 1000:6.1f} ms, through quarn {through * 1000:6.1f} ms, "
                  f"difference {(through - direct) * 1000:6.1f} ms")
        print(f"listing: quarn's extra time, median {statistics.median(gaps):.1f} ms")
    finally:
        v.stop()
        if s:
            s.stop()
        proc.terminate()
        proc.wait(30)
        shutil.rmtree(qdir, ignore_errors=True)


if __name__ == "__main__":
    main()
