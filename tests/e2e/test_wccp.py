"""WCCP against a scripted router on port 2048 of a loopback address: the
announcements, their timing and id, the bucket assignment of the lowest
cache, and the datagrams a cache must ignore."""

import os
import signal
import socket
import struct
import time

import pytest

from waiting import wait_until

HERE_I_AM, I_SEE_YOU, ASSIGN_BUCKET = 7, 8, 9


def own(last):
    """127.x.y.last with x.y this test process's own: WCCP's port is fixed,
    and other test runs may be going on. The last byte weighs most when
    caches are compared."""
    pid = os.getpid()
    return f"127.{100 + ((pid >> 8) & 127)}.{pid & 255}.{last}"


def i_see_you(caches, change, ident, version=4, number=None, cut=0):
    msg = struct.pack(">IIII", I_SEE_YOU, version, change, ident)
    msg += struct.pack(">I", len(caches) if number is None else number)
    for c in caches:
        msg += socket.inet_aton(c) + struct.pack(">I", 0) + b"\0" * 36
    return msg[:len(msg) - cut] if cut else msg


def assign_bucket(caches, ident, owners):
    return (struct.pack(">III", ASSIGN_BUCKET, ident, len(caches)) + b"".join(socket.inet_aton(c) for c in caches) +
            bytes(owners))


# The kernel's receive time of each datagram: when this process reads it
# says nothing on a busy machine.
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)


class Router:
    def __init__(self, address):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        self.sock.bind((address, 2048))

    def receive(self, kind):
        """The next datagram of that type (others skipped), as (bytes,
        sender, arrival time)."""
        return wait_until(lambda: self.arrived(kind), interval=0.005, what=f"a datagram of type {kind}")

    def pending(self, kind):
        """A datagram of that type already waiting (others dropped), or None."""
        got = self.arrived(kind)
        return got[:2] if got else None

    def arrived(self, kind):
        """(bytes, sender, arrival time) of a datagram of that type already
        waiting (others dropped), or None."""
        while True:
            try:
                data, ancillary, _, sender = self.sock.recvmsg(4096, socket.CMSG_SPACE(16), socket.MSG_DONTWAIT)
            except BlockingIOError:
                return None
            if len(data) >= 4 and struct.unpack(">I", data[:4])[0] == kind:
                stamps = [struct.unpack("qq", d[:16]) for level, what, d in ancillary
                          if level == socket.SOL_SOCKET and what == SO_TIMESTAMPNS]
                assert stamps, "no receive time with the datagram"
                return data, sender, stamps[0][0] + stamps[0][1] / 1e9

    def close(self):
        self.sock.close()


@pytest.fixture
def router():
    routers = []

    def make(address):
        routers.append(Router(address))
        return routers[-1]

    yield make
    for r in routers:
        r.close()


def test_announces_and_divides_the_buckets(quarn_factory, router):
    me, rt = own(3), own(10)
    r = router(rt)
    q = quarn_factory(config=[f"wccp_router {rt}", f"wccp_incoming_address {me}", "debug_options ALL,1 80,3"])
    # Five seconds after the server's start: not before five seconds from
    # a time taken before it was started, and within five (and what a
    # busy loop adds) of its readiness, long before the ten between two.
    started = time.time()
    q.start()
    ready = time.time()
    got = r.receive(HERE_I_AM)
    assert got, "no HERE_I_AM"
    data, cache, first = got
    assert first - started >= 4.9
    assert first - ready <= 8.0
    assert cache == (me, 2048)
    assert data == struct.pack(">III", HERE_I_AM, 4, 0) + b"\0" * 32 + struct.pack(">II", 0, 0)

    three = [me, "127.0.1.7", "127.0.2.9"]
    r.sock.sendto(i_see_you(three, change=1, ident=0x11223344), cache)
    got = r.receive(ASSIGN_BUCKET)
    assert got and got[0] == assign_bucket(three, 0x11223344, [0] * 85 + [1] * 85 + [2] * 86)

    seven = three + ["127.0.3.11", "127.0.4.12", "127.0.5.13", "127.0.6.14"]
    owners = [i for i in range(7) for _ in range(36)] + [6] * 4
    r.sock.sendto(i_see_you(seven, change=2, ident=0x55667788), cache)
    got = r.receive(ASSIGN_BUCKET)
    assert got and got[0] == assign_bucket(seven, 0x55667788, owners)
    # The router did not act on it: the same change number again reassigns.
    r.sock.sendto(i_see_you(seven, change=2, ident=0x55667789), cache)
    got = r.receive(ASSIGN_BUCKET)
    assert got and got[0] == assign_bucket(seven, 0x55667789, owners)

    # Ignored: another sender, another version, a list cut short, 33 caches.
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as other:
        other.bind(("127.0.0.11", 0))
        other.sendto(i_see_you(three, change=5, ident=1), cache)
    r.sock.sendto(i_see_you(three, change=6, ident=2, version=3), cache)
    r.sock.sendto(i_see_you(three, change=7, ident=3, cut=1), cache)
    r.sock.sendto(i_see_you([me] * 32, change=8, ident=4, number=33), cache)
    # Datagrams are handled in turn, and an answer goes before the next is
    # read: once the last is logged, none of them was answered.
    q.wait_for_log(f"Ignoring WCCP_I_SEE_YOU from {rt} with number of caches set to 33")
    assert r.pending(ASSIGN_BUCKET) is None

    # Ten seconds after the first, with the id of the last I_SEE_YOU taken.
    got = r.receive(HERE_I_AM)
    assert got, "no second HERE_I_AM"
    assert 9.5 <= got[2] - first <= 13.0
    assert got[0][48:] == struct.pack(">I", 0x55667789)


def test_a_cache_that_is_not_lowest_assigns_nothing_and_reconfigure_turns_it_off(quarn_factory, router):
    me, rt = own(2), own(20)
    r = router(rt)
    q = quarn_factory(config=[f"wccp_router {rt}", f"wccp_incoming_address {me}", "debug_options ALL,1 80,3",
                              "acl manager proto cache_object", "http_access allow manager"])
    q.start()
    # 127.0.1.1 counts as lower: its last octet is below ours. Once a
    # datagram sent after it is read, it was handled.
    r.sock.sendto(i_see_you([me, "127.0.1.1"], change=1, ident=9), (me, 2048))
    r.sock.sendto(i_see_you([me], change=99, ident=9, version=3), (me, 2048))
    q.wait_for_log("version=3, change=99,")
    assert r.pending(ASSIGN_BUCKET) is None
    q.config_lines = [l for l in q.config_lines if not l.startswith("wccp_")]
    q.write_config()
    since = q.log_size()
    q.signal(signal.SIGHUP)
    q.wait_for_log("Ready to serve requests.", since=since)
    assert "WCCP Disabled." in q.read_log(since)
    assert "wccpHereIam" not in q.manager_report("events")
