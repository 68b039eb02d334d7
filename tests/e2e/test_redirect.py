"""The redirector through quarn: the line a redirector program reads, what
its answers do to the request (redirects, a new URL, no change), the
"redirector" report, requests bypassed while it is busy, and
redirector_access."""

import os
import subprocess

import pytest

from conftest import OPEN_PROXY, split_reply
from origins import ScriptedServer
from waiting import wait_until

# Logs each line, then answers by the last path word of the URL:
#   /same     the URL itself        /new     the origin's /newtarget
#   /sNNN     "NNN:<location>"      /bad302  "302" alone
#   /stall    nothing until the test lets it go (a file LOG.go), then an
#             empty line
#   anything else: an empty line.
REDIRECTOR = r'''#!/usr/bin/python3 -u
import os, sys, time
log, origin = sys.argv[1], sys.argv[2]
for line in sys.stdin:
    with open(log, "a") as f:
        f.write(line)
    url = line.split(" ")[0]
    word = url.rsplit("/", 1)[-1]
    if word == "same":
        out = url
    elif word == "new":
        out = origin + "/newtarget"
    elif word.startswith("s") and word[1:].isdigit():
        out = word[1:] + ":http://moved.invalid/here"
    elif word == "bad302":
        out = "302"
    elif word == "stall":
        while not os.path.exists(log + ".go"):
            time.sleep(0.02)
        out = ""
    else:
        out = ""
    sys.stdout.write(out + "\n")
'''


@pytest.fixture
def origin():
    s = ScriptedServer()
    yield s
    s.stop()


def write_script(q, text, name):
    path = os.path.join(q.dir, name)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)
    return path


def redirector_proxy(quarn_factory, origin, *extra, children=5):
    # Reports are asked for past the redirector, which the tests keep busy.
    q = quarn_factory(config=OPEN_PROXY + ["acl manager proto cache_object", "redirector_access deny manager"])
    script = write_script(q, REDIRECTOR, "redirector.py")
    q.lines = os.path.join(q.dir, "lines.txt")
    open(q.lines, "w").close()
    os.chmod(q.lines, 0o666)
    q.add_config(f"redirect_program {script} {q.lines} http://127.0.0.1:{origin.port}",
                 f"redirect_children {children}", *extra)
    return q.start()


def fetch(q, url, source="127.0.0.1"):
    out = subprocess.run(["curl", "-s", "-i", "--max-time", "20", "--interface", source,
                          "-x", f"http://127.0.0.1:{q.http_port}", url],
                         capture_output=True, timeout=30).stdout
    return split_reply(out)


def seen_lines(q):
    with open(q.lines) as f:
        return f.read().splitlines()


def let_stalled_go(q):
    open(q.lines + ".go", "w").close()


def test_the_program_reads_url_client_user_and_method(quarn_factory, origin):
    q = redirector_proxy(quarn_factory, origin)
    url = f"http://127.0.0.1:{origin.port}/plain"
    status, _, _ = fetch(q, url, source="127.0.0.2")
    assert status == 200
    assert seen_lines(q) == [f"{url} 127.0.0.2/- - GET"]


@pytest.mark.parametrize("word, status, location, path", [
    ("s301", 301, "http://moved.invalid/here", None),
    ("s302", 302, "http://moved.invalid/here", None),
    ("s303", 303, "http://moved.invalid/here", None),
    ("s307", 307, "http://moved.invalid/here", None),
    ("new", 200, None, "/newtarget"),
    ("same", 200, None, "/same"),
    ("plain", 200, None, "/plain"),        # an empty line
    ("bad302", 200, None, "/bad302"),      # a status without a place
])
def test_answers_redirect_rewrite_or_leave_the_request(quarn_factory, origin, word, status, location, path):
    q = redirector_proxy(quarn_factory, origin)
    got, fields, _ = fetch(q, f"http://127.0.0.1:{origin.port}/{word}")
    assert got == status
    assert fields.get("location") == location
    if path:
        head = origin.wait_requests(1)[0].head
        assert head.startswith(f"GET {path} HTTP/1.".encode()), head
    else:
        assert origin.received == []
    if word == "bad302":
        assert "clientRedirectDone: bad input: 302" in q.read_log()


def test_report_and_bypass_while_every_process_is_busy(quarn_factory, origin):
    q = redirector_proxy(quarn_factory, origin, "redirector_bypass on", children=1)
    url = f"http://127.0.0.1:{origin.port}/stall"
    procs = []

    def ask():
        procs.append(subprocess.Popen(["curl", "-s", "-o", "/dev/null", "--max-time", "60",
                                       "-x", f"http://127.0.0.1:{q.http_port}", url]))
    # The first is sent, the second waits in the queue, the third goes by.
    ask()
    wait_until(lambda: seen_lines(q), what="the first line at the program")
    ask()
    wait_until(lambda: "queue length: 1\n" in q.manager_report("redirector"), what="the second line queued")
    ask()
    report = wait_until(lambda: q.manager_report("redirector"),
                        until=lambda r: "bypassed because all redirectors were busy: 1\n" in r, what="a bypass")
    let_stalled_go(q)
    assert "Redirector Statistics:\n" in report
    assert "number running: 1 of 1\n" in report
    assert "queue length: 1\n" in report
    assert "Number of requests bypassed because all redirectors were busy: 1\n" in report
    for p in procs:
        assert p.wait(60) == 0
    report = q.manager_report("redirector")
    assert "requests sent: 2\n" in report and "replies received: 2\n" in report
    assert len(seen_lines(q)) == 2


def test_redirector_access_deny_sends_nothing(quarn_factory, origin):
    q = redirector_proxy(quarn_factory, origin, "acl skip urlpath_regex ^/skip",
                         "redirector_access deny skip", "redirector_access allow all")
    assert fetch(q, f"http://127.0.0.1:{origin.port}/skip")[0] == 200
    assert fetch(q, f"http://127.0.0.1:{origin.port}/s302")[0] == 302
    assert [l.split(" ")[0].rsplit("/", 1)[-1] for l in seen_lines(q)] == ["s302"]


def test_twenty_requests_keep_five_processes_busy(quarn_factory, origin):
    # Five lines are out, ten wait (twice the processes), and the last five
    # fail at once with an error page.
    q = redirector_proxy(quarn_factory, origin)
    url = f"http://127.0.0.1:{origin.port}/stall"
    procs = [subprocess.Popen(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "60",
                               "-x", f"http://127.0.0.1:{q.http_port}", url], stdout=subprocess.PIPE, text=True)
             for _ in range(20)]
    report = wait_until(lambda: q.manager_report("redirector"),
                        until=lambda r: "queue length: 10\n" in r and sum(p.poll() is not None for p in procs) == 5,
                        interval=0.2, what="ten lines queued and five refused")
    let_stalled_go(q)
    busy = [l for l in report.splitlines() if l.count("\t") >= 7 and l.split("\t")[4].startswith("B")]
    assert len(busy) == 5, report
    assert sorted(p.communicate(timeout=90)[0] for p in procs) == ["200"] * 15 + ["503"] * 5
    assert "replies received: 15\n" in q.manager_report("redirector")


def test_a_reconfigure_replaces_the_processes(quarn_factory, origin):
    import signal
    q = redirector_proxy(quarn_factory, origin)
    before = q.log_size()
    q.signal(signal.SIGHUP)
    q.wait_for_log("Ready to serve requests.", since=before)
    wait_until(lambda: "number running: 5 of 5\n" in q.manager_report("redirector"), interval=0.2,
               what="five redirectors running")
    assert fetch(q, f"http://127.0.0.1:{origin.port}/s302")[0] == 302
    assert "exited" not in q.read_log(before)  # the old ones were shut down, not lost
