"""External ACL types through quarn: a program's OK admits a request and
names its user in the access log; anything else denies; while the only
program stalls or when it dies on the line, the element is undecided and
the check denies, whatever the line; the "external_acl" report."""

import os
import subprocess

import pytest

from conftest import split_reply
from origins import ScriptedServer
from waiting import wait_until

# Answers by the X-Who header value (the line's first word): "fred" is OK
# with that user, "stall..." is never answered, "die" ends the program,
# everything else is ERR.
CHECKER = r'''#!/usr/bin/python3 -u
import sys
for line in sys.stdin:
    with open(sys.argv[1], "a") as f:
        f.write(line)
    who = line.split(" ")[0].strip()
    if who.startswith("stall"):
        continue
    if who == "die":
        sys.exit(0)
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


# An element that cannot be decided ends the check with a denial, whatever
# the line's verdict and the element's sense: the program is not asked (all
# its processes are busy and a line already waits), so neither "allow !ext"
# nor "deny !ext" nor "deny ext" may let the request through to the allow
# line after it.
@pytest.mark.parametrize("line", ["allow ext", "allow !ext", "deny ext", "deny !ext"])
def test_with_the_only_program_stalled_every_line_denies(quarn_factory, origin, line):
    q = proxy(quarn_factory, [f"http_access {line}", "http_access allow all"], children=1)
    url = f"http://127.0.0.1:{origin.port}/x"
    stalled = [subprocess.Popen(["curl", "-s", "-o", "/dev/null", "--max-time", "20", "-H", f"X-Who: stall{i}", "-x", f"http://127.0.0.1:{q.http_port}", url])
               for i in range(2)]
    # Until one line is with the program and one waits in the queue.
    wait_until(lambda: "stall" in open(q.lines).read() and "queue length: 1\n" in q.manager_report("external_acl"),
               interval=0.1, what="one line with the program and one queued")
    # The others are not asked, and none reaches the origin.
    for who in ["fred", "mallory"]:
        assert fetch(q, url, who) == 403
    assert "aclMatchExternal: 'who' queue overload. Request rejected." in open(q.cache_log).read()
    assert origin.received == []
    for p in stalled:
        p.kill()
        p.wait()


# A program that dies on a line answers nothing: the element is undecided,
# and every line denies as above; the next check asks a program again.
@pytest.mark.parametrize("line", ["allow !ext", "deny !ext", "deny ext"])
def test_a_program_that_dies_on_the_line_denies(quarn_factory, origin, line):
    q = proxy(quarn_factory, [f"http_access {line}", "http_access allow all"], children=3)
    url = f"http://127.0.0.1:{origin.port}/x"
    assert fetch(q, url, "die") == 403
    assert origin.received == []
    q.wait_for_log("exited")
    assert fetch(q, url, "fred") == (200 if line != "deny ext" else 403)
