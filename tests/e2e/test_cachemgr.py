"""The cache manager through the proxy: cache_object URLs sent by a raw
socket and by curl, per-action passwords in the URL and in the
Authorization field, the built-in commands, and the statistics reports:
those whose whole text the statistics module's own test pins must come
whole; the others are pinned here by golden files with their variable
numbers masked (tests/e2e/golden/cachemgr/; QUARN_UPDATE_GOLDEN=1 rewrites
them)."""

import base64
import os
import re
import socket
import subprocess

import pytest

from waiting import wait_until

GOLDEN_DIR = os.path.join(os.path.dirname(__file__), "golden", "cachemgr")

MANAGER = [
    "dns_nameservers 127.0.0.1",
    "acl manager proto cache_object",
    "acl localhost src 127.0.0.1/255.255.255.255",
    "acl all src 0/0",
    "http_access allow manager localhost",
    "http_access deny manager",
    "http_access allow all",
]


def ask(q, action, password=None, authorization=None, host="localhost"):
    """One manager request over a raw socket: (status, header text, body)."""
    url = f"cache_object://{host}/{action}" + (f"@{password}" if password else "")
    head = f"GET {url} HTTP/1.0\r\n"
    if authorization:
        head += f"Authorization: Basic {base64.b64encode(authorization.encode()).decode()}\r\n"
    data = q.exchange((head + "\r\n").encode())
    header, _, body = data.partition(b"\r\n\r\n")
    header = header.decode("latin-1")
    status = int(header.split(" ", 2)[1])
    return status, header, body.decode("latin-1")


def curl(q, action, user=None):
    """The same request made by curl: (status, header text, body)."""
    cmd = ["curl", "-s", "-S", "-D", "-", "--max-time", "20", "--request-target", f"cache_object://localhost/{action}",
           f"http://127.0.0.1:{q.http_port}/"]
    if user:
        cmd[1:1] = ["-u", user]
    out = subprocess.run(cmd, capture_output=True, timeout=30).stdout.decode("latin-1")
    header, _, body = out.partition("\r\n\r\n")
    return int(header.split(" ", 2)[1]), header, body


def masked(text):
    """A report with its variable numbers (counts, times, sizes, dates) as N;
    the blanks that pad a number to its width become one."""
    text = re.sub(r"[A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT", "DATE", text)
    return re.sub(r"( *)(?<![\w.])-?\d+(\.\d+)?(?![\w])", lambda m: (" " if m.group(1) else "") + "N", text)


def golden(name, text):
    path = os.path.join(GOLDEN_DIR, name + ".txt")
    if os.environ.get("QUARN_UPDATE_GOLDEN"):
        os.makedirs(GOLDEN_DIR, exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
    with open(path) as f:
        assert text == f.read(), f"{name} differs from {path}"


@pytest.fixture
def manager(quarn_factory):
    def start(*extra):
        return quarn_factory(config=MANAGER + list(extra)).start()
    return start


def test_menu_by_raw_socket_and_curl(manager):
    q = manager()
    status, header, body = ask(q, "")
    assert status == 200
    assert "\r\nContent-Type: text/plain" in header
    # A host alone is the menu too.
    assert ask(q, "", host="localhost")[2] == body
    lines = body.splitlines()
    for line in lines:
        assert re.fullmatch(r" \S+ *\t[^\t]+\t(public|protected|hidden|disabled)", line), line
    assert " menu                  \tThis Cachemanager Menu\tpublic" in lines
    # Without cachemgr_passwd the password actions cannot be reached.
    for action, desc in [("config", "Current Quarn Configuration"), ("shutdown", "Shut Down the Quarn Process"),
                         ("offline_toggle", "Toggle offline_mode setting")]:
        assert f" {action:<22}\t{desc}\thidden" in lines
    names = [line.split()[0] for line in lines]
    for action in ["info", "counters", "5min", "60min", "utilization", "histograms", "io", "filedescriptors",
                   "objects", "active_requests", "comm_incoming", "idns"]:
        assert action in names
    assert curl(q, "menu")[2] == body


def test_password_actions(manager):
    q = manager("cachemgr_passwd s3cret config shutdown", "cachemgr_passwd none offline_toggle",
                "cachemgr_passwd disable info")
    status, header, body = ask(q, "config")
    assert status == 401
    assert '\r\nWWW-Authenticate: Basic realm="config"' in header
    assert "\r\nX-Quarn-Error: ERR_CACHE_MGR_ACCESS_DENIED" in header
    assert ask(q, "config", password="wrong")[0] == 401
    # The URL form and the Authorization form of the right password.
    for status, _, dump in (ask(q, "config", password="s3cret"), ask(q, "config", authorization="admin:s3cret"),
                            curl(q, "config", user="admin:s3cret")):
        assert status == 200
        assert "\ncachemgr_passwd XXXXXXXXXX config shutdown\n" in "\n" + dump
        assert "s3cret" not in dump
    assert curl(q, "config", user="admin:wrong")[0] == 401
    # "none": no password needed; "disable": refused like an unknown action.
    assert ask(q, "offline_toggle")[0] == 200
    assert ask(q, "info")[0] == 404
    assert ask(q, "no_such_action")[0] == 404
    menu = ask(q, "menu")[2]
    assert "\tCurrent Quarn Configuration\tprotected\n" in menu
    assert "\tGeneral Runtime Information\tdisabled\n" in menu
    assert "\tToggle offline_mode setting\tpublic\n" in menu
    # The password reaches neither log. The menu was asked last: once its
    # line is in, so are all the others.
    access = wait_until(lambda: "\n".join(q.access_lines()), until=lambda text: "cache_object://localhost/menu" in text,
                        what="the menu's access-log line")
    assert "cache_object://localhost/config" in access
    assert "s3cret" not in access and "s3cret" not in q.read_log()


def test_all_and_first_line_rules(manager):
    q = manager("cachemgr_passwd first counters", "cachemgr_passwd second all")
    assert ask(q, "counters", password="second")[0] == 401
    assert ask(q, "counters", password="first")[0] == 200
    assert ask(q, "config", password="second")[0] == 200
    assert ask(q, "menu")[0] == 401
    assert ask(q, "menu", password="second")[0] == 200


def test_offline_toggle_toggles(manager):
    q = manager("cachemgr_passwd pw offline_toggle")
    assert ask(q, "offline_toggle", password="pw")[2] == "offline_mode is now ON\n"
    assert ask(q, "offline_toggle", password="pw")[2] == "offline_mode is now OFF\n"
    q.wait_for_log("offline_mode now OFF.")


def test_shutdown_with_its_password_stops_cleanly(manager):
    q = manager("cachemgr_passwd pw shutdown")
    assert ask(q, "shutdown")[0] == 401
    assert q.running()
    assert ask(q, "shutdown", password="pw")[0] == 200
    assert q.wait_exit(timeout=30) == 0
    log = q.read_log()
    assert "Shutdown by command." in log
    assert "Exiting normally." in log


def test_counters_count_proxied_requests(manager, scripted_server):
    origin = scripted_server(reply=b"HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nok\n")
    q = manager()
    n = 5
    for i in range(n):
        q.exchange(f"GET http://127.0.0.1:{origin.port}/x{i} HTTP/1.0\r\n\r\n".encode())
    body = ask(q, "counters")[2]
    assert f"\nclient_http.requests = {n}\n" in body
    assert f"\nserver.all.requests = {n}\n" in body
    assert f"\nserver.http.requests = {n}\n" in body
    # The counters request itself finished after its report was written.
    assert f"\nclient_http.requests = {n + 1}\n" in ask(q, "counters")[2]


REPORTS = ["5min", "60min", "io", "info", "digest_stats"]


@pytest.mark.parametrize("action", REPORTS)
def test_report_texts_are_pinned(manager, action):
    q = manager()
    status, header, body = ask(q, action)
    assert status == 200
    text = masked(body)
    # Which rows the allocation-size table and the histograms have depends
    # on what the server happened to do.
    text = re.sub(r"(?m)^N\t N\t N\t N\n", "", text)
    text = re.sub(r"(?m)^\t N/N\tN\tN\n", "", text)
    golden(action, text)


# Reports whose whole text the statistics module's unit test pins: through
# the proxy each must come whole, its first line to its last.
WHOLE = {
    "counters": ("sample_time = ", r"\naborted_requests = \d+\n"),
    "utilization": ("Cache Utilisation:\n\nLast 5 minutes:\n",
                    r"\nTotals since cache startup:\nsample_time = (?s:.*)\naborted_requests = \d+\n"),
    "histograms": ("client_http.all_svc_time histogram:\n", r"\nselect_fds_hist histogram:\n(\t.*\n)*"),
    "peer_select": ("no guess stats for all peers available\n", r"\nTotal: +\d+ \( *-?\d+%\)\n"),
}


@pytest.mark.parametrize("action", list(WHOLE))
def test_reports_pinned_by_their_module_come_whole(manager, action):
    q = manager()
    status, header, body = ask(q, action)
    assert status == 200
    assert "\r\nContent-Type: text/plain" in header
    first, last = WHOLE[action]
    assert body.startswith(first), body
    assert re.search(f"(?:{last})\\Z", body), body


@pytest.mark.parametrize("action", ["filedescriptors", "objects", "vm_objects", "pending_objects", "client_objects",
                                    "openfd_objects", "active_requests"])
def test_listings_complete(manager, action):
    q = manager()
    status, header, body = ask(q, action)
    assert status == 200
    if action == "filedescriptors":
        assert body.startswith("Active file descriptors:\nFile Type   Tout Nread  * Nwrite * Remote Address"), body
        # The connection asking, described by its URL.
        assert re.search(r"(?m)^ +\d+ Socket .* 127\.0\.0\.1\.\d+ +cache_object://localhost/filedescriptors$", body), body
    elif action == "active_requests":
        # The request asking is active itself.
        assert "uri cache_object://localhost/active_requests\n" in body
        assert re.search(r"(?m)^\tpeer: 127\.0\.0\.1:\d+$", body), body
    elif action in ("objects", "pending_objects", "vm_objects"):
        # The listing's own entry is pending while it runs.
        assert f"\tGET cache_object://localhost/{action}\n" in body


def test_reports_show_no_url_password(manager, scripted_server):
    # A fetch that never ends stays in the reports while they are asked for.
    origin = scripted_server(mode="silent")
    q = manager()
    with socket.create_connection(("127.0.0.1", q.http_port), timeout=10) as s:
        s.sendall(f"GET http://joe:s3cret@127.0.0.1:{origin.port}/slow HTTP/1.0\r\n\r\n".encode())
        origin.wait_requests(1)
        for action in ("filedescriptors", "active_requests", "objects", "pending_objects"):
            body = ask(q, action)[2]
            assert f"127.0.0.1:{origin.port}/slow" in body, action
            assert "s3cret" not in body, action


def test_reports_asked_with_a_password_do_not_show_it(manager):
    # Each of these lists the request asking for it, password and all.
    actions = ("filedescriptors", "active_requests", "objects", "pending_objects")
    q = manager("cachemgr_passwd mgr-s3cret-77 " + " ".join(actions))
    for action in actions:
        status, _, body = ask(q, action, password="mgr-s3cret-77")
        assert status == 200 and f"cache_object://localhost/{action}" in body, action
        assert "mgr-s3cret-77" not in body, action
