"""Forwarding through quarn with real clients (curl, raw sockets) against
nginx and scripted origins: what the origin receives, what is kept and
served again, the error pages of failed fetches, connection reuse towards
servers, request bodies, and a client that leaves in the middle of a miss.
"""

import hashlib
import os
import re
import shutil
import signal
import socket
import subprocess
import threading
import time

import pytest

from conftest import free_port, movable_clock, split_reply
from icp_peer import ICP_MISS, ICP_MISS_NOFETCH, ICP_QUERY, icp_ask, icp_message
from origins import wait_listening
from waiting import wait_until

PROXY_CONFIG = ["dns_nameservers 127.0.0.1", "acl localhost src 127.0.0.1/255.255.255.255",
                "http_access allow localhost"]


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def curl(q, url, *args, timeout=60):
    """curl -x through q: (status, headers text, body bytes)."""
    r = subprocess.run(["curl", "-s", "-S", "-x", f"127.0.0.1:{q.http_port}", "-D", "-", "--max-time", str(timeout),
                        *args, url], capture_output=True, timeout=timeout + 10)
    head, _, body = r.stdout.partition(b"\r\n\r\n")
    status = int(head.split(b" ")[1]) if head.startswith(b"HTTP/") else 0
    return status, head.decode("latin-1"), body


def access_lines(q, count):
    """The access-log lines, split into fields, once there are count."""
    return [l.split() for l in q.access_lines(count)]


def tags(q, count):
    """The result tag of each of the first count access-log lines."""
    return [l[3] for l in access_lines(q, count)]


@pytest.fixture
def proxy(quarn_factory):
    def make(*extra):
        q = quarn_factory(config=PROXY_CONFIG + list(extra))
        q.start()
        return q
    return make


# ---- misses, hits and what the origin sees ---------------------------------------------

@pytest.mark.parametrize("size", [1, 6 * 1024, 20 * 1024, 1 << 20, 5 << 20])
def test_miss_then_hit_is_byte_exact(proxy, nginx_origin, size):
    q = proxy("maximum_object_size 8 MB", "maximum_object_size_in_memory 8 MB", "cache_mem 64 MB")
    data = os.urandom(size)
    day_old = time.time() - 86400  # fresh for hours: the second fetch is a plain hit
    os.utime(nginx_origin.put("f", data), (day_old, day_old))
    s1, _, b1 = curl(q, nginx_origin.url("f"))
    s2, h2, b2 = curl(q, nginx_origin.url("f"))
    assert (s1, s2) == (200, 200)
    assert sha256(b1) == sha256(data) == sha256(b2)
    first, second = access_lines(q, 2)
    assert first[3] == "TCP_MISS/200"
    assert first[8] == "DIRECT/127.0.0.1"
    assert second[3] in ("TCP_HIT/200", "TCP_MEM_HIT/200")
    assert second[8] == "NONE/-"


def test_origin_sees_a_forwarded_http10_request(proxy, scripted_server):
    server = scripted_server()
    q = proxy()
    status, _, body = curl(q, f"http://127.0.0.1:{server.port}/path?q=1", "-H", "Accept-Language: en")
    assert status == 200 and body == b"ok\n"
    head = server.wait_requests(1)[0].head.decode()
    lines = head.split("\r\n")
    assert lines[0] == "GET /path?q=1 HTTP/1.0"
    assert f"Host: 127.0.0.1:{server.port}" in lines
    via = r"Via: 1\.1 quarn-test\.localdomain:%d \(quarn/[^)]+\)" % q.http_port
    assert [l for l in lines if re.fullmatch(via, l)], head
    assert "X-Forwarded-For: 127.0.0.1" in lines
    assert "Cache-Control: max-age=259200" in lines
    assert "Accept-Language: en" in lines
    assert not [l for l in lines if l.lower().startswith("proxy-connection")]


MANY_NAMES = ", ".join(f"X-N{i}" for i in range(12))


# A miss's head is packed from the reply the server side parsed, leaving out
# what the strip removes; with log_mime_hdrs on it is built the general way,
# from a parsed copy. Both must put the same bytes on the wire.
@pytest.mark.parametrize("head", [
    "HTTP/1.1 200 OK\r\nConnection: close, X-Hop\r\nX-Hop: 1\r\nKeep-Alive: timeout=5\r\n"
    "Proxy-Connection: keep-alive\r\nSet-Cookie: a=b\r\nWWW-Authenticate: NTLM\r\n"
    "WWW-Authenticate: Basic realm=\"r\"\r\nCache-Control: no-store\r\nX-End: e\r\n",
    "HTTP/1.0 203 Some Reason\r\nconnection: x-lower, cache-control\r\nx-lower: v\r\nkeep-alive: 1\r\n"
    "cache-control: no-store\r\nx-kept: k\r\n",
    "HTTP/1.1 200 OK\r\nConnection: " + MANY_NAMES + "\r\n" + "".join(f"X-N{i}: {i}\r\n" for i in range(12)) +
    "X-Kept: k\r\n",
], ids=["hop-by-hop", "lower-case", "long-connection-list"])
def test_a_miss_head_is_the_same_packed_or_built(proxy, scripted_server, head):
    body = b"miss body"
    server = scripted_server(reply=(head + f"Content-Length: {len(body)}\r\n\r\n").encode() + body)
    got = []
    for q in (proxy(), proxy("log_mime_hdrs on")):
        reply = q.exchange(f"GET http://127.0.0.1:{server.port}/m HTTP/1.0\r\n\r\n".encode())
        # The proxies listen on ports of their own.
        got.append(reply.replace(b":%d\r\n" % q.http_port, b":PORT\r\n"))
    assert got[0] == got[1]
    reply_head, _, reply_body = got[0].partition(b"\r\n\r\n")
    assert reply_body == body
    lines = reply_head.decode("latin-1").split("\r\n")
    assert lines[0].startswith("HTTP/1.0 ")
    names = [l.split(":")[0].lower() for l in lines[1:]]
    assert "x-cache" in names and "x-cache-lookup" in names and names[-1] == "proxy-connection"
    for gone in ("connection", "keep-alive", "x-hop", "x-lower", "x-n0", "x-n11"):
        assert gone not in names, got[0]
    assert "x-end" in names or "x-kept" in names
    if "Set-Cookie" in head:
        assert "Set-Cookie: a=b" in lines and 'WWW-Authenticate: Basic realm="r"' in lines
        assert "WWW-Authenticate: NTLM" not in lines


# The client gets the origin's own phrase for a code the proxy has none for,
# on both ways a miss's head is made, never a phrase that could split the line.
@pytest.mark.parametrize("line,first", [
    (b"HTTP/1.1 426 Upgrade Required", b"HTTP/1.0 426 Upgrade Required"),
    (b"HTTP/1.1 200 Fine", b"HTTP/1.0 200 OK"),
    (b"HTTP/1.1 451 Legal\x01Reasons", b"HTTP/1.0 451 Unknown"),
], ids=["unknown-code", "known-code", "control-byte"])
def test_reason_phrase_of_a_code_outside_the_table(proxy, scripted_server, line, first):
    server = scripted_server(reply=line + b"\r\nContent-Length: 2\r\n\r\nok")
    for q in (proxy(), proxy("log_mime_hdrs on")):
        reply = q.exchange(f"GET http://127.0.0.1:{server.port}/r HTTP/1.0\r\n\r\n".encode())
        assert reply.split(b"\r\n", 1)[0] == first
        assert reply.endswith(b"\r\n\r\nok")


# ---- what is kept ------------------------------------------------------------------------

def dated(status_line, *fields, body=b"x"):
    now = time.strftime("%a, %d %b %Y %H:%M:%S GMT", time.gmtime())
    old = time.strftime("%a, %d %b %Y %H:%M:%S GMT", time.gmtime(time.time() - 86400))
    head = [status_line, f"Date: {now}", f"Last-Modified: {old}", f"Content-Length: {len(body)}", *fields]
    return ("\r\n".join(head) + "\r\n\r\n").encode() + body


@pytest.mark.parametrize("reply,kept", [
    (dated("HTTP/1.0 200 OK"), True),
    (dated("HTTP/1.0 302 Found", "Location: /elsewhere"), False),
    (dated("HTTP/1.0 200 OK", "Cache-Control: private"), False),
    (dated("HTTP/1.0 200 OK", "Cache-Control: no-store"), False),
    (dated("HTTP/1.0 200 OK", "Vary: *"), False),
    (dated("HTTP/1.0 200 OK", "Content-Type: multipart/x-mixed-replace; boundary=x"), False),
], ids=["200", "302-no-expires", "private", "no-store", "vary-star", "server-push"])
def test_cachability_by_reply(proxy, scripted_server, reply, kept):
    server = scripted_server(reply=reply)
    q = proxy()
    url = f"http://127.0.0.1:{server.port}/obj"
    curl(q, url)
    curl(q, url)
    assert len(access_lines(q, 2)) == 2  # both requests ended
    assert len(server.received) == (1 if kept else 2)


def test_a_long_header_arriving_in_pieces_is_kept(proxy, scripted_server):
    # More than a page of header before its end arrives: the object is
    # still kept once the header is complete.
    reply = dated("HTTP/1.0 200 OK", "X-Long: " + "h" * 8000, body=b"b" * 5000)
    server = scripted_server(reply=tuple(reply[at:at + 1000] for at in range(0, len(reply), 1000)), mode="pieces")
    q = proxy()
    url = f"http://127.0.0.1:{server.port}/long-head"
    for _ in range(2):
        status, _, body = curl(q, url)
        assert (status, body) == (200, b"b" * 5000)
    assert tags(q, 2)[1] in ("TCP_HIT/200", "TCP_MEM_HIT/200")
    assert len(server.received) == 1


def test_404_is_cached_negatively_for_negative_ttl(quarn_factory, scripted_server):
    server = scripted_server(reply=dated("HTTP/1.0 404 Not Found"))
    q = quarn_factory(config=PROXY_CONFIG + ["negative_ttl 1000 seconds"])
    move = movable_clock(q)
    q.start()
    url = f"http://127.0.0.1:{server.port}/gone"
    assert curl(q, url)[0] == 404
    assert curl(q, url)[0] == 404
    assert len(server.received) == 1
    assert tags(q, 2)[1] == "TCP_NEGATIVE_HIT/404"
    # The proxy's clock is moved: served from the cache until the
    # time-to-live runs out, then fetched again. The margins leave a slow
    # machine a hundred seconds of real time.
    move(900)
    assert curl(q, url)[0] == 404
    assert len(server.received) == 1
    move(1100)
    assert curl(q, url)[0] == 404
    assert len(server.received) == 2
    assert tags(q, 4)[2:] == ["TCP_NEGATIVE_HIT/404", "TCP_MISS/404"]


def test_vary_keeps_one_copy_per_language(proxy, scripted_server):
    server = scripted_server(reply=dated("HTTP/1.0 200 OK", "Vary: Accept-Language", body=b"text"))
    q = proxy()
    url = f"http://127.0.0.1:{server.port}/v"
    for lang in ["en", "en", "fr", "fr"]:
        assert curl(q, url, "-H", f"Accept-Language: {lang}")[0] == 200
    assert [t.split("/")[0] for t in tags(q, 4)] == ["TCP_MISS", "TCP_HIT", "TCP_MISS", "TCP_HIT"] or \
        [t.split("/")[0] for t in tags(q, 4)] == ["TCP_MISS", "TCP_MEM_HIT", "TCP_MISS", "TCP_MEM_HIT"]
    assert len(server.received) == 2


@pytest.mark.parametrize("second,tag,body", [
    (b"HTTP/1.0 304 Not Modified\r\n\r\n", "TCP_REFRESH_HIT/200", b"old body"),
    (None, "TCP_REFRESH_MISS/200", b"new body"),
    ("down", "TCP_REF_FAIL_HIT/200", b"old body"),
], ids=["304", "200", "origin-down"])
def test_stale_object_is_revalidated(proxy, scripted_server, second, tag, body):
    first = dated("HTTP/1.0 200 OK", body=b"old body")
    server = scripted_server(reply=[first, second or dated("HTTP/1.0 200 OK", body=b"new body")])
    q = proxy("refresh_pattern . 0 0% 0")
    url = f"http://127.0.0.1:{server.port}/stale"
    assert curl(q, url)[2] == b"old body"
    if second == "down":
        server.stop()
    status, _, got = curl(q, url)
    assert (status, got) == (200, body)
    assert tags(q, 2)[1] == tag
    if second != "down":
        assert "If-Modified-Since: " in server.wait_requests(2)[1].head.decode()


# ---- failures ------------------------------------------------------------------------

def error_of(head):
    m = re.search(r"^X-Quarn-Error: (\S+)", head, re.M)
    return m.group(1) if m else None


def test_closed_port_is_connect_fail(proxy):
    q = proxy()
    status, head, _ = curl(q, f"http://127.0.0.1:{free_port()}/")
    assert (status, error_of(head)) == (503, "ERR_CONNECT_FAIL")


def ended_requests(q, made):
    """The counters report, asked for until it counts every request made
    before it (made, earlier reports among them) as ended; with the number
    of requests made once it has been asked for."""
    asked = 0

    def counted():
        nonlocal asked
        counters = q.counters()
        asked += 1
        return counters if counters["client_http.requests"] >= made + asked - 1 else None
    counters = wait_until(counted, what="the requests to end")
    return counters, made + asked


@pytest.mark.parametrize("failure,status,error", [("connect", 503, "ERR_CONNECT_FAIL"),
                                                  ("read", 502, "ERR_READ_ERROR")])
def test_seventy_failures_in_a_row_start_hit_only_mode_and_every_failure_is_counted(quarn_factory, scripted_server,
                                                                                      failure, status, error):
    from test_icp import icp_server
    q = icp_server(quarn_factory)  # its ICP answers show hit-only mode
    port = free_port() if failure == "connect" else scripted_server(mode="reset", reply=b"").port
    url = f"http://127.0.0.1:{port}/"
    made = 0

    def fail(count):
        nonlocal made
        for _ in range(count):
            got, fields, _ = split_reply(q.exchange(f"GET {url} HTTP/1.0\r\n\r\n".encode()))
            assert (got, fields["x-quarn-error"].split()[0]) == (status, error)
        made += count

    def icp_answer():
        return icp_ask(("127.0.0.1", q.icp_port), icp_message(ICP_QUERY, url.encode()), timeout=10)[0]

    fail(69)
    counters, made = ended_requests(q, made)
    assert counters["client_http.errors"] == 69
    assert re.search(r"^\tRequest failure ratio:\t 0\.99$", q.manager_report("info"), re.M)
    assert "Failure Ratio at" not in q.read_log()
    assert icp_answer() == ICP_MISS

    fail(1)
    log = q.wait_for_log("Going into hit-only-mode for 5 minutes...")
    assert re.search(r"\| Failure Ratio at 1\.01\n", log), log
    assert icp_answer() == ICP_MISS_NOFETCH

    fail(5)
    counters, made = ended_requests(q, made)
    assert counters["client_http.errors"] == 75
    assert q.read_log().count("Going into hit-only-mode") == 1
    # Each failure is logged under the server it was tried on.
    lines = [line for line in access_lines(q, made) if line[5:7] == ["GET", url]]
    assert len(lines) == 75 and all(line[8] == "DIRECT/127.0.0.1" for line in lines), lines[:3]


def test_accept_and_close_is_retried_then_zero_size_object(proxy, scripted_server):
    server = scripted_server(mode="close")
    q = proxy()
    status, head, _ = curl(q, f"http://127.0.0.1:{server.port}/")
    assert (status, error_of(head)) == (502, "ERR_ZERO_SIZE_OBJECT")
    assert len(server.wait_requests(3)) == 3
    assert len(access_lines(q, 1)) == 1  # the request ended: no more tries
    assert len(server.received) == 3


def test_unknown_host_is_dns_fail(quarn_factory, scratch):
    from test_dns import Dnsmasq, own_address
    dns = Dnsmasq(scratch, own_address(3))
    try:
        q = quarn_factory(config=[f"dns_nameservers {dns.address}", "acl localhost src 127.0.0.1/32",
                                  "http_access allow localhost"])
        q.start()
        status, head, _ = curl(q, "http://no-such-host.test/")
        assert (status, error_of(head)) == (503, "ERR_DNS_FAIL")
        assert dns.queries("no-such-host.test") >= 1
    finally:
        dns.stop()


@pytest.mark.parametrize("reply,status,error", [
    (b"HTTP/1.0 200 OK\r\nX-Big: " + b"a" * (30 * 1024) + b"\r\n\r\nbody", 502, "ERR_TOO_BIG"),
    (b"HTTP/1.0 abc\r\n\r\nbody", 502, "ERR_INVALID_RESP"),
], ids=["30KB-header", "bad-status-line"])
def test_bad_reply_header_is_an_error(proxy, scripted_server, reply, status, error):
    server = scripted_server(reply=reply)
    q = proxy()
    got, head, _ = curl(q, f"http://127.0.0.1:{server.port}/")
    assert (got, error_of(head)) == (status, error)
    assert len(access_lines(q, 1)) == 1  # the request ended: no more tries
    assert len(server.received) == 1


def test_reply_without_header_is_relayed_as_http09(proxy, scripted_server):
    # The text is logged at debug level 3: it must not make a line of its own.
    text = b"no header here,\r\n2026/01/01 00:00:00| FORGED line\r\n"
    server = scripted_server(reply=text)
    q = proxy("debug_options ALL,1 11,3")
    data = q.exchange(f"GET http://127.0.0.1:{server.port}/old HTTP/1.0\r\n\r\n".encode())
    assert data.endswith(text)
    log = q.wait_for_log("Non-HTTP-compliant header")
    assert not [line for line in log.splitlines() if line.startswith("2026/01/01")]


# Servers that ignore the HTTP/1.0 of a request may send interim replies
# before the real one: those must neither reach the client nor be kept.
@pytest.mark.parametrize("pieces", [
    (b"HTTP/1.1 100 Continue\r\n\r\n" + dated("HTTP/1.1 200 OK", body=b"final"),),
    (b"HTTP/1.1 100 Continue\r\n\r\n", dated("HTTP/1.1 200 OK", body=b"final")),
    (b"HTTP/1.1 102 Proc", b"essing\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </s>\r\n\r\n",
     dated("HTTP/1.1 200 OK", body=b"final")),
], ids=["same-segment", "own-segment", "split-and-two"])
def test_interim_replies_are_skipped(proxy, scripted_server, pieces):
    server = scripted_server(reply=pieces, mode="pieces")
    q = proxy()
    url = f"http://127.0.0.1:{server.port}/interim"
    for _ in range(2):
        status, head, body = curl(q, url)
        assert (status, body) == (200, b"final"), head
        assert "Link:" not in head
    assert [t.split("/")[0] for t in tags(q, 2)][1] in ("TCP_HIT", "TCP_MEM_HIT")
    assert len(server.received) == 1


def test_connect_timeout_is_504(proxy):
    # A listener whose accept queue is full drops further handshakes.
    lsock = socket.socket()
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(0)
    port = lsock.getsockname()[1]
    fillers = []
    for _ in range(4):
        c = socket.socket()
        c.setblocking(False)
        try:
            c.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        fillers.append(c)
    q = proxy("connect_timeout 2 seconds")
    try:
        status, head, _ = curl(q, f"http://127.0.0.1:{port}/")
        assert (status, error_of(head)) == (504, "ERR_CONNECT_FAIL")
    finally:
        for c in fillers:
            c.close()
        lsock.close()


def test_forward_report_counts_statuses_by_attempt(proxy, scripted_server):
    server = scripted_server(reply=b"HTTP/1.0 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
    q = proxy()
    for n in range(2):  # two URLs: a 502 is kept as a negative hit
        assert curl(q, f"http://127.0.0.1:{server.port}/bad{n}")[0] == 502
    report = q.manager_report("forward")
    assert report.startswith("Status\ttry#1\ttry#2\ttry#3\ttry#4\ttry#5\ttry#6\ttry#7\ttry#8\ttry#9\ttry#10\n")
    assert "\n502\t2\t0\t0\t0\t0\t0\t0\t0\t0\t0\n" in report


def test_miss_access_deny_is_403(proxy, scripted_server):
    server = scripted_server()
    q = proxy("miss_access deny localhost")
    status, head, _ = curl(q, f"http://127.0.0.1:{server.port}/")
    assert (status, error_of(head)) == (403, "ERR_FORWARDING_DENIED")
    assert len(access_lines(q, 1)) == 1  # the request ended
    assert server.received == []


@pytest.mark.parametrize("single_host", ["on", "off"])
def test_accelerated_requests_go_to_the_single_host(quarn_factory, scripted_server, single_host):
    server = scripted_server()
    q = quarn_factory(config=PROXY_CONFIG + ["httpd_accel_host 127.0.0.1", f"httpd_accel_port {server.port}",
                                             "httpd_accel_uses_host_header on", "httpd_accel_with_proxy off",
                                             f"httpd_accel_single_host {single_host}"])
    hosts = os.path.join(q.dir, "hosts")
    with open(hosts, "w") as f:
        f.write("127.0.0.2 site.test\n")  # where nothing listens
    os.chmod(hosts, 0o644)
    q.add_config(f"hosts_file {hosts}")
    q.start()
    data = q.exchange(b"GET /x HTTP/1.0\r\nHost: site.test\r\n\r\n")
    if single_host == "on":
        assert data.startswith(b"HTTP/1.0 200") and data.endswith(b"ok\n")
        head = server.wait_requests(1)[0].head.decode()
        assert head.startswith("GET /x HTTP/1.0\r\n") and f"\r\nHost: site.test:{server.port}\r\n" in head
    else:
        assert data.startswith(b"HTTP/1.0 503") and error_of(data.decode("latin-1")) == "ERR_CONNECT_FAIL"
        assert server.received == []
    assert access_lines(q, 1)[0][6] == f"http://site.test:{server.port}/x"


# ---- connections to servers ---------------------------------------------------------------

def test_two_gets_reuse_one_nginx_connection(proxy, nginx_origin):
    nginx_origin.put("a", b"a" * 100)
    nginx_origin.put("b", b"b" * 100)
    q = proxy()
    assert curl(q, nginx_origin.url("a"))[0] == 200
    assert curl(q, nginx_origin.url("b"))[0] == 200
    # The origin logs a request after it has answered it.
    conns = nginx_origin.connections(2)
    assert len(conns) == 2 and conns[0][0] == conns[1][0] and [c[1] for c in conns] == [1, 2], conns


def test_pconn_report_counts_requests_per_connection(proxy, nginx_origin):
    nginx_origin.put("a", b"a")
    q = proxy()
    with socket.create_connection(("127.0.0.1", q.http_port), timeout=10) as s:
        for _ in range(3):
            s.sendall(f"GET {nginx_origin.url('a')} HTTP/1.0\r\nConnection: keep-alive\r\n\r\n".encode())
            data = b""
            while not data.endswith(b"\r\n\r\na"):
                data += s.recv(65536)
    # The client connection closed after 3 requests; the server one is idle.
    report = wait_until(lambda: q.manager_report("pconn"), until=lambda r: "\t   3          1\n" in r.split("Server-side")[0],
                        what="the closed client connection counted")
    client, server = report.split("Server-side persistent connection counts:")
    assert client.startswith("Client-side persistent connection counts:\n\n\treq/\n\tconn      count\n")
    assert "\t   3          1\n" in client


def test_reused_connection_closed_without_reply_is_retried(proxy, scripted_server):
    server = scripted_server(mode="keepalive-once", reply=dated("HTTP/1.0 200 OK", "Connection: keep-alive",
                                                               body=b"first"))
    q = proxy()
    url = f"http://127.0.0.1:{server.port}/"
    assert curl(q, url + "1")[2] == b"first"
    status, _, body = curl(q, url + "2")
    assert (status, body) == (200, b"first")
    assert server.connections == 2


def traced_tcp_calls(pid, trace, work):
    """Runs work() with strace attached to pid; the bind, setsockopt and
    connect calls it made meanwhile, as strace prints them."""
    tracer = subprocess.Popen(["strace", "-qq", "-e", "trace=bind,setsockopt,connect", "-o", trace, "-p", str(pid)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        def attached():
            with open(f"/proc/{pid}/status") as f:
                return re.search(r"^TracerPid:\s*[1-9]", f.read(), re.M)
        wait_until(attached, what="strace to attach")
        work()
    finally:
        tracer.send_signal(signal.SIGINT)
        tracer.wait(timeout=10)
    with open(trace) as f:
        return f.read().splitlines()


@pytest.mark.skipif(shutil.which("strace") is None, reason="no strace")
@pytest.mark.parametrize("outgoing", [None, "127.0.0.2"])
def test_misses_on_fresh_server_connections_take_their_port_at_connect(proxy, scripted_server, outgoing):
    # A bind to port 0 makes the kernel look for a port free of every
    # connection, TIME_WAIT included: under connection churn that search
    # takes most of the time, then finds nothing. Connect picks the port per
    # peer instead, so the socket is bound only to a chosen address.
    server = scripted_server(reply=dated("HTTP/1.0 200 OK", body=b"ok"))
    q = proxy(*([f"tcp_outgoing_address {outgoing}"] if outgoing else []))
    base = f"http://127.0.0.1:{server.port}/"

    def misses():
        for i in range(100):
            assert curl(q, f"{base}{i}")[0] == 200

    calls = traced_tcp_calls(q.pid, os.path.join(q.dir, "tcp.trace"), misses)
    connects = [c for c in calls if c.startswith("connect(") and f"htons({server.port})" in c]
    binds = [c for c in calls if c.startswith("bind(")]
    no_port = [c for c in calls if "IP_BIND_ADDRESS_NO_PORT" in c and c.endswith("= 0")]
    assert len(connects) == 100 and server.connections == 100
    if outgoing is None:
        assert binds == []
    else:
        assert len(binds) == len(no_port) == 100, binds[:3]
        assert all(f'inet_addr("{outgoing}")' in b and "htons(0)" in b for b in binds), binds[:3]
    assert {r.peer[0] for r in server.received} == {outgoing or "127.0.0.1"}


def test_idle_server_connection_closes_after_pconn_timeout(proxy, scripted_server):
    server = scripted_server(mode="keepalive", reply=dated("HTTP/1.0 200 OK", "Connection: keep-alive"))
    q = proxy("pconn_timeout 2 seconds")
    curl(q, f"http://127.0.0.1:{server.port}/")
    # Time-outs are kept in whole seconds of the loop's clock and scanned
    # once a second: 2 s is reached between 1 and 2 s after the push.
    assert server.wait_closed(1) >= 0.9


def test_one_megabyte_post_arrives_byte_exact(proxy, scripted_server, scratch):
    server = scripted_server()
    q = proxy()
    data = os.urandom(1 << 20)
    path = os.path.join(scratch, "upload")
    with open(path, "wb") as f:
        f.write(data)
    status, _, body = curl(q, f"http://127.0.0.1:{server.port}/up", "--data-binary", f"@{path}",
                           "-H", "Content-Type: application/octet-stream", "-H", "Expect:")
    assert status == 200
    assert sha256(server.wait_requests(1)[0].body) == sha256(data)


def test_a_post_answered_before_its_body_is_sent_waits_two_seconds(proxy, scripted_server):
    # The reply has no length: the fetch lasts until the origin, having read
    # the whole body, closes.
    server = scripted_server(mode="early", reply=b"HTTP/1.0 403 Forbidden\r\nContent-Type: text/plain\r\n\r\nno\n")
    q = proxy()
    data = os.urandom(300 * 1024)
    with socket.create_connection(("127.0.0.1", q.http_port), timeout=20) as s:
        s.sendall(f"POST http://127.0.0.1:{server.port}/form HTTP/1.0\r\nContent-Length: {len(data)}\r\n\r\n"
                  .encode() + data[:1000])
        # The rest of the body comes once the reply is under way.
        reply = s.recv(65536)
        started = time.time()
        s.sendall(data[1000:])
        while chunk := s.recv(65536):
            reply += chunk
    assert reply.startswith(b"HTTP/1.0 403") and reply.endswith(b"no\n")
    assert time.time() - started >= 2
    assert server.wait_requests(1)[0].body == data
    log = q.read_log()
    assert log.count(f"httpSendRequestEntryDone: Likely proxy abuse detected '127.0.0.1' -> "
                     f"'http://127.0.0.1:{server.port}/form'") == 1


def test_keep_alive_reply_without_length_gets_ten_seconds_of_silence(proxy, scripted_server):
    # The server keeps the connection open after a reply it cannot have
    # meant to keep alive; without the rule the fetch would last read_timeout.
    server = scripted_server(mode="keepalive", reply=b"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n"
                                                        b"Cache-Control: max-age=3600\r\n\r\nbody")
    q = proxy("detect_broken_pconn on", "read_timeout 1 minute")
    started = time.time()
    reply = q.exchange(f"GET http://127.0.0.1:{server.port}/k HTTP/1.0\r\n\r\n".encode(), timeout=30)
    assert reply.startswith(b"HTTP/1.0 200") and reply.endswith(b"body")
    assert 9 <= time.time() - started < 20
    assert f"httpProcessReplyHeader: Impossible keep-alive header from 'http://127.0.0.1:{server.port}/k'" \
        in q.read_log()
    # Silence cannot tell a whole body from a stalled one: it is not kept.
    reply = q.exchange(f"GET http://127.0.0.1:{server.port}/k HTTP/1.0\r\n\r\n".encode(), timeout=30)
    assert reply.startswith(b"HTTP/1.0 200") and reply.endswith(b"body")
    assert [line.split()[3] for line in q.access_lines(2)] == ["TCP_MISS/200", "TCP_MISS/200"]


# ---- a client that goes away ---------------------------------------------------------------

def open_fds(q):
    return len(os.listdir(f"/proc/{q.pid}/fd"))


@pytest.mark.parametrize("quick_abort,goes_on", [("quick_abort_min 0 KB", False), ("quick_abort_min -1 KB", True)],
                         ids=["abort", "finish"])
def test_client_leaving_a_5mb_miss(proxy, scripted_server, quick_abort, goes_on):
    reply = dated("HTTP/1.0 200 OK", body=os.urandom(5 << 20))
    # The first megabyte, then the rest once the client has gone.
    server = scripted_server(reply=(reply[:1 << 20], reply[1 << 20:]), mode="held")
    q = proxy(quick_abort, "quick_abort_max 0 KB", "maximum_object_size 8 MB", "debug_options ALL,1 17,2")
    # Its start-up is over (the store rebuilt, its swap log reopened, the
    # late releases done): the descriptors it holds now are its own.
    q.wait_for_log("storeLateRelease: released")
    before = open_fds(q)
    with socket.create_connection(("127.0.0.1", q.http_port), timeout=10) as s:
        s.sendall(f"GET http://127.0.0.1:{server.port}/big HTTP/1.0\r\n\r\n".encode())
        s.recv(65536)
    # Its request has ended; a fetch nobody waits for is aborted by then.
    q.access_lines(1)
    if not goes_on:
        q.wait_for_log("fwdAbort: ")
    server.release()
    assert server.wait_sent() is goes_on
    wait_until(lambda: open_fds(q) == before, what=lambda: f"{open_fds(q)} descriptors open, {before} before")
