"""Access control as an operator meets it: acl and access lines that
`quarn -k parse` refuses or only warns about, and requests allowed or denied
by client address, destination, names looked up through a name server,
time of day, URL path, port and method, open connections and request
headers; who may cause misses; and the sample configuration, which is no
open proxy."""

import http.server
import os
import re
import signal
import socket
import subprocess
import threading

import pytest

from conftest import LIBFAKETIME, SOURCE_DIR, clear_stale_faketime_memory, file_lines
from waiting import wait_until
from test_dns import Dnsmasq, own_address


# ---- what -k parse refuses ----------------------------------------------------

FATAL_LINES = [
    # (lines, text logged before the Bungled line)
    (["acl a nosuchtype 1"], "aclParseAclLine: Invalid ACL type 'nosuchtype'"),
    (["acl"], "aclParseAclLine: missing ACL name."),
    (["acl a"], "aclParseAclLine: missing ACL type."),
    (["acl a src 10.0.0.1", "acl A dst 10.0.0.2"], "aclParseAclLine: ACL 'a' already exists with different type."),
    (["acl t time 17:00-08:00"], "aclParseTimeSpec: ERROR: Reversed time range inquarn.conf line"),
    (["acl t time MTWHF 8"], "aclParseTimeSpec: ERROR: Bad time range inquarn.conf line"),
    (["acl a src 1.2.3.400"], "decode_addr: unsafe IP address: '1.2.3.400'"),
    (["acl a src 10.0.0.0/255.255.0.300"], "decode_addr: unsafe IP address: '255.255.0.300'"),
    (["http_access allow nowhere"], "ACL name 'nowhere' not defined!"),
    (["acl a src 10.0.0.1", "http_access deny a !nowhere"], "ACL name 'nowhere' not defined!"),
    (["acl m max_user_ip"], None),
    (["acl m max_user_ip -s"], None),
    (["acl u proxy_auth REQUIRED"],
     "Invalid Proxy Auth ACL 'acl u proxy_auth REQUIRED' because no authentication schemes are fully configured."),
    (["acl e external nosuchtype"], None),
    (["external_acl_type t %SRC /bin/true", "acl e external t", "acl e external t"], None),
    (["acl d dstdomain \"/nonexistent/blocked-domains\""], "strtokFile: /nonexistent/blocked-domains not found"),
]


@pytest.mark.parametrize("lines,logged", FATAL_LINES, ids=[" / ".join(l) for l, _ in FATAL_LINES])
def test_parse_refuses_bad_acl_lines(quarn_factory, lines, logged):
    q = quarn_factory(config=lines)
    n = len(q.base_config()) + len(lines)
    r = q.run("-k", "parse")
    assert r.returncode == 1, r.stderr
    if logged:
        assert logged in r.stderr
    assert f"FATAL: Bungled {q.conf} line {n}: {lines[-1]}\n" in r.stderr


WARNING_LINES = [
    (["acl r url_regex ok a(b"], ["quarn.conf line {n}: acl r url_regex ok a(b",
                                  "aclParseRegexList: Invalid regular expression 'a(b': "]),
    (["acl a src 10.0.0.0/8 10.1.0.0/16"],
     ["WARNING: '10.1.0.0/255.255.0.0' is a subnetwork of '10.0.0.0/255.0.0.0'",
      "WARNING: because of this '10.1.0.0/255.255.0.0' is ignored to keep splay tree searching predictable",
      "WARNING: You should probably remove '10.1.0.0/255.255.0.0' from the ACL named 'a'"]),
    (["acl d dstdomain a.test .a.test"],
     ["WARNING: 'a.test' is a subdomain of '.a.test'",
      "WARNING: You should probably remove 'a.test' from the ACL named 'd'"]),
    (["acl t time MXF 08:00-09:00"], ["aclParseTimeSpec: Bad Day 'X'"]),
    (["acl e dstdomain"], ["aclParseAclLine: WARNING: empty ACL: acl e dstdomain"]),
    (["http_access maybe all"], ["aclParseAccessLine: expecting 'allow' or 'deny', got 'maybe'."]),
]


@pytest.mark.parametrize("lines,logged", WARNING_LINES, ids=[" / ".join(l) for l, _ in WARNING_LINES])
def test_parse_keeps_lines_that_only_warn(quarn_factory, lines, logged):
    q = quarn_factory(config=["acl all src 0/0", *lines])
    n = len(q.base_config()) + 1 + len(lines)
    r = q.run("-k", "parse")
    assert r.returncode == 0, r.stderr
    for text in logged:
        assert text.format(n=n) in r.stderr


# ---- the dump: the "config" report ---------------------------------------------

DUMPED_ACLS = [
    # (line as written, lines as the "config" report shows it)
    ("acl net src 10.0.0.0", ["acl net src 10.0.0.0/255.0.0.0"]),
    ("acl hosts src 192.168.1.7 10.9.0.0/16", ["acl hosts src 10.9.0.0/255.255.0.0", "acl hosts src 192.168.1.7"]),
    ("acl work time MTWHF 08:00-17:30", ["acl work time -MTWHF- 08:00-17:30"]),
    ("acl sites dstdomain .a.test b.test", ["acl sites dstdomain .a.test", "acl sites dstdomain b.test"]),
    ("acl paths urlpath_regex -i \\.exe$", ["acl paths urlpath_regex -i \\.exe$"]),
    ("http_access deny net work", ["http_access Deny net work"]),
    ("http_access allow !sites hosts", ["http_access Allow !sites hosts"]),
]


def test_the_config_report_dumps_acls_that_read_back_the_same(quarn_factory):
    base = ["dns_nameservers 127.0.0.1", "acl all src 0/0", "acl manager proto cache_object",
            "cachemgr_passwd dump-pw config", "http_access allow manager"]
    q = quarn_factory(config=base + [written for written, _ in DUMPED_ACLS]).start()
    dump = q.manager_report("config@dump-pw")
    lines = dump.splitlines()
    rules = [l for l in lines if l.startswith(("acl ", "http_access "))]
    for written, shown in DUMPED_ACLS:
        if written.startswith("acl "):  # all the element's lines, in this order
            assert [l for l in rules if l.split()[:2] == shown[0].split()[:2]] == shown, (written, rules)
        else:
            assert shown[0] in rules, (written, rules)
    # The dump is a configuration (its password masked): read back, it
    # dumps the same.
    again = quarn_factory(name="again", base=False)
    with open(again.conf, "w") as f:
        f.write(dump.replace(f"http_port 127.0.0.1:{q.http_port}", f"http_port 127.0.0.1:{again.http_port}")
                .replace(q.dir, again.dir).replace("cachemgr_passwd XXXXXXXXXX", "cachemgr_passwd dump-pw"))
    again.start()
    dumped_again = again.manager_report("config@dump-pw").splitlines()
    assert [l for l in dumped_again if l.startswith(("acl ", "http_access "))] == rules


# ---- requests -------------------------------------------------------------------


class Origin:
    """An origin server on 127.0.0.1 answering every GET with 200 "hello",
    fresh for an hour; `requests` counts the GETs it saw."""

    def __init__(self):
        origin = self
        self.requests = 0

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                origin.requests += 1
                body = b"hello\n"
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "max-age=3600")
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def url(self, host="127.0.0.1", path="/"):
        return f"http://{host}:{self.port}{path}"

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def origin():
    o = Origin()
    yield o
    o.stop()


@pytest.fixture
def proxy(quarn_factory, scratch):
    """proxy(*config lines, wrap=None) -> a started server (wrap(q) may change
    how it is run)."""

    def start(*lines, wrap=None):
        # Tests that resolve names bring their own name server.
        dns = [] if any(l.startswith("dns_nameservers ") for l in lines) else ["dns_nameservers 127.0.0.1"]
        q = quarn_factory(config=[f"cache_access_log {os.path.join(scratch, 'quarn', 'access.log')}", *dns, *lines])
        if wrap:
            wrap(q)
        q.start()
        return q

    return start


def fetch(q, url, source="127.0.0.1", method=None, headers=(), tunnel=False):
    """curl through the proxy from a source address: (status, headers dict)
    of the reply, or with tunnel of the answer to curl's CONNECT."""
    cmd = ["curl", "-s", "-o", "/dev/null", "-D", "-", "--max-time", "20", "--interface", source,
           "-x", f"http://127.0.0.1:{q.http_port}", url]
    if tunnel:
        cmd.append("-p")
    if method:
        cmd += ["-X", method]
    for h in headers:
        cmd += ["-H", h]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=30).stdout
    lines = out.replace("\r", "").split("\n")
    m = re.match(r"HTTP/\d\.\d (\d+)", lines[0]) if lines else None
    fields = {}
    for line in lines[1:]:
        if ":" in line:
            k, v = line.split(":", 1)
            fields[k.strip().lower()] = v.strip()
    return (int(m.group(1)) if m else None), fields


def access_log(q, pattern):
    """The access log once a line matches the regular expression pattern:
    the client may have its reply before the server logs the request."""
    path = os.path.join(os.path.dirname(q.conf), "access.log")
    return wait_until(lambda: "".join(l + "\n" for l in file_lines(path)), until=lambda text: re.search(pattern, text),
                      what=f"an access-log line matching {pattern!r}")


def test_src_allows_one_client_address_and_denies_another(proxy, origin):
    q = proxy("acl all src 0/0", "acl me src 127.0.0.1", "http_access allow me", "http_access deny all")
    assert fetch(q, origin.url(), source="127.0.0.1")[0] == 200
    status, fields = fetch(q, origin.url(), source="127.0.0.2")
    assert status == 403
    assert fields.get("x-quarn-error") == "ERR_ACCESS_DENIED 0"
    log = access_log(q, r" 127\.0\.0\.2 TCP_DENIED/403 ")
    assert re.search(r" 127\.0\.0\.2 TCP_DENIED/403 ", log), log


@pytest.mark.parametrize("last,allowed,denied", [
    ("http_access deny other", "127.0.0.1", "127.0.0.2"),   # opposite of a deny: allow
    ("http_access allow other", "127.0.0.2", "127.0.0.1"),  # opposite of an allow: deny
])
def test_no_matching_line_answers_the_opposite_of_the_last(proxy, origin, last, allowed, denied):
    q = proxy("acl other src 127.0.0.2", last)
    assert fetch(q, origin.url(), source=allowed)[0] == 200
    assert fetch(q, origin.url(), source=denied)[0] == 403


@pytest.fixture
def names(scratch):
    d = Dnsmasq(scratch, own_address(3),
                "--host-record=www.origin.test,127.0.0.1",
                "--host-record=elsewhere.test,127.0.0.9",
                "--ptr-record=1.0.0.127.in-addr.arpa,www.origin.test",
                "--ptr-record=2.0.0.127.in-addr.arpa,client.test")
    yield d
    d.stop()


def resolving(names):
    # Names come from the test's name server alone: the machine's hosts file
    # would name 127.0.0.1 "localhost".
    return [f"dns_nameservers {names.address}", "hosts_file none"]


def test_dst_waits_for_the_address_and_allows_the_first_request(proxy, origin, names):
    q = proxy("acl all src 0/0", *resolving(names), "acl here dst 127.0.0.1", "http_access allow here",
              "http_access deny all")
    assert fetch(q, origin.url("www.origin.test"))[0] == 200
    assert fetch(q, f"http://elsewhere.test:{origin.port}/")[0] == 403


def test_dstdomain_matches_a_numeric_host_by_its_reverse_name(proxy, origin, names):
    q = proxy("acl all src 0/0", *resolving(names), "acl site dstdomain .origin.test", "http_access allow site",
              "http_access deny all")
    assert fetch(q, origin.url("www.origin.test"))[0] == 200
    # The first request for the address is not denied while the name is
    # looked up: the check waits for it.
    assert fetch(q, origin.url("127.0.0.1"))[0] == 200
    assert fetch(q, f"http://elsewhere.test:{origin.port}/")[0] == 403


def test_a_client_that_leaves_while_its_check_waits_for_a_name(proxy, origin):
    # A name server that never answers keeps the check waiting for good.
    silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    silent.bind((own_address(4), 53))
    try:
        q = proxy("acl all src 0/0", f"dns_nameservers {own_address(4)}", "hosts_file none",
                  "acl here dst 127.0.0.1", "http_access allow here", "http_access deny all")
        for i in range(3):
            with socket.create_connection(("127.0.0.1", q.http_port), timeout=5) as c:
                c.sendall(f"GET http://waiting{i}.test:{origin.port}/ HTTP/1.0\r\n\r\n".encode())
                silent.settimeout(10)
                silent.recvfrom(512)  # the check is waiting now
        # The abandoned checks hurt nobody: others are served, and the
        # server shuts down cleanly.
        assert fetch(q, origin.url())[0] == 200
        assert q.stop() == 0, q.report()
        assert "Sanitizer" not in q.stderr(), q.stderr()
    finally:
        silent.close()


def test_a_check_waiting_through_a_reconfigure_denies(proxy, origin):
    # The list the check was walking is gone with the old configuration;
    # when the name's lookup gives up, the request is denied.
    silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    silent.bind((own_address(4), 53))
    try:
        q = proxy("acl all src 0/0", f"dns_nameservers {own_address(4)}", "hosts_file none",
                  "dns_retransmit_interval 1 second", "dns_timeout 2 seconds",
                  "acl here dst 127.0.0.1", "http_access allow here", "http_access deny all")
        with socket.create_connection(("127.0.0.1", q.http_port), timeout=5) as c:
            c.sendall(f"GET http://waiting.test:{origin.port}/ HTTP/1.0\r\n\r\n".encode())
            silent.settimeout(10)
            silent.recvfrom(512)
            since = q.log_size()
            q.signal(signal.SIGHUP)
            q.wait_for_log("Ready to serve requests.", since=since)
            c.settimeout(20)
            assert c.recv(12) == b"HTTP/1.0 403"
    finally:
        silent.close()


def test_srcdomain_waits_for_the_client_name(proxy, origin, names):
    q = proxy("acl all src 0/0", *resolving(names), "acl clients srcdomain client.test",
              "http_access allow clients", "http_access deny all")
    assert fetch(q, origin.url(), source="127.0.0.2")[0] == 200
    assert fetch(q, origin.url(), source="127.0.0.1")[0] == 403


def under_faketime(when):
    """Starts the server's clock at when (local time), running on from there."""
    clear_stale_faketime_memory()

    def wrap(q):
        # ASan wants to be first among the preloaded libraries.
        q.env = dict(q.env, LD_PRELOAD=LIBFAKETIME, FAKETIME="@" + when,
                     ASAN_OPTIONS=q.env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0")
    return wrap


@pytest.mark.parametrize("when,status", [
    ("2024-01-01 10:00:00", 200),  # a Monday, inside the window
    ("2024-01-01 17:00:30", 200),  # the last minute counts
    ("2024-01-01 17:01:00", 403),
    ("2024-01-06 10:00:00", 403),  # a Saturday
])
def test_time_window(proxy, origin, when, status):
    q = proxy("acl all src 0/0", "acl office time MTWHF 08:00-17:00", "http_access allow office",
              "http_access deny all", wrap=under_faketime(when))
    assert fetch(q, origin.url())[0] == status


@pytest.mark.parametrize("path,status", [
    ("/setup.txt", 200),
    ("/setup.exe", 403),
    ("/SETUP.EXE", 403),
    ("/setup.ex%65", 403),   # decoded before matching
    ("/setup%00.exe", 403),  # a decoded NUL does not end the path early
])
def test_urlpath_regex_case_insensitive(proxy, origin, path, status):
    q = proxy("acl all src 0/0", "acl exe urlpath_regex -i \\.exe$", "http_access deny exe", "http_access allow all")
    assert fetch(q, origin.url(path=path))[0] == status


def sample_access_lines():
    """The acl and http_access lines of the sample configuration."""
    with open(os.path.join(SOURCE_DIR, "etc", "quarn.conf")) as f:
        return [l.strip() for l in f if l.startswith(("acl ", "http_access "))]


def test_the_sample_configuration_is_no_open_proxy(proxy, origin):
    q = proxy(*sample_access_lines())
    assert fetch(q, origin.url(), source="127.0.0.1")[0] == 200
    assert fetch(q, origin.url(), source="127.0.0.2")[0] == 403
    # Tunnels only to the HTTPS port: the access check lets 443 through to
    # whatever the tunnel makes of it.
    status, fields = fetch(q, origin.url(), tunnel=True)
    assert (status, fields.get("x-quarn-error")) == (403, "ERR_ACCESS_DENIED 0")
    status, fields = fetch(q, "https://127.0.0.1:443/", tunnel=True)
    assert status is not None and fields.get("x-quarn-error") != "ERR_ACCESS_DENIED 0", (status, fields)


def test_miss_access_denies_misses_but_not_hits(proxy, origin):
    q = proxy("acl all src 0/0", "acl me src 127.0.0.1", "http_access allow all", "miss_access allow me",
              "miss_access deny all")
    status, fields = fetch(q, origin.url(), source="127.0.0.2")
    assert (status, fields.get("x-quarn-error")) == (403, "ERR_FORWARDING_DENIED 0")
    assert origin.requests == 0
    assert fetch(q, origin.url(), source="127.0.0.1")[0] == 200
    # The object is now in the cache: no miss, nothing to deny.
    status, fields = fetch(q, origin.url(), source="127.0.0.2")
    assert status == 200 and fields.get("x-cache", "").startswith("HIT"), fields
    assert origin.requests == 1


def test_purge_only_by_the_clients_a_method_acl_line_allows(proxy, origin):
    q = proxy("acl all src 0/0", "acl me src 127.0.0.1", "acl purge method PURGE", "http_access allow purge me",
              "http_access deny purge", "http_access allow all")
    assert fetch(q, origin.url())[0] == 200
    status, fields = fetch(q, origin.url(), source="127.0.0.2", method="PURGE")
    assert (status, fields.get("x-quarn-error")) == (403, "ERR_ACCESS_DENIED 0")
    assert fetch(q, origin.url(), source="127.0.0.2")[1].get("x-cache", "").startswith("HIT")
    assert fetch(q, origin.url(), method="PURGE")[0] == 200
    assert fetch(q, origin.url())[1].get("x-cache", "").startswith("MISS")


def test_maxconn_denies_a_client_with_too_many_connections(proxy, origin):
    q = proxy("acl all src 0/0", "acl crowd maxconn 1", "http_access deny crowd", "http_access allow all")
    with socket.create_connection(("127.0.0.1", q.http_port), timeout=5) as held:
        held.sendall(f"GET {origin.url()} HTTP/1.0\r\nConnection: keep-alive\r\n\r\n".encode())
        held.settimeout(10)
        assert held.recv(12).startswith(b"HTTP/1.0 200")
        assert fetch(q, origin.url())[0] == 403
        # Other clients have connections of their own.
        assert fetch(q, origin.url(), source="127.0.0.2")[0] == 200
    # Closed connections no longer count.
    wait_until(lambda: fetch(q, origin.url())[0] == 200, interval=0.2, what="the closed connection to stop counting")


@pytest.mark.parametrize("acl_line,header,status", [
    ("acl bad browser ^BadBot", "User-Agent: BadBot/1.0", 403),
    ("acl bad browser ^BadBot", "User-Agent: GoodBot/1.0", 200),
    ("acl bad req_header X-Block -i ^yes$", "X-Block: YES", 403),
    ("acl bad req_header X-Block -i ^yes$", "X-Other: yes", 200),
])
def test_browser_and_request_header(proxy, origin, acl_line, header, status):
    q = proxy("acl all src 0/0", acl_line, "http_access deny bad", "http_access allow all")
    assert fetch(q, origin.url(), headers=[header])[0] == status
