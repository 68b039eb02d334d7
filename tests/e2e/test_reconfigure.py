"""Reconfigure and the operator's other moves never end a running server.

One server with every kind of traffic it has (HTTP misses and hits, FTP
listings and files, Gopher, WAIS, whois, URN, CONNECT, its icons, the cache
manager's reports, ICP and HTCP queries, an SNMP walk, each authentication
scheme, a redirector, an external ACL, a parent cache) is sent all of it,
reconfigured with `-k reconfigure`, and sent all of it again, twice: the
state the traffic filled (icon URLs of listings, cached answers, helper
pools, users, neighbour records) must survive each re-read. The server runs
with its memory pools off, so that the sanitizers see every object's own
lifetime. Then the moves that once ended it: a reconfigure onto a port in
use, a relative -f, an HTTPS port that cannot be had."""

import base64
import os
import re
import signal
import socket
import subprocess
import threading

import pytest

from conftest import BUILD_DIR, DATA_DIR, NOBODY, OPEN_PROXY, exchange, free_port, split_reply
from icp_peer import ICP_HIT, ICP_QUERY, icp_ask, icp_message
from line_origins import LineServer
from origins import ScriptedServer
from test_ftp import Vsftpd
from test_gopher import GIF, Pygopherd
from test_htcp import tst_query, unpack_reply
from test_https_port import make_certificate
from test_snmp_agent import E as SNMP_SUBTREE
from test_snmp_agent import Manager as SnmpManager
from test_tunnel import read_head
from waiting import wait_until

HELPERS = os.path.join(BUILD_DIR, "helpers")
PASSWORD = "Sesame-0pen"
DIGEST_REALM = "reconfigure realm"

# Rewrites a URL whose path begins /redir/ to the origin's /rewritten/ with
# the same last word; anything else stays as it is.
REDIRECTOR = r'''#!/usr/bin/python3 -u
import sys
origin = sys.argv[1]
for line in sys.stdin:
    url = line.split(" ")[0]
    word = url.rsplit("/", 1)[-1]
    sys.stdout.write((origin + "/rewritten/" + word if "/redir/" in url else "") + "\n")
'''

# OK for the user fred (the X-Who field), ERR for anyone else.
CHECKER = r'''#!/usr/bin/python3 -u
import sys
for line in sys.stdin:
    who = line.split(" ")[0].strip()
    sys.stdout.write("OK user=fred\n" if who == "fred" else "ERR\n")
'''


def path_echo(received):
    """The origin's answer: its path as the body, fresh for an hour."""
    path = received.head.split(b" ")[1]
    return (b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nCache-Control: max-age=3600\r\n"
            b"Content-Length: %d\r\n\r\n" % len(path) + path)


def write_file(directory, name, text, mode=0o644):
    path = os.path.join(directory, name)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)
    return path


class World:
    """The servers every kind of traffic goes to, and the proxy in front."""

    def __init__(self, quarn_factory, scratch, servers):
        self.servers = servers  # the fixture stops them, however far this got
        self.origin = self.started(ScriptedServer(reply=path_echo))
        self.parent = self.started(ScriptedServer(reply=path_echo))
        self.wais = self.started(ScriptedServer(reply=path_echo))
        self.whois = self.started(LineServer(reply=b"route: 10.0.0.0/8\norigin: AS1234\n"))
        self.ftp = self.started(Vsftpd())
        self.gopher = self.started(Pygopherd(scratch, free_port()))
        self.resolver = None
        for n in range(80, 250):
            try:
                self.resolver = self.started(ScriptedServer(
                    address=f"127.0.0.{n}", port=80,
                    reply=b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nhttp://books.example/123\r\n"))
                break
            except OSError:
                continue
        assert self.resolver, "no loopback address with a free port 80"
        self.htcp_port = free_port(socket.SOCK_DGRAM)
        self.snmp_port = free_port(socket.SOCK_DGRAM)
        # The second reconfigure moves the parent to a server of its own and
        # changes the helper pools: the records of the first go.
        self.parents = [self.parent, self.started(ScriptedServer(reply=path_echo))]
        q = self.q = quarn_factory()
        q.env["QUARN_MEMORY_POOLS"] = "off"
        d = q.dir
        self.hosts = write_file(d, "hosts", f"{self.resolver.address} isbn\n")
        self.passwd = os.path.join(d, "basic.pw")
        subprocess.run(["htpasswd", "-B", "-c", "-b", self.passwd, "fred", PASSWORD], check=True, capture_output=True)
        os.chmod(self.passwd, 0o644)
        self.digest_pw = write_file(d, "digest.pw", f"alice:{PASSWORD}\n")
        self.redirector = write_file(d, "redirector.py", REDIRECTOR, 0o755)
        self.checker = write_file(d, "checker.py", CHECKER, 0o755)
        q.add_config(*self.config(children=2))
        q.start()

    def config(self, children):
        q = self.q
        # Each kind of check guards its own paths; the rest is open.
        return [
            "dns_nameservers 127.0.0.1", f"hosts_file {self.hosts}",
            f"icp_port {q.icp_port}", f"htcp_port {self.htcp_port}", "udp_incoming_address 127.0.0.1",
            f"snmp_port {self.snmp_port}", "snmp_incoming_address 127.0.0.1",
            "acl all src 0/0", "acl localhost src 127.0.0.1/255.255.255.255",
            "acl public snmp_community public", "snmp_access allow public localhost", "snmp_access deny all",
            "icp_access allow localhost", "icp_access deny all",
            "cachemgr_passwd mgr-pw config",
            "refresh_pattern ^gopher: 1440 0% 1440",
            f"auth_param basic program {HELPERS}/pwfilecheck {self.passwd}", f"auth_param basic children {children}",
            "auth_param basic realm reconfigure test",
            f"auth_param digest program {HELPERS}/digestfile {self.digest_pw}",
            f"auth_param digest children {children}", f"auth_param digest realm {DIGEST_REALM}",
            f"auth_param ntlm program {HELPERS}/ntlmfake", f"auth_param ntlm children {children}",
            f"redirect_program {self.redirector} http://127.0.0.1:{self.origin.port}",
            f"redirect_children {children}",
            "acl redir urlpath_regex ^/redir/", "redirector_access allow redir", "redirector_access deny all",
            f"external_acl_type who children={children} %{{X-Who}} {self.checker}", "acl ext external who",
            f"cache_peer 127.0.0.1 parent {self.parent.port} 0 no-query",
            r"acl parented url_regex ^http://[^/]*\.parent\.test/", "cache_peer_access 127.0.0.1 allow parented",
            "cache_peer_access 127.0.0.1 deny all", "never_direct allow parented",
            "acl authpath urlpath_regex ^/auth/", "acl users proxy_auth REQUIRED",
            "acl extpath urlpath_regex ^/ext/",
            "http_access deny authpath !users", "http_access deny extpath !ext", "http_access allow all",
        ]

    def reconfigure(self, n):
        """The n-th reconfigure (from 0): the first re-reads the same file."""
        q = self.q
        if n:
            self.parent = self.parents[1]
            q.config_lines = self.config(children=3)
            q.write_config()
        since = q.log_size()
        r = q.run("-k", "reconfigure")
        assert r.returncode == 0, r.stderr
        q.wait_for_log("Ready to serve requests.", since=since)

    def started(self, server):
        self.servers.append(server)
        return server


@pytest.fixture
def world(quarn_factory, scratch):
    servers = []
    try:
        yield World(quarn_factory, scratch, servers)
    finally:
        for s in servers:
            s.stop()


def get(q, url, headers=""):
    return split_reply(q.exchange(f"GET {url} HTTP/1.0\r\n{headers}\r\n".encode(), timeout=30))


def curl(q, url, *args):
    out = subprocess.run(["curl", "-s", "-i", "--max-time", "20", "-x", f"http://127.0.0.1:{q.http_port}", *args, url],
                         capture_output=True, timeout=30).stdout
    # After a challenge answered, the last reply is the one that counts.
    return split_reply(out[out.rfind(b"HTTP/1."):])


def own_url(q, path):
    return f"http://quarn-test.localdomain:{q.http_port}{path}"


# ---- the kinds of traffic: each sends its own and checks the answer --------

def http_miss_then_hit(w, n):
    url = f"http://127.0.0.1:{w.origin.port}/page-{n}"
    for lookup in ("MISS", "HIT"):
        status, fields, body = get(w.q, url)
        assert (status, body) == (200, f"/page-{n}".encode()), (status, body)
        assert fields["x-cache"].startswith(lookup), fields
    if n:  # what was cached before the reconfigure is still there
        status, fields, _ = get(w.q, f"http://127.0.0.1:{w.origin.port}/page-{n - 1}")
        assert status == 200 and fields["x-cache"].startswith("HIT"), fields


def ftp_listing_and_file(w, n):
    status, fields, body = get(w.q, w.ftp.url("/pub/"))
    assert status == 200 and fields["content-type"].startswith("text/html"), fields
    page = body.decode("latin-1")
    assert 'HREF="one.txt"' in page, page
    # The listing's icons are this cache's own objects.
    icons = re.findall(r'<IMG border="0" SRC="([^"]+)"', page)
    assert icons and all(i.startswith(own_url(w.q, "/quarn-internal-static/icons/")) for i in icons), icons
    status, _, icon = get(w.q, icons[0])
    assert status == 200 and icon.startswith(b"\x89PNG"), status
    status, _, body = get(w.q, w.ftp.url("/pub/twenty.bin"))
    assert status == 200 and body == w.ftp.files["twenty.bin"]


def gopher_menu_and_item(w, n):
    base = f"gopher://127.0.0.1:{w.gopher.port}"
    status, _, body = get(w.q, base)
    assert status == 200 and f'<A HREF="{base}/0/hello.txt">hello</A>'.encode() in body, body
    status, fields, body = get(w.q, f"{base}/I/pic.gif")
    assert (status, fields["content-type"], body) == (200, "image/gif", GIF)


def wais(w, n):
    status, _, body = get(w.q, f"wais://127.0.0.1:{w.wais.port}/w{n}")
    assert (status, body) == (200, f"wais://127.0.0.1:{w.wais.port}/w{n}".encode())


def whois(w, n):
    status, fields, body = get(w.q, f"whois://127.0.0.1:{w.whois.port}/AS{n}")
    assert status == 200 and body == b"route: 10.0.0.0/8\norigin: AS1234\n", (status, body)


def urn(w, n):
    status, fields, _ = get(w.q, f"urn:isbn:{n}")
    assert status == 302 and fields["location"] == "http://books.example/123", (status, fields)


def connect(w, n):
    with socket.create_connection(("127.0.0.1", w.q.http_port), timeout=30) as s:
        s.sendall(f"CONNECT 127.0.0.1:{w.origin.port} HTTP/1.0\r\n\r\n".encode())
        head = read_head(s, 30)
        assert head.startswith(b"HTTP/1.0 200 "), head
        rest = head.partition(b"\r\n\r\n")[2]
        s.sendall(f"GET /tunnelled-{n} HTTP/1.0\r\n\r\n".encode())
        while chunk := s.recv(65536):
            rest += chunk
    assert split_reply(rest)[2] == f"/tunnelled-{n}".encode(), rest


def internal_icon(w, n):
    status, fields, body = get(w.q, own_url(w.q, "/quarn-internal-static/icons/dir.png"))
    with open(os.path.join(DATA_DIR, "icons", "dir.png"), "rb") as f:
        assert (status, body) == (200, f.read()), status


def manager_reports(w, n):
    status, _, menu = get(w.q, "cache_object://127.0.0.1/menu")
    assert status == 200
    actions = [line.split()[0] for line in menu.decode().splitlines() if line.endswith("\tpublic")]
    assert "info" in actions and "server_list" in actions, actions
    for action in actions + ["config@mgr-pw"]:
        status, _, body = get(w.q, f"cache_object://127.0.0.1/{action}")
        assert status == 200, action
    status, _, body = get(w.q, "cache_object://127.0.0.1/server_list")
    assert f"Parent     : 127.0.0.1/{w.parent.port}/0\n".encode() in body, body


def icp_query(w, n):
    url = f"http://127.0.0.1:{w.origin.port}/page-{n}".encode()
    reply = icp_ask(("127.0.0.1", w.q.icp_port), icp_message(ICP_QUERY, url, reqnum=100 + n), timeout=10)
    assert reply and reply[0] == ICP_HIT and reply[-1] == url, reply


def htcp_query(w, n):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(10)
        s.bind(("127.0.0.1", 0))
        s.sendto(tst_query(300 + n, f"http://127.0.0.1:{w.origin.port}/page-{n}"), ("127.0.0.1", w.htcp_port))
        reply = unpack_reply(s.recvfrom(8192)[0])
    assert (reply["msg_id"], reply["response"]) == (300 + n, 0), reply


def snmp_walk(w, n):
    rows = SnmpManager(w.q.dir, w.snmp_port).walk("2c")
    assert any(oid.startswith(SNMP_SUBTREE + ".3.") for oid, _ in rows), rows


def basic_auth(w, n):
    url = f"http://127.0.0.1:{w.origin.port}/auth/basic-{n}"
    assert get(w.q, url)[0] == 407
    wrong = base64.b64encode(b"fred:wrong").decode()
    assert get(w.q, url, f"Proxy-Authorization: Basic {wrong}\r\n")[0] == 407
    status, _, body = curl(w.q, url, "--proxy-basic", "--proxy-user", f"fred:{PASSWORD}")
    assert (status, body) == (200, f"/auth/basic-{n}".encode()), status


def digest_auth(w, n):
    url = f"http://127.0.0.1:{w.origin.port}/auth/digest-{n}"
    status, _, body = curl(w.q, url, "--proxy-digest", "--proxy-user", f"alice:{PASSWORD}")
    assert (status, body) == (200, f"/auth/digest-{n}".encode()), status
    assert curl(w.q, url + "x", "--proxy-digest", "--proxy-user", "alice:wrong")[0] == 407


def ntlm_auth(w, n):
    url = f"http://127.0.0.1:{w.origin.port}/auth/ntlm-{n}"
    status, _, body = curl(w.q, url, "--proxy-ntlm", "--proxy-user", "someone:anything")
    assert (status, body) == (200, f"/auth/ntlm-{n}".encode()), status


def redirector(w, n):
    status, _, body = get(w.q, f"http://127.0.0.1:{w.origin.port}/redir/r{n}")
    assert (status, body) == (200, f"/rewritten/r{n}".encode()), (status, body)


def external_acl(w, n):
    url = f"http://127.0.0.1:{w.origin.port}/ext/e{n}"
    assert get(w.q, url, "X-Who: fred\r\n")[0] == 200
    assert get(w.q, url + "x", "X-Who: mallory\r\n")[0] == 403


def parent_cache(w, n):
    status, _, body = get(w.q, f"http://page.parent.test/p{n}")
    # A parent is asked with the whole URL.
    assert (status, body) == (200, f"http://page.parent.test/p{n}".encode()), (status, body)
    # The one configured now (it also fetches the parent's digest).
    assert any(r.head.startswith(f"GET http://page.parent.test/p{n} ".encode()) for r in w.parent.received)


KINDS = [http_miss_then_hit, ftp_listing_and_file, gopher_menu_and_item, wais, whois, urn, connect,
         internal_icon, manager_reports, icp_query, htcp_query, snmp_walk, basic_auth, digest_auth, ntlm_auth,
         redirector, external_acl, parent_cache]


def test_every_kind_of_traffic_works_before_and_after_two_reconfigures(world):
    q = world.q
    for n in range(3):
        for kind in KINDS:
            try:
                kind(world, n)
            except AssertionError as e:
                raise AssertionError(f"{kind.__name__}, round {n}: {e}") from e
        if n < 2:
            world.reconfigure(n)
    assert q.running()
    err = q.stderr()
    assert "Sanitizer" not in err and "runtime error" not in err, err


# ---- the operator's other moves ---------------------------------------------

ICON = b"GET /quarn-internal-static/icons/dir.png HTTP/1.0\r\n\r\n"


def serves(port):
    try:
        return exchange(port, ICON).startswith(b"HTTP/1.0 200 ")
    except ConnectionRefusedError:
        return False


def taken(kind=socket.SOCK_STREAM, address="127.0.0.1", port=None):
    """A socket of someone else's holding a free port (or the one given)."""
    s = socket.socket(socket.AF_INET, kind)
    s.bind((address, free_port(kind) if port is None else port))
    if kind == socket.SOCK_STREAM:
        s.listen()
    return s


def signal_reconfigure(q):
    since = q.log_size()
    r = q.run("-k", "reconfigure")
    assert r.returncode == 0, r.stderr
    return q.wait_for_log("Ready to serve requests.", since=since)


@pytest.mark.parametrize("others", [0, 1], ids=["only-line-taken", "one-of-two-taken"])
def test_a_reconfigure_onto_a_port_in_use_keeps_serving(quarn_factory, others):
    q = quarn_factory(config=OPEN_PROXY).start()
    old = q.http_port
    blocker = taken()
    busy = blocker.getsockname()[1]
    free = [free_port() for _ in range(others)]
    q.http_port = busy
    q.add_config(*(f"http_port 127.0.0.1:{p}" for p in free))
    text = signal_reconfigure(q)
    assert f"ERROR: Cannot open HTTP Port at 127.0.0.1, port {busy}: Address already in use\n" in text
    # On the listeners it could open, or on the ones it had when none opened.
    assert all(serves(p) for p in free or [old])
    assert serves(old) == (not free)
    assert ("still accepting where the previous configuration did" in text) == (not free)
    # The port freed, the next reconfigure takes it and lets the old go.
    blocker.close()
    signal_reconfigure(q)
    assert all(serves(p) for p in [busy] + free)
    assert not serves(old)
    assert q.running()


def own_wccp_address(last):
    from test_wccp import own
    return own(last)


UDP_LISTENERS = {
    # kind: (lines for the port given, the address blocked, the fixed port or None, what the error says)
    "icp": (lambda p: [f"icp_port {p}", "udp_incoming_address 127.0.0.1"], "127.0.0.1", None, "ICP Port"),
    "htcp": (lambda p: [f"htcp_port {p}", "udp_incoming_address 127.0.0.1"], "127.0.0.1", None, "HTCP Socket"),
    "snmp": (lambda p: [f"snmp_port {p}", "snmp_incoming_address 127.0.0.1"], "127.0.0.1", None, "snmp Port"),
    "wccp": (lambda p: [f"wccp_router {own_wccp_address(10)}", f"wccp_incoming_address {own_wccp_address(3)}"],
             own_wccp_address(3), 2048, "WCCP Port"),
}


@pytest.mark.parametrize("kind", list(UDP_LISTENERS))
def test_a_reconfigure_onto_a_udp_port_in_use_goes_on_without_it(quarn_factory, kind):
    lines, address, fixed, what = UDP_LISTENERS[kind]
    q = quarn_factory(config=OPEN_PROXY).start()
    blocker = taken(socket.SOCK_DGRAM, address, fixed)
    port = blocker.getsockname()[1]
    q.add_config(*lines(port))
    text = signal_reconfigure(q)
    assert f"ERROR: Cannot open {what} at {address}, port {port}: Address already in use\n" in text
    assert serves(q.http_port)
    blocker.close()
    text = signal_reconfigure(q)
    assert f"ERROR: Cannot open {what}" not in text
    assert re.search(rf"Accepting \w+ messages (at {re.escape(address)}, )?on port {port}, FD|"
                     rf"Accepting \w+ messages at {re.escape(address)}, port {port}, FD", text), text
    assert q.running()


@pytest.mark.parametrize("lines,error", [
    # The DNS socket binds to the outgoing UDP address; lookups fail until
    # the next reconfigure.
    (["udp_outgoing_address 192.0.2.1"],
     "ERROR: Could not create a DNS socket at 192.0.2.1, port 0: Cannot assign requested address\n"),
    # A datagram socket may not be connected to the broadcast address.
    (["wccp_router 255.255.255.255", f"wccp_incoming_address {own_wccp_address(3)}"],
     "ERROR: Unable to connect WCCP out socket at 255.255.255.255, port 2048: Permission denied\n"),
], ids=["dns", "wccp"])
def test_a_reconfigure_onto_an_address_that_cannot_be_used_goes_on_without_it(quarn_factory, lines, error):
    q = quarn_factory(config=OPEN_PROXY).start()
    base = open(q.conf).read()
    q.add_config(*lines)
    assert error in signal_reconfigure(q)
    assert serves(q.http_port)
    if "DNS" in error:
        # Answered at once, not left waiting for a reply that cannot come.
        reply = q.exchange(b"GET http://no-socket.test/ HTTP/1.0\r\n\r\n")
        assert reply.startswith(b"HTTP/1.0 503 "), reply[:200]
    with open(q.conf, "w") as f:
        f.write(base)
    text = signal_reconfigure(q)
    assert "DNS Socket created at" in text and "ERROR" not in text, text
    assert q.running()


def icp_answers(q, port):
    return icp_ask(("127.0.0.1", port), icp_message(ICP_QUERY, b"http://example.com/", reqnum=9), timeout=10)


def htcp_answers(q, port):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(10)
        s.bind(("127.0.0.1", 0))
        s.sendto(tst_query(9, "http://example.com/"), ("127.0.0.1", port))
        try:
            return unpack_reply(s.recvfrom(8192)[0])["msg_id"] == 9
        except socket.timeout:
            return False


def snmp_answers(q, port):
    return SnmpManager(q.dir, port).run("snmpget", f"{SNMP_SUBTREE}.2.2.0", timeout=10).returncode == 0


UDP_SERVICES = {
    # kind: (lines for the port given, what the error says, whether a query to 127.0.0.1:port is answered)
    "icp": (lambda p: [f"icp_port {p}", "udp_incoming_address 127.0.0.1", "icp_access allow all"], "ICP Port",
            icp_answers),
    "htcp": (lambda p: [f"htcp_port {p}", "udp_incoming_address 127.0.0.1", "icp_access allow all"], "HTCP Socket",
             htcp_answers),
    "snmp": (lambda p: [f"snmp_port {p}", "snmp_incoming_address 127.0.0.1", "acl public snmp_community public",
                        "snmp_access allow public"], "snmp Port", snmp_answers),
}


@pytest.mark.parametrize("kind", list(UDP_SERVICES))
def test_a_udp_port_belongs_to_one_server_and_a_reconfigure_never_lets_go_of_it(quarn_factory, kind):
    lines, what, answers = UDP_SERVICES[kind]
    old = free_port(socket.SOCK_DGRAM)
    q = quarn_factory(name="first", config=OPEN_PROXY + lines(old)).start()
    assert answers(q, old)
    # A second server given the same port is refused at start, as for a
    # TCP port, and the queries still reach the first.
    second = quarn_factory(name="second", config=OPEN_PROXY + lines(old))
    second.start(wait=False)
    assert second.wait_exit(60) != 0
    assert f"FATAL: Cannot open {what}\n\t127.0.0.1 port {old}: Address already in use" in second.stderr()
    assert answers(q, old)

    # Unchanged, the socket is kept: it is never free for another to take.
    text = signal_reconfigure(q)
    assert not re.search(r"FD \d+ Closing (ICP|HTCP|SNMP)", text), text
    assert answers(q, old)

    # Onto a taken port: said at level 0, the old port goes on answering.
    blocker = taken(socket.SOCK_DGRAM)
    busy = blocker.getsockname()[1]
    q.config_lines = [line.replace(f"_port {old}", f"_port {busy}") for line in q.config_lines]
    q.write_config()
    text = signal_reconfigure(q)
    assert f"ERROR: Cannot open {what} at 127.0.0.1, port {busy}: Address already in use\n" in text
    assert answers(q, old)
    assert serves(q.http_port)

    # Freed, the port is taken at the next reconfigure and the old one let go.
    blocker.close()
    text = signal_reconfigure(q)
    assert f"ERROR: Cannot open {what}" not in text
    assert answers(q, busy)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", old))
    assert q.running()


def test_a_relative_configuration_file_is_read_again_on_reconfigure(quarn_factory):
    q = quarn_factory(config=OPEN_PROXY)
    # The server moves to coredump_dir, where another file of that name lies.
    core = os.path.join(q.dir, "core")
    os.mkdir(core)
    os.chown(core, NOBODY.pw_uid, NOBODY.pw_gid)
    q.add_config(f"coredump_dir {core}")
    with open(q.conf) as f:
        write_file(core, "quarn.conf", f.read().replace("quarn-test.localdomain", "decoy.localdomain"))
    absolute, q.conf = q.conf, "quarn.conf"  # started from q.dir with -f quarn.conf
    q.start()
    q.conf = absolute
    q.add_config("visible_hostname right.localdomain")
    signal_reconfigure(q)
    status, fields, _ = split_reply(q.exchange(b"GET http://127.0.0.1:1/ HTTP/1.0\r\n\r\n"))
    assert status == 503 and "right.localdomain" in fields["x-cache"], fields
    assert q.running()


def test_an_https_port_that_cannot_be_had_is_named_at_level_0(quarn_factory, scratch):
    cert, key = make_certificate(scratch)
    blocker = taken()
    port = blocker.getsockname()[1]
    # Nothing but level 0 reaches the log.
    q = quarn_factory(config=OPEN_PROXY + [f"https_port 127.0.0.1:{port} cert={cert} key={key}",
                                           "debug_options ALL,0"]).start(wait=False)
    q.wait_for_log(f"ERROR: Cannot open HTTPS Port at 127.0.0.1, port {port}: Address already in use\n")
    wait_until(lambda: serves(q.http_port), ignore=(OSError,), what="the HTTP port serving")
    blocker.close()
