"""fetchclient, the command-line client: the request heads it sends (read back
by a scripted server that records them), the replies it copies from nginx,
uploads, ping mode, its time-out, and its command-line and connection errors.

The tests at the end send the same requests through quarn.
"""

import base64
import hashlib
import json
import os
import re
import signal
import socket
import subprocess
import time

import pytest

from conftest import BUILD_DIR, NOBODY
from waiting import wait_until

FETCHCLIENT = os.path.join(BUILD_DIR, "tools", "fetchclient", "fetchclient")
USAGE_FIRST_LINE = ("Usage: {} [-arsv] [-i IMS] [-h remote host] [-l local host] [-p port] [-m method] "
                    "[-t count] [-I ping-interval] [-H 'strings'] [-T timeout] url\n")
TIMING_LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[(\d+)\]: (\d+)\.(\d{3}) secs, (-?[\d.]+) KB/s \((\d+)KB\)$",
                         re.M)
SUMMARY_LINE = re.compile(r"^(\d+) requests, round-trip \(secs\) min/avg/max = "
                          r"(\d+\.\d{3})/(\d+\.\d{3})/(\d+\.\d{3})$", re.M)


def own_address(n):
    """A loopback address for this test process only."""
    pid = os.getpid()
    return f"127.{70 + n}.{(pid >> 8) & 255}.{pid & 255}"


def served(server):
    """The requests server received, once every connection made before this
    call has been served: it serves one at a time, in order, so a probe of
    our own is answered after them."""
    with socket.create_connection((server.address, server.port), timeout=10) as s:
        s.sendall(b"GET /probe HTTP/1.0\r\n\r\n")
        while s.recv(65536):
            pass
    return [r for r in server.received if not r.head.startswith(b"GET /probe ")]


def fetch(*args, timeout=60, **kwargs):
    """Runs fetchclient to its end; stdout as bytes, stderr as text."""
    r = subprocess.run([FETCHCLIENT, *args], capture_output=True, timeout=timeout,
                       stdin=kwargs.pop("stdin", subprocess.DEVNULL), **kwargs)
    r.stderr = r.stderr.decode("utf-8", "replace")
    return r


def at(server):
    return ["-h", server.address, "-p", str(server.port)]


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def reply_body(reply):
    head, sep, body = reply.partition(b"\r\n\r\n")
    assert sep, f"no reply head in {reply[:200]!r}"
    return head, body


# ---- the request head, exactly as sent ------------------------------------

def basic(pair):
    return base64.b64encode(pair.encode()).decode()


HEAD_CASES = [
    ([], "GET /p HTTP/1.0\r\nAccept: */*\r\n\r\n"),
    (["-r"], "GET /p HTTP/1.0\r\nPragma: no-cache\r\nAccept: */*\r\n\r\n"),
    (["-a"], "GET /p HTTP/1.0\r\n\r\n"),
    (["-i", "1700000000"], "GET /p HTTP/1.0\r\nAccept: */*\r\nIf-Modified-Since: Tue, 14 Nov 2023 22:13:20 GMT\r\n\r\n"),
    (["-t", "3"], "TRACE /p HTTP/1.0\r\nAccept: */*\r\nMax-Forwards: 3\r\n\r\n"),
    (["-t", "0"], "TRACE /p HTTP/1.0\r\nAccept: */*\r\nMax-Forwards: 0\r\n\r\n"),
    (["-m", "HEAD"], "HEAD /p HTTP/1.0\r\nAccept: */*\r\n\r\n"),
    (["-k"], "GET /p HTTP/1.0\r\nAccept: */*\r\nProxy-Connection: keep-alive\r\n\r\n"),
    (["-H", r"X-One: 1\nX-Two: 2"], "GET /p HTTP/1.0\r\nAccept: */*\r\nX-One: 1\r\nX-Two: 2\r\n\r\n"),
    (["-H", r"X-One: 1\n"], "GET /p HTTP/1.0\r\nAccept: */*\r\nX-One: 1\r\n\r\n"),
    (["-H", ""], "GET /p HTTP/1.0\r\nAccept: */*\r\n\r\n"),
    (["-u", "bob", "-w", "s3cret:x"], f"GET /p HTTP/1.0\r\nAccept: */*\r\nProxy-Authorization: Basic {basic('bob:s3cret:x')}\r\n\r\n"),
    (["-U", "alice", "-W", "pw"], f"GET /p HTTP/1.0\r\nAccept: */*\r\nAuthorization: Basic {basic('alice:pw')}\r\n\r\n"),
    # Every field at once, in the order the client writes them.
    (["-W", "pw", "-U", "alice", "-H", r"X-One: 1", "-k", "-w", "pp", "-u", "bob", "-t", "2", "-i", "1700000000", "-r"],
     "TRACE /p HTTP/1.0\r\nPragma: no-cache\r\nAccept: */*\r\nIf-Modified-Since: Tue, 14 Nov 2023 22:13:20 GMT\r\n"
     f"Max-Forwards: 2\r\nProxy-Authorization: Basic {basic('bob:pp')}\r\nAuthorization: Basic {basic('alice:pw')}\r\n"
     "Proxy-Connection: keep-alive\r\nX-One: 1\r\n\r\n"),
]


@pytest.mark.parametrize("args, head", HEAD_CASES, ids=[" ".join(args) or "plain" for args, _ in HEAD_CASES])
def test_request_head(scripted_server, args, head):
    server = scripted_server()
    r = fetch(*at(server), *args, "/p")
    assert r.returncode == 0, r.stderr
    assert server.wait_requests(1)[0].head.decode() == head
    assert r.stdout == server.reply


def test_manager_url_names_the_cache_host(scripted_server):
    server = scripted_server()
    r = fetch(*at(server), "mgr:info")
    assert r.returncode == 0, r.stderr
    assert server.wait_requests(1)[0].head == f"GET cache_object://{server.address}/info HTTP/1.0\r\nAccept: */*\r\n\r\n".encode()


def fetch_on_fixed_port(port, *args):
    """fetchclient with args against a scripted server on 127.0.0.1:port, both
    in a network namespace of their own (see netns_run.py); its record."""
    runner = os.path.join(os.path.dirname(os.path.abspath(__file__)), "netns_run.py")
    out = subprocess.run(["unshare", "-n", "/usr/bin/python3", runner, str(port), FETCHCLIENT, *args],
                         capture_output=True, text=True, timeout=90, stdin=subprocess.DEVNULL, check=True).stdout
    return json.loads(out)


def test_keep_alive_on_port_80_is_a_connection_field():
    r = fetch_on_fixed_port(80, "-h", "127.0.0.1", "-p", "80", "-k", "/p")
    assert r["returncode"] == 0, r["stderr"]
    assert r["head"] == "GET /p HTTP/1.0\r\nAccept: */*\r\nConnection: keep-alive\r\n\r\n"


def test_port_0_means_3128_and_local_address_is_bound():
    r = fetch_on_fixed_port(3128, "-h", "127.0.0.1", "-p", "0", "-l", "127.0.0.9", "/p")
    assert r["returncode"] == 0, r["stderr"]
    assert r["peer"] == "127.0.0.9"


@pytest.mark.parametrize("option, prompt, field, missing", [
    ("-u", "Proxy password: ", "Proxy-Authorization", "ERROR: Proxy password missing\n"),
    ("-U", "WWW password: ", "Authorization", "ERROR: WWW password missing\n"),
])
def test_password_is_asked_when_not_given(scripted_server, option, prompt, field, missing):
    server = scripted_server()
    # A new session has no terminal: the password comes from standard input.
    r = fetch(*at(server), option, "bob", "/p", stdin=None, input=b"typed secret\n", start_new_session=True)
    assert r.returncode == 0, r.stderr
    assert r.stderr == prompt
    assert f"\r\n{field}: Basic {basic('bob:typed secret')}\r\n".encode() in server.wait_requests(1)[0].head

    r = fetch(*at(server), option, "bob", "/p", start_new_session=True)
    assert r.returncode == 1
    assert r.stderr == prompt + missing
    assert len(served(server)) == 1, "a request went out without its password"


def test_verbose_head_hides_secrets(scripted_server):
    server = scripted_server()
    r = fetch(*at(server), "-v", "-u", "bob", "-w", "proxysecret", "-U", "al", "-W", "wwwsecret",
              "-H", r"Cookie: session=cookiesecret\nX-Seen: yes", "http://user:urlsecret@example.test/a@b")
    assert r.returncode == 0, r.stderr
    sent = server.wait_requests(1)[0].head.decode()
    assert f"Proxy-Authorization: Basic {basic('bob:proxysecret')}\r\n" in sent
    assert "Cookie: session=cookiesecret\r\n" in sent
    shown = r.stderr[:r.stderr.index("'\n") + 1]
    assert shown == ("headers: 'GET http://user:****@example.test/a@b HTTP/1.0\r\nAccept: */*\r\n"
                     "Proxy-Authorization: Basic ****\r\nAuthorization: Basic ****\r\n"
                     "Cookie: ****\r\nX-Seen: yes\r\n\r\n'")
    assert len(TIMING_LINE.findall(r.stderr)) == 1

    r = fetch(*at(server), "-v", "mgr:config@mgrsecret")
    assert f"cache_object://{server.address}/config@mgrsecret HTTP/1.0" in server.wait_requests(2)[1].head.decode()
    assert f"headers: 'GET cache_object://{server.address}/config@**** HTTP/1.0\r\n" in r.stderr
    assert "secret" not in r.stderr


def test_head_that_does_not_fit_is_refused(scripted_server):
    server = scripted_server()
    r = fetch(*at(server), "-H", "X-Long: " + "x" * 1010, "/p")
    assert r.returncode == 1
    assert r.stderr == "client: ERROR: the request head does not fit in 1023 bytes\n"
    assert served(server) == []


# ---- replies copied from nginx --------------------------------------------

@pytest.mark.parametrize("size", [0, 1024, 5 << 20])
def test_reply_is_copied_byte_exact(nginx_origin, size):
    data = os.urandom(size)
    nginx_origin.put("f", data)
    r = fetch("-h", nginx_origin.address, "-p", str(nginx_origin.port), "/f")
    assert r.returncode == 0, r.stderr
    assert r.stderr == ""
    head, body = reply_body(r.stdout)
    assert head.startswith(b"HTTP/1.1 200 OK\r\n")
    assert f"\r\nContent-Length: {size}".encode() in head
    assert sha256(body) == sha256(data)


def test_silent_prints_nothing_and_verbose_prints_head_and_timing(nginx_origin):
    nginx_origin.put("f", os.urandom(3000))
    origin = ["-h", nginx_origin.address, "-p", str(nginx_origin.port)]
    r = fetch(*origin, "-s", "/f")
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", "")

    r = fetch(*origin, "-v", "/f")
    assert r.returncode == 0, r.stderr
    assert r.stderr.startswith("headers: 'GET /f HTTP/1.0\r\nAccept: */*\r\n\r\n'\n")
    (number, _, _, _, kb), = TIMING_LINE.findall(r.stderr)
    reply_size = len(r.stdout)
    assert number == "1" and int(kb) == (reply_size + 1023) // 1024


# ---- uploads ---------------------------------------------------------------

def test_put_uploads_file_byte_exact(scripted_server, scratch):
    data = os.urandom(1 << 20)
    path = os.path.join(scratch, "upload")
    with open(path, "wb") as f:
        f.write(data)
    server = scripted_server(reply=b"HTTP/1.0 201 Created\r\n\r\n")
    r = fetch(*at(server), "-P", path, "/put/here")
    assert r.returncode == 0, r.stderr
    got = server.wait_requests(1)[0]
    assert got.head == b"PUT /put/here HTTP/1.0\r\nContent-length: 1048576\r\nAccept: */*\r\n\r\n"
    assert sha256(got.body) == sha256(data)
    assert r.stdout == b"HTTP/1.0 201 Created\r\n\r\n"


def drop_to_nobody():
    os.setgid(NOBODY.pw_gid)
    os.setuid(NOBODY.pw_uid)


@pytest.mark.parametrize("name, mode, as_nobody, error", [
    ("missing", None, False, "(2) No such file or directory"),
    ("unreadable", 0o000, True, "(13) Permission denied"),
])
def test_put_file_that_cannot_be_opened(scripted_server, scratch, name, mode, as_nobody, error):
    path = os.path.join(scratch, name)
    if mode is not None:
        with open(path, "w") as f:
            f.write("x")
        os.chmod(path, mode)
    server = scripted_server()
    r = fetch(*at(server), "-P", path, "/p", preexec_fn=drop_to_nobody if as_nobody else None)
    assert r.returncode == 255
    assert r.stderr == f"{FETCHCLIENT}: can't open file ({error})\n"
    assert server.received == []


def test_failed_upload_still_reads_the_reply_and_exits_1(scripted_server, scratch):
    # A directory opens but cannot be read.
    server = scripted_server(reply=b"HTTP/1.0 400 Bad Request\r\n\r\n", mode="early")
    r = fetch(*at(server), "-P", scratch, "/p")
    assert r.returncode == 1
    assert r.stderr == "client: ERROR: Cannot send file.\n"
    assert r.stdout == b"HTTP/1.0 400 Bad Request\r\n\r\n"


def test_reply_read_error_exits_1(scripted_server):
    server = scripted_server(reply=b"HTTP/1.0 200 OK\r\n\r\n" + b"x" * 100000, mode="reset")
    r = fetch(*at(server), "/p")
    assert r.returncode == 1
    assert r.stderr == "client: ERROR: read: Connection reset by peer\n"


# ---- ping mode and the time-out ------------------------------------------

def check_ping_report(stderr, count):
    timings = TIMING_LINE.findall(stderr)
    assert [int(t[0]) for t in timings] == list(range(1, count + 1)), stderr
    (n, lo, avg, hi), = SUMMARY_LINE.findall(stderr)
    assert int(n) == count
    secs = sorted(float(f"{t[1]}.{t[2]}") for t in timings)
    assert (float(lo), float(hi)) == (secs[0], secs[-1])
    assert float(lo) <= float(avg) <= float(hi)


def test_ping_mode_times_each_request(nginx_origin):
    nginx_origin.put("f", os.urandom(2048))
    started = time.monotonic()
    r = fetch("-h", nginx_origin.address, "-p", str(nginx_origin.port), "-g", "3", "-I", "1", "/f")
    elapsed = time.monotonic() - started
    assert r.returncode == 0, r.stderr
    assert r.stdout == b""
    check_ping_report(r.stderr, 3)
    assert all(t[4] == "3" for t in TIMING_LINE.findall(r.stderr))  # 2048 bytes and a head: 3 KB rounded up
    assert 2.0 <= elapsed < 10


def test_ping_until_interrupted_counts_completed_requests(nginx_origin, scratch):
    nginx_origin.put("f", b"x")
    err_path = os.path.join(scratch, "stderr")
    with open(err_path, "w") as err:
        p = subprocess.Popen([FETCHCLIENT, "-h", nginx_origin.address, "-p", str(nginx_origin.port),
                              "-g", "0", "-I", "1", "/f"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=err)
        try:
            wait_until(lambda: len(TIMING_LINE.findall(open(err_path).read())) >= 2, what="two timed requests")
            p.send_signal(signal.SIGINT)
            assert p.wait(timeout=10) == 0
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
    stderr = open(err_path).read()
    assert "Interrupted.\n" in stderr
    check_ping_report(stderr, len(TIMING_LINE.findall(stderr)))


def test_ping_mode_keeps_the_interval_after_failed_requests(scripted_server):
    server = scripted_server(reply=b"HTTP/1.0 200 OK\r\n\r\n" + b"x" * 100000, mode="reset")
    started = time.monotonic()
    r = fetch(*at(server), "-g", "3", "-I", "1", "/p")
    elapsed = time.monotonic() - started
    assert r.returncode == 1
    assert r.stderr == "client: ERROR: read: Connection reset by peer\n" * 3  # none timed, no summary
    assert server.connections == 3
    assert 2.0 <= elapsed < 10


def test_timeout_ends_the_program_when_the_server_never_answers(scripted_server):
    server = scripted_server(mode="silent")
    started = time.monotonic()
    r = fetch(*at(server), "-T", "1", "/p", timeout=30)
    elapsed = time.monotonic() - started
    assert r.returncode == -signal.SIGALRM
    # Well before the 30 s the test itself waits: the alarm ended it, not us.
    assert 0.9 <= elapsed < 20
    assert len(server.received) == 1


def test_timeout_does_not_cut_a_ping_pause(nginx_origin):
    nginx_origin.put("f", b"x")
    r = fetch("-h", nginx_origin.address, "-p", str(nginx_origin.port), "-T", "1", "-g", "2", "-I", "2", "/f")
    assert r.returncode == 0, r.stderr
    check_ping_report(r.stderr, 2)


# ---- command-line and connection errors ----------------------------------

@pytest.mark.parametrize("args", [
    [],                         # too few arguments
    ["-s"],                     # the last argument is an option
    ["-Z", "/p"],               # unknown option
    ["-?", "/p"],
    ["-I", "0", "/p"],          # no ping interval
    ["-I", "9223372036854775807", "/p"],  # no interval in ms that fits
    ["-p", "65536", "/p"],      # no such port
    ["-g", "-1", "/p"],         # no such count
])
def test_bad_command_line_prints_usage(args):
    r = fetch(*args)
    assert r.returncode == 1
    assert r.stdout == b""
    usage = r.stderr[r.stderr.index("Usage: "):]
    assert usage.startswith(USAGE_FIRST_LINE.format(FETCHCLIENT) + "Options:\n")
    assert "    -p port      Port number of cache.  Default is 3128.\n" in usage
    assert usage.endswith("    -W password  WWW authentication password\n")


@pytest.mark.parametrize("args", [
    ["/p HTTP/1.0\r\nX-Smuggled: 1\r\n\r\nGET /q"],
    ["/p\nX-Smuggled: 1"],
    ["-m", "GET /q HTTP/1.0\r\n\r\nGET", "/p"],
])
def test_line_break_in_url_or_method_is_refused(scripted_server, args):
    server = scripted_server()
    r = fetch(*at(server), *args)
    assert r.returncode == 1
    assert r.stderr == "client: ERROR: a line break in the URL or method\n"
    assert r.stdout == b""
    assert server.connections == 0


def test_connect_to_closed_port_fails():
    with socket.socket() as s:  # a port that nothing listens on
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        r = fetch("-h", "127.0.0.1", "-p", str(port), "/p")
    assert r.returncode == 1
    assert r.stderr == f"client: ERROR: Cannot connect to 127.0.0.1:{port}: Connection refused\n"


def test_connect_to_unknown_host_fails(scratch):
    # /etc/resolv.conf points off the machine: the name is looked up in a
    # mount namespace whose resolver asks a loopback address with no server.
    resolv = os.path.join(scratch, "resolv.conf")
    with open(resolv, "w") as f:
        f.write(f"nameserver {own_address(2)}\noptions timeout:1 attempts:1\n")
    r = subprocess.run(["unshare", "-m", "sh", "-c", f'mount --bind {resolv} /etc/resolv.conf && exec "$0" "$@"',
                        FETCHCLIENT, "-h", "no-such-host.test", "-p", "8080", "/p"],
                       capture_output=True, text=True, timeout=30, stdin=subprocess.DEVNULL)
    assert r.returncode == 1
    assert r.stderr == "client: ERROR: Cannot connect to no-such-host.test:8080: Host unknown.\n"


# ---- through quarn ---------------------------------------------------------

PROXY_CONFIG = ["dns_nameservers 127.0.0.1", "acl localhost src 127.0.0.1/255.255.255.255", "http_access allow localhost"]


@pytest.fixture
def proxy(quarn_factory, nginx_origin):
    q = quarn_factory(config=PROXY_CONFIG)
    q.start()
    return ["-h", "127.0.0.1", "-p", str(q.http_port)]


@pytest.mark.parametrize("size", [0, 1024, 5 << 20])
def test_through_quarn_reply_is_byte_exact(proxy, nginx_origin, size):
    data = os.urandom(size)
    nginx_origin.put(f"f{size}", data)
    r = fetch(*proxy, nginx_origin.url(f"f{size}"))
    assert r.returncode == 0, r.stderr
    head, body = reply_body(r.stdout)
    assert head.startswith(b"HTTP/1.")
    assert sha256(body) == sha256(data)

    r = fetch(*proxy, "-s", nginx_origin.url(f"f{size}"))
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", "")


def test_through_quarn_origin_fields_arrive(proxy, scripted_server):
    server = scripted_server()
    r = fetch(*proxy, "-r", "-i", "1700000000", "-U", "alice", "-W", "pw", "-H", r"X-One: 1\nX-Two: 2",
              f"http://{server.address}:{server.port}/p")
    assert r.returncode == 0, r.stderr
    assert r.stdout.endswith(b"\r\n\r\nok\n")
    head = server.wait_requests(1)[0].head.decode()
    assert head.startswith("GET /p HTTP/1.")
    for line in ["Pragma: no-cache", "If-Modified-Since: Tue, 14 Nov 2023 22:13:20 GMT",
                 f"Authorization: Basic {basic('alice:pw')}", "X-One: 1", "X-Two: 2"]:
        assert f"\r\n{line}\r\n" in head


def test_through_quarn_ping_mode(proxy, nginx_origin):
    nginx_origin.put("f", os.urandom(2048))
    r = fetch(*proxy, "-g", "3", "-I", "1", nginx_origin.url("f"))
    assert r.returncode == 0, r.stderr
    assert r.stdout == b""
    check_ping_report(r.stderr, 3)


def test_through_quarn_manager_url_gets_the_report(proxy):
    r = fetch(*proxy, "mgr:info")
    assert r.returncode == 0, r.stderr
    head, body = reply_body(r.stdout)
    assert head.startswith(b"HTTP/1.0 200 ")
    assert body.startswith(b"Quarn Object Cache: Version ")

