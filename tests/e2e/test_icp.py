"""The ICP server of a running quarn, asked by a scripted neighbour over
UDP on loopback: what each query gets back, what is dropped without a
reply, who is denied, and the access-log lines of answered queries."""

import os
import socket
import struct
import subprocess
import time

import pytest

from icp_peer import (ICP_DENIED, ICP_ERR, ICP_HIT, ICP_MISS, ICP_QUERY, SRC_RTT, icp_ask, icp_message)

CACHABLE = (b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nCache-Control: max-age=3600\r\n"
            b"Content-Length: 6\r\n\r\ncached")


def icp_server(quarn_factory, *extra):
    q = quarn_factory(config=["dns_nameservers 127.0.0.1", "acl all src 0/0", "http_access allow all",
                              "acl loop src 127.0.0.1/255.255.255.255", "icp_access allow loop",
                              "icp_access deny all", "udp_incoming_address 127.0.0.1", *extra])
    # The base configuration turns ICP off; this server listens.
    with open(q.conf) as f:
        text = f.read().replace("icp_port 0", f"icp_port {q.icp_port}")
    with open(q.conf, "w") as f:
        f.write(text)
    q.start()
    return q


def fetch(q, url):
    r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-x", f"127.0.0.1:{q.http_port}",
                        "--max-time", "20", url], capture_output=True, timeout=30)
    return r.stdout.decode()


def test_queries_get_hit_miss_or_err_and_malformed_ones_no_reply(quarn_factory, scripted_server):
    origin = scripted_server(reply=CACHABLE)
    q = icp_server(quarn_factory)
    cached = f"http://127.0.0.1:{origin.port}/cached".encode()
    assert fetch(q, cached.decode()) == "200"
    target = ("127.0.0.1", q.icp_port)
    uncached = f"http://127.0.0.1:{origin.port}/other".encode()
    full = icp_message(ICP_QUERY, cached, reqnum=7)
    cases = [
        # name, datagram, expected (opcode, url) or None for no reply
        ("fresh object", icp_message(ICP_QUERY, cached, reqnum=77), (ICP_HIT, cached)),
        ("not cached", icp_message(ICP_QUERY, uncached, reqnum=78), (ICP_MISS, uncached)),
        ("space in URL", icp_message(ICP_QUERY, b"http://a b/", reqnum=79), (ICP_ERR, b"http://a%20b/")),
        ("bad URL", icp_message(ICP_QUERY, b"nonsense", reqnum=80), (ICP_ERR, b"nonsense")),
        ("version 3 answered", icp_message(ICP_QUERY, uncached, reqnum=81, version=3), (ICP_MISS, uncached)),
        ("19 bytes", full[:19], None),
        ("length field lies", icp_message(ICP_QUERY, cached, length=len(full) + 4), None),
        ("query without URL room", icp_message(ICP_QUERY, b"")[:24], None),
        ("version 4", icp_message(ICP_QUERY, cached, version=4), None),
    ]
    for name, datagram, expected in cases:
        reply = icp_ask(target, datagram, timeout=0.5 if expected is None else 10)
        if expected is None:
            assert reply is None, name
            continue
        assert reply is not None, name
        opcode, version, length, reqnum, flags, pad, url = reply
        assert (opcode, url) == expected, name
        assert version == 2, name
        assert reqnum == struct.unpack("!I", datagram[4:8])[0], name
        assert length == 21 + len(url), name
    log = q.read_log()
    assert "WARNING: Unused ICP version 4 received from 127.0.0.1:" in log
    with open(q.access_log) as f:
        access = f.read()
    assert f" UDP_HIT/000 {21 + len(cached)} ICP_QUERY {cached.decode()} " in access
    assert f" UDP_MISS/000 {21 + len(uncached)} ICP_QUERY {uncached.decode()} " in access
    assert " UDP_INVALID/000 " in access


def test_a_sender_outside_icp_access_is_denied_and_errors_go_only_to_allowed_senders(quarn_factory):
    q = icp_server(quarn_factory)
    target = ("127.0.0.1", q.icp_port)
    outsider = ("127.0.0.9", 0)
    denied = icp_ask(target, icp_message(ICP_QUERY, b"http://example.com/", reqnum=5), source=outsider)
    assert denied is not None and denied[0] == ICP_DENIED and denied[3] == 5
    # An unusable URL from an outsider is denied too: no error text reflected
    # to whoever asks.
    bad = icp_ask(target, icp_message(ICP_QUERY, b"http://a b/", reqnum=6), source=outsider)
    assert bad is not None and bad[0] == ICP_DENIED


def test_a_query_asking_for_origin_rtt_gets_no_rtt_when_none_is_measured(quarn_factory):
    q = icp_server(quarn_factory)
    reply = icp_ask(("127.0.0.1", q.icp_port), icp_message(ICP_QUERY, b"http://example.com/", flags=SRC_RTT))
    assert reply is not None and reply[0] == ICP_MISS
    assert reply[4] == 0 and reply[5] == 0


def test_a_captured_query_and_its_reply_decode_as_icp(quarn_factory, tmp_path):
    q = icp_server(quarn_factory)
    capture = str(tmp_path / "icp.pcap")
    tshark = subprocess.Popen(["tshark", "-i", "lo", "-f", f"udp port {q.icp_port}", "-c", "2", "-w", capture],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        line = b""
        while b"Capture started" not in line:
            line = tshark.stderr.readline()
            assert line, "tshark ended before capturing"
        reply = icp_ask(("127.0.0.1", q.icp_port), icp_message(ICP_QUERY, b"http://example.com/x", reqnum=4242))
        assert reply is not None
        tshark.wait(20)
    finally:
        if tshark.poll() is None:
            tshark.kill()
    decoded = subprocess.run(["tshark", "-r", capture, "-d", f"udp.port=={q.icp_port},icp", "-V", "-O", "icp"],
                             capture_output=True, text=True, timeout=60)
    decoded = decoded.stdout
    assert "Malformed" not in decoded
    query, answer = decoded.split("Frame 2:")
    for text, opcode, length in ((query, "ICP_QUERY (0x01)", 45), (answer, "ICP_MISS (0x03)", 41)):
        assert f"Opcode: {opcode}" in text
        assert "Version: 2\n" in text
        assert f"Length: {length}\n" in text
        assert "Request Number: 4242\n" in text
        assert "URL: http://example.com/x\n" in text
    # The reply names the address it was sent from.
    assert "Sender Host IP address: 127.0.0.1\n" in answer
