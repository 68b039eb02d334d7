"""The user-agent and referer logs: their lines for real requests, a log
set to "none", rotation, and header values that try to start lines of
their own."""

import os
import re
import signal
import subprocess

import pytest

from conftest import file_lines, free_port
from waiting import wait_until


def read_lines(path, count):
    return file_lines(path, count)


@pytest.fixture
def logged(quarn_factory):
    def make(useragent="useragent.log", referer="referer.log"):
        q = quarn_factory()
        q.ua_log = os.path.join(q.dir, "useragent.log")
        q.ref_log = os.path.join(q.dir, "referer.log")
        q.add_config("dns_nameservers 127.0.0.1", "acl all src 0/0", "http_access allow all",
                     f"useragent_log {q.ua_log if useragent != 'none' else 'none'}",
                     f"referer_log {q.ref_log if referer != 'none' else 'none'}")
        return q.start()
    return make


def test_lines_of_both_logs(logged):
    q = logged()
    url = f"http://127.0.0.1:{free_port()}/page"
    q.exchange(f"GET {url} HTTP/1.0\r\nUser-Agent: Test \"Agent\" 1.0\r\n"
               f"Referer: http://from.test/a b\r\n\r\n".encode())
    ua = read_lines(q.ua_log, 1)
    assert len(ua) == 1
    assert re.fullmatch(r'127\.0\.0\.1 \[\d\d/\w{3}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\] "Test "Agent" 1\.0"', ua[0]), ua
    ref = read_lines(q.ref_log, 1)
    assert len(ref) == 1
    assert re.fullmatch(rf" *\d+\.\d{{3}} 127\.0\.0\.1 http://from\.test/a b {re.escape(url)}", ref[0]), ref


def test_folded_and_control_values_stay_on_one_line(logged):
    q = logged()
    url = f"http://127.0.0.1:{free_port()}/page"
    q.exchange(f"GET {url} HTTP/1.0\r\nUser-Agent: first\r\n 2026/01/01 forged\r\n"
               f"Referer: r x\r\n\r\n".encode())
    ua = read_lines(q.ua_log, 1)
    assert len(ua) == 1 and ua[0].endswith("forged\""), ua
    ref = read_lines(q.ref_log, 1)
    assert len(ref) == 1 and " r x " in ref[0], ref
    # A control byte in a field refuses the request before any log sees it
    # (the logs' own escaping of such bytes is a unit test).
    reply = q.exchange(f"GET {url} HTTP/1.0\r\nReferer: r\x01x\r\n\r\n".encode())
    assert reply.startswith(b"HTTP/1.0 400 "), reply[:40]
    assert len(read_lines(q.ref_log, 1)) == 1


def test_none_makes_no_file(logged):
    q = logged(useragent="none", referer="none")
    q.exchange(f"GET http://127.0.0.1:{free_port()}/ HTTP/1.0\r\nUser-Agent: x\r\nReferer: y\r\n\r\n".encode())
    q.wait_for_log("User-Agent logging is disabled.")
    q.wait_for_log("Referer logging is disabled.")
    q.access_lines(1)  # the request was logged
    assert not os.path.exists(q.ua_log) and not os.path.exists(q.ref_log)


def test_rotate_rotates_both(logged):
    q = logged()
    q.add_config("logfile_rotate 2")
    q.exchange(f"GET http://127.0.0.1:{free_port()}/ HTTP/1.0\r\nUser-Agent: before\r\nReferer: b\r\n\r\n".encode())
    assert read_lines(q.ua_log, 1)
    # The rotation count is read again at the reconfigure.
    q.signal(signal.SIGHUP)
    q.wait_for_log("Reconfiguring")
    r = q.run("-k", "rotate")
    assert r.returncode == 0, r.stderr
    wait_until(lambda: os.path.exists(q.ua_log + ".0") and os.path.exists(q.ref_log + ".0"), what="the rotation")
    q.exchange(f"GET http://127.0.0.1:{free_port()}/ HTTP/1.0\r\nUser-Agent: after\r\nReferer: a\r\n\r\n".encode())
    assert "before" in read_lines(q.ua_log + ".0", 1)[0]
    assert "after" in read_lines(q.ua_log, 1)[0]
    assert " b " in read_lines(q.ref_log + ".0", 1)[0]
    assert " a " in read_lines(q.ref_log, 1)[0]
