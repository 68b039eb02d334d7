"""Runs one helper program inside private namespaces, so that a test can give
it its own /etc/pam.d, /etc/passwd, /usr/bin files or NIS servers without
touching the machine's own.

Usage (as root):
    unshare -m -n -u -p -f --propagation private --mount-proc \
        python3 nsrun.py [options] -- command args...

Options, applied in this order:
  --lo                    bring the loopback interface up
  --domainname NAME       set the NIS domain name of the private UTS namespace
  --tmpfs DIR             an empty tmpfs over DIR
  --bind SRC:DST          bind SRC over DST (DST must exist)
  --overlay DIR:SCRATCH   an overlay over DIR whose new files go to SCRATCH
  --syslog FILE           a private /dev with a /dev/log whose datagrams are
                          appended to FILE, one per line
  --daemon LOG:CMD        start CMD (a shell command) with its output in LOG
  --wait CMD              run the shell command CMD until it succeeds (at
                          most 20 s): a daemon started before has come up
The command inherits standard input, output and error; nsrun exits with its
status. nsrun is the first process of its own pid namespace, so every daemon
it started dies with it.
"""

import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from syslog_runner import setup_dev, sink  # noqa: E402


def main():
    args = sys.argv[1:]
    split = args.index("--")
    options, command = args[:split], args[split + 1:]
    sink_done = None
    i = 0
    while i < len(options):
        opt = options[i]
        i += 1
        if opt == "--lo":
            subprocess.check_call(["ip", "link", "set", "lo", "up"])
            continue
        value = options[i]
        i += 1
        if opt == "--domainname":
            subprocess.check_call(["domainname", value])
        elif opt == "--tmpfs":
            subprocess.check_call(["mount", "-t", "tmpfs", "tmpfs", value])
        elif opt == "--bind":
            src, dst = value.split(":", 1)
            subprocess.check_call(["mount", "--bind", src, dst])
        elif opt == "--overlay":
            target, scratch = value.split(":", 1)
            upper, work = os.path.join(scratch, "upper"), os.path.join(scratch, "work")
            os.makedirs(upper, exist_ok=True)
            os.makedirs(work, exist_ok=True)
            subprocess.check_call(["mount", "-t", "overlay", "overlay", "-o",
                                   f"lowerdir={target},upperdir={upper},workdir={work}", target])
        elif opt == "--syslog":
            import socket
            setup_dev(os.path.dirname(value))
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            sock.bind("/dev/log")
            os.chmod("/dev/log", 0o666)
            sink_done = threading.Event()
            reader = threading.Thread(target=sink, args=(sock, value, sink_done), daemon=True)
            reader.start()
        elif opt == "--daemon":
            log, cmd = value.split(":", 1)
            with open(log, "ab") as out:
                subprocess.Popen(cmd, shell=True, stdin=subprocess.DEVNULL, stdout=out, stderr=out)
        elif opt == "--wait":
            deadline = time.monotonic() + 20
            while subprocess.call(value, shell=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) != 0:
                if time.monotonic() > deadline:
                    sys.exit(f"nsrun: gave up waiting for: {value}")
                time.sleep(0.05)
        else:
            sys.exit(f"nsrun: unknown option {opt}")
    status = subprocess.call(command)
    if sink_done is not None:
        sink_done.set()
        reader.join()
    sys.exit(status)


if __name__ == "__main__":
    main()
