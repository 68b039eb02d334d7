"""A scripted FTP server (pyftpdlib) for what a stock server will not do.

    /usr/bin/python3 ftp_scripted.py PORT ROOT LOG [QUIRK ...]

Prints "ready" on its standard output once it listens.
Serves ROOT to anonymous (read only) and to user joe, password "secret"
(read and write). Every command line received is appended to LOG. A LIST
or NLST in a directory whose name has a file of that name under ROOT/../
fixtures sends that file's bytes as they are instead of a real listing.

Quirks:
  netware      multi-line greeting whose first line names NetWare
  busy         a 120 greeting before the 220
  pasv21       PASV answers with port 21
  nopasv       PASV is refused
  pasvdead     PASV names a port nothing listens on
  pasv25       PASV answers with port 25
  noactive     PORT is accepted, but no data connection ever opens: RETR,
               LIST and NLST answer 425
  size=TEXT    SIZE answers "213 TEXT"
  cutdata      RETR sends the first half of the file, then resets the data
               connection and answers 426
  nocwd        CWD always fails (the user may still MKD)
  longreply    a greeting of 70,000 bytes that never ends
"""

import os
import socket
import struct
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

port, root, log_path = int(sys.argv[1]), sys.argv[2], sys.argv[3]
quirks = sys.argv[4:]
fixtures = os.path.join(os.path.dirname(os.path.abspath(root)), "fixtures")
size_text = next((q[5:] for q in quirks if q.startswith("size=")), None)


class Handler(FTPHandler):
    banner = "scripted ready"
    # Data connections come from and go to loopback only.
    permit_foreign_addresses = False
    permit_privileged_ports = False

    def handle(self):
        if "longreply" in quirks:
            self.push("220-" + "x" * 60 + "\r\n" * 1 + ("220-" + "y" * 60 + "\r\n") * 1100)
            return
        if "netware" in quirks:
            self.push("220-NetWare v4.11 FTP server\r\n220-more text\r\n")
        if "busy" in quirks:
            self.push("120 busy, wait a moment\r\n")
        super().handle()

    def pre_process_command(self, line, cmd, arg):
        with open(log_path, "ab") as f:
            f.write(line.encode("utf-8", "surrogateescape") + b"\n")
        super().pre_process_command(line, cmd, arg)

    def ftp_PASV(self, line):
        if "nopasv" in quirks:
            self.respond("502 PASV not implemented.")
        elif "pasvdead" in quirks:
            s = socket.socket()
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
            s.close()
            quirks.remove("pasvdead")  # the next attempt finds the port as usual
            self.respond("227 Entering Passive Mode (127,0,0,1,%d,%d)." % (port >> 8, port & 255))
        elif "pasv21" in quirks:
            self.respond("227 Entering Passive Mode (127,0,0,1,0,21).")
        elif "pasv25" in quirks:
            self.respond("227 Entering Passive Mode (127,0,0,1,0,25).")
        else:
            super().ftp_PASV(line)

    def ftp_PORT(self, line):
        if "noactive" in quirks:
            self.respond("200 PORT command successful.")
        else:
            super().ftp_PORT(line)

    def _no_data_connection(self):
        if "noactive" in quirks and self.data_channel is None:
            self.respond("425 Can't open data connection.")
            return True
        return False

    def ftp_RETR(self, file):
        if self._no_data_connection():
            return
        if "cutdata" in quirks:
            with open(file, "rb") as f:
                self.push_dtp_data(CutProducer(self, f.read()), isproducer=True, cmd="RETR")
            return file
        return super().ftp_RETR(file)

    def ftp_SIZE(self, path):
        if size_text is not None:
            self.respond("213 " + size_text)
        else:
            super().ftp_SIZE(path)

    def ftp_CWD(self, path):
        if "nocwd" in quirks:
            self.respond("550 Not allowed.")
        else:
            super().ftp_CWD(path)

    def _fixture(self, path):
        name = os.path.join(fixtures, os.path.basename(self.fs.fs2ftp(path).rstrip("/")))
        return name if os.path.isfile(name) else None

    def ftp_LIST(self, path):
        if self._no_data_connection():
            return
        fixture = self._fixture(path)
        if fixture is None:
            return super().ftp_LIST(path)
        with open(fixture, "rb") as f:
            self.push_dtp_data(f.read(), isproducer=False, cmd="LIST")
        return path

    def ftp_NLST(self, path):
        if self._no_data_connection():
            return
        fixture = self._fixture(path)
        if fixture is None:
            return super().ftp_NLST(path)
        with open(fixture + ".nlst" if os.path.isfile(fixture + ".nlst") else fixture, "rb") as f:
            self.push_dtp_data(f.read(), isproducer=False, cmd="NLST")
        return path


class CutProducer:
    """The first half of data, then a failure that resets the data
    connection (the server answers 426 for it)."""

    def __init__(self, handler, data):
        self.handler, self.data, self.sent = handler, data, False

    def more(self):
        if not self.sent:
            self.sent = True
            return self.data[:len(self.data) // 2]
        self.handler.data_channel.socket.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        raise OSError("the data connection is cut")


authorizer = DummyAuthorizer()
authorizer.add_anonymous(root)
authorizer.add_user("joe", "secret", root, perm="elradfmwMT")
Handler.authorizer = authorizer
server = FTPServer(("127.0.0.1", port), Handler)
print("ready", flush=True)
server.serve_forever()
