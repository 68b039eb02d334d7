"""Runs a command with a private syslog sink, for tests of programs that log
through syslog (the watchdog parent) on machines without /dev/log.

Usage (as root): unshare -m python3 syslog_runner.py WORKDIR -- command args...

Inside its own mount namespace the runner puts a tmpfs over /dev holding
only null, zero, random, urandom, tty and a datagram socket "log" that it
reads itself; the rest of the machine is untouched. It becomes the child
subreaper, so daemons that the command forks are reaped here. Files in
WORKDIR:
  syslog.txt   every datagram received, one per line
  reaped.txt   "PID STATUS" for every process reaped (os.waitstatus_to_exitcode)
  runner.pid   the runner's own pid
It exits when no descendant is left.
"""

import ctypes
import os
import socket
import subprocess
import sys
import threading

PR_SET_CHILD_SUBREAPER = 36


def setup_dev(workdir):
    olddev = os.path.join(workdir, "olddev")
    os.makedirs(olddev, exist_ok=True)
    subprocess.check_call(["mount", "--make-rprivate", "/"])
    subprocess.check_call(["mount", "--rbind", "/dev", olddev])
    subprocess.check_call(["mount", "-t", "tmpfs", "-o", "mode=755", "tmpfs", "/dev"])
    for name in ("null", "zero", "random", "urandom", "tty"):
        open(f"/dev/{name}", "w").close()
        subprocess.check_call(["mount", "--bind", f"{olddev}/{name}", f"/dev/{name}"])
    os.symlink("/proc/self/fd", "/dev/fd")
    for i, name in enumerate(("stdin", "stdout", "stderr")):
        os.symlink(f"/proc/self/fd/{i}", f"/dev/{name}")
    os.makedirs("/dev/shm", exist_ok=True)
    os.chmod("/dev/shm", 0o1777)


def sink(sock, path, done):
    """Copies datagrams until done is set and nothing more is queued."""
    sock.settimeout(0.1)
    with open(path, "a") as out:
        while True:
            try:
                data = sock.recv(65536)
            except socket.timeout:
                if done.is_set():
                    return
                continue
            out.write(data.decode("utf-8", "replace").rstrip("\0\n") + "\n")
            out.flush()


def main():
    workdir = sys.argv[1]
    assert sys.argv[2] == "--"
    command = sys.argv[3:]
    setup_dev(workdir)
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind("/dev/log")
    os.chmod("/dev/log", 0o666)
    done = threading.Event()
    reader = threading.Thread(target=sink, args=(sock, os.path.join(workdir, "syslog.txt"), done), daemon=True)
    reader.start()
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        sys.exit("prctl(PR_SET_CHILD_SUBREAPER) failed")
    with open(os.path.join(workdir, "runner.pid"), "w") as f:
        f.write(f"{os.getpid()}\n")
    subprocess.Popen(command, stdin=subprocess.DEVNULL)
    reaped = open(os.path.join(workdir, "reaped.txt"), "a")
    while True:
        try:
            pid, status = os.wait()
        except ChildProcessError:
            break
        reaped.write(f"{pid} {os.waitstatus_to_exitcode(status)}\n")
        reaped.flush()
    # Everything the reaped processes logged is queued by now.
    done.set()
    reader.join()


if __name__ == "__main__":
    main()
