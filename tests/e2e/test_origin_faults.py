"""Origins that answer badly, scripted byte by byte: for each behaviour, what
the client gets, whether a second request is served from the cache (never
with a wrong body), and the access-log line. Requests the proxy must refuse
before they reach an origin are here too.
"""

import os
import re
import subprocess
import time

import pytest

from conftest import exchange_ending
import swapformat as sf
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
# gets: a status and an error page, or the body as relayed, and how its
# connection ends: a reset when the body is cut short (less than its framing
# announced, or a connection that failed), so that no client takes it for
# a whole one. kept: the second request is a hit.
CASES = [
    # The faults the fetch must catch.
    ("chunked-cut-mid-chunk", CHUNKED + b"1f4\r\n" + A + b"\r\n1f4\r\n" + B, "answer",
     200, None, b"1f4\r\n" + A + b"\r\n1f4\r\n" + B, "reset", False),
    ("chunked-bad-framing", CHUNKED + b"5\r\nhello, too long\r\n0\r\n\r\n", "answer",
     200, None, b"5\r\nhello", "reset", False),
    ("length-near-2^63", head("HTTP/1.1 200 OK", "Content-Length: 9223372036854775807") + b"x" * 100, "answer",
     502, "ERR_INVALID_RESP", None, "close", False),
    ("length-and-chunked", head("HTTP/1.1 200 OK", "Content-Length: 10", "Transfer-Encoding: chunked") +
     b"5\r\nhello\r\n0\r\n\r\n", "answer", 502, "ERR_INVALID_RESP", None, "close", False),
    ("101-unasked", b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n" +
     head("HTTP/1.1 200 OK", "Content-Length: 4") + b"real", "answer", 502, "ERR_INVALID_RESP", None, "close", False),
    ("reset-mid-head", b"HTTP/1.1 200 OK\r\nContent-Type: te", "reset", 502, "ERR_READ_ERROR", None, "close", False),
    ("close-mid-head", b"HTTP/1.1 200 OK\r\nContent-Type: te", "answer", 502, "ERR_INVALID_RESP", None, "close",
     False),
    ("bad-reply-fields", head("HTTP/1.1 200 OK", "Bad Header Name: x", "X-Ctl: a\x01b", "Content-Length: 4") +
     b"good", "answer", 200, None, b"good", "close", True),
    ("no-length-reset", head("HTTP/1.0 200 OK") + b"half a body", "reset", 200, None, b"half a body", "reset",
     False),
    # Faults handled before, in the same table so that they stay handled.
    ("chunked-whole", CHUNKED + WHOLE_CHUNKS, "answer", 200, None, WHOLE_CHUNKS, "close", True),
    ("short-length", head("HTTP/1.1 200 OK", "Content-Length: 1000") + b"x" * 10, "answer",
     200, None, b"x" * 10, "reset", False),
    ("no-length", head("HTTP/1.0 200 OK") + b"until the close", "answer", 200, None, b"until the close", "close",
     True),
    ("garbage-status-line", b"HTTP/1.0 abc\r\n\r\nbody", "answer", 502, "ERR_INVALID_RESP", None, "close", False),
    ("30KB-head", b"HTTP/1.0 200 OK\r\nX-Big: " + b"a" * (30 * 1024) + b"\r\n\r\nbody", "answer",
     502, "ERR_TOO_BIG", None, "close", False),
    ("reset-after-head", head("HTTP/1.1 200 OK", "Content-Length: 1000") + b"x" * 10, "reset",
     200, None, b"x" * 10, "reset", False),
]


def get(q, url):
    """One HTTP/1.0 request on its own connection: (status, head text, body,
    seconds, how the connection ended)."""
    start = time.time()
    data, ending = exchange_ending(q.http_port, f"GET {url} HTTP/1.0\r\n\r\n".encode(), timeout=20)
    took = time.time() - start
    h, _, body = data.partition(b"\r\n\r\n")
    m = re.match(rb"HTTP/\d\.\d (\d+)", h)
    return (int(m.group(1)) if m else None), h.decode("latin-1"), body, took, ending


@pytest.mark.parametrize("reply,mode,status,error,body,ending,kept", [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_scripted_origin_behaviour(quarn_factory, scripted_server, reply, mode, status, error, body, ending, kept):
    server = scripted_server(reply=reply, mode=mode)
    q = quarn_factory(config=PROXY_CONFIG)
    q.start()
    # Records reach swap.state only once the store's rebuild is over.
    q.wait_for_log("Completed Validation Procedure")
    url = f"http://127.0.0.1:{server.port}/obj"

    got, h, got_body, took, got_ending = get(q, url)
    assert got == status, h
    assert error_of(h) == error
    if body is not None:
        assert got_body == body
    assert got_ending == ending
    assert took < 5, "the client waited for an answer that was already decided"
    assert "Bad Header Name" not in h and "X-Ctl" not in h
    line = access_lines(q, 1)[0]
    assert line[3] == ("TCP_MISS_ABORTED" if ending == "reset" else "TCP_MISS") + f"/{status}"
    assert line[6] == url
    if status == 200 and not kept:
        # Not even for a moment in the index: a kill now would not bring it
        # back as a hit (its record is written, if ever, before its end
        # reaches the client).
        swap_log = os.path.join(q.cache_dir, "swap.state")
        assert not [r for r in sf.read_log(swap_log)[1] if r["op"] == sf.OP_ADD]
    first_connections = server.connections

    # Nothing wrong is ever served from the cache.
    got2, h2, body2, _, ending2 = get(q, url)
    tag = access_lines(q, 2)[1][3]
    if kept:
        assert tag in (f"TCP_HIT/{status}", f"TCP_MEM_HIT/{status}")
        assert (got2, body2, ending2) == (got, got_body, "close")
        assert server.connections == first_connections
    else:
        assert tag.startswith("TCP_MISS")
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


@pytest.mark.parametrize("size", [5 * 1000, 300 * 1000, 3 * 1000 * 1000])
def test_a_body_without_length_cut_by_a_reset_fails_the_client(quarn_factory, scripted_server, scratch, size):
    """An HTTP/1.0 200 without a length, part of its body, then a reset: the
    client, here curl, must fail, not take what came for the whole body."""
    body = os.urandom(size)
    server = scripted_server(reply=head("HTTP/1.0 200 OK") + body[:size // 2], mode="reset")
    q = quarn_factory(config=PROXY_CONFIG)
    q.start()
    out = os.path.join(scratch, "got")
    r = subprocess.run(["curl", "-s", "-o", out, "--max-time", "20", "-x", f"http://127.0.0.1:{q.http_port}",
                        f"http://127.0.0.1:{server.port}/obj"], timeout=30)
    assert r.returncode == 56  # the connection reset while receiving
    with open(out, "rb") as f:
        got = f.read()
    assert len(got) <= size // 2 and got == body[:len(got)]
    assert access_lines(q, 1)[0][3] == "TCP_MISS_ABORTED/200"


def test_a_kept_alive_reply_cut_short_is_never_followed_on_its_connection(quarn_factory, scripted_server):
    """A reply with a length, announced kept alive, cut by the server: its
    connection resets, so that the client neither waits for the rest nor
    sends its next request on it."""
    server = scripted_server(reply=head("HTTP/1.1 200 OK", "Content-Length: 100000") + b"x" * 5000, mode="reset")
    q = quarn_factory(config=PROXY_CONFIG)
    q.start()
    data, ending = exchange_ending(q.http_port, f"GET http://127.0.0.1:{server.port}/obj HTTP/1.0\r\n"
                                                "Proxy-Connection: keep-alive\r\n\r\n".encode())
    h, _, body = data.partition(b"\r\n\r\n")
    assert b"\r\nProxy-Connection: keep-alive\r\n" in h + b"\r\n"
    assert ending == "reset" and body == b"x" * len(body) and len(body) <= 5000
