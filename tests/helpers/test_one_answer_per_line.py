"""Every helper answers every request line with exactly one line, whatever
the line: empty, over-long, binary, without blank, full of %-escapes."""

import base64
import os
import random
import re

import pytest

from conftest import crypt_hash, run_batch, smbbasic, write_file, NIS_DOMAIN

USERS = [b"alice", b"nisuser", b"locked", b"u", b"D%5cu", b"%00", b"a%0ab"]
PASSWORDS = [b"sec%20ret", b"nis%20pass", b"good", b"", b"%0d%0a", b"%zz", b"a b c"]


def random_lines(seed, count=300):
    rng = random.Random(seed)

    def text(n):
        return bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz %\"\\:") for _ in range(n))

    kinds = [
        lambda: b"",
        lambda: text(rng.choice([254, 255, 256, 257, 300, 8191, 8192, 9000])),
        lambda: bytes(rng.choice([b for b in range(256) if b != 10]) for _ in range(rng.randrange(1, 80))),
        lambda: text(rng.randrange(1, 20)).replace(b" ", b""),
        lambda: rng.choice(USERS) + b" " + rng.choice(PASSWORDS),
        lambda: b"%" + b"%".join(b"%02x" % rng.randrange(256) for _ in range(rng.randrange(1, 30))),
        lambda: b'"' + rng.choice(USERS) + b'":"' + text(rng.randrange(0, 20)) + b'"',
        lambda: rng.choice([b"YR", b"yr", b"KK ", b"kk ", b"KK"]) + base64.b64encode(rng.randbytes(rng.randrange(0, 120))),
        lambda: b"KK TlRMTVNTUAAD" + base64.b64encode(rng.randbytes(rng.randrange(0, 80))),
    ]
    return [rng.choice(kinds)() for _ in range(count)]


BASIC = r"OK|ERR|ERR No such user|ERR Wrong password"
ANSWERS = {
    "pwfilecheck": BASIC,
    "pwdbcheck": BASIC,
    "nischeck": BASIC,
    "pamcheck": r"OK|ERR",
    "smbbasic": r"OK|ERR",
    "digestfile": r"[0-9a-f]{32}|ERR|ERR No such user",
    "ntlmfake": r"TT [A-Za-z0-9+/]+=*|AF [^\\]*\\.+|NA invalid credentials, user=.*|BH .+",
}


@pytest.mark.parametrize("program", sorted(ANSWERS))
def test_every_line_gets_one_answer(program, workdir, request):
    lines = random_lines(program)
    pwfile = write_file(os.path.join(workdir, "pwfile"), f"alice:{crypt_hash('sec ret')}\n")
    passwd = write_file(os.path.join(workdir, "passwd"),
                        f"root:x:0:0::/:/bin/sh\nalice:{crypt_hash('sec ret')}:1:1::/:/bin/sh\n")
    digest = write_file(os.path.join(workdir, "digest"), "alice:sec ret\n")
    if program == "smbbasic":
        answers, _, status, _ = smbbasic(workdir, ["-W", "D"], lines)
    else:
        argv, ns = {
            "pwfilecheck": lambda: (["pwfilecheck", pwfile], None),
            "pwdbcheck": lambda: (["pwdbcheck"], ["--bind", f"{passwd}:/etc/passwd"]),
            "nischeck": lambda: (["nischeck", NIS_DOMAIN, "passwd.byname"], request.getfixturevalue("nis")),
            "pamcheck": lambda: (["pamcheck", "-t", "60"], request.getfixturevalue("pam")[0]),
            "digestfile": lambda: (["digestfile", digest], None),
            "ntlmfake": lambda: (["ntlmfake"], None),
        }[program]()
        answers, err, status = run_batch(argv, lines, ns=ns)
        assert err == "" or program == "ntlmfake" or program == "pamcheck", err
    assert status == 0
    assert len(answers) == len(lines)
    pattern = re.compile(ANSWERS[program])
    assert [a for a in answers if not pattern.fullmatch(a)] == []
