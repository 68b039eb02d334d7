"""How the end-to-end tests wait: for a state to be reached, never for a
fixed time.

    wait_until(lambda: "Ready" in q.read_log())       # returns the true value
    report = wait_until(lambda: q.manager_report("info"), until=lambda r: "x" in r, what="x in the report")

The time limit only guards against a hang, so it is generous: a machine busy
with other work may be slow to get anywhere, and a test that passes never
comes near it. A test never decides that something did not happen by
waiting a while: it waits for the state that shows the thing is over.

    send_in_steps(sock, [b"GET / HT", b"TP/1.0\\r\\n\\r\\n"])

sends a request or a reply in pieces that each reach the reader on their
own: the next piece goes once the other end (a program on this machine) has
read everything sent before it. Sleeping between pieces does not do that: on
a busy machine the reader may not run until all of them have arrived, and
the test then tests nothing."""

import fcntl
import socket
import struct
import termios
import time

# Far beyond what a passing test takes, even beside a full load on every core.
TIMEOUT = 60


def wait_until(probe, timeout=TIMEOUT, what=None, interval=0.02, ignore=(), until=bool):
    """Calls probe() until until(its value) is true (by default, until the
    value is), and returns that value. Exceptions of the classes in ignore
    count as "not yet". After timeout seconds raises AssertionError naming
    what was waited for (what: a text, or a function giving one, which can
    say how far things got)."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            value = probe()
            if until(value):
                return value
        except ignore:
            pass
        if time.monotonic() > deadline:
            text = what() if callable(what) else what
            raise AssertionError(f"timed out after {timeout} s waiting for {text or probe}")
        time.sleep(interval)


def tcp_queues(local, remote):
    """(bytes unacknowledged, bytes unread) of this machine's TCP socket with
    that local and remote (address, port), or None when there is none."""
    def key(a):
        return "%08X:%04X" % (struct.unpack("<I", socket.inet_aton(a[0]))[0], a[1])
    want = (key(local), key(remote))
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            if (fields[1], fields[2]) == want:
                tx, rx = fields[4].split(":")
                return int(tx, 16), int(rx, 16)
    return None


def udp_unread(port):
    """Bytes waiting to be read on this machine's UDP sockets bound to port
    (on any address)."""
    with open("/proc/net/udp") as f:
        next(f)
        return sum(int(fields[4].split(":")[1], 16) for fields in (line.split() for line in f)
                   if int(fields[1].split(":")[1], 16) == port)


def read_by_peer(sock):
    """Whether everything sent on the TCP socket sock has reached its other
    end and been read there (or that end is gone)."""
    unacked = struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, b"\0" * 4))[0]
    if unacked:
        return False
    entry = tcp_queues(sock.getpeername(), sock.getsockname())
    return entry is None or entry[1] == 0


def send_all(sock, data):
    """sock.sendall(data), where sock's timeout bounds each wait for room
    rather than the whole: a reply of megabytes to a reader on a busy machine
    takes longer than any one wait, and is not stalled for that."""
    view = memoryview(data)
    while view:
        view = view[sock.send(view):]


def send_in_steps(sock, pieces, timeout=TIMEOUT):
    """Sends the pieces on sock, each once the reader at the other end has
    read all sent before it."""
    for i, piece in enumerate(pieces):
        if i:
            wait_until(lambda: read_by_peer(sock), timeout, what=f"the reader to take piece {i} of {len(pieces)}")
        send_all(sock, piece)
