"""Runs a command in a network namespace of its own, beside a scripted server
(origins.ScriptedServer) on a fixed port of 127.0.0.1: a port such as 80 or
3128 may be taken on the machine by any program, on every address at once.
Prints a JSON record: the command's exit status and standard error, and the
peer and head of the first request the server received (null when none).

    unshare -n /usr/bin/python3 netns_run.py PORT COMMAND [ARG...]
"""

import json
import subprocess
import sys

from origins import ScriptedServer

subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
server = ScriptedServer(port=int(sys.argv[1]))
r = subprocess.run(sys.argv[2:], capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
first = server.received[0] if server.received or r.returncode != 0 else server.wait_requests(1)[0]
server.stop()
print(json.dumps({
    "returncode": r.returncode,
    "stderr": r.stderr.decode("utf-8", "replace"),
    "peer": first.peer[0] if first else None,
    "head": first.head.decode("latin-1") if first else None,
}))
