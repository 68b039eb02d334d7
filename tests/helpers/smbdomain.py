"""A private domain for the SMB helper tests.

`Domain` is a network and mount namespace of its own: only a loopback
interface, /etc overlaid by a tmpfs (so users, host names and
/etc/quarn/dalvoric.conf can be written without touching the machine), and
/dev/log a sink the tests read (see syslog_runner.py).  Helpers, Samba's
smbd and the tests' own scripted controllers all live there, on port 139 of
127.0.0.x addresses.  Nothing broadcasts: no nmbd runs, and no packet can
leave the namespace.

`Smbd` runs Samba's smbd as a standalone server speaking NT1 with LAN
Manager responses allowed.  `ScriptedController` speaks just the NetBIOS and
SMB messages the helpers send, with a fixed challenge, and then behaves as
told (answer, hang, hang up).  A Domain passed as `ns` to the helper
fixtures of conftest.py runs the helper inside it.
"""

import contextlib
import ctypes
import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading

from waiting import wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
SYSLOG_RUNNER = os.path.join(HERE, "..", "e2e", "syslog_runner.py")

CLONE_NEWNET = 0x40000000
SMB_PORT = 139

_SETUP = """
set -e
ip link set lo up
mount -t tmpfs tmpfs {ovl}
mkdir {ovl}/upper {ovl}/work
mount -t overlay overlay -o lowerdir=/etc,upperdir={ovl}/upper,workdir={ovl}/work /etc
mkdir -p /etc/quarn
touch {ready}
exec sleep 100000
"""


class Domain:
    def __init__(self, workdir):
        self.workdir = workdir
        ovl = os.path.join(workdir, "etc-overlay")
        os.makedirs(ovl)
        ready = os.path.join(workdir, "ready")
        # The runner of the syslog sink holds the namespaces; the shell it
        # runs sets them up and then sleeps, keeping them alive.
        self.holder = subprocess.Popen(["unshare", "-m", "-n", "/usr/bin/python3", SYSLOG_RUNNER, workdir, "--",
                                        "sh", "-c", _SETUP.format(ovl=ovl, ready=ready)], stdin=subprocess.DEVNULL)
        def set_up():
            assert self.holder.poll() is None, "the namespace set-up failed"
            return os.path.exists(ready)
        wait_until(set_up, what="the namespace set-up")
        self.pid = self.holder.pid
        self.procs = []

    def etc_path(self, name):
        """A path under the namespace's own /etc, as seen from outside."""
        return f"/proc/{self.pid}/root/etc/{name}"

    def write_etc(self, name, text, append=False):
        with open(self.etc_path(name), "a" if append else "w") as f:
            f.write(text)

    def remove_etc(self, name):
        try:
            os.unlink(self.etc_path(name))
        except FileNotFoundError:
            pass

    def enter(self, argv):
        """argv made to run inside the namespaces."""
        return ["nsenter", f"--net=/proc/{self.pid}/ns/net", f"--mount=/proc/{self.pid}/ns/mnt", "--", *argv]

    def popen(self, argv, **kw):
        p = subprocess.Popen(self.enter(argv), **kw)
        self.procs.append(p)
        return p

    def run_cmd(self, argv, **kw):
        return subprocess.run(self.enter(argv), **kw)

    def socket(self):
        """A TCP socket created inside the namespace's network."""
        made = {}

        def inside():
            libc = ctypes.CDLL(None, use_errno=True)
            fd = os.open(f"/proc/{self.pid}/ns/net", os.O_RDONLY)
            try:
                if libc.setns(fd, CLONE_NEWNET) != 0:
                    made["error"] = ctypes.get_errno()
                    return
            finally:
                os.close(fd)
            made["sock"] = socket.socket(socket.AF_INET, socket.SOCK_STREAM)

        # setns moves only the calling thread; the socket stays where it was made.
        t = threading.Thread(target=inside)
        t.start()
        t.join()
        assert "sock" in made, f"setns failed: {made.get('error')}"
        return made["sock"]

    def listen(self, addr, port=SMB_PORT):
        s = self.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((addr, port))
        s.listen(16)
        return s

    def can_connect(self, addr, port=SMB_PORT):
        s = self.socket()
        try:
            s.settimeout(1)
            s.connect((addr, port))
            return True
        except OSError:
            return False
        finally:
            s.close()

    def syslog(self):
        try:
            with open(os.path.join(self.workdir, "syslog.txt")) as f:
                return f.read()
        except OSError:
            return ""

    def syslog_with(self, text, timeout=60, count=1):
        """The syslog once it holds text count times (the capture writes a
        line a moment after the helper sent it), or as it is when timeout
        runs out."""
        try:
            return wait_until(self.syslog, timeout, until=lambda log: log.count(text) >= count)
        except AssertionError:
            return self.syslog()

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.wait()
        # The runner leaves once its sleeping shell is gone.
        sleepers = subprocess.run(["pgrep", "-P", str(self.holder.pid)], capture_output=True, text=True).stdout
        for pid in sleepers.split():
            os.kill(int(pid), signal.SIGKILL)
        try:
            self.holder.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.holder.kill()
            self.holder.wait()


class Smbd:
    """Samba's smbd for one test module: user fred with password "Password"
    (and whatever else add_user gives), unknown users mapped to guest."""

    def __init__(self, domain, addr="127.0.0.1", workgroup="WORKGROUP"):
        self.domain = domain
        self.addr = addr
        self.dir = os.path.join(domain.workdir, "samba")
        for sub in ("private", "lock", "state", "cache", "pid", "ncalrpc"):
            os.makedirs(os.path.join(self.dir, sub), exist_ok=True)
        self.conf = os.path.join(self.dir, "smb.conf")
        d = self.dir
        with open(self.conf, "w") as f:
            f.write(f"""[global]
  server role = standalone server
  workgroup = {workgroup}
  netbios name = TESTDC
  disable netbios = yes
  server min protocol = NT1
  lanman auth = yes
  ntlm auth = yes
  map to guest = Bad User
  smb ports = {SMB_PORT}
  interfaces = {addr}
  bind interfaces only = yes
  private dir = {d}/private
  lock directory = {d}/lock
  state directory = {d}/state
  cache directory = {d}/cache
  pid directory = {d}/pid
  ncalrpc dir = {d}/ncalrpc
  log file = {d}/log.%m
  passdb backend = tdbsam:{d}/private/passdb.tdb
  load printers = no
  printcap name = /dev/null
  disable spoolss = yes
""")
        self.proc = None
        self.uid = 4242

    def add_user(self, name, password):
        self.domain.write_etc("passwd", f"{name}:x:{self.uid}:{self.uid}::/nonexistent:/usr/sbin/nologin\n",
                              append=True)
        self.domain.write_etc("group", f"{name}:x:{self.uid}:\n", append=True)
        self.uid += 1
        r = self.domain.run_cmd(["smbpasswd", "-c", self.conf, "-a", "-s", name],
                                input=f"{password}\n{password}\n", capture_output=True, text=True, timeout=30)
        assert r.returncode == 0, r.stdout + r.stderr

    def start(self):
        self.out = open(os.path.join(self.dir, "smbd.out"), "ab")
        self.proc = self.domain.popen(["smbd", "--foreground", "--no-process-group", "-s", self.conf,
                                       "--debug-stdout", "-d", "1"],
                                      stdout=self.out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                      start_new_session=True)
        def listening():
            assert self.proc.poll() is None, self.log()
            return self.domain.can_connect(self.addr)
        wait_until(listening, interval=0.1, what=lambda: "smbd to listen\n" + self.log())

    def stop(self):
        """Stops smbd and the children serving open connections."""
        if self.proc and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        self.out.close()

    def log(self):
        with open(os.path.join(self.dir, "smbd.out"), "rb") as f:
            return f.read().decode("utf-8", "replace")


def _smb_reply(command, words=b"", data=b"", rcls=0, err=0, uid=0):
    header = b"\xffSMB" + bytes([command, rcls, 0]) + struct.pack("<H", err) + b"\0" * 15
    header += struct.pack("<HHHH", 0, 0, uid, 0)
    return header + bytes([len(words) // 2]) + words + struct.pack("<H", len(data)) + data


def _packet(kind, body=b""):
    return struct.pack(">BBH", kind, (len(body) >> 16) & 1, len(body) & 0xFFFF) + body


class ScriptedController:
    """A controller of the tests' own at addr:139 inside a Domain.

    session: "accept" (positive response), "refuse" (negative response, error
    byte 0x82) or ("retarget", addr, port).  setup: what a session setup
    gets: "ok", "guest", ("error", class, code), "hang" (no answer ever) or
    "close".  security_mode is the negotiate answer's mode byte (3: user
    level, encrypted passwords; 1: passwords in clear).  Every accepted
    connection is counted in `calls`; the session setups received are kept
    in `setups`."""

    CHALLENGE = bytes.fromhex("0123456789abcdef")

    def __init__(self, domain, addr, session="accept", setup="ok"):
        self.listener = domain.listen(addr)
        self.session = session
        self.setup = setup
        self.security_mode = 3
        self.calls = 0
        self.setups = []
        self._stop = threading.Event()
        self._conns = []
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _read(self, conn, n):
        data = b""
        while len(data) < n:
            chunk = conn.recv(n - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data

    def _message(self, conn):
        h = self._read(conn, 4)
        return self._read(conn, ((h[1] & 1) << 16) | (h[2] << 8) | h[3])

    def _serve(self):
        self.listener.settimeout(0.2)
        while not self._stop.is_set():
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self.calls += 1
            self._conns.append(conn)
            threading.Thread(target=self._session, args=(conn,), daemon=True).start()

    def _session(self, conn):
        try:
            self._read(conn, 72)
            if self.session == "refuse":
                conn.sendall(_packet(0x83, b"\x82"))
                return
            if isinstance(self.session, tuple):
                _, addr, port = self.session
                conn.sendall(_packet(0x84, socket.inet_aton(addr) + struct.pack(">H", port)))
                return
            conn.sendall(_packet(0x82))
            negotiate = self._message(conn)
            dialects = [d.rstrip(b"\0") for d in negotiate[35:].split(b"\x02")[1:]]
            index = dialects.index(b"NT LM 0.12")
            words = struct.pack("<HBHHII", index, self.security_mode, 50, 1, 65535, 65536) + struct.pack("<IIQH", 0, 0, 0, 0)
            words += bytes([8])
            conn.sendall(_packet(0, _smb_reply(0x72, words, self.CHALLENGE + b"WORKGROUP\0")))
            while True:
                self.setups.append(self._message(conn))
                if self.setup == "hang":
                    self._stop.wait()
                    return
                if self.setup == "close":
                    return
                if isinstance(self.setup, tuple):
                    reply = _smb_reply(0x73, rcls=self.setup[1], err=self.setup[2])
                else:
                    action = 1 if self.setup == "guest" else 0
                    reply = _smb_reply(0x73, struct.pack("<BBHH", 0xFF, 0, 0, action), b"Unix\0", uid=7)
                conn.sendall(_packet(0, reply))
        except (EOFError, OSError):
            pass
        finally:
            conn.close()

    def close(self):
        self._stop.set()
        self.listener.close()
        self._thread.join()


@contextlib.contextmanager
def samba_domain(addr="127.0.0.1"):
    """A Domain with Samba's smbd at addr knowing user fred, password
    "Password"; everything goes at the end of the block."""
    workdir = tempfile.mkdtemp(prefix="quarn-smb-", dir="/tmp")
    d = Domain(workdir)
    try:
        d.smbd = Smbd(d, addr=addr)
        d.smbd.add_user("fred", "Password")
        d.smbd.start()
        yield d
        d.smbd.stop()
    finally:
        d.close()
        shutil.rmtree(workdir, ignore_errors=True)
