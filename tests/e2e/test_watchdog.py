"""The watchdog parent (quarn without -N), observed through its syslog lines."""

import os
import re
import shutil
import signal
import time

from conftest import QUARN, movable_clock
from waiting import wait_until


def watched(quarn_factory, config=()):
    """A server whose binary and quarn_start script sit in its own directory."""
    q = quarn_factory(config=config)
    q.binary = os.path.join(q.dir, "quarn")
    shutil.copy2(QUARN, q.binary)
    q.starts = os.path.join(q.dir, "starts.txt")
    script = os.path.join(q.dir, "quarn_start")
    with open(script, "w") as f:
        f.write(f"#!/bin/sh\necho start >> {q.starts}\n")
    os.chmod(script, 0o755)
    return q


def server_pid(q, previous=None):
    def new_pid():
        with open(q.pid_file) as f:
            pid = int(f.read())
        return pid if pid != previous else None
    return wait_until(new_pid, ignore=(OSError, ValueError), what="a new pid file")


def parent_of(pid):
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[1])


def starts(q):
    with open(q.starts) as f:
        return f.read().splitlines()


def test_crash_restarts_after_3s_and_clean_exit_ends_the_watchdog(quarn_factory, syslog_run):
    q = watched(quarn_factory)
    run = syslog_run(q.dir, [q.binary, "-C", "-D", "-f", q.conf])
    q.wait_for_log("Ready to serve requests.")
    pid = server_pid(q)
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        assert f.read().split(b"\0")[0] == b"(quarn)"
    watchdog = parent_of(pid)
    run.wait_for_syslog(f"quarn[{watchdog}]: Quarn Parent: child process {pid} started")
    assert starts(q) == ["start"]

    t0 = time.time()
    os.kill(pid, signal.SIGSEGV)  # -C: nothing catches it
    run.wait_for_syslog(f"Quarn Parent: child process {pid} exited due to signal 11")
    q.wait_for_log("Ready to serve requests.", count=2)
    assert time.time() - t0 >= 3
    pid2 = server_pid(q, previous=pid)
    assert parent_of(pid2) == watchdog
    assert starts(q) == ["start", "start"]

    # An interrupted server tells its watchdog, which ignores it while
    # waiting and ends with the child's clean exit.
    os.kill(pid2, signal.SIGINT)
    assert run.wait(30) == 0
    assert run.reaped()[watchdog] == 0
    assert f"Quarn Parent: child process {pid2} exited with status 0" in run.syslog()
    assert f"Killing RunCache, pid {watchdog}" in q.read_log()


def test_killed_child_ends_the_watchdog_with_status_0(quarn_factory, syslog_run):
    q = watched(quarn_factory)
    run = syslog_run(q.dir, [q.binary, "-D", "-f", q.conf])
    q.wait_for_log("Ready to serve requests.")
    pid = server_pid(q)
    watchdog = parent_of(pid)
    os.kill(pid, signal.SIGKILL)
    assert run.wait(30) == 0
    assert run.reaped()[watchdog] == 0
    assert f"Quarn Parent: child process {pid} exited due to signal 9" in run.syslog()


def test_five_short_runs_in_a_row_end_the_watchdog_and_a_long_run_resets_the_count(quarn_factory, syslog_run):
    # Runs: one short, one of 10 s or more, then short ones. A short run dies
    # at once (it refuses to run as root); the start script picks each run's
    # configuration.
    q = watched(quarn_factory)
    good = q.conf + ".good"
    shutil.copy(q.conf, good)
    q.add_config("cache_effective_user root")
    bad = q.conf + ".bad"
    shutil.copy(q.conf, bad)
    with open(os.path.join(q.dir, "quarn_start"), "a") as f:
        f.write(f'if [ "$(wc -l < {q.starts})" -eq 2 ]; then cp {good} {q.conf}; else cp {bad} {q.conf}; fi\n')
    # The long run is made long by moving the clock of the watchdog (and
    # of its children) on; the runner itself keeps the real one.
    move = movable_clock(q)
    clock = [f"{name}={value}" for name, value in q.fake_clock.items()]
    t0 = time.time()
    run = syslog_run(q.dir, ["env", *clock, q.binary, "-C", "-D", "-f", q.conf])
    q.wait_for_log("Ready to serve requests.")
    pid = server_pid(q)
    move(11)
    os.kill(pid, signal.SIGSEGV)  # -C: nothing catches it
    assert run.wait(60) == 0
    log = run.syslog()
    # Without the reset the fifth short run (the sixth run) would end it.
    exits = re.findall(r"Quarn Parent: child process \d+ exited due to signal (\d+)", log)
    assert exits == ["6", "11", "6", "6", "6", "6", "6"]
    assert log.count("Exiting due to repeated, frequent failures") == 1
    assert log.rstrip().endswith("Exiting due to repeated, frequent failures")
    # Where the operator looks when syslog has no reader: each short run's
    # reason, then why the watchdog gave up, at the end of cache.log.
    text = q.read_log()
    assert text.count("FATAL: Don't run Quarn as root, set 'cache_effective_user'!") >= 5
    assert re.search(r"\| Quarn Parent: Exiting due to repeated, frequent failures: 5 runs in a row ended within 10 "
                     r"seconds; the last, child process \d+, exited due to signal 6\n$", text), text[-500:]
    # The starter and the long run's unlinker (at the end of its input)
    # leave with 0; the watchdog with 1.
    statuses = sorted(run.reaped().values())
    assert statuses == [0, 0, 1]
    assert len(starts(q)) == 7
    assert time.time() - t0 >= 6 * 3  # six pauses of 3 s
