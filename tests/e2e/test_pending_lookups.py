"""Lookups pending in a helper pool when the operator reconfigures or
rotates. Each pool (basic, digest and NTLM authentication, an external ACL,
the redirector) runs two processes of a program that holds every request
marked "held" until the test releases it; four requests make two lookups
busy and two queued. Then `-k reconfigure` with the file unchanged, `-k
rotate`, or a reconfigure whose file no longer defines the pool: the server
lives on, an allowed request is answered 200 (rewritten, for the
redirector), and a request whose pool the new file removed gets the new
file's answer (403 from its "deny all"; the redirector's lets it through)."""

import os
import re
import subprocess

import pytest

from conftest import BUILD_DIR
from origins import ScriptedServer
from waiting import wait_until

NTLMFAKE = os.path.join(BUILD_DIR, "helpers", "ntlmfake")
PASSWORD = "pw"
REALM = "pending realm"

# argv: kind, the directory of the test's files, then (ntlm) ntlmfake.
# A request marked "held" is written to held.txt with the process id, and
# answered once the file "release" exists; the answer is the pool's good
# one: OK for a basic password "pw", the HA1 of "pw" for digest, the
# fake's answer for NTLM (only its YR lines are held: they carry no user),
# OK for an external ACL, and for the redirector the URL with "/held"
# turned into "/rewritten".
HELPER = r'''#!/usr/bin/python3 -u
import hashlib, os, subprocess, sys, time
kind, files = sys.argv[1], sys.argv[2]
fake = None
if kind == "ntlm":
    fake = subprocess.Popen([sys.argv[3]], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
for line in sys.stdin:
    if ("held" in line) if kind != "ntlm" else line.startswith("YR"):
        with open(os.path.join(files, "held.txt"), "a") as f:
            f.write(f"{os.getpid()} {line}")
        while not os.path.exists(os.path.join(files, "release")):
            time.sleep(0.02)
    if kind == "basic":
        answer = "OK" if line.split()[1] == "pw" else "ERR"
    elif kind == "digest":
        user, _, realm = line.rstrip("\n").strip('"').partition('":"')
        answer = hashlib.md5(f"{user}:{realm}:pw".encode()).hexdigest()
    elif kind == "ntlm":
        fake.stdin.write(line)
        answer = fake.stdout.readline().rstrip("\n")
    elif kind == "external":
        answer = "OK"
    else:
        answer = line.split(" ")[0].replace("/held", "/rewritten")
    sys.stdout.write(answer + "\n")
'''

# Each pool: its configuration lines ({prog} the program, {children}), the
# name of its cache-manager report, curl's arguments for request i, and
# whether a reconfigure without those lines still starts it (an
# authentication scheme's settings outlive its lines across a reconfigure).
POOLS = {
    "basic": dict(
        config=["auth_param basic program {prog}", "auth_param basic children {children}",
                f"auth_param basic realm {REALM}", "acl users proxy_auth REQUIRED", "http_access allow users"],
        report="basicauthenticator", outlives_its_lines=True,
        curl=lambda i, url: ["-U", f"held{i}:{PASSWORD}", url]),
    "digest": dict(
        config=["auth_param digest program {prog}", "auth_param digest children {children}",
                f"auth_param digest realm {REALM}", "acl users proxy_auth REQUIRED", "http_access allow users"],
        report="digestauthenticator", outlives_its_lines=True,
        curl=lambda i, url: ["--proxy-digest", "-U", f"held{i}:{PASSWORD}", url]),
    "ntlm": dict(
        config=["auth_param ntlm program {prog}", "auth_param ntlm children {children}",
                "acl users proxy_auth REQUIRED", "http_access allow users"],
        report="ntlmauthenticator", outlives_its_lines=True,
        curl=lambda i, url: ["--proxy-ntlm", "-U", f"user{i}:{PASSWORD}", url]),
    "external": dict(
        config=["external_acl_type who children={children} ttl=0 %{{X-Who}} {prog}",
                "acl ext external who", "http_access allow ext"],
        report="external_acl", outlives_its_lines=False,
        curl=lambda i, url: ["-H", f"X-Who: held{i}", url]),
    "redirector": dict(
        config=["redirect_program {prog}", "redirect_children {children}", "redirector_access deny manager",
                "http_access allow all"],
        report="redirector", outlives_its_lines=False,
        curl=lambda i, url: [f"{url}held/{i}"]),
}

BASE = ["dns_nameservers 127.0.0.1", "acl all src 0/0", "acl manager proto cache_object",
        "http_access allow manager"]


class PendingProxy:
    """A proxy whose pool `kind` (two processes) holds marked requests."""

    def __init__(self, quarn_factory, kind):
        self.kind = kind
        self.q = quarn_factory()
        self.files = os.path.join(self.q.dir, "helper-files")
        os.mkdir(self.files)
        os.chmod(self.files, 0o777)
        prog = os.path.join(self.q.dir, "held.py")
        with open(prog, "w") as f:
            f.write(HELPER)
        os.chmod(prog, 0o755)
        command = f"{prog} {kind} {self.files}" + (f" {NTLMFAKE}" if kind == "ntlm" else "")
        self.pool_lines = [line.format(prog=command, children=2) for line in POOLS[kind]["config"]]
        self.q.add_config(*BASE, *self.pool_lines, "http_access deny all")
        self.q.start()

    def held(self):
        try:
            with open(os.path.join(self.files, "held.txt")) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def queue_length(self):
        found = re.search(r"^queue length: (\d+)$", self.q.manager_report(POOLS[self.kind]["report"]), re.M)
        return int(found.group(1))

    def release(self):
        open(os.path.join(self.files, "release"), "w").close()

    def drop_pool(self):
        """Rewrites the file without the pool and the lines naming it."""
        self.q.config_lines = [line for line in self.q.config_lines if line not in self.pool_lines]
        self.q.write_config()


def start_requests(p, url, count):
    return [subprocess.Popen(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "60",
                              "-x", f"http://127.0.0.1:{p.q.http_port}", *POOLS[p.kind]["curl"](i, url)],
                             stdout=subprocess.PIPE, text=True) for i in range(count)]


def statuses(clients):
    return [int(c.communicate(timeout=90)[0] or 0) for c in clients]


def operator_move(p, move):
    """Runs the move and waits until it is over."""
    q = p.q
    if move == "rotate":
        # The rotation renames cache.log in the middle of the move, which
        # then runs to its end before the server reads anything else.
        assert q.run("-k", "rotate").returncode == 0
        wait_until(lambda: os.path.exists(q.cache_log + ".0"), what="cache.log rotated")
        return
    if move == "remove":
        p.drop_pool()
    before = q.read_log().count("Ready to serve requests.")
    assert q.run("-k", "reconfigure").returncode == 0
    q.wait_for_log("Ready to serve requests.", count=before + 1)


# What the four requests get, and (redirector) which paths reach the origin.
EXPECTED = {
    "reconfigure": 200,
    "rotate": 200,
    "remove": 403,
}


@pytest.mark.parametrize("move", ["reconfigure", "rotate", "remove"])
@pytest.mark.parametrize("kind", POOLS)
def test_lookups_pending_across_an_operator_move(quarn_factory, kind, move):
    origin = ScriptedServer()
    try:
        p = PendingProxy(quarn_factory, kind)
        url = f"http://127.0.0.1:{origin.port}/"
        clients = start_requests(p, url, 4)
        # Two lookups busy in the processes, two waiting in the queue.
        wait_until(lambda: len(p.held()) == 2 and p.queue_length() == 2,
                   what=lambda: f"2 held and 2 queued ({p.held()})")
        operator_move(p, move)
        p.release()
        got = statuses(clients)
        q = p.q
        assert q.running(), q.report()
        if kind == "redirector":
            # Its removal leaves nothing to deny: every request goes on,
            # rewritten by the old processes or, queued, as it was.
            assert got == [200] * 4, got
            paths = sorted(r.head.split(b" ")[1].decode() for r in origin.received)
            if move == "remove":
                assert len(paths) == 4 and all(re.fullmatch(r"/(held|rewritten)/\d", x) for x in paths), paths
            else:
                assert paths == [f"/rewritten/{i}" for i in range(4)], paths
        else:
            assert got == [EXPECTED[move]] * 4, got
        # Each request asked once: the queued ones by the new processes (or,
        # their pool removed, by none), none again after the move.
        removed = move == "remove" and not POOLS[kind]["outlives_its_lines"]
        assert len(p.held()) == (2 if removed else 4), p.held()
        log = q.read_log() + (open(q.cache_log + ".0").read() if move == "rotate" else "")
        assert "assertion failed" not in log and "FATAL" not in log, log
        if move != "remove":
            # Nothing was failed: no lookup was answered as if its process had died.
            assert "WARNING: freeing" not in log, log
        # The server still serves, and its pool (if any is left) answers.
        assert q.manager_report("info")
        assert q.stop() == 0
    finally:
        origin.stop()
