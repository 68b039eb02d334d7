"""Fixtures for the helper programs, each run on its own over pipes as the
server's helper pool runs it: one request line in, one answer line out.

    def test_x(helper):
        h = helper("pwfilecheck", [path])            # started at once
        assert h.ask("alice secret") == "OK"
        # At the end of the test its input is closed and it must exit 0.

    answers, err, status = run_batch(["digestfile", path], lines)

A helper that needs private system files runs in its own namespaces (see
nsrun.py) with `ns=[...nsrun options...]`.

Every helper looks for leaks when it exits, and its sanitizer reports go
into a directory of the test's own: a report there fails the test (see
sanitizer_reports), as does a helper of the `helper` fixture that does not
exit with the status expected once its input is closed.
"""

import os
import select
import shutil
import subprocess
import sys
import tempfile
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
# Programs of the tests run on their own (scripted servers, runners in
# namespaces) import the shared modules too.
os.environ["PYTHONPATH"] = os.pathsep.join(
    [os.path.abspath(sys.path[0])] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p])
import run_processes  # noqa: E402
import sanitizers  # noqa: E402

# Every process the run starts carries the mark, and the run fails if one
# outlives it.
RUN_MARK = run_processes.mark_run()

BUILD_DIR = os.environ.get("QUARN_BUILD_DIR", os.path.join(HERE, "..", "..", "build"))
HELPERS_DIR = os.path.join(BUILD_DIR, "helpers")
NSRUN = os.path.join(HERE, "nsrun.py")


def pytest_configure(config):
    config.pluginmanager.register(run_processes.LeftoverCheck(RUN_MARK), "leftover-processes")


def helper_path(name):
    return os.path.join(HELPERS_DIR, name)


def command(argv, ns=None):
    """The full command line: the helper from the build tree, in private
    namespaces when ns (a list of nsrun options) is given, or inside
    namespaces that already run when ns has an enter(argv) method (see
    smbdomain.py)."""
    argv = [helper_path(argv[0])] + list(argv[1:])
    if ns is None:
        return argv
    if hasattr(ns, "enter"):
        return ns.enter(argv)
    return ["unshare", "-m", "-n", "-u", "-p", "-f", "--propagation", "private", "--mount-proc",
            "/usr/bin/python3", NSRUN] + list(ns) + ["--"] + argv


def as_bytes(line):
    return line if isinstance(line, bytes) else line.encode()


class Helper:
    """One running helper with its standard input and output on pipes and
    its standard error in a file. status: the exit status it must end with
    once its input is closed."""

    def __init__(self, argv, workdir, ns=None, status=0):
        self.name = os.path.basename(argv[0])
        self.status = status
        self.killed = False
        self.stderr_path = os.path.join(workdir, f"{self.name}-{time.monotonic_ns()}.stderr")
        with open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(command(argv, ns), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         stderr=err)
        self.pending = b""

    def send(self, line):
        self.proc.stdin.write(as_bytes(line) + b"\n")
        self.proc.stdin.flush()

    def _read(self, deadline, what):
        """The next bytes of its output, b"" at its end; fails after deadline."""
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([self.proc.stdout], [], [], left)[0]:
            raise AssertionError(f"{self.name}: {what}; stderr: {self.stderr()!r}")
        return os.read(self.proc.stdout.fileno(), 65536)

    def read_answer(self, timeout=15):
        """The next answer line, without its newline."""
        deadline = time.monotonic() + timeout
        while b"\n" not in self.pending:
            chunk = self._read(deadline, f"no answer within {timeout} s")
            if not chunk:
                raise AssertionError(f"{self.name} closed its output; stderr: {self.stderr()!r}")
            self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        return line.decode("latin-1")

    def ask(self, line, timeout=15):
        self.send(line)
        return self.read_answer(timeout)

    def finish(self, timeout=15):
        """Closes standard input; returns the exit status once the helper
        has ended. What it wrote and was not read stays in self.pending."""
        if not self.proc.stdin.closed:
            try:
                self.proc.stdin.close()
            except BrokenPipeError:
                pass  # it has ended already: its status says how
        deadline = time.monotonic() + timeout
        while chunk := self._read(deadline, f"still writing {timeout} s after the end of its input"):
            self.pending += chunk
        try:
            return self.proc.wait(max(deadline - time.monotonic(), 1))
        except subprocess.TimeoutExpired:
            raise AssertionError(f"{self.name} did not exit within {timeout} s of the end of its input; "
                                 f"stderr: {self.stderr()!r}") from None

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("latin-1")

    def kill(self):
        """Ends the helper at once, for a test whose helper cannot reach the
        end of its input (one blocked on a peer); the test says why. A
        killed helper looks for no leaks."""
        self.killed = True
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


# Not under /tmp: the stand-in winbind daemon lays an overlay over /tmp in
# the mount namespace its helpers run in, where a report would land in the
# overlay and never reach the test.
REPORTS_PARENT = "/var/tmp"


@pytest.fixture(autouse=True)
def sanitizer_reports():
    """Every program the test starts writes its sanitizer reports into a
    directory of the test's own; at the end, once they have all ended, a
    report there fails the test."""
    d = sanitizers.report_directory(REPORTS_PARENT)
    saved = os.environ.get("ASAN_OPTIONS")
    os.environ["ASAN_OPTIONS"] = sanitizers.options_into(d)
    yield d
    if saved is None:
        del os.environ["ASAN_OPTIONS"]
    else:
        os.environ["ASAN_OPTIONS"] = saved
    text = sanitizers.report_text(d)
    shutil.rmtree(d, ignore_errors=True)
    if text:
        pytest.fail(f"a helper of this test reported faults (sanitizer reports by process id):\n{text}",
                    pytrace=False)


@pytest.fixture
def workdir():
    """A scratch directory that every user can reach (some helpers run as
    nobody), removed afterwards."""
    d = tempfile.mkdtemp(prefix="quarn-helpers-", dir="/tmp")
    os.chmod(d, 0o755)
    yield d
    shutil.rmtree(d, ignore_errors=True)


@pytest.fixture
def helper(workdir, sanitizer_reports):
    """helper(name, args, ns=None, status=0) -> a started Helper. At the end
    of the test each one not killed is ended as its server ends it, by the
    end of its input, and must exit with status; its leak check runs then."""
    started = []

    def start(name, args=(), ns=None, status=0):
        h = Helper([name] + list(args), workdir, ns, status)
        started.append(h)
        return h

    yield start
    wrong = []
    for h in started:
        if h.killed:
            continue
        try:
            got = h.finish() if h.proc.returncode is None else h.proc.returncode
        except AssertionError as e:
            h.kill()
            wrong.append(str(e))
            continue
        if got != h.status:
            wrong.append(f"{h.name} exited with status {got}, not {h.status}; stderr: {h.stderr()[-4000:]!r}")
    if wrong:
        # The leak check's report is the likely reason; shown here, since
        # a teardown reports its first failure only.
        reports = sanitizers.report_text(sanitizer_reports)
        pytest.fail("\n".join(wrong) + (f"\nsanitizer reports by process id:\n{reports}" if reports else ""),
                    pytrace=False)


def run_batch(argv, lines, ns=None, timeout=120, env=None):
    """Feeds every line at once, then end of input. Returns the answer
    lines, standard error and the exit status. env: variables to set."""
    data = b"".join(as_bytes(line) + b"\n" for line in lines)
    r = subprocess.run(command(argv, ns), input=data, capture_output=True, timeout=timeout,
                       env=dict(os.environ, **(env or {})))
    out = r.stdout.decode("latin-1")
    answers = out.split("\n")
    assert answers[-1] == "", f"output does not end with a newline: {out[-200:]!r}"
    return answers[:-1], r.stderr.decode("latin-1"), r.returncode


def write_file(path, text, mode=0o644):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)
    return path


def crypt_hash(password, flag="-5"):
    """A crypt() hash of password made by htpasswd (-5 SHA-512, -B bcrypt,
    -d DES)."""
    out = subprocess.run(["htpasswd", "-nb", flag, "x", password], capture_output=True, text=True, check=True)
    return out.stdout.strip().split(":", 1)[1]


@pytest.fixture
def pam(workdir):
    """Returns the nsrun options and the path of the probe's log. Services:
    "quarn" (password file, account check that refuses "locked"), "permit"
    (accepts everyone) and "chatty" (an informational message first)."""
    pwfile = write_file(os.path.join(workdir, "pwfile"),
                        f"alice:{crypt_hash('sec ret')}\nlocked:{crypt_hash('locked')}\n", mode=0o600)
    probe_log = os.path.join(workdir, "probe.log")
    probe = f"auth optional {helper_path('pam_probe.so')} log={probe_log}\n"
    pwdfile = f"auth required pam_pwdfile.so pwdfile={pwfile} nodelay\n"
    pamd = os.path.join(workdir, "pam.d")
    os.mkdir(pamd)
    write_file(os.path.join(pamd, "quarn"),
               probe + pwdfile + "account required pam_succeed_if.so user notin locked quiet\n")
    write_file(os.path.join(pamd, "permit"), "auth required pam_permit.so\naccount required pam_permit.so\n")
    write_file(os.path.join(pamd, "chatty"),
               "auth optional pam_echo.so Hello\n" + pwdfile + "account required pam_permit.so\n")
    return ["--bind", f"{pamd}:/etc/pam.d"], probe_log


NIS_DOMAIN = "quarntest.example"


@pytest.fixture
def nis(workdir):
    """The nsrun options that start the NIS servers with a passwd.byname map
    and wait until ypbind has bound the domain."""
    varyp = os.path.join(workdir, "var-yp")
    run = os.path.join(workdir, "run")
    for d in (os.path.join(varyp, NIS_DOMAIN), os.path.join(varyp, "binding"), os.path.join(run, "rpcbind")):
        os.makedirs(d)
    entries = {
        "nisuser": f"nisuser:{crypt_hash('nis pass')}:1000:1000::/:/bin/sh",
        "aged": f"aged:{crypt_hash('aged', '-d')},B./:1001:1001::/:/bin/sh",
        "bare": "bare",
    }
    subprocess.run(["/usr/lib/yp/makedbm", "-", os.path.join(varyp, NIS_DOMAIN, "passwd.byname")], check=True,
                   input="".join(f"{k} {v}\n" for k, v in entries.items()).encode())
    ypconf = os.path.join(workdir, "yp.conf")
    with open(ypconf, "w") as f:
        f.write(f"domain {NIS_DOMAIN} server 127.0.0.1\n")
    log = os.path.join(workdir, "daemons.log")
    # Each daemon registers with the one before it: start them in turn.
    return ["--lo", "--domainname", NIS_DOMAIN, "--bind", f"{run}:/run", "--bind", f"{varyp}:/var/yp",
            "--daemon", f"{log}:rpcbind -f -w", "--wait", "rpcinfo -p 127.0.0.1",
            "--daemon", f"{log}:ypserv -f", "--wait", "rpcinfo -u 127.0.0.1 ypserv 2",
            "--daemon", f"{log}:ypbind -n -f {ypconf}", "--wait", f"test -e /var/yp/binding/{NIS_DOMAIN}.2"]


# The SMB check script: records each run (SAMBAPREFIX, then the lines it
# reads) in a file of its own and passes only the password "good".
SMB_SCRIPT = """#!/bin/sh
runs={runs}
n=$(ls "$runs" | wc -l)
f="$runs/$(printf %04d "$n")"
{{ echo "SAMBAPREFIX=$SAMBAPREFIX"; cat; }} > "$f"
echo "OK from the check script"
[ "$(sed -n 9p "$f")" = "good" ]
"""


def smbbasic(workdir, args, lines):
    """Runs smbbasic on lines; returns (answers, stderr, status, runs) where
    runs lists, per script run, the lines it read."""
    runs = os.path.join(workdir, "runs")
    os.makedirs(runs, exist_ok=True)
    overlay = os.path.join(workdir, "overlay")
    os.makedirs(os.path.join(overlay, "upper"), exist_ok=True)
    write_file(os.path.join(overlay, "upper", "smbbasic.sh"), SMB_SCRIPT.format(runs=runs), mode=0o755)
    # Each check runs the script, a program started per line: a batch of
    # hundreds takes minutes on a busy machine (the time-out is for a hang).
    answers, err, status = run_batch(["smbbasic"] + args, lines, ns=["--overlay", f"/usr/bin:{overlay}"], timeout=600)
    records = []
    for name in sorted(os.listdir(runs)):
        with open(os.path.join(runs, name), "rb") as f:
            text = f.read().decode("latin-1")
        assert text.endswith("\n")
        records.append(text[:-1].split("\n"))
        os.unlink(os.path.join(runs, name))
    return answers, err, status, records
