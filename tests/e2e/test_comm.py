"""The descriptor table and the poll loop in the running server."""

import os
import re
import resource
import shutil
import signal
import subprocess
import time

import pytest

import conftest
from waiting import wait_until


def test_signal_is_served_without_waiting_out_the_poll(quarn_factory):
    # An idle server polls up to a second at a time; a signal must end that
    # wait so its request is served at once.
    q = quarn_factory(config=["logfile_rotate 9"]).start()
    worst = 0.0
    for n in range(4):
        # Signalled while it waits in its poll.
        wait_until(lambda: open(f"/proc/{q.pid}/wchan").read() == "do_epoll_wait", interval=0.005,
                   what="the server to wait in its poll")
        t0 = time.time()
        q.signal(signal.SIGUSR1)
        rotated = f"{q.cache_log}.{n}"
        wait_until(lambda: os.path.exists(rotated), interval=0.005, what=f"a rotation to {rotated}")
        worst = max(worst, time.time() - t0)
    assert worst < 0.5
    with open(f"{q.cache_log}.3") as f:
        assert "Select loop Error" not in f.read() + q.read_log()
    assert q.stop() == 0


def held_and_entered(q):
    """The descriptors above 2 the server holds, and those its log says are entered."""
    held = {int(fd) for fd in os.listdir(f"/proc/{q.pid}/fd")} - {0, 1, 2}
    entered = {}
    for what, fd, desc in re.findall(r"fd_(open|close) FD (\d+) (.*)\n", q.read_log()):
        if what == "open":
            entered[int(fd)] = desc
        else:
            entered.pop(int(fd), None)
    return held, entered


def test_every_descriptor_the_server_holds_is_in_its_table(quarn_factory):
    q = quarn_factory(config=["debug_options ALL,1 51,3"]).start()
    # A line may still be on its way.
    wait_until(lambda: (lambda held, entered: held == set(entered))(*held_and_entered(q)),
               what=lambda: "the table to match what is held: %s, %s" % held_and_entered(q))
    held, entered = held_and_entered(q)
    assert q.cache_log in entered.values()  # the debug log is entered too
    assert "DNS Socket" in entered.values()
    assert q.stop() == 0


def test_shutdown_leaves_no_descriptor_open(quarn_factory):
    q = quarn_factory(config=["debug_options ALL,1 51,3"]).start()
    assert q.stop() == 0
    log = q.read_log()
    # The DNS socket was entered in the table and left it at shutdown.
    opened = re.search(r"fd_open FD (\d+) DNS Socket\n", log)
    assert opened, log
    assert f"fd_close FD {opened.group(1)} DNS Socket\n" in log
    # Nothing else was left open; the debug log itself is never listed.
    assert "Open FD" not in log
    assert "Exiting normally." in log


def test_ten_consecutive_poll_errors_end_the_process(quarn_factory, scratch, monkeypatch):
    cc = shutil.which("cc")
    if cc is None:
        pytest.skip("no C compiler to build the poll shim")
    shim = os.path.join(scratch, "poll_fail_shim.so")
    subprocess.run([cc, "-shared", "-fPIC", "-o", shim, os.path.join(os.path.dirname(__file__), "poll_fail_shim.c"),
                    "-ldl"], check=True)
    armed = os.path.join(scratch, "poll-fail-armed")
    monkeypatch.setitem(conftest.SERVER_ENV, "LD_PRELOAD", shim)
    monkeypatch.setitem(conftest.SERVER_ENV, "QUARN_TEST_POLL_FAIL", armed)
    # The shim comes before the sanitizer runtime in the library list.
    monkeypatch.setitem(conftest.SERVER_ENV, "ASAN_OPTIONS",
                        conftest.SERVER_ENV["ASAN_OPTIONS"] + ":verify_asan_link_order=0")
    q = quarn_factory().start()
    since = q.log_size()
    open(armed, "w").close()
    status = q.wait_exit(timeout=30)
    log = q.read_log(since)
    assert status == -signal.SIGABRT, log
    retries = re.findall(r"Select loop Error\. Retry (\d+)\n", log)
    assert retries == [str(n) for n in range(1, 11)], log
    assert log.count("comm_poll: poll failure: Bad address\n") == 10, log
    assert "FATAL: Select Loop failed!\n" in log


@pytest.mark.parametrize("soft, hard, table", [
    (256, 256, 256),        # a small limit still starts, its reserve a quarter of it
    (256, 5000, 5000),      # the soft limit is raised to the hard one
    (1024, 100000, 65536),  # but never past what the table holds
])
def test_descriptor_table_follows_the_process_limit(quarn_factory, soft, hard, table):
    if hard > resource.getrlimit(resource.RLIMIT_NOFILE)[1]:
        pytest.skip(f"this machine does not allow a hard descriptor limit of {hard}")
    q = quarn_factory()
    # Started with these limits as a user would with ulimit -n.
    q.binary = shutil.which("prlimit")
    q.start(f"--nofile={soft}:{hard}", conftest.QUARN, "-N", "-D")
    assert f"With {table} file descriptors available\n" in q.read_log()
    limits = open(f"/proc/{q.pid}/limits").read()
    assert re.search(rf"Max open files\s+{table}\s+{hard}\s", limits), limits
    assert q.stop() == 0
