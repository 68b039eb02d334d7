"""CARP in a running server: the "carp" page against a model of the hash
and multipliers, and load factors that do not sum to 1 refusing the
configuration."""

import math
import struct

from conftest import OPEN_PROXY

M = 0xFFFFFFFF


def rotl(h, n):
    return ((h << n) | (h >> (32 - n))) & M


def text_hash(s):
    h = 0
    for c in s.encode("latin-1"):
        h = (h + rotl(h, 19) + ((c - 256 if c >= 128 else c) & M)) & M
    return h


def peer_hash(host):
    h = text_hash(host)
    return rotl((h + h * 0x62531965) & M, 21)


def multipliers(factors):
    f32 = [struct.unpack("f", struct.pack("f", f))[0] for f in factors]
    k = len(f32)
    out = [math.pow(k * f32[0], 1.0 / k)]
    xn, x_last, p_last = out[0], out[0], f32[0]
    for i in range(2, k + 1):
        j = float(k - i + 1)
        x = math.pow((j * (f32[i - 1] - p_last)) / xn + math.pow(x_last, j), 1.0 / j)
        out.append(x)
        xn, x_last, p_last = xn * x, x, f32[i - 1]
    return out


def test_carp_page_matches_the_model(quarn_factory):
    parents = [("127.0.0.11", 0.2), ("127.0.0.12", 0.3), ("127.0.0.13", 0.5)]
    q = quarn_factory(config=OPEN_PROXY +
                      [f"cache_peer {h} parent 3128 0 no-query carp-load-factor={f}" for h, f in parents])
    q.start()
    want = "%24s %10s %10s %10s %10s\n" % ("Hostname", "Hash", "Multiplier", "Factor", "Actual")
    for (host, factor), mult in zip(parents, multipliers([f for _, f in parents])):
        want += "%24s %10x %10f %10f %10f\n" % (host, peer_hash(host), mult, factor, -1.0)
    assert q.manager_report("carp") == want


def test_factors_not_summing_to_one_refuse_the_configuration(quarn_factory):
    q = quarn_factory(config=["dns_nameservers 127.0.0.1",
                              "cache_peer 127.0.0.11 parent 3128 0 no-query carp-load-factor=0.6",
                              "cache_peer 127.0.0.12 parent 3128 0 no-query carp-load-factor=0.3"])
    line = len(q.base_config()) + 3
    q.start(wait=False)
    assert q.wait_exit() == 1
    assert (f"FATAL: Bungled {q.conf} line {line}: cache_peer 127.0.0.12 parent 3128 0 no-query "
            "carp-load-factor=0.3\ncache_peer: the CARP load factors of the parents sum to 0.900, not 1\n"
            in q.stderr())
