"""The disk cache through the proxy: where a fetched object lands and what
its file holds, disk hits after a restart, a full disk, damaged cache
files, and kill -9 under load."""

import ctypes
import errno
import glob
import hashlib
import os
import random
import re
import signal
import socket
import struct
import subprocess
import threading
import time

import pytest

from conftest import NOBODY, OPEN_PROXY
from waiting import wait_until
import swapformat as sf


def get(q, url, timeout=10):
    """(status line, body) of an HTTP/1.0 GET through q, once the request is
    in the access log: the client has its whole reply, and the end of the
    connection, before the server logs the request."""
    logged = log_line_count(q)
    data = q.exchange(f"GET {url} HTTP/1.0\r\n\r\n".encode(), timeout)
    wait_until(lambda: log_line_count(q) > logged, what="the request's access-log line")
    head, _, body = data.partition(b"\r\n\r\n")
    return head.split(b"\r\n")[0].decode(), body


def log_line_count(q):
    try:
        with open(q.access_log) as f:
            return sum(1 for _ in f)
    except OSError:
        return 0


def log_tags(q, url):
    """The result codes of the access-log lines for url, in order."""
    try:
        with open(q.access_log) as f:
            return [line.split()[3].split("/")[0] for line in f if f" {url} " in line]
    except OSError:
        return []


def swap_records(q):
    q_log = os.path.join(q.cache_dir, "swap.state")
    return sf.read_log(q_log)[1] if os.path.getsize(q_log) >= 52 else []


@pytest.fixture
def proxy(quarn_factory):
    def make(*extra, name=None):
        # Fresh for an hour whatever the origin's dates: hits are hits. Without
        # override-lastmod a file written a second before the origin's Date
        # would be judged by its last-modified factor (stale at once).
        return quarn_factory(name=name, config=[*OPEN_PROXY, "maximum_object_size_in_memory 8 KB",
                                                "refresh_pattern . 60 20% 4320 override-lastmod", *extra])
    return make


def test_a_fetched_object_lands_in_its_file_and_is_a_disk_hit_after_a_restart(proxy, nginx_origin):
    q = proxy().start()
    big = os.urandom(20 * 1024)
    small = os.urandom(6 * 1024)
    nginx_origin.put("big", big)
    nginx_origin.put("small", small)
    url, small_url = nginx_origin.url("big"), nginx_origin.url("small")
    assert get(q, url) == ("HTTP/1.0 200 OK", big)
    assert get(q, small_url)[1] == small
    wait_until(lambda: len([r for r in swap_records(q) if r["op"] == sf.OP_ADD]) >= 2)
    # The file named by the ADD record holds the metadata and the reply as received.
    (rec,) = [r for r in swap_records(q) if r["size"] > 20 * 1024]
    path = sf.file_path(q.cache_dir, rec["filen"])
    with open(path, "rb") as f:
        data = f.read()
    assert os.stat(path).st_mode & 0o777 == 0o600
    tlvs, hdr_len = sf.parse_meta(data)
    assert tlvs[3] == rec["key"]
    assert tlvs[4] == url.encode() + b"\0"
    assert len(data) == rec["size"]
    reply = data[hdr_len:]
    assert reply.startswith(b"HTTP/1.") and reply.endswith(big)
    # The small one stays in memory too.
    assert get(q, small_url)[1] == small
    assert log_tags(q, small_url)[-1] == "TCP_MEM_HIT"

    assert q.stop() == 0
    q.start()
    q.wait_for_log("Completed Validation Procedure")
    assert get(q, url) == ("HTTP/1.0 200 OK", big)
    assert log_tags(q, url)[-1] == "TCP_HIT"


def cached_object(q, origin, name="kept"):
    """The URL and body of an object fetched through q and written to its disk."""
    body = os.urandom(20 * 1024)
    origin.put(name, body)
    url = origin.url(name)
    assert get(q, url) == ("HTTP/1.0 200 OK", body)
    wait_until(lambda: any(r["op"] == sf.OP_ADD for r in swap_records(q)))
    return url, body


def test_a_bad_line_on_reconfigure_leaves_a_cache_the_next_start_serves(proxy, nginx_origin):
    q = proxy().start()
    url, body = cached_object(q, nginx_origin)
    q.add_config("negative_ttl 1 furlong")
    q.signal(signal.SIGHUP)  # read as root: root is taken back for it
    assert q.wait_exit() == 1
    assert f"FATAL: Bungled {q.conf} line" in q.stderr()
    # What was written on the way out belongs to the cache's user.
    swap_log = os.path.join(q.cache_dir, "swap.state")
    assert os.path.exists(swap_log + ".last-clean")
    for top, dirs, files in os.walk(q.cache_dir):
        for name in dirs + files:
            assert os.stat(os.path.join(top, name)).st_uid == NOBODY.pw_uid, name

    q.config_lines.pop()
    q.write_config()
    q.start()
    assert f"Rebuilding storage in {q.cache_dir} (CLEAN)" in q.wait_for_log("Completed Validation Procedure")
    nginx_origin.stop()
    assert get(q, url) == ("HTTP/1.0 200 OK", body)
    assert log_tags(q, url)[-1] == "TCP_HIT"


def test_a_swap_log_the_cache_user_cannot_open_is_rebuilt_from_the_files(proxy, nginx_origin):
    q = proxy().start()
    url, body = cached_object(q, nginx_origin)
    assert q.stop() == 0
    # As a process that ended as root would have left them.
    swap_log = os.path.join(q.cache_dir, "swap.state")
    for path in (swap_log, swap_log + ".last-clean"):
        os.chown(path, 0, 0)
        os.chmod(path, 0o600)
    since = q.log_size()
    q.start()
    text = q.wait_for_log("Completed Validation Procedure", since=since)
    assert f"WARNING: {swap_log}: (13) Permission denied; removing it" in text
    assert f"Rebuilding storage in {q.cache_dir} (DIRTY)" in text
    nginx_origin.stop()
    assert get(q, url) == ("HTTP/1.0 200 OK", body)
    assert log_tags(q, url)[-1] == "TCP_HIT"
    assert os.stat(swap_log).st_uid == NOBODY.pw_uid


def test_disk_hits_larger_than_one_file_read_are_byte_exact(proxy, nginx_origin):
    """A cache-file reader reads up to 112 KB at a time, and a disk hit's body
    goes from the file in sends of as much: objects around and past that,
    whole and in ranges across read boundaries."""
    q = proxy().start()
    objects = {name: os.urandom(size) for name, size in
               [("exactly64k", 64 * 1024), ("onereadplus1", 112 * 1024 + 1), ("manyreads", 300 * 1024 + 7),
                ("onemegodd", 1024 * 1024 + 13)]}
    for name, body in objects.items():
        nginx_origin.put(name, body)
        assert get(q, nginx_origin.url(name))[1] == body
    wait_until(lambda: len([r for r in swap_records(q) if r["op"] == sf.OP_ADD]) >= len(objects))
    for name, body in objects.items():
        url = nginx_origin.url(name)
        assert get(q, url) == ("HTTP/1.0 200 OK", body), name
        assert log_tags(q, url)[-1] == "TCP_HIT", name
    body = objects["manyreads"]
    url = nginx_origin.url("manyreads")
    for first, last in [(0, 0), (100000, 250000), (len(body) - 10, len(body) - 1)]:
        data = q.exchange(f"GET {url} HTTP/1.0\r\nRange: bytes={first}-{last}\r\n\r\n".encode())
        head, _, got = data.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.0 206 "), (first, last)
        assert f"Content-Range: bytes {first}-{last}/{len(body)}".encode() in head
        assert got == body[first:last + 1], (first, last)
    assert log_tags(q, url)[-1] == "TCP_HIT"


def read_reply(sock):
    """(head, body) of one reply with a Content-Length read from sock."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        assert chunk, data
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = int(re.search(rb"\r\nContent-Length: (\d+)", head).group(1))
    while len(body) < length:
        chunk = sock.recv(65536)
        assert chunk, len(body)
        body += chunk
    assert len(body) == length
    return head, body


def test_a_disk_hit_with_a_head_longer_than_a_first_read_and_on_a_kept_connection(proxy, scripted_server):
    """The first read of a disk hit sent from its file takes only the
    metadata and the head; a longer head is read again whole. After a
    body sent from the file the connection serves its next request."""
    body = os.urandom(100 * 1024 + 3)
    long_head = ("HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n"
                 f"X-Padding: {'p' * 6000}\r\nContent-Length: {len(body)}\r\n\r\n").encode()
    server = scripted_server(reply=long_head + body)
    q = proxy().start()
    url = f"http://127.0.0.1:{server.port}/longhead"
    assert get(q, url) == ("HTTP/1.0 200 OK", body)
    wait_until(lambda: swap_records(q))
    request = f"GET {url} HTTP/1.0\r\nConnection: keep-alive\r\n\r\n".encode()
    with socket.create_connection(("127.0.0.1", q.http_port), timeout=10) as s:
        for _ in range(2):
            s.sendall(request)
            head, got = read_reply(s)
            assert head.startswith(b"HTTP/1.0 200 OK\r\n")
            assert b"X-Padding: " + b"p" * 6000 + b"\r\n" in head
            assert got == body
    wait_until(lambda: len(log_tags(q, url)) == 3)
    assert log_tags(q, url) == ["TCP_MISS", "TCP_HIT", "TCP_HIT"]
    assert server.connections == 1


def cache_files_open(q):
    """How many of q's descriptors are object files of its cache directory,
    and how many are sockets."""
    object_file = re.compile(re.escape(q.cache_dir.rstrip("/")) + r"/[0-9A-F]{2}/[0-9A-F]{2}/[0-9A-F]{8}$")
    files = sockets = 0
    for fd in os.listdir(f"/proc/{q.pid}/fd"):
        try:
            target = os.readlink(f"/proc/{q.pid}/fd/{fd}")
        except OSError:
            continue
        files += bool(object_file.match(target))
        sockets += target.startswith("socket:")
    return files, sockets


def slow_reader(q, url):
    """A socket that asked q for url and reads slowly: a small receive
    buffer, filled again and again."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8192)
    s.connect(("127.0.0.1", q.http_port))
    s.settimeout(10)
    s.sendall(f"GET {url} HTTP/1.0\r\n\r\n".encode())
    return s


def read_to_end(s, data=b"", pause=0):
    """(head, b"\r\n\r\n", body) of the rest of a reply read from s."""
    while chunk := s.recv(16384):
        data += chunk
        time.sleep(pause)
    s.close()
    return data.partition(b"\r\n\r\n")


def cached_large_object(q, origin, size=3 * 1024 * 1024 + 5):
    """(url, body) of an object q has fetched and whose cache file it has
    finished and closed."""
    body = os.urandom(size)
    origin.put("large", body)
    url = origin.url("large")
    assert get(q, url)[1] == body
    wait_until(lambda: swap_records(q))
    wait_until(lambda: cache_files_open(q)[0] == 0)
    return url, body


def test_clients_that_leave_or_read_slowly_during_a_disk_hit(proxy, nginx_origin):
    """A body sent from the cache file to a client that goes away mid-send
    leaves no descriptor behind, and one that reads slowly (the socket full
    again and again) gets every byte."""
    q = proxy("maximum_object_size 16 MB").start()
    url, body = cached_large_object(q, nginx_origin)
    sockets_before = cache_files_open(q)[1]
    for i in range(5):
        s = slow_reader(q, url)
        got = 0
        while got < 100 * 1024:
            got += len(s.recv(65536))
        if i % 2:  # a reset, or an orderly close with unread bytes
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
    head, _, got = read_to_end(slow_reader(q, url), pause=0.001)
    assert head.startswith(b"HTTP/1.0 200 OK\r\n")
    assert got == body
    wait_until(lambda: len(log_tags(q, url)) == 7)
    assert log_tags(q, url)[1:] == ["TCP_HIT"] * 6
    wait_until(lambda: cache_files_open(q) == (0, sockets_before) or cache_files_open(q)[1] < sockets_before)
    assert cache_files_open(q)[0] == 0
    assert get(q, url) == ("HTTP/1.0 200 OK", body)
    assert q.running()


def kernel_has_cachestat():
    libc = ctypes.CDLL(None, use_errno=True)
    libc.syscall(451, -1, None, None, 0)
    return ctypes.get_errno() != errno.ENOSYS


def test_large_memory_hits_go_from_their_cache_file_while_the_page_cache_holds_it(proxy, nginx_origin):
    """A memory hit on a large object whose cache file is finished is sent
    from the file while the page cache holds it (the file open while a slow
    client reads, closed after), and from the pages once the file's pages
    are evicted: every byte either way."""
    if not kernel_has_cachestat():
        pytest.skip("the kernel cannot tell what the page cache holds (no cachestat): the pages serve")
    # Larger than a socket's send buffer can grow: the reply's last write
    # cannot end (and the file close) before the client has read most of it.
    with open("/proc/sys/net/ipv4/tcp_wmem") as f:
        size = int(f.read().split()[2]) + 4 * 1024 * 1024 + 5
    q = proxy("cache_mem 64 MB", "maximum_object_size 64 MB", "maximum_object_size_in_memory 32 MB").start()
    url, body = cached_large_object(q, nginx_origin, size)
    s = slow_reader(q, url)
    data = s.recv(65536)
    assert cache_files_open(q)[0] == 1
    head, _, got = read_to_end(s, data)
    assert head.startswith(b"HTTP/1.0 200 OK\r\n") and got == body
    wait_until(lambda: cache_files_open(q)[0] == 0)
    # Keep-alive: the next reply on the connection follows the file's bytes.
    with socket.create_connection(("127.0.0.1", q.http_port), timeout=10) as c:
        for _ in range(2):
            c.sendall(f"GET {url} HTTP/1.0\r\nConnection: keep-alive\r\n\r\n".encode())
            assert read_reply(c)[1] == body

    (path,) = [p for p in glob.glob(os.path.join(q.cache_dir, "*", "*", "*")) if re.search(r"/[0-9A-F]{8}$", p)]
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)  # dirty pages are not dropped
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        try:
            os.preadv(fd, [bytearray(1)], 0, os.RWF_NOWAIT)
            pytest.skip("the cache file's pages cannot be evicted here")
        except BlockingIOError:
            pass
    finally:
        os.close(fd)
    s = slow_reader(q, url)
    data = s.recv(65536)
    assert cache_files_open(q)[0] == 0
    head, _, got = read_to_end(s, data)
    assert got == body
    wait_until(lambda: len(log_tags(q, url)) == 5)
    assert log_tags(q, url)[1:] == ["TCP_MEM_HIT"] * 4


@pytest.mark.parametrize("damage", ["wrong key", "bad length", "truncated header", "cut body", "cut body, log lost"])
def test_a_damaged_cache_file_is_fetched_again(proxy, nginx_origin, damage):
    q = proxy().start()
    body = os.urandom(20 * 1024)
    nginx_origin.put("obj", body)
    url = nginx_origin.url("obj")
    assert get(q, url)[1] == body
    wait_until(lambda: swap_records(q))
    assert q.stop() == 0
    (rec,) = [r for r in swap_records(q) if r["op"] == sf.OP_ADD]
    path = sf.file_path(q.cache_dir, rec["filen"])
    with open(path, "r+b") as f:
        if damage == "wrong key":
            f.seek(1 + 4 + 5)
            f.write(b"\xff" * 16)
        elif damage == "bad length":
            f.seek(1)
            f.write((1 << 30).to_bytes(4, "little"))
        elif damage == "truncated header":
            f.truncate(40)
        elif damage == "cut body":
            # One read takes the whole file: only its size shows the cut.
            f.truncate(rec["size"] - 100)
        else:
            # A write cut off by a crash: the directory scan takes the file's
            # size as the object's, only the reply's length shows the cut.
            f.truncate(rec["size"] - 100)
            os.unlink(os.path.join(q.cache_dir, "swap.state"))
    q.start()
    q.wait_for_log("Completed Validation Procedure")
    assert get(q, url) == ("HTTP/1.0 200 OK", body)
    assert log_tags(q, url)[-1] == "TCP_SWAPFAIL_MISS"
    assert q.running()


def test_a_full_disk_shrinks_the_directory_and_the_client_gets_every_byte(proxy, nginx_origin, scratch):
    small = os.path.join(scratch, "small-fs")
    os.makedirs(small)
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", small]).returncode != 0:
        pytest.skip("cannot mount a small tmpfs here")
    try:
        from conftest import make_cache_tree
        cache = os.path.join(small, "cache")
        make_cache_tree(cache)
        q = proxy(f"cache_dir ufs {cache} 100 4 4", f"cache_swap_log {scratch}/swap.%s")
        q.start()
        bodies = {}
        for i in range(8):
            bodies[i] = os.urandom(60 * 1024)
            nginx_origin.put(f"o{i}", bodies[i])
            assert get(q, nginx_origin.url(f"o{i}"))[1] == bodies[i]
        text = q.wait_for_log("WARNING: Shrinking cache_dir #1 to")
        assert re.search(r"storeSwapOutFileClosed: dirno 1, swapfile [0-9A-F]{8}, errflag=-6", text)
        q.stop()
        # Every file left is a whole object that the index names (the
        # unlinker may still be at the one whose write failed).
        log = os.path.join(scratch, "swap." + cache.replace("/", ".").strip("."))
        recs = {r["filen"]: r for r in sf.read_log(log)[1]}

        def only_whole_objects():
            return all(int(os.path.basename(p), 16) in recs and
                       os.path.getsize(p) == recs[int(os.path.basename(p), 16)]["size"]
                       for p in glob.glob(f"{cache}/*/*/*"))
        wait_until(only_whole_objects, what="only whole objects left")
        assert recs
    finally:
        subprocess.run(["umount", "-l", small])


def report_value(report, label):
    return int(re.search(re.escape(label) + r"\s*:?\s*(-?\d+)", report).group(1))


def test_a_directory_filled_past_its_high_mark_is_brought_under_it(proxy, nginx_origin):
    q = proxy("cache_swap_low 50", "cache_swap_high 60")
    q.add_config(f"cache_dir ufs {q.cache_dir} 1 4 4")  # 1024 KB: the line above is replaced
    q.start()
    objects = [os.urandom(40 * 1024) for _ in range(30)]  # 1200 KB, none kept in memory
    for i, data in enumerate(objects):
        nginx_origin.put(f"o{i}", data)
        assert get(q, nginx_origin.url(f"o{i}"))[1] == data
    io = q.manager_report("store_io")
    assert io.startswith("Store IO Interface Stats\n")
    assert report_value(io, "create.calls") == 30
    assert report_value(io, "create.success") + report_value(io, "create.select_fail") == 30

    def on_disk():
        total = 0
        for path in glob.glob(f"{q.cache_dir}/*/*/*"):
            try:
                total += os.path.getsize(path)
            except FileNotFoundError:
                pass  # the unlinker took it between the listing and the look
        return total
    # Maintenance runs every second and stops below the low mark.
    wait_until(lambda: report_value(q.manager_report("storedir"), "Current Size") <= 512, what="the size to drop")
    report = q.manager_report("storedir")
    assert report.startswith("Store Directory Statistics:\n")
    assert f"Store Directory #0 (ufs): {q.cache_dir}\n" in report
    assert report_value(report, "Maximum Size") == 1024
    assert "Removal policy: lru\n" in report
    wait_until(lambda: on_disk() <= 600 * 1024)  # the unlinker works in parallel
    # The least recently used went; the newest stayed.
    for i in (0, 29):
        assert get(q, nginx_origin.url(f"o{i}"))[1] == objects[i]
    assert log_tags(q, nginx_origin.url("o0"))[-1] == "TCP_MISS"
    assert log_tags(q, nginx_origin.url("o29"))[-1] in ("TCP_HIT", "TCP_MEM_HIT")


def test_memory_over_cache_mem_is_given_back(proxy, nginx_origin):
    q = proxy("cache_mem 1 MB", "maximum_object_size_in_memory 200 KB").start()
    objects = [os.urandom(100 * 1024) for _ in range(16)]  # 1600 KB
    for i, data in enumerate(objects):
        nginx_origin.put(f"m{i}", data)
        assert get(q, nginx_origin.url(f"m{i}"))[1] == data
    # Memory is checked at most once a second, by the next append, and gives
    # back what can go at that moment: on a loaded machine objects may still
    # be on their way to disk. Appends go on until it is given back.
    rounds = iter(range(1000))

    def given_back():
        round_ = next(rounds)
        nginx_origin.put(f"last{round_}", b"x" * 5000)
        get(q, nginx_origin.url(f"last{round_}"))
        return int(re.search(r"Storage Mem size:\s*(\d+) KB", q.manager_report("info")).group(1)) <= 1024
    wait_until(given_back, interval=0.2, what="memory to be given back")
    # The oldest left memory (a disk hit now), the newest stayed.
    for i in (0, 15):
        assert get(q, nginx_origin.url(f"m{i}"))[1] == objects[i]
    assert log_tags(q, nginx_origin.url("m0"))[-1] == "TCP_HIT"
    assert log_tags(q, nginx_origin.url("m15"))[-1] == "TCP_MEM_HIT"


def test_kill_9_under_load_never_serves_a_wrong_object(proxy, nginx_origin):
    q = proxy("cache_mem 1 MB")
    objects = {f"k{i}": os.urandom(random.randint(1, 40) * 1024) for i in range(60)}
    for name, data in objects.items():
        nginx_origin.put(name, data)
    urls = [nginx_origin.url(n) for n in objects]
    urlfile = os.path.join(q.dir, "urls")
    for round_ in range(10):
        q.start()
        load = subprocess.Popen(["ab", "-q", "-n", "2000", "-c", "8", "-X", f"127.0.0.1:{q.http_port}",
                                 random.choice(urls)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for u in random.sample(urls, 20):
            get(q, u)
        time.sleep(random.uniform(0.05, 0.5))
        q.kill()
        load.kill()
        load.wait()
    q.start()
    q.wait_for_log("Completed Validation Procedure")
    for name, data in objects.items():
        status, body = get(q, nginx_origin.url(name))
        assert status == "HTTP/1.0 200 OK" and body == data, name
    assert q.stop() == 0
    # The index matches the files: every record names a file of its size.
    _, recs = sf.read_log(os.path.join(q.cache_dir, "swap.state"))
    for r in recs:
        path = sf.file_path(q.cache_dir, r["filen"])
        assert os.path.getsize(path) == r["size"], path
    assert "assertion failed" not in q.read_log()


def cache_file_bytes(q):
    """Bytes in q's object files (a file the unlinker takes meanwhile counts 0)."""
    total = 0
    for path in glob.glob(os.path.join(q.cache_dir, "*", "*", "*")):
        try:
            total += os.path.getsize(path)
        except FileNotFoundError:
            pass
    return total


def test_a_reader_of_a_file_whose_object_is_purged_while_written_gets_every_byte(proxy, scripted_server):
    """A second reader of an object still arriving reads its cache file. The
    object purged before its last bytes came, its file stops where the
    writing stopped, short of the object: the reader, far behind, still
    gets every byte (from the file as far as it goes, then from memory),
    never a send from the file past its end."""
    # Larger than a socket's send buffer can grow: the reader cannot have
    # been sent all of it before the object ends.
    with open("/proc/sys/net/ipv4/tcp_wmem") as f:
        body = os.urandom(int(f.read().split()[2]) + 1024 * 1024 + 7)
    head = f"HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: {len(body)}\r\n\r\n"
    server = scripted_server(reply=(head.encode() + body[:-1000], body[-1000:]), mode="held")
    q = proxy("acl purge method PURGE", "http_access allow purge", "maximum_object_size 64 MB").start()
    url = f"http://127.0.0.1:{server.port}/purged"
    first = socket.create_connection(("127.0.0.1", q.http_port), timeout=10)
    first.sendall(f"GET {url} HTTP/1.0\r\n\r\n".encode())
    first_reply = []
    reading = threading.Thread(target=lambda: first_reply.append(read_to_end(first)))
    reading.start()
    # All but the last bytes are in, the file written as far as whole pages go.
    wait_until(lambda: cache_file_bytes(q) >= len(body) - 1000 - 4096, what="the cache file to be written")
    second = slow_reader(q, url)
    second_got = second.recv(4096)
    assert second_got.startswith(b"HTTP/1.0 200 OK\r\n")
    purge = q.exchange(f"PURGE {url} HTTP/1.0\r\n\r\n".encode())
    assert purge.startswith(b"HTTP/1.0 200 "), purge[:100]
    server.release()
    reading.join()
    assert first_reply[0][2] == body
    head_got, _, got = read_to_end(second, second_got, pause=0.001)
    assert head_got.startswith(b"HTTP/1.0 200 OK\r\n")
    assert len(got) == len(body) and got == body
    assert "write failure" not in q.read_log()
    assert server.connections == 1


def read_reply_to_end(s):
    """(head, body, "close" or "reset") of a reply read from s until the
    server ends the connection; reads pause now and then, as a client that
    is slower than the proxy does."""
    data = b""
    try:
        while chunk := s.recv(16384):
            data += chunk
            if random.random() < 0.2:
                time.sleep(0.002)
    except ConnectionResetError:
        return *data.partition(b"\r\n\r\n")[::2], "reset"
    return *data.partition(b"\r\n\r\n")[::2], "close"


def test_releases_refreshes_and_replacements_under_slow_readers_give_no_wrong_or_short_body(proxy, nginx_origin):
    """Objects that outgrow what a socket takes at once, in a cache directory
    far too small for them all, read by clients that pause, while clients
    purge and refresh them, the origin replaces them and the directory
    releases the oldest: every reply is whole and one version of its object."""
    q = proxy("acl purge method PURGE", "http_access allow purge", "maximum_object_size 16 MB",
              "cache_mem 4 MB", "cache_swap_low 80", "cache_swap_high 85")
    q.add_config(f"cache_dir ufs {q.cache_dir} 24 4 4")  # the line above is replaced
    q.start()
    names = [f"s{i}" for i in range(8)]
    versions = {name: set() for name in names}
    lock = threading.Lock()

    def replace(name):
        data = os.urandom(random.choice([random.randint(64, 1024) * 1024, random.randint(4096, 6144) * 1024]))
        with lock:
            versions[name].add(hashlib.sha256(data).hexdigest())
        tmp = os.path.join(nginx_origin.docroot, "." + name)
        with open(tmp, "wb") as f:
            f.write(data)
        os.chmod(tmp, 0o644)
        os.rename(tmp, os.path.join(nginx_origin.docroot, name))  # a fetch under way keeps the old file

    for name in names:
        replace(name)
    faults = []
    # As many replies whatever the machine's load: a time limit would test
    # less on a busy machine.
    counts = {"GET": 0, "refresh": 0, "PURGE": 0, "replace": 0}

    def client():
        while counts["GET"] + counts["refresh"] < 150 and not faults:
            name = random.choice(names)
            action = random.choices(list(counts), weights=[60, 15, 15, 10])[0]
            counts[action] += 1
            if action == "replace":
                replace(name)
                continue
            url = nginx_origin.url(name)
            if action == "PURGE":
                q.exchange(f"PURGE {url} HTTP/1.0\r\n\r\n".encode())
                continue
            extra = "Cache-Control: no-cache\r\n" if action == "refresh" else ""
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8192)
            s.settimeout(30)
            try:
                s.connect(("127.0.0.1", q.http_port))
                s.sendall(f"GET {url} HTTP/1.0\r\n{extra}\r\n".encode())
                head, body, ending = read_reply_to_end(s)
            finally:
                s.close()
            length = re.search(rb"\r\nContent-Length: (\d+)", head)
            with lock:
                known = hashlib.sha256(body).hexdigest() in versions[name]
            if not head.startswith(b"HTTP/1.0 200 ") or ending != "close" or not length or \
                    int(length.group(1)) != len(body) or not known:
                faults.append((name, action, head.split(b"\r\n")[0], ending, length and int(length.group(1)),
                               len(body), known))

    threads = [threading.Thread(target=client) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not faults, faults
    log = q.read_log()
    assert "ended with" not in log and "assertion failed" not in log
    assert q.running()
