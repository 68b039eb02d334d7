"""Ident through quarn against a real ident service: the whole scene runs in
a network namespace of its own, since the service must listen on port 113
of 127.0.0.1. curl runs as nobody (whom the ident service names) or as
root; an ident ACL lets only nobody through, and the access log names the
user."""

import json
import re
import os
import subprocess

# Brings loopback up, starts the ident service and quarn, makes one request
# as each user, and prints the statuses curl saw.
SCENE = r'''
import json, os, subprocess, sys
sys.path.insert(0, sys.argv[6])
from origins import wait_listening
from waiting import wait_until
conf, log, url = sys.argv[1:4]
subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
ident = subprocess.Popen(["oidentd", "-i", "-S", "-q", "-a", "127.0.0.1", "-p", "113"])
wait_listening("127.0.0.1", 113, proc=ident)
quarn = subprocess.Popen([sys.argv[4], "-N", "-D", "-f", conf], stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
wait_until(lambda: os.path.exists(log) and "Ready to serve requests." in open(log, errors="replace").read(),
           what="quarn to be ready")
statuses = {}
for user in ("nobody", "root"):
    out = subprocess.run(["runuser", "-u", user, "--", "curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                          "--max-time", "20", "-x", sys.argv[5], url], capture_output=True, timeout=30)
    statuses[user] = out.stdout.decode()
quarn.terminate(); quarn.wait(10)
ident.terminate(); ident.wait(10)
print(json.dumps(statuses))
'''


# A redirector that only notes the lines it reads.
REDIRECTOR = r'''#!/usr/bin/python3 -u
import sys
for line in sys.stdin:
    with open(sys.argv[1], "a") as f:
        f.write(line)
    sys.stdout.write("\n")
'''


def test_the_ident_service_names_the_user_an_ident_acl_admits(quarn_factory):
    q = quarn_factory(config=["dns_nameservers 127.0.0.1", "ident_timeout 5 seconds",
                              "acl friends ident nobody", "acl all src 0/0",
                              "http_access allow friends", "http_access deny all"])
    scene = os.path.join(q.dir, "scene.py")
    with open(scene, "w") as f:
        f.write(SCENE)
    redirector = os.path.join(q.dir, "redirector.py")
    with open(redirector, "w") as f:
        f.write(REDIRECTOR)
    os.chmod(redirector, 0o755)
    lines = os.path.join(q.dir, "lines.txt")
    open(lines, "w").close()
    os.chmod(lines, 0o666)
    q.add_config(f"redirect_program {redirector} {lines}", "redirect_children 1")
    # Allowed, the request fails on the closed port (an error, not 403).
    out = subprocess.run(["unshare", "-n", "/usr/bin/python3", scene, q.conf, q.cache_log,
                          "http://127.0.0.1:9/", q.binary, f"http://127.0.0.1:{q.http_port}",
                          os.path.dirname(os.path.abspath(__file__))], capture_output=True, timeout=180)
    statuses = json.loads(out.stdout.decode().strip().splitlines()[-1])
    assert statuses["nobody"] != "403"
    assert statuses["root"] == "403"
    with open(q.access_log) as f:
        log = f.read().splitlines()
    assert any(" nobody " in l for l in log), log
    # The redirector is told the name the ident service gave.
    with open(lines) as f:
        assert re.fullmatch(r"http://127\.0\.0\.1:9/ 127\.0\.0\.1/\S+ nobody GET\n", f.read())
