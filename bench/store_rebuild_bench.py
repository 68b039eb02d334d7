#!/usr/bin/python3
"""Rebuild of a large cache index: a swap.state of N records (1,000,000 by
default) made here with struct, read by quarn at start-up on one core.
Prints the rebuild time the server logs (with and without -F) and the
resident memory the index costs per object (the server's RSS once the
validation is over, less that of the same server with an empty index).

    bench/store_rebuild_bench.py [BUILD_DIR] [RECORDS]

Run it as root (the server drops to nobody) on a Release build."""

import os
import pwd
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

BUILD = sys.argv[1] if len(sys.argv) > 1 else "build-rel"
RECORDS = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000_000
QUARN = os.path.join(BUILD, "src", "quarn")
NOBODY = pwd.getpwnam("nobody")
RECORD = struct.Struct("=B3xiiiiiqHH16s")


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def chown(path):
    os.chown(path, NOBODY.pw_uid, NOBODY.pw_gid)


def make_server(root, records):
    cache = os.path.join(root, "cache")
    os.makedirs(cache)
    for d in [root, cache]:
        chown(d)
    conf = os.path.join(root, "quarn.conf")
    with open(conf, "w") as f:
        f.write("\n".join([
            f"http_port 127.0.0.1:{free_port()}", "icp_port 0", "htcp_port 0", "snmp_port 0", "visible_hostname bench.localdomain",
            "cache_effective_user nobody", f"cache_log {root}/cache.log", f"pid_filename {root}/quarn.pid",
            f"coredump_dir {root}", f"cache_dir ufs {cache} 100000 16 256", "cache_store_log none", "cache_access_log none",
            f"unlinker_program {os.path.abspath(os.path.join(BUILD, 'src', 'unlinker', 'unlinker'))}",
            f"mime_table {os.path.abspath(os.path.join(BUILD, 'share', 'mime.conf'))}",
            f"icon_directory {os.path.abspath(os.path.join(BUILD, 'share', 'icons'))}",
            f"error_directory {os.path.abspath(os.path.join(BUILD, 'share', 'errors'))}",
            "shutdown_lifetime 1 seconds",
        ]) + "\n")
    subprocess.run([QUARN, "-z", "-f", conf], check=True, capture_output=True)
    log = os.path.join(cache, "swap.state")
    with open(log, "wb") as f:
        f.write(struct.pack("=B3xii40x", 3, 1, 52))
        rnd = os.urandom(16 * records)
        t = int(time.time()) - 3600
        buf = bytearray()
        for i in range(records):
            buf += RECORD.pack(1, i, t, t + i % 3600, -1, -1, 4000 + i % 60000, 1, 1 << 5, rnd[16 * i:16 * i + 16])
            if len(buf) > 1 << 22:
                f.write(buf)
                buf = bytearray()
        f.write(buf)
    chown(log)
    return conf


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+) kB", f.read()).group(1))


def run(root, records, foreground):
    conf = make_server(root, records)
    args = ["taskset", "-c", "1", QUARN, "-N", "-D"] + (["-F"] if foreground else []) + ["-f", conf]
    proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    logf = os.path.join(root, "cache.log")
    deadline = time.time() + 600
    text = ""
    while "Completed Validation Procedure" not in text:
        if time.time() > deadline or proc.poll() is not None:
            raise SystemExit(f"no validation in {logf}")
        time.sleep(0.2)
        with open(logf) as f:
            text = f.read()
    time.sleep(0.5)
    rss = rss_kb(proc.pid)
    took = float(re.search(r"Took ([\d.]+) seconds \(\s*[\d.]+ objects/sec\)", text).group(1))
    loaded = int(re.search(r"(\d+) Objects loaded", text).group(1))
    proc.send_signal(signal.SIGINT)
    proc.wait(120)
    return took, loaded, rss


def main():
    results = {}
    for name, records, fg in [("empty", 0, False), ("full", RECORDS, False), ("full -F", RECORDS, True)]:
        root = tempfile.mkdtemp(prefix="quarn-rebuild-bench-", dir="/tmp")
        os.chmod(root, 0o755)
        try:
            results[name] = run(root, records, fg)
        finally:
            if os.environ.get("KEEP") is None:
                shutil.rmtree(root, ignore_errors=True)
        took, loaded, rss = results[name]
        print(f"{name:8s}: {loaded} objects loaded, rebuild took {took:.1f} s, RSS {rss} KB")
    per_object = (results["full"][2] - results["empty"][2]) * 1024 / RECORDS
    print(f"index memory: {per_object:.0f} bytes per object")


if __name__ == "__main__":
    main()
