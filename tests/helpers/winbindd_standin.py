"""A stand-in winbind daemon of the tests' own, written from the records the
winbind helpers exchange with the daemon of interface version 4.

Run as root in a mount namespace of its own (unshare -m): it lays an
overlay over /tmp (writes go to a tmpfs, everything already there stays
visible, the checkout and build tree included, wherever they are), makes
/tmp/.winbindd (mode 0755) and listens at /tmp/.winbindd/pipe (mode 0777),
both owned by root unless told otherwise, so that the helpers find it where
they look and nothing of the machine's /tmp is touched.  Its first line on standard output is "ready"; then one
JSON line per request received, for the tests to check.

Configuration: one JSON argument with any of
  version        interface version answered to command 0 (default 4)
  domain         domain name answered to command 27 (default "workgroup")
  users          {user: password} checked by commands 12 and 13
  error          error text of a refused command 13 (default "Logon failure")
  close          close the connection after every reply
  unterminated   fill the 256 bytes of domain name and error text, no zero
  extra          bytes of extra data after every reply record
  dir_owner      uid owning /tmp/.winbindd (default 0)
  pipe           "socket" (default), "file" (a regular file) or "none"
  listener_uid   uid the daemon takes before it listens (default: stays
                 root), so that a socket owned by root is served by another
"""

import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ntlmhash import lm_response, nt_response  # noqa: E402

RECORD = 1304
DIR = "/tmp/.winbindd"
PIPE = DIR + "/pipe"


def field(data, at, size=256):
    return data[at:at + size].split(b"\0", 1)[0]


def decode_request(data):
    length, cmd, pid = struct.unpack_from("=III", data, 0)
    r = {"length": length, "cmd": cmd, "pid": pid, "domain_env": field(data, 1048).decode("latin-1")}
    if cmd == 12:
        r["user"] = field(data, 12).decode("latin-1")
        r["password"] = field(data, 268).decode("latin-1")
    elif cmd == 13:
        lm_len, = struct.unpack_from("=H", data, 788)
        nt_len, = struct.unpack_from("=H", data, 1046)
        r.update(challenge=data[12:20].hex(), user=field(data, 20).decode("latin-1"),
                 domain=field(data, 276).decode("latin-1"), lm_len=lm_len, nt_len=nt_len,
                 lm=data[532:532 + min(lm_len, 256)].hex(), nt=data[790:790 + min(nt_len, 256)].hex(),
                 # Bytes beyond the 24 used must stay zero.
                 lm_rest_zero=not any(data[532 + 24:788]), nt_rest_zero=not any(data[790 + 24:1046]))
    return r


class Daemon:
    def __init__(self, config):
        self.c = config
        self.users = config.get("users", {})
        self.lock = threading.Lock()
        self.connections = 0

    def text(self, value):
        raw = value.encode("latin-1")
        if self.c.get("unterminated"):
            return (raw * (256 // max(len(raw), 1) + 1))[:256]
        return raw[:255].ljust(256, b"\0")

    def answer(self, req):
        cmd = req["cmd"]
        body = bytearray(RECORD - 8)
        ok = False
        if cmd == 0:
            struct.pack_into("=I", body, 0, self.c.get("version", 4))
            ok = True
        elif cmd == 27:
            body[0:256] = self.text(self.c.get("domain", "workgroup"))
            ok = True
        elif cmd == 12:
            ok = self.users.get(req["user"]) == req["password"]
        elif cmd == 13:
            password = self.users.get(req["user"])
            if password is not None:
                ch = bytes.fromhex(req["challenge"])
                ok = ((req["nt_len"] == 24 and req["nt"] == nt_response(password, ch).hex()) or
                      (req["lm_len"] == 24 and req["lm"] == lm_response(password, ch).hex()))
            if not ok:
                body[260:516] = self.text(self.c.get("error", "Logon failure"))
        extra = bytes(range(256)) * (self.c.get("extra", 0) // 256 + 1)
        extra = extra[:self.c.get("extra", 0)]
        return struct.pack("=II", RECORD + len(extra), 1 if ok else 0) + bytes(body) + extra

    def serve(self, conn):
        with self.lock:
            self.connections += 1
            number = self.connections
        try:
            while True:
                data = b""
                while len(data) < RECORD:
                    chunk = conn.recv(RECORD - len(data))
                    if not chunk:
                        return
                    data += chunk
                req = decode_request(data)
                req["connection"] = number
                with self.lock:
                    print(json.dumps(req), flush=True)
                conn.sendall(self.answer(req))
                if self.c.get("close"):
                    return
        finally:
            conn.close()


def main():
    config = json.loads(sys.argv[1]) if len(sys.argv) > 1 else {}
    # An empty tmpfs over /tmp would hide a checkout that lives under /tmp,
    # and with it the helpers the tests start in this namespace.
    subprocess.check_call(["mount", "-t", "tmpfs", "tmpfs", "/mnt"])
    os.mkdir("/mnt/upper")
    os.mkdir("/mnt/work")
    subprocess.check_call(["mount", "-t", "overlay", "overlay", "-o",
                           "lowerdir=/tmp,upperdir=/mnt/upper,workdir=/mnt/work", "/tmp"])
    if os.path.lexists(DIR):
        shutil.rmtree(DIR)
    os.mkdir(DIR, 0o755)
    os.chown(DIR, config.get("dir_owner", 0), 0)
    kind = config.get("pipe", "socket")
    listener = None
    if kind == "socket":
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(PIPE)
        os.chmod(PIPE, 0o777)
        if "listener_uid" in config:
            # The peer's credentials are those of the process that called listen().
            os.setresgid(65534, 65534, 65534)
            os.setresuid(config["listener_uid"], config["listener_uid"], config["listener_uid"])
        listener.listen(16)
    elif kind == "file":
        open(PIPE, "w").close()
    print("ready", flush=True)
    if listener is None:
        threading.Event().wait()
    daemon = Daemon(config)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=daemon.serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
