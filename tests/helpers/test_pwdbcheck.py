"""pwdbcheck against users that exist only in a private /etc/passwd and
/etc/shadow, mounted over the machine's own in a mount namespace."""

import os

from conftest import crypt_hash, run_batch, write_file


def test_password_database(workdir):
    passwd = write_file(os.path.join(workdir, "passwd"), "".join([
        "root:x:0:0:root:/root:/bin/sh\n",
        f"inpasswd:{crypt_hash('plain word')}:1001:1001::/:/bin/sh\n",
        "shadowed:x:1002:1002::/:/bin/sh\n",
        "locked:x:1003:1003::/:/bin/sh\n",
        "nopass::1004:1004::/:/bin/sh\n",
    ]))
    shadow = write_file(os.path.join(workdir, "shadow"), "".join([
        "root:*:19000:0:99999:7:::\n",
        f"shadowed:{crypt_hash('sh%adow', '-B')}:19000:0:99999:7:::\n",
        f"locked:!{crypt_hash('locked')}:19000:0:99999:7:::\n",
    ]), mode=0o640)
    ns = ["--bind", f"{passwd}:/etc/passwd", "--bind", f"{shadow}:/etc/shadow"]
    cases = [
        ("inpasswd plain%20word", "OK"),
        ("inpasswd plain", "ERR Wrong password"),
        ("shadowed sh%25adow", "OK"),
        ("shadowed x", "ERR Wrong password"),
        ("locked locked", "ERR Wrong password"),   # a locked account's marker never matches
        ("nopass x", "ERR Wrong password"),        # nor does an empty password field
        ("nopass ", "ERR"),
        ("ghost x", "ERR No such user"),
        ("inpasswd", "ERR"),
        ("inpasswd " + "x" * 300, "ERR"),
    ]
    answers, err, status = run_batch(["pwdbcheck"], [c[0] for c in cases], ns=ns)
    assert answers == [c[1] for c in cases]
    assert (err, status) == ("", 0)
