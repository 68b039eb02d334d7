"""WAIS through quarn: a WAIS host speaking HTTP receives the full URL and
the client's end-to-end fields; with wais_relay_host the relay gets the
request as a neighbour cache would."""

import socket

import pytest

from conftest import OPEN_PROXY, split_reply

REPLY = b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + b"wais answer\n" * 500


@pytest.fixture
def proxy(quarn_factory):
    return quarn_factory(config=OPEN_PROXY).start()


def test_the_host_gets_the_full_url_and_the_end_to_end_fields(proxy, scripted_server):
    s = scripted_server(reply=REPLY)
    url = f"wais://127.0.0.1:{s.port}/x"
    data = proxy.exchange(f"GET {url} HTTP/1.0\r\nUser-Agent: tester\r\nAccept: text/plain\r\n"
                          "Proxy-Authorization: Basic c2VjcmV0OnNlY3JldA==\r\nConnection: keep-alive, X-Hop\r\n"
                          "X-Hop: 1\r\nKeep-Alive: 300\r\n\r\n".encode(), timeout=20)
    head = s.wait_requests(1)[0].head
    lines = head.split(b"\r\n")
    assert lines[0] == f"GET {url} HTTP/1.0".encode()
    assert b"User-Agent: tester" in lines and b"Accept: text/plain" in lines
    for hop in (b"proxy-authorization", b"connection", b"x-hop", b"keep-alive"):
        assert hop not in head.lower()
    status, _, body = split_reply(data)
    assert status == 200
    assert body == b"wais answer\n" * 500


def test_the_reply_streams_to_the_client(proxy, scripted_server):
    # The rest is held back until the client has had the first part.
    s = scripted_server(reply=(b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nfirst\n", b"more\n" * 40),
                        mode="held")
    with socket.create_connection(("127.0.0.1", proxy.http_port), timeout=60) as c:
        c.sendall(f"GET wais://127.0.0.1:{s.port}/x HTTP/1.0\r\n\r\n".encode())
        first = b""
        while b"first\n" not in first:
            chunk = c.recv(65536)
            assert chunk, first
            first += chunk
        assert s.connections == 1
        s.release()


def test_a_silent_host_gives_an_error(proxy, scripted_server):
    s = scripted_server(mode="close")
    status, fields, _ = split_reply(proxy.exchange(f"GET wais://127.0.0.1:{s.port}/x HTTP/1.0\r\n\r\n".encode(),
                                                   timeout=20))
    assert status == 502
    assert fields["x-quarn-error"].startswith("ERR_ZERO_SIZE_OBJECT")


def test_a_relay_host_gets_the_request_as_a_neighbour(quarn_factory, scripted_server):
    relay = scripted_server(reply=REPLY)
    q = quarn_factory(config=OPEN_PROXY + ["wais_relay_host 127.0.0.1", f"wais_relay_port {relay.port}"]).start()
    status, _, body = split_reply(q.exchange(b"GET wais://wais.example/db?word HTTP/1.0\r\n\r\n", timeout=20))
    head = relay.wait_requests(1)[0].head
    assert head.startswith(b"GET wais://wais.example/db?word HTTP/1.0\r\n")
    assert status == 200
    assert body == b"wais answer\n" * 500


def test_the_debug_log_of_the_request_hides_credentials(quarn_factory, scripted_server):
    s = scripted_server(reply=REPLY)
    q = quarn_factory(config=OPEN_PROXY + ["debug_options ALL,1 24,6"]).start()
    q.exchange(f"GET wais://127.0.0.1:{s.port}/x HTTP/1.0\r\nAuthorization: Basic dXNlcjpzZWNyZXQ=\r\n"
               "Cookie: session=s3cr3t\r\n\r\n".encode(), timeout=20)
    assert b"Authorization: Basic dXNlcjpzZWNyZXQ=" in s.wait_requests(1)[0].head
    log = q.wait_for_log("waisSendRequest: buf:")
    assert "Authorization: ****" in log
    assert "dXNlcjpzZWNyZXQ=" not in log and "s3cr3t" not in log
