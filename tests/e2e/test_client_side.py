"""The client side as clients see it: the request parser and its error
answers, hits and their reply headers, keep-alive and pipelining, ranges,
If-Modified-Since, PURGE, TRACE, the connection time-outs, half-closed
clients, the accelerator, and the descriptor limits.

Objects reach the cache from a small origin server of the test's own on
loopback."""

import os
import re
import resource
import socket
import struct
import subprocess
import time

import socketserver
import threading

import pytest

from conftest import exchange_ending, free_port, movable_clock
from waiting import send_in_steps, tcp_queues, wait_until


class Origin:
    """An origin server on loopback that answers each path with the raw reply
    put for it (404 otherwise) and closes the connection after it."""

    def __init__(self):
        self.replies = {}
        self.requests = []
        self.not_modified = set()  # paths answered 304 to a conditional request
        self.held = set()  # paths whose conditional request is never answered
        self.stalled = set()  # paths whose body waits for released, after the head
        self.released = threading.Event()
        outer = self

        class Handler(socketserver.BaseRequestHandler):
            def handle(self):
                data = b""
                self.request.settimeout(10)
                while b"\r\n\r\n" not in data:
                    d = self.request.recv(65536)
                    if not d:
                        return
                    data += d
                line = data.split(b"\r\n", 1)[0].decode("latin-1")
                outer.requests.append(data)
                path = line.split(" ")[1] if " " in line else "/"
                path = "/" + path.split("/", 3)[3] if path.startswith("http://") else path
                reply = outer.replies.get(path, b"HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n")
                if path in outer.held and b"\r\nif-modified-since:" in data.lower():
                    outer.released.wait(10)
                    return
                if path in outer.stalled:
                    head, sep, reply = reply.partition(b"\r\n\r\n")
                    self.request.sendall(head + sep)
                    outer.released.wait(10)
                if path in outer.not_modified and b"\r\nif-modified-since:" in data.lower():
                    reply = b"HTTP/1.0 304 Not Modified\r\nDate: " + http_date(time.time()).encode() + b"\r\n\r\n"
                try:
                    self.request.sendall(reply)
                except OSError:
                    pass

        socketserver.ThreadingTCPServer.allow_reuse_address = True
        self.server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.base = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def url(self, path):
        return self.base + path

    def put(self, path, body=b"0123456789", status="200 OK", headers=(), length=True):
        head = [f"HTTP/1.0 {status}"]
        head += list(headers)
        if not any(h.lower().startswith("date:") for h in headers):
            head.append(f"Date: {http_date(time.time())}")
        if not any(h.lower().startswith("last-modified:") for h in headers):
            head.append(f"Last-Modified: {http_date(time.time() - 86400)}")
        if length:
            head.append(f"Content-Length: {len(body)}")
        self.replies[path] = ("\r\n".join(head) + "\r\n\r\n").encode() + body
        return self.url(path)

    def stop(self):
        self.released.set()
        if self.server:
            self.server.shutdown()
            self.server.server_close()
            self.server = None


def http_date(t):
    return time.strftime("%a, %d %b %Y %H:%M:%S GMT", time.gmtime(t))


BASE = ["acl all src 0/0", "acl purge method PURGE", "http_access allow purge", "http_access allow all",
        "dns_nameservers 127.0.0.1"]
# Answers no connection: a miss for it fails at once.
NOWHERE = "http://127.0.0.1:1"


@pytest.fixture
def origin():
    o = Origin()
    yield o
    o.stop()


@pytest.fixture
def proxy(quarn_factory, origin):
    """A server (not started) with an access log; its origin is proxy.origin."""
    q = quarn_factory(config=list(BASE))
    q.add_config(f"cache_access_log {q.dir}/access.log")
    q.origin = origin
    return q


def start(q):
    q.start()
    return q


def access_log(q):
    try:
        with open(os.path.join(q.dir, "access.log")) as f:
            return f.read().splitlines()
    except OSError:
        return []


HITS = ("TCP_HIT/200", "TCP_MEM_HIT/200")


def get_tagged(q, url):
    """A request for url: its reply (status, fields, body) and its
    access-log tag."""
    logged = len(access_log(q))
    reply = get(q, url)
    return reply, q.access_lines(logged + 1)[logged].split()[3]


def connect(q):
    s = socket.create_connection(("127.0.0.1", q.http_port), timeout=10)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def read_all(s, timeout=10):
    """Everything until the server closes; b"" parts after a reset are lost."""
    s.settimeout(timeout)
    out = b""
    while True:
        try:
            d = s.recv(65536)
        except ConnectionResetError:
            break
        if not d:
            break
        out += d
    return out


def exchange(q, data, timeout=10):
    with connect(q) as s:
        s.sendall(data)
        return read_all(s, timeout)


def split_replies(data):
    """[(status line, {lower name: value}, body)] of replies with Content-Length."""
    out = []
    while data:
        head, sep, rest = data.partition(b"\r\n\r\n")
        assert sep, data
        lines = head.decode("latin-1").split("\r\n")
        fields = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            fields.setdefault(name.strip().lower(), []).append(value.strip())
        n = int(fields["content-length"][0]) if "content-length" in fields else len(rest)
        out.append((lines[0], {k: v[0] if len(v) == 1 else v for k, v in fields.items()}, rest[:n]))
        data = rest[n:]
    return out


def read_reply(s, timeout=10):
    """One reply: its head, then Content-Length bytes or all until close."""
    s.settimeout(timeout)
    data = b""
    while b"\r\n\r\n" not in data:
        d = s.recv(65536)
        if not d:
            return data
        data += d
    head = data.partition(b"\r\n\r\n")[0]
    m = re.search(rb"\r\nContent-Length: (\d+)", head)
    if not m:
        return data + read_all(s, timeout)
    want = len(head) + 4 + int(m.group(1))
    while len(data) < want:
        d = s.recv(65536)
        if not d:
            break
        data += d
    return data


def get(q, url, headers=(), method="GET"):
    req = f"{method} {url} HTTP/1.0\r\n" + "".join(h + "\r\n" for h in headers) + "\r\n"
    with connect(q) as s:
        s.sendall(req.encode())
        return split_replies(read_reply(s))[0]


# ---- the parser's error answers ---------------------------------------------

BAD_REQUESTS = [
    # (raw request, status, error page, logged URI, log tag); O is the
    # origin, which must never see any of them nor the request behind them.
    (b"GET O/\r\n\r\n", 400, "ERR_INVALID_REQ", "error:missing-http-ident", "TCP_DENIED"),
    (b"GET O/ HTTP/1\r\n\r\n", 400, "ERR_INVALID_REQ", "error:invalid-http-ident", "TCP_DENIED"),
    (b"GET O/ HTTP/1.0junk\r\n\r\n", 400, "ERR_INVALID_REQ", "error:invalid-http-ident", "TCP_DENIED"),
    (b"BREW O/ HTTP/1.0\r\n\r\n", 400, "ERR_INVALID_REQ", "error:unsupported-request-method", "TCP_DENIED"),
    (b"GET O/ HTTP/1.0\r\nX-A: b\x00c\r\n\r\n", 400, "ERR_INVALID_REQ", "error:invalid-request", "TCP_DENIED"),
    (b"GET\r\n\r\n", 400, "ERR_INVALID_REQ", "error:missing-url", "TCP_DENIED"),
    (b"GET /x HTTP/1.0\r\n\r\n", 400, "ERR_INVALID_URL", "/x", "TCP_DENIED"),
    (b"POST O/ HTTP/1.0\r\n\r\n", 411, "ERR_INVALID_REQ", "O/", "TCP_DENIED"),
    (b"GET O/ HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc", 411, "ERR_INVALID_REQ", "O/", "TCP_DENIED"),
    (b"GET O/ HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", 501, "ERR_UNSUP_REQ", "O/", "TCP_DENIED"),
    (b"POST O/ HTTP/1.0\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\nabc", 501, "ERR_UNSUP_REQ",
     "O/", "TCP_DENIED"),
    (b"GET O/ HTTP/1.0\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400, "ERR_INVALID_URL", "O/",
     "TCP_DENIED"),
    (b"GET ftp://user:secret@127.0.0.1:1/ HTTP/1.0\r\n\r\n", 503, None, "ftp://user@127.0.0.1:1/", "TCP_MISS"),
    # incomplete head reaching request_header_max_size (20 KB), then complete
    (b"GET O/ HTTP/1.0\r\nX-Big: " + b"a" * 20500, 413, "ERR_TOO_BIG", "error:request-too-large", "NONE"),
    (b"GET O/ HTTP/1.0\r\nX-Big: " + b"a" * 20500 + b"\r\n\r\n", 400, "ERR_INVALID_REQ", "error:request-too-large",
     "TCP_DENIED"),
]


def test_bad_requests_get_their_status_and_close(proxy):
    start(proxy)
    o = proxy.origin.base
    for n, (raw, status, page, uri, tag) in enumerate(BAD_REQUESTS, 1):
        raw = raw.replace(b"O/", o.encode() + b"/")
        # A second request behind each one must never be answered.
        reply = exchange(proxy, raw + (b"" if b"X-Big" in raw else f"GET {o}/ok HTTP/1.0\r\n\r\n".encode()))
        assert reply.startswith(f"HTTP/1.0 {status} ".encode()), (raw[:60], reply[:200])
        assert reply.count(b"HTTP/1.0 ") == 1, raw[:60]
        if page:
            assert re.search(rb"\r\nX-Quarn-Error: " + page.encode() + rb" \d+\r\n", reply), (raw[:60], reply[:300])
        line = proxy.access_lines(n)[n - 1].split()
        assert (line[3], line[6]) == (f"{tag}/{status:03d}", uri.replace("O/", o + "/")), (raw[:60], line)
    assert "secret" not in "\n".join(access_log(proxy))
    assert proxy.origin.requests == []
    # Every one of them failed, those that never parsed too.
    assert proxy.counters()["client_http.errors"] == len(BAD_REQUESTS)


def test_an_early_error_answer_reaches_a_client_that_writes_before_it_reads(proxy):
    # Answered before the server read all of it, the client is still
    # sending: a close with its bytes unread would reset the connection and
    # take the answer with it.
    start(proxy)
    o = proxy.origin.base
    for raw, status in [(f"GET {o}/ HTTP/1.0\r\nX-Big: ".encode() + b"a" * 70000 + b"\r\n\r\n", 413),
                        (f"POST {o}/ HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n".encode() + b"b" * 70000, 501)]:
        with connect(proxy) as s:
            # In pieces, each read on its own: the server answers while the
            # client still sends.
            send_in_steps(s, [raw[i:i + 2048] for i in range(0, len(raw), 2048)])
            assert read_all(s).startswith(f"HTTP/1.0 {status} ".encode()), status
    assert proxy.running()


def test_a_body_too_large_is_read_and_dropped_before_the_next_request(proxy):
    proxy.add_config("request_body_max_size 1 KB")
    url = proxy.origin.put("/next", b"next one")
    start(proxy)
    with connect(proxy) as s:
        s.sendall(f"POST {url} HTTP/1.0\r\nProxy-Connection: keep-alive\r\nContent-Length: 5000\r\n\r\n".encode()
                  + b"x" * 5000 + f"GET {url} HTTP/1.0\r\n\r\n".encode())
        # Both replies, which may come in one read: the second request
        # does not keep the connection.
        first, second = split_replies(read_all(s))
        assert first[0].startswith("HTTP/1.0 413 ") and first[1]["proxy-connection"] == "keep-alive", first[:2]
        assert second[2] == b"next one"
    assert [r.split(b" ")[0] for r in proxy.origin.requests] == [b"GET"]


def test_a_url_too_long_to_keep_is_still_logged(proxy):
    proxy.add_config("request_header_max_size 100 KB")
    start(proxy)
    url = f"{NOWHERE}/" + "p" * 70000
    assert exchange(proxy, f"GET {url} HTTP/1.0\r\n\r\n".encode()).startswith(b"HTTP/1.0 400 ")
    line = proxy.access_lines(1)[0].split()
    assert (line[3], line[5], line[6]) == ("TCP_DENIED/400", "GET", url[:4096]), line[:6]


def test_a_request_line_keeps_blanks_of_its_url(proxy):
    proxy.add_config("uri_whitespace encode")
    start(proxy)
    # The version is searched from the end of the line.
    reply = exchange(proxy, b"GET http://127.0.0.1:1/a b HTTP/1.0\r\n\r\n")
    assert reply.startswith(b"HTTP/1.0 ")
    assert proxy.access_lines(1)[0].split()[6] == "http://127.0.0.1:1/a%20b"


# ---- hits and their headers -------------------------------------------------

def test_hit_reply_headers(proxy):
    o = proxy.origin
    o.put("/page", b"hello world", headers=[
        "Content-Type: text/html", f"Date: {http_date(time.time() - 100)}",
        f"Last-Modified: {http_date(time.time() - 3600)}", "Set-Cookie: id=1", "Connection: X-Hop, close",
        "X-Hop: 1", "Keep-Alive: timeout=5", "Proxy-Connection: keep-alive", "X-Kept: yes"])
    start(proxy)
    status, h, body = get(proxy, proxy.origin.url("/page"))
    assert status == "HTTP/1.0 200 OK" and body == b"hello world"
    assert h["x-cache"] == "MISS from quarn-test.localdomain"
    assert h["x-cache-lookup"] == f"MISS from quarn-test.localdomain:{proxy.http_port}"
    assert h["set-cookie"] == "id=1"
    status, h, body = get(proxy, proxy.origin.url("/page"), ["Proxy-Connection: Keep-Alive"])
    assert status == "HTTP/1.0 200 OK" and body == b"hello world"
    assert h["x-cache"] == "HIT from quarn-test.localdomain"
    assert h["x-cache-lookup"] == f"HIT from quarn-test.localdomain:{proxy.http_port}"
    for gone in ("set-cookie", "x-hop", "connection", "keep-alive"):
        assert gone not in h, gone
    assert h["x-kept"] == "yes"
    assert 99 <= int(h["age"]) <= 110
    assert h["proxy-connection"] == "keep-alive"
    tags = [l.split()[3] for l in proxy.access_lines(2)]
    assert tags == ["TCP_MISS/200", "TCP_MEM_HIT/200"]


def test_an_object_stored_now_gets_no_age(proxy):
    proxy.origin.put("/now", headers=[f"Date: {http_date(time.time() + 5)}"])
    start(proxy)
    stored = time.time()
    get(proxy, proxy.origin.url("/now"))
    status, h, _ = get(proxy, proxy.origin.url("/now"))
    # Ages count whole seconds: a second that ticked over between the two
    # fetches (a loaded machine) may give the hit an Age of 1.
    assert h["x-cache"].startswith("HIT")
    assert int(h.get("age", "0")) <= int(time.time()) - int(stored)


def test_a_reply_head_longer_than_the_first_copy_is_rebuilt(proxy):
    # 6 KB of fields: the head ends past the first 4 KB copied from the store.
    body = os.urandom(50000)
    url = proxy.origin.put("/longhead", body, headers=[f"X-Pad-{i}: {'p' * 100}" for i in range(60)] + [
        "Set-Cookie: session=someone-else", "Connection: X-Hop", "X-Hop: 1"])
    start(proxy)
    status, h, got = get(proxy, url)
    assert status == "HTTP/1.0 200 OK" and got == body
    assert h["x-cache"].startswith("MISS") and "x-hop" not in h and h["set-cookie"] == "session=someone-else"
    status, h, got = get(proxy, url)
    assert status == "HTTP/1.0 200 OK" and got == body
    assert h["x-cache"].startswith("HIT") and "set-cookie" not in h and "x-hop" not in h
    status, h, got = get(proxy, url, ["Range: bytes=10-19"])
    assert status.startswith("HTTP/1.0 206") and got == body[10:20]


def test_reply_of_unknown_length_closes(proxy):
    url = proxy.origin.put("/nolen", b"streamed body", length=False)
    start(proxy)
    get(proxy, url)
    reply = exchange(proxy, f"GET {url} HTTP/1.0\r\nProxy-Connection: keep-alive\r\n\r\n"
                            f"GET {url} HTTP/1.0\r\n\r\n".encode())
    assert reply.count(b"HTTP/1.0 200") == 1
    assert b"Proxy-Connection: close\r\n" in reply and reply.endswith(b"streamed body")


def test_a_page_of_the_forwarder_that_ends_the_connection_closes_it(proxy):
    # The forwarder cannot fetch an https URL itself: its 400 page ends the
    # connection, although the client asked to keep it, and the request
    # behind goes unanswered.
    start(proxy)
    port = proxy.origin.server.server_address[1]
    (status, fields, _), = split_replies(exchange(
        proxy, f"GET https://127.0.0.1:{port}/x HTTP/1.0\r\nProxy-Connection: keep-alive\r\n\r\n"
               f"GET {proxy.origin.url('/behind')} HTTP/1.0\r\n\r\n".encode()))
    assert status.startswith("HTTP/1.0 400") and fields["x-quarn-error"].startswith("ERR_UNSUP_REQ")
    assert fields["proxy-connection"] == "close"
    assert not [r for r in proxy.origin.requests if b"/behind " in r]


def test_keep_alive_pipelining_and_leading_blank_lines(proxy):
    proxy.origin.put("/1", b"one")
    proxy.origin.put("/2", b"second")
    start(proxy)
    ka = "Proxy-Connection: keep-alive\r\n"
    req = (f"\r\n\r\nGET {proxy.origin.url('/1')} HTTP/1.0\r\n{ka}\r\n"
           f"\r\n GET {proxy.origin.url('/2')} HTTP/1.0\r\n{ka}\r\n"
           f"GET {proxy.origin.url('/1')} HTTP/1.1\r\nConnection: close\r\n\r\n").encode()
    replies = split_replies(exchange(proxy, req))
    assert [r[2] for r in replies] == [b"one", b"second", b"one"]
    assert [r[1]["proxy-connection"] for r in replies] == ["keep-alive", "keep-alive", "close"]


def test_with_pipeline_prefetch_the_next_request_is_fetched_while_a_reply_is_sent(proxy):
    # The second request is read and fetched while the first one's body is
    # held up at the origin; its reply, there first, waits for the first
    # one's end and follows it on the connection.
    proxy.add_config("pipeline_prefetch on")
    first = proxy.origin.put("/first", b"first body")
    second = proxy.origin.put("/second", b"second")
    proxy.origin.stalled.add("/first")
    start(proxy)
    ka = "Proxy-Connection: keep-alive\r\n"
    with connect(proxy) as s:
        s.sendall(f"GET {first} HTTP/1.0\r\n{ka}\r\nGET {second} HTTP/1.0\r\n\r\n".encode())
        wait_until(lambda: [r for r in proxy.origin.requests if b"/second " in r],
                   what="the second request at the origin")
        proxy.origin.released.set()
        replies = split_replies(read_all(s))
    assert [r[2] for r in replies] == [b"first body", b"second"]
    assert [r[1]["proxy-connection"] for r in replies] == ["keep-alive", "close"]


def time_waits(port):
    """The TIME_WAIT sockets of loopback connections to port: {(local, peer)}."""
    out = subprocess.run(["ss", "-Htan", "state", "time-wait", f"( sport = :{port} or dport = :{port} )"],
                         capture_output=True, text=True, timeout=10, check=True).stdout
    return {tuple(line.split()[-2:]) for line in out.splitlines() if line.strip()}


def test_the_proxy_closes_first_when_a_reply_ends_the_connection(proxy):
    # A client that reads a whole reply and then closes must find the
    # proxy's FIN there already: the connection's TIME_WAIT then stays with
    # the proxy, not with the client, whose next bind to its own address
    # would have to search past every one of them. Hits and misses, from
    # one write or several.
    small, large = os.urandom(3000), os.urandom(300 * 1024)
    proxy.origin.put("/small", small)
    proxy.origin.put("/large", large)
    for i in range(40):
        proxy.origin.put(f"/miss{i}", small, headers=["Cache-Control: no-store"])
    start(proxy)
    get(proxy, proxy.origin.url("/small"))
    get(proxy, proxy.origin.url("/large"))
    before = time_waits(proxy.http_port)
    for i in range(200):
        path, body = [("/small", small), ("/large", large), (f"/miss{i % 40}", small)][i % 3]
        with connect(proxy) as s:
            s.sendall(f"GET {proxy.origin.url(path)} HTTP/1.1\r\nConnection: close\r\n\r\n".encode())
            assert split_replies(read_reply(s))[0][2] == body, path
    port = f"127.0.0.1:{proxy.http_port}"
    new = wait_until(lambda: time_waits(proxy.http_port) - before, until=lambda new: len(new) >= 200,
                     what="200 connections in TIME_WAIT")
    ours = sum(1 for local, _ in new if local == port)
    assert ours >= 0.95 * 200, f"{ours} of {len(new)} TIME_WAIT sockets on the proxy's side"


def test_bytes_sent_after_the_last_request_reset_nothing(proxy):
    # While the reply that ends the connection is under way the client
    # sends another request and more bytes, which the proxy leaves unread,
    # and reads nothing until the proxy is done. A close with those bytes
    # unread would reset the connection, and the kernel would drop the part
    # of the reply still queued for the client.
    body = os.urandom(1 << 20)
    url = proxy.origin.put("/big", body)
    start(proxy)
    get(proxy, url)
    with connect(proxy) as s:
        s.sendall(f"GET {url} HTTP/1.0\r\n\r\n".encode())
        reply = s.recv(65536)
        s.sendall(f"GET {url} HTTP/1.0\r\n\r\n".encode() + b"x" * 100000)
        client = f"127.0.0.1:{s.getsockname()[1]}"
        # Until the proxy's side is no longer open both ways: all of the
        # reply is then with the kernel, and the connection is ending.
        wait_until(lambda: client not in subprocess.run(["ss", "-Htan", "state", "established",
                                                          f"( sport = :{proxy.http_port} )"],
                                                         capture_output=True, text=True, timeout=10).stdout,
                   what="the proxy to end the connection")
        replies = split_replies(reply + read_all(s))
    assert len(replies) == 1 and replies[0][2] == body


@pytest.mark.parametrize("size", [3000, 300 * 1024])
def test_a_head_request_for_a_memory_hit_gets_the_head_only(proxy, size):
    # From the second hit on, a memory hit's head is packed from the one kept
    # for the object and its body goes from the pages: a HEAD must not send
    # them. The next reply on the connection shows any stray body byte.
    body = os.urandom(size)
    url = proxy.origin.put("/h", body)
    proxy.add_config("maximum_object_size_in_memory 1 MB")
    start(proxy)
    get(proxy, url)
    get(proxy, url)
    ka = "Proxy-Connection: keep-alive\r\n"
    reply = exchange(proxy, f"HEAD {url} HTTP/1.0\r\n{ka}\r\nGET {url} HTTP/1.0\r\n\r\n".encode())
    head, _, rest = reply.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.0 200 ") and f"\r\nContent-Length: {size}\r\n".encode() in head + b"\r\n"
    assert rest.startswith(b"HTTP/1.0 200 "), rest[:40]
    (line, fields, got), = split_replies(rest)
    assert got == body
    assert [l.split()[3] for l in proxy.access_lines(4)[2:]] == ["TCP_MEM_HIT/200"] * 2


def test_ab_keep_alive_through_the_proxy(proxy):
    proxy.origin.put("/ab", b"x" * 5000)
    start(proxy)
    get(proxy, proxy.origin.url("/ab"))
    out = subprocess.run(["ab", "-k", "-X", f"127.0.0.1:{proxy.http_port}", "-n", "3000", "-c", "8",
                          proxy.origin.url('/ab')], capture_output=True, text=True, timeout=120).stdout
    assert re.search(r"Complete requests:\s+3000\b", out), out
    assert re.search(r"Failed requests:\s+0\b", out), out
    assert re.search(r"Keep-Alive requests:\s+3000\b", out), out


def test_curl_and_wget_fetch_through_the_proxy(proxy):
    proxy.origin.put("/file", b"A" * 100000, headers=["Content-Type: application/octet-stream"])
    start(proxy)
    env = dict(os.environ, http_proxy=f"http://127.0.0.1:{proxy.http_port}")
    out = subprocess.run(["curl", "-sf", "-x", f"127.0.0.1:{proxy.http_port}", proxy.origin.url('/file')],
                         capture_output=True, timeout=30).stdout
    assert out == b"A" * 100000
    target = os.path.join(proxy.dir, "wget.out")
    subprocess.run(["wget", "-q", "-O", target, proxy.origin.url('/file')], env=env, check=True, timeout=30)
    with open(target, "rb") as f:
        assert f.read() == b"A" * 100000


# ---- ranges -----------------------------------------------------------------

def test_ranges(proxy):
    body = bytes(range(256)) * 40
    proxy.origin.put("/r", body, headers=["Content-Type: application/x-test", 'ETag: "v1"',
                                                       f"Last-Modified: {http_date(time.time() - 3600)}"])
    proxy.origin.put("/missing", b"gone", status="404 Not Found")
    start(proxy)
    get(proxy, proxy.origin.url("/r"))

    status, h, got = get(proxy, proxy.origin.url("/r"), ["Range: bytes=100-199"])
    assert status == "HTTP/1.0 206 Partial Content" and got == body[100:200]
    assert h["content-range"] == f"bytes 100-199/{len(body)}"
    assert "etag" not in h

    with connect(proxy) as s:
        s.sendall((f"GET {proxy.origin.url('/r')} HTTP/1.0\r\nRange: bytes=0-0,5000-9999\r\n\r\n").encode())
        raw = read_all(s)
    head, _, payload = raw.partition(b"\r\n\r\n")
    clen = int(re.search(rb"Content-Length: (\d+)", head).group(1))
    assert clen == len(payload)
    boundary = re.search(rb'boundary="([^"]+)"', head).group(1)
    assert boundary.startswith(b"quarn/") and len(boundary.split(b":")[-1]) == 32
    parts = payload.split(b"\r\n--" + boundary)
    assert parts[0] == b"" and parts[-1] == b"--\r\n"
    got = []
    for part in parts[1:-1]:
        ph, _, pb = part.partition(b"\r\n\r\n")
        assert b"Content-Type: application/x-test" in ph
        got.append((re.search(rb"Content-Range: bytes (\d+)-(\d+)/(\d+)", ph).groups(), pb))
    assert got == [((b"0", b"0", b"10240"), body[0:1]), ((b"5000", b"9999", b"10240"), body[5000:10000])]

    # If-Range: a strong match gives the range, a weak tag or an old date the whole
    status, _, got = get(proxy, proxy.origin.url("/r"), ["Range: bytes=1-2", 'If-Range: "v1"'])
    assert status.split()[1] == "206" and got == body[1:3]
    for cond in ['If-Range: W/"v1"', 'If-Range: "v2"', f"If-Range: {http_date(time.time() - 7200)}"]:
        status, _, got = get(proxy, proxy.origin.url("/r"), ["Range: bytes=1-2", cond])
        assert status == "HTTP/1.0 200 OK" and got == body, cond

    status, _, got = get(proxy, proxy.origin.url("/missing"), ["Range: bytes=0-1"])
    assert status.startswith("HTTP/1.0 404") and got == b"gone"


# ---- conditional and special requests ---------------------------------------

def test_if_modified_since_no_cache_and_only_if_cached(proxy):
    lm = time.time() - 3600
    proxy.origin.put("/c", b"cached", headers=[f"Last-Modified: {http_date(lm)}",
                                                           "Content-Type: text/plain"])
    start(proxy)
    get(proxy, proxy.origin.url("/c"))
    status, h, body = get(proxy, proxy.origin.url("/c"), [f"If-Modified-Since: {http_date(lm)}"])
    assert status == "HTTP/1.0 304 Not Modified" and body == b""
    assert h["content-type"] == "text/plain"
    status, _, body = get(proxy, proxy.origin.url("/c"), [f"If-Modified-Since: {http_date(lm - 60)}"])
    assert status == "HTTP/1.0 200 OK" and body == b"cached"
    status, _, _ = get(proxy, proxy.origin.url("/c"), ["Pragma: no-cache"])
    assert status == "HTTP/1.0 200 OK"
    status, _, _ = get(proxy, proxy.origin.url("/never"), ["Cache-Control: only-if-cached"])
    assert status.startswith("HTTP/1.0 504")
    tags = [l.split()[3] for l in proxy.access_lines(5)]
    assert tags == ["TCP_MISS/200", "TCP_IMS_HIT/304", "TCP_IMS_HIT/200", "TCP_CLIENT_REFRESH_MISS/200",
                    "TCP_MISS/504"]


def test_stale_hits_are_revalidated(proxy):
    # Modified 1000 s before it was served: fresh for 20 % of that, 200 s.
    # The proxy's clock is moved; the margins leave a slow machine tens of
    # seconds of real time.
    proxy.origin.not_modified.add("/same")
    move = movable_clock(proxy)
    start(proxy)
    now = time.time()
    for path in ("/same", "/changed"):
        proxy.origin.put(path, b"first", headers=[f"Date: {http_date(now)}", f"Last-Modified: {http_date(now - 1000)}"])
    for path in ("/same", "/changed"):
        get(proxy, proxy.origin.url(path))
        assert get(proxy, proxy.origin.url(path))[1]["x-cache"].startswith("HIT")
    proxy.origin.put("/changed", b"second", headers=[f"Last-Modified: {http_date(time.time() - 1)}"])
    move(150)
    for path in ("/same", "/changed"):
        (status, _, body), tag = get_tagged(proxy, proxy.origin.url(path))
        assert (status, body) == ("HTTP/1.0 200 OK", b"first") and tag in HITS, (path, tag)
    assert not [r for r in proxy.origin.requests if b"if-modified-since:" in r.lower()]
    move(250)
    (status, h, body), tag = get_tagged(proxy, proxy.origin.url("/same"))
    assert status == "HTTP/1.0 200 OK" and body == b"first"
    assert tag == "TCP_REFRESH_HIT/200"
    (status, h, body), tag = get_tagged(proxy, proxy.origin.url("/changed"))
    assert status == "HTTP/1.0 200 OK" and body == b"second"
    assert tag == "TCP_REFRESH_MISS/200"
    # Each stale copy was revalidated. (A loaded machine once showed /same
    # asked twice for one client request; a retry of the forwarder is allowed.)
    conditional = {r.split(b" ")[1] for r in proxy.origin.requests if b"if-modified-since:" in r.lower()}
    assert conditional == {b"/same", b"/changed"}


def test_a_failed_revalidation_serves_the_cached_copy(proxy):
    # Fresh for 200 s (a fifth of its Last-Modified age); the proxy's clock
    # is moved past that.
    now = int(time.time())
    url = proxy.origin.put("/kept", b"cached copy", headers=[f"Date: {http_date(now)}", "Content-Type: text/plain",
                                                            f"Last-Modified: {http_date(now - 1000)}"])
    move = movable_clock(proxy)
    start(proxy)
    get(proxy, url)
    proxy.origin.stop()  # the origin is gone when the copy turns stale
    # Hits until stale, then the failed revalidation, whose copy is fresh
    # again.
    move(150)
    assert get_tagged(proxy, url)[1] in HITS
    move(250)
    stale, tag = get_tagged(proxy, url)
    assert tag == "TCP_REF_FAIL_HIT/200"
    again, tag = get_tagged(proxy, url)
    assert tag == "TCP_MEM_HIT/200"
    assert access_log(proxy)[0].split()[3] == "TCP_MISS/200"
    for status, h, body in (stale, again):
        assert status == "HTTP/1.0 200 OK" and body == b"cached copy"
        # The error page of the failed fetch lends the copy none of its fields.
        assert h["content-type"] == "text/plain" and "x-quarn-error" not in h
    # Nor to the stored reply that range parts are labelled from.
    with connect(proxy) as s:
        s.sendall(f"GET {url} HTTP/1.0\r\nRange: bytes=0-0,2-3\r\n\r\n".encode())
        payload = read_all(s).partition(b"\r\n\r\n")[2]
    assert payload.count(b"Content-Type: text/plain\r\n") == 2 and b"text/html" not in payload


def test_a_client_gone_during_a_revalidation_leaves_the_copy_alone(proxy):
    # The client leaves while its stale copy is being revalidated: ending
    # its request must not turn to the cached copy and start sending it.
    proxy.add_config("refresh_pattern /held$ 0 0% 0")
    url = proxy.origin.put("/held", b"cached copy")
    proxy.origin.held.add("/held")
    start(proxy)
    assert get(proxy, url)[2] == b"cached copy"
    with connect(proxy) as s:
        s.sendall(f"GET {url} HTTP/1.0\r\n\r\n".encode())
        wait_until(lambda: len(proxy.origin.requests) >= 2, what="the revalidation")
        assert b"if-modified-since:" in proxy.origin.requests[-1].lower()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))  # a reset
    after = proxy.origin.put("/after", b"still serving")
    assert get(proxy, after)[2] == b"still serving"
    assert proxy.running()


def test_a_client_gone_during_a_purge_leaves_the_object_alone(proxy):
    # The PURGE finds an object still being fetched and waits for its head
    # (its first pass, which resolves Vary variants; a 502 is held back from
    # readers until the fetch ends, since it might be fetched again); its
    # client leaves meanwhile. Ending the request must not go on to the
    # second pass and release the object from under the client fetching it.
    url = proxy.origin.put("/slow", b"slow object", status="502 Bad Gateway")
    proxy.origin.stalled.add("/slow")
    start(proxy)
    with connect(proxy) as fetching:
        fetching.sendall(f"GET {url} HTTP/1.0\r\n\r\n".encode())
        wait_until(lambda: proxy.origin.requests, what="the fetch")
        with connect(proxy) as purging:
            purging.sendall(f"PURGE {url} HTTP/1.0\r\n\r\n".encode())
            wait_until(lambda: any("/slow\nlog_type TCP_HIT\n" in b
                                   for b in proxy.manager_report("active_requests").split("\n\n")),
                       what="the PURGE to wait for the object")
            purging.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))  # a reset
        wait_until(lambda: any(" PURGE " in l for l in access_log(proxy)), what="the PURGE to end")
        proxy.origin.released.set()
        assert split_replies(read_reply(fetching))[0][2] == b"slow object"
    assert get(proxy, url)[2] == b"slow object"
    gets = wait_until(lambda: [l.split()[3] for l in access_log(proxy) if " GET " in l and "cache_object:" not in l],
                      until=lambda g: len(g) >= 2, what="two GETs logged")
    assert gets == ["TCP_MISS/502", "TCP_NEGATIVE_HIT/502"], gets
    assert proxy.running()


def copy_buffers_in_use(q):
    """Store-copy buffers taken from their pool and not returned (the
    manager request asking counts one of its own)."""
    line = next(l for l in q.manager_report("mem").splitlines() if l.startswith("Client Socket Buffer"))
    return int(line.split("\t")[7])


def test_hits_answered_another_way_return_their_copy_buffer(proxy):
    # A hit's first copy is read before it is known that the answer is a
    # 304, a purge or a revalidation; its buffer must go back all the same.
    proxy.add_config("refresh_pattern /stale$ 0 0% 0", "refresh_pattern . 0 20% 4320")
    lm = time.time() - 3600
    fresh = proxy.origin.put("/fresh", b"fresh", headers=[f"Last-Modified: {http_date(lm)}"])
    stale = proxy.origin.put("/stale", b"stale")
    proxy.origin.not_modified.add("/stale")
    start(proxy)
    for url in (fresh, stale):
        get(proxy, url)
    before = copy_buffers_in_use(proxy)
    for _ in range(3):
        assert get(proxy, fresh, [f"If-Modified-Since: {http_date(lm)}"])[0] == "HTTP/1.0 304 Not Modified"
        assert get(proxy, stale)[2] == b"stale"
    assert get(proxy, fresh, method="PURGE")[0].startswith("HTTP/1.0 200")
    assert copy_buffers_in_use(proxy) == before
    tags = [l.split()[3] for l in proxy.access_lines(10) if "cache_object:" not in l]
    assert tags[:8] == ["TCP_MISS/200"] * 2 + ["TCP_IMS_HIT/304", "TCP_REFRESH_HIT/200"] * 3, tags


def test_negative_hits_and_vary_variants(proxy):
    missing = proxy.origin.put("/gone", b"nope", status="404 Not Found")
    varying = proxy.origin.put("/v", b"variant", headers=["Vary: Accept-Language"])
    start(proxy)
    assert get(proxy, missing)[2] == b"nope"
    assert get(proxy, missing)[2] == b"nope"
    for lang in ("en", "en", "de", "de", "en"):
        assert get(proxy, varying, [f"Accept-Language: {lang}"])[2] == b"variant"
    tags = [l.split()[3] for l in proxy.access_lines(7)]
    assert tags == ["TCP_MISS/404", "TCP_NEGATIVE_HIT/404", "TCP_MISS/200", "TCP_MEM_HIT/200", "TCP_MISS/200",
                    "TCP_MEM_HIT/200", "TCP_MEM_HIT/200"]


def test_deny_info_tcp_reset_resets_the_connection(quarn_factory):
    q = quarn_factory(config=["acl all src 0/0", "http_access deny all", "deny_info TCP_RESET all",
                              "dns_nameservers 127.0.0.1"])
    q.start()
    with connect(q) as s:
        s.sendall(f"GET {NOWHERE}/ HTTP/1.0\r\n\r\n".encode())
        s.settimeout(10)
        with pytest.raises(ConnectionResetError):
            s.recv(100)


def test_purge(proxy):
    proxy.origin.put("/p", b"purge me")
    start(proxy)
    get(proxy, proxy.origin.url("/p"))
    assert get(proxy, proxy.origin.url("/p"))[1]["x-cache"].startswith("HIT")
    assert get(proxy, proxy.origin.url("/p"), method="PURGE")[0].startswith("HTTP/1.0 200")
    assert get(proxy, proxy.origin.url("/p"), method="PURGE")[0].startswith("HTTP/1.0 404")
    assert get(proxy, proxy.origin.url("/p"))[1]["x-cache"].startswith("MISS")


def test_replies_the_server_writes_itself_are_rebuilt_for_the_client(proxy):
    # The server writes these into their entry itself. Copied from the
    # first piece written, such a head went out as it was: no X-Cache,
    # X-Cache-Lookup or Proxy-Connection, yet the connection was kept.
    # Without a local digest its URL stays an internal 404.
    proxy.add_config("cachemgr_passwd s3cret config", "digest_generation off")
    url = proxy.origin.put("/p", b"purge me")
    own = f"http://quarn-test.localdomain:{proxy.http_port}"
    start(proxy)
    get(proxy, url)
    for method, target, statuses in [("PURGE", url, (200, 404)),
                                      ("GET", "cache_object://127.0.0.1/config", (401, 401)),
                                      ("GET", own + "/quarn-internal-periodic/store_digest", (404, 404)),
                                      ("GET", own + "/quarn-internal-dynamic/netdb", (200, 200))]:
        with connect(proxy) as s:
            for status in statuses:
                s.sendall(f"{method} {target} HTTP/1.0\r\nProxy-Connection: keep-alive\r\n\r\n".encode())
                line, fields, _ = split_replies(read_reply(s))[0]
                assert line.startswith(f"HTTP/1.0 {status} "), (target, line)
                assert fields.get("x-cache") == "MISS from quarn-test.localdomain", (target, fields)
                assert fields.get("x-cache-lookup", "").endswith(f" from quarn-test.localdomain:{proxy.http_port}")
                assert fields.get("proxy-connection") == "keep-alive", (target, fields)


def test_purge_needs_a_method_acl(quarn_factory, origin):
    q = quarn_factory(config=["acl all src 0/0", "http_access allow all", "dns_nameservers 127.0.0.1"])
    q.origin = origin
    origin.put("/p")
    q.start()
    get(q, q.origin.url("/p"))
    assert get(q, q.origin.url("/p"), method="PURGE")[0].startswith("HTTP/1.0 403")
    assert get(q, q.origin.url("/p"))[1]["x-cache"].startswith("HIT")


def test_trace_with_max_forwards_zero_echoes_the_request(proxy):
    start(proxy)
    # The echo spans pages of memory: all of them reach the client.
    pad = "z" * 6000
    status, h, body = get(proxy, proxy.origin.url("/t"), ["Max-Forwards: 0", "X-Echo: yes", f"X-Pad: {pad}",
                                                     "Proxy-Authorization: Basic c2VjcmV0"], method="TRACE")
    assert status == "HTTP/1.0 200 OK" and h["content-type"] == "text/plain"
    assert body.startswith(b"TRACE ") and b"X-Echo: yes\r\n" in body
    assert f"X-Pad: {pad}\r\n".encode() in body and int(h["content-length"]) == len(body)
    assert b"Proxy-Authorization" not in body
    assert proxy.access_lines(1)[0].split()[3] == "TCP_HIT/200"


# ---- limits -----------------------------------------------------------------

def test_reply_body_max_size_gives_403(proxy):
    proxy.add_config("reply_body_max_size 1000 allow all")
    proxy.origin.put("/big", b"b" * 2000)
    proxy.origin.put("/small", b"s" * 500)
    unknown = proxy.origin.put("/unknown", b"u" * 200000, length=False)
    start(proxy)
    status, h, _ = get(proxy, proxy.origin.url("/big"))
    assert status.startswith("HTTP/1.0 403") and h["x-quarn-error"].startswith("ERR_TOO_BIG")
    assert get(proxy, proxy.origin.url("/small"))[2] == b"s" * 500
    # A length found out only while sending: cut within a header's worth
    # (4 KB) past the limit, and the connection reset, so that the client
    # does not take the cut body for the whole one.
    data, ending = exchange_ending(proxy.http_port, f"GET {unknown} HTTP/1.0\r\n\r\n".encode())
    body = data.partition(b"\r\n\r\n")[2]
    assert 1000 < len(body) <= 1000 + 4096, len(body)
    assert ending == "reset"
    assert proxy.access_lines(3)[2].split()[3] == "TCP_MISS_ABORTED/200"


def test_http_reply_access_denies_a_reply_but_never_a_304(proxy):
    proxy.add_config("acl html rep_mime_type text/html", "http_reply_access deny html", "http_reply_access allow all")
    lm = time.time() - 3600
    html = proxy.origin.put("/page", b"<p>hi</p>", headers=["Content-Type: text/html", f"Last-Modified: {http_date(lm)}"])
    plain = proxy.origin.put("/text", b"hi", headers=["Content-Type: text/plain"])
    start(proxy)
    status, h, _ = get(proxy, html)
    assert status.startswith("HTTP/1.0 403") and h["x-quarn-error"].startswith("ERR_ACCESS_DENIED")
    assert get(proxy, plain)[2] == b"hi"
    # The page was stored all the same; a not-modified answer about it is
    # no reply body to deny.
    assert get(proxy, html, [f"If-Modified-Since: {http_date(lm)}"])[0] == "HTTP/1.0 304 Not Modified"


# ---- time-outs and half-closed clients --------------------------------------

def test_request_timeouts(proxy):
    proxy.add_config("request_timeout 1 second", "persistent_request_timeout 2 seconds", "client_lifetime 3 seconds")
    start(proxy)
    # Time-outs count whole seconds of the loop's clock: one of N seconds
    # ends between N - 1 and N seconds after it was set.
    # nothing sent: request_timeout
    with connect(proxy) as s:
        t0 = time.time()
        assert read_all(s) == b""
        assert time.time() - t0 < 4
    # idle after a kept-alive request: persistent_request_timeout
    with connect(proxy) as s:
        s.sendall((f"GET {proxy.origin.url('/x')} HTTP/1.0\r\nProxy-Connection: keep-alive\r\n\r\n").encode())
        t0 = time.time()
        assert read_all(s).startswith(b"HTTP/1.0 404")
        assert 0.9 < time.time() - t0 < 5
    # a body that never comes: client_lifetime
    with connect(proxy) as s:
        s.sendall((f"POST {proxy.origin.url('/x')} HTTP/1.0\r\nContent-Length: 100\r\n\r\n").encode())
        t0 = time.time()
        read_all(s)
        assert 1.9 < time.time() - t0 < 6
    proxy.wait_for_log("due to lifetime timeout")


@pytest.mark.parametrize("half_closed", ["on", "off"])
def test_half_closed_clients(proxy, half_closed):
    size = 4 * 1024 * 1024
    proxy.add_config(f"half_closed_clients {half_closed}")
    proxy.origin.put("/huge", b"h" * size)
    start(proxy)
    with connect(proxy) as s:
        s.sendall((f"GET {proxy.origin.url('/huge')} HTTP/1.0\r\n\r\n").encode())
        server_end, client_end = s.getpeername(), s.getsockname()
        s.shutdown(socket.SHUT_WR)
        # Unread, the reply fills the socket buffers (far smaller than it),
        # so the server's writes find them full after it has seen the end of
        # input, and it reads that end again while they wait. (A receive
        # buffer set smaller than the loopback segment size would only slow
        # every sender to a crawl.) Or the server closes at that end.
        wait_until(lambda: (queues := tcp_queues(server_end, client_end)) is None or queues[0] > 0,
                   what="the server's writes to find the buffers full")
        reply = read_all(s)
    body = reply.partition(b"\r\n\r\n")[2]
    if half_closed == "on":
        assert len(body) == size
    else:
        assert len(body) < size


# ---- accelerator mode -------------------------------------------------------

def test_accelerator_rewrites_paths_and_refuses_proxy_requests(quarn_factory, origin):
    port = origin.server.server_address[1]
    q = quarn_factory(config=BASE + ["httpd_accel_host 127.0.0.1", f"httpd_accel_port {port}",
                                     "httpd_accel_with_proxy off"])
    q.add_config(f"cache_access_log {q.dir}/access.log")
    origin.put("/x", b"accelerated")
    q.start()
    status, h, body = get(q, "/x")
    assert body == b"accelerated" and "connection" in h and "proxy-connection" not in h
    assert get(q, "http://elsewhere.test/y")[0].startswith("HTTP/1.0 403")
    urls = [l.split()[6] for l in q.access_lines(2)]
    assert urls == [origin.url("/x"), "http://elsewhere.test/y"]
    assert origin.requests[0].startswith(b"GET /x HTTP/1.0\r\n")


def test_accelerator_host_header_and_virtual_host(quarn_factory):
    # Every name is this machine, and port 1 refuses: each request ends at once.
    q = quarn_factory(config=BASE + ["httpd_accel_host backend.test", "httpd_accel_port 1",
                                     "httpd_accel_uses_host_header on", "httpd_accel_with_proxy on"])
    hosts = os.path.join(q.dir, "hosts")
    with open(hosts, "w") as f:
        f.write("127.0.0.1 site.test other.test proxied.test backend.test\n")
    os.chmod(hosts, 0o644)
    q.add_config(f"cache_access_log {q.dir}/access.log", f"hosts_file {hosts}")
    q.start("-N", "-D", "-V")
    get(q, "/a", ["Host: site.test:8080"])
    get(q, "/b", ["Host: other.test/junk"])
    get(q, "/c")
    get(q, "http://proxied.test:1/d")
    # Too long for a host name: refused, not cut to a name that fits.
    assert get(q, "/e", ["Host: " + "a" * 300 + ".test"])[0].startswith("HTTP/1.0 400")
    urls = [l.split()[6] for l in q.access_lines(5)]
    assert urls[:4] == ["http://site.test:1/a", "http://other.test:1/b", "http://127.0.0.1:1/c", "http://proxied.test:1/d"]


def test_accelerator_virtual_port_takes_the_port_of_the_host_header(quarn_factory):
    q = quarn_factory(config=BASE + ["httpd_accel_host virtual", "httpd_accel_port 0",
                                     "httpd_accel_uses_host_header on"])
    q.add_config(f"cache_access_log {q.dir}/access.log")
    q.start()
    cases = [  # Host value, status, logged URL
        ("127.0.0.1:1", "503", "http://127.0.0.1:1/a"),
        # 2**32 + 80: beyond any port, not port 80
        ("127.0.0.1:4294967376", "400", "http://127.0.0.1:0/a"),
        ("127.0.0.1:70000", "400", "http://127.0.0.1:0/a"),
        ("127.0.0.1:1junk", "400", "http://127.0.0.1:0/a"),  # not port 1
    ]
    for host, status, _ in cases:
        assert get(q, "/a", [f"Host: {host}"])[0].split()[1] == status, host
    urls = [l.split()[6] for l in q.access_lines(len(cases))]
    assert urls == [url for _, _, url in cases]


def test_accelerator_virtual_host_debug_line_escapes_the_url(quarn_factory):
    q = quarn_factory(config=BASE + ["httpd_accel_host virtual", "httpd_accel_port 1", "debug_options ALL,1 33,5"])
    q.start()
    with socket.create_connection(("127.0.0.1", q.http_port), timeout=10) as s:
        s.sendall(b"GET /a\rFORGED| line HTTP/1.0\r\n\r\n")
        read_all(s)
    log = q.wait_for_log("VHOST REWRITE")
    line = next(l for l in log.split("\n") if "VHOST REWRITE" in l)
    # A bare CR in the URL would make the rest show as a line of its own.
    assert "FORGED" in line and "\r" not in line


def test_port_override_on_the_command_line(quarn_factory):
    q = quarn_factory(config=[*BASE, "cachemgr_passwd pw config"])
    port = free_port()
    q.start("-N", "-D", "-a", str(port), "-u", "3131")
    q.http_port = port
    assert get(q, NOWHERE + "/x")[0].startswith("HTTP/1.0 503")
    q.wait_for_log(f"Accepting HTTP connections at 127.0.0.1, port {port}")
    # No ICP socket is opened yet; the override still replaces the setting.
    assert "\nicp_port 3131\n" in q.manager_report("config@pw")


def test_at_most_128_listening_ports(quarn_factory):
    # A program beside the tests may take one of 130 free ports before the
    # server binds it: then try again with others.
    for _ in range(3):
        q = quarn_factory(config=list(BASE))
        ports = [q.http_port] + [free_port() for _ in range(129)]
        q.add_config(*[f"http_port 127.0.0.1:{p}" for p in ports[1:]])
        log = q.start().read_log()
        if "Address already in use" not in log:
            break
        q.kill()
    assert log.count("Accepting HTTP connections at 127.0.0.1") == 128
    assert log.count("WARNING: You have too many 'http_port' lines.") == 2
    assert log.count("         The limit is 128") == 2
    for port in (ports[0], ports[127]):
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.sendall(f"GET {NOWHERE}/x HTTP/1.0\r\n\r\n".encode())
            assert read_all(s).startswith(b"HTTP/1.0 503")
    for port in ports[128:]:
        with pytest.raises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", port), timeout=5).close()


# ---- descriptor limits ------------------------------------------------------

def test_idle_connections_do_not_delay_others(proxy):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard < 1200:
        pytest.skip("needs 1200 descriptors")
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, 1200), hard))
    proxy.origin.put("/quick", b"quick")
    start(proxy)
    idle = []
    try:
        for _ in range(1000):
            idle.append(socket.create_connection(("127.0.0.1", proxy.http_port)))
        idle[0].sendall((f"GET {proxy.origin.url('/quick')} HTTP/1.0\r\n").encode())  # a request left half-sent
        # Answered while the others wait: a loop held by the half-sent
        # request would leave it to the read's time-out. The bound leaves a
        # busy machine seconds.
        t0 = time.time()
        status, _, body = get(proxy, proxy.origin.url("/quick"))
        assert body == b"quick" and time.time() - t0 < 5.0
    finally:
        for s in idle:
            s.close()
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def test_accepting_waits_while_descriptors_run_short(proxy):
    proxy.nofile = 64
    proxy.origin.put("/fd", b"fd")
    start(proxy)
    held = []
    try:
        # More than the 64 - 16 reserved, fewer than that plus the listen queue.
        for _ in range(52):
            held.append(socket.create_connection(("127.0.0.1", proxy.http_port), timeout=5))
        proxy.wait_for_log("WARNING! Your cache is running out of filedescriptors")
    finally:
        for s in held:
            s.close()
    # Once the clients are gone, those still queued are taken and answered.
    wait_until(lambda: get(proxy, proxy.origin.url("/fd"))[2] == b"fd", ignore=(OSError,), interval=0.2,
               what="an answer once the clients left")
    assert proxy.running()
