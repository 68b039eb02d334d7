"""The cache's own objects: icons served under its internal URL with their
type and max-age, and internal paths it does not know."""

import os
import subprocess

from conftest import DATA_DIR, OPEN_PROXY


def fetch(q, url):
    """curl through the proxy: (status, {lower-case name: value}, body)."""
    out = subprocess.run(["curl", "-s", "-i", "--max-time", "20", "-x", f"http://127.0.0.1:{q.http_port}", url],
                         capture_output=True, timeout=30).stdout
    head, _, body = out.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        fields[name.strip().lower()] = value.strip()
    return int(lines[0].split()[1]), fields, body


def own_url(q, path):
    return f"http://quarn-test.localdomain:{q.http_port}{path}"


def test_icon_is_served_from_the_store(quarn_factory):
    q = quarn_factory(config=OPEN_PROXY).start()
    status, fields, body = fetch(q, own_url(q, "/quarn-internal-static/icons/dir.png"))
    with open(os.path.join(DATA_DIR, "icons", "dir.png"), "rb") as f:
        icon = f.read()
    assert status == 200
    assert fields["content-type"] == "image/png"
    assert "max-age=86400" in fields["cache-control"]
    assert int(fields["content-length"]) == len(icon)
    assert body == icon


def test_unknown_internal_path_is_not_found(quarn_factory):
    q = quarn_factory(config=OPEN_PROXY).start()
    status, fields, body = fetch(q, own_url(q, "/quarn-internal-static/icons/no-such.png"))
    assert status == 404
    assert fields["x-quarn-error"].startswith("ERR_INVALID_REQ ")
