"""Every helper pool (basic, digest and NTLM authentication, an external
ACL, the redirector) run by a program that misbehaves in one way until a
flag file appears. Twenty clients at once: the server stays up and logs no
FATAL, the pool's queue (on its cache-manager page) never grows past its
bound (twice the processes for a stateless pool, five times for the
stateful NTLM one), every request is answered, or waits in the pool within
that bound and is answered once the program behaves; and then the pool
serves correctly again: a good user gets 200 and a bad one 407 (403 for
the external ACL), and the redirector rewrites."""

import itertools
import os
import re
import subprocess

import pytest

from conftest import BUILD_DIR
from waiting import TIMEOUT, wait_until

NTLMFAKE = os.path.join(BUILD_DIR, "helpers", "ntlmfake")
REALM = "misbehaviour"
CHILDREN = 2
CLIENTS = 20

# argv: pool kind, mode, the directory of the flag files, (ntlm) ntlmfake.
# Lines read wait, unanswered, until the file "go" exists (so that the test
# sees every client's request arrive before any is answered); then each
# gets the misbehaviour of the mode. Once the file "behave" exists, every
# line gets the pool's good answer: OK (basic: for the password "pw"), the
# HA1 of "pw" (digest), the fake's answer (NTLM), the URL with "/req/"
# made "/rewritten/" (redirector); users and keys that start with "bad"
# are refused (ERR, or NA for NTLM). A line left unanswered (never) or
# with its answer unended (noeol, cr) is finished then.
MISBEHAVER = r'''#!/usr/bin/python3 -u
import hashlib, os, select, subprocess, sys, time
kind, mode, files = sys.argv[1:4]
fake = None
if kind == "ntlm":
    fake = subprocess.Popen([sys.argv[4]], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)

def good(line):
    if kind == "basic":
        user, _, password = line.partition(" ")
        return "OK" if password == "pw" and not user.startswith("bad") else "ERR"
    if kind == "digest":
        user, _, realm = line.strip('"').partition('":"')
        return "ERR" if user.startswith("bad") else hashlib.md5(f"{user}:{realm}:pw".encode()).hexdigest()
    if kind == "ntlm":
        fake.stdin.write(line + "\n")
        answer = fake.stdout.readline().rstrip("\n")
        return "NA bad user" if answer.startswith("AF ") and "\\bad" in answer else answer
    if kind == "external":
        return "ERR" if line.startswith("bad") else "OK"
    return line.split(" ")[0].replace("/req/", "/rewritten/")

def send(text):
    data = text.encode("latin-1")
    try:
        while data:
            data = data[os.write(1, data):]
    except OSError:
        os._exit(0)

def flag(name):
    return os.path.exists(os.path.join(files, name))

unfinished = None  # the line whose answer is held back or left without its end

def misbehave(line):
    global unfinished
    if mode == "nul":
        reply = good(line)
        send(reply[:1] + "\0" + reply[1:] + "\n")
    elif mode == "noeol":
        send(good(line))
        unfinished = line
    elif mode == "long":
        send("x" * 102400 + "\n")
    elif mode == "cr":
        send(good(line) + "\r")
        unfinished = line
    elif mode == "unknown":
        send("XX what is this\n")
    elif mode == "bh":
        send("BH broken\n")
    elif mode == "two":
        reply = good(line)
        send(reply + "\n")
        time.sleep(0.3)
        send(reply + "\n")
    elif mode == "unsolicited":
        send(good(line) + "\n")
    elif mode == "exit-after":
        send(good(line) + "\n")
        os._exit(0)
    elif mode == "exit-on":
        os._exit(0)
    elif mode == "never":
        unfinished = line

if mode == "unsolicited" and not flag("behave"):
    send("OK unsolicited\n")
held, waiting = b"", []
while True:
    if flag("behave"):
        if unfinished is not None:
            send(good(unfinished) + "\n" if mode == "never" else "\n")
            unfinished = None
        for line in waiting:
            send(good(line) + "\n")
        waiting = []
    elif waiting and flag("go"):
        for line in waiting:
            misbehave(line)
        waiting = []
    if not select.select([0], [], [], 0.05)[0]:
        continue
    data = os.read(0, 65536)
    if not data:
        break
    held += data
    while b"\n" in held:
        line, _, held = held.partition(b"\n")
        waiting.append(line.decode("latin-1"))
'''

# nul: a NUL inside the answer; noeol: the answer without its end of line;
# long: a line of 100 KB; cr: the answer ended by a CR alone; unknown: an
# unknown result word; bh: BH; two: the answer, and again 0.3 s later;
# unsolicited: a line before any request; exit-after: exits after each
# answer; exit-on: exits on each request; never: answers nothing.
MODES = ["nul", "noeol", "long", "cr", "unknown", "bh", "two", "unsolicited", "exit-after", "exit-on", "never"]
# The modes whose requests stay with a process until the program behaves.
STALLING = {"noeol", "cr", "never"}
# The modes whose stalled requests are then answered as the program means:
# their clients, good users all, are let through.
ANSWERED_RIGHT_LATER = {"noeol", "never"}


def user_args(scheme):
    return lambda name, url: [*scheme, "-U", f"{name}:pw", f"{url}req/{name}"]


# Each pool: its configuration lines ({prog} the program with its
# arguments, {children}, {realm}), its cache-manager page, whether it is
# stateful, curl's arguments for a request of user or key `name`, and the
# status that refuses a bad one (None: the redirector refuses no one).
POOLS = {
    "basic": dict(
        config=["auth_param basic program {prog}", "auth_param basic children {children}",
                "auth_param basic realm {realm}", "acl users proxy_auth REQUIRED", "http_access allow users"],
        page="basicauthenticator", stateful=False, args=user_args([]), refused=407),
    "digest": dict(
        config=["auth_param digest program {prog}", "auth_param digest children {children}",
                "auth_param digest realm {realm}", "acl users proxy_auth REQUIRED", "http_access allow users"],
        page="digestauthenticator", stateful=False, args=user_args(["--proxy-digest"]), refused=407),
    "ntlm": dict(
        config=["auth_param ntlm program {prog}", "auth_param ntlm children {children}",
                "acl users proxy_auth REQUIRED", "http_access allow users"],
        page="ntlmauthenticator", stateful=True, args=user_args(["--proxy-ntlm"]), refused=407),
    "external": dict(
        config=["external_acl_type chk children={children} ttl=0 negative_ttl=0 %{{X-Key}} {prog}",
                "acl ok external chk", "http_access allow ok"],
        page="external_acl", stateful=False,
        args=lambda name, url: ["-H", f"X-Key: {name}", f"{url}req/{name}"], refused=403),
    "redirector": dict(
        config=["redirect_program {prog}", "redirect_children {children}", "redirector_access deny manager",
                "http_access allow all"],
        page="redirector", stateful=False, args=lambda name, url: [f"{url}req/{name}"], refused=None),
}

BASE = ["dns_nameservers 127.0.0.1", "acl all src 0/0", "acl manager proto cache_object",
        "http_access allow manager"]

def cells():
    for kind in POOLS:
        for mode in MODES:
            yield pytest.param(kind, mode, id=f"{kind}-{mode}")


class Cell:
    """A proxy whose pool `kind` runs the misbehaving program in `mode`."""

    def __init__(self, quarn_factory, origin, kind, mode):
        self.kind, self.mode, self.pool = kind, mode, POOLS[kind]
        self.url = f"http://127.0.0.1:{origin.port}/"
        self.origin = origin
        self.q = quarn_factory()
        prog = os.path.join(self.q.dir, "misbehaver.py")
        with open(prog, "w") as f:
            f.write(MISBEHAVER)
        os.chmod(prog, 0o755)
        command = f"{prog} {kind} {mode} {self.q.dir}" + (f" {NTLMFAKE}" if kind == "ntlm" else "")
        pool_lines = [line.format(prog=command, children=CHILDREN, realm=REALM) for line in self.pool["config"]]
        self.q.add_config(*BASE, *pool_lines, "http_access deny all")
        self.q.start()
        self.bound = (5 if self.pool["stateful"] else 2) * CHILDREN
        self.longest_queue = 0

    def set_flag(self, name):
        open(os.path.join(self.q.dir, name), "w").close()

    def fatal_lines(self):
        return [line for line in self.q.read_log().splitlines() if "FATAL" in line]

    def pool_state(self):
        """(queue length, [read offset of each busy process]) on the
        pool's page; notes the longest queue seen."""
        assert self.q.running(), f"quarn exited: {self.fatal_lines()}"
        page = self.q.manager_report(self.pool["page"])
        queue = int(re.search(r"^queue length: (\d+)$", page, re.M).group(1))
        rows = [row.split("\t") for row in re.findall(r"^ *\d+\t.*$", page, re.M)]
        self.longest_queue = max(self.longest_queue, queue)
        return queue, [int(row[6]) for row in rows if "B" in row[4]]

    def client(self, name, max_time=3 * TIMEOUT):
        # A refused NTLM negotiation makes curl start another, up to fifty
        # times: one follow-up request (the digest or NTLM exchange) is all
        # a client of this test makes.
        return subprocess.Popen(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", str(max_time),
                                 "--max-redirs", "1",
                                 "-x", f"http://127.0.0.1:{self.q.http_port}", *self.pool["args"](name, self.url)],
                                stdout=subprocess.PIPE, text=True)

    def status(self, name):
        return int(self.client(name, TIMEOUT // 2).communicate(timeout=TIMEOUT)[0] or 0)

    def rewritten(self, name):
        return any(r.head.startswith(f"GET /rewritten/{name} ".encode()) for r in self.origin.received)

    def serves(self, name):
        """Whether a good user's request is let through (rewritten, by the redirector)."""
        return self.status(name) == 200 and (self.kind != "redirector" or self.rewritten(name))


@pytest.mark.parametrize("kind,mode", cells())
def test_a_misbehaving_helper_neither_ends_stalls_nor_floods_the_server(quarn_factory, scripted_server, kind, mode):
    cell = Cell(quarn_factory, scripted_server(), kind, mode)
    clients = [cell.client(f"good{i}") for i in range(CLIENTS)]

    def answered():
        return sum(c.poll() is not None for c in clients)

    def all_answered_or_held(unended=False):
        queue, busy = cell.pool_state()
        if unended and not all(busy):
            return False
        return answered() + queue + len(busy) == CLIENTS

    # Every request has reached the pool, or was answered without it.
    wait_until(all_answered_or_held, what=lambda: f"the requests answered or held: {cell.pool_state()}, "
                                                  f"{answered()} answered")
    assert cell.longest_queue <= cell.bound, (cell.longest_queue, cell.bound)

    cell.set_flag("go")
    if mode in STALLING:
        # The processes have sent what they will send.
        wait_until(lambda: all_answered_or_held(unended=mode != "never"),
                   what=lambda: f"the requests held: {cell.pool_state()}, {answered()} answered")
    else:
        wait_until(lambda: cell.pool_state() and answered() == CLIENTS,
                   what=lambda: f"the requests answered: {cell.pool_state()}, {answered()} answered")
    assert cell.longest_queue <= cell.bound, (cell.longest_queue, cell.bound)
    answered_before = [c.poll() is not None for c in clients]

    cell.set_flag("behave")
    got = [int(c.communicate(timeout=2 * TIMEOUT)[0] or 0) for c in clients]
    assert all(got), got  # each had an HTTP answer
    if mode in ANSWERED_RIGHT_LATER:
        later = [status for status, early in zip(got, answered_before) if not early]
        assert later and later == [200] * len(later), got

    # The pool is back (after a pause, when it was suspended).
    names = (f"fine{n}" for n in itertools.count())
    wait_until(lambda: cell.serves(next(names)), timeout=3 * TIMEOUT, interval=0.5,
               what="a good request let through")
    if cell.pool["refused"]:
        assert cell.status("bad0") == cell.pool["refused"]
    assert cell.serves(next(names))
    assert cell.q.running() and not cell.fatal_lines(), cell.fatal_lines()
    assert cell.q.stop() == 0
