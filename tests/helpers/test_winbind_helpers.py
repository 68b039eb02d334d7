"""The winbind helpers against a stand-in winbind daemon of the tests' own
(winbindd_standin.py), each daemon in a mount namespace of its own with its
socket where the helpers look for it."""

import json
import os
import random
import re
import subprocess
import threading

import pytest

from conftest import helper_path, run_batch
from ntlmhash import lm_response, nt_response
from ntlmmsg import authenticate, b64, negotiate, read_challenge
from waiting import wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
STANDIN = os.path.join(HERE, "winbindd_standin.py")


class Winbindd:
    """One stand-in daemon. As the ns of the helper fixtures it runs a helper
    in the daemon's mount namespace; env() and as_nobody() give variants."""

    def __init__(self, config, env=None, user=None, proc=None, requests=None):
        self.config = config
        self._env = env or {}
        self._user = user
        if proc:
            self.proc, self.requests = proc, requests
            return
        self.proc = subprocess.Popen(["unshare", "-m", "/usr/bin/python3", STANDIN, json.dumps(config)],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        assert self.proc.stdout.readline() == b"ready\n"
        self.requests = []
        threading.Thread(target=self._collect, daemon=True).start()

    def _collect(self):
        for line in self.proc.stdout:
            self.requests.append(json.loads(line))

    def env(self, **env):
        return Winbindd(self.config, env, self._user, self.proc, self.requests)

    def as_nobody(self):
        return Winbindd(self.config, self._env, "nobody", self.proc, self.requests)

    def enter(self, argv):
        prefix = ["nsenter", f"--mount=/proc/{self.proc.pid}/ns/mnt", "--"]
        if self._user:
            prefix += ["setpriv", f"--reuid={self._user}", "--regid=nogroup", "--clear-groups"]
        return prefix + ["env"] + [f"{k}={v}" for k, v in self._env.items()] + argv

    def wait_requests(self, count):
        """The requests once at least count have been collected."""
        wait_until(lambda: len(self.requests) >= count, what=lambda: f"{count} requests, {len(self.requests)} come")
        return self.requests

    def commands(self, cmd):
        return [r for r in self.requests if r["cmd"] == cmd]

    def close(self):
        self.proc.kill()
        self.proc.wait()


@pytest.fixture
def winbindd():
    made = []

    def start(**config):
        d = Winbindd(config)
        made.append(d)
        return d

    yield start
    for d in made:
        d.close()


USERS = {"fred": "Password", "sp ace": "Pass word"}
CHALLENGE = bytes.fromhex("0123456789abcdef")


def test_standin_judges_the_published_responses(winbindd):
    """The stand-in is proved before it judges: the published NTLMv1
    responses for "Password", and its own verdict on them over its socket."""
    lm, nt = lm_response("Password", CHALLENGE), nt_response("Password", CHALLENGE)
    assert lm.hex() == "98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13"
    assert nt.hex() == "67c43011f30298a2ad35ece64f16331c44bdbed927841f94"
    d = winbindd(users=USERS)
    client = """
import socket, struct, sys
def ask(lm, nt):
    r = bytearray(1304)
    struct.pack_into("=III", r, 0, 1304, 13, 1)
    r[12:20] = bytes.fromhex("0123456789abcdef")
    r[20:24] = b"fred"
    r[532:532 + len(lm)] = lm
    struct.pack_into("=H", r, 788, len(lm))
    r[790:790 + len(nt)] = nt
    struct.pack_into("=H", r, 1046, len(nt))
    s = socket.socket(socket.AF_UNIX)
    s.connect("/tmp/.winbindd/pipe")
    s.sendall(bytes(r))
    reply = b""
    while len(reply) < 1304:
        reply += s.recv(1304)
    return struct.unpack_from("=I", reply, 4)[0]
lm, nt = bytes.fromhex(sys.argv[1]), bytes.fromhex(sys.argv[2])
print(ask(lm, nt), ask(b"", nt), ask(lm, b""), ask(nt, lm), ask(b"", b""))
"""
    out = subprocess.run(d.enter(["/usr/bin/python3", "-c", client, lm.hex(), nt.hex()]), capture_output=True,
                         text=True, timeout=30)
    assert out.stdout.split() == ["1", "1", "1", "0", "0"], out.stderr


# ---- wbbasic --------------------------------------------------------------

def test_wbbasic_asks_the_daemon(winbindd, helper):
    d = winbindd(users=USERS)
    h = helper("wbbasic", [], ns=d.env(WINBINDD_DOMAIN="TESTDOM"))
    cases = [
        ("fred Password", "OK"),
        ("fred wrong", "ERR"),
        ("sp%20ace Pass%20word", "OK"),
        ("fredPassword", "ERR"),
        ("", "ERR"),
        ("fred " + "x" * 2010, "ERR"),
        ("fred " + "p" * 256, "ERR"),  # longer than the field: never sent cut short
        ("u" * 256 + " Password", "ERR"),
        ("fred Password\0tail", "ERR"),  # a NUL would cut the password short
    ]
    for line, expect in cases:
        assert h.ask(line) == expect, line[:40]
    asked = d.wait_requests(4)
    checks = d.commands(12)
    assert [(r["user"], r["password"]) for r in checks] == [("fred", "Password"), ("fred", "wrong"),
                                                           ("sp ace", "Pass word")]
    assert all(r["length"] == 1304 and r["pid"] == h.proc.pid and r["domain_env"] == "TESTDOM" for r in asked)
    assert h.finish() == 0
    assert h.stderr() == ""


def test_wbbasic_runs_as_nobody(winbindd, helper):
    d = winbindd(users=USERS)
    h = helper("wbbasic", [], ns=d.as_nobody())
    assert h.ask("fred Password") == "OK"


def test_daemon_that_hangs_up_after_each_reply_is_called_again(winbindd, helper):
    d = winbindd(users=USERS, close=True, extra=300)
    basic = helper("wbbasic", [], ns=d)
    ntlm = helper("wbntlm", [], ns=d)
    for _ in range(2):
        assert basic.ask("fred Password") == "OK"
        ch = read_challenge(ntlm.ask("YR")[3:])["nonce"]
        assert kk(ntlm, ch, "WORKGROUP", "fred", "Password") == "AF workgroup\\fred"
    # Two version checks, a domain name, then two requests of each helper:
    # every one on a connection of its own.
    connections = [r["connection"] for r in d.wait_requests(7)]
    assert len(set(connections)) == len(connections) == 7


# ---- wbntlm ---------------------------------------------------------------

def kk(h, ch, dom, user, password):
    msg = authenticate(domain=dom.encode(), user=user.encode(), lm=lm_response(password, ch),
                       nt=nt_response(password, ch))
    return h.ask("KK " + b64(msg))


def test_wbntlm_challenges_name_the_domain(winbindd, helper):
    d = winbindd(users=USERS, domain="WorkGroup")
    h = helper("wbntlm", [], ns=d)
    first, second = (read_challenge(h.ask("YR")[3:]) for _ in range(2))
    for c in (first, second):
        assert c["signature"] == b"NTLMSSP\0" and c["type"] == 2
        assert c["flags"] == 0x00418282
        assert c["target"] == b"WORKGROUP"
        assert c["target_secbuf"] == (9, 9, 40)
    assert first["nonce"] != second["nonce"]
    # The stand-in's requests are collected by a thread: wait for the
    # first helper's question before counting.
    wait_until(lambda: d.commands(27), what="the first helper's question")
    asked = len(d.commands(27))
    other = helper("wbntlm", ["OtherDom"], ns=d)
    assert read_challenge(other.ask("YR")[3:])["target"] == b"OtherDom"
    assert len(d.commands(27)) == asked  # the argument spares the question


def test_wbntlm_has_no_challenge_without_the_system_random_source(winbindd, helper):
    shim = helper_path("getrandom_fail_shim.so")
    d = winbindd(users=USERS)
    asan = os.environ.get("ASAN_OPTIONS", "")
    h = helper("wbntlm", [], ns=d.env(LD_PRELOAD=shim, ASAN_OPTIONS=asan + ":verify_asan_link_order=0"))
    # No guessable stand-in: the helper says it is broken, every time.
    assert [h.ask("YR") for _ in range(2)] == ["BH could not make a challenge"] * 2


def test_wbntlm_refuses_responses_before_its_first_challenge(winbindd, helper):
    d = winbindd(users=USERS)
    h = helper("wbntlm", [], ns=d)
    # Before any YR the helper's challenge is all zeros: answers to it may
    # have been drawn from the client by anyone.
    assert kk(h, bytes(8), "D", "fred", "Password") == "NA D\\fred auth failure because: No challenge was issued"
    ch = read_challenge(h.ask("YR")[3:])["nonce"]
    assert kk(h, ch, "D", "fred", "Password") == "AF d\\fred"
    d.wait_requests(3)
    assert [r["challenge"] for r in d.commands(13)] == [ch.hex()]


def test_wbntlm_asks_the_daemon(winbindd, helper):
    d = winbindd(users=USERS, error="Wrong password")
    h = helper("wbntlm", [], ns=d.env(WINBINDD_DOMAIN="TESTDOM"))
    ch = read_challenge(h.ask("YR")[3:])["nonce"]
    assert kk(h, ch, "WORKGROUP", "fred", "Password") == "AF workgroup\\fred"
    assert kk(h, ch, "WORKGROUP", "fred", "wrong") == \
        "NA WORKGROUP\\fred auth failure because: Authentication Failure (Wrong password)"
    nt_only = authenticate(domain=b"Dom", user=b"fred", lm=b"", nt=nt_response("Password", ch))
    assert h.ask("KK " + b64(nt_only)) == "AF dom\\fred"
    d.wait_requests(5)
    crap = d.commands(13)
    assert all(r["challenge"] == ch.hex() and r["domain_env"] == "TESTDOM" for r in crap)
    assert [(r["domain"], r["user"], r["lm_len"], r["nt_len"]) for r in crap] == \
        [("WORKGROUP", "fred", 24, 24), ("WORKGROUP", "fred", 24, 24), ("Dom", "fred", 0, 24)]
    assert crap[0]["lm"] == lm_response("Password", ch).hex() and crap[0]["lm_rest_zero"]
    assert crap[0]["nt"] == nt_response("Password", ch).hex() and crap[0]["nt_rest_zero"]


def test_wbntlm_refuses_broken_messages_by_itself(winbindd, helper):
    d = winbindd(users=USERS)
    h = helper("wbntlm", [], ns=d)
    ch = read_challenge(h.ask("YR")[3:])["nonce"]
    lm, nt = lm_response("Password", ch), nt_response("Password", ch)
    na = "NA %s auth failure because: %s"
    cases = [
        ("XX", "BH illegal request received"),
        ("KK", "BH illegal request received"),
        ("KK " + "A" * 3000, "BH illegal request received"),  # longer than the buffer
        ("KK !!!", na % ("-\\-", "Auth-format error, base64-decoding error")),
        ("KK " + b64(b"NTLMSSX\0\3\0\0\0"), na % ("-\\-", "Broken NTLM packet, missing NTLMSSP signature")),
        ("KK " + b64(negotiate()), na % ("-\\-", "Received neg-request while expecting auth packet")),
        ("KK " + b64(authenticate(msg_type=2)), na % ("-\\-", "Received challenge. Refusing to abide")),
        ("KK " + b64(authenticate(msg_type=5)), "BH Unknown authentication packet type"),
        ("KK " + b64(authenticate(domain=b"D", user=b"", lm=lm, nt=nt)), na % ("D\\-", "No username in request")),
        # A user buffer pointing past the bytes decoded is no user.
        ("KK " + b64(authenticate(domain=b"D", user=(4, 500), lm=lm, nt=nt)), na % ("D\\-", "No username in request")),
        ("KK " + b64(authenticate(domain=b"D", user=b"fred", lm=lm[:23], nt=nt)), na % ("D\\fred", "Broken LM hash response")),
        ("KK " + b64(authenticate(domain=b"D", user=b"fred", lm=lm, nt=nt + b"x")), na % ("D\\fred", "Broken NT hash response")),
        ("KK " + b64(authenticate(domain=b"D", user=b"fred", lm=b"", nt=b"")), na % ("D\\fred", "Broken NT hash response")),
        ("KK " + b64(authenticate(domain=b"D", user=b"u" * 256, lm=lm, nt=nt)),
         na % ("D\\-", "Broken NTLM packet, unusable user name")),
        ("KK " + b64(authenticate(domain=b"D", user=b"fred\nAF root", lm=lm, nt=nt)),
         na % ("D\\-", "Broken NTLM packet, unusable user name")),
        ("KK " + b64(authenticate(domain=b"D" * 256, user=b"fred", lm=lm, nt=nt)),
         na % ("-\\-", "Broken NTLM packet, unusable domain name")),
    ]
    for line, expect in cases:
        assert h.ask(line) == expect, line[:60]
    assert d.commands(13) == []  # none of them went to the daemon
    assert h.finish() == 0
    assert h.stderr() == ""


def test_daemon_texts_are_read_within_their_field(winbindd, helper):
    d = winbindd(users=USERS, domain="abc", error="Bad ", unterminated=True)
    h = helper("wbntlm", [], ns=d)
    c = read_challenge(h.ask("YR")[3:])
    assert c["target"] == (b"ABC" * 86)[:256]
    assert kk(h, c["nonce"], "D", "fred", "wrong") == \
        "NA D\\fred auth failure because: Authentication Failure (%s)" % ("Bad " * 64)


def test_start_up(winbindd):
    usage_ntlm = ("Usage: wbntlm [-d] [-h] [domain]\n -d      enable debugging\n -h      this message\n"
                  " domain  target domain, if different from the winbind configuration\n")
    usage_basic = "Usage: /wbbasic [-d] [-h]\n -d      enable debugging\n -h      this message\n"
    good = winbindd(users=USERS)
    cases = [
        # (daemon, arguments, exit status, standard error)
        (good.env(_NO_WINBINDD="1"), [], 1, ""),
        (winbindd(version=3), [], 1, ""),
        (winbindd(pipe="none"), [], 1, ""),
        (winbindd(dir_owner=4242), [], 1, ""),
        (winbindd(pipe="file"), [], 1, ""),
        (winbindd(listener_uid=4242), [], 1, ""),  # a socket owned by root, served by someone else
        (good, ["-d"], 0, ""),
        (good, ["-h"], 0, None),
        (good, ["-x"], 1, None),
    ]
    for program, usage in (("wbntlm", usage_ntlm), ("wbbasic", usage_basic)):
        for daemon, args, status, stderr in cases:
            answers, err, got = run_batch([program, *args], [], ns=daemon)
            assert (answers, got, err) == ([], status, usage if stderr is None else stderr), (program, args)
    answers, err, got = run_batch(["wbntlm", "ONE", "TWO"], [], ns=good)
    assert (answers, got, err) == ([], 1, usage_ntlm)


def random_lines(seed, ch=b"\0" * 8):
    rng = random.Random(seed)
    lm, nt = lm_response("Password", ch), nt_response("Password", ch)
    kinds = [
        lambda: bytes(rng.choice([b for b in range(256) if b != 10]) for _ in range(rng.randrange(0, 60))),
        lambda: b"fred Password",
        lambda: b"%" + b"%".join(b"%02x" % rng.randrange(256) for _ in range(rng.randrange(1, 30))) + b" x",
        lambda: b"x" * rng.choice([2008, 2009, 2010, 2011, 5000]),
        lambda: b"YR",
        lambda: b"KK " + b64(rng.randbytes(rng.randrange(0, 120))).encode(),
        lambda: b"KK " + b64(bytes(
            b ^ (rng.randrange(256) if rng.random() < 0.05 else 0)
            for b in authenticate(domain=b"D", user=b"fred", lm=lm, nt=nt))).encode(),
    ]
    return [rng.choice(kinds)() for _ in range(300)]


@pytest.mark.parametrize("program,answer", [
    ("wbbasic", r"OK|ERR"),
    ("wbntlm", r"TT [A-Za-z0-9+/]+=*|AF .+|NA .+ auth failure because: .+|BH .+"),
])
def test_every_line_gets_one_answer(winbindd, program, answer):
    d = winbindd(users=USERS)
    lines = random_lines(program)
    answers, err, status = run_batch([program], lines, ns=d)
    assert len(answers) == len(lines)
    for line, a in zip(lines, answers):
        assert re.fullmatch(answer, a), (line[:60], a)
    assert (status, err) == (0, "")
