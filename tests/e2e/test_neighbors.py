"""Misses through neighbour caches: two or three quarns on loopback, each on
its own 127.0.0.x with HTTP and ICP there, and scripted ICP peers. What
shows is the hierarchy field of A's access log (how the source was chosen),
the queries the peers received, and the dead/revived lines of cache.log."""

import os
import re
import signal
import socket
import subprocess
import threading

import pytest

from conftest import movable_clock
from icp_peer import ICP_DENIED, ICP_HIT, ICP_MISS, ScriptedIcpPeer, icp_message, icp_parse
from origins import ScriptedServer
from waiting import wait_until

CACHABLE = (b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nCache-Control: max-age=3600\r\n"
            b"Content-Length: 6\r\n\r\ncached")


def node(quarn_factory, addr, name, *extra):
    """A quarn whose HTTP and ICP listen on addr, answering ICP to loopback."""
    q = quarn_factory(name=name, config=["dns_nameservers 127.0.0.1", "acl all src 0/0", "http_access allow all",
                                         "acl loop src 127.0.0.0/255.0.0.0", "icp_access allow loop",
                                         f"udp_incoming_address {addr}", *extra])
    q.addr = addr
    base = q.base_config

    def own_base():
        lines = [l.replace("http_port 127.0.0.1:", f"http_port {addr}:") for l in base()]
        lines = [f"icp_port {q.icp_port}" if l == "icp_port 0" else l for l in lines]
        return [f"visible_hostname {name}.test" if l.startswith("visible_hostname") else l for l in lines]

    q.base_config = own_base
    q.write_config()
    return q


def peer_line(p, kind, *options, digest=False):
    """A cache_peer line for quarn p. Without digest its digest is not used: a
    small digest's chance hit would pick the peer before any query is sent."""
    return " ".join(["cache_peer", p.addr, kind, str(p.http_port), str(p.icp_port), *options,
                     *([] if digest else ["no-digest"])])


def fetch(q, url, *args):
    """curl through q: the status code as text."""
    r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-x", f"{q.addr}:{q.http_port}",
                        "--max-time", "20", *args, url], capture_output=True, timeout=30)
    return r.stdout.decode()


def access(q, count=1):
    """The access-log lines (split) once there are count of them."""
    return [l.split() for l in q.access_lines(count)]


def http_lines(q, count=1):
    return [l for l in access(q, count) if l[5] != "ICP_QUERY"]


def hierarchy_of(q, path):
    """The hierarchy field of the access-log line whose URL ends with path."""
    return wait_until(lambda: next((l[8] for l in access(q, 0) if l[6].endswith(path)), None),
                      what=f"an access-log line for {path}")


@pytest.fixture
def origin(scripted_server):
    return scripted_server(reply=CACHABLE)


def test_a_sibling_hit_is_fetched_from_the_sibling_and_a_parent_miss_from_the_faster_parent(quarn_factory, origin):
    b = node(quarn_factory, "127.0.0.2", "b")
    c = node(quarn_factory, "127.0.0.3", "c")
    b.start()
    c.start()
    slow = ScriptedIcpPeer(address="127.0.0.4", answer=lambda op, url: ICP_MISS, delay=0.3)
    try:
        a = node(quarn_factory, "127.0.0.1", "a", peer_line(b, "parent"), peer_line(c, "sibling"),
                 f"cache_peer 127.0.0.4 parent 1 {slow.port}",
                 # Loopback RTTs of a millisecond would make the computed wait
                 # shorter than the scripted parent's delay.
                 "icp_query_timeout 2000")
        a.start()
        a.wait_for_log("Configuring Sibling 127.0.0.3/")
        on_c = f"http://127.0.0.1:{origin.port}/on-c"
        assert fetch(c, on_c) == "200"
        assert fetch(a, on_c) == "200"
        assert http_lines(a)[0][8] == "SIBLING_HIT/127.0.0.3"
        c_lines = access(c, 3)
        c_tags = [l[3].split("/")[0] for l in c_lines]
        assert c_tags[:2] == ["TCP_MISS", "UDP_HIT"] and c_tags[2] in ("TCP_HIT", "TCP_MEM_HIT"), c_tags
        # Nobody has it: B answers first, the scripted parent 300 ms later.
        elsewhere = f"http://127.0.0.1:{origin.port}/elsewhere"
        assert fetch(a, elsewhere) == "200"
        assert hierarchy_of(a, "/elsewhere") == "FIRST_PARENT_MISS/127.0.0.2"
        assert len(slow.queries) == 2
    finally:
        slow.stop()


PARENT_CHOICES = [
    # name, options of B, options of C, more lines for A, hierarchy fields of three requests
    ("default", ["no-query", "default"], ["no-query"], [], ["DEFAULT_PARENT/127.0.0.2"] * 3),
    ("round-robin", ["no-query", "round-robin"], ["no-query", "round-robin"], [],
     ["ROUNDROBIN_PARENT/127.0.0.3", "ROUNDROBIN_PARENT/127.0.0.2", "ROUNDROBIN_PARENT/127.0.0.3"]),
    ("first-up", ["no-query"], ["no-query"], [], ["FIRST_UP_PARENT/127.0.0.2"] * 3),
    ("domain excluded", ["no-query"], ["no-query"], ["cache_peer_domain 127.0.0.2 !127.0.0.1"],
     ["FIRST_UP_PARENT/127.0.0.3"] * 3),
    ("peer access denied", ["no-query"], ["no-query"],
     ["acl to_origin dst 127.0.0.1/255.255.255.255", "cache_peer_access 127.0.0.2 deny to_origin"],
     ["FIRST_UP_PARENT/127.0.0.3"] * 3),
    ("prefer direct", ["no-query", "default"], ["no-query"], ["prefer_direct on"], ["DIRECT/127.0.0.1"] * 3),
    ("never direct", ["no-query"], ["no-query"], ["never_direct allow all"], ["FIRST_UP_PARENT/127.0.0.2"] * 3),
]


@pytest.mark.parametrize("name,b_opts,c_opts,extra,expected", PARENT_CHOICES, ids=[c[0] for c in PARENT_CHOICES])
def test_parent_choice_without_queries(quarn_factory, origin, name, b_opts, c_opts, extra, expected):
    b = node(quarn_factory, "127.0.0.2", "b")
    c = node(quarn_factory, "127.0.0.3", "c")
    b.start()
    c.start()
    a = node(quarn_factory, "127.0.0.1", "a", peer_line(b, "parent", *b_opts), peer_line(c, "parent", *c_opts),
             *extra)
    a.start()
    a.wait_for_log("Configuring Parent 127.0.0.3/")
    for i in range(3):
        assert fetch(a, f"http://127.0.0.1:{origin.port}/{name.replace(' ', '-')}/{i}") == "200"
    assert [l[8] for l in http_lines(a, 3)] == expected


def test_always_direct_goes_direct_without_asking_a_peer(quarn_factory, origin):
    parent = ScriptedIcpPeer(address="127.0.0.4", answer=lambda op, url: ICP_HIT)
    try:
        a = node(quarn_factory, "127.0.0.1", "a", f"cache_peer 127.0.0.4 parent 1 {parent.port}",
                 "acl direct_path urlpath_regex ^/direct", "always_direct allow direct_path",
                 "never_direct allow all")
        a.start()
        a.wait_for_log("Configuring Parent 127.0.0.4/")
        assert fetch(a, f"http://127.0.0.1:{origin.port}/direct") == "200"
        assert http_lines(a)[0][8] == "DIRECT/127.0.0.1"
        assert parent.queries == []
    finally:
        parent.stop()


def test_never_direct_with_no_parent_up_fails_to_select_a_source(quarn_factory, origin):
    a = node(quarn_factory, "127.0.0.1", "a", "cache_peer unresolvable.invalid parent 3128 0 no-query",
             "never_direct allow all")
    a.start()
    r = subprocess.run(["curl", "-s", "-i", "-x", f"127.0.0.1:{a.http_port}", "--max-time", "20",
                        f"http://127.0.0.1:{origin.port}/x"], capture_output=True, timeout=30)
    assert b"ERR_CANNOT_FORWARD" in r.stdout
    assert http_lines(a)[0][3] == "TCP_MISS/503"
    log = a.wait_for_log("Failed to select source for")
    assert "   never_direct = 1" in log
    assert origin.connections == 0


def test_requests_that_must_not_ask_siblings_go_direct(quarn_factory, origin):
    sib = ScriptedIcpPeer(address="127.0.0.4", answer=lambda op, url: ICP_HIT)
    try:
        a = node(quarn_factory, "127.0.0.1", "a", f"cache_peer 127.0.0.4 sibling 1 {sib.port}",
                 "hierarchy_stoplist cgi-bin")
        a.start()
        a.wait_for_log("Configuring Sibling 127.0.0.4/")
        base = f"http://127.0.0.1:{origin.port}"
        assert fetch(a, base + "/cgi-bin/x") == "200"
        own_via = re.search(rb"\r\nVia: ([^\r]*)\r\n", origin.received[-1].head).group(1).decode()
        assert fetch(a, base + "/reload", "-H", "Pragma: no-cache") == "200"
        assert fetch(a, base + "/looped", "-H", f"Via: {own_via}") == "200"
        assert sib.queries == []
        assert all(l[8].startswith("DIRECT/") for l in http_lines(a, 3))
    finally:
        sib.stop()


def test_a_silent_peer_times_out_and_a_stranger_reply_is_ignored(quarn_factory, origin, scripted_server):
    # The silent parent's HTTP side is a scripted proxy that answers anything.
    proxy = scripted_server(address="127.0.0.4", reply=CACHABLE)
    stranger_seen = []

    def answer(op, url):
        stranger_seen.append(url)
        return None

    silent = ScriptedIcpPeer(address="127.0.0.4", answer=answer)
    try:
        a = node(quarn_factory, "127.0.0.1", "a", f"cache_peer 127.0.0.4 parent {proxy.port} {silent.port}",
                 "icp_query_timeout 1500")
        a.start()
        a.wait_for_log("Configuring Parent 127.0.0.4/")
        url = f"http://127.0.0.1:{origin.port}/silent"
        proc = subprocess.Popen(["curl", "-s", "-o", "/dev/null", "-x", f"127.0.0.1:{a.http_port}",
                                 "--max-time", "20", url])
        wait_until(lambda: silent.queries, what="the query")
        reqnum, qurl, _ = silent.queries[0]
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind(("127.0.0.9", 0))
            s.sendto(icp_message(ICP_HIT, qurl, reqnum=reqnum), ("127.0.0.1", a.icp_port))
        proc.wait(30)
        line = http_lines(a)[0]
        assert line[8] == "TIMEOUT_FIRST_UP_PARENT/127.0.0.4"
        a.wait_for_log("WARNING: Ignored 1 replies from non-peer 127.0.0.9")
        report = a.manager_report("non_peers")
        assert "Non-Peer   : 127.0.0.9/0/" in report
        assert "ICP_HIT :        1 " in report
    finally:
        silent.stop()


def test_a_killed_parent_is_dead_after_ten_failed_connects_and_revives_when_back(quarn_factory, origin):
    b = node(quarn_factory, "127.0.0.2", "b")
    b.start()
    a = node(quarn_factory, "127.0.0.1", "a", peer_line(b, "parent", "no-query"), "peer_connect_timeout 2 seconds")
    a.start()
    a.wait_for_log("Configuring Parent 127.0.0.2/")
    b.stop()
    for i in range(10):
        fetch(a, f"http://127.0.0.1:{origin.port}/while-dead/{i}")
    a.wait_for_log(f"Detected DEAD Parent: 127.0.0.2/{b.http_port}/{b.icp_port}")
    report = a.manager_report("server_list")
    assert "Status     : Down" in report
    assert "Last failed connect() at: " in report
    b.start()
    tries = iter(range(1000))
    wait_until(lambda: fetch(a, f"http://127.0.0.1:{origin.port}/revived/{next(tries)}") and
               "Detected REVIVED Parent" in a.read_log(), interval=0.2, what="the parent to revive")
    a.wait_for_log(f"Detected REVIVED Parent: 127.0.0.2/{b.http_port}/{b.icp_port}")
    assert fetch(a, f"http://127.0.0.1:{origin.port}/after") == "200"
    assert hierarchy_of(a, "/after") == "FIRST_UP_PARENT/127.0.0.2"


def test_a_peer_that_is_this_cache_is_dropped_and_the_report_masks_logins(quarn_factory):
    a = node(quarn_factory, "127.0.0.1", "a")
    a.add_config(f"cache_peer a.test parent {a.http_port} 0 no-query",
                 "cache_peer 127.0.0.2 parent 3128 3130 proxy-only login=user:secret round-robin",
                 "cache_peer_domain 127.0.0.2 !example.com")
    a.start()
    log = a.wait_for_log("Ignoring Parent a.test/")
    assert "WARNING: Peer looks like this host" in log
    report = a.manager_report("server_list")
    assert "a.test" not in report
    assert "\nParent     : 127.0.0.2/3128/3130\n" in report
    assert "Flags      : proxy-only round-robin login=user:" in report
    assert "secret" not in report
    assert "DOMAIN LIST: !example.com \n" in report
    assert "keep-alive ratio: 0%\n" in report
    assert a.manager_report("non_peers") == "There are no neighbors installed.\n"


def test_a_stopped_parent_dies_by_dead_peer_timeout_and_revives_on_its_first_reply(quarn_factory, origin):
    b = node(quarn_factory, "127.0.0.2", "b")
    b.start()
    a = node(quarn_factory, "127.0.0.1", "a", peer_line(b, "parent"), "dead_peer_timeout 2 seconds",
             "icp_query_timeout 500")
    move = movable_clock(a)
    a.start()
    a.wait_for_log("Configuring Parent 127.0.0.2/")
    base = f"http://127.0.0.1:{origin.port}"
    assert fetch(a, base + "/first") == "200"
    assert http_lines(a)[0][8] == "FIRST_PARENT_MISS/127.0.0.2"
    b.signal(signal.SIGSTOP)
    try:
        # Unanswered: the query goes out, the fetch through B hangs.
        fetch(a, base + "/unanswered", "--max-time", "2")
        move(3)  # past dead_peer_timeout since the query went out
        assert fetch(a, base + "/after-timeout") == "200"
        a.wait_for_log(f"Detected DEAD Parent: 127.0.0.2/{b.http_port}/{b.icp_port}")
        assert hierarchy_of(a, "/after-timeout") == "DIRECT/127.0.0.1"
    finally:
        b.signal(signal.SIGCONT)
    a.wait_for_log(f"Detected REVIVED Parent: 127.0.0.2/{b.http_port}/{b.icp_port}")
    assert fetch(a, base + "/revived") == "200"
    assert hierarchy_of(a, "/revived") == "FIRST_PARENT_MISS/127.0.0.2"


def test_a_parent_denying_nearly_every_query_is_removed(quarn_factory, origin, scripted_server):
    proxy = scripted_server(address="127.0.0.4", reply=CACHABLE)
    answered = []

    def answer(op, url):
        answered.append(url)
        return ICP_MISS if len(answered) <= 4 else ICP_DENIED

    denying = ScriptedIcpPeer(address="127.0.0.4", answer=answer)
    try:
        a = node(quarn_factory, "127.0.0.1", "a", f"cache_peer 127.0.0.4 parent {proxy.port} {denying.port}",
                 "icp_query_timeout 50")
        a.start()
        a.wait_for_log("Configuring Parent 127.0.0.4/")
        urls = [f"http://127.0.0.1:{origin.port}/d/{i}" for i in range(101)]
        subprocess.run(["curl", "-s", "-o", "/dev/null", "-x", f"127.0.0.1:{a.http_port}", *urls], timeout=120)
        log = a.wait_for_log("Disabling '127.0.0.4', please check your configuration.")
        assert "95% of replies from '127.0.0.4' are UDP_DENIED" in log
        assert len(answered) == 101
        assert a.manager_report("server_list") == "There are no neighbors installed.\n"
        assert fetch(a, f"http://127.0.0.1:{origin.port}/d/after") == "200"
        assert hierarchy_of(a, "/d/after") == "DIRECT/127.0.0.1"
        assert len(answered) == 101
    finally:
        denying.stop()


def test_a_reconfigure_while_queries_are_out_leaves_the_request_served(quarn_factory, origin, scripted_server):
    proxy = scripted_server(address="127.0.0.4", reply=CACHABLE)
    silent = ScriptedIcpPeer(address="127.0.0.4", answer=lambda op, url: None)
    try:
        a = node(quarn_factory, "127.0.0.1", "a", f"cache_peer 127.0.0.4 parent {proxy.port} {silent.port}",
                 "icp_query_timeout 1500")
        a.start()
        a.wait_for_log("Configuring Parent 127.0.0.4/")
        proc = subprocess.Popen(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-x",
                                 f"127.0.0.1:{a.http_port}", "--max-time", "20",
                                 f"http://127.0.0.1:{origin.port}/mid-query"], stdout=subprocess.PIPE)
        wait_until(lambda: silent.queries, what="the query")
        a.signal(signal.SIGHUP)
        out, _ = proc.communicate(timeout=30)
        assert out == b"200"
        a.wait_for_log("Reconfiguring Quarn Cache")
        assert a.running()
        assert http_lines(a)[0][8].endswith("/127.0.0.4")
    finally:
        silent.stop()


def in_own_network(body):
    """Runs body() in a child process inside a network namespace of its own,
    whose loopback carries multicast; fails when body raised."""
    import ctypes
    import traceback
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            if ctypes.CDLL(None, use_errno=True).unshare(0x40000000) != 0:  # CLONE_NEWNET
                raise OSError(ctypes.get_errno(), "unshare")
            subprocess.run(["ip", "link", "set", "lo", "up", "multicast", "on"], check=True)
            subprocess.run(["ip", "route", "add", "224.0.0.0/4", "dev", "lo"], check=True)
            body()
            code = 0
        except BaseException:
            traceback.print_exc()
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0


GROUP = "224.0.14.1"


def test_a_multicast_group_is_counted_and_a_member_hit_needs_no_time_out(quarn_factory):
    def body():
        origin = ScriptedServer(reply=CACHABLE)
        b = node(quarn_factory, "127.0.0.1", "b", "udp_incoming_address 0.0.0.0", f"mcast_groups {GROUP}")
        b.start()
        # A second member: joins the group on B's port, answers from its own
        # address and that same port (which is how A knows its members).
        port = b.icp_port
        listen = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        listen.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listen.bind((GROUP, port))
        listen.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                          socket.inet_aton(GROUP) + socket.inet_aton("0.0.0.0"))
        answer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        answer.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        answer.bind(("127.0.0.5", port))

        def serve():
            while True:
                try:
                    data, sender = listen.recvfrom(65535)
                except OSError:
                    return
                fields = icp_parse(data)
                answer.sendto(icp_message(ICP_MISS, fields[6], reqnum=fields[3]), sender)

        threading.Thread(target=serve, daemon=True).start()
        a = None
        try:
            a = node(quarn_factory, "127.0.0.2", "a", f"cache_peer {GROUP} multicast {b.http_port} {port} ttl=1",
                     f"cache_peer 127.0.0.1 parent {b.http_port} {port} multicast-responder",
                     f"cache_peer 127.0.0.5 parent 1 {port} multicast-responder",
                     "mcast_icp_query_timeout 1000")
            a.start()
            url = f"http://127.0.0.1:{origin.port}/grouped"
            assert fetch(b, url) == "200"
            log = a.wait_for_log(f"Group {GROUP}: 2 replies,")
            assert re.search(rf"Group {GROUP}: 2 replies,  2\.0 average, RTT \d+", log), log
            assert fetch(a, url) == "200"
            assert http_lines(a)[0][8] == "PARENT_HIT/127.0.0.1"
        finally:
            listen.close()
            answer.close()
            for q in (a, b):
                if q:
                    q.stop()
            origin.stop()

    in_own_network(body)


@pytest.mark.parametrize("options,only_if_cached", [([], True), (["allow-miss"], False)], ids=["plain", "allow-miss"])
def test_a_sibling_is_asked_only_for_what_it_holds_unless_allowed_to_miss(quarn_factory, origin, scripted_server,
                                                                          options, only_if_cached):
    http_side = scripted_server(address="127.0.0.4", reply=CACHABLE)
    sib = ScriptedIcpPeer(address="127.0.0.4", answer=lambda op, url: ICP_HIT)
    try:
        a = node(quarn_factory, "127.0.0.1", "a",
                 " ".join(["cache_peer 127.0.0.4 sibling", str(http_side.port), str(sib.port), *options]))
        a.start()
        a.wait_for_log("Configuring Sibling 127.0.0.4/")
        assert fetch(a, f"http://127.0.0.1:{origin.port}/sib") == "200"
        assert http_lines(a)[0][8] == "SIBLING_HIT/127.0.0.4"
        # The sibling also gets asked for its digest; only the request matters here.
        head = next(r.head for r in http_side.received if b"/sib " in r.head).lower()
        assert (b"only-if-cached" in head) == only_if_cached
    finally:
        sib.stop()


def test_a_parent_on_the_echo_port_is_sent_decho_and_its_echo_counts_as_a_miss(quarn_factory, origin,
                                                                                scripted_server):
    http_side = scripted_server(address="127.0.0.4", reply=CACHABLE)
    echo = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    # The port is fixed: an echo socket of an earlier run may still be
    # going away.
    wait_until(lambda: echo.bind(("127.0.0.4", 7)) or True, ignore=(OSError,), interval=0.1,
               what="port 7 of 127.0.0.4 to be free")
    echo.settimeout(0.2)  # a blocked receive would keep the port after close
    echoed = []
    done = threading.Event()

    def serve():
        while not done.is_set():
            try:
                data, sender = echo.recvfrom(65535)
            except socket.timeout:
                continue
            except OSError:
                return
            echoed.append(data[0])
            echo.sendto(data, sender)

    threading.Thread(target=serve, daemon=True).start()
    try:
        # A loaded machine may take seconds to pass the echo on: the wait
        # for it must not run out first.
        a = node(quarn_factory, "127.0.0.1", "a", f"cache_peer 127.0.0.4 parent {http_side.port} 7",
                 "icp_query_timeout 10000")
        a.start()
        a.wait_for_log("Configuring Parent 127.0.0.4/")
        assert fetch(a, f"http://127.0.0.1:{origin.port}/echoed") == "200"
        assert echoed == [11]  # ICP_DECHO
        assert http_lines(a)[0][8] == "FIRST_PARENT_MISS/127.0.0.4"
    finally:
        done.set()
        echo.close()


def test_request_number_zero_turns_private_keys_off_only_from_a_configured_peer(quarn_factory):
    configured = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    configured.bind(("127.0.0.4", 0))
    stranger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    stranger.bind(("127.0.0.9", 0))
    try:
        a = node(quarn_factory, "127.0.0.1", "a", f"cache_peer 127.0.0.4 parent 1 {configured.getsockname()[1]}")
        a.start()
        a.wait_for_log("Configuring Parent 127.0.0.4/")
        target = ("127.0.0.1", a.icp_port)
        stranger.sendto(icp_message(ICP_MISS, b"http://example.com/", reqnum=0), target)
        stranger.sendto(icp_message(10, b"http://example.com/", reqnum=3), target)  # ICP_SECHO: not ours to get
        a.wait_for_log("icpHandleIcpV2: UNKNOWN OPCODE: 10 from 127.0.0.9")
        assert "returned reqnum = 0" not in a.read_log()
        configured.sendto(icp_message(ICP_MISS, b"http://example.com/", reqnum=0), target)
        log = a.wait_for_log("icpHandleIcpV2: Disabling use of private keys")
        assert "icpHandleIcpV2: Neighbor 127.0.0.4 returned reqnum = 0" in log
    finally:
        configured.close()
        stranger.close()

