"""The FTP gateway end to end: curl and raw requests through quarn to a real
vsftpd (stock behaviour) and to a scripted pyftpdlib server (logins,
uploads, odd replies, listing fixtures), checking the bytes, the headers,
what is cached, the error pages and the commands the server received.
"""

import base64
import email.utils
import hashlib
import html.parser
import http.client
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import urllib.parse

import pytest

from conftest import exchange_ending, free_port, split_reply
from origins import end_process, start_reporting_ready, wait_listening
from waiting import wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
PROXY_CONFIG = ["dns_nameservers 127.0.0.1", "acl localhost src 127.0.0.1/255.255.255.255",
                "http_access allow localhost"]
MTIME = 1262347200  # 2010-01-01 12:00:00 UTC


def world_dir(prefix):
    d = tempfile.mkdtemp(prefix=prefix)
    os.chmod(d, 0o755)
    return d


class Vsftpd:
    """vsftpd in the foreground on 127.0.0.1, anonymous read-only access to
    a tree of the test's own: pub/ with files of 1 byte, 20 KB and 5 MB,
    names with blanks, '#', '&' and '<', a symbolic link, a directory."""

    def __init__(self):
        self.dir = world_dir("quarn-vsftpd-")
        self.root = os.path.join(self.dir, "root")
        pub = os.path.join(self.root, "pub")
        os.makedirs(os.path.join(pub, "sub"))
        self.files = {
            "one.txt": b"x",
            "twenty.bin": os.urandom(20 << 10),
            "five.bin": os.urandom(5 << 20),
            "five-k.bin": os.urandom(5000),
            "a b#c&d<e.txt": b"odd name\n",
            "page.html": b"<p>hi</p>\n",
            "sub/inner.txt": b"inner\n",
        }
        for name, data in self.files.items():
            with open(os.path.join(pub, name), "wb") as f:
                f.write(data)
            os.utime(os.path.join(pub, name), (MTIME, MTIME))
        os.symlink("one.txt", os.path.join(pub, "link"))
        for d, _, names in os.walk(self.root):
            os.chmod(d, 0o555)
        self.port = free_port()
        empty = os.path.join(self.dir, "empty")
        os.mkdir(empty)
        self.conf = os.path.join(self.dir, "vsftpd.conf")
        with open(self.conf, "w") as f:
            f.write("\n".join([
                "listen=YES", "listen_address=127.0.0.1", f"listen_port={self.port}", "background=NO",
                "anonymous_enable=YES", "local_enable=NO", "write_enable=NO", f"anon_root={self.root}",
                "no_anon_password=YES", "ftp_username=ftp", "nopriv_user=ftp", f"secure_chroot_dir={empty}",
                "pasv_enable=YES", "pasv_address=127.0.0.1", "port_enable=YES", "connect_from_port_20=NO",
                "seccomp_sandbox=NO", "xferlog_enable=NO", "use_localtime=NO", "",
            ]))
        self.proc = subprocess.Popen(["vsftpd", self.conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_listening("127.0.0.1", self.port, proc=self.proc)

    def url(self, path):
        return f"ftp://127.0.0.1:{self.port}{path}"

    def stop(self):
        stop_server(self.proc)
        shutil.rmtree(self.dir, ignore_errors=True)


def stop_server(proc):
    """TERM, then KILL when it has not ended in ten seconds."""
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        end_process(proc)


class Scripted:
    """ftp_scripted.py with the given quirks; `commands()` lists the command
    lines it received."""

    def __init__(self, *quirks, fixtures=()):
        self.dir = world_dir("quarn-pyftpd-")
        self.root = os.path.join(self.dir, "root")
        os.makedirs(os.path.join(self.root, "pub"))
        os.makedirs(os.path.join(self.dir, "fixtures"))
        self.data = os.urandom(5000)
        with open(os.path.join(self.root, "pub", "five-k.bin"), "wb") as f:
            f.write(self.data)
        # Old enough to be fresh by its age.
        os.utime(os.path.join(self.root, "pub", "five-k.bin"), (MTIME, MTIME))
        for name in fixtures:
            os.makedirs(os.path.join(self.root, name))
            shutil.copy(os.path.join(HERE, "ftp_fixtures", name), os.path.join(self.dir, "fixtures", name))
            nlst = os.path.join(HERE, "ftp_fixtures", name + ".nlst")
            if os.path.exists(nlst):
                shutil.copy(nlst, os.path.join(self.dir, "fixtures", name + ".nlst"))
        self.log = os.path.join(self.dir, "commands.log")
        open(self.log, "w").close()
        self.port = free_port()
        self.proc = start_reporting_ready(["/usr/bin/python3", os.path.join(HERE, "ftp_scripted.py"), str(self.port),
                                           self.root, self.log, *quirks], stderr=subprocess.DEVNULL)

    def url(self, path, login=""):
        return f"ftp://{login}127.0.0.1:{self.port}{path}"

    def commands(self):
        with open(self.log, "rb") as f:
            return f.read().decode("utf-8", "replace").splitlines()

    def stop(self):
        stop_server(self.proc)
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture
def vsftpd():
    s = Vsftpd()
    yield s
    s.stop()


@pytest.fixture
def scripted():
    made = []

    def make(*quirks, fixtures=()):
        s = Scripted(*quirks, fixtures=fixtures)
        made.append(s)
        return s
    yield make
    for s in made:
        s.stop()


@pytest.fixture
def proxy(quarn_factory):
    started = []

    def make(*extra):
        q = quarn_factory(config=PROXY_CONFIG + list(extra))
        q.start()
        started.append(q)
        return q
    yield make
    # The sanitizers report what the requests above never showed.
    for q in started:
        err = q.stderr()
        assert "runtime error" not in err and "Sanitizer" not in err, err


def fetch(q, url, method="GET", headers=None, body=None):
    """(status, headers dict with lower-case names, body) of one request."""
    c = http.client.HTTPConnection("127.0.0.1", q.http_port, timeout=60)
    c.request(method, url, body=body, headers=headers or {})
    r = c.getresponse()
    try:
        data = r.read()
    except http.client.IncompleteRead as e:
        data = e.partial
    c.close()
    return r.status, {k.lower(): v for k, v in r.getheaders()}, data


def basic(user, password):
    return {"Authorization": "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()}


def access_lines(q, count):
    """The access-log lines, split into fields, once there are count."""
    return [l.split() for l in q.access_lines(count)]


class Elements(html.parser.HTMLParser):
    """The start tags of a page and the text it shows."""

    def __init__(self):
        super().__init__()
        self.tags = []
        self.text = ""

    def handle_starttag(self, tag, attrs):
        self.tags.append((tag, dict(attrs)))

    def handle_data(self, data):
        self.text += data


def elements(body):
    p = Elements()
    p.feed(body.decode("utf-8", "replace"))
    return p


# ---- Files -------------------------------------------------------------------------

def test_files_byte_exact_then_hits(vsftpd, proxy):
    q = proxy("maximum_object_size 16 MB")
    cases = [
        ("/pub/one.txt", "text/plain", None),
        ("/pub/twenty.bin", "application/octet-stream", str(20 << 10)),
        ("/pub/five.bin", "application/octet-stream", str(5 << 20)),
    ]
    for path, ctype, clen in cases:
        want = vsftpd.files[path[5:]]
        status, h, body = fetch(q, vsftpd.url(path))
        assert status == 200, path
        assert hashlib.sha256(body).digest() == hashlib.sha256(want).digest(), path
        assert h["content-type"] == ctype
        # Binary files are sized by SIZE; ASCII transfers have no known length.
        assert h.get("content-length") == clen, path
        assert email.utils.parsedate_to_datetime(h["last-modified"]).timestamp() == MTIME
        status, h, again = fetch(q, vsftpd.url(path))
        assert status == 200 and again == want
        assert h["x-cache"].startswith("HIT"), path
    # Each second fetch is served from the cache, without the server (it may
    # find the object still completing: the server's 226 follows the data).
    lines = access_lines(q, 6)
    assert [l[3] for l in lines[0::2]] == ["TCP_MISS/200"] * 3
    assert [l[8] for l in lines[1::2]] == ["NONE/-"] * 3, lines


def test_client_leaving_mid_download(vsftpd, proxy):
    q = proxy("maximum_object_size 16 MB")
    for path in ["/pub/five.bin", "/pub/"]:
        with socket.create_connection(("127.0.0.1", q.http_port)) as c:
            c.sendall(f"GET {vsftpd.url(path)} HTTP/1.0\r\n\r\n".encode())
            assert c.recv(1000).startswith(b"HTTP/1.0 200")
    # The server goes on serving, and the cut download was not kept whole
    # by mistake: the next fetch is byte-exact.
    status, h, body = fetch(q, vsftpd.url("/pub/five.bin"))
    assert status == 200 and body == vsftpd.files["five.bin"]


def raw_get(q, url, stop_after=None):
    """The whole answer to a GET as bytes, or the first stop_after bytes
    of it, the connection then dropped."""
    got = bytearray()
    with socket.create_connection(("127.0.0.1", q.http_port), timeout=60) as c:
        c.sendall(f"GET {url} HTTP/1.0\r\n\r\n".encode())
        while stop_after is None or len(got) < stop_after:
            b = c.recv(1 << 16)
            if not b:
                break
            got += b
    return bytes(got)


def open_pipes(q):
    count = 0
    for fd in os.listdir(f"/proc/{q.pid}/fd"):
        try:
            count += os.readlink(f"/proc/{q.pid}/fd/{fd}").startswith("pipe:")
        except FileNotFoundError:
            pass  # closed since the listing (the store swapping its log at start)
    return count


def test_unkept_download_through_a_pipe(vsftpd, proxy):
    """Past maximum_object_size the bytes go through a pipe to their one
    reader: the same bytes, the same log, joiners served right, aborts
    leaving nothing open."""
    q = proxy("maximum_object_size 1 MB", "debug_options ALL,1 20,2")
    url = vsftpd.url("/pub/five.bin")
    want = vsftpd.files["five.bin"]
    pipes = open_pipes(q)
    answer = raw_get(q, url)
    head, _, body = answer.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.0 200") and body == want
    q.wait_for_log("goes through a pipe")
    line = access_lines(q, 1)[0]
    assert line[3] == "TCP_MISS/200" and int(line[4]) == len(answer)
    # A client leaving mid-way, and two clients at once (the second joins
    # the first's object or fetches its own): every answer whole or cut,
    # never wrong.
    cut = raw_get(q, url, stop_after=3 << 20)
    assert cut.partition(b"\r\n\r\n")[2] == want[:len(cut) - len(head) - 4]
    results = [None, None]

    def get(i):
        results[i] = raw_get(q, url)

    threads = [threading.Thread(target=get, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert [r.partition(b"\r\n\r\n")[2] == want for r in results] == [True, True]
    wait_until(lambda: open_pipes(q) <= pipes, what=lambda: f"{open_pipes(q)} pipes open, {pipes} before")
    assert open_pipes(q) == pipes


def test_missing_file_shows_the_first_failed_command(vsftpd, proxy):
    q = proxy()
    status, h, body = fetch(q, vsftpd.url("/pub/x"))
    assert status == 404
    assert h["x-quarn-error"].startswith("ERR_FTP_NOT_FOUND")
    page = elements(body).text
    assert "RETR x" in page
    assert "/%2f/pub/x" in page


def test_type_codes_choose_transfer_and_content_type(vsftpd, proxy):
    q = proxy()
    status, h, body = fetch(q, vsftpd.url("/pub/twenty.bin;type=a"))
    assert status == 200 and h["content-type"] == "text/plain"
    status, h, body = fetch(q, vsftpd.url("/pub/one.txt;type=i"))
    assert status == 200 and h["content-type"] == "application/octet-stream" and body == b"x"
    assert h["content-length"] == "1"
    status, h, body = fetch(q, vsftpd.url("/pub/;type=d"))
    assert status == 200 and h["content-type"] == "text/html"
    page = elements(body)
    names = [a.get("href") for t, a in page.tags if t == "a"]
    assert "one.txt" in names and "sub/;type=d" in names
    assert "[As extended directory]" in page.text


def test_head_sends_no_retr(scripted, proxy):
    s = scripted()
    q = proxy()
    status, h, body = fetch(q, s.url("/pub/five-k.bin"), method="HEAD")
    assert status == 200 and body == b""
    assert h["content-length"] == "5000"
    # Its last command, QUIT, ends the session: nothing can follow it.
    wait_until(lambda: any(c.startswith("QUIT") for c in s.commands()), what="QUIT")
    cmds = [c.split()[0] for c in s.commands()]
    assert cmds[-1] == "QUIT"
    assert "MDTM" in cmds and "SIZE" in cmds
    assert "RETR" not in cmds and "PASV" not in cmds


def test_head_of_missing_files_and_directories(vsftpd, proxy):
    q = proxy()
    cases = [
        ("/pub/five-k.bin", 200, "application/octet-stream"),
        ("/pub/one.txt", 200, "text/plain"),
        ("/pub/sub", 200, "text/html"),
        ("/pub/x", 404, "text/html"),
        ("/pub/x.txt", 404, "text/html"),
    ]
    for path, want, ctype in cases:
        status, h, body = fetch(q, vsftpd.url(path), method="HEAD")
        assert (status, h["content-type"]) == (want, ctype), path
        assert body == b""


def test_range_resumes_with_rest_and_is_not_cached(scripted, proxy):
    s = scripted()
    q = proxy()
    for _ in range(2):
        status, h, body = fetch(q, s.url("/pub/five-k.bin"), headers={"Range": "bytes=1000-"})
        assert status == 206
        assert h["content-range"] == "bytes 1000-4999/5000"
        assert h["content-length"] == "4000"
        assert body == s.data[1000:]
    assert s.commands().count("REST 1000") == 2


# ---- Listings --------------------------------------------------------------------

def test_listing_paths(vsftpd, proxy):
    q = proxy()
    base = f"ftp://127.0.0.1:{vsftpd.port}"
    cases = [
        # path, title, BASE element
        ("", base, base + "/"),
        ("/%2f/", base + "/%2f/", None),
        ("/pub/", base + "/pub/", None),
        ("/pub/sub", base + "/pub/sub/", None),
    ]
    for path, title, base_href in cases:
        status, h, body = fetch(q, vsftpd.url(path))
        assert status == 200, path
        assert h["content-type"] == "text/html"
        text = body.decode()
        assert f"FTP Directory: {urllib.parse.unquote(title)}\n" in text, path
        page = elements(body)
        bases = [a["href"] for t, a in page.tags if t == "base"]
        assert bases == ([base_href] if base_href else []), path
    # A directory named without its slash links its entries through it.
    status, h, body = fetch(q, vsftpd.url("/pub/sub"))
    assert 'HREF="sub/inner.txt"' in body.decode()


def test_listing_quotes_names_and_links_them(vsftpd, proxy):
    # A listing has no Last-Modified: without a rule it is fresh only within
    # the second it was fetched in, and a loaded machine crosses that.
    q = proxy("refresh_pattern ^ftp: 1440 20% 10080")
    status, h, body = fetch(q, vsftpd.url("/pub/"))
    assert status == 200
    page = elements(body)
    # Only the elements the page means to write: no name made one.
    assert {t for t, _ in page.tags} <= {"html", "head", "title", "style", "body", "h2", "a", "pre", "img", "hr",
                                         "address"}
    hrefs = [a["href"] for t, a in page.tags if t == "a"]
    assert "a%20b%23c%26d%3ce.txt" in hrefs
    assert "a b#c&d<e.txt" in page.text
    assert "sub/" in hrefs
    assert "link" in hrefs and "one.txt" in hrefs
    # The link's target is linked too.
    assert " -> " in page.text
    # Sizes: 20 KB shows as 20K, 5 MB as 5120K.
    assert re.search(r"twenty\.bin[ .]+\w{3} +\d+ +\d+:?\d* +20K", page.text)
    assert re.search(r"five\.bin[ .]+\w{3} +\d+ +\d+:?\d* +5120K", page.text)
    # A cached listing.
    status, h, again = fetch(q, vsftpd.url("/pub/"))
    assert h["x-cache"].startswith("HIT")


GOLDEN_FIXTURES = ["unix", "dos", "eplf", "netware", "nlst", "odd"]


def normalize(body, port):
    text = body.decode("utf-8", "replace")
    text = re.sub(r"<!-- \w{3}, \d\d \w{3} \d{4} [\d:]+ GMT -->", "<!-- DATE -->", text)
    text = re.sub(r"Generated .* by .*\n", "Generated DATE by HOST\n", text)
    text = re.sub(r"SRC=\"http://[^/\"]*/", "SRC=\"http://PROXY/", text)
    text = text.replace(f":{port}", ":PORT")
    return text


@pytest.mark.parametrize("name", GOLDEN_FIXTURES)
def test_listing_fixture_against_golden(scripted, proxy, name):
    s = scripted("netware" if name == "netware" else "", fixtures=[name])
    q = proxy()
    path = f"/{name}/" + (";type=d" if name == "nlst" else "")
    status, h, body = fetch(q, s.url(path))
    assert status == 200
    got = normalize(body, s.port)
    golden = os.path.join(HERE, "golden", "ftp", name + ".html")
    if os.environ.get("QUARN_UPDATE_GOLDEN"):
        os.makedirs(os.path.dirname(golden), exist_ok=True)
        with open(golden, "w") as f:
            f.write(got)
    with open(golden) as f:
        assert got == f.read()
    page = elements(body)
    assert {t for t, _ in page.tags} <= {"html", "head", "title", "style", "body", "h2", "a", "pre", "img", "hr",
                                         "address"}


# ---- Logins ------------------------------------------------------------------------

def test_login_challenges_and_credentials(scripted, proxy):
    s = scripted()
    q = proxy()
    url = s.url("/pub/five-k.bin", login="joe@")
    status, h, body = fetch(q, url)
    assert status == 401
    assert h["www-authenticate"] == f'Basic realm="ftp joe port {s.port}"'
    # His own credentials: the file, kept for nobody else.
    for _ in range(2):
        status, h, body = fetch(q, url, headers=basic("joe", "secret"))
        assert status == 200 and body == s.data
        assert h["x-cache"].startswith("MISS")
    # Another user's credentials are no answer to the challenge.
    status, h, body = fetch(q, url, headers=basic("ann", "secret"))
    assert status == 401
    # A wrong password of his own: asked again.
    status, h, body = fetch(q, url, headers=basic("joe", "wrong"))
    assert status == 401 and h["www-authenticate"].startswith("Basic realm=")
    assert s.commands().count("PASS ******") == 0


def test_url_password_is_cached_and_never_shown(scripted, proxy):
    s = scripted()
    q = proxy()
    status, h, body = fetch(q, s.url("/pub/five-k.bin", login="joe:secret@"))
    assert status == 200 and body == s.data
    status, h, body = fetch(q, s.url("/pub/five-k.bin", login="joe:secret@"))
    assert h["x-cache"].startswith("HIT")
    status, h, body = fetch(q, s.url("/pub/five-k.bin", login="joe:badpass@"))
    assert status == 403
    assert h["x-quarn-error"].startswith("ERR_FTP_FORBIDDEN")
    assert b"PASS &lt;yourpassword&gt;" in body
    assert b"badpass" not in body
    assert len(access_lines(q, 3)) == 3  # all three requests logged
    with open(q.access_log) as f:
        assert "secret" not in f.read() and "badpass" not in open(q.access_log).read()
    assert "badpass" not in q.read_log()
    # A listing whose BASE would carry the password is for this client only.
    for _ in range(2):
        status, h, body = fetch(q, s.url("", login="joe:secret@"))
        assert status == 200 and h["x-cache"].startswith("MISS")
        assert b'<BASE HREF="ftp://joe:secret@127.0.0.1' in body


# ---- Data connections -------------------------------------------------------------

@pytest.mark.parametrize("quirks,config,logged", [
    ((), ["ftp_passive off"], None),
    (("pasv21",), [], "Unsafe PASV reply"),
    (("nopasv",), [], None),
])
def test_active_mode(scripted, proxy, quirks, config, logged):
    s = scripted(*quirks)
    q = proxy(*config)
    status, h, body = fetch(q, s.url("/pub/five-k.bin"))
    assert status == 200 and body == s.data
    assert any(c.startswith("PORT 127,0,0,1,") for c in s.commands())
    if logged:
        assert logged in q.read_log()


def test_failed_passive_connect_retries_in_active_mode(scripted, proxy):
    s = scripted("pasvdead")
    q = proxy()
    status, h, body = fetch(q, s.url("/pub/five-k.bin"))
    assert status == 200 and body == s.data
    cmds = [c.split()[0] for c in s.commands()]
    assert cmds.count("USER") == 2
    assert "PORT" in cmds[cmds.index("PASV"):]


def test_refused_passive_reply_and_no_data_connection_is_no_missing_file(scripted, proxy):
    # PASV names port 25 and is refused; PORT is accepted but the server
    # never connects: the file exists, the data connection failed.
    s = scripted("pasv25", "noactive")
    q = proxy()
    status, h, body = fetch(q, s.url("/pub/five-k.bin"))
    assert status == 502, body
    text = elements(body).text
    assert "FTP failure" in text and "RETR five-k.bin" in text and "Can't open data connection." in text, text
    assert "Unsafe PASV reply" in q.read_log()
    # Not taken for a directory or a path to try from the root.
    cmds = [c.split()[0] for c in s.commands()]
    assert cmds.count("RETR") == 1 and "CWD" not in cmds[cmds.index("RETR"):], cmds


# ---- Uploads -------------------------------------------------------------------------

def test_uploads(scripted, proxy):
    s = scripted()
    q = proxy()
    data = os.urandom(30000)
    url = s.url("/up/new/file.bin", login="joe:secret@")
    status, h, body = fetch(q, url, method="PUT", body=data)
    assert status == 201, body
    with open(os.path.join(s.root, "up", "new", "file.bin"), "rb") as f:
        assert f.read() == data
    status, h, body = fetch(q, url, method="PUT", body=b"second")
    assert status == 202
    with open(os.path.join(s.root, "up", "new", "file.bin"), "rb") as f:
        assert f.read() == b"second"
    # With curl -T as well.
    path = os.path.join(s.dir, "local.bin")
    with open(path, "wb") as f:
        f.write(data[:777])
    r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-x", f"127.0.0.1:{q.http_port}",
                        "-T", path, s.url("/pub/curl.bin", login="joe:secret@")], capture_output=True, timeout=60)
    assert r.stdout == b"201"
    with open(os.path.join(s.root, "pub", "curl.bin"), "rb") as f:
        assert f.read() == data[:777]


def test_upload_cut_short_by_the_client(scripted, proxy):
    s = scripted()
    q = proxy()
    with socket.create_connection(("127.0.0.1", q.http_port)) as c:
        c.sendall(f"PUT {s.url('/pub/cut.bin', login='joe:secret@')} HTTP/1.0\r\n"
                  f"Content-Length: 100000\r\n\r\n".encode() + b"x" * 1000)
        wait_until(lambda: "STOR cut.bin" in s.commands(), what="the STOR")
    # The proxy lets the server go and serves on.
    status, h, body = fetch(q, s.url("/pub/five-k.bin"))
    assert status == 200 and body == s.data


def test_uploads_that_store_nothing_or_make_a_directory(scripted, proxy):
    s = scripted()
    q = proxy()
    status, h, body = fetch(q, s.url("/pub/", login="joe:secret@"), method="PUT", body=b"")
    assert status == 500 and h["x-quarn-error"].startswith("ERR_FTP_PUT_ERROR")
    status, h, body = fetch(q, s.url("/pub/newdir;type=d", login="joe:secret@"), method="PUT", body=b"")
    assert status == 201
    assert os.path.isdir(os.path.join(s.root, "pub", "newdir"))


def test_upload_where_cwd_never_works_sends_one_mkd(scripted, proxy):
    s = scripted("nocwd")
    q = proxy()
    status, h, body = fetch(q, s.url("/d1/f", login="joe:secret@"), method="PUT", body=b"data")
    assert status == 500 and h["x-quarn-error"].startswith("ERR_FTP_PUT_ERROR")
    assert s.commands().count("MKD d1") == 1


# ---- Odd servers and unsafe input ---------------------------------------------------

def test_line_breaks_in_arguments_reach_no_server(scripted, proxy):
    s = scripted()
    q = proxy()
    for url in [s.url("/pub/a%0D%0ADELE%20five-k.bin"), s.url("/pub/x", login="us%0Aer:pw@")]:
        status, h, body = fetch(q, url)
        assert status == 400
        assert h["x-quarn-error"].startswith("ERR_INVALID_URL")
    assert len(access_lines(q, 2)) == 2  # both requests ended
    assert s.commands() == []


def test_a_login_that_does_not_fit_whole_is_refused_never_cut(scripted, proxy):
    """Cut, a login would log in with another password, or as another
    user. The longest that fits goes out as it is."""
    s = scripted()
    q = proxy()
    fits = "u" * 100 + ":" + "p" * 26
    status, h, body = fetch(q, s.url("/pub/", login=fits + "@"))
    assert status == 403  # the scripted server knows no such user
    assert s.commands()[:2] == ["USER " + "u" * 100, "PASS " + "p" * 26]
    for login in ["u" * 100 + ":" + "p" * 40, "u" * 125 + ":pw", "u" * 200]:
        status, h, body = fetch(q, s.url("/pub/", login=login + "@"))
        assert status == 400, login
        assert h["x-quarn-error"].startswith("ERR_INVALID_URL")
    assert len(access_lines(q, 4)) == 4  # every request ended
    assert [c for c in s.commands() if c.startswith(("USER", "PASS"))] == ["USER " + "u" * 100, "PASS " + "p" * 26]


def test_credentials_with_a_nul_reach_no_server(scripted, proxy):
    s = scripted()
    q = proxy()
    creds = base64.b64encode(b"joe:sec\0ret").decode()
    status, h, body = fetch(q, s.url("/pub/five-k.bin", login="joe@"), headers={"Authorization": "Basic " + creds})
    assert status == 400
    assert len(access_lines(q, 1)) == 1  # the request ended
    assert s.commands() == []


def test_endless_reply_fails_the_fetch(scripted, proxy):
    s = scripted("longreply")
    q = proxy()
    started = time.time()
    status, h, body = fetch(q, s.url("/pub/five-k.bin"))
    assert status == 502 and h["x-quarn-error"].startswith("ERR_FTP_FAILURE")
    assert time.time() - started < 10


def test_busy_and_netware_greetings(scripted, proxy):
    for quirk in ("busy", "netware"):
        s = scripted(quirk)
        q = proxy()
        status, h, body = fetch(q, s.url("/pub/five-k.bin"))
        assert status == 200 and body == s.data, quirk


@pytest.mark.parametrize("size", ["6000", "12abc", "99999999999999999999"])
def test_size_that_is_wrong_or_no_number(scripted, proxy, size):
    s = scripted("size=" + size)
    q = proxy()
    if size == "6000":
        # The transfer is short of the announced size: the client's
        # connection resets after what came, and nothing is kept.
        data, ending = exchange_ending(q.http_port, f"GET {s.url('/pub/five-k.bin')} HTTP/1.0\r\n\r\n".encode())
        status, h, body = split_reply(data)
        assert (status, h.get("content-length"), ending) == (200, "6000", "reset")
        assert body == s.data[:len(body)]
        assert access_lines(q, 1)[0][3] == "TCP_MISS_ABORTED/200"
        exchange_ending(q.http_port, f"GET {s.url('/pub/five-k.bin')} HTTP/1.0\r\n\r\n".encode())
        assert s.commands().count("RETR five-k.bin") == 2
    else:
        status, h, body = fetch(q, s.url("/pub/five-k.bin"))
        assert status == 200 and body == s.data
        assert "content-length" not in h


@pytest.mark.parametrize("quirks", [("cutdata",), ("cutdata", "size=no")], ids=["with-size", "without-size"])
def test_a_download_whose_data_connection_is_cut_resets_the_client(scripted, proxy, quirks):
    """The data connection reset half-way: the client gets what came and
    then a reset, also when no size announced the length (a close would
    pass the half for the whole file); the log says aborted; nothing is
    kept."""
    s = scripted(*quirks)
    q = proxy()
    request = f"GET {s.url('/pub/five-k.bin')} HTTP/1.0\r\n\r\n".encode()
    data, ending = exchange_ending(q.http_port, request)
    status, h, body = split_reply(data)
    assert (status, ending) == (200, "reset")
    assert len(body) < len(s.data) and body == s.data[:len(body)]
    assert ("content-length" in h) == (len(quirks) == 1)
    assert access_lines(q, 1)[0][3] == "TCP_MISS_ABORTED/200"
    exchange_ending(q.http_port, request)
    assert s.commands().count("RETR five-k.bin") == 2


# Kept, and too large to keep (its bytes then go through a pipe).
@pytest.mark.parametrize("largest", ["16 MB", "1 MB"])
def test_class1_delay_pool_holds_the_download_to_its_rate(vsftpd, proxy, largest):
    rate = 1 << 20  # five seconds for the 5 MB file
    q = proxy("delay_pools 1", "delay_class 1 1", f"delay_parameters 1 {rate}/{rate}",
              "delay_access 1 allow localhost", "delay_initial_bucket_level 0",
              f"maximum_object_size {largest}", "maximum_object_size_in_memory 2 MB", "cache_mem 16 MB",
              "debug_options ALL,1 20,2")
    started = time.time()
    status, _, body = fetch(q, vsftpd.url("/pub/five.bin"))
    seconds = time.time() - started
    assert status == 200 and body == vsftpd.files["five.bin"]
    # The bucket fills once a second up to the rate and may be full when the
    # download starts: four to five seconds. Unlimited reads take well under
    # one; a bucket charged twice per byte takes ten.
    assert 3.3 <= seconds <= 5.8, seconds
    assert ("goes through a pipe" in q.read_log()) == (largest == "1 MB")
