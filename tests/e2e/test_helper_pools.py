"""Helper processes that break their replies, through quarn: a reply line
holding a NUL, or one that never ends within the buffer, closes that
process and fails its request, and a new process takes its place. Twenty
such replies in a row, from each kind of pool, leave the server running,
and the next good request is answered."""

import os
import re
import subprocess

import pytest

from origins import ScriptedServer

# Answers one line per line read. A line that holds "break-nul" gets a reply
# with a NUL in it, one that holds "break-long" 9,000 bytes without an end
# of line; every other line gets the pool's good answer (argv[1]), with
# "URL" replaced by the line's first word (the redirector's URL).
BREAKER = r'''#!/usr/bin/python3 -u
import sys
good = sys.argv[1]
for line in sys.stdin:
    if "break-nul" in line:
        sys.stdout.write("O\0K\n")
    elif "break-long" in line:
        sys.stdout.write("x" * 9000)
    else:
        sys.stdout.write(good.replace("URL", line.split(" ")[0] + "-rewritten") + "\n")
'''


def curl(q, url, *args):
    out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "20",
                          "-x", f"http://127.0.0.1:{q.http_port}", *args, url],
                         capture_output=True, text=True, timeout=30).stdout
    return int(out)


# Each pool kind: its configuration (the program given as {prog} with its
# good answer), and the curl arguments of a request whose helper line holds
# `word`, with the status a broken reply gives it.
POOLS = {
    "basic-authenticator": dict(
        config=["auth_param basic program {prog} OK", "auth_param basic children 2",
                "auth_param basic realm test", "acl all src 0/0", "acl users proxy_auth REQUIRED",
                "http_access allow users", "http_access deny all"],
        request=lambda word, url: (url, "-U", f"{word}:pw"),
        failed=407),
    "external-acl": dict(
        config=["external_acl_type chk children=2 ttl=0 negative_ttl=0 %{{X-Key}} {prog} OK",
                "acl all src 0/0", "acl ok external chk", "http_access allow ok", "http_access deny all"],
        request=lambda word, url: (url, "-H", f"X-Key: {word}"),
        failed=403),
    "redirector": dict(
        config=["redirect_program {prog} URL", "redirect_children 2", "acl all src 0/0",
                "http_access allow all"],
        request=lambda word, url: (f"{url}{word}",),
        failed=200),  # a redirector that fails leaves the URL as it was
}


@pytest.mark.parametrize("kind", POOLS)
def test_twenty_broken_replies_then_a_good_request_is_answered(quarn_factory, kind):
    pool = POOLS[kind]
    origin = ScriptedServer()
    try:
        q = quarn_factory()
        prog = os.path.join(q.dir, "breaker.py")
        with open(prog, "w") as f:
            f.write(BREAKER)
        os.chmod(prog, 0o755)
        q.add_config("dns_nameservers 127.0.0.1", *[l.format(prog=prog) for l in pool["config"]])
        q.start()
        url = f"http://127.0.0.1:{origin.port}/"
        for i in range(20):
            word = f"break-{'nul' if i % 2 else 'long'}-{i}"
            assert curl(q, *pool["request"](word, url)) == pool["failed"], word
        assert q.running()
        assert curl(q, *pool["request"]("good", url)) == 200
        log = q.read_log()
        assert log.count("closed after a broken reply") == 20, log
        assert "FATAL" not in log and not re.search(r"#\d+ \(FD \d+\) exited", log), log
        if kind == "redirector":
            assert origin.received[-1].head.startswith(b"GET /good-rewritten "), origin.received[-1].head
        assert q.stop() == 0
        err = q.stderr()
        assert "runtime error" not in err and "Sanitizer" not in err, err
    finally:
        origin.stop()
