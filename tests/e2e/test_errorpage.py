"""Error pages as a client meets them: the page of a refused request with
its status, error field and signature; deny_info pages and redirects; a
reset instead of a page; and the start that fails when a template is
missing."""

import os
import re
import shutil

import pytest

from conftest import DATA_DIR, curl, free_port, split_reply
from origins import ScriptedServer


def error_dir_with(scratch, **pages):
    """A copy of the shipped templates plus (or without, for None) pages."""
    d = os.path.join(scratch, "errors")
    shutil.copytree(os.path.join(DATA_DIR, "errors"), d)
    for name, text in pages.items():
        path = os.path.join(d, name)
        if text is None:
            os.unlink(path)
        else:
            with open(path, "w") as f:
                f.write(text)
    for root, dirs, files in os.walk(d):
        for n in dirs + files:
            os.chmod(os.path.join(root, n), 0o755 if n in dirs else 0o644)
    os.chmod(d, 0o755)
    return d


def assert_page(status, fields, body, want_status, page):
    assert status == want_status
    assert fields["x-quarn-error"].split()[0] == page
    assert fields["content-type"] == "text/html"
    assert int(fields["content-length"]) == len(body)
    text = body.decode("utf-8", "replace")
    assert re.search(r"Generated .* GMT by quarn-test\.localdomain \(quarn/[^)]+\)", text), text
    # One signature, and nothing after the end of the document.
    assert text.count("Generated ") == 1 and text.count("</HTML>") == 1, text
    assert text.rstrip().endswith("</HTML>")


def test_missing_template_is_fatal_at_start(quarn_factory, scratch):
    d = error_dir_with(scratch, ERR_TOO_BIG=None)
    q = quarn_factory(config=[f"error_directory {d}"])
    q.start(wait=False)
    status = q.wait_exit(timeout=30)
    assert status != 0
    log = q.read_log()
    assert f"errorTryLoadText: '{d}/ERR_TOO_BIG': No such file or directory" in log
    assert "FATAL: failed to find or read error text file." in log


ALLOW = ["acl all src 0/0", "http_access allow all"]
DENY = ["acl all src 0/0", "http_access deny all"]


def test_missing_template_on_a_reconfigure_costs_only_its_page(quarn_factory, scratch):
    d = error_dir_with(scratch, ERR_LOCAL_POLICY="<P>Local policy, as it was.</P>\n")
    q = quarn_factory(config=["dns_nameservers 127.0.0.1", f"error_directory {d}", "acl all src 0/0",
                              "acl other dstdomain other.example", "http_access deny other", "http_access deny all",
                              "deny_info ERR_LOCAL_POLICY all"]).start()
    os.unlink(os.path.join(d, "ERR_LOCAL_POLICY"))
    # A page new to the configuration whose file is not there either.
    q.add_config("deny_info ERR_NOT_WRITTEN_YET other")
    since = q.log_size()
    assert q.run("-k", "reconfigure").returncode == 0
    text = q.wait_for_log("Ready to serve requests.", since=since)
    for page, then in [("ERR_LOCAL_POLICY", "the page keeps the text it had"),
                       ("ERR_NOT_WRITTEN_YET", "the page answers with the text of ERR_ACCESS_DENIED")]:
        assert f"ERROR: failed to find or read error text file {page}: {then}" in text, text
    status, fields, body = curl(q, "http://www.example.com/")
    assert_page(status, fields, body, 403, "ERR_LOCAL_POLICY")
    assert body.startswith(b"<P>Local policy, as it was.</P>\n")
    status, fields, body = curl(q, "http://other.example/")
    assert_page(status, fields, body, 403, "ERR_NOT_WRITTEN_YET")
    assert b"Access denied" in body
    assert q.running()

REFUSED = [
    # (config, how the request is made, status, page)
    (ALLOW, b"GET /<script>alert(1)</script> HTTP/1.0\r\n\r\n", 400, "ERR_INVALID_URL"),
    (DENY, "http://www.example.com/<b>?x=\"y\"", 403, "ERR_ACCESS_DENIED"),
    (ALLOW, ("http://www.example.com/", "-H", "Cache-Control: only-if-cached"), 504, "ERR_ONLY_IF_CACHED_MISS"),
]


@pytest.mark.parametrize("config, request_, want_status, page", REFUSED)
def test_refused_requests_get_their_page(quarn_factory, config, request_, want_status, page):
    q = quarn_factory(config=["dns_nameservers 127.0.0.1", *config]).start()
    if isinstance(request_, bytes):
        status, fields, body = split_reply(q.exchange(request_))
    elif isinstance(request_, tuple):
        status, fields, body = curl(q, *request_)
    else:
        status, fields, body = curl(q, request_)
    assert_page(status, fields, body, want_status, page)
    # Whatever of the request the page shows is quoted, never markup.
    assert b"<script>" not in body and b"<b>" not in body


FETCH_FAILURES = [
    # (origin mode and reply or None for a closed port, config, status, page, text the page shows)
    (None, [], 503, "ERR_CONNECT_FAIL", "(111) Connection refused"),
    (("silent", b""), ["read_timeout 1 second"], 504, "ERR_READ_TIMEOUT", None),
    (("answer", b""), [], 502, "ERR_ZERO_SIZE_OBJECT", None),
]


@pytest.mark.parametrize("origin, config, want_status, page, shown", FETCH_FAILURES)
def test_failed_fetches_get_their_page(quarn_factory, origin, config, want_status,
                                       page, shown):
    q = quarn_factory(config=["dns_nameservers 127.0.0.1", *ALLOW, *config]).start()
    server = ScriptedServer(mode=origin[0], reply=origin[1]) if origin else None
    try:
        port = server.port if server else free_port()
        status, fields, body = curl(q, f"http://127.0.0.1:{port}/x")
    finally:
        if server:
            server.stop()
    assert_page(status, fields, body, want_status, page)
    assert f"http://127.0.0.1:{port}/x".encode() in body
    if shown:
        assert shown.encode() in body


# The target is a third party: a password in the URL never reaches it.
@pytest.mark.parametrize("url,escaped", [
    ("http://www.example.com/a?b=c&d", "http%3a%2f%2fwww.example.com%2fa%3fb%3dc%26d"),
    ("http://joe:sekrit99@www.example.com/x", "http%3a%2f%2fjoe%40www.example.com%2fx"),
], ids=["plain", "with-password"])
def test_deny_info_url_redirects_with_the_escaped_url(quarn_factory, url, escaped):
    q = quarn_factory(config=["dns_nameservers 127.0.0.1", *DENY,
                              "deny_info http://block.example/why?u=%s&n=%n all"]).start()
    # As written (curl would move the login into a header field).
    status, fields, body = split_reply(q.exchange(f"GET {url} HTTP/1.0\r\n\r\n".encode()))
    assert status == 302
    assert fields["location"] == f"http://block.example/why?u={escaped}&n=%n"
    assert fields["x-quarn-error"] == "403 Access Denied"
    assert body == b""
    assert "sekrit99" not in "".join(q.access_lines(1))


def test_deny_info_page_of_our_own(quarn_factory, scratch):
    d = error_dir_with(scratch, ERR_LOCAL_POLICY="<P>Not from %i, sorry.</P>\n")
    q = quarn_factory(config=["dns_nameservers 127.0.0.1", f"error_directory {d}", *DENY,
                              "deny_info ERR_LOCAL_POLICY all"]).start()
    status, fields, body = curl(q, "http://www.example.com/")
    assert_page(status, fields, body, 403, "ERR_LOCAL_POLICY")
    assert body.startswith(b"<P>Not from 127.0.0.1, sorry.</P>\n")


def test_tcp_reset_resets_the_connection(quarn_factory):
    q = quarn_factory(config=["dns_nameservers 127.0.0.1", *DENY, "deny_info TCP_RESET all"]).start()
    with pytest.raises(ConnectionResetError):
        q.exchange(b"GET http://www.example.com/ HTTP/1.0\r\n\r\n")
