"""Helper pools that no helper can stall, flood or end, through quarn:
NTLM negotiations that every process refuses end at once and leave no
process reserved; a queue past its bound fails requests at once (the
redirector's with an error page, never passed on un-rewritten) and lets go
of the clients that left; a pool whose processes keep dying is suspended
while the server serves on, and comes back; only the first start ends the
server for it."""

import os
import re
import signal
import subprocess

import pytest

from origins import ScriptedServer
from waiting import wait_until

# Answers each line with argv[1] (the redirector's "" means no change),
# except: a line holding "stall" is never answered; one holding "crash"
# makes it exit.
PROGRAM = r'''#!/usr/bin/python3 -u
import sys
answer = sys.argv[1] if len(sys.argv) > 1 else ""
for line in sys.stdin:
    if "crash" in line:
        sys.exit(1)
    if "stall" not in line:
        sys.stdout.write(answer + "\n")
'''


def write_program(q, text=PROGRAM, name="helper.py"):
    path = os.path.join(q.dir, name)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)
    return path


def curl_args(q, *args, max_time=60):
    return ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", str(max_time),
            "-x", f"http://127.0.0.1:{q.http_port}", *args]


def curl(q, *args):
    return int(subprocess.run(curl_args(q, *args, max_time=20), capture_output=True, text=True,
                              timeout=30).stdout)


@pytest.fixture
def origin():
    s = ScriptedServer()
    yield s
    s.stop()


# ---- NTLM ----------------------------------------------------------------------

@pytest.mark.parametrize("answer", ["BH broken", "XX no such word"])
def test_ntlm_negotiations_every_process_refuses_end_and_free_the_pool(quarn_factory, origin, answer):
    q = quarn_factory()
    prog = write_program(q, f"#!/bin/sh\nwhile read line; do echo '{answer}'; done\n", "refuser.sh")
    q.add_config("dns_nameservers 127.0.0.1", "acl all src 0/0", "acl manager proto cache_object",
                 "http_access allow manager", f"auth_param ntlm program {prog}", "auth_param ntlm children 3",
                 "acl auth proxy_auth REQUIRED", "http_access allow auth", "http_access deny all")
    q.start()
    url = f"http://127.0.0.1:{origin.port}/"
    clients = [subprocess.Popen(curl_args(q, "--proxy-ntlm", "-U", f"u{i}:p", url, max_time=30),
                                stdout=subprocess.PIPE, text=True) for i in range(4)]
    assert [c.communicate(timeout=60)[0] for c in clients] == ["407"] * 4
    report = q.manager_report("ntlmauthenticator")
    rows = [line.split("\t") for line in report.splitlines() if re.match(r"\s+\d+\t", line)]
    assert len(rows) == 3 and not [r for r in rows if "R" in r[4] or "B" in r[4]], report
    assert "queue length: 0\n" in report, report
    # One after another, the same: nothing is left holding the pool.
    assert curl(q, "--proxy-ntlm", "-U", "late:p", url) == 407
    assert q.running()
    assert not origin.received


# ---- the queue's bound ---------------------------------------------------------------

# Each pool: its configuration (the program given as {prog}), the curl
# arguments of a request whose helper line holds `word`, and what a request
# the pool refuses gets.
POOLS = {
    "redirector": dict(
        config=["redirect_program {prog}", "redirect_children 2", "acl all src 0/0", "http_access allow all"],
        request=lambda word, url: (f"{url}{word}",),
        refused=503),
    "basicauthenticator": dict(
        config=["auth_param basic program {prog} OK", "auth_param basic children 2",
                "auth_param basic realm test", "acl all src 0/0", "acl users proxy_auth REQUIRED",
                "http_access allow users", "http_access deny all"],
        request=lambda word, url: (url, "-U", f"{word}:pw"),
        refused=407),
}


@pytest.mark.parametrize("kind", POOLS)
def test_past_its_bound_the_queue_refuses_and_clients_that_left_leave_it(quarn_factory, origin, kind):
    pool = POOLS[kind]
    q = quarn_factory()
    prog = write_program(q)
    # The manager's own requests pass before any check of the pool. A client
    # that closes is gone only without half-closed clients: with them, its
    # end of file may be a half-close, and its request waits on.
    q.add_config("dns_nameservers 127.0.0.1", "half_closed_clients off", "acl manager proto cache_object",
                 "http_access allow manager",
                 "redirector_access deny manager", *[line.format(prog=prog) for line in pool["config"]])
    q.start()
    url = f"http://127.0.0.1:{origin.port}/"
    # Two processes stall on one line each; four lines may wait; the other
    # four requests fail at once.
    clients = [subprocess.Popen(curl_args(q, *pool["request"](f"stall{i}", url)), stdout=subprocess.PIPE,
                                text=True) for i in range(10)]
    try:
        q.wait_for_log(f"WARNING: Too many queued {kind} requests (4 on 2)")
        wait_until(lambda: sum(c.poll() is not None for c in clients) >= 4, what="four refused requests")
        done = [c for c in clients if c.poll() is not None]
        assert [int(c.communicate()[0]) for c in done] == [pool["refused"]] * len(done)
        assert len(done) == 4
        assert "queue length: 4\n" in q.manager_report(kind)
    finally:
        for c in clients:
            if c.poll() is None:
                c.kill()
                c.wait()
    # Their clients gone, the queued requests go too.
    wait_until(lambda: "queue length: 0\n" in q.manager_report(kind), what="an empty queue")
    assert not origin.received  # nothing passed un-rewritten or unchecked
    assert q.running()


# ---- processes that keep dying ---------------------------------------------------------

def redirector_proxy(quarn_factory, program, children=1):
    q = quarn_factory()
    prog = program(q)
    q.add_config("dns_nameservers 127.0.0.1", "acl all src 0/0", f"redirect_program {prog}",
                 f"redirect_children {children}", "http_access allow all")
    return q


def test_a_helper_a_client_makes_crash_suspends_its_pool_and_the_server_serves_on(quarn_factory, origin):
    rewritten = f"http://127.0.0.1:{origin.port}/rewritten"
    q = redirector_proxy(quarn_factory, lambda q: write_program(q) + f" {rewritten}").start()
    url = f"http://127.0.0.1:{origin.port}/"
    since = q.log_size()
    # Its process exits on this request, within 30 s of its start: the pool
    # is suspended, not the server ended. (Past the 30 s, as on a machine
    # slow enough, the pool starts again, and the next crash comes early.)
    suspended = "ERROR: The redirector helpers are crashing too rapidly, need help!"
    for _ in range(2):
        curl(q, url + "crash")
        if suspended in q.wait_for_log(re.compile("need help!|Starting new helpers"), since=since):
            break
        since = q.log_size()
    q.wait_for_log(suspended, since=since)
    q.wait_for_log("the pool's suspension ends", since=since)
    assert q.running()
    # Back again: requests are rewritten.
    before = len(origin.received)
    assert curl(q, url + "good") == 200
    assert b"GET /rewritten " in origin.received[before].head


def test_a_reconfigure_to_a_program_that_cannot_run_leaves_the_server_running(quarn_factory, origin):
    q = redirector_proxy(quarn_factory, lambda q: write_program(q), children=2).start()
    since = q.log_size()
    q.config_lines = [line for line in q.config_lines if not line.startswith("redirect_program")]
    q.add_config("redirect_program /bin/false")
    q.signal(signal.SIGHUP)
    # Suspended again after each new round.
    q.wait_for_log("ERROR: The redirector helpers are crashing too rapidly, need help!", since=since, count=2)
    assert q.running()
    assert curl(q, f"http://127.0.0.1:{origin.port}/") in (200, 503)  # the server answers


def test_a_program_that_cannot_run_at_the_first_start_ends_the_server(quarn_factory):
    q = redirector_proxy(quarn_factory, lambda q: "/bin/false", children=2)
    q.start(wait=False)
    assert q.wait_exit(60) != 0
    assert "The redirector helpers are crashing too rapidly, need help!" in q.read_log() + q.stderr()
