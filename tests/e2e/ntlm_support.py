"""NTLM for the tests' own side: version-1 challenge responses computed with
Debian's python3-pycryptodome, a builder for the authenticate (type-3)
messages a client sends, and a reader for the challenge (type-2) messages
the helpers answer with.  Independent of the C++ code under test."""

import base64
import struct

from Cryptodome.Cipher import DES
from Cryptodome.Hash import MD4


def _des_key(key7):
    bits = int.from_bytes(key7, "big")
    return bytes(((bits >> (49 - 7 * i)) & 0x7F) << 1 for i in range(8))


def _des(key7, block):
    return DES.new(_des_key(key7), DES.MODE_ECB).encrypt(block)


def lm_hash(password):
    pw = password.upper().encode("latin-1")[:14].ljust(14, b"\0")
    return _des(pw[:7], b"KGS!@#$%") + _des(pw[7:], b"KGS!@#$%")


def nt_hash(password):
    return MD4.new(password.encode("utf-16-le")).digest()


def response(hash16, challenge):
    """The 24-byte response of a 16-byte hash to an 8-byte challenge."""
    keys = hash16 + b"\0" * 5
    return b"".join(_des(keys[i:i + 7], challenge) for i in (0, 7, 14))


def lm_response(password, challenge):
    return response(lm_hash(password), challenge)


def nt_response(password, challenge):
    return response(nt_hash(password), challenge)


def type3(domain, user, lm=b"", nt=b"", workstation=b"WKS", raw=None):
    """An authenticate message with OEM strings.  raw maps a security-buffer
    offset (12 LM, 20 NT, 28 domain, 36 user) to (length, offset) to make
    that field lie."""
    fields = [(12, lm), (20, nt), (28, domain), (36, user), (44, workstation)]
    header_len = 64
    payload = b""
    header = bytearray(b"NTLMSSP\0" + struct.pack("<I", 3) + b"\0" * (header_len - 12))
    for at, value in fields:
        if isinstance(value, str):
            value = value.encode("latin-1")
        length, offset = len(value), header_len + len(payload)
        payload += value
        if raw and at in raw:
            length, offset = raw[at]
        struct.pack_into("<HHI", header, at, length, length, offset)
    return bytes(header) + payload


def b64(message):
    return base64.b64encode(message).decode()


def parse_type2(blob):
    """(flags, challenge, target name bytes) of a base64 challenge message."""
    m = base64.b64decode(blob)
    assert m[:8] == b"NTLMSSP\0", m
    assert struct.unpack_from("<I", m, 8)[0] == 2
    length, _, offset = struct.unpack_from("<HHI", m, 12)
    flags = struct.unpack_from("<I", m, 20)[0]
    return flags, m[24:32], m[offset:offset + length]
