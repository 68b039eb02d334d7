"""Digest proxy authentication through quarn with the built `digestfile`
helper: curl's --proxy-digest, and a raw client of our own for what curl
never sends (replayed and skipped nonce counts, nonces the proxy never
issued, headers without qop, POSTs digested as GET, malformed values).
Also the nextnonce a nonce's last use earns, the "digestauthenticator"
report, scripted helpers that answer badly, and that no password or
digest value reaches cache.log at full debug."""

import hashlib
import os
import re
import subprocess

import pytest

from conftest import BUILD_DIR, split_reply
from origins import ScriptedServer

DIGESTFILE = os.path.join(BUILD_DIR, "helpers", "digestfile")
PWFILECHECK = os.path.join(BUILD_DIR, "helpers", "pwfilecheck")
REALM = "digest test realm"
USER, PASSWORD = "alice", "wonder-pw-5521"


def md5(text):
    return hashlib.md5(text.encode() if isinstance(text, str) else text).hexdigest()


def digest_response(nonce, nc, method, uri, password=PASSWORD, user=USER, realm=REALM, cnonce="0a4f113b",
                    qop="auth", algorithm="MD5"):
    ha1 = md5(f"{user}:{realm}:{password}")
    if algorithm.lower() == "md5-sess":
        ha1 = md5(bytes.fromhex(ha1) + f":{nonce}:{cnonce}".encode())
    ha2 = md5(f"{method}:{uri}")
    return md5(f"{ha1}:{nonce}:{nc}:{cnonce}:{qop}:{ha2}")


@pytest.fixture
def origin():
    s = ScriptedServer(reply=b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\nok\n")
    yield s
    s.stop()


def write_file(q, name, text, mode=0o644):
    path = os.path.join(q.dir, name)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)
    return path


def digest_proxy(quarn_factory, *extra, helper=None, children=2, schemes=("digest",)):
    """A proxy that lets only authenticated users through (the cache manager
    is open, so that the helper report can be read). helper: the text of a
    program run instead of digestfile, with a file it may log to (q.lines)."""
    q = quarn_factory(config=["dns_nameservers 127.0.0.1", "acl all src 0/0", "acl manager proto cache_object",
                              "http_access allow manager"])
    passwords = write_file(q, "digest.pw", f"{USER}:{PASSWORD}\nbob:builder\n")
    program = f"{DIGESTFILE} {passwords}"
    if helper:
        q.lines = write_file(q, "lines.txt", "", 0o666)
        program = f"{write_file(q, 'helper.py', helper, 0o755)} {q.lines}"
    lines = []
    for scheme in schemes:
        if scheme == "basic":
            basic_pw = os.path.join(q.dir, "basic.pw")
            subprocess.run(["htpasswd", "-cbB", basic_pw, USER, PASSWORD], check=True, capture_output=True)
            os.chmod(basic_pw, 0o644)
            lines += [f"auth_param basic program {PWFILECHECK} {basic_pw}", f"auth_param basic realm {REALM}"]
        else:
            lines += [f"auth_param digest program {program}", f"auth_param digest children {children}",
                      f"auth_param digest realm {REALM}"]
    q.add_config(*lines, *extra, "acl users proxy_auth REQUIRED", "http_access allow users",
                 "http_access deny all")
    return q.start()


def report_count(q, label="requests sent"):
    body = q.manager_report("digestauthenticator")
    return int(re.search(label + r": (\d+)", body).group(1))


def challenge_of(fields):
    value = fields.get("proxy-authenticate", "")
    assert value.startswith("Digest "), value
    return dict(re.findall(r'(\w+)="?([^",]*)"?', value[len("Digest "):]))


def raw(q, url, header=None, method="GET", body=b""):
    head = f"{method} {url} HTTP/1.0\r\n"
    if header is not None:
        head += f"Proxy-Authorization: {header}\r\n"
    if body:
        head += f"Content-Length: {len(body)}\r\n"
    return split_reply(q.exchange((head + "\r\n").encode() + body))


def new_nonce(q, url):
    status, fields, _ = raw(q, url)
    assert status == 407
    return challenge_of(fields)["nonce"]


def digest_header(nonce, count, url, method="GET", password=PASSWORD, response_method=None, omit=(), **override):
    """A Digest credentials header for nonce at count (an int); items named
    in omit are left out, override replaces the text of an item."""
    ncs = f"{count:08x}"
    items = {
        "username": f'"{USER}"', "realm": f'"{REALM}"', "nonce": f'"{nonce}"', "uri": f'"{url}"',
        "qop": "auth", "nc": ncs, "cnonce": '"0a4f113b"',
        "response": '"%s"' % digest_response(nonce, ncs, response_method or method, url, password),
    }
    items.update(override)
    return "Digest " + ", ".join(f"{k}={v}" for k, v in items.items() if k not in omit)


def test_curl_digest_gets_through_and_is_logged_by_name(quarn_factory, origin):
    q = digest_proxy(quarn_factory)
    url = f"http://127.0.0.1:{origin.port}/doc"
    status, fields, _ = curl_digest(q, url, f"{USER}:{PASSWORD}")
    assert status == 200
    assert len(origin.received) == 1
    # The credentials are the proxy's: they are not passed on.
    assert b"proxy-authorization" not in origin.received[0].head.lower()
    with open(q.access_log) as f:
        assert re.search(rf"\bGET {re.escape(url)} {USER} ", f.read())
    assert report_count(q) == 1
    # HA1 is known now: a second request asks no helper.
    assert curl_digest(q, url, f"{USER}:{PASSWORD}")[0] == 200
    assert report_count(q) == 1


def curl_digest(q, url, userpass, *extra):
    out = subprocess.run(["curl", "-s", "-i", "--max-time", "20", "-x", f"http://127.0.0.1:{q.http_port}",
                          "--proxy-digest", "--proxy-user", userpass, *extra, url],
                         capture_output=True, timeout=30).stdout
    # curl prints the 407 it answered before the final reply.
    return split_reply(out[out.rfind(b"HTTP/1."):])


def test_wrong_password_asks_the_helper_twice_then_refuses(quarn_factory, origin):
    q = digest_proxy(quarn_factory)
    status, _, body = curl_digest(q, f"http://127.0.0.1:{origin.port}/doc", f"{USER}:not-the-password")
    assert status == 407
    assert b"Incorrect password" in body
    # The first mismatch may come from a password changed since HA1 was
    # learnt; the helper is asked again before the request fails.
    assert report_count(q) == 2
    assert origin.received == []
    # The refused user is named in the access log.
    with open(q.access_log) as f:
        assert re.search(rf"TCP_DENIED/407 .* {USER} ", f.read())


@pytest.mark.parametrize("strict, steps", [
    # (nonce count sent, status, stale in the challenge when refused)
    ("off", [(1, 200, None), (2, 200, None), (2, 407, "true"), (3, 407, "true")]),
    ("off", [(1, 200, None), (3, 200, None), (4, 200, None)]),
    ("on", [(1, 200, None), (3, 407, "true")]),
    ("on", [(1, 200, None), (2, 200, None), (1, 407, "true")]),
])
def test_nonce_counts(quarn_factory, origin, strict, steps):
    q = digest_proxy(quarn_factory, f"auth_param digest nonce_strictness {strict}")
    url = f"http://127.0.0.1:{origin.port}/n"
    nonce = new_nonce(q, url)
    for nc, want, stale in steps:
        status, fields, _ = raw(q, url, digest_header(nonce, nc, url))
        assert status == want, (nc, status)
        if stale:
            challenge = challenge_of(fields)
            assert challenge["stale"] == stale
            assert challenge["nonce"] != nonce


@pytest.mark.parametrize("case", ["foreign nonce", "no qop", "qop auth-int", "short response", "no username",
                                  "bad algorithm", "nc of 7 digits", "nc of 9 digits", "unclosed quote",
                                  "control in username", "control in realm"])
def test_malformed_or_foreign_credentials_are_challenged_afresh(quarn_factory, origin, case):
    q = digest_proxy(quarn_factory)
    url = f"http://127.0.0.1:{origin.port}/m"
    nonce = new_nonce(q, url)
    header = {
        # A well-formed nonce of the proxy's format that it never issued.
        "foreign nonce": lambda: digest_header("AAAAAAAAAAAAAAAA", 1, url),
        "no qop": lambda: digest_header(nonce, 1, url, omit=("qop",)),
        "qop auth-int": lambda: digest_header(nonce, 1, url, qop="auth-int"),
        "short response": lambda: digest_header(nonce, 1, url, response='"0123456789abcdef"'),
        "no username": lambda: digest_header(nonce, 1, url, omit=("username",)),
        "bad algorithm": lambda: digest_header(nonce, 1, url, algorithm="SHA"),
        "nc of 7 digits": lambda: digest_header(nonce, 1, url, nc="0000001"),
        "nc of 9 digits": lambda: digest_header(nonce, 1, url, nc="000000001"),
        "unclosed quote": lambda: digest_header(nonce, 1, url, response='"' + "0" * 32),
        # Other controls never pass the request parser; a tab does.
        "control in username": lambda: digest_header(nonce, 1, url, username=f'"{USER}\tx"'),
        "control in realm": lambda: digest_header(nonce, 1, url, realm=f'"{REALM}\tx"'),
    }[case]()
    status, fields, _ = raw(q, url, header)
    assert status == 407
    assert challenge_of(fields)["stale"] == "false"
    assert origin.received == []
    # Nothing of it went to a helper.
    assert report_count(q) == 0
    # The same nonce with good credentials still works: the refusal spent nothing.
    if case != "foreign nonce":
        assert raw(q, url, digest_header(nonce, 1, url))[0] == 200


def test_a_user_too_long_for_a_helper_line_fails_without_one(quarn_factory, origin):
    q = digest_proxy(quarn_factory, "request_header_max_size 64 KB")
    url = f"http://127.0.0.1:{origin.port}/long"
    nonce = new_nonce(q, url)
    status, _, _ = raw(q, url, digest_header(nonce, 1, url, username='"%s"' % ("u" * 9000)))
    assert status == 407
    assert report_count(q) == 0


def test_nextnonce_is_offered_at_the_last_count_and_works(quarn_factory, origin):
    q = digest_proxy(quarn_factory, "auth_param digest nonce_max_count 50")
    url = f"http://127.0.0.1:{origin.port}/c"
    nonce = new_nonce(q, url)
    for nc in range(1, 49):
        status, fields, _ = raw(q, url, digest_header(nonce, nc, url))
        assert status == 200
        assert "proxy-authentication-info" not in fields, nc
    status, fields, _ = raw(q, url, digest_header(nonce, 49, url))
    assert status == 200
    m = re.fullmatch(r'nextnonce="([^"]+)"', fields.get("proxy-authentication-info", ""))
    assert m, fields
    next_nonce = m.group(1)
    assert next_nonce != nonce
    assert raw(q, url, digest_header(next_nonce, 1, url))[0] == 200
    # Tied to alice: nobody else may take it over.
    bob = digest_header(next_nonce, 2, url, username='"bob"',
                        response='"%s"' % digest_response(next_nonce, "00000002", "GET", url, "builder", user="bob"))
    assert raw(q, url, bob)[0] == 407


@pytest.mark.parametrize("workaround, want", [("off", 407), ("on", 200)])
def test_post_digested_as_get(quarn_factory, origin, workaround, want):
    q = digest_proxy(quarn_factory, f"auth_param digest post_workaround {workaround}")
    url = f"http://127.0.0.1:{origin.port}/p"
    nonce = new_nonce(q, url)
    header = digest_header(nonce, 1, url, method="POST", response_method="GET")
    status, _, _ = raw(q, url, header, method="POST", body=b"a=1")
    assert status == want
    if want == 200:
        assert origin.received[0].head.startswith(b"POST /p ")
        assert "Digest POST bug detected from 127.0.0.1 using '-'" in q.read_log()
    # A POST digested as POST is fine either way.
    nonce = new_nonce(q, url)
    assert raw(q, url, digest_header(nonce, 1, url, method="POST"), method="POST", body=b"a=1")[0] == 200


def test_md5_sess(quarn_factory, origin):
    q = digest_proxy(quarn_factory)
    url = f"http://127.0.0.1:{origin.port}/s"
    nonce = new_nonce(q, url)
    ncs = "00000001"
    response = digest_response(nonce, ncs, "GET", url, algorithm="MD5-sess")
    assert raw(q, url, digest_header(nonce, 1, url, algorithm="MD5-sess", response=f'"{response}"'))[0] == 200


# Answers by the user name: "empty" an empty line, "nothex" 32 characters
# that are no hex digits, "err" an ERR with a text, "die" nothing (it exits);
# anyone else gets the HA1 of the password "pw". Every line read is logged.
HELPER = r'''#!/usr/bin/python3 -u
import hashlib, sys
log = sys.argv[1]
for line in sys.stdin:
    with open(log, "a") as f:
        f.write(line)
    user, _, realm = line.rstrip("\n").strip('"').partition('":"')
    if user == "empty":
        print("")
    elif user == "nothex":
        print("zz" * 16)
    elif user == "err":
        print("ERR <b>account locked</b>")
    elif user == "die":
        sys.exit(0)
    else:
        print(hashlib.md5(f"{user}:{realm}:pw".encode()).hexdigest().upper())
'''


@pytest.mark.parametrize("user, message", [
    ("empty", None), ("nothex", None), ("die", None), ("err", b"&lt;b&gt;account locked&lt;/b&gt;"),
])
def test_helper_answers_that_fail_the_request(quarn_factory, origin, user, message):
    # Five processes: two dying within 30 s of the start must not look like a crash loop.
    q = digest_proxy(quarn_factory, helper=HELPER, children=5)
    url = f"http://127.0.0.1:{origin.port}/h"

    def attempt():
        nonce = new_nonce(q, url)
        ncs = "00000001"
        response = digest_response(nonce, ncs, "GET", url, "pw", user=user)
        return raw(q, url, digest_header(nonce, 1, url, username=f'"{user}"', response=f'"{response}"'))

    status, _, body = attempt()
    assert status == 407
    if message:
        assert message in body
    assert origin.received == []
    # Nothing was learnt: the next request asks again.
    assert attempt()[0] == 407
    with open(q.lines) as f:
        assert f.read().splitlines() == [f'"{user}":"{REALM}"'] * 2


def test_upper_case_ha1_from_a_helper_is_taken(quarn_factory, origin):
    q = digest_proxy(quarn_factory, helper=HELPER)
    status, _, _ = curl_digest(q, f"http://127.0.0.1:{origin.port}/u", "carol:pw")
    assert status == 200


def test_report(quarn_factory, origin):
    q = digest_proxy(quarn_factory)
    assert curl_digest(q, f"http://127.0.0.1:{origin.port}/r", f"{USER}:{PASSWORD}")[0] == 200
    body = q.manager_report("digestauthenticator")
    assert body.startswith("Digest Authenticator Statistics:\n")
    assert f"program: {DIGESTFILE}\n" in body
    assert "number running: 2 of 2\n" in body
    assert "replies received: 1\n" in body


def test_no_secret_reaches_the_logs_at_full_debug(quarn_factory, origin):
    q = digest_proxy(quarn_factory, "debug_options ALL,9", "log_mime_hdrs on")
    url = f"http://127.0.0.1:{origin.port}/secret"
    assert curl_digest(q, url, f"{USER}:{PASSWORD}")[0] == 200
    assert curl_digest(q, url, f"{USER}:wrong-{PASSWORD}")[0] == 407
    nonce = new_nonce(q, url)
    header = digest_header(nonce, 1, url)
    assert raw(q, url, header)[0] == 200
    response = re.search(r'response="(\w+)"', header).group(1)
    ha1 = md5(f"{USER}:{REALM}:{PASSWORD}")
    report = q.manager_report("digestauthenticator")
    q.stop()
    with open(q.access_log) as f:
        access = f.read()
    # The log did follow the exchanges.
    assert f"user '{USER}' validated OK" in q.read_log()
    for text in (q.read_log(), access, report):
        for secret in (PASSWORD, ha1, response):
            assert secret.lower() not in text.lower()


def test_anyauth_prefers_digest_when_basic_is_offered_too(quarn_factory, origin):
    q = digest_proxy(quarn_factory, schemes=("basic", "digest"))
    url = f"http://127.0.0.1:{origin.port}/any"
    status, fields, _ = raw(q, url)
    assert status == 407
    out = subprocess.run(["curl", "-s", "-i", "--max-time", "20", "-x", f"http://127.0.0.1:{q.http_port}",
                          "--proxy-anyauth", "--proxy-user", f"{USER}:{PASSWORD}", url],
                         capture_output=True, timeout=30).stdout
    assert split_reply(out[out.rfind(b"HTTP/1."):])[0] == 200
    # curl took the stronger scheme.
    assert report_count(q) == 1
