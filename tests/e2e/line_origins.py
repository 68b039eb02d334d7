"""Servers of line protocols (Gopher, whois) that end-to-end tests start on
loopback: each connection's request is read up to the line end the test
names, recorded, and answered with the test's bytes.

    s = LineServer(reply=b"some text\r\n")   # answers every connection
    ... s.wait_requests(1)[0] ...            # the bytes the client sent
    s.stop()

Modes: "answer" sends `reply` and closes; "close" closes without a byte;
"stall" keeps the connection open and says nothing until stop; "gated"
sends reply[0], waits until the test calls open_gate(), then sends
reply[1] and closes.
"""

import socket
import threading

from waiting import TIMEOUT


class LineServer:
    def __init__(self, address="127.0.0.1", port=0, reply=b"", mode="answer", until=b"\r\n"):
        self.reply, self.mode, self.until = reply, mode, until
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((address, port))
        self.sock.listen(16)
        self.address, self.port = self.sock.getsockname()
        self.received = []
        self.connections = 0
        self._held = []
        self._gate = threading.Event()
        self._stopping = threading.Event()
        self._changed = threading.Condition()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while not self._stopping.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.connections += 1
            try:
                self._handle(conn)
            except OSError:
                conn.close()

    def _handle(self, conn):
        conn.settimeout(10)
        data = b""
        while self.until not in data:
            chunk = conn.recv(65536)
            if not chunk:
                break
            data += chunk
        with self._changed:
            self.received.append(data)
            self._changed.notify_all()
        if self.mode == "stall":
            self._held.append(conn)
            return
        if self.mode == "answer":
            conn.sendall(self.reply)
        if self.mode == "gated":
            conn.sendall(self.reply[0])
            self._gate.wait(TIMEOUT)
            conn.sendall(self.reply[1])
        conn.close()

    def open_gate(self):
        self._gate.set()

    def wait_requests(self, count=1, timeout=TIMEOUT):
        with self._changed:
            if not self._changed.wait_for(lambda: len(self.received) >= count, timeout):
                raise AssertionError(f"{len(self.received)} of {count} requests reached {self.address}:{self.port}")
            return self.received[:count]

    def stop(self):
        self._stopping.set()
        self._gate.set()
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        for c in self._held:
            c.close()
        self._thread.join(timeout=10)
