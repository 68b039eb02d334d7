"""The disk cache as an operator meets it: making the directories, start-up
checks, the swap.state index across clean and unclean restarts, rebuilds
from the index and from the files, and the unlinker program."""

import os
import re
import signal
import stat
import subprocess
import time

import pytest

from conftest import NOBODY, OPEN_PROXY, UNLINKER
from waiting import wait_until
import swapformat as sf


def swap_state(q):
    return os.path.join(q.cache_dir, "swap.state")


def write_as_nobody(path, data):
    with open(path, "wb") as f:
        f.write(data)
    os.chown(path, NOBODY.pw_uid, NOBODY.pw_gid)


def rebuilt(q, since=0):
    """Waits for the end of the validation; returns the counters logged."""
    text = q.wait_for_log("Completed Validation Procedure", since=since)
    counts = {}
    for n, name in re.findall(r"^\S+ \S+\|\s+(\d+) (.*?)\.?$", text, re.M):
        counts[name] = int(n)
    return text, counts


def child_running(parent, program):
    """The pid of parent's child running program (by name)."""
    for task in os.listdir(f"/proc/{parent}/task"):
        with open(f"/proc/{parent}/task/{task}/children") as f:
            for pid in f.read().split():
                try:
                    if os.path.basename(os.readlink(f"/proc/{pid}/exe")) == program:
                        return int(pid)
                except OSError:
                    pass
    raise AssertionError(f"no {program} running under {parent}")


def ended(pid):
    """Whether pid ended (gone, or a zombie nobody reaps)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rpartition(")")[2].split()[0] == "Z"
    except OSError:
        return True


def stopped_log(q):
    """Stops the server cleanly and reads back the swap.state it left."""
    assert q.stop() == 0
    return sf.read_log(swap_state(q))


# ---- the directories ------------------------------------------------------

def test_z_makes_a_private_tree_and_fails_under_a_file(quarn_factory, scratch):
    fresh = os.path.join(scratch, "fresh")
    q = quarn_factory(config=[f"cache_dir ufs {fresh} 10 3 2"])
    r = q.run("-z")
    assert r.returncode == 0, r.stderr
    for d in [fresh, f"{fresh}/00", f"{fresh}/02/01"]:
        st = os.stat(d)
        assert stat.S_ISDIR(st.st_mode) and st.st_mode & 0o777 == 0o700, d
        assert st.st_uid == NOBODY.pw_uid
    assert not os.path.exists(f"{fresh}/03")
    assert q.run("-z").returncode == 0  # again: everything exists

    blocker = os.path.join(scratch, "plain-file")
    open(blocker, "w").close()
    bad = quarn_factory(name="bad", config=[f"cache_dir ufs {blocker}/cache 10 2 2"])
    assert bad.run("-z").returncode != 0


def test_a_missing_first_level_directory_stops_the_start(quarn_factory):
    q = quarn_factory()
    os.rmdir(os.path.join(q.cache_dir, "02", "00"))
    for d in os.listdir(os.path.join(q.cache_dir, "02")):
        os.rmdir(os.path.join(q.cache_dir, "02", d))
    os.rmdir(os.path.join(q.cache_dir, "02"))
    q.start(wait=False)
    assert q.wait_exit(30) != 0
    log = q.read_log()
    assert re.search(re.escape(q.cache_dir) + r"/02: .*No such file or directory", log)
    assert "Failed to verify one of the swap directories, Check cache.log" in log
    assert "Run 'quarn -z' to create swap directories" in log


# ---- swap.state across restarts --------------------------------------------

def test_clean_shutdown_writes_a_clean_log_and_the_next_start_trusts_it(quarn_factory):
    q = quarn_factory()
    write_as_nobody(swap_state(q), sf.header() + b"".join(
        sf.record(sf.OP_ADD, n, sf.key(n), size=500 + n) for n in range(5)))
    q.start()
    text, counts = rebuilt(q)
    assert "(DIRTY)" in text and counts["Objects loaded"] == 5
    hdr, recs = stopped_log(q)
    assert hdr == {"op": 3, "version": 1, "size": 52}
    assert os.path.getsize(swap_state(q)) == 52 * (1 + 5)
    assert sorted((r["filen"], r["key"], r["size"]) for r in recs) == \
        [(n, sf.key(n), 500 + n) for n in range(5)]
    assert all(r["op"] == sf.OP_ADD for r in recs)
    assert os.path.exists(swap_state(q) + ".last-clean")
    assert stat.S_IMODE(os.stat(swap_state(q)).st_mode) == 0o600
    log = q.read_log()
    assert "Exiting normally." in log and "WARNING" not in log and "FATAL" not in log

    since = q.log_size()
    q.start()
    text, counts = rebuilt(q, since)
    assert f"Rebuilding storage in {q.cache_dir} (CLEAN)" in text
    assert counts["Objects loaded"] == 5
    # After a kill the log was not rewritten: the next start cannot trust it.
    q.kill()
    since = q.log_size()
    q.start()
    text, counts = rebuilt(q, since)
    assert "(DIRTY)" in text and counts["Objects loaded"] == 5
    assert not os.path.exists(swap_state(q) + ".new")


def test_a_log_appended_to_after_its_clean_write_is_dirty_after_a_kill(quarn_factory, nginx_origin):
    """The clean log a rotation writes is trusted after a kill while nothing
    was appended to it; once a record was, it is not, even when the kill
    comes in the same clock tick as the clean write."""
    q = quarn_factory(config=[*OPEN_PROXY, "refresh_pattern . 60 20% 4320"])
    q.start()
    rebuilt(q)
    mark = swap_state(q) + ".last-clean"
    q.signal(signal.SIGUSR1)
    wait_until(lambda: os.path.exists(mark), what="the clean log of the rotation")
    q.kill()
    since = q.log_size()
    q.start()
    assert f"Rebuilding storage in {q.cache_dir} (CLEAN)" in rebuilt(q, since)[0]

    q.signal(signal.SIGUSR1)
    wait_until(lambda: os.path.exists(mark), what="the clean log of the rotation")
    nginx_origin.put("obj", os.urandom(20 * 1024))
    url = nginx_origin.url("obj")
    assert q.exchange(f"GET {url} HTTP/1.0\r\n\r\n".encode()).startswith(b"HTTP/1.0 200 OK\r\n")
    wait_until(lambda: any(r["op"] == sf.OP_ADD for r in sf.read_log(swap_state(q))[1]), what="the ADD record")
    q.kill()
    if os.path.exists(mark):
        # As a file system whose clock ticks coarser than the writes shows
        # them: the mark and the log's last write at one time.
        os.utime(swap_state(q), ns=(os.stat(swap_state(q)).st_atime_ns, os.stat(mark).st_mtime_ns))
    since = q.log_size()
    q.start()
    text, counts = rebuilt(q, since)
    assert f"Rebuilding storage in {q.cache_dir} (DIRTY)" in text
    assert counts["Objects loaded"] == 1
    assert q.exchange(f"GET {url} HTTP/1.0\r\n\r\n".encode()).startswith(b"HTTP/1.0 200 OK\r\n")


def test_a_rebuild_that_dropped_records_leaves_a_compact_log(quarn_factory):
    # Unclean stops must not make the log grow: the duplicates and cancelled
    # entries a rebuild drops are gone from the log once it ends.
    q = quarn_factory()
    live = [sf.record(sf.OP_ADD, n, sf.key(n)) for n in range(5)]
    older = [sf.record(sf.OP_ADD, 10 + n, sf.key(n), lastref=1_600_000_000) for n in range(3)]
    cancelled = [sf.record(sf.OP_ADD, 20, sf.key(20)), sf.record(sf.OP_DEL, 20, sf.key(20))]
    write_as_nobody(swap_state(q), sf.header() + b"".join(live + older + cancelled))
    since = 0
    for restart in range(3):
        q.start()
        text, counts = rebuilt(q, since)
        assert counts["Objects loaded"] == 5
        if restart == 0:
            assert counts["Duplicate URLs purged"] == 3 and counts["Objects cancelled"] == 1
            q.wait_for_log("Finished.  Wrote 5 entries.", since=since)
        q.kill()
        hdr, recs = sf.read_log(swap_state(q))
        assert hdr["size"] == 52
        assert sorted((r["op"], r["filen"], r["key"]) for r in recs) == [(sf.OP_ADD, n, sf.key(n)) for n in range(5)]
        since = q.log_size()


# Each case: the swap.state bytes, the counters the rebuild must log, the
# (file number, key) pairs left in the index, and a line it must log.
REBUILD_CASES = {
    "current log": (
        sf.header() + sf.record(1, 0, sf.key(0)) + sf.record(1, 1, sf.key(1)),
        {"Objects loaded": 2}, {(0, sf.key(0)), (1, sf.key(1))}, None),
    "48-byte log without a header": (
        sf.record(1, 3, sf.key(3), old=True) + sf.record(1, 4, sf.key(4), old=True),
        {"Objects loaded": 2}, {(3, sf.key(3)), (4, sf.key(4))},
        "storeUfsDirRebuildFromSwapLog: Old version detected. Upgrading"),
    "48-byte log with its header": (
        sf.header(size=48) + sf.record(1, 5, sf.key(5), old=True),
        {"Objects loaded": 1}, {(5, sf.key(5))},
        "Found current version but without large file support. Upgrading"),
    "unknown version": (
        sf.header(version=2) + sf.record(1, 0, sf.key(0)),
        {"Objects loaded": 0}, set(),
        "storeUfsDirRebuildFromSwapLog: Unsupported swap.state version 2 size 52"),
    "an ADD then its DEL": (
        sf.header() + sf.record(1, 7, sf.key(7)) + sf.record(2, 7, sf.key(7)) + sf.record(1, 8, sf.key(8)),
        {"Objects loaded": 1, "Objects cancelled": 1}, {(8, sf.key(8))}, None),
    "two ADDs of one key": (
        sf.header() + sf.record(1, 1, sf.key(9), lastref=1_700_000_500) +
        sf.record(1, 2, sf.key(9), lastref=1_700_000_100),
        {"Objects loaded": 1, "Duplicate URLs purged": 1}, {(1, sf.key(9))}, None),
    "a later ADD of one key": (
        sf.header() + sf.record(1, 1, sf.key(9), lastref=1_700_000_100) +
        sf.record(1, 2, sf.key(9), lastref=1_700_000_500),
        {"Objects loaded": 2, "Duplicate URLs purged": 1}, {(2, sf.key(9))}, None),
    "corrupt records": (
        sf.header() + sf.record(1, 1, sf.key(1)) + sf.record(9, 2, sf.key(2)) +
        sf.record(1, -5, sf.key(3)) + sf.record(1, 4, sf.key(4), flags=sf.KEY_PRIVATE) +
        sf.record(1, 6, sf.key(6), size=0) + b"\x01\x00\x00",
        {"Objects loaded": 1, "Invalid entries": 2, "With invalid flags": 1}, {(1, sf.key(1))}, None),
}


@pytest.mark.parametrize("case", REBUILD_CASES)
def test_rebuild_from_the_swap_log(quarn_factory, case):
    data, want_counts, want_left, want_line = REBUILD_CASES[case]
    q = quarn_factory()
    write_as_nobody(swap_state(q), data)
    q.start()
    text, counts = rebuilt(q)
    for name, n in want_counts.items():
        assert counts[name] == n, (name, text)
    if want_line:
        assert want_line in text
    hdr, recs = stopped_log(q)
    assert hdr["size"] == 52
    assert {(r["filen"], r["key"]) for r in recs} == want_left


def test_two_directories_rebuild_from_their_own_logs_side_by_side(quarn_factory):
    from conftest import make_cache_tree
    q = quarn_factory()
    second = os.path.join(q.dir, "cache2")
    make_cache_tree(second)
    q.add_config(f"cache_dir ufs {second} 10 4 4")
    # More records than one step reads, so that the two rebuilds take turns.
    want = {q.cache_dir: {(n, sf.key(n)) for n in range(120)},
            second: {(n, sf.key(1000 + n)) for n in range(120)}}
    for d, records in want.items():
        write_as_nobody(os.path.join(d, "swap.state"),
                        sf.header() + b"".join(sf.record(sf.OP_ADD, n, k) for n, k in sorted(records)))
    q.start()
    text, counts = rebuilt(q)
    assert counts["Objects loaded"] == 240 and counts["Duplicate URLs purged"] == 0, text
    assert q.stop() == 0
    for d, records in want.items():
        assert {(r["filen"], r["key"]) for r in sf.read_log(os.path.join(d, "swap.state"))[1]} == records, d


def test_rebuild_from_the_files_when_the_log_is_empty(quarn_factory):
    q = quarn_factory()
    write_as_nobody(swap_state(q), b"")
    body = b"HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello"
    files = {
        0: sf.meta(sf.key(0), "http://scan/ok") + body,                 # loaded
        1: sf.meta(sf.key(1), "http://scan/old-std", std=False) + body,  # loaded
        2: sf.meta(sf.key(2), "http://scan/wrong-size", size=3) + body,  # removed
        3: b"no metadata at all",                                       # removed
        4: sf.meta(sf.key(4), "http://scan/private", flags=sf.KEY_PRIVATE) + body,  # removed
        5: sf.meta(bytes(16), "http://scan/null-key") + body,           # removed
    }
    # Names that are not a number's own are passed over, not taken for
    # number 0 (whose file they would have removed). Enough of them, written
    # before and after it, that some come first in any order of listing.
    strays = [os.path.join(q.cache_dir, "00", "00", name)
              for name in ["0"] + ["%02X000000" % high for high in range(1, 16)]]
    for path in strays[:8]:
        write_as_nobody(path, b"stray")
    for filen, data in files.items():
        write_as_nobody(sf.file_path(q.cache_dir, filen), data)
    for path in strays[8:]:
        write_as_nobody(path, b"stray")
    # A number in the wrong directory is passed over.
    write_as_nobody(os.path.join(q.cache_dir, "00", "01", "00000000"), files[0])
    q.start()
    text, counts = rebuilt(q)
    assert f"Done scanning {q.cache_dir}" in text
    assert counts["Objects loaded"] == 2
    assert "SIZE MISMATCH" in text and "failed to get meta data" in text and "NULL key" in text
    # The unlinker works in parallel. Once the server has stopped, it ends
    # at the end of its input, every path it was given handled.
    unlinker = child_running(q.pid, "unlinker")
    hdr, recs = stopped_log(q)
    wait_until(lambda: ended(unlinker), what="the unlinker to end")
    for filen in (2, 3, 4, 5):
        assert not os.path.exists(sf.file_path(q.cache_dir, filen)), filen
    assert os.path.exists(sf.file_path(q.cache_dir, 0))
    assert sorted((r["filen"], r["size"]) for r in recs) == \
        [(0, len(files[0])), (1, len(files[1]))]


def test_foreground_rebuild_reads_the_whole_log_in_one_step(quarn_factory):
    q = quarn_factory()
    write_as_nobody(swap_state(q), sf.header() + b"".join(
        sf.record(1, n, sf.key(n)) for n in range(300)))
    q.add_config("debug_options ALL,1 41,5")
    q.start("-N", "-D", "-F")
    text, counts = rebuilt(q)
    assert counts["Objects loaded"] == 300
    # One "storeRebuild" step: the log is done before the next event runs.
    steps = re.findall(r"eventRun: Running 'storeRebuild'", text)
    assert len(steps) <= 3, len(steps)


def test_a_reconfigure_during_the_rebuild_loses_no_record(quarn_factory):
    # Room for every object (60000 files of a 4 KB block each), so that no
    # removal writes to the log while the test reads it.
    q = quarn_factory(config=["cache_dir ufs {} 400 4 4"])
    q.config_lines = [l.replace("{}", q.cache_dir) for l in q.config_lines]
    q.write_config()
    n = 60000
    write_as_nobody(swap_state(q), sf.header() + b"".join(
        sf.record(1, i, sf.key(i + 1)) for i in range(n)))
    q.start()
    q.signal(signal.SIGHUP)
    q.wait_for_log("Reconfiguring Quarn Cache")
    text, counts = rebuilt(q)
    assert "Finished rebuilding storage from disk." in text
    assert counts["Objects loaded"] == n
    assert text.index("Reconfiguring Quarn Cache") < text.index("Done reading"), \
        "the rebuild was over before the reconfigure"
    # No clean log: what is on disk is what the rebuild and the reconfigure left.
    q.kill()
    assert os.path.getsize(swap_state(q)) == 52 * (1 + n)
    _, recs = sf.read_log(swap_state(q))
    assert len({r["key"] for r in recs}) == n


# ---- a directory in use -----------------------------------------------------

def second_server_on(quarn_factory, first):
    """A server with a pid file, ports and logs of its own on first's cache
    directory."""
    q = quarn_factory(name="second")
    q.cache_dir = first.cache_dir
    q.write_config()
    return q


def in_use(first):
    return (f"Cache directory {first.cache_dir} is in use by another running process "
            f"(process ID {first.pid})")


def test_a_directory_in_use_is_refused_before_it_is_touched_until_its_server_ends(quarn_factory):
    first = quarn_factory()
    write_as_nobody(swap_state(first), sf.header() + b"".join(
        sf.record(sf.OP_ADD, n, sf.key(n), size=500 + n) for n in range(5)))
    first.start()
    rebuilt(first)
    second = second_server_on(quarn_factory, first)

    def refused():
        with open(swap_state(first), "rb") as f:
            state = f.read()
        for args in (["-N", "-D"], ["-z"]):
            r = second.run(*args)
            assert r.returncode == 1 and in_use(first) in r.stderr, (args, r.returncode, r.stderr)
        with open(swap_state(first), "rb") as f:
            assert f.read() == state
        assert not os.path.exists(second.cache_log)

    refused()
    since = first.log_size()
    first.signal(signal.SIGHUP)  # the lock outlives a reconfigure
    first.wait_for_log("Ready to serve requests.", since=since)
    refused()
    # A clean exit lets go of it: the directory and its objects are the
    # second server's now.
    assert first.stop() == 0
    second.start()
    _, counts = rebuilt(second)
    assert counts["Objects loaded"] == 5


def disk_hit(q, url):
    """Fetches url through q and returns the access-log tag of the fetch."""
    before = len(q.access_lines())
    out = subprocess.run(["curl", "-s", "--max-time", "20", "-x", f"http://127.0.0.1:{q.http_port}", url],
                         capture_output=True, timeout=30)
    assert out.returncode == 0
    return out.stdout, q.access_lines(before + 1)[before].split()[3]


@pytest.mark.parametrize("case", ["path-missing", "held-by-another-server"])
def test_a_reconfigure_onto_a_cache_dir_it_cannot_use_keeps_serving_from_the_dirs_it_had(
        quarn_factory, nginx_origin, case):
    # Objects go to disk only: a hit after the reconfigure is read from the
    # directory the server had.
    q = quarn_factory(config=OPEN_PROXY + ["maximum_object_size_in_memory 0 KB"])
    body = b"kept on disk\n" * 400
    # Modified a day ago: fresh for hours by its age.
    day_ago = time.time() - 86400
    os.utime(nginx_origin.put("object.txt", body), (day_ago, day_ago))
    url = nginx_origin.url("object.txt")
    q.start()
    rebuilt(q)
    assert disk_hit(q, url)[1] == "TCP_MISS/200"
    wait_until(lambda: "SWAPOUT" in open(os.path.join(q.dir, "store.log")).read(), what="the object on disk")

    if case == "path-missing":
        other = None
        added = os.path.join(q.dir, "not-made-yet")
        refused = [f"{added}: (2) No such file or directory",
                   "ERROR: \tFailed to verify one of the swap directories, Check cache.log"]
    else:
        other = quarn_factory(name="other")
        write_as_nobody(swap_state(other), sf.header() + b"".join(
            sf.record(sf.OP_ADD, n, sf.key(n), size=500 + n) for n in range(5)))
        other.start()
        rebuilt(other)
        added = other.cache_dir
        with open(swap_state(other), "rb") as f:
            others_state = f.read()
        refused = [in_use(other), f"ERROR: Cache directory {added} is in use by another running process\n"]
    q.add_config(f"cache_dir ufs {added} 10 4 4")
    assert q.run("-k", "parse").returncode == 0  # only the running server can tell

    since = q.log_size()
    assert q.run("-k", "reconfigure").returncode == 0
    text = q.wait_for_log("Ready to serve requests.", since=since)
    for message in refused + [f"ERROR: cache_dir {added} is not used"]:
        assert message in text, text
    # Once more, and a rotation, which writes every directory's log anew:
    # the other server's log is never touched.
    since = q.log_size()
    assert q.run("-k", "reconfigure").returncode == 0
    assert refused[-1] in q.wait_for_log("Ready to serve requests.", since=since)
    assert q.run("-k", "rotate").returncode == 0
    # cache.log is rotated first: the lines that follow are in a new one.
    wait_until(lambda: os.path.exists(q.cache_log + ".0"), what="cache.log rotated")
    q.wait_for_log("Finished.  Wrote")
    assert q.running()
    assert disk_hit(q, url) == (body, "TCP_HIT/200")
    assert added not in q.manager_report("storedir")
    if other:
        with open(swap_state(other), "rb") as f:
            assert f.read() == others_state
        assert other.running()

    # Usable now: the next reconfigure takes it, with what it holds.
    if other:
        assert other.stop() == 0
    else:
        from conftest import make_cache_tree
        make_cache_tree(added)
    since = q.log_size()
    assert q.run("-k", "reconfigure").returncode == 0
    text, counts = rebuilt(q, since)
    assert f"Rebuilding storage in {added}" in text
    assert counts["Objects loaded"] == (5 if other else 0)
    assert f"Store Directory #1 (ufs): {added}" in q.manager_report("storedir")
    assert disk_hit(q, url) == (body, "TCP_HIT/200")


def test_a_swap_log_that_cannot_be_opened_again_costs_the_log_not_the_server(quarn_factory):
    q = quarn_factory()
    q.start()
    rebuilt(q)
    os.unlink(swap_state(q))
    os.mkdir(swap_state(q))  # in the way of the log the reconfigure reopens
    since = q.log_size()
    assert q.run("-k", "reconfigure").returncode == 0
    text = q.wait_for_log("Ready to serve requests.", since=since)
    assert f"ERROR: storeUfsDirOpenSwapLog: Failed to open swap log.\n\t{swap_state(q)}: " in text, text
    assert q.running()
    # Out of the way, the next reconfigure opens it, and the stop writes it.
    os.rmdir(swap_state(q))
    since = q.log_size()
    assert q.run("-k", "reconfigure").returncode == 0
    assert "Failed to open swap log" not in q.wait_for_log("Ready to serve requests.", since=since)
    hdr, _ = stopped_log(q)
    assert hdr["size"] == 52


def test_a_helper_that_outlives_its_server_holds_no_directory(quarn_factory):
    first = quarn_factory()
    helper = os.path.join(first.dir, "helper")
    with open(helper, "w") as f:
        f.write("#!/bin/sh\nexec sleep 100000\n")  # answers nothing, nor ends with its server
    os.chmod(helper, 0o755)
    first.add_config(f"redirect_program {helper}", "redirect_children 1")
    first.start()
    sleeper = wait_until(lambda: child_running(first.pid, "sleep"), ignore=(AssertionError,),
                         what="the helper to start")
    try:
        os.kill(first.pid, signal.SIGKILL)
        first.wait_exit()
        second = second_server_on(quarn_factory, first)
        second.start()
        assert "Rebuilding storage in " + first.cache_dir in second.read_log()
        assert not ended(sleeper)
    finally:
        os.kill(sleeper, signal.SIGKILL)


# ---- the unlinker program ----------------------------------------------------

def test_the_unlinker_answers_each_line_once(scratch):
    paths = []
    for name in ("a", "b", "x" * 200):
        p = os.path.join(scratch, name)
        open(p, "w").close()
        paths.append(p)
    # A path of exactly 1023 characters, in directories of 200.
    exact = scratch
    while len(exact) + 1 + 200 < 1023:
        exact = os.path.join(exact, "d" * 200)
    os.makedirs(exact)
    exact = os.path.join(exact, "f" * (1023 - len(exact) - 1))
    assert len(exact) == 1023
    open(exact, "w").close()
    too_long = os.path.join(scratch, "y" * 2000)
    lines = [paths[0], "", os.path.join(scratch, "missing"), too_long, exact, paths[1], paths[2]]
    proc = subprocess.run([UNLINKER], input=("\n".join(lines)).encode(), capture_output=True, timeout=10)
    assert proc.returncode == 0
    assert proc.stdout == b"OK\nERR\nERR\nERR\nOK\nOK\nOK\n"  # the last line has no newline
    assert proc.stderr == b""
    for p in paths + [exact]:
        assert not os.path.exists(p)


def test_the_unlinker_refuses_a_path_holding_nul_or_cr(scratch):
    # Cut at the NUL the path would name the victim; with the CR the file
    # of that odd name. Neither is removed, and the line after still is.
    victim = os.path.join(scratch, "victim")
    odd = victim + "\r"
    after = os.path.join(scratch, "after")
    for p in (victim, odd, after):
        open(p, "w").close()
    lines = [victim.encode() + b"\0/junk", odd.encode(), b"\0", after.encode()]
    proc = subprocess.run([UNLINKER], input=b"\n".join(lines) + b"\n", capture_output=True, timeout=10)
    assert proc.returncode == 0
    assert proc.stdout == b"ERR\nERR\nERR\nOK\n"
    assert os.path.exists(victim) and os.path.exists(odd)
    assert not os.path.exists(after)
