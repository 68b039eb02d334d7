"""Refresh rules end to end: an object whose Last-Modified was 25 s before
it was fetched stays fresh for 5 s under a 20 % rule, then is revalidated."""

import email.utils
import re
import subprocess
import time

from conftest import OPEN_PROXY
from origins import ScriptedServer


def origin_reply():
    """A small object dated now that was last modified 25 s earlier."""
    now = time.time()
    return ("HTTP/1.0 200 OK\r\n"
            f"Date: {email.utils.formatdate(now, usegmt=True)}\r\n"
            f"Last-Modified: {email.utils.formatdate(now - 25, usegmt=True)}\r\n"
            "Content-Type: text/plain\r\nContent-Length: 12\r\n\r\nrefreshable\n").encode()


def get(q, url):
    return subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "20",
                           "-x", f"http://127.0.0.1:{q.http_port}", url], capture_output=True, text=True,
                          timeout=30).stdout


def tags(q, count):
    deadline = time.time() + 10
    while time.time() < deadline:
        with open(q.access_log) as f:
            found = re.findall(r" (TCP_[A-Z_]+)/\d{3} ", f.read())
        if len(found) >= count:
            return found
        time.sleep(0.05)
    raise AssertionError(f"fewer than {count} access-log lines")


def test_last_modified_factor_keeps_an_object_fresh_for_its_share(quarn_factory):
    q = quarn_factory(config=[*OPEN_PROXY, "refresh_pattern . 0 20% 4320"]).start()
    # Dated once the proxy is up: the fresh period counts from that Date.
    origin = ScriptedServer(reply=origin_reply())
    try:
        url = f"http://127.0.0.1:{origin.port}/obj"
        t0 = time.time()
        assert get(q, url) == "200"
        assert get(q, url) == "200"
        assert time.time() - t0 < 4, "too slow to see the fresh period"
        time.sleep(max(0.0, t0 + 6 - time.time()))
        assert get(q, url) == "200"
        first, second, third = tags(q, 3)
        assert first == "TCP_MISS"
        assert second in ("TCP_HIT", "TCP_MEM_HIT")
        assert third.startswith("TCP_REFRESH")
        assert len(origin.received) == 2
    finally:
        origin.stop()
