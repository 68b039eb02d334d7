#!/usr/bin/python3
"""Reconfigures and log rotations under load: two ab clients (memory hits of
an icon, and misses forced by "Pragma: no-cache" through nginx) run while the
server is reconfigured and rotated in turn. Each reconfigure changes
something of what a reconfigure once ended the server for: an extra
http_port line moves between a free port and one another program holds, an
https_port line comes and goes, the ICP port moves between a free and a
taken one; the server was started with a relative -f and moved to a
coredump_dir that holds another file of that name. Prints what ab counted;
judges nothing.

    bench/reconfigure_load.py [BUILD_DIR] [CYCLES]

BUILD_DIR holds a built quarn (default: build-test); CYCLES (default 30) is
the number of reconfigures, each followed by a rotation. Run it as root
(the server drops to nobody). Needs nginx, ab (apache2-utils) and openssl.
"""

import os
import re
import shutil
import signal
import socket
import subprocess
import sys

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TOP, "tests"))
sys.path.insert(0, os.path.join(TOP, "tests", "e2e"))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(TOP, "build-test"))
os.environ["QUARN_BUILD_DIR"] = BUILD
CYCLES = int(sys.argv[2]) if len(sys.argv) > 2 else 30

from conftest import NOBODY, OPEN_PROXY, QuarnServer, free_port, make_scratch_dir  # noqa: E402
from origins import NginxOrigin  # noqa: E402
from waiting import wait_until  # noqa: E402


def served(q):
    try:
        with open(q.access_log, "rb") as f:
            return f.read().count(b"\n")
    except OSError:
        return 0


def main():
    root = make_scratch_dir("quarn-reconfigure-load-")
    origin = NginxOrigin(root, free_port())
    origin.put("object", os.urandom(8192))
    key = os.path.join(root, "server.key")
    cert = os.path.join(root, "server.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=localhost"], check=True, capture_output=True)
    # Ports another program holds.
    held_tcp = socket.socket()
    held_tcp.bind(("127.0.0.1", free_port()))
    held_tcp.listen()
    held_udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    held_udp.bind(("127.0.0.1", free_port(socket.SOCK_DGRAM)))
    extra_free, https_port, icp_free = free_port(), free_port(), free_port(socket.SOCK_DGRAM)

    q = QuarnServer(root, config=OPEN_PROXY + ["logfile_rotate 0", "udp_incoming_address 127.0.0.1"])
    core = os.path.join(q.dir, "core")
    os.mkdir(core)
    os.chown(core, NOBODY.pw_uid, NOBODY.pw_gid)

    def configure(n):
        lines = [f"coredump_dir {core}"]
        lines.append(f"http_port 127.0.0.1:{held_tcp.getsockname()[1] if n % 2 else extra_free}")
        if n % 3 == 1:
            lines.append(f"https_port 127.0.0.1:{https_port} cert={cert} key={key}")
        lines.append(f"icp_port {held_udp.getsockname()[1] if n % 4 == 3 else icp_free}")
        q.config_lines = OPEN_PROXY + ["logfile_rotate 0", "udp_incoming_address 127.0.0.1"] + lines
        q.write_config()

    configure(0)
    with open(q.conf) as f:
        decoy = f.read().replace(f"http_port 127.0.0.1:{q.http_port}", f"http_port 127.0.0.1:{free_port()}")
    with open(os.path.join(core, "quarn.conf"), "w") as f:
        f.write(decoy)
    absolute, q.conf = q.conf, "quarn.conf"
    q.start()
    q.conf = absolute
    proxy = f"127.0.0.1:{q.http_port}"
    icon = f"http://quarn-test.localdomain:{q.http_port}/quarn-internal-static/icons/dir.png"
    loads = [subprocess.Popen(["ab", "-r", "-t", "3600", "-n", "10000000", "-c", "10", *extra, "-X", proxy, url],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for extra, url in (([], icon), (["-H", "Pragma: no-cache"], origin.url("object")))]
    ready = q.read_log().count("Ready to serve requests.")
    try:
        for n in range(1, CYCLES + 1):
            wait_until(lambda: served(q) > 200 * (2 * n - 1), timeout=600)
            configure(n)
            r = q.run("-k", "reconfigure")
            assert r.returncode == 0, r.stderr
            ready += 1
            q.wait_for_log("Ready to serve requests.", count=ready, timeout=600)
            wait_until(lambda: served(q) > 200 * 2 * n, timeout=600)
            q.signal(signal.SIGUSR1)
        wait_until(lambda: served(q) > 200 * (2 * CYCLES + 1), timeout=600)
    finally:
        outs = []
        for load in loads:
            load.send_signal(signal.SIGINT)  # ab prints what it has done so far
            outs.append(load.communicate(timeout=120))
        alive = q.running()
        log = q.read_log()
        q.stop()
        q.close_files()
        origin.stop()
        held_tcp.close()
        held_udp.close()
    total = failed = non2xx = 0
    for (out, err), name in zip(outs, ("icon hits", "forced misses")):
        complete = int(re.search(r"Complete requests:\s+(\d+)", out).group(1))
        fail = int(re.search(r"Failed requests:\s+(\d+)", out).group(1))
        bad = int(m.group(1)) if (m := re.search(r"Non-2xx responses:\s+(\d+)", out)) else 0
        print(f"{name}: {complete} complete, {fail} failed, {bad} non-2xx")
        total, failed, non2xx = total + complete, failed + fail, non2xx + bad
    print(f"reconfigures: {CYCLES}, rotations: {CYCLES}; server alive at the end: {alive}")
    print(f"listener errors logged: {len(re.findall(r'ERROR: Cannot open', log))}")
    print(f"total: {total} requests, {failed} failed, {non2xx} non-2xx")
    shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
