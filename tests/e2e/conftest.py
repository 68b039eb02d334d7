"""End-to-end fixture: starts the real quarn as a user would.

Every test gets a scratch directory owned by `nobody` (the server drops to
cache_effective_user nobody), a configuration written into it with free
loopback ports, and a `QuarnServer` object to start, signal, watch and stop
the server.  On teardown the servers are stopped and, when the test failed,
their cache.log and standard error are printed.

Typical use:

    def test_something(quarn):              # started with the base config
        quarn.wait_for_log("Ready to serve requests.")

    def test_other(quarn_factory):
        q = quarn_factory(config=["shutdown_lifetime 3 seconds"])
        q.start()
        q.signal(signal.SIGTERM)
        q.wait_exit()

    def test_two(quarn_factory):            # a second, independent server
        a = quarn_factory(); b = quarn_factory(name="peer")
        ...
"""

import errno
import glob
import itertools
import os
import pwd
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
# Programs of the tests run on their own (scripted servers, runners in
# namespaces) import the shared modules too.
os.environ["PYTHONPATH"] = os.pathsep.join(
    [os.path.abspath(sys.path[0])] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p])
import run_processes  # noqa: E402
import sanitizers  # noqa: E402
from waiting import TIMEOUT, wait_until  # noqa: E402

# Before anything copies the environment (SERVER_ENV below): every process
# a test starts carries the marks, and the test fails if one outlives it.
RUN_MARK = run_processes.mark_run()

BUILD_DIR = os.environ.get("QUARN_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
SOURCE_DIR = os.environ.get("QUARN_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
QUARN = os.path.join(BUILD_DIR, "src", "quarn")
# Configuration lines of a proxy every client may use, asking no name server.
OPEN_PROXY = ["dns_nameservers 127.0.0.1", "acl all src 0/0", "http_access allow all"]
# The server's data files (error page templates, MIME table, icons), as the
# build copies them.
DATA_DIR = os.path.join(BUILD_DIR, "share")
UNLINKER = os.path.join(BUILD_DIR, "src", "unlinker", "unlinker")
NOBODY = pwd.getpwnam("nobody")

# The sanitizers' reports (leaks among them) go into files that the test
# checks (see sanitizer_reports and tests/sanitizers.py).
SERVER_ENV = dict(os.environ, ASAN_OPTIONS=sanitizers.OPTIONS)


def _port_range():
    """The ports the suite may take, LOW and HIGH included: QUARN_TEST_PORTS
    (say "40000-40999", to run beside servers that use the default range),
    else from 20000 up to the range the kernel hands out for outgoing
    connections (a port picked there could be taken by any client socket of
    a test running beside this one before the server binds it)."""
    text = os.environ.get("QUARN_TEST_PORTS")
    if text:
        m = re.fullmatch(r"\s*(\d+)\s*-\s*(\d+)\s*", text)
        if not m or not 1024 <= int(m.group(1)) <= int(m.group(2)) <= 65535:
            raise pytest.UsageError(f"QUARN_TEST_PORTS={text!r}: want LOW-HIGH, 1024 <= LOW <= HIGH <= 65535")
        return int(m.group(1)), int(m.group(2))
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            high = int(f.read().split()[0]) - 1
    except (OSError, ValueError, IndexError):
        high = 32767
    return 20000, high


def _port_slice():
    """This process's own ports: a slice of the suite's range (_port_range)
    per pytest-xdist worker, so that two workers never pick the same port
    between choosing and binding it."""
    low, high = _port_range()
    worker = os.environ.get("PYTEST_XDIST_WORKER", "gw0")
    index = int(worker[2:]) if worker[2:].isdigit() else 0
    slices = max(1, int(os.environ.get("PYTEST_XDIST_WORKER_COUNT") or 1))
    size = (high - low + 1) // slices
    if size < 8:
        raise RuntimeError(f"ports {low}-{high} are too few for {slices} workers: give QUARN_TEST_PORTS a range "
                           f"of at least {8 * slices}")
    return low + (index % slices) * size, size


_PORTS = None


def free_port(kind=socket.SOCK_STREAM):
    """A loopback port free for both TCP and UDP right now, from this
    worker's slice (see _port_slice), taken in turn from a random point so
    that one worker hands out no port twice in a row of tests."""
    global _PORTS
    if _PORTS is None:
        start, size = _port_slice()
        _PORTS = [start, size, random.randrange(size)]
    start, size, _ = _PORTS
    for _ in range(size):
        _PORTS[2] = (_PORTS[2] + 1) % size
        port = start + _PORTS[2]
        try:
            for k in (kind, socket.SOCK_DGRAM if kind == socket.SOCK_STREAM else socket.SOCK_STREAM):
                with socket.socket(socket.AF_INET, k) as s:
                    s.bind(("127.0.0.1", port))
            return port
        except OSError:
            continue
    raise RuntimeError(f"no free port in {start}..{start + size - 1}")


def exchange(port, data, timeout=10):
    """Sends data on a fresh connection to 127.0.0.1:port and returns all that
    comes back until the peer closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        out = b""
        while chunk := s.recv(65536):
            out += chunk
        return out


def exchange_ending(port, data, timeout=10):
    """(all that comes back on a fresh connection to 127.0.0.1:port after
    data is sent, how the connection ended: "close" or "reset"). What was
    received before a reset is read first."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        out = b""
        try:
            while chunk := s.recv(65536):
                out += chunk
        except ConnectionResetError:
            return out, "reset"
        return out, "close"


def split_reply(data):
    """(status, {lower-case name: value}, body) of a whole reply; status is
    None when the first line is no HTTP status line."""
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    m = re.match(r"HTTP/\d\.\d (\d+)", lines[0])
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        fields[name.strip().lower()] = value.strip()
    return (int(m.group(1)) if m else None), fields, body


def curl(q, url, *args):
    """A request for url made by curl through the proxy q, with curl's extra
    args: (status, fields, body) as split_reply gives them."""
    out = subprocess.run(["curl", "-s", "-i", "--max-time", "20", "-x", f"http://127.0.0.1:{q.http_port}",
                          *args, url], capture_output=True, timeout=30).stdout
    return split_reply(out)


def file_lines(path, count=0):
    """The lines of a log file (empty ones left out, bytes read as Latin-1),
    once it has count of them; with count 0, as they are now."""
    def lines():
        try:
            with open(path, "rb") as f:
                got = [line for line in f.read().decode("latin-1").splitlines() if line.strip()]
        except OSError:
            got = []
        return got if len(got) >= count else None
    if not count:
        return lines()
    return wait_until(lines, what=lambda: f"{count} lines in {path}, {len(file_lines(path))} there")


def make_scratch_dir(prefix="quarn-e2e-"):
    """A fresh directory under /tmp that nobody can write and everyone can reach."""
    d = tempfile.mkdtemp(prefix=prefix, dir="/tmp")
    os.chmod(d, 0o755)
    os.chown(d, NOBODY.pw_uid, NOBODY.pw_gid)
    return d


def make_cache_tree(path, l1=4, l2=4):
    """What "quarn -z" makes for "cache_dir ufs PATH size L1 L2", owned by nobody."""
    for d in [path] + [os.path.join(path, "%02X" % i) for i in range(l1)] + \
            [os.path.join(path, "%02X" % i, "%02X" % j) for i in range(l1) for j in range(l2)]:
        os.makedirs(d, exist_ok=True)
        os.chmod(d, 0o700)
        os.chown(d, NOBODY.pw_uid, NOBODY.pw_gid)


LIBFAKETIME = next(iter(glob.glob("/usr/lib/*/faketime/libfaketime.so.1")), "libfaketime.so.1")


def clear_stale_faketime_memory():
    """libfaketime leaves its shared memory in /dev/shm when a process is
    killed, named by the process id. A later process under the fake clock
    that gets the same id, as another user (a helper run as nobody after a
    root one), cannot make its own and exits at start: remove the ones of
    processes that are gone."""
    for name in os.listdir("/dev/shm"):
        m = re.fullmatch(r"(?:sem\.)?faketime_(?:sem|shm)_(\d+)", name)
        if m and not os.path.exists(f"/proc/{m.group(1)}"):
            try:
                os.unlink(os.path.join("/dev/shm", name))
            except OSError:
                pass


def movable_clock(q):
    """The suite's fake clock: lets the test move q's clock (wall and
    monotonic) forward, for timers it would otherwise wait out. q (not yet
    started), and every program it starts, runs under libfaketime reading
    its offset from a file; q.fake_clock holds the variables that do it,
    for a test that starts q's program its own way. Returns a function that
    sets the offset from the real clock, in seconds (so move(3) then move(6)
    moves it twice)."""
    stamp = os.path.join(q.dir, "faketime.offset")
    clear_stale_faketime_memory()

    def move(seconds):
        with open(stamp + ".new", "w") as f:
            f.write(f"+{seconds}\n")
        os.replace(stamp + ".new", stamp)

    move(0)
    # ASan wants to be first among the preloaded libraries.
    q.fake_clock = dict(LD_PRELOAD=LIBFAKETIME, FAKETIME_TIMESTAMP_FILE=stamp, FAKETIME_NO_CACHE="1",
                        FAKETIME_DISABLE_SHM="1", ASAN_OPTIONS=q.env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0")
    q.env = dict(q.env, **q.fake_clock)
    return move


def no_core_files():
    import resource
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


class QuarnServer:
    """One server: its directory, configuration, ports and process."""

    def __init__(self, root, name="quarn", config=(), base=True):
        self.name = name
        self.dir = os.path.join(root, name)
        os.makedirs(self.dir, exist_ok=True)
        os.chmod(self.dir, 0o755)
        os.chown(self.dir, NOBODY.pw_uid, NOBODY.pw_gid)
        self.http_port = free_port()
        self.icp_port = free_port(socket.SOCK_DGRAM)
        self.conf = os.path.join(self.dir, "quarn.conf")
        self.cache_log = os.path.join(self.dir, "cache.log")
        self.access_log = os.path.join(self.dir, "access.log")
        self.pid_file = os.path.join(self.dir, "quarn.pid")
        self.cache_dir = os.path.join(self.dir, "cache")
        make_cache_tree(self.cache_dir)
        self.mime_table = os.path.join(DATA_DIR, "mime.conf")
        self.stdout_path = os.path.join(self.dir, "stdout.txt")
        self.stderr_path = os.path.join(self.dir, "stderr.txt")
        self.base = base
        self.config_lines = list(config)
        self.proc = None
        self.binary = QUARN
        # Environment and descriptor limit of the started server; whether
        # it may dump core (by default it may not).
        self.env = dict(SERVER_ENV)
        self.nofile = None
        self.cores = False
        self.write_config()

    # ---- configuration ----------------------------------------------------
    def base_config(self):
        return [
            f"http_port 127.0.0.1:{self.http_port}",
            "icp_port 0",
            "htcp_port 0",
            # The SNMP port's default is one fixed port on every address.
            "snmp_port 0",
            "visible_hostname quarn-test.localdomain",
            "cache_effective_user nobody",
            f"cache_log {self.cache_log}",
            f"cache_access_log {self.access_log}",
            f"pid_filename {self.pid_file}",
            f"coredump_dir {self.dir}",
            "shutdown_lifetime 2 seconds",
            # The reader checks that these exist.
            f"mime_table {self.mime_table}",
            f"unlinker_program {UNLINKER}",
            f"cache_dir ufs {self.cache_dir} 10 4 4",
            f"cache_store_log {os.path.join(self.dir, 'store.log')}",
            f"icon_directory {DATA_DIR}/icons",
            f"error_directory {DATA_DIR}/errors",
        ]

    def write_config(self, extra=()):
        """(Re)writes quarn.conf: the base lines, then config, then extra."""
        self.config_lines += list(extra)
        lines = (self.base_config() if self.base else []) + self.config_lines
        with open(self.conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        os.chmod(self.conf, 0o644)

    def add_config(self, *lines):
        self.write_config(lines)

    # ---- one-shot runs ----------------------------------------------------
    def run(self, *args, timeout=30, conf=True):
        """Runs quarn to completion (e.g. "-k", "check"); returns CompletedProcess."""
        cmd = [self.binary, *args] + (["-f", self.conf] if conf else [])
        return subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, cwd=self.dir,
                              env=SERVER_ENV, preexec_fn=no_core_files)

    # ---- the server process -----------------------------------------------
    def start(self, *args, wait=True, timeout=TIMEOUT, daemon=False):
        """Starts quarn -N -D (or without -N when daemon) and waits for "Ready to serve requests."."""
        opts = list(args) if args else ([] if daemon else ["-N"]) + ["-D"]
        self._log_offset = self.log_size()
        self._out = open(self.stdout_path, "ab")
        self._err = open(self.stderr_path, "ab")
        self.proc = subprocess.Popen([self.binary, *opts, "-f", self.conf], stdout=self._out, stderr=self._err,
                                     stdin=subprocess.DEVNULL, cwd=self.dir, env=self.env,
                                     preexec_fn=self._preexec, start_new_session=True)
        if wait:
            self.wait_for_log("Ready to serve requests.", timeout=timeout, since=self._log_offset)
        return self

    def _preexec(self):
        import resource
        if self.cores:
            resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        else:
            no_core_files()
        if self.nofile:
            resource.setrlimit(resource.RLIMIT_NOFILE, (self.nofile, self.nofile))

    @property
    def pid(self):
        return self.proc.pid if self.proc else None

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def signal(self, sig):
        os.kill(self.proc.pid, sig)

    def wait_exit(self, timeout=30):
        """Waits for the server process to end; returns its status (negative: signal)."""
        return self.proc.wait(timeout=timeout)

    def kill(self):
        """Ends the server and whatever it started at once (SIGKILL to its
        process group), without the second a clean shutdown waits."""
        if not self.running():
            return
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()

    def interrupt(self):
        """Asks for an immediate shutdown (SIGINT) without waiting for it.
        Only once: the handler gives way to the default action, which ends
        the server at once."""
        if self.running():
            self.signal(signal.SIGINT)

    def stop(self, timeout=15):
        """Immediate shutdown (SIGINT); SIGKILL when it does not end in time."""
        if not self.running():
            return self.proc.returncode if self.proc else None
        try:
            self.interrupt()
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return self.proc.wait()

    # ---- logs ---------------------------------------------------------------
    def log_size(self):
        try:
            return os.path.getsize(self.cache_log)
        except OSError:
            return 0

    def read_log(self, since=0):
        try:
            with open(self.cache_log, "rb") as f:
                f.seek(since)
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def stderr(self):
        try:
            with open(self.stderr_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def wait_for_log(self, pattern, timeout=TIMEOUT, since=0, count=1):
        """Waits until pattern (plain text or compiled regex) occurs count times
        in cache.log after byte offset since; returns the log text read."""
        def logged():
            text = self.read_log(since)
            found = len(pattern.findall(text)) if isinstance(pattern, re.Pattern) else text.count(pattern)
            if found >= count:
                return text
            if self.proc is not None and self.proc.poll() is not None and not self.proc_is_daemon():
                raise AssertionError(f"quarn exited ({self.proc.returncode}) before {pattern!r} was logged; "
                                     f"its standard error ends:\n{self.stderr()[-4000:]}")
            return None
        return wait_until(logged, timeout, what=f"{pattern!r} in {self.cache_log}")

    def access_lines(self, count=0):
        """The access log's lines (empty ones left out), once it has count of
        them; with count 0, as they are now."""
        return file_lines(self.access_log, count)

    def proc_is_daemon(self):
        # Without -N the started process leaves at once; the server runs on.
        return self.proc is not None and "-N" not in self.proc.args

    def exchange(self, data, timeout=10):
        """What the server answers to data sent on a fresh connection to its
        http_port, until it closes."""
        return exchange(self.http_port, data, timeout)

    def manager_report(self, action):
        """The body of the cache-manager report `action`, fetched through the proxy."""
        data = self.exchange(f"GET cache_object://127.0.0.1/{action} HTTP/1.0\r\n\r\n".encode())
        head, _, body = data.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.0 200 "), head
        return body.decode()

    def counters(self):
        """The cache manager's counters page as {name: whole number}."""
        page = self.manager_report("counters")
        return {name: int(value) for name, value in re.findall(r"^(\S+) = (\d+)$", page, re.M)}

    def report(self):
        return (f"----- {self.name}: cache.log -----\n{self.read_log()}"
                f"----- {self.name}: stderr -----\n{self.stderr()}")

    def close_files(self):
        for f in (getattr(self, "_out", None), getattr(self, "_err", None)):
            if f:
                f.close()


def pytest_configure(config):
    _port_range()  # a QUARN_TEST_PORTS the suite cannot use stops it before any test
    config.pluginmanager.register(run_processes.LeftoverCheck(RUN_MARK), "leftover-processes")


@pytest.fixture(autouse=True)
def sanitizer_reports():
    """Every program the test starts (servers, their helpers, fetchclient)
    writes its sanitizer reports into a directory of the test's own; at the
    end, when every such program has ended, a report there fails the test
    that caused it. A leak is found when a program exits: servers still
    running are stopped cleanly by their fixture."""
    d = sanitizers.report_directory()
    options = sanitizers.options_into(d)
    saved = os.environ.get("ASAN_OPTIONS"), SERVER_ENV["ASAN_OPTIONS"]
    os.environ["ASAN_OPTIONS"] = SERVER_ENV["ASAN_OPTIONS"] = options
    yield d
    if saved[0] is None:
        del os.environ["ASAN_OPTIONS"]
    else:
        os.environ["ASAN_OPTIONS"] = saved[0]
    SERVER_ENV["ASAN_OPTIONS"] = saved[1]
    text = sanitizers.report_text(d)
    shutil.rmtree(d, ignore_errors=True)
    if text:
        pytest.fail(f"a program of this test reported faults (sanitizer reports by process id):\n{text}",
                    pytrace=False)


@pytest.fixture(autouse=True)
def no_process_left(sanitizer_reports):
    """Fails the test (at its teardown, after every other fixture's) when a
    process it started is still running, and ends that process: a server
    whose test failed half-way, a helper or pinger that outlives its server."""
    before = run_processes.started_here()
    yield
    started = {k: c for k, c in run_processes.started_here().items() if k not in before}
    left = run_processes.still_running(started, 15)
    if left:
        run_processes.end_processes(left)
        pytest.fail(f"the test left {len(left)} process(es) running, now killed:\n{run_processes.listing(left)}",
                    pytrace=False)


def pytest_xdist_auto_num_workers(config):
    """Workers for -n auto: the tests mostly wait on the servers they start,
    so twice the CPUs this process may use (at least 4);
    QUARN_E2E_WORKERS overrides."""
    if os.environ.get("QUARN_E2E_WORKERS"):
        return int(os.environ["QUARN_E2E_WORKERS"])
    return max(4, 2 * len(os.sched_getaffinity(0)))


@pytest.hookimpl(tryfirst=True, hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    rep = outcome.get_result()
    setattr(item, "rep_" + rep.when, rep)


@pytest.fixture
def scratch(request):
    """A scratch directory owned by nobody, removed unless the test failed."""
    d = make_scratch_dir()
    yield d
    failed = getattr(request.node, "rep_call", None) is None or request.node.rep_call.failed
    if not failed:
        shutil.rmtree(d, ignore_errors=True)


@pytest.fixture
def quarn_factory(request, scratch):
    """quarn_factory(name="quarn", config=[...], base=True) -> QuarnServer (not started)."""
    servers = []

    def make(name=None, config=(), base=True):
        s = QuarnServer(scratch, name or f"quarn{len(servers) or ''}", config=config, base=base)
        servers.append(s)
        return s

    yield make
    # Tests that check a clean exit stop their servers themselves. The
    # others are stopped at once but cleanly, all together, so that each
    # looks for leaks on its way out; one that does not end is killed.
    for s in servers:
        s.interrupt()
    for s in servers:
        if s.running():
            try:
                s.wait_exit(15)
            except subprocess.TimeoutExpired:
                pass
        s.kill()
        s.close_files()
    rep = getattr(request.node, "rep_call", None)
    if rep is None or rep.failed:
        for s in servers:
            print(s.report())
    # Undefined behaviour stops the program at once and is told on its
    # standard error, a helper's in cache.log, never in the report files.
    for s in servers:
        if "runtime error:" in s.report():
            pytest.fail(f"undefined behaviour in {s.name} or a program of its:\n{s.report()[-8000:]}", pytrace=False)


class SmallDisk:
    """A file system of its own under a test's directory: a small tmpfs that
    nobody may write to, which fill() fills to its last page and its last
    inode (no file can be written to or made), and make_room() empties of
    the filler again."""

    def __init__(self, path, size="1m", inodes=64):
        os.makedirs(path)
        subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},nr_inodes={inodes},mode=0755", "tmpfs", path],
                       check=True)
        os.chown(path, NOBODY.pw_uid, NOBODY.pw_gid)
        self.path = path
        self.fillers = os.path.join(path, "filler")
        os.mkdir(self.fillers)

    def fill(self):
        fd = os.open(os.path.join(self.fillers, "pages"), os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
        try:
            while True:
                os.write(fd, b"\0" * 4096)
        except OSError as e:
            if e.errno != errno.ENOSPC:
                raise
        finally:
            os.close(fd)
        try:
            for n in itertools.count():
                os.close(os.open(os.path.join(self.fillers, str(n)), os.O_WRONLY | os.O_CREAT, 0o600))
        except OSError as e:
            if e.errno != errno.ENOSPC:
                raise

    def make_room(self):
        for name in os.listdir(self.fillers):
            os.unlink(os.path.join(self.fillers, name))

    def unmount(self):
        # Lazily: a server that still has files open there may be ending.
        subprocess.run(["umount", "-l", self.path], check=True)


@pytest.fixture
def small_disk(scratch):
    """A SmallDisk at SCRATCH/disk, unmounted at the end of the test."""
    disk = SmallDisk(os.path.join(scratch, "disk"))
    yield disk
    disk.unmount()


@pytest.fixture
def quarn(quarn_factory):
    """A started server with the base configuration."""
    return quarn_factory().start()


class SyslogRun:
    """A command run in a private mount namespace whose /dev/log is a sink
    we read (see syslog_runner.py). Daemons it forks are reaped by the runner,
    so their exit statuses are known."""

    RUNNER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "syslog_runner.py")

    def __init__(self, workdir, command):
        self.workdir = workdir
        self.proc = subprocess.Popen(["unshare", "-m", "/usr/bin/python3", self.RUNNER, workdir, "--", *command],
                                     stdin=subprocess.DEVNULL, env=SERVER_ENV, cwd=workdir,
                                     preexec_fn=no_core_files)

    def _read(self, name):
        try:
            with open(os.path.join(self.workdir, name)) as f:
                return f.read()
        except OSError:
            return ""

    def syslog(self):
        return self._read("syslog.txt")

    def reaped(self):
        """{pid: exit code (negative: killed by that signal)} of every reaped process."""
        return {int(p): int(s) for p, s in (l.split() for l in self._read("reaped.txt").splitlines())}

    def wait_for_syslog(self, pattern, timeout=TIMEOUT, count=1):
        def logged():
            text = self.syslog()
            found = len(pattern.findall(text)) if isinstance(pattern, re.Pattern) else text.count(pattern)
            return text if found >= count else None
        return wait_until(logged, timeout, what=lambda: f"{pattern!r} in syslog:\n{self.syslog()}")

    def wait(self, timeout=30):
        return self.proc.wait(timeout=timeout)

    def kill_all(self):
        """Ends what is left: the runner's descendants only, then the runner."""
        if self.proc.poll() is not None:
            return

        def children(pid):
            out = subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True).stdout
            return [int(p) for p in out.split()]

        def killed_and_ended():
            todo, tree = children(self.proc.pid), []
            while todo:
                p = todo.pop()
                tree.append(p)
                todo += children(p)
            for p in tree:
                try:
                    os.kill(p, signal.SIGKILL)
                except OSError:
                    pass
            return self.proc.poll() is not None

        try:
            wait_until(killed_and_ended, interval=0.1)
        except AssertionError:
            self.proc.kill()
        self.proc.wait()


@pytest.fixture
def syslog_run():
    """syslog_run(workdir, command) -> SyslogRun; leftovers are killed on teardown."""
    runs = []

    def start(workdir, command):
        r = SyslogRun(workdir, command)
        runs.append(r)
        return r

    yield start
    for r in runs:
        r.kill_all()


@pytest.fixture
def nginx_origin(scratch):
    """nginx on a free loopback port, serving what the test puts into it (origins.NginxOrigin)."""
    from origins import NginxOrigin
    origin = NginxOrigin(scratch, free_port())
    yield origin
    origin.stop()


@pytest.fixture
def scripted_server():
    """scripted_server(address=, port=, reply=, mode=) -> a started origins.ScriptedServer
    that records what it receives; all are stopped on teardown."""
    from origins import ScriptedServer
    servers = []

    def start(**kwargs):
        servers.append(ScriptedServer(**kwargs))
        return servers[-1]

    yield start
    for s in servers:
        s.stop()
