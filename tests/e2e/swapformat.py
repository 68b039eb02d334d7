"""The cache directory's on-disk formats, written and read with Python's
struct module alone: swap.state records (52 bytes, and the older 48) and
the metadata header of cache files. Host byte order, no padding."""

import os
import struct

OP_ADD, OP_DEL, OP_VERSION = 1, 2, 3
KEY_PRIVATE = 1 << 7

RECORD = struct.Struct("=B3xiiiiiqHH16s")      # 52 bytes
OLD_RECORD = struct.Struct("=B3xiiiiiiHH16s")  # 48 bytes
HEADER = struct.Struct("=B3xii40x")            # 52 bytes
assert RECORD.size == 52 and OLD_RECORD.size == 48 and HEADER.size == 52


def key(n):
    """A 16-byte key made from a number (any 16 bytes but zeros will do for the index)."""
    return (n + 1).to_bytes(4, "little") * 4


def header(version=1, size=52):
    return HEADER.pack(OP_VERSION, version, size) if size == 52 else \
        struct.pack("=B3xii", OP_VERSION, version, size) + bytes(size - 12)


def record(op, filen, k, size=1000, lastref=1_700_000_000, timestamp=1_700_000_000, expires=-1,
           lastmod=-1, refcount=1, flags=0, old=False):
    fmt = OLD_RECORD if old else RECORD
    return fmt.pack(op, filen, timestamp, lastref, expires, lastmod, size, refcount, flags, k)


def read_log(path):
    """(header, [records]) of a 52-byte swap.state; each record a dict."""
    with open(path, "rb") as f:
        data = f.read()
    assert len(data) % 52 == 0, len(data)
    op, version, size = struct.unpack_from("=B3xii", data, 0)
    hdr = {"op": op, "version": version, "size": size}
    recs = []
    for off in range(52, len(data), 52):
        op, filen, ts, lastref, expires, lastmod, sz, refcount, flags, k = RECORD.unpack_from(data, off)
        recs.append(dict(op=op, filen=filen, timestamp=ts, lastref=lastref, expires=expires, lastmod=lastmod,
                         size=sz, refcount=refcount, flags=flags, key=k))
    return hdr, recs


def tlv(type_, value):
    return struct.pack("=Bi", type_, len(value)) + value


def meta(k, url, size=0, lastref=1_700_000_000, flags=0, std=True):
    """A metadata header: KEY, STD (or the 24-byte old STD), URL."""
    if std:
        body = struct.pack("=iiiiqHH", 1_700_000_000, lastref, -1, -1, size, 1, flags)
        std_tlv = tlv(9, body)
    else:
        std_tlv = tlv(5, struct.pack("=iiiiiHH", 1_700_000_000, lastref, -1, -1, size, 1, flags))
    tlvs = tlv(3, k) + std_tlv + tlv(4, url.encode() + b"\0")
    return b"\x03" + struct.pack("=i", 1 + 4 + len(tlvs) + 1) + tlvs + b"\x0a"


def parse_meta(data):
    """{type: value} of the header at the start of data, and its length."""
    assert data[0] == 3
    (total,) = struct.unpack_from("=i", data, 1)
    off, out = 5, {}
    while total - off > 5:
        t, n = struct.unpack_from("=Bi", data, off)
        out[t] = data[off + 5:off + 5 + n]
        off += 5 + n
    assert data[total - 1] == 0x0A
    return out, total


def file_path(cache_dir, filen, l1=4, l2=4):
    return os.path.join(cache_dir, "%02X" % ((filen // l2 // l2) % l1), "%02X" % ((filen // l2) % l2),
                        "%08X" % filen)
