"""No secret reaches a file the server writes, even with every debug section
at its highest level: URLs with a user and password take the paths where a
URL is logged (miss, hit, excess data, a keep-alive reply of
unknown length, a POST answered early, a failed connect, a header block that
does not parse, a request that never parses, PURGE), a cache-manager password travels in the URL, and cookies travel
both ways.
The origin sees the credentials it was sent; cache.log, access.log and
store.log never show them."""

import base64
import os
import socket
import time

from conftest import free_port
from origins import ScriptedServer

PASSWORD = "s3cr3tpw"
MANAGER_PASSWORD = "mgr-pw-7781"
COOKIE = "ck-val-4471"
# The forms a password could take in a log line: as typed, %-escaped in a
# URL, and inside a Basic credential.
SECRETS = [PASSWORD, MANAGER_PASSWORD, COOKIE, base64.b64encode(f"alice:{PASSWORD}".encode()).decode()]


def get(q, url, *headers, method="GET", body=b""):
    head = f"{method} {url} HTTP/1.0\r\n" + "".join(h + "\r\n" for h in headers)
    if body:
        head += f"Content-Length: {len(body)}\r\n"
    return q.exchange((head + "\r\n").encode() + body)


def test_no_password_reaches_a_log_at_full_debug(quarn_factory, scripted_server):
    q = quarn_factory(config=[
        "dns_nameservers 127.0.0.1", "acl all src 0/0", "acl purge method PURGE",
        "acl manager proto cache_object", "http_access allow purge", "http_access allow all",
        f"cachemgr_passwd {MANAGER_PASSWORD} config info", "debug_options ALL,9", "log_mime_hdrs on", "detect_broken_pconn on",
    ])
    q.start()
    date = time.strftime("%a, %d %b %Y %H:%M:%S GMT", time.gmtime())
    fresh = scripted_server(reply=f"HTTP/1.0 200 OK\r\nDate: {date}\r\nContent-Length: 5\r\n"
                                  f"Cache-Control: public, max-age=3600\r\n\r\nfresh".encode())
    excess = scripted_server(reply=b"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nokEXCESS")
    unknown_length = scripted_server(reply=f"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n"
                                           f"Set-Cookie: id={COOKIE}\r\n\r\nno length".encode())
    # Answers before it reads the body, and ends its reply by closing.
    early = scripted_server(reply=b"HTTP/1.0 403 Forbidden\r\n\r\nno", mode="early")
    secret = f"alice:{PASSWORD}@127.0.0.1"
    basic = "Authorization: Basic " + base64.b64encode(f"alice:{PASSWORD}".encode()).decode()

    def url(server, path):
        return f"http://{secret}:{server.port}{path}"

    for _ in range(3):  # miss, hit, hit with a condition
        assert get(q, url(fresh, "/f"), f"If-Modified-Since: {date}").startswith(b"HTTP/1.0 ")
    assert fresh.wait_requests(1)[0].head.count(base64.b64encode(f"alice:{PASSWORD}".encode())) == 1
    # Cookies, one folded over two lines, and a credential without a scheme word.
    assert b"EXCESS" not in get(q, url(excess, "/e"), "Cookie: a=1", f" b={COOKIE}")
    assert get(q, url(unknown_length, "/u"), f"Cookie: {COOKIE}",
               "Authorization: " + base64.b64encode(f"alice:{PASSWORD}".encode()).decode()).endswith(b"no length")
    with socket.create_connection(("127.0.0.1", q.http_port), timeout=10) as s:
        s.sendall(f"POST {url(early, '/p')} HTTP/1.0\r\nContent-Length: 20000\r\n\r\n".encode() + b"x" * 1000)
        assert s.recv(65536).startswith(b"HTTP/1.0 403")  # the rest of the body comes after the reply
        s.sendall(b"x" * 19000)
        while s.recv(65536):
            pass
    q.wait_for_log("Likely proxy abuse detected")
    assert get(q, f"http://{secret}:{free_port()}/closed").startswith(b"HTTP/1.0 503")
    # A blank continuation line: the header block does not parse.
    assert get(q, url(fresh, "/bad"), basic, "X-Folded: a", " ").startswith(b"HTTP/1.0 400")
    assert get(q, url(fresh, "/x"), basic, method="BREW").startswith(b"HTTP/1.0 400")
    assert get(q, url(fresh, "/f"), method="PURGE").startswith(b"HTTP/1.0 200")
    assert get(q, f"cache_object://127.0.0.1/config@{MANAGER_PASSWORD}").startswith(b"HTTP/1.0 200")
    assert get(q, "cache_object://127.0.0.1/info@wrong-guess").startswith(b"HTTP/1.0 401")
    q.stop()

    written = [os.path.join(q.dir, n) for n in sorted(os.listdir(q.dir)) if n.endswith(".log")]
    assert {"cache.log", "access.log", "store.log"} <= {os.path.basename(p) for p in written}
    for path in written:
        with open(path, "rb") as f:
            text = f.read().decode("latin-1")
        for s in SECRETS:
            at = text.find(s)
            assert at < 0, f"{os.path.basename(path)} shows {s!r}: ...{text[max(0, at - 200):at + 50]}..."
    # The log form stays useful: the user and the path are there.
    with open(q.access_log) as f:
        assert f"http://alice@127.0.0.1:{fresh.port}/f" in f.read()
