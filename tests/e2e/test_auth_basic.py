"""Proxy authentication with the basic scheme through quarn: curl
--proxy-user against the built pwfilecheck over an htpasswd -B file, and
scripted helpers of the test's own; the challenges of a 407, max_user_ip,
the basicauthenticator report, and that no password or base64 credentials
reach cache.log or a report at the highest debug level."""

import base64
import os
import signal
import socket
import subprocess
import threading

import pytest

from conftest import BUILD_DIR, curl, movable_clock, split_reply
from origins import ScriptedServer
from waiting import wait_until

PWFILECHECK = os.path.join(BUILD_DIR, "helpers", "pwfilecheck")
PASSWORD = "Sesame-0pen"
LONG_PASSWORD = "L" * 79 + "x"

# Answers by the password: "right" is OK, anything else "ERR Wrong
# password". Every line goes to the lines file; the answer waits while a
# file "held" lies beside it.
SCRIPTED = r'''#!/usr/bin/python3 -u
import os, sys, time
lines = sys.argv[1]
for line in sys.stdin:
    with open(lines, "a") as f:
        f.write(line)
    while os.path.exists(lines + ".held"):
        time.sleep(0.01)
    pw = line.rstrip("\n").split(" ", 1)[1]
    sys.stdout.write("OK\n" if pw == "right" else "ERR Wrong password\n")
'''


@pytest.fixture
def origin():
    s = ScriptedServer()
    yield s
    s.stop()


def passwd_file(q):
    path = os.path.join(q.dir, "passwd")
    subprocess.run(["htpasswd", "-B", "-c", "-b", path, "fred", PASSWORD], check=True, capture_output=True)
    subprocess.run(["htpasswd", "-B", "-b", path, "long", LONG_PASSWORD], check=True, capture_output=True)
    os.chmod(path, 0o644)
    return path


def scripted_helper(q):
    script = os.path.join(q.dir, "basic.py")
    with open(script, "w") as f:
        f.write(SCRIPTED)
    os.chmod(script, 0o755)
    q.lines = os.path.join(q.dir, "lines.txt")
    open(q.lines, "w").close()
    os.chmod(q.lines, 0o666)
    return f"{script} {q.lines}"


def proxy(quarn_factory, program, schemes=(), extra=(), start=True):
    q = quarn_factory()
    program = program(q)
    q.add_config("dns_nameservers 127.0.0.1", "acl all src 0/0", "acl manager proto cache_object",
                 *schemes, f"auth_param basic program {program}", "auth_param basic children 2",
                 "auth_param basic realm Quarn test", "acl users proxy_auth REQUIRED", *extra,
                 "http_access allow manager", "http_access allow users", "http_access deny all")
    return q.start() if start else q


def pwfile(q):
    return f"{PWFILECHECK} {passwd_file(q)}"


def access_lines(q, count):
    return q.access_lines(count)


def raw(q, credentials=None, scheme="Basic", url="http://127.0.0.1:1/", keep_alive=True):
    head = f"GET {url} HTTP/1.1\r\nHost: x\r\n"
    if credentials is not None:
        head += f"Proxy-Authorization: {scheme} {credentials}\r\n"
    if not keep_alive:
        head += "Connection: close\r\n"
    with socket.create_connection(("127.0.0.1", q.http_port), timeout=10) as s:
        s.sendall((head + "\r\n").encode("latin-1"))
        s.shutdown(socket.SHUT_WR)
        out = b""
        while chunk := s.recv(65536):
            out += chunk
    return out


def challenges(out):
    head = out.split(b"\r\n\r\n", 1)[0].decode("latin-1")
    return [line.split(":", 1)[1].strip() for line in head.split("\r\n")[1:]
            if line.lower().startswith("proxy-authenticate:")]


def b64(text):
    return base64.b64encode(text.encode("latin-1")).decode()


# ---- no credentials --------------------------------------------------------------------

def test_no_credentials_are_challenged_once_per_active_scheme_in_order(quarn_factory):
    # digest and ntlm lines come first; only configured, running schemes
    # challenge (without their programs those two never run here).
    q = proxy(quarn_factory, pwfile, schemes=["auth_param digest children 1", "auth_param ntlm children 1"])
    out = raw(q)
    assert split_reply(out)[0] == 407
    assert challenges(out) == ['Basic realm="Quarn test"']


def test_unconfigured_or_any_case_schemes(quarn_factory, origin):
    q = proxy(quarn_factory, pwfile)
    url = f"http://127.0.0.1:{origin.port}/x"
    # BASIC is basic.
    assert split_reply(raw(q, b64(f"fred:{PASSWORD}"), scheme="BASIC", url=url))[0] == 200
    # A scheme not configured is challenged, its credentials never logged.
    since = q.log_size()
    out = raw(q, "c2VjcmV0LWRpZ2VzdA==", scheme="Digest", url=url)
    assert split_reply(out)[0] == 407
    assert challenges(out) == ['Basic realm="Quarn test"']
    log = q.read_log(since)
    assert "Unsupported or unconfigured proxy-auth scheme, 'Digest'" in log
    assert "c2VjcmV0" not in log


# ---- basic through pwfilecheck -------------------------------------------------------------

def test_right_wrong_empty_and_long_passwords(quarn_factory, origin):
    q = proxy(quarn_factory, pwfile)
    url = f"http://127.0.0.1:{origin.port}/x"
    assert curl(q, url, "--proxy-user", f"fred:{PASSWORD}")[0] == 200
    assert "fred" in access_lines(q, 1)[0].split()

    status, fields, body = curl(q, url, "--proxy-user", "fred:wrong")
    assert status == 407
    assert fields["proxy-authenticate"] == 'Basic realm="Quarn test"'
    assert b"Wrong password" in body  # the helper's words as %m

    status, _, body = curl(q, url, "--proxy-user", "fred:")
    assert status == 407
    assert b"Request denied because you provided an empty password. Users MUST have a password." in body
    assert access_lines(q, 3)[2].split()[7] == "fred"

    # An 80-character password is checked whole.
    assert curl(q, url, "--proxy-user", f"long:{LONG_PASSWORD}")[0] == 200
    assert curl(q, url, "--proxy-user", f"long:{LONG_PASSWORD[:63]}")[0] == 407


# ---- basic through a scripted helper -------------------------------------------------------

def waiters(q):
    """Requests waiting for another's check of the same user's password."""
    for line in q.manager_report("mem").splitlines():
        fields = line.split("\t")
        if fields[0].strip() == "Basic Scheme Waiters":
            return int(fields[7])
    return 0


def helper_lines(q):
    with open(q.lines) as f:
        return f.read()


def in_threads(*calls):
    """Starts each call in a thread of its own; a function that waits for
    them all and returns their results in order."""
    results = [None] * len(calls)

    def run(i, call):
        results[i] = call()
    threads = [threading.Thread(target=run, args=(i, call)) for i, call in enumerate(calls)]
    for t in threads:
        t.start()

    def join():
        for t in threads:
            t.join()
        return results
    return join


def test_names_are_lower_cased_and_concurrent_requests_share_one_check(quarn_factory, origin):
    q = proxy(quarn_factory, scripted_helper, extra=["auth_param basic credentialsttl 100 seconds"], start=False)
    move = movable_clock(q)
    q.start()
    url = f"http://127.0.0.1:{origin.port}/x"
    # The helper holds its answer until the second request waits for the
    # same check, or has made a check of its own.
    open(q.lines + ".held", "w").close()
    join = in_threads(*[lambda: curl(q, url, "--proxy-user", "Fred:right")[0]] * 2)
    wait_until(lambda: waiters(q) == 1 or helper_lines(q).count("\n") > 1,
               what=lambda: f"the second request waiting; the helper has {helper_lines(q)!r}")
    assert helper_lines(q) == "fred right\n"
    os.unlink(q.lines + ".held")
    assert join() == [200, 200]
    assert helper_lines(q) == "fred right\n"
    # Cached, then asked again once credentialsttl has passed.
    assert curl(q, url, "--proxy-user", "fred:right")[0] == 200
    assert helper_lines(q).count("\n") == 1
    move(110)
    assert curl(q, url, "--proxy-user", "fred:right")[0] == 200
    assert helper_lines(q).count("\n") == 2


def test_a_wrong_password_sent_while_the_right_one_is_checked_never_passes(quarn_factory, origin):
    q = proxy(quarn_factory, scripted_helper)
    url = f"http://127.0.0.1:{origin.port}/x"
    # Both requests are in before the helper answers the first: the wrong
    # password either waits for that check or has a check of its own.
    open(q.lines + ".held", "w").close()
    right = in_threads(lambda: curl(q, url, "--proxy-user", "wilma:right")[0])
    wait_until(lambda: helper_lines(q) == "wilma right\n", what="the right password at the helper")
    wrong = in_threads(lambda: curl(q, url, "--proxy-user", "wilma:guess")[0])
    wait_until(lambda: waiters(q) == 1 or "wilma guess\n" in helper_lines(q),
               what=lambda: f"the wrong password waiting; the helper has {helper_lines(q)!r}")
    os.unlink(q.lines + ".held")
    # The helper accepted the right password: its request passes, whatever
    # the other did to the user's record meanwhile.
    assert wrong() == [407]
    assert right() == [200]
    assert curl(q, url, "--proxy-user", "wilma:right")[0] == 200
    assert curl(q, url, "--proxy-user", "wilma:guess")[0] == 407


def test_reconfigure_keeps_users_and_restarts_the_helpers(quarn_factory, origin):
    q = proxy(quarn_factory, scripted_helper)
    url = f"http://127.0.0.1:{origin.port}/x"
    assert curl(q, url, "--proxy-user", "betty:right")[0] == 200
    since = q.log_size()
    q.signal(signal.SIGHUP)
    q.wait_for_log("Ready to serve requests.", since=since)
    # Still known: no new helper line; a new user is asked of the new helpers.
    assert curl(q, url, "--proxy-user", "betty:right")[0] == 200
    assert open(q.lines).read() == "betty right\n"
    status, _, body = curl(q, url, "--proxy-user", "pebbles:guess")
    assert status == 407 and b"Wrong password" in body


# ---- max_user_ip ---------------------------------------------------------------------------

@pytest.mark.parametrize("strict", [False, True])
def test_max_user_ip_one_address(quarn_factory, origin, strict):
    q = proxy(quarn_factory, scripted_helper,
              extra=[f"acl one max_user_ip {'-s ' if strict else ''}1",
                     f"authenticate_ip_ttl {100 if strict else 60} seconds",
                     "http_access deny one"], start=False)
    move = movable_clock(q)
    q.start()
    url = f"http://127.0.0.1:{origin.port}/x"

    def from_address(addr):
        out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "20",
                              "--interface", addr, "-x", f"http://127.0.0.1:{q.http_port}",
                              "--proxy-user", "barney:right", url], capture_output=True, timeout=30).stdout
        return int(out)

    assert from_address("127.0.0.2") == 200
    assert from_address("127.0.0.3") == 403
    if not strict:
        # The user's addresses were all forgotten: it starts afresh.
        assert from_address("127.0.0.3") == 200
        return
    # Only the refused address was forgotten: 127.0.0.2 still counts until
    # authenticate_ip_ttl has passed (on the proxy's clock, moved; a slow
    # machine has tens of seconds).
    assert from_address("127.0.0.3") == 403
    move(110)
    assert from_address("127.0.0.3") == 200


# ---- secrets -----------------------------------------------------------------------------

def test_no_password_or_credentials_in_cache_log_or_reports(quarn_factory, origin):
    q = proxy(quarn_factory, pwfile, extra=["debug_options ALL,9"])
    url = f"http://127.0.0.1:{origin.port}/x"
    assert curl(q, url, "--proxy-user", f"fred:{PASSWORD}")[0] == 200
    assert curl(q, url, "--proxy-user", "fred:Wr0ng-Secret")[0] == 407
    assert curl(q, url, "--proxy-user", "fred:Bad\rChars")[0] == 407
    report = q.manager_report("basicauthenticator")
    assert "Basic Authenticator Statistics:" in report
    assert "requests sent: 2" in report
    texts = {"cache.log": q.read_log(), "report": report}
    for what in ("info", "mem", "active_requests", "client_list"):
        texts[what] = q.manager_report(what)
    for secret in (PASSWORD, "Wr0ng-Secret", b64(f"fred:{PASSWORD}"), b64("fred:Wr0ng-Secret"),
                   b64("fred:Bad\rChars")):
        for name, text in texts.items():
            assert secret not in text, (secret, name)


# ---- wbbasic against the stand-in winbind daemon ---------------------------------------------

WINBINDD_STANDIN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "helpers", "winbindd_standin.py")


def test_wbbasic_behind_auth_param(quarn_factory, origin):
    """The stand-in daemon listens where wbbasic looks, /tmp/.winbindd, in a
    mount namespace of its own with an overlay on /tmp: the server runs in
    that namespace too, and its logs are read through the daemon's view."""
    q = proxy(quarn_factory, lambda q: os.path.join(BUILD_DIR, "helpers", "wbbasic"), start=False)
    daemon = subprocess.Popen(["unshare", "-m", "/usr/bin/python3", WINBINDD_STANDIN,
                               '{"users": {"fred": "Password"}}'],
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
    try:
        assert daemon.stdout.readline() == b"ready\n"
        wrapper = os.path.join(q.dir, "in-namespace.sh")
        with open(wrapper, "w") as f:
            f.write(f'#!/bin/sh\nexec nsenter --mount=/proc/{daemon.pid}/ns/mnt -- {q.binary} "$@"\n')
        os.chmod(wrapper, 0o755)
        q.binary = wrapper
        view = f"/proc/{daemon.pid}/root"
        q.cache_log = view + q.cache_log
        q.access_log = view + q.access_log
        q.start()
        url = f"http://127.0.0.1:{origin.port}/x"
        assert curl(q, url, "--proxy-user", "fred:Password")[0] == 200
        assert curl(q, url, "--proxy-user", "fred:wrong")[0] == 407
        assert access_lines(q, 2)[0].split()[7] == "fred"
        q.kill()
    finally:
        daemon.kill()
        daemon.wait()
