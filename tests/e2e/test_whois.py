"""whois through quarn: the query line a whois server receives, the
plain-text reply made of its answer, and what a silent server gives."""

import socket
import time

import pytest

from conftest import OPEN_PROXY, split_reply
from line_origins import LineServer


@pytest.fixture
def whois_server():
    servers = []

    def start(**kwargs):
        servers.append(LineServer(**kwargs))
        return servers[-1]

    yield start
    for s in servers:
        s.stop()


@pytest.fixture
def proxy(quarn_factory):
    return quarn_factory(config=OPEN_PROXY).start()


def get(q, url):
    return split_reply(q.exchange(f"GET {url} HTTP/1.0\r\n\r\n".encode(), timeout=20))


@pytest.mark.parametrize("path, query", [("/AS1234", b"AS1234\r\n"), ("", b"\r\n")])
def test_the_query_is_the_path_and_the_answer_is_plain_text(proxy, whois_server, path, query):
    answer = b"route: 10.0.0.0/8\norigin: AS1234\n" * 300
    s = whois_server(reply=answer)
    status, fields, body = get(proxy, f"whois://127.0.0.1:{s.port}{path}")
    assert s.wait_requests(1)[0] == query
    assert status == 200
    assert fields["content-type"] == "text/plain"
    assert body == answer


def test_the_reply_waits_for_the_whole_answer(proxy, whois_server):
    s = whois_server(reply=(b"first part\n", b"second part\n"), mode="gated")
    with socket.create_connection(("127.0.0.1", proxy.http_port), timeout=20) as c:
        c.sendall(f"GET whois://127.0.0.1:{s.port}/AS1 HTTP/1.0\r\n\r\n".encode())
        s.wait_requests(1)
        c.settimeout(1.0)
        with pytest.raises(socket.timeout):
            c.recv(1)
        s.open_gate()
        c.settimeout(20)
        out = b""
        while chunk := c.recv(65536):
            out += chunk
    status, _, body = split_reply(out)
    assert status == 200
    assert body == b"first part\nsecond part\n"


def test_an_empty_answer_is_an_error(proxy, whois_server):
    s = whois_server(mode="close")
    status, fields, _ = get(proxy, f"whois://127.0.0.1:{s.port}/AS1")
    assert status == 502
    assert fields["x-quarn-error"].startswith("ERR_ZERO_SIZE_OBJECT")
