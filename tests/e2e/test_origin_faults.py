"""Origins that answer badly, scripted byte by byte: for each behaviour, what
the client gets, whether a second request is served from the cache (never
with a wrong body), and the access-log line. Requests the proxy must refuse
before they reach an origin are here too.
"""

import re
import time

import pytest

from test_forward import PROXY_CONFIG, access_lines, error_of

NOW = time.strftime("%a, %d %b %Y %H:%M:%S GMT", time.gmtime())
OLD = time.strftime("%a, %d %b %Y %H:%M:%S GMT", time.gmtime(time.time() - 86400))


def head(status_line, *fields):
    """A head a cache may keep: dated, last modified a day ago."""
    lines = [status_line, f"Date: {NOW}", f"Last-Modified: {OLD}", *fields]
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


A, B = b"a" * 500, b"b" * 100
CHUNKED = head("HTTP/1.1 200 OK", "Transfer-Encoding: chunked")
WHOLE_CHUNKS = b"1f4\r\n" + A + b"\r\n64\r\n" + B + b"\r\n0\r\n\r\n"

# id, what the origin sends, how it ends the connection, then what the client
# gets: a status and an error page, or the body as relayed; "cut" when the
# body is less than its framing announced. kept: the second request is a hit.
CASES = [
    # The faults the fetch must catch.
    ("chunked-cut-mid-chunk", CHUNKED + b"1f4\r\n" + A + b"\r\n1f4\r\n" + B, "answer",
     200, None, b"1f4\r\n" + A + b"\r\n1f4\r\n" + B, False),
    ("chunked-bad-framing", CHUNKED + b"5\r\nhello, too long\r\n0\r\n\r\n", "answer",
     200, None, b"5\r\nhello", False),
    ("length-near-2^63", head("HTTP/1.1 200 OK", "Content-Length: 9223372036854775807") + b"x" * 100, "answer",
     502, "ERR_INVALID_RESP", None, False),
    ("length-and-chunked", head("HTTP/1.1 200 OK", "Content-Length: 10", "Transfer-Encoding: chunked") +
     b"5\r\nhello\r\n0\r\n\r\n", "answer", 502, "ERR_INVALID_RESP", None, False),
    ("101-unasked", b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n" +
     head("HTTP/1.1 200 OK", "Content-Length: 4") + b"real", "answer", 502, "ERR_INVALID_RESP", None, False),
    ("reset-mid-head", b"HTTP/1.1 200 OK\r\nContent-Type: te", "reset", 502, "ERR_READ_ERROR", None, False),
    ("close-mid-head", b"HTTP/1.1 200 OK\r\nContent-Type: te", "answer", 502, "ERR_INVALID_RESP", None, False),
    ("bad-reply-fields", head("HTTP/1.1 200 OK", "Bad Header Name: x", "X-Ctl: a\x01b", "Content-Length: 4") +
     b"good", "answer", 200, None, b"good", True),
    # Faults handled before, in the same table so that they stay handled.
    ("chunked-whole", CHUNKED + WHOLE_CHUNKS, "answer", 200, None, WHOLE_CHUNKS, True),
    ("short-length", head("HTTP/1.1 200 OK", "Content-Length: 1000") + b"x" * 10, "answer",
     200, None, b"x" * 10, False),
    ("no-length", head("HTTP/1.0 200 OK") + b"until the close", "answer", 200, None, b"until the close", True),
    ("garbage-status-line", b"HTTP/1.0 abc\r\n\r\nbody", "answer", 502, "ERR_INVALID_RESP", None, False),
    ("30KB-head", b"HTTP/1.0 200 OK\r\nX-Big: " + b"a" * (30 * 1024) + b"\r\n\r\nbody", "answer",
     502, "ERR_TOO_BIG", None, False),
    ("reset-after-head", head("HTTP/1.1 200 OK", "Content-Length: 1000") + b"x" * 10, "reset",
     200, None, b"x" * 10, False),
]


def get(q, url):
    """One HTTP/1.0 request on its own connection: (status, head text, body, seconds)."""
    start = time.time()
    data = q.exchange(f"GET {url} HTTP/1.0\r\n\r\n".encode(), timeout=20)
    took = time.time() - start
    h, _, body = data.partition(b"\r\n\r\n")
    m = re.match(rb"HTTP/\d\.\d (\d+)", h)
    return (int(m.group(1)) if m else None), h.decode("latin-1"), body, took


@pytest.mark.parametrize("reply,mode,status,error,body,kept", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_scripted_origin_behaviour(quarn_factory, scripted_server, reply, mode, status, error, body, kept):
    server = scripted_server(reply=reply, mode=mode)
    q = quarn_factory(config=PROXY_CONFIG)
    q.start()
    url = f"http://127.0.0.1:{server.port}/obj"

    got, h, got_body, took = get(q, url)
    assert got == status, h
    assert error_of(h) == error
    if body is not None:
        assert got_body == body
    assert took < 5, "the client waited for an answer that was already decided"
    assert "Bad Header Name" not in h and "X-Ctl" not in h
    line = access_lines(q, 1)[0]
    assert line[3] == f"TCP_MISS/{status}"
    assert line[6] == url
    first_connections = server.connections

    # Nothing wrong is ever served from the cache.
    got2, h2, body2, _ = get(q, url)
    tag = access_lines(q, 2)[1][3]
    if kept:
        assert tag in (f"TCP_HIT/{status}", f"TCP_MEM_HIT/{status}")
        assert (got2, body2) == (got, got_body)
        assert server.connections == first_connections
    else:
        assert tag.startswith("TCP_MISS/")
        assert server.connections > first_connections
        assert got2 == got


@pytest.mark.parametrize("field", [b"Bad Header Name: x", b"X-Ctl: a\x01b", b"X-Del: a\x7fb", b"X(Y): 1"],
                         ids=["blank-in-name", "control-byte", "DEL", "separator-in-name"])
def test_request_with_invalid_field_is_refused(quarn_factory, scripted_server, field):
    server = scripted_server()
    q = quarn_factory(config=PROXY_CONFIG)
    q.start()
    url = f"http://127.0.0.1:{server.port}/obj"
    data = q.exchange(f"GET {url} HTTP/1.0\r\nAccept: */*\r\n".encode() + field + b"\r\n\r\n")
    assert data.startswith(b"HTTP/1.0 400 "), data[:200]
    assert access_lines(q, 1)[0][3] == "TCP_DENIED/400"
    # A field with a tab in its value is fine and reaches the origin as sent.
    data = q.exchange(f"GET {url} HTTP/1.0\r\nX-Tab: a\tb\r\n\r\n".encode())
    assert data.startswith(b"HTTP/1.0 200 "), data[:200]
    assert b"X-Tab: a\tb\r\n" in server.wait_requests(1)[0].head
    assert server.connections == 1
