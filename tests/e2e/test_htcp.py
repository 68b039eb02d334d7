"""HTCP between caches: the server side as a configured neighbour sees it
(TST queries answered byte for byte, malformed or unwanted packets dropped,
strangers answered only as icp_access allows), and three quarns on
loopback, a child asking two parents, where what shows is the hierarchy
field of the child's access log and the origin distances it learnt."""

import re
import socket
import struct
import subprocess
import threading
import time

from conftest import OPEN_PROXY, curl, free_port
from waiting import wait_until


def countstr(text):
    data = text.encode() if isinstance(text, str) else text
    return struct.pack(">H", len(data)) + data


def tst_query(msg_id, url, f1=True, opcode=1, extra_length=0, data_length=None, req_hdrs=""):
    op = countstr("GET") + countstr(url) + countstr("1/0") + countstr(req_hdrs)
    length = 8 + len(op) if data_length is None else data_length
    data = struct.pack(">HBBI", length, opcode, 0x40 if f1 else 0, msg_id) + op
    total = 4 + len(data) + 2
    return struct.pack(">HBB", total + extra_length, 0, 0) + data + struct.pack(">H", 2)


def unpack_reply(pkt):
    total, _, _, length, b6, b7, msg_id = struct.unpack(">HBBHBBI", pkt[:12])
    assert total == len(pkt)
    texts, op = [], pkt[12:4 + length]
    while op:
        n = struct.unpack(">H", op[:2])[0]
        texts.append(op[2:2 + n].decode())
        op = op[2 + n:]
    return {"response": b6 >> 4, "opcode": b6 & 0xf, "f1": bool(b7 & 0x40), "rr": bool(b7 & 0x80),
            "msg_id": msg_id, "texts": texts}


def test_tst_queries_of_a_configured_peer(quarn_factory, scripted_server):
    origin = scripted_server(reply=b"HTTP/1.0 200 OK\r\nCache-Control: max-age=3600\r\n"
                                   b"Content-Length: 3\r\n\r\nok\n")
    neighbour = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    neighbour.bind(("127.0.0.1", 0))
    neighbour.settimeout(5)
    stranger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    stranger.bind(("127.0.0.1", 0))
    stranger.settimeout(1)
    htcp_port = free_port(socket.SOCK_DGRAM)
    q = quarn_factory(config=OPEN_PROXY + [
        f"htcp_port {htcp_port}",
        f"cache_peer 127.0.0.1 sibling {free_port()} {neighbour.getsockname()[1]} htcp",
    ]).start()
    server = ("127.0.0.1", htcp_port)
    cached = f"http://127.0.0.1:{origin.port}/cached"
    assert curl(q, cached)[0] == 200

    def ask(pkt, sock=neighbour):
        sock.sendto(pkt, server)
        return sock.recvfrom(8192)[0]

    miss = bytes.fromhex("00 14 00 00 00 0e 11 80 00 00 00 07 00 00 00 00 00 00 00 02")
    assert ask(tst_query(7, "http://127.0.0.1/x")) == miss

    # The request headers a peer sends with its query, as ours do.
    peer_headers = (f"Host: 127.0.0.1:{origin.port}\r\nAccept: */*\r\nVia: 1.0 peer.test (quarn)\r\n"
                    "X-Forwarded-For: 10.0.0.1\r\nCache-Control: max-age=259200\r\n")
    hit = unpack_reply(ask(tst_query(8, cached, req_hdrs=peer_headers)))
    assert (hit["opcode"], hit["response"], hit["f1"], hit["rr"], hit["msg_id"]) == (1, 0, False, True, 8)
    assert hit["texts"][0].startswith("Age: "), hit
    assert "Expires: " in hit["texts"][1], hit
    # No answer is larger than its question: a bare one gets the hit without headers.
    bare = tst_query(9, cached)
    answer = ask(bare)
    assert len(answer) <= len(bare)
    hit = unpack_reply(answer)
    assert (hit["response"], hit["msg_id"], hit["texts"]) == (0, 9, ["", "", ""])

    # Each of these is dropped; the next answered query shows nothing came back in between.
    since = q.log_size()
    size = len(tst_query(11, cached))
    peer_port = neighbour.getsockname()[1]
    dropped = [
        ("no reply wanted", tst_query(10, cached, f1=False), None),
        ("packet length one over", tst_query(11, cached, extra_length=1),
         f"htcpHandle: sz/{size} != htcpHdr.length/{size + 1} from 127.0.0.1:{peer_port}"),
        ("opcode 5", tst_query(12, cached, opcode=5), "opcode 5 out of range"),
        ("CLR", tst_query(13, cached, opcode=4), "htcpHandleData: client 127.0.0.1, CLR not supported"),
        ("data length below its header", tst_query(14, cached, data_length=7), "data length 7 below 8"),
    ]
    for msg_id, (name, pkt, line) in enumerate(dropped, start=100):
        neighbour.sendto(pkt, server)
        assert unpack_reply(ask(tst_query(msg_id, cached)))["msg_id"] == msg_id, name
        if line:
            q.wait_for_log(line, since=since)

    # A sender that is not the configured peer (another port) is refused by
    # the default icp_access, and says so at the level an operator reads.
    since = q.log_size()
    stranger.sendto(tst_query(200, cached), server)
    q.wait_for_log("htcpHandleTstRequest: Access Denied for 127.0.0.1 by all.", since=since)
    # Datagrams are answered in turn: had the stranger's been, its answer would be there first.
    assert unpack_reply(ask(tst_query(201, cached)))["msg_id"] == 201
    stranger.setblocking(False)
    try:
        stranger.recvfrom(8192)
        answered = True
    except BlockingIOError:
        answered = False
    assert not answered


CACHABLE = (b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nCache-Control: max-age=3600\r\n"
            b"Content-Length: 6\r\n\r\ncached")
# The origin's network, as far from each cache as its netdb_state says.
ORIGIN = "127.0.9.10"
LETS_CHILDREN_ASK = ["acl children src 127.0.0.1/255.255.255.255", "icp_access allow children"]
# Twice a loopback RTT of a millisecond would time out a parent under load.
QUERY_TIMEOUT = "icp_query_timeout 5000"


def htcp_node(quarn_factory, addr, name, *extra, netdb_state=None):
    """A quarn whose HTTP, ICP and HTCP listen on addr (a cache sends no
    query of either kind without its ICP socket); with netdb_state, the text
    of its network database's state file."""
    q = quarn_factory(name=name, config=OPEN_PROXY + [f"udp_incoming_address {addr}",
                                                      "pinger_program /nonexistent", *extra])
    q.addr = addr
    q.htcp_port = free_port(socket.SOCK_DGRAM)
    base = q.base_config

    def own_base():
        lines = [l.replace("http_port 127.0.0.1:", f"http_port {addr}:") for l in base()]
        ports = {"icp_port 0": f"icp_port {q.icp_port}", "htcp_port 0": f"htcp_port {q.htcp_port}"}
        return [ports.get(l, l) for l in lines]

    q.base_config = own_base
    q.write_config()
    if netdb_state:
        with open(f"{q.cache_dir}/netdb_state", "w") as f:
            f.write(netdb_state)
    return q


def htcp_parent(p, *options):
    return " ".join(["cache_peer", p.addr, "parent", str(p.http_port), str(p.htcp_port), "htcp", "no-digest",
                     *options])


def fetch(q, url):
    r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-x", f"{q.addr}:{q.http_port}",
                        "--max-time", "20", url], capture_output=True, timeout=30)
    return r.stdout.decode()


def hierarchy_of(q, path):
    """The hierarchy field of the access-log line whose URL ends with path."""
    return wait_until(lambda: next((l.split()[8] for l in q.access_lines() if l.split()[6].endswith(path)), None),
                      what=f"an access-log line for {path}")


def peer_reports(q, network):
    """{peer: (rtt, hops)} under network in q's "netdb" report."""
    page = q.manager_report("netdb")
    m = re.search(rf"^{re.escape(network)} .*\n((?:    .*\n)*)", page, re.M)
    return {} if not m else {l.split()[0]: (float(l.split()[1]), float(l.split()[2]))
                             for l in m.group(1).splitlines()}


def test_a_child_that_icp_access_lets_in_gets_its_parent_hit_and_one_refused_is_logged(quarn_factory,
                                                                                       scripted_server):
    origin = scripted_server(reply=CACHABLE)
    allowing = htcp_node(quarn_factory, "127.0.0.2", "allowing", *LETS_CHILDREN_ASK).start()
    # The stock configuration: icp_access denies everybody.
    denying = htcp_node(quarn_factory, "127.0.0.3", "denying").start()
    url = f"http://127.0.0.1:{origin.port}/held-by-the-allowing-parent"
    assert fetch(allowing, url) == "200"
    child = htcp_node(quarn_factory, "127.0.0.1", "child", htcp_parent(allowing), htcp_parent(denying),
                      "never_direct allow all", QUERY_TIMEOUT)
    child.start()
    child.wait_for_log("Configuring Parent 127.0.0.3/")
    assert fetch(child, url) == "200"
    assert hierarchy_of(child, "/held-by-the-allowing-parent") == "PARENT_HIT/127.0.0.2"
    denying.wait_for_log("htcpHandleTstRequest: Access Denied for 127.0.0.1 by all.")
    assert origin.connections == 1


def test_a_child_learns_the_origin_distance_from_a_parent_hit_and_then_goes_to_that_parent_unasked(
        quarn_factory, scripted_server):
    origin = scripted_server(address=ORIGIN, reply=CACHABLE)
    first = htcp_node(quarn_factory, "127.0.0.2", "first", *LETS_CHILDREN_ASK)
    near = htcp_node(quarn_factory, "127.0.0.3", "near", *LETS_CHILDREN_ASK,
                     netdb_state=f"127.0.9.0 3 3 4.00000 30.40000 1000 2000 {ORIGIN}\n")
    first.start()
    near.start()
    base = f"http://{ORIGIN}:{origin.port}"
    assert fetch(near, f"{base}/held-near") == "200"

    # The text a hit carries, as a neighbour allowed by icp_access reads it.
    # The query carries request headers as a child's does: an answer is never
    # larger than its question, and a bare one would get a hit without them.
    child_headers = (f"Host: {ORIGIN}:{origin.port}\r\nAccept: */*\r\nVia: 1.0 child.test (quarn)\r\n"
                     "X-Forwarded-For: 10.0.0.1\r\nCache-Control: max-age=259200\r\n")
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        s.settimeout(10)
        s.sendto(tst_query(1, f"{base}/held-near", req_hdrs=child_headers), (near.addr, near.htcp_port))
        hit = unpack_reply(s.recvfrom(8192)[0])
    assert hit["response"] == 0
    assert hit["texts"][2] == f"Cache-to-Origin: {ORIGIN} 1 0.030000 4\r\n"

    child = htcp_node(quarn_factory, "127.0.0.1", "child", htcp_parent(first), htcp_parent(near), "query_icmp on",
                      QUERY_TIMEOUT)
    child.start()
    child.wait_for_log("Configuring Parent 127.0.0.3/")
    # A fetch from the origin's host makes the child know it (it measures
    # nothing itself: it has no pinger).
    assert fetch(child, f"{base}/first-look") == "200"
    assert hierarchy_of(child, "/first-look").startswith("FIRST_PARENT_MISS/")
    assert fetch(child, f"{base}/held-near") == "200"
    assert hierarchy_of(child, "/held-near") == "PARENT_HIT/127.0.0.3"
    assert peer_reports(child, "127.0.9.0") == {"127.0.0.3": (30.0, 4.0)}
    # The first parent is the first one up, but the near one is closer.
    assert fetch(child, f"{base}/next") == "200"
    assert hierarchy_of(child, "/next") == "CLOSEST_PARENT/127.0.0.3"


class ScriptedHtcpParent:
    """Answers every HTCP TST query on address (a port of its own) with a
    miss whose cache headers are cache_hdrs, `delay` seconds later."""

    def __init__(self, address, cache_hdrs, delay=0.0):
        self.cache_hdrs, self.delay = cache_hdrs, delay
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((address, 0))
        self.port = self.sock.getsockname()[1]
        self.queries = 0
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                data, sender = self.sock.recvfrom(8192)
            except OSError:
                return
            self.queries += 1
            msg_id = struct.unpack(">I", data[8:12])[0]
            op = countstr("") + countstr("") + countstr(self.cache_hdrs)
            body = struct.pack(">HBBI", 8 + len(op), 0x11, 0x80, msg_id) + op
            time.sleep(self.delay)
            try:
                self.sock.sendto(struct.pack(">HBB", 4 + len(body) + 2, 0, 0) + body + struct.pack(">H", 2), sender)
            except OSError:
                return

    def stop(self):
        self.sock.close()


def test_a_parent_miss_that_reports_the_nearer_origin_wins_over_the_faster_one(quarn_factory, scripted_server):
    http_sides = [scripted_server(address=a, reply=CACHABLE) for a in ("127.0.0.4", "127.0.0.5")]
    fast = ScriptedHtcpParent("127.0.0.4", f"Cache-to-Origin: {ORIGIN} 2 0.080000 5\r\n")
    slow = ScriptedHtcpParent("127.0.0.5", f"Cache-to-Origin: {ORIGIN} 2 0.030000 4\r\n", delay=0.3)
    try:
        child = htcp_node(quarn_factory, "127.0.0.1", "child",
                          *(f"cache_peer {p} parent {h.port} {s.port} htcp no-digest"
                            for p, h, s in (("127.0.0.4", http_sides[0], fast), ("127.0.0.5", http_sides[1], slow))),
                          "query_icmp on", QUERY_TIMEOUT)
        child.start()
        child.wait_for_log("Configuring Parent 127.0.0.5/")
        base = f"http://{ORIGIN}:80"
        assert fetch(child, f"{base}/one") == "200"
        assert hierarchy_of(child, "/one") == "CLOSEST_PARENT_MISS/127.0.0.5"
        # Now that the child knows the origin's host, it keeps what both reported.
        assert fetch(child, f"{base}/two") == "200"
        assert peer_reports(child, "127.0.9.0") == {"127.0.0.5": (30.0, 4.0), "127.0.0.4": (80.0, 5.0)}
        assert fetch(child, f"{base}/three") == "200"
        assert hierarchy_of(child, "/three") == "CLOSEST_PARENT/127.0.0.5"
        assert (fast.queries, slow.queries) == (2, 2)
    finally:
        fast.stop()
        slow.stop()
