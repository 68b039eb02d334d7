"""ICP over UDP for the tests: building and reading messages, and a
scripted ICP peer that answers a proxy's queries as a test tells it to."""

import socket
import struct
import threading
import time

ICP_QUERY, ICP_HIT, ICP_MISS, ICP_ERR = 1, 2, 3, 4
ICP_DECHO, ICP_MISS_NOFETCH, ICP_DENIED = 11, 21, 22
SRC_RTT = 0x40000000

HEADER = struct.Struct("!BBHIIII")


def icp_message(opcode, url, reqnum=1, version=2, flags=0, pad=0, length=None):
    """One message; a query carries the 4-byte requester address before the URL.
    length overrides the length field (to send a lying one)."""
    body = (b"\0\0\0\0" if opcode == ICP_QUERY else b"") + url + b"\0"
    size = HEADER.size + len(body)
    return HEADER.pack(opcode, version, size if length is None else length, reqnum, flags, pad, 0) + body


def icp_parse(data):
    """(opcode, version, length, reqnum, flags, pad, url) of a received message."""
    opcode, version, length, reqnum, flags, pad, _ = HEADER.unpack(data[:HEADER.size])
    start = HEADER.size + (4 if opcode == ICP_QUERY else 0)
    url = data[start:].split(b"\0", 1)[0]
    return opcode, version, length, reqnum, flags, pad, url


def icp_ask(target, data, source=("127.0.0.1", 0), timeout=10.0):
    """Sends one datagram to target (address, port) from source; the parsed
    reply, or None when none came within timeout (by default long enough
    for a busy machine to answer)."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(source)
        s.settimeout(timeout)
        s.sendto(data, target)
        try:
            reply, _ = s.recvfrom(65535)
        except socket.timeout:
            return None
        return icp_parse(reply)


class ScriptedIcpPeer:
    """Listens on address:port (UDP) and answers each ICP query with
    answer(opcode, url) -> opcode or None (no reply), after `delay` seconds.
    `queries` records (reqnum, url, flags) of every query."""

    def __init__(self, address="127.0.0.1", port=0, answer=lambda op, url: ICP_MISS, delay=0.0):
        self.answer, self.delay = answer, delay
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((address, port))
        self.address, self.port = self.sock.getsockname()
        self.sock.settimeout(0.2)
        self.queries = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while not self._stop.is_set():
            try:
                data, sender = self.sock.recvfrom(65535)
            except (socket.timeout, OSError):
                continue
            opcode, _, _, reqnum, flags, _, url = icp_parse(data)
            self.queries.append((reqnum, url, flags))
            reply = self.answer(opcode, url)
            if reply is None:
                continue
            if self.delay:
                time.sleep(self.delay)
            try:
                self.sock.sendto(icp_message(reply, url, reqnum=reqnum), sender)
            except OSError:
                pass

    def stop(self):
        self._stop.set()
        self._thread.join(2)
        self.sock.close()
