"""AS-number ACLs through quarn: the prefixes a scripted whois server gives
for each AS number, matched against the client address (src_as), the
"asndb" report, a prefix split across two reads, and one prefix announced
by two AS numbers."""

import socket
import subprocess
import threading

import pytest

from conftest import split_reply
from origins import ScriptedServer
from waiting import wait_until


class WhoisServer:
    """Answers "!gAS<n>" with answers[n] (empty for others) and closes."""

    def __init__(self, answers):
        self.answers = answers
        self.queries = []
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                data = b""
                while b"\n" not in data:
                    chunk = conn.recv(1024)
                    if not chunk:
                        break
                    data += chunk
                query = data.decode().strip()
                self.queries.append(query)
                number = int(query[4:]) if query.startswith("!gAS") and query[4:].isdigit() else None
                conn.sendall(self.answers.get(number, b""))

    def stop(self):
        self.sock.close()


@pytest.fixture
def origin():
    s = ScriptedServer()
    yield s
    s.stop()


def start_proxy(quarn_factory, answers, extra=()):
    whois = WhoisServer(answers)
    q = quarn_factory(config=["dns_nameservers 127.0.0.1", f"as_whois_server 127.0.0.1:{whois.port}",
                              "acl all src 0/0", "acl manager proto cache_object", "http_access allow manager",
                              *extra])
    q.start()
    q.whois = whois
    return q


def wait_report(q, lines):
    return wait_until(lambda: q.manager_report("asndb"), until=lambda report: all(l in report for l in lines),
                      interval=0.2, what=f"{lines} in the asndb report")


def fetch(q, url, source):
    out = subprocess.run(["curl", "-s", "-i", "--max-time", "20", "--interface", source,
                          "-x", f"http://127.0.0.1:{q.http_port}", url], capture_output=True, timeout=30).stdout
    status, fields, _ = split_reply(out)
    return status, fields.get("location")


def test_src_as_matches_the_prefixes_of_its_number_only(quarn_factory, origin):
    q = start_proxy(quarn_factory, {64500: b"127.0.0.0/24\n", 64501: b"127.0.1.0/24"},
                    ["acl a src_as 64500", "acl b src_as 64501",
                     "deny_info http://a.invalid/ a", "deny_info http://none.invalid/ all",
                     "http_access deny a", "http_access allow b", "http_access deny all"])
    report = wait_report(q, ["127.0.0.0/24\t 64500\n", "127.0.1.0/24\t 64501\n"])
    assert report.startswith("Address    \tAS Numbers\n")
    assert "      127.0.0.0/24\t 64500\n" in report
    assert "      127.0.1.0/24\t 64501\n" in report  # the last word needs no newline
    url = f"http://127.0.0.1:{origin.port}/"
    assert fetch(q, url, "127.0.0.2") == (302, "http://a.invalid/")
    assert fetch(q, url, "127.0.1.2") == (200, None)
    assert fetch(q, url, "127.0.2.2") == (302, "http://none.invalid/")
    assert sorted(q.whois.queries) == ["!gAS64500", "!gAS64501"]
    # A reconfigure builds the database again (from the stored answers or
    # by asking again).
    import signal
    before = q.log_size()
    q.signal(signal.SIGHUP)
    q.wait_for_log("Ready to serve requests.", since=before)
    report = wait_report(q, ["127.0.0.0/24\t 64500\n", "127.0.1.0/24\t 64501\n"])
    assert "      127.0.1.0/24\t 64501\n" in report
    assert fetch(q, url, "127.0.0.2") == (302, "http://a.invalid/")


def test_split_words_two_numbers_and_junk(quarn_factory):
    # Routes up to just before the 4096th byte of the answer, then one that
    # crosses it, junk words (one longer than a read), and a last route.
    filler, n = b"", 0
    while True:
        line = b"10.%d.%d.0/24\n" % (n // 256, n % 256)
        if len(filler) + len(line) > 4096 - 20:
            break
        filler += line
        n += 1
    filler += b" " * (4096 - 5 - len(filler))
    body = filler + b"192.168.77.0/24\nnot-a-route text/plain 1.2.3/8 " + b"x" * 5000 + b" 172.16.0.0/12"
    q = start_proxy(quarn_factory, {64502: body, 64503: b"192.168.77.0/24\n"},
                    ["acl c src_as 64502 64503"])
    def both_read():
        report = q.manager_report("asndb")
        two = [l for l in report.splitlines() if l.strip().startswith("192.168.77.0/24")]
        return (report, two) if "172.16.0.0/12" in report and two and len(two[0].split()) == 3 else None
    report, two = wait_until(both_read, interval=0.2, what="both answers in the asndb report")
    assert len(two) == 1 and sorted(two[0].split()[1:]) == ["64502", "64503"], report[-300:]
    assert "    172.16.0.0/12\t 64502\n" in report
    routes = [l for l in report.splitlines()[1:] if l.strip()]
    assert len(routes) == n + 2, routes[-5:]
    assert not any(l.strip().startswith("0.0.0.0/") for l in routes)
