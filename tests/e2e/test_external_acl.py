"""External ACL types through quarn: a program's OK admits a request and
names its user in the access log; anything else denies; while the only
program stalls, further checks are undecided (a line with "!ext" fails,
whether it allows or denies); the "external_acl" report."""

import os
import subprocess

import pytest

from conftest import split_reply
from origins import ScriptedServer
from waiting import wait_until

# Answers by the X-Who header value (the line's first word): "fred" is OK
# with that user, "stall..." is never answered, everything else is ERR.
CHECKER = r'''#!/usr/bin/python3 -u
import sys
for line in sys.stdin:
    with open(sys.argv[1], "a") as f:
        f.write(line)
    who = line.split(" ")[0].strip()
    if who.startswith("stall"):
        continue
    sys.stdout.write("OK user=fred\n" if who == "fred" else "ERR\n")
'''


@pytest.fixture
def origin():
    s = ScriptedServer()
    yield s
    s.stop()


def proxy(quarn_factory, access, children=2):
    q = quarn_factory()
    script = os.path.join(q.dir, "checker.py")
    with open(script, "w") as f:
        f.write(CHECKER)
    os.chmod(script, 0o755)
    q.lines = os.path.join(q.dir, "lines.txt")
    open(q.lines, "w").close()
    os.chmod(q.lines, 0o666)
    q.add_config("dns_nameservers 127.0.0.1", "acl all src 0/0", "acl manager proto cache_object",
                 f"external_acl_type who children={children} %{{X-Who}} %SRC {script} {q.lines}",
                 "acl ext external who", "http_access allow manager", *access)
    return q.start()


def fetch(q, url, who):
    out = subprocess.run(["curl", "-s", "-i", "--max-time", "20", "-H", f"X-Who: {who}",
                          "-x", f"http://127.0.0.1:{q.http_port}", url], capture_output=True, timeout=30).stdout
    return split_reply(out)[0]


def test_ok_admits_and_names_the_user_others_are_denied(quarn_factory, origin):
    q = proxy(quarn_factory, ["http_access allow ext", "http_access deny all"])
    url = f"http://127.0.0.1:{origin.port}/x"
    assert fetch(q, url, "fred") == 200
    assert fetch(q, url, "fred") == 200
    assert fetch(q, url, "mallory") == 403
    with open(q.lines) as f:
        assert f.read().splitlines() == ["fred 127.0.0.1", "mallory 127.0.0.1"]  # fred's answer was cached
    log = q.access_lines(3)
    assert sum(" fred " in l for l in log) == 2, log
    report = q.manager_report("external_acl")
    assert "External ACL Statistics: who\n" in report
    assert "Cache size: 2\n" in report
    assert "number running: 2 of 2\n" in report


# A user the program would refuse if asked: "!ext" would match. Not asked,
# the element is undecided and its line fails in either form.
@pytest.mark.parametrize("access,status", [
    (["http_access allow !ext", "http_access deny all"], 403),
    (["http_access deny !ext", "http_access allow all"], 200),
], ids=["allow-not-ext", "deny-not-ext"])
def test_with_the_only_program_stalled_a_not_ext_line_fails(quarn_factory, origin, access, status):
    q = proxy(quarn_factory, access, children=1)
    url = f"http://127.0.0.1:{origin.port}/x"
    stalled = [subprocess.Popen(["curl", "-s", "-o", "/dev/null", "--max-time", "20", "-H", f"X-Who: stall{i}", "-x", f"http://127.0.0.1:{q.http_port}", url])
               for i in range(2)]
    # Until one line is with the program and one waits in the queue.
    wait_until(lambda: "stall" in open(q.lines).read() and "queue length: 1\n" in q.manager_report("external_acl"),
               interval=0.1, what="one line with the program and one queued")
    # The third is not asked.
    assert fetch(q, url, "mallory") == status
    assert "aclMatchExternal: 'who' queue overload. Request rejected." in open(q.cache_log).read()
    for p in stalled:
        p.kill()
        p.wait()
