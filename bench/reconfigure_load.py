#!/usr/bin/python3
"""Reconfigures and log rotations under load: four ab clients (memory hits of
an icon, and misses forced by "Pragma: no-cache" through nginx, each on
keep-alive connections and on a fresh connection per request) run while
the server is reconfigured and rotated in turn. Every request passes two
helper pools: basic authentication and an external ACL, both of which
allow every user, with short lifetimes so that lookups go on all along
(and are pending in the pools when they are restarted). Each reconfigure
changes something of what a reconfigure once ended the server for: an
extra http_port line moves between a free port and one another program
holds, an https_port line comes and goes, the ICP port moves between a
free and a taken one; the server was started with a relative -f and moved
to a coredump_dir that holds another file of that name. Prints what ab
counted and how many requests the access log shows denied (403 or 407):
every request is allowed, so each of those is a fault. Judges nothing.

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


# Allows every user and every key.
HELPER = """#!/usr/bin/python3 -u
import sys
for line in sys.stdin:
    sys.stdout.write("OK\\n")
"""
USER, PASSWORD, WHO = "load", "secret", "loader"


def denied(q):
    """Access-log lines of requests answered 403 or 407."""
    try:
        with open(q.access_log, "rb") as f:
            return sum(1 for line in f if re.match(rb"\s*\S+\s+\S+\s+\S+\s+\S+/40[37]\s", line))
    except OSError:
        return 0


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
    helper = os.path.join(root, "allow.py")
    with open(helper, "w") as f:
        f.write(HELPER)
    os.chmod(helper, 0o755)
    access = [OPEN_PROXY[0], "acl all src 0/0",
              f"auth_param basic program {helper}", "auth_param basic children 5",
              "auth_param basic realm load", "auth_param basic credentialsttl 2 seconds",
              f"external_acl_type who children=5 ttl=1 negative_ttl=1 %{{X-Who}} {helper}",
              "acl users proxy_auth REQUIRED", "acl ext external who",
              "http_access allow users ext", "http_access deny all"]

    q = QuarnServer(root, config=access + ["logfile_rotate 0", "udp_incoming_address 127.0.0.1"])
    core = os.path.join(q.dir, "core")
    os.mkdir(core)
    os.chown(core, NOBODY.pw_uid, NOBODY.pw_gid)

    def configure(n):
        lines = [f"coredump_dir {core}"]
        lines.append(f"http_port 127.0.0.1:{held_tcp.getsockname()[1] if n % 2 else extra_free}")
        if n % 3 == 1:
            lines.append(f"https_port 127.0.0.1:{https_port} cert={cert} key={key}")
        lines.append(f"icp_port {held_udp.getsockname()[1] if n % 4 == 3 else icp_free}")
        q.config_lines = access + ["logfile_rotate 0", "udp_incoming_address 127.0.0.1"] + lines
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
    kinds = [(f"{what}, {how}", keep + extra, url)
             for what, extra, url in (("icon hits", [], icon),
                                      ("forced misses", ["-H", "Pragma: no-cache"], origin.url("object")))
             for how, keep in (("keep-alive", ["-k"]), ("fresh connections", []))]
    loads = [subprocess.Popen(["ab", "-r", "-t", "3600", "-n", "10000000", "-c", "5", *extra,
                               "-P", f"{USER}:{PASSWORD}", "-H", f"X-Who: {WHO}", "-X", proxy, url],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for _, extra, url in kinds]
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
        refused = denied(q)
        q.stop()
        q.close_files()
        origin.stop()
        held_tcp.close()
        held_udp.close()
    total = failed = non2xx = 0
    for (out, err), (name, _, _) in zip(outs, kinds):
        complete = int(re.search(r"Complete requests:\s+(\d+)", out).group(1))
        fail = int(re.search(r"Failed requests:\s+(\d+)", out).group(1))
        bad = int(m.group(1)) if (m := re.search(r"Non-2xx responses:\s+(\d+)", out)) else 0
        print(f"{name}: {complete} complete, {fail} failed, {bad} non-2xx")
        total, failed, non2xx = total + complete, failed + fail, non2xx + bad
    print(f"reconfigures: {CYCLES}, rotations: {CYCLES}; server alive at the end: {alive}")
    print(f"listener errors logged: {len(re.findall(r'ERROR: Cannot open', log))}")
    print(f"total: {total} requests, {failed} failed, {non2xx} non-2xx, {refused} denied (403/407)")
    shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
