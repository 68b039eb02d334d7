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
import signal
import socket
import struct
import subprocess
import threading
import time


def wait_listening(address, port, timeout=10, proc=None):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError(f"server exited ({proc.returncode}) before listening on {address}:{port}")
        try:
            with socket.create_connection((address, port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {address}:{port}")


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
    access_log {p}/access.log;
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
      "early"   sends `reply` right after the head, before any body."""

    def __init__(self, address="127.0.0.1", port=0, reply=b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nok\n",
                 mode="answer"):
        self.reply, self.mode = reply, mode
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((address, port))
        self.sock.listen(16)
        self.address, self.port = self.sock.getsockname()
        self.received = []
        self._held = []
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
            try:
                self._handle(conn, peer)
            except OSError:
                conn.close()

    def _handle(self, conn, peer):
        conn.settimeout(10)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(65536)
            if not chunk:
                break
            data += chunk
        head, sep, body = data.partition(b"\r\n\r\n")
        head += sep
        if self.mode == "early":
            conn.sendall(self.reply)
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
            self.received.append(Received(peer, head, body))
            self._changed.notify_all()
        if self.mode == "silent":
            self._held.append(conn)
            return
        if self.mode in ("answer", "reset"):
            conn.sendall(self.reply)
        if self.mode == "reset":
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        conn.close()

    def wait_requests(self, count=1, timeout=10):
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
        for c in self._held:
            c.close()
        self._thread.join(timeout=10)
