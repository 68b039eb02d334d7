"""The HTCP server side as a configured neighbour sees it: TST queries
answered byte for byte, malformed or unwanted packets dropped, strangers
ignored."""

import socket
import struct

from conftest import OPEN_PROXY, curl, free_port


def countstr(text):
    data = text.encode() if isinstance(text, str) else text
    return struct.pack(">H", len(data)) + data


def tst_query(msg_id, url, f1=True, opcode=1, extra_length=0, data_length=None, req_hdrs=""):
    op = countstr("GET") + countstr(url) + countstr("1/0") + countstr(req_hdrs)
    length = 8 + len(op) if data_length is None else data_length
    data = struct.pack(">HBBI", length, opcode, 0x40 if f1 else 0, msg_id) + op
    total = 4 + len(data) + 2
    return struct.pack(">HBB", total + extra_length, 0, 0) + data + struct.pack(">H", 2)


def unpack_reply(pkt):
    total, _, _, length, b6, b7, msg_id = struct.unpack(">HBBHBBI", pkt[:12])
    assert total == len(pkt)
    texts, op = [], pkt[12:4 + length]
    while op:
        n = struct.unpack(">H", op[:2])[0]
        texts.append(op[2:2 + n].decode())
        op = op[2 + n:]
    return {"response": b6 >> 4, "opcode": b6 & 0xf, "f1": bool(b7 & 0x40), "rr": bool(b7 & 0x80),
            "msg_id": msg_id, "texts": texts}


def test_tst_queries_of_a_configured_peer(quarn_factory, scripted_server):
    origin = scripted_server(reply=b"HTTP/1.0 200 OK\r\nCache-Control: max-age=3600\r\n"
                                   b"Content-Length: 3\r\n\r\nok\n")
    neighbour = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    neighbour.bind(("127.0.0.1", 0))
    neighbour.settimeout(5)
    stranger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    stranger.bind(("127.0.0.1", 0))
    stranger.settimeout(1)
    htcp_port = free_port(socket.SOCK_DGRAM)
    q = quarn_factory(config=OPEN_PROXY + [
        f"htcp_port {htcp_port}",
        f"cache_peer 127.0.0.1 sibling {free_port()} {neighbour.getsockname()[1]} htcp",
    ]).start()
    server = ("127.0.0.1", htcp_port)
    cached = f"http://127.0.0.1:{origin.port}/cached"
    assert curl(q, cached)[0] == 200

    def ask(pkt, sock=neighbour):
        sock.sendto(pkt, server)
        return sock.recvfrom(8192)[0]

    miss = bytes.fromhex("00 14 00 00 00 0e 11 80 00 00 00 07 00 00 00 00 00 00 00 02")
    assert ask(tst_query(7, "http://127.0.0.1/x")) == miss

    # The request headers a peer sends with its query, as ours do.
    peer_headers = (f"Host: 127.0.0.1:{origin.port}\r\nAccept: */*\r\nVia: 1.0 peer.test (quarn)\r\n"
                    "X-Forwarded-For: 10.0.0.1\r\nCache-Control: max-age=259200\r\n")
    hit = unpack_reply(ask(tst_query(8, cached, req_hdrs=peer_headers)))
    assert (hit["opcode"], hit["response"], hit["f1"], hit["rr"], hit["msg_id"]) == (1, 0, False, True, 8)
    assert hit["texts"][0].startswith("Age: "), hit
    assert "Expires: " in hit["texts"][1], hit
    # No answer is larger than its question: a bare one gets the hit without headers.
    bare = tst_query(9, cached)
    answer = ask(bare)
    assert len(answer) <= len(bare)
    hit = unpack_reply(answer)
    assert (hit["response"], hit["msg_id"], hit["texts"]) == (0, 9, ["", "", ""])

    # Each of these is dropped; the next answered query shows nothing came back in between.
    since = q.log_size()
    size = len(tst_query(11, cached))
    peer_port = neighbour.getsockname()[1]
    dropped = [
        ("no reply wanted", tst_query(10, cached, f1=False), None),
        ("packet length one over", tst_query(11, cached, extra_length=1),
         f"htcpHandle: sz/{size} != htcpHdr.length/{size + 1} from 127.0.0.1:{peer_port}"),
        ("opcode 5", tst_query(12, cached, opcode=5), "opcode 5 out of range"),
        ("CLR", tst_query(13, cached, opcode=4), "htcpHandleData: client 127.0.0.1, CLR not supported"),
        ("data length below its header", tst_query(14, cached, data_length=7), "data length 7 below 8"),
    ]
    for msg_id, (name, pkt, line) in enumerate(dropped, start=100):
        neighbour.sendto(pkt, server)
        assert unpack_reply(ask(tst_query(msg_id, cached)))["msg_id"] == msg_id, name
        if line:
            q.wait_for_log(line, since=since)

    # A sender that is not the configured peer (another port) gets nothing.
    stranger.sendto(tst_query(200, cached), server)
    try:
        stranger.recvfrom(8192)
        answered = True
    except socket.timeout:
        answered = False
    assert not answered
