"""Origin servers that end-to-end tests start on loopback: Debian's nginx with
a private configuration and prefix, and a scripted server of our own that
records exactly what it received.

    origin = NginxOrigin(scratch)            # serves files put into origin.docroot
    origin.put("big", os.urandom(5 << 20))
    ...
    origin.stop()

    s = ScriptedServer()                     # answers every request with `reply`
    ... s.wait_requests(1)[0].head ...
    s.stop()
"""

import os
import select
import signal
import socket
import struct
import subprocess
import threading
import time

from waiting import TIMEOUT, send_all, send_in_steps, wait_until


def end_process(proc):
    """Ends proc at once, with its process group when it leads one."""
    if proc.poll() is None:
        try:
            if os.getpgid(proc.pid) == proc.pid:
                os.killpg(proc.pid, signal.SIGKILL)
            else:
                proc.kill()
        except ProcessLookupError:
            pass
    proc.wait()


def start_reporting_ready(cmd, **kwargs):
    """Starts a program of ours that prints "ready" on its standard output
    once it serves, and waits for that line."""
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, **kwargs)
    ready, _, _ = select.select([proc.stdout], [], [], TIMEOUT)
    line = proc.stdout.readline() if ready else b""
    if line.strip() != b"ready":
        end_process(proc)
        raise AssertionError(f"{cmd[0:2]} did not start: {line!r}")
    return proc


def listening(address, port):
    """Whether a TCP socket listens on address:port (asked of the kernel's
    table, which connecting to it would not leave alone)."""
    key = "%08X:%04X" % (struct.unpack("<I", socket.inet_aton(address))[0], port)
    with open("/proc/net/tcp") as f:
        return any(line.split()[1] == key and line.split()[3] == "0A" for line in f)


def wait_listening(address, port, proc=None):
    """Waits until a program of others that cannot tell when it is ready
    (proc) listens on address:port. When it does not, proc is ended before
    the error is raised: the caller that started it gets no object to stop
    it with."""
    def ready():
        if proc is not None and proc.poll() is not None:
            raise AssertionError(f"server exited ({proc.returncode}) before listening on {address}:{port}")
        return listening(address, port)
    try:
        wait_until(ready, what=f"a server listening on {address}:{port}")
    except AssertionError:
        if proc is not None:
            end_process(proc)
        raise


class NginxOrigin:
    """nginx in the foreground on address:port, every path of its own under
    root/nginx (no system service, no shared log or temp directory)."""

    def __init__(self, root, port, address="127.0.0.1"):
        self.address, self.port = address, port
        self.prefix = os.path.join(root, "nginx")
        self.docroot = os.path.join(self.prefix, "html")
        os.makedirs(self.docroot, exist_ok=True)
        for d in (self.prefix, self.docroot):
            os.chmod(d, 0o755)
        self.error_log = os.path.join(self.prefix, "error.log")
        self.conf = os.path.join(self.prefix, "nginx.conf")
        p = self.prefix
        with open(self.conf, "w") as f:
            f.write(f"""daemon off;
worker_processes 1;
pid {p}/nginx.pid;
error_log {self.error_log} info;
events {{ worker_connections 64; }}
http {{
    log_format conn '$connection $connection_requests $request';
    access_log {p}/access.log conn;
    client_body_temp_path {p}/body;
    proxy_temp_path {p}/proxy;
    fastcgi_temp_path {p}/fastcgi;
    uwsgi_temp_path {p}/uwsgi;
    scgi_temp_path {p}/scgi;
    default_type application/octet-stream;
    server {{
        listen {address}:{port};
        root {self.docroot};
    }}
}}
""")
        self.proc = subprocess.Popen(["nginx", "-p", p, "-c", self.conf, "-e", self.error_log],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
        wait_listening(address, port, proc=self.proc)

    def put(self, name, data):
        """Makes data the content of http://address:port/name."""
        path = os.path.join(self.docroot, name)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, 0o644)
        return path

    def url(self, name):
        return f"http://{self.address}:{self.port}/{name}"

    def connections(self, count=1):
        """(connection number, request number on it) of every request logged,
        once count are."""
        path = os.path.join(self.prefix, "access.log")

        def logged():
            try:
                with open(path) as f:
                    lines = [l.split() for l in f.read().splitlines() if l.strip()]
            except OSError:
                lines = []
            return lines if len(lines) >= count else None
        return [(int(l[0]), int(l[1])) for l in wait_until(logged, what=f"{count} requests in {path}")]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGQUIT)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Received:
    """One connection as the scripted server saw it."""

    def __init__(self, peer, head, body):
        self.peer = peer      # (address, port) of the client
        self.head = head      # bytes up to and including the empty line
        self.body = body      # Content-Length bytes after it (fewer when the client stopped)


class ScriptedServer:
    """Accepts connections on address:port (port 0: any free one); reads each
    request head and the body its Content-Length announces, records them,
    then does what `mode` says:
      "answer"  sends `reply` and closes;
      "silent"  never answers (keeps the connection open until stop);
      "reset"   sends `reply`, then resets the connection;
      "early"   sends `reply` right after the head, before any body;
      "close"   closes without a byte of reply;
      "keepalive" answers every request on the connection until the client
                closes it (wait_closed tells how long it stayed idle);
      "keepalive-once" on the first connection answers one request, then
                takes the next and closes without a reply; later connections
                are answered as in "answer";
      "pieces"  `reply` is a tuple of byte strings, each sent once the client
                has read all before it (so each comes to a read of its own),
                then closes;
      "held"    `reply` is a tuple: the first piece goes at once, the others,
                as in "pieces", once release() is called; sent_all tells
                whether the client took all of them.
    `reply` may be a list: connection n gets reply[n] (the last one repeats).
    In "answer" mode `reply` may also be a function of the Received request
    that returns the bytes to send (made when the request arrives)."""

    def __init__(self, address="127.0.0.1", port=0, reply=b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nok\n",
                 mode="answer"):
        self.reply, self.mode = reply, mode
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((address, port))
        self.sock.listen(16)
        self.address, self.port = self.sock.getsockname()
        self.received = []
        self.connections = 0
        self._idle_times = []
        self._sent_all = None
        self._held = []
        self._released = threading.Event()
        self._stopping = threading.Event()
        self._changed = threading.Condition()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while not self._stopping.is_set():
            try:
                conn, peer = self.sock.accept()
            except OSError:
                return
            self.connections += 1
            try:
                self._handle(conn, peer, self.connections - 1)
            except OSError:
                conn.close()

    def _reply_for(self, n):
        if isinstance(self.reply, list):
            return self.reply[min(n, len(self.reply) - 1)]
        return self.reply

    def _handle(self, conn, peer, n):
        conn.settimeout(10)
        reply = self._reply_for(n)
        if self.mode == "keepalive" or (self.mode == "keepalive-once" and n == 0):
            self._serve_keepalive(conn, peer, reply)
            return
        self._read_request(conn, peer, b"", reply)
        if self.mode == "silent":
            self._held.append(conn)
            return
        if self.mode == "answer" and callable(reply):
            reply = reply(self.received[-1])
        # Each wait for room, not the request's 10 s: on a busy machine the
        # kernel may hold a proxy writing to its cache disk that long.
        conn.settimeout(30)
        cut = False
        try:
            if self.mode in ("answer", "reset", "keepalive-once"):
                send_all(conn, reply)
            if self.mode == "pieces":
                conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                send_in_steps(conn, reply)
        except (OSError, AssertionError):
            cut = True
        if self.mode == "held":
            cut = not self._send_held(conn, reply)
        if self.mode == "reset" or cut:
            # A reply this server could not send whole ends with a reset: a
            # plain close would end a reply framed by the close as if whole.
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        conn.close()

    def _serve_keepalive(self, conn, peer, reply):
        rest = b""
        idle_from = time.time()
        while True:
            rest = self._read_request(conn, peer, rest, reply)
            if rest is None:
                break
            if self.mode == "keepalive-once" and len(self.received) > 1:
                break
            send_all(conn, reply)
            idle_from = time.time()
            conn.settimeout(30)
        if self.mode == "keepalive":
            self._idle_times.append(time.time() - idle_from)
            with self._changed:
                self._changed.notify_all()
        conn.close()

    def _send_held(self, conn, reply):
        self._sent_all = None
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            send_all(conn, reply[0])
            if self._released.wait(TIMEOUT):
                send_in_steps(conn, reply[1:])
                self._sent_all = True
        except (OSError, AssertionError):
            pass
        if self._sent_all is None:
            self._sent_all = False
        with self._changed:
            self._changed.notify_all()
        return self._sent_all

    def release(self):
        """Lets a "held" reply go on."""
        self._released.set()

    def sent_all(self):
        """None while a held reply is going out, then whether all of it went."""
        return self._sent_all

    def wait_sent(self):
        """Waits until a held reply has gone out or failed; whether all went."""
        with self._changed:
            if not self._changed.wait_for(lambda: self._sent_all is not None, TIMEOUT):
                raise AssertionError("the held reply is still going out")
            return self._sent_all

    def wait_closed(self, count=1, timeout=TIMEOUT):
        """Waits until count keep-alive connections were closed by the client;
        returns how long the last one stayed idle before that (seconds)."""
        with self._changed:
            if not self._changed.wait_for(lambda: len(self._idle_times) >= count, timeout):
                raise AssertionError(f"{len(self._idle_times)} of {count} connections closed")
            return self._idle_times[count - 1]

    def _read_request(self, conn, peer, data, reply):
        """Reads and records one request; returns the bytes after it, or None
        when the client closed first."""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(65536)
            if not chunk:
                return None
            data += chunk
        head, sep, body = data.partition(b"\r\n\r\n")
        head += sep
        if self.mode == "early":
            send_all(conn, reply)
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip())
        while len(body) < length:
            chunk = conn.recv(65536)
            if not chunk:
                break
            body += chunk
        with self._changed:
            self.received.append(Received(peer, head, body[:length]))
            self._changed.notify_all()
        return body[length:]

    def wait_requests(self, count=1, timeout=TIMEOUT):
        """The first count connections received; fails after timeout."""
        with self._changed:
            if not self._changed.wait_for(lambda: len(self.received) >= count, timeout):
                raise AssertionError(f"{len(self.received)} of {count} requests reached {self.address}:{self.port}")
            return self.received[:count]

    def stop(self):
        self._stopping.set()
        try:
            self.sock.shutdown(socket.SHUT_RDWR)  # wakes the blocked accept
        except OSError:
            pass
        self.sock.close()
        self._released.set()
        for c in self._held:
            c.close()
        self._thread.join(timeout=TIMEOUT)
