"""ntlmfake: challenges and type-3 messages built by the tests."""

import ctypes
import struct

from conftest import run_batch
from ntlmmsg import authenticate, b64, negotiate, read_challenge

TYPE2_LEN = 48 + len("LIFELESSWKS")


def expected_nonces(count):
    """The challenges of an unseeded C library generator, as the helper
    draws them: the state mixes in each rand(), then sheds a byte at a time."""
    libc = ctypes.CDLL("libc.so.6")
    libc.srand(1)  # the generator's state when nobody seeds it
    state = 0
    nonces = []
    for _ in range(count):
        r = libc.rand()
        state = ((r ^ state) + r) & 0xffffffff
        nonce = bytearray()
        for _ in range(8):
            nonce.append(state & 0xff)
            signed = state - (1 << 32) if state & 0x80000000 else state
            state = ((signed >> 2) & 0xffffffff) ^ state
        nonces.append(bytes(nonce))
    return nonces


def test_challenges():
    answers, err, status = run_batch(["ntlmfake"], ["YR", "yr", "Yr " + b64(negotiate()), "YR"])
    assert status == 0 and err == ""
    for answer, nonce in zip(answers, expected_nonces(4), strict=True):
        assert answer.startswith("TT ")
        c = read_challenge(answer[3:])
        assert len(c["raw"]) == TYPE2_LEN
        assert c["signature"] == b"NTLMSSP\0" and c["type"] == 2
        assert c["target_secbuf"] == (11, 11, 48) and c["target"] == b"LIFELESSWKS"
        assert c["flags"] == 0x18206
        assert c["nonce"] == nonce
        assert c["raw"][32:48] == bytes(12) + struct.pack("<H", 0x3a) + bytes(2)


def test_authenticate_answers(helper):
    h = helper("ntlmfake")
    user31 = b"u" * 31
    cases = [
        # (request, answer, diagnostic expected on standard error or None)
        ("KK " + b64(authenticate(b"WorkGroup", b"Alice")), "AF workgroup\\alice", None),
        ("kk " + b64(authenticate(b"D", b"Any.User-1 x")), "AF d\\any.user-1 x", None),
        ("KK " + b64(authenticate(b"", b"Bob")), "AF lifelesswks\\bob", "ntlmGetString: insane: l:0 o:"),
        ("KK " + b64(authenticate(b"DOM", user31)), "AF dom\\" + "u" * 31, None),
        ("KK " + b64(authenticate(b"DOM", user31 + b"u")), "NA invalid credentials, user=dom\\",
         "ntlmGetString: insane: l:32 o:"),
        ("KK " + b64(authenticate(b"DOM", "bé".encode("utf-16-le"))), "NA invalid credentials, user=dom\\",
         "ntlmGetString: bad ascii: 0000"),
        ("KK " + b64(authenticate(b"DOM", b"tab\there")), "NA invalid credentials, user=dom\\",
         "ntlmGetString: bad ascii: 0009"),
        ("KK " + b64(authenticate(b"DOM", (5, 250))), "NA invalid credentials, user=dom\\", None),
        ("KK " + b64(authenticate(b"DOM", (5, 0))), "NA invalid credentials, user=dom\\",
         "ntlmGetString: insane: l:5 o:0"),
        # Cut inside the user's security buffer: the domain's bytes are gone too.
        ("KK " + b64(authenticate(b"DOM", b"x")[:40]), "NA invalid credentials, user=lifelesswks\\", None),
        ("KK " + b64(negotiate()), "BH wrong packet type! user=", None),
        ("KK " + b64(authenticate(b"D", b"U", msg_type=2)), "BH wrong packet type! user=", None),
        ("KK " + b64(authenticate(b"D", b"U", signature=b"NTLMSSQ\0")), "BH wrong packet type! user=",
         "ntlmCheckHeader: bad header signature"),
        ("KK ", "BH wrong packet type! user=", "ntlmCheckHeader: bad header signature"),
        ("KK !!!", "BH wrong packet type! user=", "ntlmCheckHeader: bad header signature"),
    ]
    seen = 0
    for line, want, diagnostic in cases:
        assert h.ask(line) == want, line
        err = h.stderr()
        new, seen = err[seen:], len(err)
        if diagnostic:
            assert diagnostic in new, line
        else:
            assert new == "", line
    assert h.finish() == 0


def test_every_line_gets_one_answer():
    answers, _, status = run_batch(["ntlmfake"], [
        "", "XX", "KK", "Y", "YR" + "x" * 1000, "KK " + "A" * 2000, "YR"])
    assert [a[:3] for a in answers] == ["BH "] * 4 + ["TT ", "BH ", "TT "]
    assert answers[0] == "BH Helper detected protocol error"
    assert status == 0
