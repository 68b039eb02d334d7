"""NTLM version-1 challenge responses computed on the tests' own side, with
Debian's python3-pycryptodome (DES and MD4), independent of the C++ code
under test."""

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
