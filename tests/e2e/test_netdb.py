"""The network measurement database in a running server: the real pinger
(installed set-user-id root, as scripts/run.sh does) and a scripted one, the
state file saved by the hourly event (the clock moved by libfaketime, never
waited for) and read back at start, purging, the exchange body this cache
offers its neighbours, and the closest parent a child picks from its two
parents' exchanges."""

import ctypes
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys

import pytest

from conftest import BUILD_DIR, OPEN_PROXY, curl, free_port, make_cache_tree, movable_clock
from origins import ScriptedServer
from waiting import wait_until

PINGER = os.path.join(BUILD_DIR, "src", "pinger", "pinger")
DEBUG = "debug_options ALL,1 37,3 38,3"


def install_pinger(q):
    """The pinger beside the server, set-user-id root: the server runs its
    children as nobody, and the pinger needs a raw socket."""
    path = os.path.join(q.dir, "pinger")
    shutil.copy(PINGER, path)
    os.chown(path, 0, 0)
    os.chmod(path, 0o4755)
    return path


def netdb_lines(q):
    """{network: line} of the "netdb" report, each with the peer lines below it."""
    page = q.manager_report("netdb")
    assert page.startswith("Network DB Statistics:\nNetwork          recv/sent     RTT  Hops Hostnames\n"), page
    out, last = {}, None
    for line in page.splitlines()[2:]:
        if line.startswith("    "):
            out[last] += "\n" + line
        else:
            last = line.split()[0]
            out[last] = line
    return out


def origin_on(address):
    return ScriptedServer(address=address, port=0,
                          reply=b"HTTP/1.0 200 OK\r\nContent-Length: 3\r\nCache-Control: no-store\r\n\r\nok\n")


def test_real_pinger_measures_each_network_once_per_period(quarn_factory):
    origins = [origin_on("127.0.1.10"), origin_on("127.0.2.10")]
    try:
        q = quarn_factory(config=OPEN_PROXY + [DEBUG])
        q.add_config(f"pinger_program {install_pinger(q)}")
        q.start()
        q.wait_for_log("Pinger socket opened on FD")
        for o in origins:
            assert curl(q, f"http://{o.address}:{o.port}/")[0] == 200
        q.wait_for_log("netdbHandlePingReply: 127.0.2.0; rtt=")
        q.wait_for_log("netdbHandlePingReply: 127.0.1.0; rtt=")
        lines = netdb_lines(q)
        # One echo each, one hop; the round trip is what a real echo took,
        # a few milliseconds on a busy machine.
        for net, host in (("127.0.1.0", "127.0.1.10"), ("127.0.2.0", "127.0.2.10")):
            assert re.fullmatch(rf"{net}\s+1/   1\s+\d+\.\d\s+1\.0 {host}", lines[net]), lines
        # Within netdb_ping_period a second fetch sends no echo.
        # (The echo is decided, and logged, before the fetch is answered.)
        for o in origins:
            assert curl(q, f"http://{o.address}:{o.port}/again")[0] == 200
        assert q.read_log().count("icmpSend: to 127.0.1.10, opcode 3") == 1
        assert "   1/   1" in netdb_lines(q)["127.0.1.0"]
    finally:
        for o in origins:
            o.stop()


def child_named(parent, name):
    """The pid of the child of parent whose command line is name."""
    for pid in os.listdir("/proc"):
        try:
            with open(f"/proc/{pid}/stat", "rb") as f:
                ppid = int(f.read().rsplit(b")", 1)[1].split()[1])
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if ppid == parent and f.read().rstrip(b"\0") == name.encode():
                    return int(pid)
        except (OSError, ValueError, IndexError):
            continue
    raise AssertionError(f"{parent} has no child {name}")


def pinger_syscall(pid):
    """The number of the system call process pid is in, as text."""
    with open(f"/proc/{pid}/syscall") as f:
        return f.read().split()[0]


def hold_descriptor(pid, fd):
    """A copy, in this process, of descriptor fd of process pid."""
    libc = ctypes.CDLL(None, use_errno=True)
    pidfd = os.pidfd_open(pid)
    try:
        copy = libc.syscall(438, pidfd, fd, 0)  # pidfd_getfd
        if copy < 0:
            raise OSError(ctypes.get_errno(), "pidfd_getfd")
        return copy
    finally:
        os.close(pidfd)


def running(pid):
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            return f.read().rsplit(b")", 1)[1].split()[0] != b"Z"
    except OSError:
        return False


def test_pinger_ends_with_a_server_killed_outright(quarn_factory):
    q = quarn_factory(config=OPEN_PROXY + [DEBUG])
    q.add_config(f"pinger_program {install_pinger(q)}")
    q.start()
    server_end = int(re.search(r"Pinger socket opened on FD (\d+)", q.wait_for_log("Pinger socket opened on FD"))[1])
    pinger = child_named(q.pid, "(pinger)")
    # Killed before the pinger has asked to be told (a sanitized program
    # starts slowly on a busy machine), the server would only be missed by a
    # keep-alive, which the held descriptor below keeps from failing: wait
    # until the pinger waits in its loop (pselect6, system call 270).
    wait_until(lambda: pinger_syscall(pinger) == "270", what="the pinger to wait in its loop")
    # The server's end of the channel outlives the server here, as it does
    # in any process that holds a copy: the pinger's keep-alives go on
    # being taken, and only the server's own end tells.
    held = hold_descriptor(q.pid, server_end)
    since = q.log_size()
    try:
        q.proc.kill()  # the server alone, not its process group
        q.proc.wait()
        # Three keep-alive periods would do.
        wait_until(lambda: not running(pinger), what="the pinger to end with its server")
        q.wait_for_log("Pinger exiting.", since=since)
    finally:
        os.close(held)
        if running(pinger):
            os.kill(pinger, signal.SIGKILL)


FAKE_PINGER = """#!/usr/bin/python3
# A scripted pinger: records each request it gets, answers it with replies
# of RTT 0, 10 and 20 ms and one of an opcode the server does not know.
# It ends with the server that started it (its datagram channel would not
# tell), however the server ends.
import ctypes, os, signal, socket, struct
ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
if os.getppid() == 1:
    raise SystemExit(1)
s = socket.socket(fileno=0)
while True:
    req = s.recv(9000)
    if not req:
        continue
    with open(__file__ + ".requests", "ab") as f:
        f.write(struct.pack("=I", len(req)) + req)
    addr = req[:4]
    for opcode, rtt in ((3, 0), (3, 10), (3, 20), (7, 5)):
        s.send(addr + struct.pack("=B3xiii", opcode, rtt, 1, 0))
"""


def test_scripted_pinger_sees_exact_requests_and_its_replies_average(quarn_factory):
    origin = origin_on("127.0.3.10")
    try:
        q = quarn_factory(config=OPEN_PROXY + [DEBUG])
        fake = os.path.join(q.dir, "fake-pinger")
        with open(fake, "w") as f:
            f.write(FAKE_PINGER)
        os.chmod(fake, 0o755)
        q.add_config(f"pinger_program {fake}")
        q.start()
        assert curl(q, f"http://127.0.3.10:{origin.port}/")[0] == 200
        q.wait_for_log("icmpRecv: Bad opcode: 7")
        with open(fake + ".requests", "rb") as f:
            data = f.read()
        (n,) = struct.unpack("=I", data[:4])
        name = b"127.0.3.10"
        assert data[4:4 + n] == socket.inet_aton("127.0.3.10") + b"\x03\0\0\0" + struct.pack("=i", len(name)) + name
        assert re.fullmatch(r"127\.0\.3\.0\s+3/   1\s+10\.3\s+1\.0 127\.0\.3\.10", netdb_lines(q)["127.0.3.0"])
    finally:
        origin.stop()


def test_state_saved_hourly_and_loaded_at_start(quarn_factory):
    q = quarn_factory(config=OPEN_PROXY + [DEBUG])
    move = movable_clock(q)
    fake = os.path.join(q.dir, "fake-pinger")
    with open(fake, "w") as f:
        f.write(FAKE_PINGER)
    os.chmod(fake, 0o755)
    q.add_config(f"pinger_program {fake}")
    origin = origin_on("127.0.4.10")
    try:
        q.start()
        assert curl(q, f"http://127.0.4.10:{origin.port}/")[0] == 200
        q.wait_for_log("icmpRecv: Bad opcode: 7")
        state = os.path.join(q.cache_dir, "netdb_state")
        assert not os.path.exists(state)
        move(5000)  # past the jittered hour (at most 4800 s)
        q.wait_for_log("NETDB state saved; 1 entries")
        with open(state, "rb") as f:
            text = f.read().decode()
        m = re.fullmatch(r"127\.0\.4\.0 1 3    1\.00000   10\.33333 (\d+) (\d+) 127\.0\.4\.10\n", text)
        assert m, text
        # next ping = last use + the 5 minutes of netdb_ping_period
        assert int(m.group(1)) == int(m.group(2)) + 300
    finally:
        origin.stop()
    q.stop()
    q.start()
    q.wait_for_log("NETDB state reloaded; 1 entries")
    assert re.fullmatch(r"127\.0\.4\.0\s+1/   1\s+10\.3\s+1\.0 127\.0\.4\.10", netdb_lines(q)["127.0.4.0"])


def test_a_save_on_a_full_disk_keeps_the_last_state_and_the_server(quarn_factory, small_disk):
    q = quarn_factory(config=OPEN_PROXY + [DEBUG, "pinger_program /nonexistent"])
    move = movable_clock(q)
    q.cache_dir = os.path.join(small_disk.path, "cache")
    make_cache_tree(q.cache_dir)
    q.write_config()
    state = os.path.join(q.cache_dir, "netdb_state")
    text = "198.51.100.0 1 1 3.00000 45.50000 1000 2000 kept.test\n"
    with open(state, "w") as f:
        f.write(text)
    os.chown(state, 65534, 65534)
    q.start()
    q.wait_for_log("NETDB state reloaded; 1 entries")
    # The store's own log sits on the same disk and a failed write to it
    # ends the server: fill the disk only once the rebuild wrote it.
    q.wait_for_log("Completed Validation Procedure")
    small_disk.fill()
    move(5000)  # past the jittered hour (at most 4800 s)
    q.wait_for_log(f"netdbSaveState: {state}: (28) No space left on device")
    with open(state) as f:
        assert f.read() == text
    assert not os.path.exists(state + ".new")
    assert "198.51.100.0" in netdb_lines(q)
    small_disk.make_room()
    move(10000)
    q.wait_for_log("NETDB state saved; 1 entries")


def test_purge_keeps_the_last_used_and_a_moved_name_follows(quarn_factory, tmp_path):
    origin = origin_on("127.0.6.1")
    try:
        q = quarn_factory(config=OPEN_PROXY + [DEBUG, "netdb_high 4", "netdb_low 3", "pinger_program /nonexistent"])
        hosts = os.path.join(q.dir, "hosts")
        with open(hosts, "w") as f:
            f.write("127.0.6.1 h1.test\n")
        q.add_config(f"hosts_file {hosts}")
        with open(os.path.join(q.cache_dir, "netdb_state"), "w") as f:
            for i in range(1, 6):
                f.write(f"10.0.{i}.0 2 2 1.00000 {i}.00000 1000 {1000 + i}{' h1.test' if i == 1 else ''}\n")
        os.chown(os.path.join(q.cache_dir, "netdb_state"), 65534, 65534)
        q.start()
        q.wait_for_log("NETDB state reloaded; 5 entries")
        assert curl(q, f"http://h1.test:{origin.port}/")[0] == 200
        q.wait_for_log("netdbSendPing: h1.test moved from 10.0.1.0 to 127.0.6.0")
        lines = netdb_lines(q)
        # Peer selection asks for the measurements of the fetch's host first,
        # which uses h1.test's old network: it, the one used last before it
        # and the new one remain.
        assert sorted(lines) == ["10.0.1.0", "10.0.5.0", "127.0.6.0"], lines
        assert lines["127.0.6.0"].endswith(" h1.test")
    finally:
        origin.stop()


def test_exchange_body_offers_only_usable_rtts(quarn_factory):
    q = quarn_factory(config=OPEN_PROXY + ["pinger_program /nonexistent"])
    with open(os.path.join(q.cache_dir, "netdb_state"), "w") as f:
        f.write("192.0.2.0 1 1 2.00000 0.00000 1000 2000 zero.test\n"
                "198.51.100.0 1 1 3.00000 45.50000 1000 2000 kept.test\n"
                "203.0.113.0 1 1 4.00000 60001.00000 1000 2000 far.test\n")
    q.start()
    data = q.exchange(b"GET /quarn-internal-dynamic/netdb HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")
    head, _, body = data.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.0 200 OK"), head
    assert body == (b"\x01" + socket.inet_aton("198.51.100.0") + b"\x02" + struct.pack(">I", 45500) +
                    b"\x03" + struct.pack(">I", 3000))


CACHABLE = (b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nCache-Control: max-age=3600\r\n"
            b"Content-Length: 6\r\n\r\ncached")
ORIGIN = "127.0.9.10"


def node_on(quarn_factory, addr, name, *extra, netdb_state=None):
    """A quarn whose HTTP port listens on addr, without a pinger; with
    netdb_state, the text of its state file."""
    q = quarn_factory(name=name, config=OPEN_PROXY + ["pinger_program /nonexistent", *extra])
    q.addr = addr
    base = q.base_config
    q.base_config = lambda: [l.replace("http_port 127.0.0.1:", f"http_port {addr}:") for l in base()]
    q.write_config()
    if netdb_state:
        with open(os.path.join(q.cache_dir, "netdb_state"), "w") as f:
            f.write(netdb_state)
    return q


def parent_line(p, *options):
    return " ".join(["cache_peer", p.addr, "parent", str(p.http_port), "0", "no-query", "no-digest", *options])


def fetched_from(child, url):
    """Fetches url through child; the hierarchy field of its access-log line."""
    status = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-x",
                             f"{child.addr}:{child.http_port}", "--max-time", "20", url],
                            capture_output=True, timeout=30).stdout
    assert status == b"200", url
    path = url.split("/", 3)[3]
    return wait_until(lambda: next((l.split()[8] for l in child.access_lines() if l.split()[6].endswith("/" + path)),
                                   None), what=f"the access-log line for {url}")


def reports_under(q, network):
    return sorted(l.split()[0] for l in netdb_lines(q).get(network, "").splitlines()[1:])


def wait_for_reports(q, network, peers):
    """Waits until exactly these peers' reports are listed under network."""
    wait_until(lambda: reports_under(q, network) == sorted(peers), interval=0.1,
               what=lambda: f"reports of {peers} under {network}, {reports_under(q, network)} there")


def exchanging_child(quarn_factory, parents, *extra):
    """A child of parents whose clock the test moves (the exchanges start
    half a minute after the peers are configured)."""
    child = node_on(quarn_factory, "127.0.0.1", "child", *(parent_line(p, *opts) for p, opts in parents),
                    "debug_options ALL,1 38,3", *extra)
    move = movable_clock(child)
    child.start()
    return child, move


def test_the_closest_parent_is_a_parent_for_the_request(quarn_factory, scripted_server):
    origin = scripted_server(address=ORIGIN, reply=CACHABLE)
    farther = node_on(quarn_factory, "127.0.0.2", "farther",
                      netdb_state=f"127.0.9.0 1 1 2.00000 40.00000 1000 2000 {ORIGIN}\n").start()
    nearer = node_on(quarn_factory, "127.0.0.3", "nearer",
                     netdb_state=f"127.0.9.0 1 1 2.00000 20.00000 1000 2000 {ORIGIN}\n").start()
    # For the origin's host the nearer cache is a sibling: it would answer
    # only what it holds.
    child, move = exchanging_child(quarn_factory, [(farther, []), (nearer, [])],
                                   f"neighbor_type_domain 127.0.0.3 sibling {ORIGIN}")
    move(45)
    wait_for_reports(child, "127.0.9.0", ["127.0.0.2", "127.0.0.3"])
    assert fetched_from(child, f"http://{ORIGIN}:{origin.port}/x") == "CLOSEST_PARENT/127.0.0.2"


def test_neighbours_reports_expire_and_a_reconfigure_drops_those_no_longer_exchanged(quarn_factory,
                                                                                     scripted_server):
    origin = scripted_server(address=ORIGIN, reply=CACHABLE)
    default = node_on(quarn_factory, "127.0.0.2", "default").start()
    near = node_on(quarn_factory, "127.0.0.3", "near",
                   netdb_state=f"127.0.9.0 1 1 2.00000 20.00000 1000 2000 {ORIGIN}\n").start()
    child, move = exchanging_child(quarn_factory, [(default, ["default"]), (near, [])])
    base = f"http://{ORIGIN}:{origin.port}"
    move(45)
    wait_for_reports(child, "127.0.9.0", ["127.0.0.3"])
    assert fetched_from(child, f"{base}/exchanged") == "CLOSEST_PARENT/127.0.0.3"

    def reconfigure(near_options):
        child.config_lines = [parent_line(near, *near_options) if l.startswith("cache_peer 127.0.0.3 ") else l
                              for l in child.config_lines]
        child.write_config()
        since = child.log_size()
        child.signal(signal.SIGHUP)
        child.wait_for_log("Ready to serve requests.", since=since)

    reconfigure(["no-netdb-exchange"])
    assert fetched_from(child, f"{base}/no-longer-exchanged") == "DEFAULT_PARENT/127.0.0.2"
    reconfigure([])
    move(90)
    wait_for_reports(child, "127.0.9.0", ["127.0.0.3"])
    assert fetched_from(child, f"{base}/exchanged-again") == "CLOSEST_PARENT/127.0.0.3"
    # An hour after the report, with no exchange since.
    move(90 + 3600 + 10)
    assert fetched_from(child, f"{base}/an-hour-on") == "DEFAULT_PARENT/127.0.0.2"
