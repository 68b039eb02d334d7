"""CONNECT tunnels through the proxy: the answer, the relay in both
directions with real TLS ends, the logged size and status, and the errors
that end a tunnel before it is up."""

import hashlib
import os
import re
import select
import socket
import ssl
import subprocess
import threading
import time

import pytest

from conftest import free_port
from origins import wait_listening
from waiting import TIMEOUT, tcp_queues, wait_until


def access_lines(q, count):
    return q.access_lines(count)


def error_of(data):
    m = re.search(rb"^X-Quarn-Error: (\S+)", data, re.M)
    return m.group(1).decode() if m else None


class ScriptedServer:
    """A TCP server on 127.0.0.1 that runs handler(conn) for every
    connection in a thread of its own, and remembers what it was sent."""

    def __init__(self, handler):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.handler = handler
        self.received = b""
        self.done = threading.Event()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        try:
            conn, _ = self.sock.accept()
        except OSError:
            return
        with conn:
            conn.settimeout(10)
            try:
                self.handler(self, conn)
            except OSError:
                pass
        self.done.set()

    def stop(self):
        self.sock.close()


def echo(server, conn):
    while chunk := conn.recv(65536):
        server.received += chunk
        conn.sendall(chunk)


def read_until(sock, count, timeout=10):
    sock.settimeout(timeout)
    data = b""
    while len(data) < count:
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    return data


def read_head(sock, timeout=10):
    """The bytes read up to and past the end of the first reply head."""
    sock.settimeout(timeout)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        assert chunk, data
        data += chunk
    return data


@pytest.fixture
def proxy(quarn_factory):
    def make(*extra):
        q = quarn_factory(config=["dns_nameservers 127.0.0.1", "acl all src 0/0", "http_access allow all",
                                  *extra])
        return q.start()
    return make


def test_raw_connect_answers_first_and_relays_early_bytes(proxy):
    server = ScriptedServer(echo)
    q = proxy()
    head = f"CONNECT 127.0.0.1:{server.port} HTTP/1.0\r\n\r\n".encode()
    early = b"hello in the same segment\x00\r\n"
    established = b"HTTP/1.0 200 Connection established\r\n\r\n"
    with socket.create_connection(("127.0.0.1", q.http_port), timeout=10) as s:
        s.sendall(head + early)
        got = read_until(s, len(established) + len(early))
        assert got == established + early
        s.sendall(b"more")
        assert read_until(s, 4) == b"more"
    assert server.done.wait(TIMEOUT)
    assert server.received == early + b"more"
    line = access_lines(q, 1)[0].split()
    # Status and size: both directions and our own answer are counted.
    assert line[3] == "TCP_MISS/200"
    assert int(line[4]) == len(established) + 2 * len(early + b"more")
    assert line[5] == "CONNECT"
    assert line[6] == f"127.0.0.1:{server.port}"


# 8 MB fill every socket buffer on the way while the client does not read:
# what the client's socket cannot take waits in the proxy, in order.
@pytest.mark.parametrize("size", [100 * 1024, 8 * 1024 * 1024], ids=["100KB", "8MB"])
def test_server_close_after_burst_delivers_everything_then_closes(proxy, size):
    burst = os.urandom(size)

    def send_and_close(server, conn):
        conn.sendall(burst)

    server = ScriptedServer(send_and_close)
    q = proxy()
    with socket.create_connection(("127.0.0.1", q.http_port), timeout=10) as s:
        s.sendall(f"CONNECT 127.0.0.1:{server.port} HTTP/1.0\r\n\r\n".encode())
        # Read only once the server has gone or every buffer on the way is
        # full, and slowly at first, so that the proxy holds bytes when the
        # server has already gone.
        wait_until(lambda: server.done.is_set() or
                   ((held := tcp_queues(s.getpeername(), s.getsockname())) and held[0] > 0),
                   what="the server to finish or the buffers to fill")
        chunks = []
        s.settimeout(10)
        while chunk := s.recv(65536):
            chunks.append(chunk)
            if len(chunks) % 16 == 0:
                time.sleep(0.01)
    assert b"".join(chunks) == b"HTTP/1.0 200 Connection established\r\n\r\n" + burst


def make_certificate(directory, name="server"):
    key = os.path.join(directory, f"{name}.key")
    cert = os.path.join(directory, f"{name}.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=localhost"], check=True, capture_output=True)
    return cert, key


def test_curl_fetches_5mb_over_tls_through_the_tunnel(proxy, scratch):
    docroot = os.path.join(scratch, "www")
    os.makedirs(docroot)
    cert, key = make_certificate(scratch)
    body = os.urandom(5 * 1024 * 1024)
    with open(os.path.join(docroot, "big.bin"), "wb") as f:
        f.write(body)
    port = free_port()
    server = subprocess.Popen(["openssl", "s_server", "-quiet", "-WWW", "-accept", f"127.0.0.1:{port}",
                               "-cert", cert, "-key", key], cwd=docroot, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_listening("127.0.0.1", port, proc=server)
        q = proxy()
        out = subprocess.run(["curl", "-s", "-k", "--max-time", "60", "-p", "-x", f"http://127.0.0.1:{q.http_port}",
                              f"https://127.0.0.1:{port}/big.bin"], capture_output=True, timeout=90)
        assert hashlib.sha256(out.stdout).hexdigest() == hashlib.sha256(body).hexdigest()
        line = access_lines(q, 1)[0].split()
        assert line[3] == "TCP_MISS/200"
        assert int(line[4]) > len(body)
    finally:
        server.kill()
        server.wait()


def never_accepting_listener():
    """A listener whose queue is full, so that further connects hang."""
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen(0)
    port = sock.getsockname()[1]
    fillers = []
    for _ in range(4):
        c = socket.socket()
        c.setblocking(False)
        c.connect_ex(("127.0.0.1", port))
        fillers.append(c)
    # Full once a handshake waits in its queue (a listening socket's "unread"
    # count is its queue).
    wait_until(lambda: tcp_queues(("127.0.0.1", port), ("0.0.0.0", 0))[1] >= 1, what="the accept queue to fill")
    return sock, port, fillers


@pytest.mark.parametrize("case", ["denied", "closed-port", "never-accepting"])
def test_tunnel_errors(proxy, case):
    keep = []
    extra = []
    if case == "denied":
        port = free_port()
        extra = ["acl nomiss src 127.0.0.1/32", "miss_access deny nomiss"]
        expected = (b"HTTP/1.0 403", "ERR_FORWARDING_DENIED")
    elif case == "closed-port":
        port = free_port()
        expected = (b"HTTP/1.0 503", "ERR_CONNECT_FAIL")
    else:
        sock, port, fillers = never_accepting_listener()
        keep = [sock, *fillers]
        extra = ["connect_timeout 2 seconds"]
        expected = (b"HTTP/1.0 503", "ERR_CONNECT_FAIL")
    q = proxy(*extra)
    started = time.time()
    data = q.exchange(f"CONNECT 127.0.0.1:{port} HTTP/1.0\r\n\r\n".encode(), timeout=20)
    assert (data[:12], error_of(data)) == expected
    if case == "never-accepting":
        # Time-outs count whole seconds of the loop's clock: two seconds set
        # late in a second end just over one second later.
        assert 1.0 <= time.time() - started < 10
    status = int(expected[0][-3:])
    assert access_lines(q, 1)[0].split()[3].endswith(f"/{status}")
    for s in keep:
        s.close()


def test_port_that_is_not_a_number_is_refused(proxy):
    """A port with anything but digits, or beyond 65535, is a 400 before
    any connection is tried: read as far as its digits go, "443abc" would
    reach port 443."""
    server = ScriptedServer(echo)
    q = proxy()
    for authority in [f"127.0.0.1:{server.port}abc", f"localhost:{server.port}junk",
                      f"127.0.0.1:+{server.port}", f"127.0.0.1:{server.port + 65536}"]:
        data = q.exchange(f"CONNECT {authority} HTTP/1.0\r\n\r\n".encode())
        assert (data[:12], error_of(data)) == (b"HTTP/1.0 400", "ERR_INVALID_URL"), authority
    # The server takes one connection: had a refused CONNECT reached it, the
    # good one would not be the one it echoes.
    established = b"HTTP/1.0 200 Connection established\r\n\r\n"
    with socket.create_connection(("127.0.0.1", q.http_port), timeout=10) as s:
        s.sendall(f"CONNECT 127.0.0.1:{server.port} HTTP/1.0\r\n\r\ngood".encode())
        assert read_until(s, len(established) + 4) == established + b"good"
    assert server.done.wait(TIMEOUT)
    assert server.received == b"good"
    statuses = [l.split()[3] for l in access_lines(q, 5)]
    assert statuses == ["TCP_DENIED/400"] * 4 + ["TCP_MISS/200"]


def test_unknown_host_is_dns_fail(proxy, scratch):
    from test_dns import Dnsmasq, own_address
    dns = Dnsmasq(scratch, own_address(4))
    try:
        q = proxy(f"dns_nameservers {dns.address}")
        data = q.exchange(b"CONNECT no-such-host.test:443 HTTP/1.0\r\n\r\n")
        assert (data[:12], error_of(data)) == (b"HTTP/1.0 503", "ERR_DNS_FAIL")
    finally:
        dns.stop()


def server_sockets_to(port):
    out = subprocess.run(["ss", "-tanH", f"dport = :{port}"], capture_output=True, text=True).stdout
    return [l for l in out.splitlines() if l.strip()]


def test_client_leaving_before_connect_closes_the_server_socket(proxy):
    sock, port, fillers = never_accepting_listener()
    try:
        q = proxy("connect_timeout 30 seconds")
        before = len(server_sockets_to(port))
        c = socket.create_connection(("127.0.0.1", q.http_port), timeout=10)
        c.sendall(f"CONNECT 127.0.0.1:{port} HTTP/1.0\r\n\r\n".encode())
        wait_until(lambda: len(server_sockets_to(port)) > before, what="the proxy's connect")
        assert len(server_sockets_to(port)) == before + 1
        c.close()
        wait_until(lambda: len(server_sockets_to(port)) <= before, what="the proxy's socket to close")
        assert len(server_sockets_to(port)) == before
    finally:
        sock.close()
        for f in fillers:
            f.close()


def test_connect_through_parent_with_a_head_larger_than_32kb(proxy):
    """The CONNECT sent to a parent carries the client's header fields,
    which may be as large as request_header_max_size allows."""
    def parent(server, conn):
        while b"\r\n\r\n" not in server.received:
            chunk = conn.recv(65536)
            if not chunk:
                return
            server.received += chunk
        conn.sendall(b"HTTP/1.0 200 Connection established\r\n\r\n")
        echo(server, conn)

    server = ScriptedServer(parent)
    q = proxy(f"cache_peer 127.0.0.1 parent {server.port} 0 no-query", "never_direct allow all",
              "request_header_max_size 64 KB")
    pad = b"p" * 40000
    with socket.create_connection(("127.0.0.1", q.http_port), timeout=10) as s:
        s.sendall(b"CONNECT a.test:443 HTTP/1.0\r\nX-Pad: " + pad + b"\r\n\r\n")
        data = read_head(s)
        assert re.match(rb"HTTP/1\.[01] 200 ", data), data
    assert server.received.startswith(b"CONNECT a.test:443 HTTP/1.0\r\n")
    assert b"\r\nX-Pad: " + pad + b"\r\n" in server.received


@pytest.fixture
def tinyproxy_parent(scratch):
    """A forwarding proxy of another make on 127.0.0.9, with a config of
    our own; it tunnels CONNECT to any port."""
    port = free_port()
    conf = os.path.join(scratch, "tinyproxy.conf")
    log = os.path.join(scratch, "tinyproxy.log")
    open(log, "w").close()
    os.chmod(log, 0o666)
    with open(conf, "w") as f:
        f.write(f"User nobody\nGroup nogroup\nListen 127.0.0.9\nPort {port}\nTimeout 30\n"
                f"LogFile \"{log}\"\nLogLevel Info\nMaxClients 10\nAllow 127.0.0.0/8\n")
    proc = subprocess.Popen(["tinyproxy", "-d", "-c", conf],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_listening("127.0.0.9", port)
        yield port, log
    finally:
        proc.terminate()
        proc.wait(10)


def test_connect_through_parent_carries_early_bytes(proxy, tinyproxy_parent):
    parent_port, parent_log = tinyproxy_parent
    server = ScriptedServer(echo)
    q = proxy(f"cache_peer 127.0.0.9 parent {parent_port} 0 no-query", "never_direct allow all")
    head = f"CONNECT 127.0.0.1:{server.port} HTTP/1.0\r\n\r\n".encode()
    early = b"early bytes in the CONNECT's own write\x00\r\n"
    with socket.create_connection(("127.0.0.1", q.http_port), timeout=10) as s:
        s.sendall(head + early)
        # The parent's answer reaches the client, then the echo of the early bytes.
        answer, rest = read_head(s).split(b"\r\n\r\n", 1)
        assert re.match(rb"HTTP/1\.[01] 200 ", answer), answer
        rest += read_until(s, len(early) - len(rest)) if len(rest) < len(early) else b""
        assert rest == early
        s.sendall(b"after")
        assert read_until(s, 5) == b"after"
    assert server.done.wait(TIMEOUT)
    assert server.received == early + b"after"
    # The parent saw our CONNECT for the client's host and port.
    with open(parent_log) as f:
        assert f"127.0.0.1:{server.port}" in f.read()
    line = access_lines(q, 1)[0].split()
    assert line[3] == "TCP_MISS/200"
    assert line[8] == "DEFAULT_PARENT/127.0.0.9" or line[8].endswith("/127.0.0.9"), line


class ClientEnd:
    """The client's end of a tunnel, plain or TLS (to an https_port), driven
    by one thread without blocking, so that it can send, read and end its
    stream in any order, as a TLS stack allows one thread only."""

    def __init__(self, port, tls):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.sock.setblocking(False)
        self.tls = None
        if tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
            self.tls = ctx.wrap_bio(self.incoming, self.outgoing)
        self.wire = bytearray()      # bytes for the socket
        self.received = bytearray()  # what the tunnel delivered
        self.ended = False           # the other end's stream ended
        self.wire_ended = False      # the socket read its end of file
        self.shut = False
        if self.tls:
            while True:
                try:
                    self.tls.do_handshake()
                    break
                except ssl.SSLWantReadError:
                    self.pump()

    def send(self, data):
        if self.tls:
            self.tls.write(data)
        else:
            self.wire += data

    def end(self):
        """Ends our stream; the socket stays open for reading."""
        if self.tls:
            try:
                self.tls.unwrap()
            except ssl.SSLWantReadError:
                pass  # our close_notify is out; theirs is not awaited
        self.shut = True

    def pump(self, timeout=10):
        if self.tls:
            self.wire += self.outgoing.read()
        if self.shut and not self.wire and self.sock.fileno() >= 0:
            try:
                self.sock.shutdown(socket.SHUT_WR)
            except OSError:
                pass
            self.shut = False
        r, w, _ = select.select([] if self.wire_ended else [self.sock], [self.sock] if self.wire else [], [], timeout)
        assert r or w or self.wire_ended, "tunnel stalled"
        if w:
            try:
                self.wire = self.wire[self.sock.send(self.wire):]
            except BlockingIOError:
                pass
        if r:
            try:
                chunk = self.sock.recv(1 << 20)
            except BlockingIOError:
                chunk = None
            if chunk == b"":
                self.wire_ended = True
                if self.tls:
                    self.incoming.write_eof()
                else:
                    self.ended = True
            elif chunk:
                if self.tls:
                    self.incoming.write(chunk)
                else:
                    self.received += chunk
        if self.tls:
            while True:
                try:
                    data = self.tls.read(1 << 20)
                except ssl.SSLWantReadError:
                    break
                except (ssl.SSLZeroReturnError, ssl.SSLEOFError):
                    self.ended = True
                    break
                if not data:
                    self.ended = True
                    break
                self.received += data

    def close(self):
        self.sock.close()


def digest(data):
    return hashlib.sha256(data).hexdigest()


class HalfClosingServer:
    """An origin of the test's own. "echo": sends back what it reads, and
    ends only when the client's stream has ended. "speak-first": sends its
    whole text and ends its stream, then reads the client's to the end."""

    def __init__(self, mode, text=b""):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        self.mode, self.text = mode, text
        self.hash, self.count = hashlib.sha256(), 0
        self.done = threading.Event()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        conn, _ = self.sock.accept()
        conn.settimeout(60)
        speaker = None
        if self.mode == "speak-first":
            def speak():
                conn.sendall(self.text)
                conn.shutdown(socket.SHUT_WR)
            speaker = threading.Thread(target=speak, daemon=True)
            speaker.start()
        with conn:
            while chunk := conn.recv(1 << 20):
                self.hash.update(chunk)
                self.count += len(chunk)
                if self.mode == "echo":
                    conn.sendall(chunk)
            if speaker:
                speaker.join(60)
        self.done.set()


def open_tunnel(q, port, tls, dest_port):
    end = ClientEnd(port, tls)
    end.send(f"CONNECT 127.0.0.1:{dest_port} HTTP/1.0\r\n\r\n".encode())
    established = b"HTTP/1.0 200 Connection established\r\n\r\n"
    while len(end.received) < len(established):
        end.pump()
    assert bytes(end.received[:len(established)]) == established
    del end.received[:len(established)]
    return end


# An end of stream from either side ends only its own direction: the other
# goes on to its own end, byte-exact, through plain and TLS clients alike.
@pytest.mark.parametrize("client", ["http_port", "https_port"])
@pytest.mark.parametrize("first_to_end", ["client", "server"])
def test_half_closed_tunnel_delivers_both_directions_whole(quarn_factory, scratch, client, first_to_end):
    size = 50 * 1024 * 1024
    upload = os.urandom(size)
    extra = []
    if client == "https_port":
        cert, key = make_certificate(scratch)
        extra = [f"https_port 127.0.0.1:{free_port()} cert={cert} key={key}"]
    q = quarn_factory(config=["dns_nameservers 127.0.0.1", "acl all src 0/0", "http_access allow all", *extra])
    q.start()
    port = int(extra[0].split()[1].split(":")[1]) if extra else q.http_port
    if first_to_end == "client":
        # The client sends everything and ends its stream while most of the
        # echo is still on its way back.
        server = HalfClosingServer("echo")
        end = open_tunnel(q, port, client == "https_port", server.port)
        sent = 0
        while not end.ended:
            if sent < size and len(end.wire) < (1 << 20):
                end.send(upload[sent:sent + (256 << 10)])
                sent += 256 << 10
                if sent >= size:
                    end.end()
            end.pump()
        download = upload
    else:
        # The server speaks and ends first; only then does the client send.
        download = os.urandom(size)
        server = HalfClosingServer("speak-first", download)
        end = open_tunnel(q, port, client == "https_port", server.port)
        while not end.ended:
            end.pump()
        for at in range(0, size, 256 << 10):
            end.send(upload[at:at + (256 << 10)])
            while len(end.wire) > (1 << 20):
                end.pump()
        end.end()
        while end.wire or end.shut:
            end.pump()
    got = bytes(end.received)
    assert (len(got), digest(got)) == (size, digest(download))
    assert server.done.wait(60)
    assert (server.count, server.hash.hexdigest()) == (size, digest(upload))
    # With both streams delivered the proxy closes the client's connection.
    while not end.wire_ended:
        end.pump()
    end.close()
    line = access_lines(q, 1)[0].split()
    assert line[3] == "TCP_MISS/200"
    assert int(line[4]) == len(b"HTTP/1.0 200 Connection established\r\n\r\n") + 2 * size
