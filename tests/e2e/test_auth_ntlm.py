"""NTLM proxy authentication through quarn: the handshake bound to one
client connection with curl --proxy-ntlm and with a raw client of our own,
against the built ntlmfake (wrapped by a scripted helper that logs every
line and misbehaves on request), ntlmdc against Samba in a private domain,
and wbntlm against the stand-in winbind daemon."""

import json
import os
import re
import signal
import socket
import subprocess
import sys

import pytest

from conftest import BUILD_DIR
from origins import ScriptedServer
from waiting import wait_until

HELPER_TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "helpers")
sys.path.insert(0, HELPER_TESTS)
from ntlmmsg import authenticate, b64, negotiate, read_challenge  # noqa: E402
from smbdomain import samba_domain  # noqa: E402

HELPERS = os.path.join(BUILD_DIR, "helpers")
NTLMFAKE = os.path.join(HELPERS, "ntlmfake")
ORIGIN_REPLY = b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\nok\n"
# The start of every base64 NTLMSSP message ("NTLMSSP\0" encoded).
NTLMSSP_B64 = "TlRMTVNTUA"

# A helper of the tests' own in front of ntlmfake: every line it reads is
# logged as "pid command answer-word line-length"; the mode says which
# questions it answers itself:
#   plain         none: ntlmfake answers everything
#   bh-first-yr   the process that gets the first YR of all answers BH to
#                 every YR (the others: ntlmfake)
#   bh-yr         BH to every YR
#   die-first-yr  the process that gets the first YR of all exits instead
#   bh-kk         BH with a text to every KK
#   unknown-kk    an unknown word to every KK
SCRIPTED = r'''#!/usr/bin/python3 -u
import os, subprocess, sys
log_path, tokens, mode, fake = sys.argv[1:5]
real = subprocess.Popen([fake], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)

def first(name):
    try:
        os.close(os.open(os.path.join(tokens, name), os.O_CREAT | os.O_EXCL | os.O_WRONLY))
        return True
    except FileExistsError:
        return False

def log(cmd, answer, size):
    with open(log_path, "a") as f:
        f.write(f"{os.getpid()} {cmd} {answer} {size}\n")

refuser = False
for line in sys.stdin:
    cmd = line[:2].upper()
    if mode == "die-first-yr" and cmd == "YR" and first("dead"):
        log(cmd, "--", len(line))
        os._exit(1)
    if mode == "bh-first-yr" and cmd == "YR" and (refuser or first("refuser")):
        refuser = True
        answer = "BH no challenge today"
    elif mode == "bh-yr" and cmd == "YR":
        answer = "BH no challenge today"
    elif mode == "bh-kk" and cmd == "KK":
        answer = "BH helper fell over"
    elif mode == "unknown-kk" and cmd == "KK":
        answer = "XX what is this"
    else:
        real.stdin.write(line)
        answer = real.stdout.readline().rstrip("\n")
    log(cmd, answer[:2], len(line))
    sys.stdout.write(answer + "\n")
'''


class HelperLog:
    """The scripted helper's log: (pid, command, answer word, line length)."""

    def __init__(self, path):
        self.path = path

    def entries(self):
        with open(self.path) as f:
            return [(int(p), c, a, int(n)) for p, c, a, n in (line.split() for line in f)]

    def commands(self, cmd):
        return [e for e in self.entries() if e[1] == cmd]


@pytest.fixture
def origin():
    s = ScriptedServer(reply=ORIGIN_REPLY)
    yield s
    s.stop()


def ntlm_proxy(quarn_factory, mode=None, children=2, extra=(), debug=None, program=NTLMFAKE, start=True):
    """A proxy that lets NTLM-authenticated users through, with ntlmfake
    (behind the scripted helper when mode is given) or another program."""
    q = quarn_factory()
    if mode is not None:
        script = os.path.join(q.dir, "scripted.py")
        with open(script, "w") as f:
            f.write(SCRIPTED)
        os.chmod(script, 0o755)
        tokens = os.path.join(q.dir, "tokens")
        os.mkdir(tokens)
        os.chmod(tokens, 0o777)
        q.helper_log = HelperLog(os.path.join(q.dir, "helper.log"))
        open(q.helper_log.path, "w").close()
        os.chmod(q.helper_log.path, 0o666)
        program = f"{script} {q.helper_log.path} {tokens} {mode} {NTLMFAKE}"
    q.add_config("dns_nameservers 127.0.0.1", "acl all src 0/0", "acl manager proto cache_object",
                 "http_access allow manager", f"auth_param ntlm program {program}",
                 f"auth_param ntlm children {children}", *extra, "acl auth proxy_auth REQUIRED",
                 "http_access allow auth", "http_access deny all", *([f"debug_options {debug}"] if debug else []))
    return q.start() if start else q


def run_inside(q, enter):
    """Makes q start under the command words enter (nsenter into a test's
    namespaces), so that its helpers run there too."""
    wrapper = os.path.join(q.dir, "in-namespace.sh")
    with open(wrapper, "w") as f:
        f.write(f'#!/bin/sh\nexec {" ".join(enter)} {q.binary} "$@"\n')
    os.chmod(wrapper, 0o755)
    q.binary = wrapper


class Client:
    """One client connection speaking HTTP/1.0 requests through the proxy."""

    def __init__(self, port, host="127.0.0.1"):
        self.sock = socket.create_connection((host, port), timeout=20)
        self.pending = b""

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed")
        self.pending += chunk

    def request(self, url, auth=None, keepalive=True, scheme="NTLM"):
        """Sends a GET and reads its reply: (status, [(name, value)], body)."""
        head = f"GET {url} HTTP/1.0\r\n"
        if keepalive:
            head += "Proxy-Connection: keep-alive\r\n"
        if auth is not None:
            head += f"Proxy-Authorization: {scheme} {auth}\r\n"
        self.sock.sendall((head + "\r\n").encode())
        while b"\r\n\r\n" not in self.pending:
            self._fill()
        head, self.pending = self.pending.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        fields = [(n.strip().lower(), v.strip()) for n, _, v in (line.partition(":") for line in lines[1:])]
        length = int(dict(fields).get("content-length", "0"))
        while len(self.pending) < length:
            self._fill()
        body, self.pending = self.pending[:length], self.pending[length:]
        return int(lines[0].split()[1]), fields, body

    def closed(self, timeout=30):
        """Whether the proxy closes the connection (within timeout)."""
        self.sock.settimeout(timeout)
        try:
            return self.sock.recv(1) == b""
        except socket.timeout:
            return False
        except ConnectionResetError:
            return True

    def close(self):
        self.sock.close()


def challenges(fields):
    return [v for n, v in fields if n == "proxy-authenticate"]


def negotiate_on(c, url):
    """Sends the negotiate message; returns the challenge's base64 blob."""
    status, fields, _ = c.request(url, b64(negotiate()))
    assert status == 407
    offered = challenges(fields)
    assert len(offered) == 1 and offered[0].startswith("NTLM "), offered
    return offered[0][5:]


def answer(user=b"fred", domain=b"", lm=b"\0" * 24, host=b"WS"):
    return b64(authenticate(domain=domain, user=user, lm=lm, host=host))


def access_users(q, count):
    """The user column of the access log once it has count lines."""
    return [line.split()[7] for line in q.access_lines(count)]


# ---- the handshake --------------------------------------------------------

def test_curl_authenticates_and_the_user_is_logged(quarn_factory, origin):
    q = ntlm_proxy(quarn_factory)
    out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "20", "--proxy-ntlm",
                          "-U", "fred:secret", "-x", f"http://127.0.0.1:{q.http_port}",
                          f"http://127.0.0.1:{origin.port}/curl"], capture_output=True, text=True, timeout=30)
    assert out.stdout == "200"
    assert access_users(q, 2)[-1] == "lifelesswks\\fred"


def test_handshake_is_bound_to_the_connection(quarn_factory, origin):
    q = ntlm_proxy(quarn_factory)
    url = f"http://127.0.0.1:{origin.port}/"
    # Without credentials: "NTLM" alone, and the connection closes.
    first = Client(q.http_port)
    status, fields, _ = first.request(url + "a")
    assert status == 407
    assert challenges(fields) == ["NTLM"]
    assert dict(fields)["proxy-connection"] == "close"
    assert first.closed()
    # The negotiate message gets the challenge on a connection kept open.
    c = Client(q.http_port)
    status, fields, _ = c.request(url + "b", b64(negotiate()))
    assert status == 407
    offered = challenges(fields)
    assert len(offered) == 1 and offered[0].startswith("NTLM ")
    assert read_challenge(offered[0][5:])["type"] == 2
    assert dict(fields)["proxy-connection"] == "keep-alive"
    assert c.request(url + "c", answer())[0] == 200
    # Later requests on the connection need no header.
    assert c.request(url + "d")[0] == 200
    assert access_users(q, 4)[-2:] == ["lifelesswks\\fred"] * 2
    c.close()
    # Another connection starts over.
    assert Client(q.http_port).request(url + "e")[0] == 407


def test_only_keep_alive_requests_are_offered_ntlm(quarn_factory, origin, scratch):
    pwfile = os.path.join(scratch, "passwd")
    open(pwfile, "w").close()
    os.chmod(pwfile, 0o644)
    q = ntlm_proxy(quarn_factory, extra=[f"auth_param basic program {HELPERS}/pwfilecheck {pwfile}",
                                         "auth_param basic realm here"])
    url = f"http://127.0.0.1:{origin.port}/"
    status, fields, _ = Client(q.http_port).request(url, keepalive=False)
    assert status == 407
    assert challenges(fields) == ['Basic realm="here"']
    status, fields, _ = Client(q.http_port).request(url)
    assert challenges(fields) == ["NTLM", 'Basic realm="here"']


def test_closing_between_challenge_and_validation_frees_the_helper(quarn_factory, origin):
    q = ntlm_proxy(quarn_factory, children=1)
    url = f"http://127.0.0.1:{origin.port}/"
    for _ in range(3):
        c = Client(q.http_port)
        negotiate_on(c, url)
        c.close()
    # The one process serves the next client at once.
    c = Client(q.http_port)
    negotiate_on(c, url)
    assert c.request(url, answer())[0] == 200
    report = q.manager_report("ntlmauthenticator")
    assert report.startswith("NTLM Authenticator Statistics:\n")
    assert "number running: 1 of 1\n" in report
    row = [line for line in report.splitlines() if re.match(r"\s+1\t", line)]
    assert len(row) == 1 and "R" not in row[0].split("\t")[4], report


# ---- misbehaving helpers ------------------------------------------------------

def test_bh_to_a_challenge_request_goes_to_another_process(quarn_factory, origin):
    q = ntlm_proxy(quarn_factory, mode="bh-first-yr", children=2)
    url = f"http://127.0.0.1:{origin.port}/"
    c = Client(q.http_port)
    negotiate_on(c, url)
    assert c.request(url, answer())[0] == 200
    (refuser, _, bh, _), (other, _, tt, _), (validator, kk, af, _) = q.helper_log.entries()
    assert (bh, tt, kk, af) == ("BH", "TT", "KK", "AF")
    assert refuser != other == validator
    q.wait_for_log("Error obtaining challenge from helper")


def test_every_process_answering_bh_fails_the_client_once(quarn_factory, origin):
    q = ntlm_proxy(quarn_factory, mode="bh-yr", children=3)
    url = f"http://127.0.0.1:{origin.port}/"
    c = Client(q.http_port)
    status, fields, _ = c.request(url, b64(negotiate()))
    assert status == 407 and challenges(fields) == ["NTLM"]
    assert c.closed()
    # The request is over, and no line is out or waiting: nothing goes on
    # asking.
    q.access_lines(1)
    report = q.manager_report("ntlmauthenticator")
    assert "requests sent: 3\n" in report and "queue length: 0\n" in report, report
    assert not [l for l in report.splitlines() if re.match(r"\s+\d+\t", l) and "B" in l.split("\t")[4]], report
    asked = q.helper_log.commands("YR")
    assert len(asked) == 3 and len({pid for pid, *_ in asked}) == 3
    assert Client(q.http_port).request(url)[0] == 407  # still serving


def test_a_process_dying_on_the_challenge_request_is_replaced_by_another(quarn_factory, origin):
    q = ntlm_proxy(quarn_factory, mode="die-first-yr", children=4)
    url = f"http://127.0.0.1:{origin.port}/"
    c = Client(q.http_port)
    negotiate_on(c, url)
    assert c.request(url, answer())[0] == 200
    (dead, _, died, _), (other, _, tt, _) = q.helper_log.entries()[:2]
    assert (died, tt) == ("--", "TT") and dead != other
    q.wait_for_log("exited")


@pytest.mark.parametrize("mode, logged", [
    ("bh-kk", "Error validating user via NTLM. Error returned 'helper fell over'"),
    ("unknown-kk", "Unsupported helper response"),
    ("plain", "exited"),  # the process is killed between challenge and answer
])
def test_validation_failures_challenge_again_and_the_server_stays(quarn_factory, origin, mode, logged):
    q = ntlm_proxy(quarn_factory, mode=mode, children=4)
    url = f"http://127.0.0.1:{origin.port}/"
    c = Client(q.http_port)
    negotiate_on(c, url)
    if mode == "plain":
        (pid, _, _, _), = q.helper_log.commands("YR")
        os.kill(pid, signal.SIGKILL)
        q.wait_for_log("exited")
    status, fields, _ = c.request(url, answer())
    assert status == 407 and challenges(fields) == ["NTLM"]
    assert c.closed()
    q.wait_for_log(logged)
    assert q.running()
    if mode == "plain":
        c = Client(q.http_port)
        negotiate_on(c, url)
        assert c.request(url, answer())[0] == 200


@pytest.mark.parametrize("where, blob, sent", [
    ("negotiate", "TlRM!TVNT", False),
    ("negotiate", "TlRM\tTVNT", False),
    ("authenticate", "AAAA" * 2046 + "AAA", True),  # "KK " + blob + newline: 8191 bytes
    ("authenticate", "AAAA" * 2047, False),
    ("authenticate", "bad*blob", False),
], ids=["negotiate-bang", "negotiate-tab", "authenticate-8191", "authenticate-8192", "authenticate-star"])
def test_blobs_reach_the_helper_only_as_base64_and_whole(quarn_factory, origin, where, blob, sent):
    q = ntlm_proxy(quarn_factory, mode="plain", children=1, extra=["auth_param ntlm use_ntlm_negotiate on"])
    url = f"http://127.0.0.1:{origin.port}/"
    c = Client(q.http_port)
    if where == "authenticate":
        negotiate_on(c, url)
    status, fields, _ = c.request(url, blob)
    assert status == 407 and challenges(fields) == ["NTLM"]
    cmd = "YR" if where == "negotiate" else "KK"
    lengths = [n for _, _, _, n in q.helper_log.commands(cmd)]
    assert lengths == ([3 + len(blob) + 1] if sent else [])


# ---- challenge reuse --------------------------------------------------------------

@pytest.mark.parametrize("reuses, negotiate_too, same_as_first", [
    (2, False, [True, True, False]),
    (0, False, [False, False, False]),
    (2, True, [False, False, False]),  # the helper sees each negotiate message: no reuse
])
def test_challenge_reuse_with_one_process(quarn_factory, origin, reuses, negotiate_too, same_as_first):
    q = ntlm_proxy(quarn_factory, mode="plain", children=1,
                   extra=[f"auth_param ntlm max_challenge_reuses {reuses}",
                          "auth_param ntlm max_challenge_lifetime 60 seconds",
                          f"auth_param ntlm use_ntlm_negotiate {'on' if negotiate_too else 'off'}"])
    if negotiate_too:
        q.wait_for_log("challenge reuses incompatible with use_ntlm_negotiate. Disabling challenge reuse")
    url = f"http://127.0.0.1:{origin.port}/"
    nonces = []
    # The second client repeats the first one's answer word for word.
    for user in (b"fred", b"fred", b"barney", b"wilma"):
        c = Client(q.http_port)
        nonces.append(read_challenge(negotiate_on(c, url))["nonce"])
        assert c.request(url, answer(user))[0] == 200
        c.close()
    assert [n == nonces[0] for n in nonces[1:]] == same_as_first
    asked = [cmd for _, cmd, _, _ in q.helper_log.entries()]
    if same_as_first[0]:
        # fred's repeated answer to the same challenge is known without a helper.
        assert asked == ["YR", "KK", "KK", "YR", "KK"]
    else:
        assert asked == ["YR", "KK"] * 4
    assert access_users(q, 8)[1::2] == ["lifelesswks\\" + u for u in ("fred", "fred", "barney", "wilma")]


def test_cached_answers_are_told_apart_by_the_whole_message(quarn_factory, origin):
    q = ntlm_proxy(quarn_factory, mode="plain", children=1,
                   extra=["auth_param ntlm max_challenge_reuses 3",
                          "auth_param ntlm max_challenge_lifetime 60 seconds"])
    url = f"http://127.0.0.1:{origin.port}/"
    # Two answers alike in their first 800 base64 characters (ntlmfake reads
    # the user from the start of the message and accepts both).
    first, second = (answer(host=b"W" * 600 + end) for end in (b"1", b"2"))
    assert first[:800] == second[:800]
    for blob in (first, second, first):
        c = Client(q.http_port)
        negotiate_on(c, url)
        assert c.request(url, blob)[0] == 200
        c.close()
    assert [cmd for _, cmd, _, _ in q.helper_log.entries()] == ["YR", "KK", "KK"]


# ---- secrets ------------------------------------------------------------------------

def test_no_handshake_blob_in_logs_or_reports(quarn_factory, origin):
    q = ntlm_proxy(quarn_factory, debug="ALL,9")
    url = f"http://127.0.0.1:{origin.port}/"
    c = Client(q.http_port)
    challenge = negotiate_on(c, url)
    secret = answer(lm=bytes(range(24)))
    assert c.request(url, secret)[0] == 200
    report = q.manager_report("ntlmauthenticator")
    c.close()
    q.stop()
    texts = {"cache.log": q.read_log(), "stderr": q.stderr(), "report": report}
    with open(q.access_log) as f:
        texts["access.log"] = f.read()
    for name, text in texts.items():
        for blob in (NTLMSSP_B64, challenge, secret, b64(negotiate())):
            assert blob not in text, (name, blob[:20])
    assert "lifelesswks\\fred" in texts["access.log"]


# ---- the domain helpers ------------------------------------------------------------

def curl_ntlm(argv_prefix, q, url, user):
    out = subprocess.run([*argv_prefix, "curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "20",
                          "--proxy-ntlm", "-U", user, "-x", f"http://127.0.0.1:{q.http_port}", url],
                         capture_output=True, text=True, timeout=30)
    return out.stdout


@pytest.fixture
def samba():
    with samba_domain() as d:
        yield d


def test_ntlmdc_against_samba(quarn_factory, samba, scratch):
    """quarn, its origin and curl all inside the private domain's network."""
    q = ntlm_proxy(quarn_factory, program=f"{HELPERS}/ntlmdc WORKGROUP/127.0.0.1", start=False)
    enter = samba.enter([])
    run_inside(q, enter)
    docroot = os.path.join(scratch, "docroot")
    os.mkdir(docroot)
    with open(os.path.join(docroot, "x"), "w") as f:
        f.write("ok\n")
    port = 8080
    web = samba.popen(["python3", "-m", "http.server", "--bind", "127.0.0.2", "--directory", docroot,
                              str(port)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    def listening():
        assert web.poll() is None
        return samba.can_connect("127.0.0.2", port)
    wait_until(listening, what="the web server")
    q.start()
    url = f"http://127.0.0.2:{port}/x"
    assert curl_ntlm(enter, q, url, "WORKGROUP\\fred:Password") == "200"
    assert curl_ntlm(enter, q, url, "WORKGROUP\\fred:wrong") == "407"
    assert "workgroup\\fred" in access_users(q, 4)


def test_wbntlm_behind_auth_param(quarn_factory, origin):
    """The stand-in winbind daemon of the helper tests listens where wbntlm
    looks, in a mount namespace of its own with an overlay on /tmp: the
    server runs there too and its logs are read through the daemon's view."""
    q = ntlm_proxy(quarn_factory, program=f"{HELPERS}/wbntlm", start=False)
    standin = os.path.join(HELPER_TESTS, "winbindd_standin.py")
    daemon = subprocess.Popen(["unshare", "-m", "/usr/bin/python3", standin,
                               json.dumps({"users": {"fred": "Password"}, "domain": "WORKGROUP"})],
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
    try:
        assert daemon.stdout.readline() == b"ready\n"
        run_inside(q, ["nsenter", f"--mount=/proc/{daemon.pid}/ns/mnt", "--"])
        view = f"/proc/{daemon.pid}/root"
        q.cache_log = view + q.cache_log
        q.access_log = view + q.access_log
        q.start()
        url = f"http://127.0.0.1:{origin.port}/wb"
        assert curl_ntlm([], q, url, "WORKGROUP\\fred:Password") == "200"
        assert curl_ntlm([], q, url, "WORKGROUP\\fred:wrong") == "407"
        assert "workgroup\\fred" in access_users(q, 4)
        q.kill()
    finally:
        daemon.kill()
        daemon.wait()
