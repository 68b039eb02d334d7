"""Access-log lines of real requests: the native line, the common format,
header dumps with their secrets masked, and "none"; the counts of Via and
X-Forwarded-For values as the cache manager reports them.

An icon of the cache's own is the request: a hit that needs no origin
server."""

import os
import re
import subprocess
import time

from conftest import OPEN_PROXY


def icon_request(q, *args):
    url = f"http://quarn-test.localdomain:{q.http_port}/quarn-internal-static/icons/dir.png"
    subprocess.run(["curl", "-s", "-o", "/dev/null", "--max-time", "20", "-x", f"http://127.0.0.1:{q.http_port}",
                    *args, url], check=True, timeout=30)
    return url


def log_lines(q, count=1):
    return q.access_lines(count)


def test_native_line(quarn_factory):
    q = quarn_factory(config=OPEN_PROXY).start()
    url = icon_request(q)
    size = os.path.getsize(os.path.join(os.path.dirname(q.mime_table), "icons", "dir.png"))
    (line,) = log_lines(q)
    m = re.fullmatch(r"(\d{9,})\.(\d{3}) +(\d+) 127\.0\.0\.1 (TCP_MEM_HIT|TCP_HIT)/200 (\d+) GET (\S+) - "
                     r"NONE/- image/png", line)
    assert m, line
    assert abs(int(m.group(1)) - time.time()) < 30
    assert int(m.group(5)) > size  # the header and the icon
    assert m.group(6) == url


def test_common_format(quarn_factory):
    q = quarn_factory(config=[*OPEN_PROXY, "emulate_httpd_log on"]).start()
    url = icon_request(q)
    (line,) = log_lines(q)
    assert re.fullmatch(r"127\.0\.0\.1 - - \[\d\d/\w{3}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\] "
                        rf"\"GET {re.escape(url)} HTTP/1\.1\" 200 \d+ TCP_(MEM_)?HIT:NONE", line), line


def test_common_format_logs_the_status_and_body_the_client_got(quarn_factory):
    q = quarn_factory(config=[*OPEN_PROXY, "emulate_httpd_log on"]).start()
    url = icon_request(q)
    icon_request(q, "-r", "0-9")
    size = os.path.getsize(os.path.join(os.path.dirname(q.mime_table), "icons", "dir.png"))
    whole, part = log_lines(q, 2)
    # The body only: the head before it is not counted.
    assert re.search(rf"\"GET {re.escape(url)} HTTP/1\.1\" 200 {size} TCP_(MEM_)?HIT:NONE$", whole), whole
    # A range of the cached 200 reached the client as a 206 of ten bytes.
    assert re.search(rf"\"GET {re.escape(url)} HTTP/1\.1\" 206 10 TCP_(MEM_)?HIT:NONE$", part), part


def test_header_dump_masks_credentials_and_cookies(quarn_factory):
    q = quarn_factory(config=[*OPEN_PROXY, "log_mime_hdrs on"]).start()
    icon_request(q, "-H", "Cookie: session=s3cr3t", "-H", "Proxy-Authorization: Basic am9lOnB3",
                 "-H", "X-Note: [50%]")
    (line,) = log_lines(q)
    request_part = line[line.index(" [") + 2:line.index("] [")]
    assert "Cookie: ***\\r\\n" in request_part
    assert "Proxy-Authorization: Basic ***\\r\\n" in request_part
    assert "X-Note: %5b50%25%5d\\r\\n" in request_part
    assert "s3cr3t" not in line and "am9lOnB3" not in line
    assert line.endswith("]") and "Content-Type: image/png\\r\\n" in line[line.index("] [") + 3:]


def test_none_writes_nothing(quarn_factory):
    q = quarn_factory(config=[*OPEN_PROXY, "cache_access_log none"]).start()
    icon_request(q)
    assert q.stop() == 0
    assert not os.path.exists(q.access_log)
    assert not os.path.exists(os.path.join(q.dir, "none"))


def test_via_and_forwarded_for_values_are_counted(quarn_factory):
    q = quarn_factory(config=OPEN_PROXY).start()
    for _ in range(2):
        icon_request(q, "-H", "Via: 1.1 upstream (x/1)", "-H", "X-Forwarded-For: 10.9.8.7")
    icon_request(q, "-H", "X-Forwarded-For: 10.1.1.1")
    assert "        2 1.1 upstream (x/1)\n" in q.manager_report("via_headers")
    forw = q.manager_report("forw_headers")
    assert "        2 10.9.8.7\n" in forw and "        1 10.1.1.1\n" in forw
    assert "RefreshCheck calls per protocol" in q.manager_report("refresh")
