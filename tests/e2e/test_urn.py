"""URN resolution through quarn: the resolver named by the namespace (here
"isbn", found through a hosts file of the test) is asked for the URN's
locations; the answer is a 302 to the one location or a menu of several,
and the resolver's own answer is cached like any page."""

import os
import re
from email.utils import formatdate

import pytest

from conftest import OPEN_PROXY, split_reply
from origins import ScriptedServer


def answer(urls, extra=b""):
    body = b"".join(u.encode() + b"\r\n" for u in urls)
    return (b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n" + extra +
            b"Content-Length: %d\r\n\r\n" % len(body) + body)


@pytest.fixture
def resolver_factory(scratch):
    """resolver(reply=, mode=) -> a ScriptedServer on port 80 of some
    127.0.0.x, which the proxy's hosts file calls "isbn"."""
    servers = []

    def start(**kwargs):
        for n in range(80, 250):
            try:
                servers.append(ScriptedServer(address=f"127.0.0.{n}", port=80, **kwargs))
                break
            except OSError:
                continue
        else:
            raise RuntimeError("no loopback address with a free port 80")
        return servers[-1]

    yield start
    for s in servers:
        s.stop()


@pytest.fixture
def urn_proxy(quarn_factory, scratch):
    def start(resolver):
        hosts = os.path.join(scratch, "hosts")
        with open(hosts, "w") as f:
            f.write(f"{resolver.address} isbn\n")
        os.chmod(hosts, 0o644)
        return quarn_factory(config=OPEN_PROXY + [f"hosts_file {hosts}"]).start()

    return start


def get(q, url):
    return split_reply(q.exchange(f"GET {url} HTTP/1.0\r\n\r\n".encode(), timeout=20))


def test_one_location_is_a_redirect_to_it(resolver_factory, urn_proxy):
    r = resolver_factory(reply=answer(["http://books.example/123"]))
    q = urn_proxy(r)
    status, fields, body = get(q, "urn:isbn:123")
    head = r.wait_requests(1)[0].head
    assert head.startswith(b"GET /uri-res/N2L?urn:isbn:123 HTTP/1.0\r\n")
    assert b"\r\nAccept: text/plain\r\n" in head
    assert status == 302
    assert fields["location"] == "http://books.example/123"
    assert b'<A HREF="http://books.example/123">http://books.example/123</A>' in body


def test_several_locations_of_unknown_distance_give_a_menu_without_location(resolver_factory, urn_proxy):
    urls = ["http://a.example/1", "ftp://b.example/2", 'http://c.example/"<x>']
    r = resolver_factory(reply=answer(urls + ["no host here"]))
    q = urn_proxy(r)
    status, fields, body = get(q, "urn:isbn:123")
    assert status == 302
    assert "location" not in fields
    page = body.decode()
    assert "<TITLE>Select URL for urn:isbn:123</TITLE>" in page
    assert page.count('<TD align="right">Unknown</TD>') == 3
    assert re.findall(r'<TR><TD><A HREF="([^"]*)">', page) == [
        "http://a.example/1", "ftp://b.example/2", "http://c.example/&quot;&lt;x&gt;"]
    assert "no host here" not in page


def test_the_menu_prefix_never_redirects(resolver_factory, urn_proxy):
    r = resolver_factory(reply=answer(["http://books.example/123"]))
    q = urn_proxy(r)
    status, fields, body = get(q, "urn:menu.isbn:123")
    assert r.wait_requests(1)[0].head.startswith(b"GET /uri-res/N2L?urn:isbn:123 HTTP/1.0\r\n")
    assert status == 302
    assert "location" not in fields
    assert b"http://books.example/123" in body


def test_a_second_request_uses_the_cached_resolver_answer(resolver_factory, urn_proxy):
    fresh = f"Date: {formatdate(usegmt=True)}\r\nCache-Control: max-age=3600\r\n".encode()
    r = resolver_factory(reply=answer(["http://books.example/123"], fresh))
    q = urn_proxy(r)
    for _ in range(2):
        status, fields, _ = get(q, "urn:isbn:123")
        assert status == 302
        assert fields["location"] == "http://books.example/123"
    assert len(r.received) == 1


@pytest.mark.parametrize("reply, mode", [(b"HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n", "answer"),
                                         (b"", "close")], ids=["404", "silent"])
def test_a_resolver_that_knows_nothing_gives_not_found(resolver_factory, urn_proxy, reply, mode):
    r = resolver_factory(reply=reply, mode=mode)
    q = urn_proxy(r)
    status, fields, _ = get(q, "urn:isbn:123")
    assert status == 404
    assert fields["x-quarn-error"].startswith("ERR_URN_RESOLVE")


def test_a_long_answer_is_listed_whole(resolver_factory, urn_proxy):
    urls = [f"http://mirror{i:03d}.example/books/123" for i in range(300)]
    r = resolver_factory(reply=answer(urls))
    q = urn_proxy(r)
    status, _, body = get(q, "urn:isbn:123")
    assert status == 302
    assert re.findall(r'<TR><TD><A HREF="([^"]*)">', body.decode()) == urls


def test_a_namespace_that_is_no_host_name_is_not_fetched(resolver_factory, urn_proxy):
    r = resolver_factory(reply=answer(["http://books.example/123"]))
    q = urn_proxy(r)
    status, fields, _ = get(q, "urn:a/b:1")
    assert status == 404
    assert fields["x-quarn-error"].startswith("ERR_URN_RESOLVE")
    assert r.connections == 0


def test_a_line_cut_by_a_short_answer_is_no_location(resolver_factory, urn_proxy):
    body = b"http://a.example/1\r\nhttp://b.exa"
    r = resolver_factory(reply=b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n"
                               % (len(body) + 20) + body)
    q = urn_proxy(r)
    status, fields, body = get(q, "urn:isbn:123")
    assert status == 302
    assert fields["location"] == "http://a.example/1"
    assert b"b.exa" not in body
