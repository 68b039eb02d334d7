"""Clients that speak TLS to the proxy on an https_port: proxy requests from
curl and a Python TLS client, the certificate and key files, the options
and version of the port, pipelined requests in one TLS record and the way
the TLS session ends."""

import os
import re
import signal
import socket
import ssl
import subprocess

import pytest

from conftest import free_port
from origins import NginxOrigin


def make_certificate(directory, name="server"):
    key = os.path.join(directory, f"{name}.key")
    cert = os.path.join(directory, f"{name}.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=localhost"], check=True, capture_output=True)
    return cert, key


@pytest.fixture
def origin(scratch):
    o = NginxOrigin(scratch, free_port())
    o.put("page.txt", b"hello over tls\n")
    yield o
    o.stop()


@pytest.fixture
def tls_proxy(quarn_factory, scratch):
    """tls_proxy(port options..., extra=[...]) -> (server, https port), started."""
    def make(*options, extra=(), start=True):
        port = free_port()
        q = quarn_factory(config=["dns_nameservers 127.0.0.1", "acl all src 0/0", "http_access allow all",
                                  f"https_port 127.0.0.1:{port} " + " ".join(options), *extra])
        q.https_port = port
        if start:
            q.start()
        return q
    return make


def curl_https_proxy(q, url):
    out = subprocess.run(["curl", "-s", "--max-time", "20", "--proxy", f"https://127.0.0.1:{q.https_port}",
                          "--proxy-insecure", url], capture_output=True, timeout=30)
    return out.stdout


@pytest.mark.parametrize("files", ["cert-and-key", "key-only-pem"])
def test_proxy_requests_over_https_port(tls_proxy, origin, scratch, files):
    cert, key = make_certificate(scratch)
    if files == "key-only-pem":
        # One file that holds both: named as the key, it is the certificate too.
        both = os.path.join(scratch, "both.pem")
        with open(both, "wb") as out:
            out.write(open(key, "rb").read() + open(cert, "rb").read())
        options = [f"key={both}"]
        secret = both
    else:
        options = [f"cert={cert}", f"key={key}"]
        secret = key
    # Readable by root alone: the contexts are built with root taken back,
    # at start and at a reconfigure.
    os.chmod(secret, 0o600)
    q = tls_proxy(*options)
    assert curl_https_proxy(q, origin.url("page.txt")) == b"hello over tls\n"
    offset = q.log_size()
    q.signal(signal.SIGHUP)
    q.wait_for_log("Accepting HTTPS connections", since=offset)
    assert curl_https_proxy(q, origin.url("page.txt")) == b"hello over tls\n"


@pytest.mark.parametrize("options,message", [
    ("mismatch", "SSL private key does not match public key"),
    ("options=NO_SSLv2:NO_SUCH_OPTION", "Unknown SSL option 'NO_SUCH_OPTION'"),
])
def test_bad_port_settings_fail_start(tls_proxy, scratch, options, message):
    cert, key = make_certificate(scratch)
    if options == "mismatch":
        _, other_key = make_certificate(scratch, "other")
        words = [f"cert={cert}", f"key={other_key}"]
    else:
        words = [f"cert={cert}", f"key={key}", options]
    q = tls_proxy(*words, start=False)
    q.start(wait=False)
    assert q.wait_exit(timeout=30) != 0
    assert message in q.stderr() + q.read_log()


def s_client_connects(port, *args):
    r = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-brief", *args],
                       input=b"", capture_output=True, timeout=20)
    return b"CONNECTION ESTABLISHED" in r.stderr + r.stdout


@pytest.mark.parametrize("options,admitted,refused", [
    # Bits of the configuration's table are mapped by name: as the library's
    # own bits these two would forbid TLS 1.2 and 1.3.
    ("options=0x8000000,NETSCAPE_CA_DN_BUG", [["-tls1_2"], ["-tls1_3"]], []),
    ("options=NO_TLSv1", [["-tls1_2"]], [["-tls1", "-cipher", "DEFAULT@SECLEVEL=0"]]),
    ("version=4", [["-tls1", "-cipher", "DEFAULT@SECLEVEL=0"]], [["-tls1_2"], ["-tls1_3"]]),
])
def test_port_options_and_version(tls_proxy, scratch, options, admitted, refused):
    cert, key = make_certificate(scratch)
    q = tls_proxy(f"cert={cert}", f"key={key}", options)
    for args in admitted:
        assert s_client_connects(q.https_port, *args), args
    for args in refused:
        assert not s_client_connects(q.https_port, *args), args


def tls_client(port):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.options &= ~getattr(ssl, "OP_IGNORE_UNEXPECTED_EOF", 0)
    raw = socket.create_connection(("127.0.0.1", port), timeout=15)
    # An end without close_notify must show, not pass for a clean one.
    return ctx.wrap_socket(raw, suppress_ragged_eofs=False)


def test_pipelined_requests_in_one_tls_record_are_all_answered(tls_proxy, origin, scratch):
    cert, key = make_certificate(scratch)
    q = tls_proxy(f"cert={cert}", f"key={key}")
    url = origin.url("page.txt")
    pad = "x" * 450
    requests = [f"GET {url} HTTP/1.0\r\nProxy-Connection: keep-alive\r\nX-Pad: {pad}\r\n\r\n" for _ in range(19)]
    requests.append(f"GET {url} HTTP/1.0\r\nX-Pad: {pad}\r\n\r\n")
    data = "".join(requests).encode()
    assert len(data) > 10000
    with tls_client(q.https_port) as s:
        s.sendall(data)
        got = b""
        while chunk := s.recv(65536):
            got += chunk
    assert len(re.findall(rb"HTTP/1\.[01] 200 ", got)) == 20
    assert got.count(b"hello over tls\n") == 20


@pytest.mark.parametrize("unclean", ["off", "on"])
def test_session_end_follows_ssl_unclean_shutdown(tls_proxy, origin, scratch, unclean):
    cert, key = make_certificate(scratch)
    q = tls_proxy(f"cert={cert}", f"key={key}", extra=[f"ssl_unclean_shutdown {unclean}"])
    with tls_client(q.https_port) as s:
        s.sendall(f"GET {origin.url('page.txt')} HTTP/1.0\r\n\r\n".encode())
        got = b""
        ended_cleanly = True
        try:
            while chunk := s.recv(65536):
                got += chunk
        except ssl.SSLError as e:
            assert "EOF" in str(e)
            ended_cleanly = False
    assert got.endswith(b"hello over tls\n")
    assert ended_cleanly == (unclean == "off")


def test_port_turned_from_https_to_http_by_reconfigure_speaks_http(tls_proxy, origin, scratch):
    cert, key = make_certificate(scratch)
    q = tls_proxy(f"cert={cert}", f"key={key}")
    assert curl_https_proxy(q, origin.url("page.txt")) == b"hello over tls\n"
    q.config_lines = [l for l in q.config_lines if not l.startswith("https_port ")]
    q.add_config(f"http_port 127.0.0.1:{q.https_port}")
    offset = q.log_size()
    q.signal(signal.SIGHUP)
    q.wait_for_log(f"port {q.https_port}, FD", since=offset)
    out = subprocess.run(["curl", "-s", "--max-time", "20", "-x", f"http://127.0.0.1:{q.https_port}",
                          origin.url("page.txt")], capture_output=True, timeout=30).stdout
    assert out == b"hello over tls\n"


@pytest.mark.parametrize("change", ["certificate-gone", "new-port-key-mismatch"])
def test_certificate_unusable_on_reconfigure_costs_its_listener_not_the_server(tls_proxy, origin, scratch, change):
    cert, key = make_certificate(scratch)
    q = tls_proxy(f"cert={cert}", f"key={key}")
    assert curl_https_proxy(q, origin.url("page.txt")) == b"hello over tls\n"
    if change == "certificate-gone":
        # The listener kept keeps the context it had.
        os.rename(cert, cert + ".old")
        message = "ERROR: Failed to acquire SSL certificate"
    else:
        _, other_key = make_certificate(scratch, "other")
        new_port = free_port()
        q.add_config(f"https_port 127.0.0.1:{new_port} cert={cert} key={other_key}")
        message = "ERROR: SSL private key does not match public key"
    offset = q.log_size()
    assert q.run("-k", "reconfigure").returncode == 0
    text = q.wait_for_log("Ready to serve requests.", since=offset)
    assert message in text, text
    assert curl_https_proxy(q, origin.url("page.txt")) == b"hello over tls\n"
    if change != "certificate-gone":
        with pytest.raises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", new_port), timeout=5).close()
    assert q.running()


@pytest.mark.parametrize("value,why", [
    ("version=3", "'version=3': SSLv3 is not supported by the TLS library"),
    ("version=2", "'version=2': SSLv2 is not supported by the TLS library"),
    ("options=NO_SSLv2,NO_SUCH_OPTION", "Unknown SSL option 'NO_SUCH_OPTION'"),
])
def test_a_value_the_tls_library_cannot_take_is_refused_by_the_reader(tls_proxy, origin, scratch, value, why):
    cert, key = make_certificate(scratch)
    q = tls_proxy(f"cert={cert}", f"key={key}")
    q.add_config(f"https_port 127.0.0.1:{free_port()} cert={cert} key={key} {value}")
    with open(q.conf) as f:
        line = len(f.read().splitlines())
    # Refused where the line is named, before any signal is sent: the
    # running server never reads it.
    for command in ("parse", "reconfigure"):
        r = q.run("-k", command)
        assert r.returncode == 1, (command, r.stderr)
        assert f"FATAL: Bungled {q.conf} line {line}: https_port 127.0.0.1:" in r.stderr, r.stderr
        assert f"\nhttps_port: {why}\n" in r.stderr, r.stderr
    assert "Reconfiguring" not in q.read_log()
    assert curl_https_proxy(q, origin.url("page.txt")) == b"hello over tls\n"
