"""The server's SNMP agent against Debian's snmp tools.

Numeric identifiers only (-On, no MIB files). E is the agent's subtree. The
tools keep state and read configuration files: each test gives them an
empty place of their own.
"""

import http.server
import os
import random
import re
import signal
import socket
import subprocess
import threading

import pytest

from conftest import free_port
from waiting import udp_unread, wait_until

E = ".1.3.6.1.4.1.32473.1"

# The types the tools print, per column or scalar (relative to E).
TYPES = {
    "1.1": "INTEGER", "1.2": "INTEGER", "1.3": "Timeticks",
    "2.1": "STRING", "2.2": "STRING", "2.3": "STRING", "2.4": "STRING",
    **{f"2.5.{i}": "INTEGER" for i in range(1, 5)},
    "3.1.1": "Counter32", "3.1.2": "Counter32", **{f"3.1.{i}": "INTEGER" for i in range(3, 7)},
    "3.1.7": "Gauge32", "3.1.8": "Timeticks", "3.1.9": "Counter32", "3.1.10": "Gauge32", "3.1.11": "Gauge32",
    **{f"3.2.1.{i}": "Counter32" for i in range(1, 10)}, "3.2.1.10": "INTEGER", "3.2.1.11": "INTEGER",
    "3.2.1.12": "Counter32", "3.2.1.13": "Counter32", "3.2.1.14": "Gauge32", "3.2.1.15": "Gauge32",
    **{f"3.2.2.1.{i}": "INTEGER" for i in range(1, 11)},
    **{f"4.1.{i}": "Counter32" for i in range(1, 9)}, "4.1.1": "Gauge32", "4.1.4": "Gauge32",
    **{f"4.2.{i}": "Counter32" for i in range(1, 8)}, "4.2.1": "Gauge32", "4.2.4": "Gauge32",
    **{f"4.3.{i}": "Counter32" for i in range(1, 4)},
    "5.1.1.1": "STRING", "5.1.1.2": "IpAddress", **{f"5.1.1.{i}": "INTEGER" for i in range(3, 7)},
    **{f"5.1.1.{i}": "Counter32" for i in (7, 8, 9, 11, 12, 13)}, "5.1.1.10": "INTEGER",
    "5.2.1.1": "IpAddress", **{f"5.2.1.{i}": "Counter32" for i in range(2, 10)},
}
SCALARS = [k for k in TYPES if not k.startswith(("3.2.2.", "5."))]
NO_SUCH_NAME = "Reason: (noSuchName) There is no such variable name in this MIB."


def oid_key(oid):
    return [int(x) for x in oid.strip(".").split(".")]


class Manager:
    """Runs the snmp tools against one agent."""

    def __init__(self, workdir, port):
        self.port = port
        self.env = dict(os.environ, SNMPCONFPATH=workdir, SNMP_PERSISTENT_DIR=workdir, MIBS="", MIBDIRS=workdir)

    def run(self, tool, *args, version="2c", community="public", host="127.0.0.1", options=(), timeout=10,
            retries=0):
        """The tool's run; it waits timeout seconds for an answer, which a
        busy machine may be slow to give."""
        cmd = [tool, "-v", version, "-c", community, "-m", "", "-On", "-t", str(timeout), "-r", str(retries),
               *options, f"{host}:{self.port}", *args]
        return subprocess.run(cmd, capture_output=True, text=True, timeout=120, env=self.env)

    def get(self, oid, **kw):
        """The value text of one object ("Counter32: 5"), asserting an answer."""
        r = self.run("snmpget", oid, **kw)
        assert r.returncode == 0, r.stderr
        name, _, value = r.stdout.strip().partition(" = ")
        assert name == oid, r.stdout
        return value

    def number(self, oid, **kw):
        return int(re.search(r"(-?\d+)", self.get(oid, **kw).split(":", 1)[1]).group(1))

    def walk(self, version):
        r = self.run("snmpwalk", E, version=version, timeout=5)
        assert r.returncode == 0, r.stderr
        assert "OID not increasing" not in r.stderr
        rows = []
        for line in r.stdout.splitlines():
            oid, _, value = line.partition(" = ")
            if oid.startswith(E + "."):
                rows.append((oid, value))
        return rows


def agent_config(port, *rules):
    return [f"snmp_port {port}", "snmp_incoming_address 127.0.0.1", "acl all src 0/0",
            "acl public snmp_community public", "acl manager src 127.0.0.1", *rules,
            "snmp_access allow public manager", "snmp_access deny all",
            "dns_nameservers 127.0.0.1", "http_access allow all"]


@pytest.fixture
def agent(quarn_factory, scratch):
    """agent(*extra config lines) -> (server started, Manager)."""

    def start(*lines, config=None):
        port = free_port(socket.SOCK_DGRAM)
        q = quarn_factory(config=config(port) if config else [*agent_config(port), *lines]).start()
        return q, Manager(scratch, port)

    return start


class Origin:
    """Answers every GET with a small body fresh for an hour."""

    def __init__(self):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = b"hello\n"
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "max-age=3600")
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def origin():
    o = Origin()
    yield o
    o.stop()


def fetch(q, url, source="127.0.0.1"):
    """One proxied GET from the source address; the whole reply."""
    with socket.create_connection(("127.0.0.1", q.http_port), timeout=10, source_address=(source, 0)) as s:
        s.sendall(f"GET {url} HTTP/1.0\r\n\r\n".encode())
        out = b""
        while chunk := s.recv(65536):
            out += chunk
    assert out.startswith(b"HTTP/1.0 200"), out[:200]
    return out


def wait_value(manager, oid, expected):
    """The object's number once it reached expected (it is counted when a
    request ends, which may be after the client read the reply)."""
    return wait_until(lambda: manager.number(oid), until=lambda value: value >= expected,
                      what=lambda: f"{oid} to reach {expected}, {manager.number(oid)} now")


@pytest.mark.parametrize("version", ["1", "2c"])
def test_walk_shows_every_object_with_rows_in_address_order(agent, origin, version):
    q, m = agent("cache_peer 127.0.0.21 parent 3128 3130", "cache_peer 127.0.0.20 sibling 3128 3130")
    for source in ("127.0.0.3", "127.0.0.2"):
        fetch(q, f"http://127.0.0.1:{origin.port}/{source}", source=source)
    wait_value(m, f"{E}.3.2.1.15.0", 2)
    rows = m.walk(version)
    oids = [oid for oid, _ in rows]
    assert [oid_key(o) for o in oids] == sorted(oid_key(o) for o in oids)
    assert len(set(oids)) == len(oids)

    scalars = {o[len(E) + 1:-2] for o in oids if o.endswith(".0")}
    assert scalars == set(SCALARS)
    medians = [o[len(E) + 1:] for o in oids if o.startswith(E + ".3.2.2.")]
    assert medians == [f"3.2.2.1.{c}.{t}" for c in range(1, 11) for t in (1, 5, 60)]
    for oid, value in rows:
        column = next(k for k in sorted(TYPES, key=len, reverse=True) if oid.startswith(f"{E}.{k}."))
        assert value.startswith(TYPES[column] + ":"), (oid, value)

    # Each table: the same rows in every column, ascending by address.
    for table, columns in (("5.1.1", 13), ("5.2.1", 9)):
        by_column = {c: [o[len(f"{E}.{table}.{c}."):] for o in oids if o.startswith(f"{E}.{table}.{c}.")]
                     for c in range(1, columns + 1)}
        first = by_column[1]
        assert all(r == first for r in by_column.values()), by_column
        assert first == sorted(first, key=oid_key)
        if table == "5.2.1":
            assert first == ["127.0.0.2", "127.0.0.3"]
        else:
            # Rows appear once the neighbour module resolved the peers.
            assert set(first) <= {"127.0.0.20", "127.0.0.21"}
            peer_rows = len(first)
    assert len(rows) == 85 + 13 * peer_rows + 9 * 2
    assert dict(rows)[f"{E}.2.2.0"] == 'STRING: "quarn"'


GETNEXT = [
    (f"{E}.1.1", f"{E}.1.1.0"),
    (f"{E}.1.3.0", f"{E}.2.1.0"),
    (f"{E}.2.9", f"{E}.3.1.1.0"),
    (f"{E}.3.2.2.1.2.7", f"{E}.3.2.2.1.2.60"),
    (f"{E}.3.2.2.1.2.60", f"{E}.3.2.2.1.3.1"),
    (".1.3.6.1.2.1", f"{E}.1.1.0"),
    (".0.0", f"{E}.1.1.0"),
    (f"{E}.5.1", f"{E}.5.2.1.1.127.0.0.1"),  # no neighbours: the client table
]


@pytest.mark.parametrize("version", ["1", "2c"])
def test_getnext_gives_the_following_instance(agent, origin, version):
    q, m = agent()
    fetch(q, f"http://127.0.0.1:{origin.port}/")
    wait_value(m, f"{E}.3.2.1.15.0", 1)
    r = m.run("snmpgetnext", *[start for start, _ in GETNEXT], version=version)
    assert r.returncode == 0, r.stderr
    assert [line.split(" = ")[0] for line in r.stdout.splitlines()] == [to for _, to in GETNEXT]
    # After the last client row, nothing.
    r = m.run("snmpgetnext", f"{E}.5.2.1.9.127.0.0.1", version="1", options=["-Cf"])
    assert NO_SUCH_NAME in r.stderr


def test_get_answers_instances_and_refuses_unknown_names(agent):
    q, m = agent("cache_mgr administrator-of-this-cache@example.test")
    r = m.run("snmpget", f"{E}.1.1.0", f"{E}.1.1.7")
    assert r.returncode == 0, r.stderr
    values = [line.split(" = ")[1] for line in r.stdout.splitlines()]
    assert len(values) == 2 and values[0] == values[1] and values[0].startswith("INTEGER: ")
    for name in (f"{E}.5.1.1.3", f"{E}.5.1.1.3.127.0.0.300", f"{E}.9.0"):
        r = m.run("snmpget", name, version="1", options=["-Cf"])
        assert NO_SUCH_NAME in r.stderr and f"Failed object: {name}\n" in r.stderr, (name, r.stderr)
    # The second of three fails: the error names it.
    r = m.run("snmpget", f"{E}.1.1.0", f"{E}.9.0", f"{E}.1.2.0", version="1", options=["-Cf"])
    assert NO_SUCH_NAME in r.stderr and f"Failed object: {E}.9.0\n" in r.stderr, r.stderr
    # 128 answers (the most the tool asks at once) of a long text do not
    # fit one datagram.
    r = m.run("snmpget", *[f"{E}.2.1.0"] * 128, options=["-Cf"])
    assert "Reason: (tooBig) Response message would have been too large." in r.stderr, r.stderr


def test_getbulk_answers_once_per_binding_and_writes_are_dropped(agent):
    q, m = agent()
    r = m.run("snmpbulkget", f"{E}.1.1.0", f"{E}.2.1.0", options=["-Cn0", "-Cr5"])
    assert r.returncode == 0, r.stderr
    assert [line.split(" = ")[0] for line in r.stdout.splitlines()] == [f"{E}.1.2.0", f"{E}.2.2.0"]
    offset = q.log_size()
    r = m.run("snmpset", f"{E}.2.1.0", "s", "x", timeout=1)
    assert r.returncode != 0 and "Timeout" in r.stderr
    r = subprocess.run(["snmpget", "-v", "3", "-u", "admin", "-l", "noAuthNoPriv", "-m", "", "-On", "-t", "1",
                        "-r", "0", f"127.0.0.1:{m.port}", f"{E}.1.1.0"], capture_output=True, text=True,
                       timeout=30, env=m.env)
    assert r.returncode != 0
    q.wait_for_log("Failed SNMP agent query from : 127.0.0.1.", since=offset, count=2)


def test_access_needs_the_allowed_community_from_the_allowed_address(agent, quarn_factory):
    q, m = agent()
    assert m.get(f"{E}.2.2.0") == 'STRING: "quarn"'
    for kw in ({"community": "private"}, {"options": ["--clientaddr=127.0.0.2"]}):
        r = m.run("snmpget", f"{E}.2.2.0", timeout=1, **kw)
        assert r.returncode != 0 and "Timeout" in r.stderr, (kw, r.stdout)
    # The default rules answer nobody.
    port = free_port(socket.SOCK_DGRAM)
    quarn_factory(name="default", config=[f"snmp_port {port}", "snmp_incoming_address 127.0.0.1"]).start()
    r = Manager(m.env["SNMPCONFPATH"], port).run("snmpget", f"{E}.2.2.0", timeout=1)
    assert r.returncode != 0 and "Timeout" in r.stderr


def test_counters_follow_the_traffic(agent, origin):
    q, m = agent()
    requests, hits = f"{E}.3.2.1.1.0", f"{E}.3.2.1.2.0"
    client = f"{E}.5.2.1.2.127.0.0.1"
    fetch(q, f"http://127.0.0.1:{origin.port}/warm")
    before = {oid: wait_value(m, oid, 1) for oid in (requests, client)}
    before[hits] = m.number(hits)
    uptime = m.number(f"{E}.1.3.0")
    for path in ("a", "b", "c", "a", "b"):
        fetch(q, f"http://127.0.0.1:{origin.port}/{path}")
    assert wait_value(m, requests, before[requests] + 5) == before[requests] + 5
    assert wait_value(m, client, before[client] + 5) == before[client] + 5
    assert m.number(hits) == before[hits] + 2
    # The uptime runs on, whatever a busy machine makes of the time between.
    wait_until(lambda: m.number(f"{E}.1.3.0") > uptime, what=f"an uptime beyond {uptime}")


def captured_requests(m):
    """What the tools send for a few requests, as a listener sees it."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        s.settimeout(5)
        port = s.getsockname()[1]
        tools = Manager(m.env["SNMPCONFPATH"], port)
        runs = [
            ("snmpget", "1", [f"{E}.1.1.0", f"{E}.5.2.1.3.127.0.0.1"], []),
            ("snmpgetnext", "2c", [f"{E}.3.2.2.1.2.7"], []),
            ("snmpbulkget", "2c", [f"{E}.1", f"{E}.4"], ["-Cn1", "-Cr3"]),
            ("snmpset", "2c", [f"{E}.2.1.0", "s", "x"], []),
        ]
        procs = [subprocess.Popen([tool, "-v", version, "-c", "public", "-m", "", "-On", "-t", "1",
                                   "-r", "0", *opts, f"127.0.0.1:{port}", *args], env=tools.env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                 for tool, version, args, opts in runs]
        captures = [s.recvfrom(65536)[0] for _ in runs]
        for p in procs:
            p.wait(30)
    return captures


def mutate(rng, data):
    data = bytearray(data)
    for _ in range(rng.randint(1, 4)):
        kind = rng.randrange(6)
        at = rng.randrange(len(data)) if data else 0
        if kind == 0 and data:
            data[at] ^= 1 << rng.randrange(8)
        elif kind == 1 and data:
            data[at] = rng.choice([0x00, 0x7f, 0x80, 0x81, 0x82, 0x84, 0x85, 0xff])
        elif kind == 2:
            del data[rng.randrange(len(data) + 1):]
        elif kind == 3:
            data[at:at] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 8)))
        elif kind == 4 and len(data) > 2:
            del data[at:at + rng.randint(1, 4)]
        else:
            data += data[at:at + rng.randint(1, 64)]
    return bytes(data)


def test_mutated_requests_leave_the_agent_answering(agent):
    q, m = agent()
    captures = captured_requests(m)
    rng = random.Random(40)
    answers = 0
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        for i in range(5000):
            s.sendto(mutate(rng, captures[i % len(captures)]), ("127.0.0.1", m.port))
            if i % 200 == 0:  # the agent keeps up rather than its socket drop them
                wait_until(lambda: udp_unread(m.port) == 0, interval=0.005, what="the agent to take the datagrams")
        s.settimeout(1.5)
        try:
            while s.recv(65536):
                answers += 1
        except socket.timeout:
            pass
        # A second later, one more refusal brings the count of those not
        # logged one by one.
        s.sendto(b"\x30\x00", ("127.0.0.1", m.port))
    assert m.get(f"{E}.2.2.0", timeout=2, retries=3) == 'STRING: "quarn"'
    assert q.running()
    log = q.read_log()
    assert "assertion failed" not in log and "FATAL" not in log
    # Some still made sense and were answered; most were refused, and the
    # log took only the first few of each second.
    lines = log.count("Failed SNMP agent query from : 127.0.0.1.")
    failed = lines - 1 + sum(int(n) for n in re.findall(r"WARNING: (\d+) more failed SNMP agent queries were not", log))
    assert answers > 100 and failed > 1000 and answers + failed > 4500, (answers, failed)
    assert lines < 100


def test_reconfigure_and_shutdown_close_each_socket_once(agent):
    def config(port):
        return agent_config(port, "snmp_outgoing_address 127.0.0.2")

    q, m = agent(config=config)
    log = q.read_log()
    assert f"Accepting SNMP messages on port {m.port}, FD " in log
    assert f"Outgoing SNMP messages on port {m.port}, FD " in log
    # Both sockets read requests; each answers from where it was asked.
    for host in ("127.0.0.1", "127.0.0.2"):
        assert m.get(f"{E}.2.2.0", host=host) == 'STRING: "quarn"'

    # Off: both close and the port is free.
    q.config_lines = [line.replace(f"snmp_port {m.port}", "snmp_port 0") for line in q.config_lines]
    q.write_config()
    offset = q.log_size()
    q.signal(signal.SIGHUP)
    text = q.wait_for_log("Ready to serve requests.", since=offset)
    assert len(re.findall(r"FD \d+ Closing SNMP socket", text)) == 2
    for host in ("127.0.0.1", "127.0.0.2"):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind((host, m.port))

    # Nothing more to close, neither at the next reconfigure nor at the end.
    offset = q.log_size()
    q.signal(signal.SIGHUP)
    q.wait_for_log("Ready to serve requests.", since=offset)
    q.signal(signal.SIGTERM)
    assert q.wait_exit() == 0
    assert "Closing SNMP socket" not in q.read_log(offset)


def test_shutdown_stops_reading_before_it_closes(agent):
    q, m = agent(config=lambda port: agent_config(port, "snmp_outgoing_address 127.0.0.2") +
                 ["shutdown_lifetime 5 seconds"])
    offset = q.log_size()
    q.signal(signal.SIGTERM)
    q.wait_for_log("Closing SNMP socket", since=offset)
    # During the shutdown's wait neither socket takes requests.
    for host in ("127.0.0.1", "127.0.0.2"):
        r = m.run("snmpget", f"{E}.2.2.0", host=host, timeout=1)
        assert r.returncode != 0 and "Timeout" in r.stderr, host
    assert q.wait_exit() == 0
    assert len(re.findall(r"FD \d+ Closing SNMP socket", q.read_log(offset))) == 2
