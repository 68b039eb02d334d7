"""Program entry as a user sees it: command line, -k modes, signals, shutdown."""

import glob
import os
import re
import shutil
import signal
import socket
import subprocess
import time

import pytest

from conftest import OPEN_PROXY, QUARN, SERVER_ENV, free_port
from origins import ScriptedServer
from waiting import wait_until

USAGE = """\
Usage: quarn [-dhvzCDFNRVYX] [-s | -l facility] [-f config-file] [-[au] port] [-k signal]
       -a port   Specify HTTP port number (default: 3128).
       -d level  Write debugging to stderr also.
       -f file   Use given config-file instead of
                 /etc/quarn/quarn.conf
       -h        Print help message.
       -k reconfigure|rotate|shutdown|interrupt|kill|debug|check|parse
                 Parse configuration file, then send signal to 
                 running copy (except -k parse) and exit.
       -s | -l facility
                 Enable logging to syslog.
       -u port   Specify ICP port number (default: 3130), disable with 0.
       -v        Print version.
       -z        Create swap directories
       -C        Do not catch fatal signals.
       -D        Disable initial DNS tests.
       -F        Don't serve any requests until store is rebuilt.
       -N        No daemon mode.
       -R        Do not set REUSEADDR on port.
       -S        Double-check swap during rebuild.
       -V        Virtual host httpd-accelerator.
       -X        Force full debugging.
       -Y        Only return UDP_HIT or UDP_MISS_NOFETCH during fast reload.
"""

STAMP = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\| "


def run(*args):
    return subprocess.run([QUARN, *args], capture_output=True, text=True, timeout=30, env=SERVER_ENV)


@pytest.mark.parametrize("args", [["-h"], ["-Q"], ["-k", ""], ["-k", "bogus"], ["-k", "checkx"]])
def test_usage_text_and_status_1(args):
    r = run(*args)
    assert r.returncode == 1
    assert r.stderr.endswith(USAGE)
    assert r.stdout == ""


def test_version():
    r = run("-v")
    assert r.returncode == 0
    assert r.stdout == "Quarn Cache: Version 0.1\nconfigure options: cmake\n"


def test_unknown_syslog_facility(quarn_factory):
    q = quarn_factory()
    r = q.run("-l", "local9", "-k", "check")
    assert r.returncode == 1
    assert "unknown syslog facility 'local9'\n" in r.stderr


def test_check_without_running_copy(quarn_factory):
    q = quarn_factory()
    r = q.run("-k", "check")
    assert r.returncode == 1
    assert r.stderr.endswith("quarn: ERROR: No running copy\n")


def test_parse_exits_with_unrecognised_count_clamped(quarn_factory):
    q = quarn_factory()
    base = q.run("-k", "parse").returncode
    q.add_config("no_such_directive 1", "another_one", "   indented_unknown x")
    r = q.run("-k", "parse")
    assert r.returncode == base + 3
    assert "parseConfigFile: line" in r.stderr and "unrecognized: 'another_one'" in r.stderr
    assert not os.path.exists(q.pid_file)

    q.add_config(*[f"bogus_{i} on" for i in range(300)])
    # 303 must not wrap around to 47 (303 & 255).
    assert q.run("-k", "parse").returncode == 255


def test_start_log_pid_file_and_clean_interrupt(quarn_factory):
    q = quarn_factory()
    q.start("-N", "-D", "-d", "1")
    log = q.read_log()
    assert re.search(STAMP + r"Starting Quarn Cache version 0\.1 for .+\.\.\.\n", log)
    assert re.search(STAMP + rf"Process ID {q.pid}\n", log)
    assert re.search(STAMP + r"Ready to serve requests\.\n", log)
    # -d 1 copies the level 0 and 1 lines to standard error.
    assert "Ready to serve requests." in q.stderr()
    with open(q.pid_file) as f:
        assert f.read() == f"{q.pid}\n"

    assert q.run("-k", "check").returncode == 0

    t0 = time.time()
    q.signal(signal.SIGINT)
    assert q.wait_exit(10) == 0
    assert time.time() - t0 < 5
    log = q.read_log()
    assert "Waiting 0 seconds for active connections to finish" in log
    assert re.search(STAMP + r"Quarn Cache \(Version 0\.1\): Exiting normally\.\n$", log)
    # Under -N descriptors 0 to 2 are in the table; shutdown takes them out
    # before it lists what is still open.
    assert not re.search(r"Open FD .* (stdin|stdout|stderr)\n", log)
    assert not os.path.exists(q.pid_file)


def test_second_start_refused_and_pid_file_untouched(quarn):
    before = os.stat(quarn.pid_file)
    r = quarn.run("-N", "-D")
    assert r.returncode == 1
    assert f"Quarn is already running!  Process ID {quarn.pid}\n" in r.stderr
    after = os.stat(quarn.pid_file)
    assert (after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns)
    assert quarn.running()


def test_term_waits_shutdown_lifetime_and_second_term_is_safe(quarn_factory):
    q = quarn_factory(config=["shutdown_lifetime 2 seconds"]).start()
    t0 = time.time()
    q.signal(signal.SIGTERM)
    q.wait_for_log("Waiting 2 seconds for active connections to finish")
    # A second request while the first waits must not kill the process.
    q.signal(signal.SIGTERM)
    assert q.wait_exit(15) == 0
    elapsed = time.time() - t0
    assert 2.5 <= elapsed < 8
    log = q.read_log()
    assert log.count("Preparing for shutdown after 0 requests") == 2
    assert log.count("Shutting down...") == 1
    assert "Exiting normally." in log
    assert not os.path.exists(q.pid_file)


def test_interrupt_after_term_shuts_down_at_once(quarn_factory):
    q = quarn_factory(config=["shutdown_lifetime 30 seconds"]).start()
    q.signal(signal.SIGTERM)
    q.wait_for_log("Waiting 30 seconds")
    t0 = time.time()
    q.signal(signal.SIGINT)
    assert q.wait_exit(10) == 0
    assert time.time() - t0 < 5
    assert not os.path.exists(q.pid_file)


# How the origin frames a reply, and the first half of its body: the rest
# never comes before the stop.
HALF = 100000
CUT_REPLIES = {
    "content-length": (b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % (2 * HALF), b"x" * HALF),
    "close-delimited": (b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n", b"x" * HALF),
    "chunked": (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", b"%x\r\n" % HALF + b"x" * HALF + b"\r\n"),
}
STOPS = {
    "-k shutdown": lambda q: q.run("-k", "shutdown").returncode,
    "-k interrupt": lambda q: q.run("-k", "interrupt").returncode,
    "SIGTERM": lambda q: q.signal(signal.SIGTERM),
    "SIGINT": lambda q: q.signal(signal.SIGINT),
}


@pytest.mark.parametrize("stop", STOPS)
@pytest.mark.parametrize("framing", CUT_REPLIES)
def test_a_stop_resets_the_replies_it_cuts_and_logs_them_aborted(quarn_factory, framing, stop):
    head, first = CUT_REPLIES[framing]
    origin = ScriptedServer(reply=(head + first, b"y" * HALF), mode="held")
    try:
        q = quarn_factory(config=[*OPEN_PROXY, "shutdown_lifetime 1 second"]).start()
        url = f"http://127.0.0.1:{origin.port}/cut"
        body = os.path.join(q.dir, "body")
        client = subprocess.Popen(["curl", "-s", "-N", "--max-time", "60", "-o", body, "-w", "%{size_header}", "-x",
                                   f"http://127.0.0.1:{q.http_port}", url], stdout=subprocess.PIPE, text=True)
        wait_until(lambda: os.path.exists(body) and os.path.getsize(body) >= HALF, what="half of the body at the client")
        assert STOPS[stop](q) in (None, 0)
        assert q.wait_exit(30) == 0
        head_size = int(client.communicate(timeout=60)[0])
        # Reset, whatever the framing: a close would make the half of a
        # reply without a length look whole.
        assert client.returncode == 56, client.returncode
        assert os.path.getsize(body) == HALF
        line = [fields for fields in (line.split() for line in q.access_lines()) if fields[6] == url]
        assert len(line) == 1, q.access_lines()
        # All that was sent reached the client: the head and the body as the
        # origin framed it.
        assert line[0][3:5] == ["TCP_MISS_ABORTED/200", str(head_size + len(first))]
    finally:
        origin.stop()


def test_shutdown_under_no_daemon_leaves_parent_alone(quarn_factory):
    q = quarn_factory()
    # The shell is the server's parent; it must outlive the server's TERM.
    sh = subprocess.Popen(["/bin/sh", "-c", f'"{QUARN}" -N -D -f "{q.conf}"; echo "survived $?"'],
                          stdout=subprocess.PIPE, text=True, env=SERVER_ENV, cwd=q.dir)
    try:
        q.wait_for_log("Ready to serve requests.")
        with open(q.pid_file) as f:
            pid = int(f.read())
        os.kill(pid, signal.SIGTERM)
        out, _ = sh.communicate(timeout=20)
        assert out == "survived 0\n"
        assert sh.returncode == 0
        assert "Killing RunCache" not in q.read_log()
    finally:
        if sh.poll() is None:
            sh.kill()


def wait_rotated(q, moved):
    """Waits until the cache.log of inode moved has become cache.log.0, and
    the rotation is over: a rotate raised while one is under way is lost."""
    wait_until(lambda: os.stat(q.cache_log + ".0").st_ino == moved and os.path.exists(q.cache_log),
               ignore=(OSError,), what="the rotation")
    # The access log's rotation is the last step it logs, in the new log.
    q.wait_for_log(f"logfileRotate: {q.access_log}\n")


def full_debugging_on(q, since):
    """Waits for a line that only full debugging writes."""
    q.wait_for_log("comm_poll: time out", since=since)


def test_k_words_by_prefix_signal_the_running_copy(quarn_factory):
    # A shutdown window long enough that "-k i" finds it open on a loaded machine.
    q = quarn_factory(config=["logfile_rotate 2", "shutdown_lifetime 60 seconds"]).start()

    assert q.run("-k", "r").returncode == 0
    q.wait_for_log(re.compile(STAMP + r"Reconfiguring Quarn Cache \(version 0\.1\)\.\.\.\n"))
    q.wait_for_log("Ready to serve requests.", count=2)

    # Three rotations with logfile_rotate 2: the log of the first period
    # moves to .0, then .1, then out of the kept generations.
    def rotate(n):
        moved = os.stat(q.cache_log).st_ino
        assert q.run("-k", "ro").returncode == 0
        wait_rotated(q, moved)

    def holds_start(path):
        return os.path.exists(path) and "Reconfiguring Quarn Cache" in open(path).read()

    rotate(0)
    assert holds_start(q.cache_log + ".0") and not holds_start(q.cache_log)
    rotate(1)
    assert holds_start(q.cache_log + ".1")
    rotate(2)
    assert not any(holds_start(q.cache_log + s) for s in ("", ".0", ".1", ".2"))
    assert not os.path.exists(q.cache_log + ".2")

    # debug: full debugging shows the level-5 lines of the configuration reader.
    offset = q.log_size()
    assert q.run("-k", "de").returncode == 0
    full_debugging_on(q, offset)
    offset = q.log_size()
    assert q.run("-k", "reconf").returncode == 0
    q.wait_for_log("Processing: 'logfile_rotate 2'", since=offset)
    q.wait_for_log("Ready to serve requests.", since=offset)
    # Off again: the loop takes a toggle before a reconfigure raised after it.
    assert q.run("-k", "debug").returncode == 0
    offset = q.log_size()
    assert q.run("-k", "reconfigure").returncode == 0
    q.wait_for_log("Ready to serve requests.", since=offset)
    assert "Processing:" not in q.read_log(offset)

    assert q.run("-k", "sh").returncode == 0
    q.wait_for_log("Waiting 60 seconds for active connections to finish")
    assert q.run("-k", "i").returncode == 0
    assert q.wait_exit(10) == 0


def test_reconfigure_is_served_before_a_rotate_raised_with_it(quarn):
    # Both requests are pending when the server runs on: the reconfigure is
    # logged before the rotation moves the log away.
    moved = os.stat(quarn.cache_log).st_ino
    quarn.signal(signal.SIGSTOP)
    quarn.signal(signal.SIGUSR1)
    quarn.signal(signal.SIGHUP)
    quarn.signal(signal.SIGCONT)
    wait_rotated(quarn, moved)
    with open(quarn.cache_log + ".0") as f:
        old = f.read()
    assert "Reconfiguring Quarn Cache" in old
    assert old.count("Ready to serve requests.") == 2
    assert "Reconfiguring" not in quarn.read_log()


def test_k_kill(quarn):
    assert quarn.run("-k", "k").returncode == 0
    assert quarn.wait_exit(10) == -signal.SIGKILL
    r = quarn.run("-k", "check")
    # The pid file names a dead process.
    assert r.returncode == 1
    assert "Could not send signal 0 to process" in r.stderr


def test_sigusr2_toggles_full_debugging(quarn):
    offset = quarn.log_size()
    quarn.signal(signal.SIGUSR2)
    full_debugging_on(quarn, offset)
    offset = quarn.log_size()
    quarn.signal(signal.SIGHUP)
    quarn.wait_for_log("Processing: 'visible_hostname quarn-test.localdomain'", since=offset)
    quarn.wait_for_log("Ready to serve requests.", since=offset)
    # Off again: the loop takes a toggle before a reconfigure raised after it.
    quarn.signal(signal.SIGUSR2)
    offset = quarn.log_size()
    quarn.signal(signal.SIGHUP)
    quarn.wait_for_log("Ready to serve requests.", since=offset)
    assert "Processing:" not in quarn.read_log(offset)


def test_root_refused(quarn_factory):
    q = quarn_factory(config=["cache_effective_user root"])
    r = q.run("-N", "-D")
    assert r.returncode == -signal.SIGABRT
    assert ("Quarn is not safe to run as root!  If you must\n"
            in r.stderr)
    for line in ["start Quarn as root, then you must configure\n",
                 "it to run as a non-priveledged user with the\n",
                 "'cache_effective_user' option in the config file.\n",
                 "FATAL: Don't run Quarn as root, set 'cache_effective_user'!\n",
                 "Quarn Cache (Version 0.1): Terminated abnormally.\n"]:
        assert line in r.stderr
    assert not os.path.exists(q.pid_file)


@pytest.mark.parametrize("opt,message", [
    ("-m", "Need to configure --enable-xmalloc-debug-trace to use -m option"),
    ("-mX", "Need to add -DMALLOC_DBG when compiling to use -mX option"),
])
def test_malloc_debug_option_is_fatal(opt, message):
    r = run(opt)
    assert r.returncode == -signal.SIGABRT
    assert f"FATAL: {message}\n" in r.stderr
    assert "Quarn Cache (Version 0.1): Terminated abnormally.\n" in r.stderr


def as_nobody():
    from conftest import NOBODY, no_core_files
    no_core_files()
    os.setgid(NOBODY.pw_gid)
    os.setgroups([])
    os.setuid(NOBODY.pw_uid)


def test_check_of_a_copy_we_may_not_signal(quarn):
    # The server keeps root as its real user, so nobody may not signal it:
    # the check still finds it alive, a real signal fails.
    cmd = [QUARN, "-f", quarn.conf, "-k"]
    r = subprocess.run(cmd + ["check"], capture_output=True, text=True, env=SERVER_ENV, preexec_fn=as_nobody,
                       cwd="/tmp", timeout=30)
    assert r.returncode == 0, r.stderr
    r = subprocess.run(cmd + ["reconfigure"], capture_output=True, text=True, env=SERVER_ENV, preexec_fn=as_nobody,
                       cwd="/tmp", timeout=30)
    assert r.returncode == 1
    assert f"quarn: ERROR: Could not send signal 1 to process {quarn.pid}: Operation not permitted\n" in r.stderr


def release_time():
    from conftest import SOURCE_DIR
    with open(os.path.join(SOURCE_DIR, "src", "base", "version.h")) as f:
        return int(re.search(r"#define QUARN_RELEASE_TIME (\d+)", f.read()).group(1))


def test_crash_notice_goes_through_mail_program(quarn_factory):
    q = quarn_factory()
    capture = os.path.join(q.dir, "mail.txt")
    script = os.path.join(q.dir, "capture-mail")
    with open(script, "w") as f:
        f.write(f'#!/bin/sh\nreadlink /proc/$$/fd/0 > {capture}.name\n{{ echo "args: $*"; cat; }} > {capture}\n')
    os.chmod(script, 0o755)
    q.add_config(f"mail_program {script}", "cache_mgr ops@example.org", "mail_from crash@example.org")
    q.start()
    q.signal(signal.SIGSEGV)
    assert q.wait_exit(20) == -signal.SIGABRT
    log = q.read_log()
    assert "FATAL: Received Segment Violation...dying.\n" in log
    assert "CPU Usage: " in log
    if time.time() >= release_time() + 864000:
        assert not os.path.exists(capture)  # only young releases send notices
        return
    with open(capture) as f:
        mail = f.read()
    assert mail.startswith("args: ops@example.org\nFrom: crash@example.org\nTo: ops@example.org\n"
                           "Subject: The Quarn Cache (version 0.1) died.\n\n"
                           "You've encountered a fatal error in the Quarn Cache version 0.1.\n")
    assert mail.endswith("\nThanks!\n\n")
    # The message file is gone (other programs may have files of that name
    # pattern in /tmp meanwhile: only ours counts).
    with open(capture + ".name") as f:
        used = f.read().strip()
    assert re.fullmatch(r"/tmp/quarn-.{6}", used), used
    assert not os.path.exists(used)


def test_runs_as_effective_user_with_raised_descriptor_limit(quarn):
    from conftest import NOBODY
    with open(f"/proc/{quarn.pid}/status") as f:
        status = f.read()
    uids = re.search(r"^Uid:\s+(\d+)\s+(\d+)\s+(\d+)", status, re.M).groups()
    # Root stays the real and saved user so that it can be taken back.
    assert uids == ("0", str(NOBODY.pw_uid), "0")
    with open(f"/proc/{quarn.pid}/limits") as f:
        soft, hard = re.search(r"^Max open files\s+(\S+)\s+(\S+)", f.read(), re.M).groups()
    assert int(soft) == min(65536, int(hard))


def test_pid_file_symlink_is_replaced_not_followed(quarn_factory):
    q = quarn_factory()
    target = os.path.join(q.dir, "victim")
    with open(target, "w") as f:
        f.write("precious\n")
    os.symlink(target, q.pid_file)
    q.start()
    assert not os.path.islink(q.pid_file)
    with open(q.pid_file) as f:
        assert f.read() == f"{q.pid}\n"
    with open(target) as f:
        assert f.read() == "precious\n"


@pytest.mark.parametrize("catch", [True, False])
def test_pid_file_that_cannot_be_written(quarn_factory, catch):
    q = quarn_factory()
    q.add_config(f"pid_filename {os.path.join(q.dir, 'missing', 'quarn.pid')}")
    if catch:
        q.start()
        assert "WARNING: Could not write pid file\n" in q.read_log()
        assert q.stop() == 0
    else:
        # -C: a failing pid-file write is a core dump, not a warning.
        q.start("-N", "-D", "-C", wait=False)
        assert q.wait_exit(20) == -signal.SIGABRT
        assert "FATAL: Could not write pid file\n" in q.read_log()


@pytest.mark.parametrize("word", ["shutdown", "check", "parse"])
def test_a_command_whose_file_cannot_be_opened_says_so_in_one_line(scratch, word):
    r = subprocess.run([QUARN, "-k", word, "-f", "var/quarn.conf"], capture_output=True, text=True, timeout=30,
                       env=SERVER_ENV, cwd=scratch)
    assert r.returncode == 1
    # The file is named as the server looked for it: from the directory it
    # was started in.
    path = os.path.join(scratch, "var", "quarn.conf")
    assert r.stderr == f"FATAL: Unable to open configuration file: {path}: No such file or directory\n"


def cores_go_into_files():
    """None when the kernel writes a crashed process's core into a file of
    its current directory, else why not."""
    with open("/proc/sys/kernel/core_pattern") as f:
        pattern = f.read().strip()
    if pattern.startswith("|"):
        return f"the kernel hands cores to a program ({pattern.split()[0][1:]}), not to a file"
    if "/" in pattern:
        return f"the kernel writes cores to {pattern}, not into the current directory"
    return None


# The server gives up root, which leaves a process undumpable; it makes
# itself dumpable again unless cores are forbidden (a core size limit of 0).
# The files of /proc/PID are root's while a process is undumpable, else its user's.
@pytest.mark.parametrize("cores", [True, False])
def test_a_crash_after_giving_up_root_leaves_a_core_in_coredump_dir(quarn_factory, cores):
    from conftest import NOBODY
    why = cores_go_into_files()
    if cores and why:
        pytest.skip(why)
    q = quarn_factory()
    q.cores = cores
    # The sanitizer keeps its own processes from dumping core unless told.
    q.env = dict(q.env, ASAN_OPTIONS=q.env["ASAN_OPTIONS"] + ":disable_coredump=0")
    q.start()
    assert os.stat(f"/proc/{q.pid}/status").st_uid == (NOBODY.pw_uid if cores else 0)
    q.signal(signal.SIGSEGV)
    assert q.wait_exit(60) == -signal.SIGABRT
    dumped = [n for n in os.listdir(q.dir) if n == "core" or n.startswith("core.")]
    if not cores:
        assert dumped == []
        return
    assert len(dumped) == 1, os.listdir(q.dir)
    with open(os.path.join(q.dir, dumped[0]), "rb") as f:
        assert f.read(4) == b"\x7fELF"
    os.unlink(os.path.join(q.dir, dumped[0]))


def test_full_debugging_from_x_then_usr2_twice(quarn_factory):
    q = quarn_factory()
    q.start("-N", "-D", "-X")
    # -X: the configuration was read with full debugging (on stderr, before
    # the log was opened); start-up applied debug_options again.
    assert "Processing: 'visible_hostname quarn-test.localdomain'" in q.stderr()
    # The loop takes a toggle before a reconfigure raised after it.
    offset = q.log_size()
    q.signal(signal.SIGUSR2)  # first: debug_options again, no change
    q.signal(signal.SIGHUP)
    q.wait_for_log("Ready to serve requests.", since=offset)
    assert "Processing:" not in q.read_log(offset)
    q.signal(signal.SIGUSR2)  # second: full debugging
    q.signal(signal.SIGHUP)
    q.wait_for_log("Processing: 'visible_hostname", since=offset)


@pytest.mark.parametrize("opts,facility", [(["-s"], 3), (["-l", "local4"], 20)])
def test_syslog_copy_of_level_0_and_1_lines(quarn_factory, syslog_run, opts, facility):
    q = quarn_factory()
    run = syslog_run(q.dir, [QUARN, "-N", "-D", *opts, "-f", q.conf])
    q.wait_for_log("Ready to serve requests.")
    # -s: the daemon facility; warning (4) for level 0, notice (5) for level 1.
    log = run.wait_for_syslog("Ready to serve requests.")
    assert re.search(rf"^<{facility * 8 + 4}>.* quarn\[\d+\]: Starting Quarn Cache version 0\.1", log, re.M)
    assert re.search(rf"^<{facility * 8 + 5}>.* quarn\[\d+\]: Ready to serve requests\.", log, re.M)
    assert "|" not in log  # no time stamp of the cache log
    with open(q.pid_file) as f:
        os.kill(int(f.read()), signal.SIGINT)
    assert run.wait(20) == 0


def listening(enter, path, state=None):
    """The ports bound on every address in the table /proc/net/PATH, as a
    program run through enter (into a network namespace) sees it; for TCP,
    those in the given state (0A: listening)."""
    table = subprocess.run(enter + ["cat", f"/proc/net/{path}"], capture_output=True, text=True, check=True).stdout
    ports = set()
    for line in table.splitlines()[1:]:
        fields = line.split()
        address, port = fields[1].split(":")
        if address == "00000000" and (state is None or fields[3] == state):
            ports.add(int(port, 16))
    return ports


def test_the_sample_as_shipped_serves_keeps_its_edits_and_stops_by_the_readme(scratch):
    # scripts/serve.sh (what scripts/run.sh runs once it has built) in a
    # checkout that nobody cannot enter, like a clone in root's home, with
    # the build of this run; in a network namespace of its own, since the
    # sample's ports are fixed and on every address.
    from conftest import BUILD_DIR, SOURCE_DIR
    top = os.path.join(scratch, "checkout")
    os.mkdir(top, 0o700)
    for d in ("scripts", "etc"):
        shutil.copytree(os.path.join(SOURCE_DIR, d), os.path.join(top, d))
    os.symlink(os.path.abspath(BUILD_DIR), os.path.join(top, "build"))
    holder = subprocess.Popen(["unshare", "-n", "/usr/bin/python3", "-c",
                               "import signal, subprocess; subprocess.run(['ip', 'link', 'set', 'lo', 'up'], "
                               "check=True); print(flush=True); signal.pause()"], stdout=subprocess.PIPE)
    holder.stdout.readline()
    enter = ["nsenter", f"--net=/proc/{holder.pid}/ns/net"]
    # The README's commands, run in the checkout as written.
    readme = [os.path.join(top, "build", "src", "quarn")]
    log = os.path.join(top, "var", "logs", "cache.log")
    state = None

    def serve(since):
        err = open(os.path.join(scratch, "serve.err"), "w")
        proc = subprocess.Popen(enter + ["bash", os.path.join(top, "scripts", "serve.sh")], cwd=top, env=SERVER_ENV,
                                stdin=subprocess.DEVNULL, stdout=err, stderr=err, start_new_session=True)

        def ready():
            assert proc.poll() is None, open(err.name).read()
            try:
                with open(log) as f:
                    f.seek(since)
                    return "Ready to serve requests." in f.read()
            except OSError:
                return False
        wait_until(ready, what="the sample's server to be ready")
        return proc, open(err.name).read()

    try:
        server, said = serve(0)
        state = os.path.realpath(os.path.join(top, "var"))
        assert os.path.islink(os.path.join(top, "var")) and state.startswith("/var/tmp/quarn-"), said
        assert f"the configuration is {state}/quarn.conf" in said
        with open(log) as f:
            assert "Successful DNS name lookup tests..." in f.read()
        with open(os.path.join(top, "var", "quarn.pid")) as f:
            assert f.read() == f"{server.pid}\n"
        # HTTP on 3128; ICP, HTCP and SNMP on their default ports (see README).
        assert listening(enter, "tcp", "0A") == {3128}
        assert {3130, 4827, 3401} <= listening(enter, "udp")
        icon = "http://quarn.localdomain:3128/quarn-internal-static/icons/dir.png"
        status = subprocess.run(enter + ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "20",
                                         "-x", "http://127.0.0.1:3128", icon], capture_output=True, text=True)
        assert status.stdout == "200"
        # The cache manager's pages as the README reads them, and what a
        # browser makes of their URL.
        page = subprocess.run(enter + [os.path.join(top, "build", "tools", "fetchclient", "fetchclient"),
                                       "cache_object://localhost/info"], capture_output=True, text=True, timeout=60)
        assert page.stdout.startswith("HTTP/1.0 200 ") and "Quarn Object Cache: Version" in page.stdout, page
        status = subprocess.run(enter + ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "20",
                                         "-x", "http://127.0.0.1:3128", "http://cache_object//localhost/info"],
                                capture_output=True, text=True)
        assert status.stdout == "400"
        r = subprocess.run(readme + ["-k", "parse", "-f", "var/quarn.conf"], cwd=top, capture_output=True, text=True)
        assert r.returncode == 0, r.stderr
        r = subprocess.run(readme + ["-k", "shutdown", "-f", "var/quarn.conf"], cwd=top, capture_output=True, text=True)
        assert (r.returncode, r.stderr) == (0, "")
        assert server.wait(30) == 0

        # The operator's edit is kept by the next start, which says so.
        with open(os.path.join(top, "var", "quarn.conf"), "a") as f:
            f.write("acl SSL_ports port 443 33443\n")
        server, said = serve(os.path.getsize(log))
        assert f"keeping {state}/quarn.conf as it is" in said
        with open(os.path.join(top, "var", "quarn.conf")) as f:
            assert f.read().endswith("acl SSL_ports port 443 33443\n")
        r = subprocess.run(readme + ["-k", "interrupt", "-f", "var/quarn.conf"], cwd=top)
        assert r.returncode == 0
        assert server.wait(30) == 0
    finally:
        holder.kill()
        holder.wait()
        if state:
            shutil.rmtree(os.path.dirname(state), ignore_errors=True)


def listener_fds(text, port):
    """The descriptors logged for the listener on port, in order."""
    return re.findall(rf"Accepting HTTP connections at 127\.0\.0\.1, port {port}, FD (\d+)\.", text)


def served(q):
    """Requests in the access log."""
    with open(q.access_log, "rb") as f:
        return f.read().count(b"\n")


def served_until(q, count):
    wait_until(lambda: served(q) >= count, what=lambda: f"{count} requests served, {served(q)} so far")


def test_reconfigures_under_load_refuse_and_reset_no_connection(quarn_factory):
    q = quarn_factory(config=OPEN_PROXY).start()
    url = f"http://quarn-test.localdomain:{q.http_port}/quarn-internal-static/icons/dir.png"
    # A new connection per request: every reconfigure meets connections
    # being made and waiting to be accepted.
    load = subprocess.Popen(["ab", "-r", "-t", "30", "-n", "1000000", "-c", "10", "-X", f"127.0.0.1:{q.http_port}",
                             url], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    since = q.log_size()
    for n in range(1, 11):
        served_until(q, served(q) + 50)  # under load
        q.signal(signal.SIGHUP)
        q.wait_for_log("Ready to serve requests.", since=since, count=n)
    served_until(q, served(q) + 50)
    assert load.poll() is None, "the load ended before the reconfigures did"
    load.send_signal(signal.SIGINT)  # ab prints what it has done so far
    out, err = load.communicate(timeout=60)
    assert re.search(r"Complete requests:\s+[1-9]\d{2,}", out), out + err
    assert re.search(r"Failed requests:\s+0\n", out), out + err
    assert "Non-2xx" not in out and "apr_" not in err, out + err
    # One listener all along: taken over by every reconfigure, never reopened.
    assert len(set(listener_fds(q.read_log(), q.http_port))) == 1


def test_reconfigures_and_rotations_under_load_with_the_log_disk_full_fail_no_request(quarn_factory, small_disk):
    q = quarn_factory(config=[*OPEN_PROXY, "logfile_rotate 3", f"cache_access_log {small_disk.path}/access.log",
                              f"cache_store_log {small_disk.path}/store.log"]).start()
    # Failures counted before, and hit-only mode on: 70 connect failures.
    closed = f"GET http://127.0.0.1:{free_port()}/ HTTP/1.0\r\n\r\n".encode()
    for _ in range(70):
        assert q.exchange(closed).startswith(b"HTTP/1.0 503 ")
    q.wait_for_log("Going into hit-only-mode for 5 minutes...")
    second = quarn_factory(name="second")  # on the same cache directory
    second.cache_dir = q.cache_dir
    second.write_config()
    small_disk.fill()
    url = f"http://quarn-test.localdomain:{q.http_port}/quarn-internal-static/icons/dir.png"
    load = subprocess.Popen(["ab", "-r", "-t", "600", "-n", "1000000", "-c", "10", "-X", f"127.0.0.1:{q.http_port}",
                             url], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        for n in range(1, 7):
            ended = q.counters()["client_http.requests"]
            wait_until(lambda: q.counters()["client_http.requests"] >= ended + 50, what="50 requests more under load")
            since = q.log_size()  # cache.log is rotated too
            r = q.run("-k", "reconfigure" if n % 2 else "rotate")
            assert r.returncode == 0, r.stderr
            if n % 2:
                q.wait_for_log("Ready to serve requests.", since=since)
            else:
                rotated = f"{small_disk.path}/access.log.{n // 2 - 1}"
                wait_until(lambda: os.path.exists(rotated), what=rotated)
            # The cache directory stays the running server's.
            assert second.run("-N", "-D").returncode == 1
        ended = q.counters()["client_http.requests"]
        wait_until(lambda: q.counters()["client_http.requests"] >= ended + 50, what="50 requests more under load")
        assert load.poll() is None, "the load ended before the reconfigures did"
        load.send_signal(signal.SIGINT)  # ab prints what it has done so far
        out, err = load.communicate(timeout=60)
    finally:
        if load.poll() is None:
            load.kill()
            load.wait()
    assert re.search(r"Complete requests:\s+[1-9]\d{2,}", out), out + err
    assert re.search(r"Failed requests:\s+0\n", out), out + err
    assert "Non-2xx" not in out and "apr_" not in err, out + err
    assert q.counters()["client_http.errors"] == 70
    # Lines were lost: the disk was full.
    logs = "".join(open(p, errors="replace").read() for p in glob.glob(q.cache_log + "*"))
    assert f"WARNING: logfileWrite: {small_disk.path}/access.log: " in logs
    assert q.running()


def test_a_reconfigure_moves_only_the_listeners_whose_lines_changed(quarn_factory):
    kept, dropped, added = free_port(), free_port(), free_port()
    q = quarn_factory(config=[f"http_port 127.0.0.1:{kept} 127.0.0.1:{dropped}"]).start()
    waiting = socket.create_connection(("127.0.0.1", kept))  # queued before the reconfigure
    since = q.log_size()
    lines = [line.replace(f"127.0.0.1:{dropped}", f"127.0.0.1:{added}") for line in q.config_lines]
    q.config_lines = lines
    q.write_config()
    q.signal(signal.SIGHUP)
    text = q.wait_for_log("Ready to serve requests.", since=since)
    assert listener_fds(text, kept) == listener_fds(q.read_log(0)[:since], kept)
    assert listener_fds(text, added) and not listener_fds(text, dropped)
    waiting.sendall(b"GET /quarn-internal-static/icons/dir.png HTTP/1.0\r\n\r\n")
    assert waiting.recv(100).startswith(b"HTTP/1.0 ")
    waiting.close()
    for port in (q.http_port, kept, added):
        socket.create_connection(("127.0.0.1", port)).close()
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", dropped))


def test_a_port_given_with_a_survives_a_reconfigure(quarn_factory):
    q = quarn_factory()
    port = free_port()
    q.start("-N", "-D", "-a", str(port))
    since = q.log_size()
    q.signal(signal.SIGHUP)
    text = q.wait_for_log("Ready to serve requests.", since=since)
    assert listener_fds(text, port) and not listener_fds(q.read_log(), q.http_port)
    socket.create_connection(("127.0.0.1", port)).close()


def blocked_port(q):
    s = socket.socket()
    s.bind(("127.0.0.1", q.http_port))
    s.listen()
    q.blocker = s
    return [f"FATAL: Cannot open HTTP Port\n\t127.0.0.1 port {q.http_port}: Address already in use"]


def missing_cache_dir(q):
    shutil.rmtree(q.cache_dir)
    return ["FATAL: \tFailed to verify one of the swap directories",
            "Run 'quarn -z' to create swap directories",
            f"\t{q.cache_dir}: (2) No such file or directory"]


def unwritable_log(q):
    locked = os.path.join(q.dir, "root-only")
    os.mkdir(locked, 0o755)
    q.add_config(f"cache_access_log {locked}/access.log")
    return [f"FATAL: Cannot open '{locked}/access.log' for writing."]


@pytest.mark.parametrize("cause", [blocked_port, missing_cache_dir, unwritable_log])
def test_start_up_failures_say_why_on_standard_error(quarn_factory, cause):
    q = quarn_factory()
    wanted = cause(q)
    q.start(wait=False)
    assert q.wait_exit(30) != 0
    err = q.stderr()
    for text in wanted:
        assert text in err, err


@pytest.mark.parametrize("period, scheduled", [(None, False), ("announce_period 1 day", True)])
def test_the_announcement_timer_is_set_only_when_announcements_are_on(quarn_factory, period, scheduled):
    q = quarn_factory(config=[*OPEN_PROXY, *([period] if period else [])]).start()
    assert ("start_announce" in q.manager_report("events")) == scheduled


@pytest.mark.parametrize("opts", [("-N", "-D"), ("-N", "-D", "-d", "1")], ids=["quiet", "debug-1"])
def test_in_the_foreground_the_terminal_shows_ready_once_as_the_last_line_of_the_start(quarn_factory, opts):
    q = quarn_factory()
    q.start(*opts)
    ready = re.compile(STAMP + r"Ready to serve requests\.\n")
    # Written just after the line of cache.log that start() waited for.
    err = wait_until(lambda: q.stderr() if ready.search(q.stderr()) else None,
                     what=lambda: f"'Ready to serve requests.' on the terminal:\n{q.stderr()}")
    assert len(ready.findall(err)) == 1, err
    if "-d" not in opts:
        # Nothing after it but what a later event adds (none here).
        assert ready.search(err.splitlines(keepends=True)[-1]), err
    assert q.stop() == 0
