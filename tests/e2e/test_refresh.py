"""Refresh rules end to end: an object whose Last-Modified was 1000 s before
it was fetched stays fresh for 200 s under a 20 % rule, then is revalidated."""

import email.utils
import re
import subprocess
import time

import pytest

from conftest import OPEN_PROXY, curl, movable_clock
from origins import ScriptedServer
from waiting import wait_until


def origin_reply():
    """A small object dated now that was last modified 1000 s earlier."""
    now = time.time()
    return ("HTTP/1.0 200 OK\r\n"
            f"Date: {email.utils.formatdate(now, usegmt=True)}\r\n"
            f"Last-Modified: {email.utils.formatdate(now - 1000, usegmt=True)}\r\n"
            "Content-Type: text/plain\r\nContent-Length: 12\r\n\r\nrefreshable\n").encode()


def get(q, url):
    return subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "20",
                           "-x", f"http://127.0.0.1:{q.http_port}", url], capture_output=True, text=True,
                          timeout=30).stdout


def tags(q, count):
    return wait_until(lambda: re.findall(r" (TCP_[A-Z_]+)/\d{3} ", "\n".join(q.access_lines()) + "\n"),
                      until=lambda found: len(found) >= count, what=f"{count} access-log lines")


def test_last_modified_factor_keeps_an_object_fresh_for_its_share(quarn_factory):
    q = quarn_factory(config=[*OPEN_PROXY, "refresh_pattern . 0 20% 4320"])
    move = movable_clock(q)
    q.start()
    origin = ScriptedServer(reply=origin_reply())
    try:
        url = f"http://127.0.0.1:{origin.port}/obj"
        # Fresh for a fifth of its 1000 s Last-Modified age: 200 s from its
        # Date. The proxy's clock is moved; up to 10 s of real time spent
        # by a slow machine still falls on the right side.
        assert get(q, url) == "200"
        assert get(q, url) == "200"
        move(190)
        assert get(q, url) == "200"
        assert len(origin.received) == 1
        move(210)
        assert get(q, url) == "200"
        assert len(origin.received) == 2
        found = tags(q, 4)
        assert found[0] == "TCP_MISS"
        assert all(tag in ("TCP_HIT", "TCP_MEM_HIT") for tag in found[1:3]), found
        assert found[3].startswith("TCP_REFRESH"), found
    finally:
        origin.stop()


# ---- Freshness from the reply's own fields ---------------------------------

def http_date(offset=0):
    return email.utils.formatdate(time.time() + offset, usegmt=True)


class FieldsOrigin:
    """Answers GET /<name> with the fields that fields_for(name) makes at the
    moment of the request (Date, Age, Expires, Cache-Control as a case
    needs them), with a Last-Modified so that a stale copy is revalidated;
    counts the requests per path. `status_for` may turn a path into an
    error answer later in a test."""

    def __init__(self, fields_for, address="127.0.0.1"):
        self.fields_for = fields_for
        self.status_for = lambda name, method: 200
        # Fields a path's answer to a method adds (a POST's Location...).
        self.extra_for = lambda name, method: ""
        self.server = ScriptedServer(address=address, reply=self._answer)

    def _answer(self, received):
        method, path = received.head.split(b" ")[:2]
        name = path.decode().rsplit("/", 1)[-1]
        status = self.status_for(name, method.decode())
        body = f"object {name}\n" if status == 200 else "error\n"
        return (f"HTTP/1.0 {status} Some Reason\r\n" + self.fields_for(name) + self.extra_for(name, method.decode()) +
                f"Last-Modified: {http_date(-86400)}\r\nContent-Type: text/plain\r\n"
                f"Content-Length: {len(body)}\r\n\r\n" + ("" if method == b"HEAD" else body)).encode()

    def url(self, name):
        return f"http://{self.server.address}:{self.server.port}/{name}"

    def requests_for(self, name, method="GET"):
        return sum(1 for r in self.server.received if r.head.startswith(f"{method} /{name} ".encode()))


def log_entries(q, url, count):
    """(tag, code) of the first count access-log lines for url."""
    pattern = re.compile(r" (TCP_[A-Z_]+)/(\d{3}) \d+ [A-Z]+ " + re.escape(url) + " ")

    def found():
        return [m.groups() for m in pattern.finditer("\n".join(q.access_lines()) + "\n")]
    return wait_until(found, until=lambda f: len(f) >= count,
                      what=lambda: f"{count} access-log lines for {url}, {len(found())} there")[:count]


FRESHNESS_CASES = {
    # name: (fields of the reply, whether a second request is a hit)
    "age-within-max-age": (lambda: "Age: 100\r\nCache-Control: max-age=600\r\n", True),
    "age-reaches-max-age": (lambda: "Age: 600\r\nCache-Control: max-age=600\r\n", False),
    "age-beyond-s-maxage": (lambda: "Age: 60\r\nCache-Control: max-age=600, s-maxage=60\r\n", False),
    "age-list": (lambda: "Age: 0, 0\r\nCache-Control: max-age=600\r\n", False),
    "age-twice": (lambda: "Age: 0\r\nAge: 0\r\nCache-Control: max-age=600\r\n", False),
    "age-fraction": (lambda: "Age: 1.5\r\nCache-Control: max-age=600\r\n", False),
    "age-plus": (lambda: "Age: +5\r\nCache-Control: max-age=600\r\n", False),
    "age-minus": (lambda: "Age: -5\r\nCache-Control: max-age=600\r\n", False),
    "age-parameter": (lambda: "Age: 5;x=1\r\nCache-Control: max-age=600\r\n", False),
    "age-letters": (lambda: "Age: ten\r\nCache-Control: max-age=600\r\n", False),
    # Expires counts from Date: the origin's clock may be off by an hour.
    "date-ahead": (lambda: f"Date: {http_date(3600)}\r\nExpires: {http_date(3600 + 600)}\r\n", True),
    "date-ahead-expired": (lambda: f"Date: {http_date(3600)}\r\nExpires: {http_date(3600 - 1)}\r\n", False),
    "date-behind": (lambda: f"Date: {http_date(-3600)}\r\nExpires: {http_date(-3600 + 7200)}\r\n", True),
    "date-behind-expired": (lambda: f"Date: {http_date(-3600)}\r\nExpires: {http_date(-3600 + 600)}\r\n", False),
    "date-behind-max-age": (lambda: f"Date: {http_date(-3600)}\r\nCache-Control: max-age=1800\r\n", False),
}


def test_age_date_and_expires_decide_freshness(quarn_factory):
    q = quarn_factory(config=[*OPEN_PROXY, "refresh_pattern . 60 20% 4320"]).start()
    origin = FieldsOrigin(lambda name: FRESHNESS_CASES[name][0]())
    started = time.monotonic()
    try:
        for name, (_, fresh) in FRESHNESS_CASES.items():
            status, first, _ = curl(q, origin.url(name))
            assert status == 200, name
            status, second, body = curl(q, origin.url(name))
            assert (status, body) == (200, f"object {name}\n".encode()), name
            (tag1, _), (tag2, _) = log_entries(q, origin.url(name), 2)
            assert tag1 == "TCP_MISS", name
            if fresh:
                assert tag2 in ("TCP_HIT", "TCP_MEM_HIT"), (name, tag2)
                assert origin.requests_for(name) == 1, name
            else:
                assert tag2 not in ("TCP_HIT", "TCP_MEM_HIT"), (name, tag2)
                assert origin.requests_for(name) == 2, name
        # A hit tells the age the reply had on arrival plus its time here,
        # which is at most the time since the first request went out.
        _, fields, _ = curl(q, origin.url("age-within-max-age"))
        held = time.monotonic() - started
        assert 100 <= int(fields["age"]) <= 100 + held + 1
    finally:
        origin.server.stop()


def test_a_no_cache_reply_is_kept_and_revalidated_every_time(quarn_factory):
    q = quarn_factory(config=[*OPEN_PROXY, "refresh_pattern . 60 20% 4320"]).start()
    # A no-cache naming fields would need them left out of hits: not kept.
    cases = {"plain": ("no-cache", True), "named": ('no-cache="Set-Cookie"', False)}
    origin = FieldsOrigin(lambda name: f"Cache-Control: {cases[name][0]}\r\n")
    try:
        for name, (_, kept) in cases.items():
            url = origin.url(name)
            for _ in range(3):
                assert curl(q, url)[0] == 200
            tags = [t for t, _ in log_entries(q, url, 3)]
            heads = [r.head for r in origin.server.received if r.head.startswith(f"GET /{name} ".encode())]
            assert tags[0] == "TCP_MISS" and len(heads) == 3, name
            if kept:
                assert all(t.startswith("TCP_REFRESH") for t in tags[1:]), tags
                assert all(b"\r\nIf-Modified-Since: " in h for h in heads[1:])
            else:
                assert tags[1:] == ["TCP_MISS", "TCP_MISS"], tags
    finally:
        origin.server.stop()


REVALIDATE_CASES = {
    # name: (Cache-Control of a reply stale at once, whether it must be revalidated)
    "must-revalidate": ("max-age=0, must-revalidate", True),
    "proxy-revalidate": ("max-age=0, proxy-revalidate", True),
    "s-maxage": ("s-maxage=0", True),
    "no-cache": ("no-cache", True),
    "plain": ("max-age=0", False),
}


def test_a_copy_that_must_be_revalidated_is_never_served_stale(quarn_factory):
    q = quarn_factory(config=[*OPEN_PROXY, "refresh_pattern . 60 20% 4320"]).start()
    origin = FieldsOrigin(lambda name: f"Cache-Control: {REVALIDATE_CASES[name.split('-', 1)[1]][0]}\r\n")
    try:
        # Stored while the origin answers; then it answers 503, then it is gone.
        for phase in ("err", "down"):
            for name in REVALIDATE_CASES:
                assert curl(q, origin.url(f"{phase}-{name}"))[0] == 200
        origin.status_for = lambda name, method: 503
        for phase in ("err", "down"):
            if phase == "down":
                origin.server.stop()
            for name, (_, must) in REVALIDATE_CASES.items():
                url = origin.url(f"{phase}-{name}")
                status, _, body = curl(q, url)
                _, (tag, code) = log_entries(q, url, 2)
                if must:
                    assert (status, tag, code) == (504, "TCP_MISS", "504"), (phase, name)
                    assert b"object" not in body
                else:
                    assert (status, tag, code, body) == (200, "TCP_REF_FAIL_HIT", "200", b"object err-plain\n"
                                                         if phase == "err" else b"object down-plain\n"), (phase, name)
    finally:
        origin.server.stop()


def test_error_replies_keep_the_lifetime_they_state(quarn_factory):
    q = quarn_factory(config=[*OPEN_PROXY, "negative_ttl 5 minutes"]).start()
    fields = {"says-nothing": "", "max-age-0": "Cache-Control: max-age=0\r\n",
              "max-age-3": "Cache-Control: max-age=3\r\n", "expires-past": f"Expires: {http_date(-60)}\r\n"}
    origin = FieldsOrigin(lambda name: fields[name])
    origin.status_for = lambda name, method: 404
    try:
        for name in fields:
            if name == "max-age-3":
                before = time.time()
            for _ in range(2):
                assert curl(q, origin.url(name))[0] == 404
            if name == "max-age-3":
                stored = time.time()
        assert origin.requests_for("says-nothing") == 1  # negative_ttl
        assert origin.requests_for("max-age-3") == 1
        assert origin.requests_for("max-age-0") == 2
        assert origin.requests_for("expires-past") == 2
        # Stale after its own seconds, not after negative_ttl: asked until
        # fetched again, not before 2 s (whole seconds) nor served from the
        # cache when asked 4 s after it was stored.
        while origin.requests_for("max-age-3") == 1:
            started = time.time()
            assert curl(q, origin.url("max-age-3"))[0] == 404
            if origin.requests_for("max-age-3") == 1:
                assert started < stored + 4, "still fresh 4 s after it was stored"
                time.sleep(0.1)
        assert time.time() - before >= 2
        assert origin.requests_for("max-age-3") == 2
        assert curl(q, origin.url("says-nothing"))[0] == 404
        assert origin.requests_for("says-nothing") == 1
    finally:
        origin.server.stop()


def test_a_successful_post_releases_the_stored_get_and_head(quarn_factory):
    q = quarn_factory(config=[*OPEN_PROXY]).start()
    post_status = {"ok": 200, "created": 201, "see-other": 303, "failed": 500}
    origin = FieldsOrigin(lambda name: "Cache-Control: max-age=600\r\n")
    origin.status_for = lambda name, method: post_status[name] if method == "POST" else 200
    try:
        for name, status in post_status.items():
            url = origin.url(name)
            # A HEAD entry of its own first, then the GET entry.
            assert curl(q, url, "-I")[0] == 200
            assert curl(q, url)[0] == 200
            assert curl(q, url, "-d", "x=1")[0] == status
            assert curl(q, url, "-I")[0] == 200
            assert curl(q, url)[0] == 200
            released = status < 400
            assert origin.requests_for(name, "HEAD") == (2 if released else 1), name
            assert origin.requests_for(name) == (2 if released else 1), name
    finally:
        origin.server.stop()


# A successful change also makes the copies of the URLs its reply names out
# of date, on the request's own host only.
# name: (method, status, field, its value ({here} the origin, {there} another
# host), the stored URL it names, whether that copy goes)
NAMED_BY_REPLY_CASES = {
    "location-absolute": ("POST", 201, "Location", "http://{here}/t1", "t1", True),
    "content-location": ("PUT", 200, "Content-Location", "http://{here}/t2", "t2", True),
    "location-relative": ("POST", 303, "Location", "sub/../t3?v=1", "dir/t3?v=1", True),
    "location-absolute-path": ("DELETE", 200, "Location", "/t4#frag", "t4", True),
    "location-network-path": ("POST", 201, "Location", "//{here}/t5", "t5", True),
    "another-host": ("POST", 201, "Location", "http://{there}/t6", "t6", False),
    "another-host-content-location": ("PUT", 201, "Content-Location", "http://{there}/t7", "t7", False),
    "failed-change": ("POST", 500, "Location", "http://{here}/t8", "t8", False),
}


@pytest.mark.parametrize("name", NAMED_BY_REPLY_CASES)
def test_a_change_releases_the_copies_its_reply_names(quarn_factory, name):
    method, status, field, value, stored, released = NAMED_BY_REPLY_CASES[name]
    q = quarn_factory(config=[*OPEN_PROXY]).start()
    fresh = lambda _: "Cache-Control: max-age=600\r\n"
    here, there = FieldsOrigin(fresh), FieldsOrigin(fresh, address="127.0.0.2")
    try:
        named = (there if "{there}" in value else here)
        hosts = {"here": f"127.0.0.1:{here.server.port}", "there": f"127.0.0.2:{there.server.port}"}
        here.status_for = lambda n, m: status if m == method else 200
        here.extra_for = lambda n, m: f"{field}: {value.format(**hosts)}\r\n" if m == method else ""
        target = named.url(stored)
        for _ in range(2):
            assert curl(q, target)[0] == 200
        assert curl(q, here.url("dir/change"), "-X", method, "-d", "x=1")[0] == status
        assert curl(q, target)[0] == 200
        assert named.requests_for(stored) == (2 if released else 1)
    finally:
        here.server.stop()
        there.server.stop()
