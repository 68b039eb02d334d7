"""The client database as the cache manager shows it: each client's
requests by result, and the totals."""

import os
import subprocess

from conftest import BUILD_DIR
from test_acl import fetch, origin, proxy  # noqa: F401 (fixtures)

FETCHCLIENT = os.path.join(BUILD_DIR, "tools", "fetchclient", "fetchclient")


def client_list(q):
    r = subprocess.run([FETCHCLIENT, "-h", "127.0.0.1", "-p", str(q.http_port), "mgr:client_list"],
                       capture_output=True, timeout=30)
    head, _, body = r.stdout.decode().partition("\r\n\r\n")
    assert head.startswith("HTTP/1.0 200 "), head
    return body


def test_client_list_counts_each_clients_requests(proxy, origin):
    q = proxy("acl all src 0/0", "acl me src 127.0.0.1", "http_access allow me", "http_access deny all")
    assert fetch(q, origin.url())[0] == 200
    assert fetch(q, origin.url())[0] == 200
    assert fetch(q, origin.url(), source="127.0.0.2")[0] == 403
    report = client_list(q)
    clients = {}
    for block in report.split("\n\n"):
        if block.startswith("Cache Clients:\n"):
            block = block[len("Cache Clients:\n"):]
        if block.startswith("Address: "):
            clients[block.split("\n", 1)[0][len("Address: "):]] = block
    assert set(clients) == {"127.0.0.1", "127.0.0.2"}, report
    assert "    HTTP Requests 2\n" in clients["127.0.0.1"]
    assert "        TCP_MISS                   1  50%" in clients["127.0.0.1"]
    assert "        TCP_DENIED                 1 100%" in clients["127.0.0.2"]
    assert report.endswith("TOTALS\nICP : 0 Queries, 0 Hits (  0%)\nHTTP: 3 Requests, 1 Hits ( 33%)\n"), report
