"""The access, store, user-agent and referer logs on a file system that
fills up: the server goes on serving, cache.log hears of the lines lost at
most once a minute (the clock moved by libfaketime, never waited for), the
logs take whole lines only, and they are written again once there is room.
Reconfigures and rotations under load with the disk full are in
test_main.py. Then the logs' directory removed under a running server: a
rotation or a reconfigure that cannot make the files costs lines, never the
server, and a rotation once the directory is back writes again."""

import os
import re
import shutil

import pytest

from conftest import NOBODY, OPEN_PROXY, movable_clock, split_reply
from origins import ScriptedServer
from waiting import wait_until

LOGS = ("access.log", "store.log", "useragent.log", "referer.log")
# Logs that only the pages write to, not the requests for reports.
PAGE_LOGS = ("useragent.log", "referer.log")
# What a line of each log looks like whole.
WHOLE_LINE = {
    "access.log": r"\d{9,}\.\d{3} +\d+ 127\.0\.0\.1 TCP_MISS/200 \d+ GET (http://127\.0\.0\.1:\d+/page - "
                  r"DIRECT/127\.0\.0\.1 -|cache_object://127\.0\.0\.1/counters - NONE/- text/plain)",
    "store.log": r"\d{9,}\.\d{3} RELEASE +-?\d+ [0-9A-F]{8} [0-9A-F]{32} .* GET (http://127\.0\.0\.1:\d+/page|"
                 r"cache_object://127\.0\.0\.1/counters)",
    "useragent.log": r"127\.0\.0\.1 \[[^]]+\] \"full-disk-test\"",
    "referer.log": r"\d{9,}\.\d{3} 127\.0\.0\.1 http://referer\.test/ http://127\.0\.0\.1:\d+/page",
}


@pytest.fixture
def origin():
    s = ScriptedServer(reply=b"HTTP/1.0 200 OK\r\nContent-Length: 3\r\nCache-Control: no-store\r\n\r\nok\n")
    yield s
    s.stop()


def logging_to(quarn_factory, disk, origin, pages):
    """A server on the moved clock with its four logs on disk, and a client
    whose first pages have been logged: (server, move, client)."""
    q = quarn_factory(config=OPEN_PROXY + [f"cache_access_log {disk.path}/access.log",
                                           f"cache_store_log {disk.path}/store.log",
                                           f"useragent_log {disk.path}/useragent.log",
                                           f"referer_log {disk.path}/referer.log"])
    q.log_path = {name: os.path.join(disk.path, name) for name in LOGS}
    move = movable_clock(q)
    q.start()
    c = Client(q, origin)
    c.fetch(pages)
    c.settle()
    return q, move, c


class Client:
    """Requests for one page, one after the other, each with a User-Agent and
    a Referer: one line in each log. The user-agent and referer lines are
    written (or lost) before the reply leaves; the access and store lines
    only when the request ends, after the client has the whole reply:
    settle() waits for that, asking the cache manager (whose requests have
    access and store lines of their own)."""

    def __init__(self, q, origin):
        self.q, self.origin = q, origin
        self.pages = 0
        self.reports = 0

    def fetch(self, count):
        request = (f"GET http://127.0.0.1:{self.origin.port}/page HTTP/1.0\r\nUser-Agent: full-disk-test\r\n"
                   "Referer: http://referer.test/\r\n\r\n").encode()
        for _ in range(count):
            assert split_reply(self.q.exchange(request))[0] == 200
        self.pages += count

    def settle(self):
        def ended():
            before = self.pages + self.reports
            self.reports += 1
            return self.q.counters()["client_http.requests"] >= before
        wait_until(ended, what="the requests to end")


def reports(q, name):
    """(lines lost by each warning, lines lost by each "writing again") that
    cache.log has for the log name; a warning is made while the disk is
    full, or when the log is closed before there was room."""
    text = q.read_log()
    path = re.escape(q.log_path[name])
    warned = re.findall(rf"WARNING: logfileWrite: {path}: (?:No space left on device|short write): (\d+) lines lost"
                        r"(?:; writing again when there is room| between .*; closed before there was room)\n", text)
    again = re.findall(rf"logfileWrite: {path}: writing again since [^;\n]+; "
                       r"(?:(\d+) lines lost between .*|no lines lost)\n", text)
    return [int(n) for n in warned], [int(n or 0) for n in again]


def lines_of(q, name):
    with open(q.log_path[name], "rb") as f:
        text = f.read().decode("latin-1")
    assert text.endswith("\n"), text[-200:]
    lines = text.splitlines()
    for line in lines:
        assert re.fullmatch(WHOLE_LINE[name], line), line
    return lines


def test_full_disk_loses_log_lines_never_a_request_and_writing_goes_on_when_there_is_room(quarn_factory, small_disk,
                                                                                          origin):
    q, move, c = logging_to(quarn_factory, small_disk, origin, 3)
    assert {name: len(lines_of(q, name)) for name in PAGE_LOGS} == {name: 3 for name in PAGE_LOGS}

    small_disk.fill()
    # More than the last pages of the files can still take.
    c.fetch(100)
    c.settle()
    for name in LOGS:
        assert len(reports(q, name)[0]) == 1, name
    move(61)
    c.fetch(5)
    c.settle()
    for name in LOGS:
        assert len(reports(q, name)[0]) == 2, name

    before = {name: len(lines_of(q, name)) for name in LOGS}
    small_disk.make_room()
    c.fetch(3)
    move(122)
    c.fetch(1)
    c.settle()
    for name in LOGS:
        warned, again = reports(q, name)
        assert len(warned) == 2 and len(again) == 1, (name, warned, again)
        assert len(lines_of(q, name)) > before[name] + 3, name
    for name in ("useragent.log", "referer.log"):
        # Lines of the pages only; the second warning counted the line it
        # came with, the four after it are told of when writing goes on.
        warned, again = reports(q, name)
        assert again == [4], name
        assert len(lines_of(q, name)) == before[name] + 4
        assert len(lines_of(q, name)) + sum(warned) + sum(again) == c.pages, name
    # Every request has its line, written or counted lost (the last report
    # request's is written once it has ended).
    wait_until(lambda: len(lines_of(q, "access.log")) + sum(map(sum, reports(q, "access.log"))) == c.pages + c.reports,
               what=lambda: f"{c.pages + c.reports} access lines written or lost, "
                            f"{len(lines_of(q, 'access.log'))} and {reports(q, 'access.log')}")
    assert q.running()


def test_logs_that_find_no_room_for_their_files_lose_lines_until_there_is(quarn_factory, small_disk, origin):
    q, move, c = logging_to(quarn_factory, small_disk, origin, 1)
    small_disk.fill()  # no inode left either
    assert q.run("-k", "rotate").returncode == 0
    for name in LOGS:
        q.wait_for_log(f"logfileRotate: {q.log_path[name]}: No space left on device")  # cache.log is rotated too
        assert os.path.exists(q.log_path[name] + ".0")
    c.fetch(3)
    since = q.log_size()
    assert q.run("-k", "reconfigure").returncode == 0
    q.wait_for_log("Ready to serve requests.", since=since)
    for name in LOGS:
        assert f"logfileOpen: {q.log_path[name]}: (28) No space left on device" in q.read_log(since)
    c.fetch(2)
    small_disk.make_room()
    c.fetch(1)  # within the minute the files are not tried again
    for name in LOGS:
        assert not os.path.exists(q.log_path[name]), name
    move(61)
    c.fetch(2)
    c.settle()
    for name in PAGE_LOGS:
        # After the rotation: the first line, reported with it, two more
        # reported when the reconfigure closed the log. After the
        # reconfigure: the first line again, and two told of when writing
        # went on.
        assert reports(q, name) == ([1, 2, 1], [2]), name
        assert len(lines_of(q, name)) == 2, name
    for name in ("access.log", "store.log"):
        assert len(reports(q, name)[1]) == 1, name
        assert lines_of(q, name), name
    assert q.running()


def test_lines_lost_before_writing_went_on_are_told_with_their_times_when_the_server_stops(quarn_factory, small_disk,
                                                                                         origin):
    # Writing goes on within the minute of the last report, and the server
    # stops before the next: what it tells then is history, not a loss
    # still going on.
    from datetime import datetime
    q, move, c = logging_to(quarn_factory, small_disk, origin, 1)
    small_disk.fill()
    c.fetch(100)
    move(10)
    c.fetch(3)
    c.settle()
    small_disk.make_room()
    move(20)
    c.fetch(2)
    c.settle()
    since = q.log_size()
    assert q.stop() == 0
    told = q.read_log(since)
    stamp = r"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d)"
    for name in LOGS:
        assert not re.search(rf"{re.escape(q.log_path[name])}: .*when there is room", told), told
    for name in PAGE_LOGS:
        m = re.search(rf"logfileWrite: {re.escape(q.log_path[name])}: writing again since {stamp}; (\d+) lines lost "
                      rf"between {stamp} and {stamp} \((?:No space left on device|short write)\)\n", told)
        assert m, told
        resumed, first, last = (datetime.strptime(m.group(i), "%Y/%m/%d %H:%M:%S") for i in (1, 3, 4))
        # The last lines lost came with the clock 10 seconds on, writing
        # went on with it 20 seconds on.
        assert (last - first).total_seconds() >= 10 and (resumed - last).total_seconds() >= 10, m.group(0)
        warned, _ = reports(q, name)
        assert len(lines_of(q, name)) + sum(warned) + int(m.group(2)) == c.pages, name


def make_log_dir(path):
    os.mkdir(path, 0o755)
    os.chown(path, NOBODY.pw_uid, NOBODY.pw_gid)


@pytest.mark.parametrize("with_cache_log", [False, True], ids=["four-logs", "cache-log-too"])
def test_a_log_directory_removed_costs_lines_until_a_rotation_can_make_the_files(quarn_factory, origin,
                                                                                  with_cache_log):
    q = quarn_factory()
    logs = os.path.join(q.dir, "logs")
    make_log_dir(logs)
    q.add_config(*OPEN_PROXY, *(f"{d} {logs}/{name}" for d, name in (("cache_access_log", "access.log"),
                                                                      ("cache_store_log", "store.log"),
                                                                      ("useragent_log", "useragent.log"),
                                                                      ("referer_log", "referer.log"))))
    if with_cache_log:
        q.cache_log = os.path.join(logs, "cache.log")
        q.add_config(f"cache_log {q.cache_log}")
    q.log_path = {name: os.path.join(logs, name) for name in LOGS}
    q.start()
    c = Client(q, origin)
    c.fetch(1)
    c.settle()

    def told(text, count=1):
        # Without its directory cache.log's lines go to standard error.
        return wait_until(lambda: (q.read_log() + q.stderr()).count(text) >= count,
                          what=lambda: f"{count} of {text!r} in cache.log or on standard error")

    def unopened(who, name):
        return f"WARNING: {who}: {q.log_path[name]}: No such file or directory; its lines are lost until a " \
               "rotation can make it\n"

    def lost(name, lines):
        return f"logfileRotate: {q.log_path[name]}: {lines} lines lost since it could not be made\n"

    shutil.rmtree(logs)
    c.fetch(2)  # into the files just removed
    assert q.run("-k", "rotate").returncode == 0
    for name in LOGS:
        told(unopened("logfileRotate", name))
    if with_cache_log:
        told(f"WARNING: Cannot write log file: {q.cache_log}")
    c.fetch(3)
    c.settle()
    assert not os.path.exists(logs)

    make_log_dir(logs)
    assert q.run("-k", "rotate").returncode == 0
    for name in PAGE_LOGS:
        told(lost(name, 3))
    c.fetch(1)
    c.settle()
    for name in PAGE_LOGS:
        assert len(lines_of(q, name)) == 1, name
    # The report requests' lines are in them too.
    for name in ("access.log", "store.log"):
        assert lines_of(q, name), name
    if with_cache_log:
        assert "lines lost since it could not be made" in q.read_log()

    # A reconfigure that names them where they cannot be made.
    shutil.rmtree(logs)
    ready = (q.read_log() + q.stderr()).count("Ready to serve requests.")
    assert q.run("-k", "reconfigure").returncode == 0
    told("Ready to serve requests.", ready + 1)
    for name in LOGS:
        told(unopened("logfileOpen", name))
    c.fetch(2)
    c.settle()
    make_log_dir(logs)
    assert q.run("-k", "rotate").returncode == 0
    for name in PAGE_LOGS:
        told(lost(name, 2))
    c.fetch(1)
    c.settle()
    for name in PAGE_LOGS:
        assert len(lines_of(q, name)) == 1, name
    assert q.running()
