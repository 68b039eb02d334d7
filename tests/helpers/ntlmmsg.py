"""Builds and reads NTLMSSP messages for tests of the NTLM helpers.

Every number is little-endian; strings are placed after the fixed header
and pointed at by security buffers (length, maximum length, offset).
A field given as a (length, offset) pair is written as that security
buffer with no bytes of its own, to build broken messages.
"""

import base64
import struct

SIGNATURE = b"NTLMSSP\0"


def secbuf(length, offset):
    return struct.pack("<HHI", length, length, offset)


def _with_payload(header_len, fixed, fields):
    """fixed: bytes of the header before the security buffers; fields: the
    values (bytes or (length, offset)) of the buffers in order."""
    header = bytearray(fixed)
    payload = bytearray()
    offset = header_len
    for value in fields:
        if isinstance(value, tuple):
            header += secbuf(*value)
            continue
        header += secbuf(len(value), offset + len(payload))
        payload += value
    header = header.ljust(header_len, b"\0")
    return bytes(header + payload)


def negotiate(flags=0x0000b207, domain=b"", host=b""):
    fixed = SIGNATURE + struct.pack("<II", 1, flags)
    return _with_payload(32, fixed, [domain, host])


def authenticate(domain=b"", user=b"", host=b"WS", lm=b"\0" * 24, nt=b"\0" * 24, flags=0x00008201,
                 signature=SIGNATURE, msg_type=3):
    """A type-3 message. Its header is 64 bytes: LM, NT, domain, user and
    host buffers at 12 to 44, a session-key buffer at 52, flags at 60."""
    fixed = signature + struct.pack("<I", msg_type)
    msg = bytearray(_with_payload(64, fixed, [lm, nt, domain, user, host]))
    msg[52:60] = secbuf(0, 0)
    msg[60:64] = struct.pack("<I", flags)
    return bytes(msg)


def b64(msg):
    return base64.b64encode(msg).decode()


def read_challenge(blob):
    """The fields of a base64 type-2 message: a dict with signature, type,
    target (bytes), target_secbuf, flags, nonce and the raw bytes."""
    msg = base64.b64decode(blob)
    length, maxlen, offset = struct.unpack_from("<HHI", msg, 12)
    return {
        "raw": msg,
        "signature": msg[:8],
        "type": struct.unpack_from("<I", msg, 8)[0],
        "target_secbuf": (length, maxlen, offset),
        "target": msg[offset:offset + length],
        "flags": struct.unpack_from("<I", msg, 20)[0],
        "nonce": msg[24:32],
    }
