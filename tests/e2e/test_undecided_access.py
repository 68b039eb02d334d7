"""A check that cannot decide, in every list that takes ACL names: X is an
external ACL whose only program is busy with two stalled lookups ("busy"),
or whose program dies on the lookup ("dead"), in the four forms of a line
(allow X, allow !X, deny X, deny !X), each followed by the opposite
catch-all. Every cell of a list takes the answer that keeps the list's rule
in force: http_access, http_reply_access, icp_access (ICP and HTCP),
miss_access, snmp_access and cache_peer_access deny; no_cache caches
nothing; redirector_access asks the redirector; never_direct goes through
the parent; delay_access puts the request into the pool; always_direct does
not force it direct.

One server per list holds its eight cells: an element before X on each of
the cell's two lines (a request header, the queried URL, the SNMP
community) picks the cell, so X is asked for that cell's request only. In a
list that never waits for a lookup the dead cells come after a request that
made the program die on the same key: the failure must not be taken for an
answer."""

import collections
import os
import re
import socket
import subprocess

import pytest

from conftest import free_port, split_reply
from icp_peer import ICP_DENIED, ICP_QUERY, icp_ask, icp_message
from origins import ScriptedServer
from test_htcp import tst_query, unpack_reply
from waiting import wait_until

FORMS = [("allow", ""), ("allow", "!"), ("deny", ""), ("deny", "!")]
OPPOSITE = {"allow": "deny", "deny": "allow"}
CELLS = [(verb, neg, mode) for mode in ("busy", "dead") for verb, neg in FORMS]

# Never answers: with one process, the second stalled lookup fills the queue.
BUSY = "#!/bin/sh\nexec cat >/dev/null\n"
# Dies on the first line it is given.
DEAD = "#!/bin/sh\nread line\nexit 0\n"
# Sends /cell-NAME to /rewritten-NAME.
REDIRECTOR = "#!/bin/sh\nwhile read url rest; do echo \"$url\" | sed 's,/cell-,/rewritten-,'; done\n"

CACHABLE = (b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nCache-Control: max-age=3600\r\n"
            b"Content-Length: 6\r\n\r\norigin")


def cell_name(verb, neg, mode):
    return f"{verb}{'-not' if neg else ''}-{mode}"


def cell_acl(verb, neg, mode):
    return "c_" + cell_name(verb, neg, mode).replace("-", "_")


def cell_source(lst, index):
    # Delay cells come each from an address of its own, whose bucket in
    # the class-2 pool shows that the request went into the pool.
    return f"127.0.0.{10 + index}" if lst == "delay_access" else "127.0.0.1"


def fetch(q, origin, name, source="127.0.0.1", cell=True):
    args = ["curl", "-s", "-i", "--max-time", "30", "--interface", source, "-x", f"http://127.0.0.1:{q.http_port}"]
    if cell:
        args += ["-H", f"X-Cell: {name}"]
    out = subprocess.run(args + [f"http://127.0.0.1:{origin.port}/cell-{name}"], capture_output=True,
                         timeout=60).stdout
    return split_reply(out)[0]


def got(server, path):
    """How many requests for path server received (an origin's or a proxy
    parent's request line alike)."""
    return sum(1 for r in server.received if re.search(rb"^\S+ \S*" + re.escape(path.encode()) + rb" ", r.head))


def ber(tag, body):
    n = len(body)
    size = bytes([n]) if n < 128 else bytes([0x81, n])
    return bytes([tag]) + size + body


def snmp_get(community):
    """A version-1 GetRequest of sysDescr.0."""
    varbind = ber(0x30, ber(0x06, bytes([0x2b, 6, 1, 2, 1, 1, 1, 0])) + ber(0x05, b""))
    pdu = ber(0xa0, ber(0x02, b"\x01") + ber(0x02, b"\x00") + ber(0x02, b"\x00") + ber(0x30, varbind))
    return ber(0x30, ber(0x02, b"\x00") + ber(0x04, community.encode()) + pdu)


def refused_before_control(sock, target, query, control, is_control):
    """Datagrams are handled in turn: when the first answer after query and
    then control is control's, query got none."""
    sock.sendto(query, target)
    sock.sendto(control, target)
    first = sock.recvfrom(65535)[0]
    return "refused" if is_control(first) else "answered"


# ---- what each list does with a cell's request ---------------------------------

def probe_status(env, name, source):
    return f"status {fetch(env.q, env.origin, name, source)}"


def probe_cached(env, name, source):
    assert fetch(env.q, env.origin, name, source) == 200
    # The same URL again without the cell's header, which no_cache allows
    # to come from the cache.
    assert fetch(env.q, env.origin, name, source, cell=False) == 200
    return "not cached" if got(env.origin, f"/cell-{name}") == 2 else "cached"


def probe_redirected(env, name, source):
    assert fetch(env.q, env.origin, name, source) == 200
    return "redirected" if got(env.origin, f"/rewritten-{name}") else "not redirected"


def probe_route(env, name, source):
    assert fetch(env.q, env.origin, name, source) == 200
    return {(1, 0): "parent", (0, 1): "direct"}.get(
        (got(env.parent, f"/cell-{name}"), got(env.origin, f"/cell-{name}")), "both or neither")


def probe_pool(env, name, source):
    assert fetch(env.q, env.origin, name, source) == 200
    report = env.q.manager_report("delay")
    current = re.search(r"Individual:\n.*?Current: ([^\n]*)", report, re.S).group(1)
    host = source.rsplit(".", 1)[1]
    return "pooled" if re.search(rf"(^| ){host}:", current) else "not pooled"


def probe_queries(env, name, source):
    target = ("127.0.0.1", env.q.icp_port)
    reply = icp_ask(target, icp_message(ICP_QUERY, f"http://127.0.0.1:1/cell-{name}".encode(), reqnum=1), timeout=30)
    icp = "denied" if reply and reply[0] == ICP_DENIED else f"answered {reply and reply[0]}"
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        s.settimeout(30)
        htcp = refused_before_control(s, ("127.0.0.1", env.htcp_port), tst_query(1, f"http://127.0.0.1:1/cell-{name}"),
                                      tst_query(2, "http://127.0.0.1:1/control"),
                                      lambda d: unpack_reply(d)["msg_id"] == 2)
    return f"ICP {icp}, HTCP {htcp}"


def probe_snmp(env, name, source):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        s.settimeout(30)
        return refused_before_control(s, ("127.0.0.1", env.snmp_port), snmp_get(name), snmp_get("control"),
                                      lambda d: b"control" in d)


PARENT = "cache_peer 127.0.0.1 parent {parent} 0 no-query default"
HTTP_CELL = "req_header X-Cell ^{name}$"
URL_CELL = "url_regex /cell-{name}$"

# What a list's server needs and shows: the start of its lines, the element
# that picks a cell, lines after the cells (for requests of no cell), other
# lines, how a cell's request is made and seen, what every cell shows, and
# whether the list waits for lookups.
List = collections.namedtuple("List", "directive cell after setup probe shows waits")

LISTS = {
    "http_access": List("http_access", HTTP_CELL, ["http_access allow all"], [], probe_status, "status 403", True),
    "http_reply_access": List("http_reply_access", HTTP_CELL, ["http_reply_access allow all"], [], probe_status,
                              "status 403", False),
    "icp_access": List("icp_access", URL_CELL,
                       ["acl ctl url_regex /control$", "icp_access allow ctl", "icp_access deny all"],
                       ["udp_incoming_address 127.0.0.1", "icp_port {icp}", "htcp_port {htcp}"], probe_queries,
                       "ICP denied, HTCP refused", False),
    "miss_access": List("miss_access", HTTP_CELL, [], [], probe_status, "status 403", False),
    "snmp_access": List("snmp_access", "snmp_community {name}",
                        ["acl ctl snmp_community control", "snmp_access allow ctl", "snmp_access deny all"],
                        ["snmp_incoming_address 127.0.0.1", "snmp_port {snmp}"], probe_snmp, "refused", False),
    "cache_peer_access": List("cache_peer_access 127.0.0.1", HTTP_CELL, [], [PARENT], probe_route, "direct", False),
    "no_cache": List("no_cache", HTTP_CELL, ["no_cache allow all"], [], probe_cached, "not cached", True),
    "redirector_access": List("redirector_access", HTTP_CELL, [],
                              ["redirect_program {redirector}", "redirect_children 2"], probe_redirected,
                              "redirected", True),
    "never_direct": List("never_direct", HTTP_CELL, [], [PARENT, "prefer_direct on"], probe_route, "parent", True),
    "always_direct": List("always_direct", HTTP_CELL, [], [PARENT, "prefer_direct off"], probe_route, "parent", True),
    "delay_access": List("delay_access 1", HTTP_CELL, [],
                         ["delay_pools 1", "delay_class 1 2", "delay_parameters 1 -1/-1 1000000/1000000"],
                         probe_pool, "pooled", False),
}


class Env:
    pass


def write_script(q, name, text):
    path = os.path.join(q.dir, name)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)
    return path


def busy_queue(q):
    report = q.manager_report("external_acl")
    return report.split("External ACL Statistics: busy\n", 1)[1].split("External ACL Statistics:", 1)[0]


@pytest.mark.parametrize("lst", list(LISTS))
def test_every_form_of_an_undecided_element_keeps_the_lists_rule(quarn_factory, lst):
    directive, selector, tail, other, probe, expected, waits = LISTS[lst]
    env = Env()
    env.origin = ScriptedServer(reply=CACHABLE)
    env.parent = ScriptedServer(reply=CACHABLE)
    stalled = []
    try:
        q = env.q = quarn_factory()
        env.htcp_port, env.snmp_port = free_port(socket.SOCK_DGRAM), free_port(socket.SOCK_DGRAM)
        values = dict(icp=q.icp_port, htcp=env.htcp_port, snmp=env.snmp_port, parent=env.parent.port,
                      redirector=write_script(q, "redirector.sh", REDIRECTOR))
        lines = ["dns_nameservers 127.0.0.1", "acl all src 0/0", "acl manager proto cache_object",
                 "acl stall urlpath_regex ^/stall", "acl prime urlpath_regex ^/prime",
                 f"external_acl_type busy children=1 %SRC {write_script(q, 'busy.sh', BUSY)}",
                 f"external_acl_type dead children=10 %SRC {write_script(q, 'dead.sh', DEAD)}",
                 "acl busy external busy", "acl dead external dead",
                 *[line.format(**values) for line in other],
                 "http_access allow manager", "http_access deny stall busy", "http_access deny prime dead"]
        for verb, neg, mode in CELLS:
            name, acl = cell_name(verb, neg, mode), cell_acl(verb, neg, mode)
            lines += [f"acl {acl} {selector.format(name=name)}", f"{directive} {verb} {acl} {neg}{mode}",
                      f"{directive} {OPPOSITE[verb]} {acl}"]
        lines += tail
        if lst != "http_access":
            lines.append("http_access allow all")
        q.add_config(*lines)
        q.start()
        if not waits:
            # The reader said where the element cannot wait.
            assert re.search(rf"WARNING: {re.escape(q.conf)} line \d+: '(busy|dead)' \(external\) in "
                             rf"{directive.split()[0]}: this list never waits for a lookup", q.stderr() + q.read_log())

        # Two lookups of the busy type's only process: one with it, one queued.
        for source in ("127.0.0.2", "127.0.0.3"):
            stalled.append(subprocess.Popen(
                ["curl", "-s", "-o", "/dev/null", "--max-time", "300", "--interface", source,
                 "-x", f"http://127.0.0.1:{q.http_port}", f"http://127.0.0.1:{env.origin.port}/stall"]))
        wait_until(lambda: "queue length: 1\n" in busy_queue(q), what="the busy type's queue full")

        outcomes = {}
        for index, (verb, neg, mode) in enumerate(CELLS):
            name, source = cell_name(verb, neg, mode), cell_source(lst, index)
            if mode == "dead" and not waits:
                # The program dies on this key, and its failure must not be
                # cached as an answer for the list that does not ask.
                exits = q.read_log().count("WARNING: dead #")
                out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "30",
                                      "--interface", source, "-x", f"http://127.0.0.1:{q.http_port}",
                                      f"http://127.0.0.1:{env.origin.port}/prime"], capture_output=True, timeout=60)
                assert out.stdout == b"403"
                q.wait_for_log("WARNING: dead #", count=exits + 1)
            outcomes[name] = probe(env, name, source)
        assert outcomes == {cell_name(*c): expected for c in CELLS}
        if lst in ("http_access", "miss_access"):
            assert not [r.head for r in env.origin.received if b"/cell-" in r.head]
        assert "aclMatchExternal: 'busy' queue overload. Request rejected." in q.read_log()
    finally:
        for p in stalled:
            p.kill()
            p.wait()
        env.origin.stop()
        env.parent.stop()
