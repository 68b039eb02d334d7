"""Work pending when the operator acts: each row of the table holds one kind
of work half-way (a lookup in a helper pool, a DNS or ident lookup, an ICP
round, a digest fetch from a peer, an FTP or HTTP transfer, a CONNECT
tunnel, a transfer held by a delay pool, a disk read or write), then the
operator moves: `-k reconfigure` with the file unchanged, a reconfigure
whose file no longer has the thing, `-k rotate`, `-k shutdown` or `-k
interrupt`. Then the work is let go on (after a stop, once the server has
ended: nothing that was held can then finish).

What must hold in every cell: the server lives (or, told to stop, stops
with status 0), no sanitizer reports a fault, and every client gets a sound
answer: the whole object, a page refusing it, or a reply visibly cut (a
reset, a body shorter than its Content-Length, no reply at all; curl exits
non-zero). Never a cut reply that looks complete, never a denial of what
the file allows. Across a reconfigure or a rotation with the file
unchanged the work finishes whole.

Each cell starts a server of its own: run the file with pytest-xdist (-n)
to have several at once."""

import os
import re
import socket
import struct
import subprocess
import threading

import pytest

from conftest import BUILD_DIR, QuarnServer, file_lines, free_port, make_cache_tree
from icp_peer import ICP_MISS, ScriptedIcpPeer
from origins import ScriptedServer
from test_ftp import Scripted as ScriptedFtp
from waiting import TIMEOUT, wait_until

MOVES = ("reconfigure", "remove", "rotate", "shutdown", "interrupt")

BASE = ["dns_nameservers 127.0.0.1", "acl all src 0/0", "acl manager proto cache_object",
        "http_access allow manager"]

NTLMFAKE = os.path.join(BUILD_DIR, "helpers", "ntlmfake")
PASSWORD = "pw"
REALM = "pending realm"


def own_address(n):
    """A loopback address of this test process only, for a service that must
    listen on a fixed port (53, 113)."""
    pid = os.getpid()
    return f"127.{70 + n}.{(pid >> 8) & 255}.{pid & 255}"


# ---- what a client got ------------------------------------------------------

class Outcome:
    """kind: "complete" (the origin's object whole), "page" (a whole reply
    that is not the object: an error page, status says which), "cut" (a
    reply visibly cut short) or "false" (cut, yet complete by its framing)."""

    def __init__(self, kind, status=None, detail=""):
        self.kind, self.status, self.detail = kind, status, detail

    def denied(self):
        return self.kind == "page" and self.status in (403, 407)

    def __repr__(self):
        return f"{self.kind}({self.status}{', ' + self.detail if self.detail else ''})"


def whole(status, body, expected):
    if status == 200:
        if body == expected:
            return Outcome("complete", status)
        return Outcome("false", status, f"{len(body)} of {len(expected)} bytes")
    return Outcome("page", status)


def judge_raw(data, ending, expected):
    """The outcome of what a raw HTTP/1.0 client read: data, then the
    connection ended by "close" or "reset"."""
    head, sep, body = data.partition(b"\r\n\r\n")
    m = re.match(rb"HTTP/1\.[01] (\d{3})", head)
    if not sep or not m:
        return Outcome("cut", None, f"{len(data)} bytes, {ending}")
    status = int(m.group(1))
    length = re.search(rb"\r\ncontent-length:\s*(\d+)", head, re.I)
    if ending == "reset":
        return Outcome("cut", status, f"reset after {len(body)} bytes")
    if length and len(body) != int(length.group(1)):
        return Outcome("cut", status, f"{len(body)} of {length.group(1).decode()} bytes")
    return whole(status, body, expected)


class CurlClient:
    """curl through the proxy, started at once; its outcome once it ends."""

    def __init__(self, q, args, expected, name):
        self.expected = expected
        self.body = os.path.join(q.dir, f"body-{name}")
        self.proc = subprocess.Popen(["curl", "-s", "-o", self.body, "-w", "%{http_code}", "--max-time", "90",
                                      "-x", f"http://127.0.0.1:{q.http_port}", *args],
                                     stdout=subprocess.PIPE, text=True)

    def resume(self):
        pass

    def outcome(self):
        out, _ = self.proc.communicate(timeout=120)
        status = int(out or 0)
        if self.proc.returncode != 0:
            return Outcome("cut", status, f"curl exit {self.proc.returncode}")
        with open(self.body, "rb") as f:
            return whole(status, f.read(), self.expected)


class RawClient(threading.Thread):
    """A client of its own on a small receive window: sends request, reads
    the reply until it holds pause_at bytes of it (then waits for resume()),
    and reads on to the end. read() is what it holds."""

    def __init__(self, q, request, expected, pause_at=None, source=None):
        super().__init__(daemon=True)
        self.q, self.request, self.expected, self.pause_at, self.source = q, request, expected, pause_at, source
        self.data, self.ending, self.error = b"", None, None
        self.paused, self.go = threading.Event(), threading.Event()
        if pause_at is None:
            self.go.set()
        self.start()

    def run(self):
        try:
            s = socket.socket()
            if self.pause_at is not None:
                # Or the kernel takes in megabytes for the paused reader.
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
            s.settimeout(90)
            if self.source:
                s.bind((self.source, 0))
            s.connect(("127.0.0.1", self.q.http_port))
            with s:
                s.sendall(self.request)
                while True:
                    if not self.go.is_set() and len(self.data) >= self.pause_at:
                        self.paused.set()
                        self.go.wait(TIMEOUT)
                        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
                    chunk = s.recv(65536)
                    if not chunk:
                        self.ending = "close"
                        return
                    self.data += chunk
        except ConnectionResetError:
            self.ending = "reset"
        except OSError as e:
            self.error = e
        finally:
            self.paused.set()

    def received(self):
        return len(self.data)

    def resume(self):
        self.go.set()

    def outcome(self):
        self.join(120)
        assert not self.is_alive() and self.error is None, (self.error, len(self.data))
        return judge_raw(self.data, self.ending, self.expected)


def get(url):
    return f"GET {url} HTTP/1.0\r\n\r\n".encode()


# ---- servers the rows hold ---------------------------------------------------

def close_framed(body, cachable=True):
    """An origin reply without a length: only the end of the connection ends it."""
    cc = b"Cache-Control: max-age=3600\r\n" if cachable else b""
    return b"HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n" + cc + b"\r\n" + body


def stop_listening(sock):
    """Closes a listening socket that a thread waits on in accept(): closing
    it alone would leave it bound until that accept() returned."""
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    sock.close()


class HeldNameServer:
    """A name server on address:53 that answers A queries with 127.0.0.1,
    every other with no record; held, it keeps the queries until release()."""

    def __init__(self, address, held=True):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((address, 53))
        self.sock.settimeout(0.05)
        self.address = address
        self.names, self.waiting = [], []
        self.released = threading.Event()
        if not held:
            self.released.set()
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.stopping.is_set():
            try:
                data, sender = self.sock.recvfrom(512)
                end = 12
                labels = []
                while data[end]:
                    labels.append(data[end + 1:end + 1 + data[end]].decode("latin-1"))
                    end += 1 + data[end]
                self.names.append(".".join(labels))
                self.waiting.append((data[:end + 5], sender))
            except (socket.timeout, IndexError):
                pass
            except OSError:
                return
            while self.released.is_set() and self.waiting:
                query, sender = self.waiting.pop(0)
                qtype = struct.unpack("!H", query[-4:-2])[0]
                answer = b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 60, 4) + socket.inet_aton("127.0.0.1")
                reply = query[:2] + struct.pack("!HHHHH", 0x8580, 1, 1 if qtype == 1 else 0, 0, 0) + query[12:]
                try:
                    self.sock.sendto(reply + (answer if qtype == 1 else b""), sender)
                except OSError:
                    pass

    def release(self):
        self.released.set()

    def stop(self):
        self.stopping.set()
        self.thread.join(5)
        self.sock.close()


def serve_each_connection(sock, handle):
    """Hands every connection accepted on sock to handle, each in a thread
    of its own, until the socket is closed."""
    def serve():
        while True:
            try:
                conn, _ = sock.accept()
            except OSError:
                return
            threading.Thread(target=handle, args=(conn,), daemon=True).start()
    threading.Thread(target=serve, daemon=True).start()


class HeldIdentServer:
    """An ident service on address:113 that names every user "friend", once released."""

    def __init__(self, address):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((address, 113))
        self.sock.listen(8)
        self.queries = []
        self.released = threading.Event()
        serve_each_connection(self.sock, self._answer)

    def _answer(self, conn):
        with conn:
            try:
                conn.settimeout(TIMEOUT)
                line = b""
                while b"\n" not in line:
                    chunk = conn.recv(100)
                    if not chunk:
                        return
                    line += chunk
                self.queries.append(line)
                self.released.wait(TIMEOUT)
                conn.sendall(line.strip() + b" : USERID : UNIX : friend\r\n")
            except OSError:
                pass

    def release(self):
        self.released.set()

    def stop(self):
        self.released.set()
        stop_listening(self.sock)


class HeldIcpPeer(ScriptedIcpPeer):
    """An ICP peer that answers MISS to every query, once released."""

    def __init__(self):
        self.released = threading.Event()
        super().__init__(answer=self._answer)

    def _answer(self, opcode, url):
        self.released.wait(TIMEOUT)
        return ICP_MISS

    def release(self):
        self.released.set()

    def stop(self):
        self.released.set()
        super().stop()


class EchoServer:
    """Sends back whatever each connection sends, until it closes."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        serve_each_connection(self.sock, self._echo)

    @staticmethod
    def _echo(conn):
        with conn:
            try:
                while chunk := conn.recv(65536):
                    conn.sendall(chunk)
            except OSError:
                pass

    def stop(self):
        stop_listening(self.sock)


class TunnelClient(threading.Thread):
    """CONNECT to an echo server: a first message through the tunnel, then,
    after resume(), a second one. Complete when both came back."""

    def __init__(self, q, port):
        super().__init__(daemon=True)
        self.q, self.port = q, port
        self.paused, self.go = threading.Event(), threading.Event()
        self.result = None
        self.start()

    def _read(self, s, count):
        data = b""
        while len(data) < count:
            chunk = s.recv(count - len(data))
            if not chunk:
                break
            data += chunk
        return data

    def run(self):
        got = b""
        try:
            with socket.create_connection(("127.0.0.1", self.q.http_port), timeout=90) as s:
                s.sendall(f"CONNECT 127.0.0.1:{self.port} HTTP/1.0\r\n\r\n".encode())
                head = b""
                while b"\r\n\r\n" not in head:
                    chunk = s.recv(1)
                    if not chunk:
                        break
                    head += chunk
                if not head.startswith(b"HTTP/1.0 200"):
                    self.result = Outcome("page" if head else "cut", int(head[9:12]) if head else None)
                    return
                s.sendall(b"first\n")
                got = self._read(s, 6)
                self.paused.set()
                self.go.wait(TIMEOUT)
                s.sendall(b"second\n")
                got += self._read(s, 7)
                self.result = (Outcome("complete", 200) if got == b"first\nsecond\n"
                               else Outcome("cut", 200, f"tunnel ended after {got!r}"))
        except OSError as e:
            self.result = Outcome("cut", 200, f"{e!r} after {got!r}")
        finally:
            self.paused.set()

    def resume(self):
        self.go.set()

    def outcome(self):
        self.join(120)
        return self.result


# ---- the rows -----------------------------------------------------------------

class Row:
    """One kind of pending work on a server of its own. A row's `lines` are
    its configuration; `removed` the lines that replace them when the move
    takes the thing away; `on_removal` the outcomes its clients may then get."""

    lines, removed, on_removal = [], [], ("complete",)

    def __init__(self, quarn_factory):
        self.q = quarn_factory()
        self.clients = []
        self.servers = []

    def configure(self, lines):
        self.q.config_lines = BASE + list(lines) + ["http_access deny all"]
        self.q.write_config()

    def start(self):
        self.configure(self.lines)
        self.q.start()
        self.begin()

    def begin(self):
        """Starts the clients and waits until the work is pending."""

    def remove(self):
        self.configure(self.removed)

    def release(self):
        for c in self.clients:
            c.resume()

    def outcomes(self):
        return [c.outcome() for c in self.clients]

    def check(self, move, outcomes):
        """What more the row can tell once its clients have their answers."""

    def stop(self):
        for s in self.servers:
            s.stop()


# The helper pools: two processes each of a program that holds every
# request marked "held" until the file "release" exists, then gives the
# pool's good answer (OK for the password "pw", the HA1 of "pw" for
# digest, the fake's answer for NTLM, whose YR lines only are held, OK for
# the external ACL, the URL with "/held" turned into "/rewritten" for the
# redirector). Held lookups are written to held.txt with the process id.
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

# Each pool: its lines ({prog} the program), its cache-manager report,
# curl's arguments for request i, and whether its processes outlive its
# lines across a reconfigure (an authentication scheme's settings do).
POOLS = {
    "basic": dict(
        lines=["auth_param basic program {prog}", "auth_param basic children 2",
               f"auth_param basic realm {REALM}", "acl users proxy_auth REQUIRED", "http_access allow users"],
        report="basicauthenticator", outlives_its_lines=True,
        curl=lambda i, url: ["-U", f"held{i}:{PASSWORD}", url]),
    "digest": dict(
        lines=["auth_param digest program {prog}", "auth_param digest children 2",
               f"auth_param digest realm {REALM}", "acl users proxy_auth REQUIRED", "http_access allow users"],
        report="digestauthenticator", outlives_its_lines=True,
        curl=lambda i, url: ["--proxy-digest", "-U", f"held{i}:{PASSWORD}", url]),
    "ntlm": dict(
        lines=["auth_param ntlm program {prog}", "auth_param ntlm children 2",
               "acl users proxy_auth REQUIRED", "http_access allow users"],
        report="ntlmauthenticator", outlives_its_lines=True,
        curl=lambda i, url: ["--proxy-ntlm", "-U", f"user{i}:{PASSWORD}", url]),
    "external": dict(
        lines=["external_acl_type who children=2 ttl=0 %{{X-Who}} {prog}",
               "acl ext external who", "http_access allow ext"],
        report="external_acl", outlives_its_lines=False,
        curl=lambda i, url: ["-H", f"X-Who: held{i}", url]),
    "redirector": dict(
        lines=["redirect_program {prog}", "redirect_children 2", "redirector_access deny manager",
               "http_access allow all"],
        report="redirector", outlives_its_lines=False,
        curl=lambda i, url: [f"{url}held/{i}"]),
}


class HelperPool(Row):
    """Four requests: two lookups busy in the pool's processes, two queued.
    Its removal denies them (the file's "deny all"), but for the
    redirector's, which lets them through as they are."""

    def __init__(self, quarn_factory, kind):
        super().__init__(quarn_factory)
        self.kind = kind
        self.pool = POOLS[kind]
        self.on_removal = ("complete",) if kind == "redirector" else ("page",)
        self.files = os.path.join(self.q.dir, "helper-files")
        os.mkdir(self.files)
        os.chmod(self.files, 0o777)
        prog = os.path.join(self.q.dir, "held.py")
        with open(prog, "w") as f:
            f.write(HELPER)
        os.chmod(prog, 0o755)
        command = f"{prog} {kind} {self.files}" + (f" {NTLMFAKE}" if kind == "ntlm" else "")
        self.lines = [line.format(prog=command) for line in self.pool["lines"]]
        self.origin = ScriptedServer()
        self.servers.append(self.origin)

    def held(self):
        try:
            with open(os.path.join(self.files, "held.txt")) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def queue_length(self):
        found = re.search(r"^queue length: (\d+)$", self.q.manager_report(self.pool["report"]), re.M)
        return int(found.group(1))

    def begin(self):
        url = f"http://127.0.0.1:{self.origin.port}/"
        self.clients = [CurlClient(self.q, self.pool["curl"](i, url), b"ok\n", i) for i in range(4)]
        wait_until(lambda: len(self.held()) == 2 and self.queue_length() == 2,
                   what=lambda: f"2 held and 2 queued ({self.held()})")

    def release(self):
        open(os.path.join(self.files, "release"), "w").close()

    def check(self, move, outcomes):
        if move in ("shutdown", "interrupt"):
            return
        if self.kind == "redirector":
            paths = sorted(r.head.split(b" ")[1].decode() for r in self.origin.received)
            if move == "remove":
                # Rewritten by the old processes or, queued, sent as they were.
                assert len(paths) == 4 and all(re.fullmatch(r"/(held|rewritten)/\d", x) for x in paths), paths
            else:
                assert paths == [f"/rewritten/{i}" for i in range(4)], paths
        else:
            want = 403 if move == "remove" else 200
            assert [o.status for o in outcomes] == [want] * 4, outcomes
        # Each request asked once: the queued ones by the new processes (or,
        # their pool removed, by none), none again after the move.
        gone = move == "remove" and not self.pool["outlives_its_lines"]
        assert len(self.held()) == (2 if gone else 4), self.held()
        if move != "remove":
            # No lookup was answered as if its process had died.
            assert "WARNING: freeing" not in whole_log(self.q)


class DnsLookup(Row):
    """A request for a name whose lookup the name server holds. Removed:
    the file names another name server, which answers at once."""

    on_removal = ("complete", "page")

    def __init__(self, quarn_factory):
        super().__init__(quarn_factory)
        self.ns = HeldNameServer(own_address(0))
        self.other = HeldNameServer(own_address(1), held=False)
        self.origin = ScriptedServer()
        self.servers += [self.ns, self.other, self.origin]
        self.lines = ["http_access allow all", f"dns_nameservers {self.ns.address}"]
        self.removed = ["http_access allow all", f"dns_nameservers {self.other.address}"]

    def begin(self):
        self.clients = [CurlClient(self.q, [f"http://held.test:{self.origin.port}/"], b"ok\n", "dns")]
        wait_until(lambda: "held.test" in self.ns.names, what="the lookup of held.test")

    def release(self):
        self.ns.release()


class IdentLookup(Row):
    """A request from an address whose ident service holds the answer, which
    an ident ACL needs. Removed: no ACL asks, the file denies."""

    on_removal = ("page",)

    def __init__(self, quarn_factory):
        super().__init__(quarn_factory)
        self.source = own_address(2)
        self.ident = HeldIdentServer(self.source)
        self.origin = ScriptedServer()
        self.servers += [self.ident, self.origin]
        self.lines = ["ident_timeout 2 minutes", "acl friends ident friend", "http_access allow friends"]

    def begin(self):
        self.clients = [CurlClient(self.q, ["--interface", self.source, f"http://127.0.0.1:{self.origin.port}/"],
                                   b"ok\n", "ident")]
        wait_until(lambda: self.ident.queries, what="the ident query")

    def release(self):
        self.ident.release()


class IcpRound(Row):
    """A request waiting for a sibling's ICP answer. Removed: no sibling."""

    def __init__(self, quarn_factory):
        super().__init__(quarn_factory)
        self.peer = HeldIcpPeer()
        self.origin = ScriptedServer()
        self.servers += [self.peer, self.origin]
        # Long enough to be pending across the move; a round whose sibling
        # the move removed waits that long for it, then goes direct.
        icp = [f"icp_port {self.q.icp_port}", "icp_query_timeout 8000", "maximum_icp_query_timeout 8000"]
        self.lines = ["http_access allow all", *icp,
                      f"cache_peer 127.0.0.1 sibling {free_port()} {self.peer.port} no-digest"]
        self.removed = ["http_access allow all", *icp]

    def begin(self):
        self.clients = [CurlClient(self.q, [f"http://127.0.0.1:{self.origin.port}/asked"], b"ok\n", "icp")]
        wait_until(lambda: self.peer.queries, what="the ICP query")

    def release(self):
        self.peer.release()


class DigestFetch(Row):
    """The fetch of a sibling's digest, held by the sibling after the head of
    its reply (no client waits on it). Removed: no sibling."""

    def __init__(self, quarn_factory):
        super().__init__(quarn_factory)
        self.peer = ScriptedServer(mode="held", reply=(
            b"HTTP/1.0 200 OK\r\nContent-Type: application/cache-digest\r\n",
            b"\r\n" + bytes(100)))
        self.origin = ScriptedServer()
        self.servers += [self.peer, self.origin]
        self.lines = ["http_access allow all", f"cache_peer 127.0.0.1 sibling {self.peer.port} 0 no-query"]
        self.removed = ["http_access allow all"]

    def begin(self):
        # The first request only marks the digest as wanted.
        client = CurlClient(self.q, [f"http://127.0.0.1:{self.origin.port}/first"], b"ok\n", "first")
        assert client.outcome().kind == "complete"
        received = self.peer.wait_requests(1)
        assert b"/store_digest " in received[0].head, received[0].head

    def release(self):
        self.peer.release()

    def check(self, move, outcomes):
        # It asked the origin for a request after the move.
        client = CurlClient(self.q, [f"http://127.0.0.1:{self.origin.port}/after"], b"ok\n", "after")
        assert client.outcome().kind == "complete"


def use_cache_dir(q, path):
    """q's cache directory is path, with room for objects of many megabytes."""
    base = QuarnServer.base_config.__get__(q)
    q.base_config = lambda: [f"cache_dir ufs {path} 100 4 4" if l.startswith("cache_dir ") else l for l in base()]


# More than the kernel's buffers on both sides of the proxy hold (a few MB
# each): a client that stops reading leaves most of it to come in the proxy.
BIG = 12 << 20


class HeldTransfer(Row):
    """A raw client that stops reading after 64 KB of a BIG reply."""

    on_removal = ("complete",)

    def request(self):
        raise NotImplementedError

    def begin(self):
        self.clients = [RawClient(self.q, self.request(), self.data, pause_at=64 << 10)]
        assert self.clients[0].paused.wait(TIMEOUT) and self.clients[0].received() >= 64 << 10, \
            self.clients[0].data[:300]


class FtpTransfer(HeldTransfer):
    """A file fetched by FTP. Removed: the file no longer lets FTP through."""

    def __init__(self, quarn_factory):
        super().__init__(quarn_factory)
        self.ftp = ScriptedFtp()
        self.servers.append(self.ftp)
        self.data = os.urandom(BIG)
        with open(os.path.join(self.ftp.root, "pub", "big.bin"), "wb") as f:
            f.write(self.data)
        self.lines = ["acl ftp proto FTP", "http_access allow ftp", "maximum_object_size 32 MB"]
        use_cache_dir(self.q, self.q.cache_dir)

    def request(self):
        return get(self.ftp.url("/pub/big.bin"))


class FtpUnkept(FtpTransfer):
    """The same file, too large to keep: its bytes go from the server's socket
    to the client's through a pipe. Removed: as above."""

    def __init__(self, quarn_factory):
        super().__init__(quarn_factory)
        self.lines = ["acl ftp proto FTP", "http_access allow ftp", "maximum_object_size 1 MB",
                      "debug_options ALL,1 20,2"]

    def begin(self):
        super().begin()
        self.q.wait_for_log("goes through a pipe")


class OnDisk(Row):
    """Objects kept on disk only, in a cache directory large enough for them.
    Removed: the file names another cache directory."""

    def __init__(self, quarn_factory):
        super().__init__(quarn_factory)
        self.lines = self.removed = ["http_access allow all", "maximum_object_size 32 MB",
                                     "maximum_object_size_in_memory 8 KB"]
        self.use_cache_dir(self.q.cache_dir)

    def use_cache_dir(self, path):
        use_cache_dir(self.q, path)

    def remove(self):
        other = os.path.join(self.q.dir, "other-cache")
        make_cache_tree(other)
        self.use_cache_dir(other)
        super().remove()


class DiskWrite(OnDisk):
    """A cachable reply without a length, swapped out while it comes: the
    origin holds all but its first 64 KB until released."""

    def __init__(self, quarn_factory):
        super().__init__(quarn_factory)
        self.data = os.urandom(1 << 20)
        whole = close_framed(self.data)
        cut = len(whole) - len(self.data) + (64 << 10)
        self.origin = ScriptedServer(mode="held", reply=(whole[:cut], whole[cut:]))
        self.servers.append(self.origin)

    def begin(self):
        self.clients = [RawClient(self.q, get(f"http://127.0.0.1:{self.origin.port}/big"), self.data)]
        wait_until(lambda: self.clients[0].received() > 64 << 10, what="the first 64 KB")

    def release(self):
        self.origin.release()


class DiskRead(OnDisk, HeldTransfer):
    """A BIG object read from the cache directory (a hit too big for
    memory) by a client that stops reading."""

    def __init__(self, quarn_factory):
        super().__init__(quarn_factory)
        self.data = os.urandom(BIG)
        self.origin = ScriptedServer(reply=close_framed(self.data))
        self.servers.append(self.origin)

    def request(self):
        return get(f"http://127.0.0.1:{self.origin.port}/big")

    def begin(self):
        first = RawClient(self.q, self.request(), self.data)
        assert first.outcome().kind == "complete"
        store_log = os.path.join(self.q.dir, "store.log")
        wait_until(lambda: os.path.exists(store_log) and " SWAPOUT " in open(store_log).read(),
                   what="the object swapped out")
        super().begin()

    def check(self, move, outcomes):
        lines = file_lines(self.q.access_log + ".0") + self.q.access_lines()
        assert [l for l in lines if "/big " in l and "TCP_HIT/" in l], lines


class DelayedTransfer(Row):
    """A download held to 10 KB/s by a delay pool: twenty seconds' worth,
    far more than a move takes. Removed: no pool."""

    def __init__(self, quarn_factory):
        super().__init__(quarn_factory)
        self.data = os.urandom(200000)
        self.origin = ScriptedServer(reply=close_framed(self.data, cachable=False))
        self.servers.append(self.origin)
        self.lines = ["http_access allow all", "delay_pools 1", "delay_class 1 1",
                      "delay_parameters 1 10000/10000", "delay_access 1 allow all", "delay_initial_bucket_level 0"]
        self.removed = ["http_access allow all"]

    def begin(self):
        self.clients = [RawClient(self.q, get(f"http://127.0.0.1:{self.origin.port}/slow"), self.data)]
        wait_until(lambda: self.clients[0].received() > 10000, what="the download under way")
        assert self.clients[0].is_alive(), "the delay pool did not hold the download"


class Tunnel(Row):
    """A CONNECT tunnel to an echo server, used before and after the move.
    Removed: the file no longer allows CONNECT (the tunnel was, and may go
    on or end)."""

    on_removal = ("complete", "cut")

    def __init__(self, quarn_factory):
        super().__init__(quarn_factory)
        self.echo = EchoServer()
        self.servers.append(self.echo)
        self.lines = ["acl CONNECT method CONNECT", "http_access allow CONNECT"]

    def begin(self):
        self.clients = [TunnelClient(self.q, self.echo.port)]
        assert self.clients[0].paused.wait(TIMEOUT)
        assert self.clients[0].result is None, self.clients[0].result


ROWS = {
    **{kind: (lambda kind: lambda f: HelperPool(f, kind))(kind) for kind in POOLS},
    "dns": DnsLookup,
    "ident": IdentLookup,
    "icp": IcpRound,
    "digest-fetch": DigestFetch,
    "ftp": FtpTransfer,
    "ftp-unkept": FtpUnkept,
    "tunnel": Tunnel,
    "delay-pool": DelayedTransfer,
    "disk-write": DiskWrite,
    "disk-read": DiskRead,
}


def operator_move(row, move):
    """Runs the move; a reconfigure or a rotation is waited out."""
    q = row.q
    if move in ("shutdown", "interrupt"):
        assert q.run("-k", move).returncode == 0
        return
    if move == "rotate":
        # The rotation renames cache.log in the middle of the move, which
        # then runs to its end before the server reads anything else.
        assert q.run("-k", "rotate").returncode == 0
        wait_until(lambda: os.path.exists(q.cache_log + ".0"), what="cache.log rotated")
        return
    if move == "remove":
        row.remove()
    before = q.read_log().count("Ready to serve requests.")
    assert q.run("-k", "reconfigure").returncode == 0
    q.wait_for_log("Ready to serve requests.", count=before + 1)


def whole_log(q):
    rotated = q.cache_log + ".0"
    return (open(rotated, errors="replace").read() if os.path.exists(rotated) else "") + q.read_log()


@pytest.mark.parametrize("kind, move", [pytest.param(kind, move, id=f"{kind}-{move}")
                                        for kind in ROWS for move in MOVES])
def test_work_pending_across_an_operator_move(quarn_factory, kind, move):
    row = ROWS[kind](quarn_factory)
    q = row.q
    try:
        row.start()
        operator_move(row, move)
        if move in ("shutdown", "interrupt"):
            # What was held is let go only once the server has ended: all of
            # it outlives the server.
            assert q.wait_exit(60) == 0, q.report()
        row.release()
        got = row.outcomes()
        assert not [o for o in got if o.kind == "false"], got
        if move in ("shutdown", "interrupt"):
            assert not [o for o in got if o.denied()], got
        else:
            assert q.running(), q.report()
            allowed = row.on_removal if move == "remove" else ("complete",)
            assert all(o.kind in allowed for o in got), got
            row.check(move, got)
            # It still serves.
            assert q.manager_report("info")
        log = whole_log(q)
        assert "assertion failed" not in log and "FATAL" not in log, log[-4000:]
        assert q.stop() in (0, None)
    finally:
        row.stop()
