"""The Gopher gateway through quarn, against pygopherd serving a small tree
of the tests' own and against scripted Gopher servers that replay menu and
CSO fixtures: menus as HTML, items byte-exact and cached, search and CSO
queries as the server receives them, and the errors of broken servers."""

import os
import re
import shutil
import signal
import socket
import socketserver
import threading
import subprocess

import pytest

from conftest import OPEN_PROXY, exchange_ending, free_port, split_reply
from line_origins import LineServer
from origins import wait_listening

TEXT = b"hello gopher\r\nsecond line\r\n" + bytes(range(256)) * 40
GIF = b"GIF89a\x01\x00\x01\x00\x00\x00\x00;" + bytes(range(256)) * 12


class Pygopherd:
    """pygopherd in the foreground on 127.0.0.1:port, serving root."""

    def __init__(self, scratch, port):
        self.port = port
        self.root = os.path.join(scratch, "gopher")
        os.makedirs(os.path.join(self.root, "sub"))
        with open(os.path.join(self.root, "hello.txt"), "wb") as f:
            f.write(TEXT)
        with open(os.path.join(self.root, "pic.gif"), "wb") as f:
            f.write(GIF)
        with open(os.path.join(self.root, "sub", "a.txt"), "w") as f:
            f.write("a\n")
        with open("/etc/pygopherd/pygopherd.conf") as f:
            conf = f.read()
        conf = re.sub(r"(?m)^port = 70$", f"port = {port}\ninterface = 127.0.0.1\nservername = 127.0.0.1", conf)
        conf = re.sub(r"(?m)^pidfile = .*$", f"pidfile = {scratch}/pygopherd.pid", conf)
        conf = re.sub(r"(?m)^usechroot = yes$", "usechroot = no", conf)
        conf = re.sub(r"(?m)^root = /var/gopher$", f"root = {self.root}", conf)
        conf = re.sub(r"(?m)^logmethod = syslog$", "logmethod = none", conf)
        self.conf = os.path.join(scratch, "pygopherd.conf")
        with open(self.conf, "w") as f:
            f.write(conf)
        self.proc = subprocess.Popen(["/usr/sbin/pygopherd", self.conf], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        wait_listening("127.0.0.1", port, proc=self.proc)

    def stop(self):
        # Its children serve one connection each, in its process group.
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()


@pytest.fixture
def pygopherd(scratch):
    if not shutil.which("pygopherd", path="/usr/sbin:/usr/bin"):
        pytest.skip("pygopherd is not installed (scripts/setup.sh installs it)")
    g = Pygopherd(scratch, free_port())
    yield g
    g.stop()


@pytest.fixture
def gopher_server():
    servers = []

    def start(**kwargs):
        servers.append(LineServer(**kwargs))
        return servers[-1]

    yield start
    for s in servers:
        s.stop()


@pytest.fixture
def proxy(quarn_factory):
    # Gopher replies carry no dates: they stay fresh by the refresh rule.
    return quarn_factory(config=OPEN_PROXY + ["read_timeout 2 seconds", "refresh_pattern ^gopher: 1440 0% 1440"]).start()


def get(q, url):
    return split_reply(q.exchange(f"GET {url} HTTP/1.0\r\n\r\n".encode(), timeout=30))


def access_tags(q, count):
    """The result tags (TCP_MISS/200...) of the access-log lines, once there are count."""
    return [l.split()[3] for l in q.access_lines(count)]


def test_the_top_menu_is_an_html_page_of_links(proxy, pygopherd):
    status, fields, body = get(proxy, f"gopher://127.0.0.1:{pygopherd.port}")
    assert status == 200
    assert fields["content-type"] == "text/html"
    page = body.decode()
    assert "<TITLE>Gopher Menu</TITLE>" in page
    base = f"gopher://127.0.0.1:{pygopherd.port}"
    assert re.search(rf'<IMG border="0" SRC="[^"]*/text\.png"> <A HREF="{base}/0/hello\.txt">hello</A>', page), page
    assert re.search(rf'<IMG border="0" SRC="[^"]*/menu\.png"> <A HREF="{base}/1/sub">sub</A>', page), page
    assert page.rstrip().endswith("</ADDRESS></BODY></HTML>")


@pytest.mark.parametrize("path, ctype, content", [("/0/hello.txt", "text/plain", TEXT),
                                                  ("/I/pic.gif", "image/gif", GIF)], ids=["text", "image"])
def test_an_item_is_byte_exact_and_then_a_hit(proxy, pygopherd, path, ctype, content):
    url = f"gopher://127.0.0.1:{pygopherd.port}{path}"
    for _ in range(2):
        status, fields, body = get(proxy, url)
        assert status == 200
        assert fields["content-type"] == ctype
        assert body == content
    tags = access_tags(proxy, 2)
    assert tags[0].startswith("TCP_MISS/200")
    assert tags[1].startswith(("TCP_HIT/", "TCP_MEM_HIT/")), tags


MENU = (b"1Sub menu\t/sub\tgopher.example\t70\r\n"
        b"8Guest login\tguest\ttelnet.example\t23\r\n"
        b"TMainframe\t\tibm.example\t0\r\n"
        b"hWeb page\tGET /index.html\tweb.example\t80\r\n"
        b"iJust some text\t\terror.host\t1\r\n"
        b"0<script>x</script>\t/t\t<script>h</script>\t70\r\n"
        b".\r\n")


def test_a_menu_fixture_becomes_links_with_quoted_text(proxy, gopher_server):
    s = gopher_server(reply=MENU)
    status, _, body = get(proxy, f"gopher://127.0.0.1:{s.port}/1/menu")
    assert s.wait_requests(1)[0] == b"/menu\r\n"
    assert status == 200
    page = body.decode()
    for link in ['<A HREF="gopher://gopher.example:70/1/sub">Sub menu</A>',
                 '<A HREF="telnet://guest@telnet.example:23/">Guest login</A>',
                 '<A HREF="telnet://ibm.example/">Mainframe</A>',
                 '<A HREF="http://web.example:80/index.html">Web page</A>',
                 "\tJust some text\n",
                 '<A HREF="gopher://&lt;script&gt;h&lt;/script&gt;:70/0/t">&lt;script&gt;x&lt;/script&gt;</A>']:
        assert link in page
    assert "<script>" not in page


def test_search_and_cso_queries_reach_the_server_as_lines(proxy, gopher_server):
    s = gopher_server(reply=b"0Found it\t/found\t127.0.0.1\t70\r\n.\r\n")
    _, _, body = get(proxy, f"gopher://127.0.0.1:{s.port}/7sel?word")
    assert s.wait_requests(1)[0] == b"sel\tword\r\n"
    assert b"Found it</A>" in body
    cso = gopher_server(reply=b"102:There were 2 matches to your request.\r\n"
                              b"-200:1:    name: Ann Example\r\n-200:1:   phone: 123\r\n"
                              b"-200:2:    name: Bob <b>Example</b>\r\n200:Ok.\r\n", until=b"quit\r\n")
    status, _, body = get(proxy, f"gopher://127.0.0.1:{cso.port}/2?name")
    assert cso.wait_requests(1)[0] == b"query name\r\nquit\r\n"
    page = body.decode()
    assert status == 200
    assert "<TITLE>CSO Search Result</TITLE>" in page
    assert "<H2>There were 2 matches to your request.</H2>" in page
    assert "<H2>Record# 1<br><i>    name: Ann Example</i></H2>\n<PRE>   phone: 123\n" in page
    assert "<H2>Record# 2<br><i>    name: Bob &lt;b&gt;Example&lt;/b&gt;</i></H2>" in page
    assert "Ok." not in page


@pytest.mark.parametrize("path, title", [("/7index", "Gopher Index"), ("/2phone", "CSO Search of")])
def test_a_search_item_without_words_gets_a_search_page_and_asks_nothing(proxy, gopher_server, path, title):
    s = gopher_server(reply=b"should not be asked\r\n")
    status, fields, body = get(proxy, f"gopher://127.0.0.1:{s.port}{path}")
    assert status == 200
    assert fields["content-type"] == "text/html"
    assert title.encode() in body and b"<ISINDEX>" in body
    assert all(r == b"" for r in s.received)


@pytest.mark.parametrize("path", ["/7sel?word", "/2?name", "/8host", "/Tsession"])
def test_search_cso_and_telnet_items_are_never_cached(proxy, gopher_server, path):
    s = gopher_server(reply=b"iline\t\th\t1\r\n.\r\n", until=b"\n")
    for _ in range(2):
        status, _, _ = get(proxy, f"gopher://127.0.0.1:{s.port}{path}")
        assert status == 200
    assert len(s.wait_requests(2)) == 2


@pytest.mark.parametrize("mode, reply, status, marker", [
    ("close", b"", 502, b"ERR_ZERO_SIZE_OBJECT"),
    ("answer", b".\r\n", 200, b"Server Return Nothing"),
    ("stall", b"", 504, b"ERR_READ_TIMEOUT"),
])
def test_what_a_broken_server_gives(proxy, gopher_server, mode, reply, status, marker):
    s = gopher_server(reply=reply, mode=mode)
    data = proxy.exchange(f"GET gopher://127.0.0.1:{s.port}/1/menu HTTP/1.0\r\n\r\n".encode(), timeout=30)
    got, _, _ = split_reply(data)
    assert got == status
    assert marker in data


def test_a_text_cut_by_a_silent_server_resets_the_client(proxy, gopher_server):
    """A server that stops half-way through a text: the read time-out ends
    the fetch, and the client gets what came, then a reset (a close would
    pass the half for the whole text); the log says aborted."""
    s = gopher_server(reply=(b"the first half\r\n", b"the second half\r\n.\r\n"), mode="gated")
    data, ending = exchange_ending(proxy.http_port, f"GET gopher://127.0.0.1:{s.port}/0/text HTTP/1.0\r\n\r\n"
                                   .encode(), timeout=30)
    status, _, body = split_reply(data)
    assert (status, ending) == (200, "reset")
    assert b"the first half" in body and b"second" not in body
    assert access_tags(proxy, 1) == ["TCP_MISS_ABORTED/200"]


def test_a_selector_with_a_line_end_is_refused_unsent(proxy, gopher_server):
    s = gopher_server(reply=b"x\r\n")
    data = proxy.exchange(f"GET gopher://127.0.0.1:{s.port}/0sel%0D%0Aother HTTP/1.0\r\n\r\n".encode())
    status, fields, _ = split_reply(data)
    assert status == 400
    assert fields["x-quarn-error"].startswith("ERR_INVALID_URL")
    assert all(r == b"" for r in s.received)


class HttpAndGopherServer(socketserver.ThreadingTCPServer):
    """Answers HTTP requests on a kept-alive connection and Gopher lines
    with a line of text; records what each connection received."""
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self):
        self.received = []
        super().__init__(("127.0.0.1", 0), self.Handler)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    class Handler(socketserver.BaseRequestHandler):
        def handle(self):
            got = bytearray()
            self.server.received.append(got)
            self.request.settimeout(30)
            while chunk := self.request.recv(65536):
                got += chunk
                if got.endswith(b"\r\n\r\n"):
                    self.request.sendall(b"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok")
                elif not got.startswith(b"GET ") and got.endswith(b"\r\n"):
                    self.request.sendall(b"gopher text\r\n")
                    return


def test_an_idle_http_connection_is_not_taken_for_gopher(proxy):
    server = HttpAndGopherServer()
    try:
        status, _, _ = get(proxy, f"http://127.0.0.1:{server.server_address[1]}/page")
        assert status == 200
        status, _, body = get(proxy, f"gopher://127.0.0.1:{server.server_address[1]}/0item")
        assert (status, body) == (200, b"gopher text\r\n")
        http_conn, gopher_conn = [bytes(r) for r in server.received]
        assert http_conn.startswith(b"GET /page HTTP/1.0\r\n") and http_conn.endswith(b"\r\n\r\n")
        assert gopher_conn == b"item\r\n"
    finally:
        server.shutdown()
        server.server_close()
