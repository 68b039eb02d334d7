"""How A chooses a neighbour before (or instead of) asking by ICP: B's cache
digest, HTCP queries, CARP hashing and the network measurements exchanged
between caches. Each quarn runs on its own 127.0.0.x; what shows is the
hierarchy field of A's access log and what B served."""

import os
import re
import socket
import subprocess

import pytest

from conftest import free_port, movable_clock
from test_carp import multipliers, peer_hash, rotl, text_hash
from test_neighbors import CACHABLE, access, fetch, hierarchy_of, node, peer_line
from waiting import wait_until

DIGEST_EVERY_2S = ["digest_rebuild_period 2 seconds", "digest_rewrite_period 2 seconds", "debug_options ALL,1 71,2"]


def report(q, action):
    """A cache-manager report of q, asked on its own address."""
    with socket.create_connection((q.addr, q.http_port), timeout=10) as s:
        s.sendall(f"GET cache_object://{q.addr}/{action} HTTP/1.0\r\n\r\n".encode())
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    return data.decode(errors="replace")


@pytest.fixture
def origin(scripted_server):
    return scripted_server(reply=CACHABLE)


def test_an_object_in_a_siblings_digest_is_fetched_from_it_without_a_query(quarn_factory, origin):
    # A wide mask: a URL B lacks must not be found there by chance.
    b = node(quarn_factory, "127.0.0.2", "b", "digest_bits_per_entry 200", *DIGEST_EVERY_2S)
    b.start()
    on_b = f"http://127.0.0.1:{origin.port}/on-b"
    assert fetch(b, on_b) == "200"
    since = b.log_size()
    b.wait_for_log("storeDigestRewriteFinish: digest expires at", since=since)

    a = node(quarn_factory, "127.0.0.1", "a", peer_line(b, "sibling", "no-query", digest=True))
    a.start()
    a.wait_for_log("Configuring Sibling 127.0.0.2/")
    # The first lookup only notes that B's digest is wanted: it goes direct.
    assert fetch(a, f"http://127.0.0.1:{origin.port}/first") == "200"
    assert hierarchy_of(a, "/first") == "DIRECT/127.0.0.1"
    wait_until(lambda: re.search(r"usable:\s+yes", report(a, "digest_stats")), interval=0.2,
               what="B's digest usable at A")

    assert fetch(a, on_b) == "200"
    assert hierarchy_of(a, "/on-b") == "CD_SIBLING_HIT/127.0.0.2"
    served = [l for l in access(b, 3) if l[6] == on_b]
    assert [l[3].split("/")[0] for l in served][1:] in (["TCP_HIT"], ["TCP_MEM_HIT"]), served
    # What B's digest lacks is not sent there.
    assert fetch(a, f"http://127.0.0.1:{origin.port}/not-on-b") == "200"
    assert hierarchy_of(a, "/not-on-b") == "DIRECT/127.0.0.1"


def test_a_parent_asked_by_htcp_answers_hit_or_miss(quarn_factory, origin):
    htcp_a, htcp_b = free_port(socket.SOCK_DGRAM), free_port(socket.SOCK_DGRAM)
    # Twice a first reply's millisecond would leave the second query 2 ms,
    # too little for B to answer in on a busy machine.
    a = node(quarn_factory, "127.0.0.1", "a", f"htcp_port {htcp_a}", "icp_query_timeout 5000")
    b = node(quarn_factory, "127.0.0.2", "b", f"htcp_port {htcp_b}")
    # B knows A as a peer, so answers it whatever icp_access says; it never asks A itself.
    b.write_config([f"cache_peer 127.0.0.1 sibling {a.http_port} {htcp_a} htcp no-query no-digest"])
    a.write_config([f"cache_peer 127.0.0.2 parent {b.http_port} {htcp_b} htcp no-digest"])
    b.start()
    a.start()
    a.wait_for_log("Configuring Parent 127.0.0.2/")
    on_b = f"http://127.0.0.1:{origin.port}/on-b"
    assert fetch(b, on_b) == "200"

    assert fetch(a, on_b) == "200"
    assert hierarchy_of(a, "/on-b") == "PARENT_HIT/127.0.0.2"
    assert fetch(a, f"http://127.0.0.1:{origin.port}/elsewhere") == "200"
    assert hierarchy_of(a, "/elsewhere") == "FIRST_PARENT_MISS/127.0.0.2"
    servers = report(a, "server_list")
    assert re.search(r"\tMisses\t +1  50%\n\tHits\t +1  50%\n", servers), servers


def carp_choice(url, parents):
    """The parent the hash model picks for url: parents are (host, multiplier)."""
    url_hash = text_hash(url)

    def score(host, mult):
        h = url_hash ^ peer_hash(host)
        return int(float(rotl((h + h * 0x62531965) & 0xFFFFFFFF, 21)) * mult)

    return max(parents, key=lambda p: score(*p))[0]


def test_carp_parents_get_the_urls_the_hash_gives_them(quarn_factory, scripted_server):
    hosts, factors = ["127.0.0.11", "127.0.0.12", "127.0.0.13"], [0.2, 0.3, 0.5]
    parents = {h: scripted_server(address=h, reply=CACHABLE) for h in hosts}
    a = node(quarn_factory, "127.0.0.1", "a",
             *[f"cache_peer {h} parent {parents[h].port} 0 no-query no-digest carp-load-factor={f}"
               for h, f in zip(hosts, factors)])
    a.start()
    model = list(zip(hosts, multipliers(factors)))
    # Port 1 has no server: a request that went direct would fail.
    urls = [f"http://127.0.0.1:1/carp/{i}" for i in range(60)]
    for url in urls:
        assert fetch(a, url) == "200", url
    logged = {l[6]: l[8] for l in access(a, len(urls))}
    want = {url: f"CARP/{carp_choice(url, model)}" for url in urls}
    assert logged == want
    for h in hosts:
        # A parent may also get the proxy's own exchange of measurements.
        got = sorted(u for u in (r.head.split(b" ")[1].decode() for r in parents[h].received)
                     if not u.startswith("/quarn-internal-"))
        assert got == sorted(u for u, code in want.items() if code == f"CARP/{h}"), h
    # Every parent takes a share.
    assert set(want.values()) == {f"CARP/{h}" for h in hosts}


def test_a_parent_closer_to_the_origin_by_its_exchanged_measurements_is_chosen(quarn_factory, scripted_server):
    origin = scripted_server(address="127.0.1.10", reply=CACHABLE)
    a = node(quarn_factory, "127.0.0.2", "a", "pinger_program /nonexistent")
    state = os.path.join(a.cache_dir, "netdb_state")
    with open(state, "w") as f:
        f.write("127.0.1.0 1 1 1.00000 5.00000 1000 2000 far.test\n")
    os.chown(state, 65534, 65534)
    a.start()
    a.wait_for_log("NETDB state reloaded; 1 entries")

    # B knows A by A's own name, as its exchange URL must say.
    b = node(quarn_factory, "127.0.0.1", "b", f"cache_peer a.test parent {a.http_port} 0 no-query no-digest",
             "never_direct allow all", "pinger_program /nonexistent")
    hosts = os.path.join(b.dir, "hosts")
    with open(hosts, "w") as f:
        f.write("127.0.0.2 a.test\n")
    b.write_config([f"hosts_file {hosts}"])
    move = movable_clock(b)
    b.start()
    b.wait_for_log("Configuring Parent a.test/")
    # Before the exchange nothing is known: the first parent that is up.
    assert fetch(b, f"http://127.0.1.10:{origin.port}/before") == "200"
    assert hierarchy_of(b, "/before") == "FIRST_UP_PARENT/a.test"
    move(45)  # past the exchange, due 20 to 40 s after the address lookup
    wait_until(lambda: re.search(r"\n127\.0\.1\.0 [^\n]*\n +a\.test +5\.0 +1\.0\n", report(b, "netdb")),
               interval=0.2, what="A's RTTs at B")
    assert fetch(b, f"http://127.0.1.10:{origin.port}/after") == "200"
    assert hierarchy_of(b, "/after") == "CLOSEST_PARENT/a.test"
