"""The local digest as a neighbour reads it: the published object, decoded
byte by byte, holds exactly the cached objects it should, and is published
anew on the periods a reconfigure sets."""

import email.utils
import hashlib
import re
import signal
import struct

from conftest import OPEN_PROXY, curl, split_reply

METHOD_GET = 1  # the method byte that starts a public key


def digest_config(*extra):
    return OPEN_PROXY + [
        # A wide mask, so that a key that is absent is not found by chance.
        "digest_bits_per_entry 200",
        "digest_rebuild_period 2 seconds",
        "digest_rewrite_period 2 seconds",
        "acl purge method PURGE",
        "http_access allow purge",
        "debug_options ALL,1 71,2",
        *extra,
    ]


def origin_reply(req):
    path = req.head.split(b" ")[1].decode()
    if path.startswith("/missing"):
        return b"HTTP/1.0 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nnone\n"
    cc = "private" if path.startswith("/private") else "max-age=3600"
    return (f"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nCache-Control: {cc}\r\n"
            f"Content-Length: 3\r\n\r\nok\n").encode()


def key_bits(url, bit_count):
    key = hashlib.md5(bytes([METHOD_GET]) + url.encode()).digest()
    return [struct.unpack(">I", key[i:i + 4])[0] % bit_count for i in range(0, 16, 4)]


def in_mask(mask, url):
    return all(mask[b // 8] & (1 << (b % 8)) for b in key_bits(url, len(mask) * 8))


def wait_rebuilt_and_published(q, since):
    """Waits for a rebuild that starts after log offset since, then for the rewrite that follows it."""
    text = q.wait_for_log("storeDigestRebuildStart: rebuild #", since=since)
    rebuild = since + len(text[:text.index("storeDigestRebuildStart: rebuild #")].encode())
    text = q.wait_for_log("storeDigestRebuildFinish: done.", since=rebuild)
    done = rebuild + len(text[:text.index("storeDigestRebuildFinish: done.")].encode())
    q.wait_for_log("storeDigestRewriteFinish: digest expires at", since=done)


def test_published_digest_holds_the_cached_objects_and_nothing_else(quarn_factory, scripted_server):
    origin = scripted_server(reply=origin_reply)
    q = quarn_factory(config=digest_config()).start()
    base = f"http://127.0.0.1:{origin.port}"
    cached = [f"{base}/fresh/{i}" for i in range(5)]
    for url in cached + [f"{base}/private", f"{base}/missing", f"{base}/purged"]:
        curl(q, url)
    assert curl(q, f"{base}/purged", "-X", "PURGE")[0] == 200
    wait_rebuilt_and_published(q, q.log_size())

    status, fields, body = split_reply(q.exchange(b"GET /quarn-internal-periodic/store_digest HTTP/1.0\r\n\r\n"))
    assert status == 200
    assert fields["content-type"] == "application/cache-digest"
    cblock, mask = body[:128], body[128:]
    cur, req, capacity, count, deleted, mask_size, bpe, hashes = struct.unpack(">HHIIIIBB", cblock[:22])
    assert (cur, req, bpe, hashes) == (5, 3, 200, 4)
    assert cblock[22:] == bytes(106)
    assert int(fields["content-length"]) == mask_size + 128 == len(body)
    assert mask_size == (capacity * bpe + 7) // 8
    assert deleted == 0 and count >= len(cached)
    for url in cached:
        assert in_mask(mask, url), url
    for url in (f"{base}/private", f"{base}/missing", f"{base}/purged", f"{base}/never"):
        assert not in_mask(mask, url), url

    report = q.manager_report("store_digest")
    assert re.search(r"store digest: size: %d bytes\n" % mask_size, report), report
    assert re.search(r"\t added: \d+ rejected: \d+", report), report


def test_without_generation_the_digest_url_says_it_is_being_built(quarn_factory):
    q = quarn_factory(config=digest_config("digest_generation off")).start()
    status, fields, body = split_reply(q.exchange(b"GET /quarn-internal-periodic/store_digest HTTP/1.0\r\n\r\n"))
    assert status == 404
    assert body == b"This cache is currently building its digest.\n"
    # Nor is there a report of it.
    reply = q.exchange(b"GET cache_object://127.0.0.1/store_digest HTTP/1.0\r\n\r\n")
    assert split_reply(reply)[0] == 404


def published_lifetime(q):
    """Seconds from the published digest's Last-Modified to its Expires."""
    status, fields, _ = split_reply(q.exchange(b"GET /quarn-internal-periodic/store_digest HTTP/1.0\r\n\r\n"))
    assert status == 200
    lifetime = email.utils.parsedate_to_datetime(fields["expires"]) - \
        email.utils.parsedate_to_datetime(fields["last-modified"])
    return lifetime.total_seconds()


def test_a_reconfigure_with_shorter_periods_publishes_anew_without_waiting_the_old_hour(quarn_factory):
    q = quarn_factory(config=OPEN_PROXY + ["debug_options ALL,1 71,2"]).start()
    q.wait_for_log("storeDigestRewriteFinish: digest expires at")
    assert published_lifetime(q) == 3600
    since = q.log_size()
    q.add_config("digest_rebuild_period 2 seconds", "digest_rewrite_period 2 seconds")
    q.signal(signal.SIGHUP)
    # Both were last run well under an hour ago: without the move they would
    # wait for it.
    q.wait_for_log("storeDigestRebuildStart: rebuild #2", since=since)
    q.wait_for_log("storeDigestRewriteFinish: digest expires at", since=since)
    assert published_lifetime(q) == 2
