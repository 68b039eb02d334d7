"""What tests leave running. Every process a test run starts inherits two
marks in its environment: the run's, and the pytest process's that started
it (a pytest-xdist worker, or the run itself). Servers double-fork, start
new sessions and outlive the parent that started them, but keep the
environment they were started with; so what a test leaves behind is found
by its marks: after each test (the processes its pytest process started
since the test began) and at the end of the run (any process of the run,
see LeftoverCheck).

    mark_run()                              # in conftest.py, before anything starts
    before = started_here()                 # a test begins
    ...
    left = still_running(started_here() - before)   # it has ended
    end_processes(left)
"""

import os
import signal
import time

RUN = "QUARN_TEST_RUN"
STARTER = "QUARN_TEST_STARTER"


def mark_run():
    """Sets the two marks in this process's environment, which every
    process started from here inherits. An xdist worker keeps the run's
    mark of the process that started it."""
    if "PYTEST_XDIST_WORKER" not in os.environ or RUN not in os.environ:
        os.environ[RUN] = f"{os.getpid()}.{time.time_ns()}"
    os.environ[STARTER] = str(os.getpid())
    return os.environ[RUN]


def _stat(pid):
    """(state letter, start time in clock ticks since boot) of pid."""
    with open(f"/proc/{pid}/stat", "rb") as f:
        stat = f.read()
    # The command name may hold blanks and parentheses: the fields go on
    # after the last ')', the state first.
    fields = stat[stat.rindex(b")") + 2:].split()
    return fields[0].decode(), int(fields[19])


def marked(name, value):
    """{(pid, start time): command line} of the live processes other than
    this one whose environment holds name=value."""
    wanted = f"{name}={value}".encode()
    me = os.getpid()
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == me:
            continue
        pid = int(entry)
        try:
            state, started = _stat(pid)
            if state == "Z":
                continue
            with open(f"/proc/{pid}/environ", "rb") as f:
                if wanted not in f.read().split(b"\0"):
                    continue
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                command = f.read().replace(b"\0", b" ").decode("utf-8", "replace").strip()
        except (OSError, ValueError, IndexError):
            continue  # gone meanwhile, or a kernel thread
        found[(pid, started)] = command
    return found


def started_here():
    """The live processes that this pytest process started (directly or
    not), as marked()."""
    return marked(STARTER, os.getpid())


def _alive(key):
    try:
        state, started = _stat(key[0])
    except (OSError, ValueError, IndexError):
        return False
    return state != "Z" and started == key[1]


def still_running(processes, timeout):
    """Those of processes (as marked()) that have not ended within timeout
    seconds: some end on their own a moment after their server (a helper
    reading the end of its input)."""
    deadline = time.monotonic() + timeout
    left = dict(processes)
    while left:
        left = {k: c for k, c in left.items() if _alive(k)}
        if not left or time.monotonic() > deadline:
            break
        time.sleep(0.05)
    return left


def end_processes(processes, timeout=10):
    """SIGKILL to each of processes (as marked()); returns once none is left
    but zombies."""
    for pid, _ in processes:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    still_running(processes, timeout)


def listing(processes):
    return "".join(f"  {pid} {command}\n" for (pid, _), command in sorted(processes.items()))


class LeftoverCheck:
    """A pytest plugin: at the end of the run (in the process that started
    it, not in its xdist workers) every process still carrying the run's
    mark is killed and listed, and the run fails."""

    def __init__(self, mark):
        self.mark = mark
        self.session = None

    def pytest_sessionstart(self, session):
        self.session = session

    def pytest_unconfigure(self, config):
        # After the session: xdist has ended its workers by now, and the
        # exit status is read from the session after this.
        if "PYTEST_XDIST_WORKER" in os.environ:
            return
        left = still_running(marked(RUN, self.mark), 10)
        if not left:
            return
        end_processes(left)
        # Straight to the descriptor: output capture may still hold sys.stderr.
        os.write(2, f"\nThe run left {len(left)} process(es) running, now killed:\n{listing(left)}".encode())
        if self.session is not None:
            import pytest
            self.session.exitstatus = pytest.ExitCode.TESTS_FAILED
