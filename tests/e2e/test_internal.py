"""The cache's own objects: icons served under its internal URL with their
type and max-age, and internal paths it does not know."""

import os

from conftest import DATA_DIR, OPEN_PROXY, curl


def own_url(q, path):
    return f"http://quarn-test.localdomain:{q.http_port}{path}"


def test_icon_is_served_from_the_store(quarn_factory):
    q = quarn_factory(config=OPEN_PROXY).start()
    status, fields, body = curl(q, own_url(q, "/quarn-internal-static/icons/dir.png"))
    with open(os.path.join(DATA_DIR, "icons", "dir.png"), "rb") as f:
        icon = f.read()
    assert status == 200
    assert fields["content-type"] == "image/png"
    assert "max-age=86400" in fields["cache-control"]
    assert int(fields["content-length"]) == len(icon)
    assert body == icon


def test_unknown_internal_path_is_not_found(quarn_factory):
    q = quarn_factory(config=OPEN_PROXY).start()
    status, fields, body = curl(q, own_url(q, "/quarn-internal-static/icons/no-such.png"))
    assert status == 404
    assert fields["x-quarn-error"].startswith("ERR_INVALID_REQ ")
