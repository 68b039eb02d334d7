"""Delay pools measured with real clients: downloads through the proxy from
nginx (and through a CONNECT tunnel) take as long as the buckets say, for
the clients that share a bucket and those that do not; hits from memory
and downloads running across a reconfigure are not held back."""

import os
import signal
import socket
import subprocess
import threading
import time

import pytest

from conftest import free_port
from line_origins import LineServer
from origins import NginxOrigin

RATE = 100000           # bytes per second of the bucket under test
SIZE = 5 * RATE         # five seconds' worth


@pytest.fixture
def origin(scratch):
    o = NginxOrigin(scratch, free_port())
    yield o
    o.stop()


# How long a bucket's seconds take on a busy machine is measured beside
# them: a client from this address is in a second pool of RATE, and what
# it downloads at the same time as the measured clients is the yardstick.
REFERENCE = "127.0.0.9"


def pooled_proxy(quarn_factory, delay_class, parameters, access=("delay_access 1 allow all",)):
    q = quarn_factory(config=[
        "dns_nameservers 127.0.0.1", "acl all src 0/0", "http_access allow all", f"acl reference src {REFERENCE}",
        "delay_pools 2", f"delay_class 1 {delay_class}", f"delay_parameters 1 {parameters}",
        "delay_class 2 1", f"delay_parameters 2 {RATE}/{RATE}", "delay_access 1 deny reference",
        *access, "delay_access 2 allow reference", "delay_initial_bucket_level 0",
        "maximum_object_size_in_memory 2 MB", "cache_mem 16 MB"])
    return q.start()


def timed_fetch(q, url, source, results, key):
    started = time.time()
    out = subprocess.run(["curl", "-s", "--max-time", "60", "--interface", source,
                          "-x", f"http://127.0.0.1:{q.http_port}", url], capture_output=True, timeout=90)
    results[key] = (len(out.stdout), time.time() - started)


def fetch_all(q, fetches):
    """fetches: [(url, source)]; {index: (bytes, seconds)}, run at once."""
    results = {}
    threads = [threading.Thread(target=timed_fetch, args=(q, url, source, results, i))
               for i, (url, source) in enumerate(fetches)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


# Each client gets SIZE bytes at RATE (or shares RATE for 2 * SIZE / 2):
# about five seconds each, where an unshared or unlimited bucket would
# take half that or no time at all, and a bucket shared where it should not
# be twice that; the reference client downloads SIZE at the same time.


@pytest.mark.parametrize("delay_class,parameters,sources,share", [
    (1, f"{RATE}/{RATE}", ["127.0.0.2"], 1),
    (1, f"{RATE}/{RATE}", ["127.0.0.2", "127.0.0.3"], 2),
    (2, f"-1/-1 {RATE}/{RATE}", ["127.0.0.2", "127.0.0.3"], 1),
    (3, f"-1/-1 {RATE}/{RATE} -1/-1", ["127.0.1.5", "127.0.2.5"], 1),
], ids=["class1", "class1-shared", "class2-per-host", "class3-per-network"])
def test_download_rate_follows_the_buckets(quarn_factory, origin, delay_class, parameters, sources, share):
    size = SIZE // share
    fetches = []
    for i, source in enumerate(sources):
        origin.put(f"f{i}.bin", os.urandom(size))
        fetches.append((origin.url(f"f{i}.bin"), source))
    origin.put("reference.bin", os.urandom(SIZE))
    q = pooled_proxy(quarn_factory, delay_class, parameters)
    results = fetch_all(q, fetches + [(origin.url("reference.bin"), REFERENCE)])
    got, reference = results[len(sources)]
    assert got == SIZE
    # The bucket fills once a second up to RATE, and may be full when the
    # download starts: SIZE bytes take four to five seconds, as long as the
    # reference's, give or take what the machine does to either.
    assert reference >= 3.3, reference
    for i in range(len(sources)):
        got, seconds = results[i]
        assert got == size
        if share == 1:
            assert 3.3 <= seconds <= 1.5 * reference, (sources[i], seconds, reference)
    if share > 1:
        # Shared, the two downloads together take what one bucket gives,
        # however their starts fall: one that starts late finds the other
        # using the bucket alone for a while.
        everything = max(results[i][1] for i in range(len(sources)))
        assert 3.3 <= everything <= 1.5 * reference, (everything, reference)


def timed_exchange(q, request, source="127.0.0.1"):
    """Everything the proxy sends back for request (sent from source) until
    it closes, and the seconds that took."""
    started = time.time()
    with socket.create_connection(("127.0.0.1", q.http_port), timeout=30, source_address=(source, 0)) as s:
        s.sendall(request.encode())
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    return data, time.time() - started


def beside_reference(q, work):
    """(work()'s result, the seconds the reference client took to get SIZE
    through a tunnel of its pool at the same time)."""
    payload = os.urandom(SIZE)
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)

    def serve():
        conn, _ = listener.accept()
        with conn:
            conn.sendall(payload)
    threading.Thread(target=serve, daemon=True).start()
    results = {}

    def reference():
        results["reference"] = timed_exchange(
            q, f"CONNECT 127.0.0.1:{listener.getsockname()[1]} HTTP/1.0\r\n\r\n", REFERENCE)
    t = threading.Thread(target=reference)
    t.start()
    try:
        got = work()
    finally:
        t.join()
        listener.close()
    data, seconds = results["reference"]
    assert data.endswith(payload)
    assert seconds >= 3.3
    return got, seconds


def test_tunnel_server_to_client_side_is_limited(quarn_factory):
    payload = os.urandom(SIZE)
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)

    def serve():
        conn, _ = listener.accept()
        with conn:
            conn.sendall(payload)

    threading.Thread(target=serve, daemon=True).start()
    q = pooled_proxy(quarn_factory, 1, f"{RATE}/{RATE}")
    (data, seconds), reference = beside_reference(
        q, lambda: timed_exchange(q, f"CONNECT 127.0.0.1:{listener.getsockname()[1]} HTTP/1.0\r\n\r\n"))
    listener.close()
    assert data.endswith(payload)
    assert 3.3 <= seconds <= 1.5 * reference, (seconds, reference)


def test_memory_hit_is_not_delayed(quarn_factory, origin):
    # 127.0.0.3 fills the cache outside the pool; 127.0.0.2 is in it.
    origin.put("hit.bin", os.urandom(10 * RATE))
    origin.put("miss.bin", os.urandom(3 * RATE))
    q = pooled_proxy(quarn_factory, 1, f"{RATE}/{RATE}",
                     access=["acl filler src 127.0.0.3", "delay_access 1 deny filler", "delay_access 1 allow all"])
    assert fetch_all(q, [(origin.url("hit.bin"), "127.0.0.3")])[0][0] == 10 * RATE
    hit, reference = beside_reference(q, lambda: fetch_all(q, [(origin.url("hit.bin"), "127.0.0.2")])[0])
    # Delayed, it would take ten seconds' worth: twice the reference's five.
    assert hit[0] == 10 * RATE and hit[1] < reference, (hit, reference)
    # The same client's misses are delayed: two seconds and more past the
    # bucket's second's worth.
    miss = fetch_all(q, [(origin.url("miss.bin"), "127.0.0.2")])[0]
    assert miss[0] == 3 * RATE and miss[1] >= 1.5, miss


def test_download_goes_on_undelayed_after_reconfigure(quarn_factory, origin):
    origin.put("long.bin", os.urandom(4 * SIZE))
    q = pooled_proxy(quarn_factory, 1, f"{RATE}/{RATE}")
    with socket.create_connection(("127.0.0.1", q.http_port), timeout=30, source_address=("127.0.0.2", 0)) as s:
        s.sendall(f"GET {origin.url('long.bin')} HTTP/1.0\r\n\r\n".encode())
        data = b""
        # Under way, at the pool's rate: a second's worth has come.
        while len(data) < RATE:
            chunk = s.recv(65536)
            assert chunk, data[:200]
            data += chunk
        q.signal(signal.SIGHUP)
        started = time.time()
        while chunk := s.recv(65536):
            data += chunk
        seconds = time.time() - started
    head, _, body = data.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.0 200 ") and len(body) == 4 * SIZE
    # Nineteen seconds' worth at the pool's rate comes in less than half
    # of that, the reconfigure itself included (slow on a busy machine).
    assert seconds < 9.5, seconds


# Gopher and WAIS replies are read through the same buckets as HTTP's:
# five seconds' worth takes about five seconds, not next to none.
@pytest.mark.parametrize("scheme", ["gopher", "wais"])
def test_gopher_and_wais_downloads_follow_the_bucket(quarn_factory, scheme):
    payload = os.urandom(SIZE)
    if scheme == "gopher":
        server = LineServer(reply=payload)
        url = f"gopher://127.0.0.1:{server.port}/9big.bin"
    else:
        server = LineServer(reply=b"HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n" + payload,
                            until=b"\r\n\r\n")
        url = f"wais://127.0.0.1:{server.port}/big"
    q = pooled_proxy(quarn_factory, 1, f"{RATE}/{RATE}")
    try:
        (data, seconds), reference = beside_reference(q, lambda: timed_exchange(q, f"GET {url} HTTP/1.0\r\n\r\n"))
    finally:
        server.stop()
    assert data.startswith(b"HTTP/1.0 200 ") and data.endswith(payload)
    assert 3.3 <= seconds <= 1.5 * reference, (seconds, reference)
