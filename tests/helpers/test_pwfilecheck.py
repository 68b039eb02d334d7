"""pwfilecheck against password files written by htpasswd."""

import os
import subprocess

import pytest

from conftest import crypt_hash, helper_path, run_batch, write_file


def htpasswd(path, user, password, flag):
    if not os.path.exists(path):
        write_file(path, "")
    subprocess.run(["htpasswd", "-b", flag, path, user, password], check=True, capture_output=True)


@pytest.fixture
def pwfile(workdir):
    path = os.path.join(workdir, "passwd")
    htpasswd(path, "bcrypt", "bcrypt secret", "-B")
    htpasswd(path, "sha256", "s256", "-2")
    htpasswd(path, "sha512", "pa ss%word", "-5")
    htpasswd(path, "des", "desword", "-d")
    htpasswd(path, "apr", "aprword", "-m")
    return path


def test_answers_for_each_hash_kind(helper, pwfile):
    h = helper("pwfilecheck", [pwfile])
    cases = [
        ("bcrypt bcrypt%20secret", "OK"),
        ("bcrypt bcrypt secret", "OK"),          # the password is everything after the first blank
        ("bcrypt bcrypt", "ERR Wrong password"),
        ("sha256 s256", "OK"),
        ("%73ha256 s256", "OK"),                 # the user name is unescaped too
        ("sha512 pa%20ss%25word", "OK"),
        ("sha512 pa ss%word", "OK"),             # a "%" not followed by two hex digits stays
        ("sha512 pa ss", "ERR Wrong password"),
        ("des desword", "OK"),
        ("DES desword", "ERR No such user"),     # user names are compared case-sensitively
        # crypt() has no MD5-APR method: the right password must not pass.
        ("apr aprword", "ERR Wrong password"),
        ("nobody x", "ERR No such user"),
        ("bcrypt", "ERR"),
        ("bcrypt ", "ERR"),
        ("", "ERR"),
    ]
    for line, want in cases:
        assert h.ask(line) == want, line
    assert h.finish() == 0


def test_file_format(helper, workdir):
    hash_ = crypt_hash("right", "-d")
    other = crypt_hash("other", "-d")
    lines = [
        f"# commented:{hash_}",
        f" blank:{hash_}",
        f"\ttab:{hash_}",
        "",
        f"three:{hash_}:extra fields",
        f"crlf:{hash_}\r",
        f"twice:{hash_}",
        f"twice:{other}",                        # the last line for a user wins
        "nohash",
        ":" + hash_,
        # A line too long to read whole is skipped whole: its tail must not
        # become an entry of its own.
        "# " + "x" * 8189 + f"tail:{hash_}",
    ]
    path = write_file(os.path.join(workdir, "passwd"), "\n".join(lines) + "\n")
    answers, _, status = run_batch(["pwfilecheck", path], [
        "commented right", "blank right", "tab right", "three right", "crlf right",
        "twice right", "twice other", "nohash right", "tail right"])
    assert answers == ["ERR No such user"] * 3 + ["OK", "OK", "ERR Wrong password", "OK",
                                                  "ERR No such user", "ERR No such user"]
    assert status == 0


def test_reloads_changed_file_and_keeps_deleted_one(helper, workdir):
    path = os.path.join(workdir, "passwd")
    htpasswd(path, "alice", "first", "-B")
    h = helper("pwfilecheck", [path])
    assert h.ask("alice first") == "OK"
    st = os.stat(path)
    htpasswd(path, "alice", "second", "-B")
    # Within the same second too: the whole modification time counts.
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns + 1000))
    assert h.ask("alice first") == "ERR Wrong password"
    assert h.ask("alice second") == "OK"
    os.unlink(path)
    assert h.ask("alice second") == "OK"
    htpasswd(path, "bob", "third", "-B")
    assert h.ask("alice second") == "ERR No such user"
    assert h.ask("bob third") == "OK"
    assert h.finish() == 0


def test_over_long_password_is_never_checked_cut_short(helper, workdir):
    path = os.path.join(workdir, "passwd")
    prefix = "a" * 250          # "long " + prefix fills the 255 bytes a line may have
    htpasswd(path, "long", prefix, "-5")
    h = helper("pwfilecheck", [path])
    assert h.ask("long " + prefix) == "OK"
    assert h.ask("long " + prefix + "b") == "ERR"
    assert h.ask("long " + prefix + "b" * 5000) == "ERR"
    assert h.ask("long " + prefix) == "OK"      # still in step: one answer per line


@pytest.mark.parametrize("args,message", [
    ([], "Usage: pwfilecheck <passwordfile>\n"),
    (["a", "b"], "Usage: pwfilecheck <passwordfile>\n"),
    (["/nonexistent/passwd"], "cannot stat /nonexistent/passwd\n"),
])
def test_start_up_errors(args, message):
    answers, err, status = run_batch(["pwfilecheck"] + args, ["alice x"])
    assert (answers, err, status) == ([], message, 1)


def test_unreadable_file_stops_at_start(workdir):
    path = write_file(os.path.join(workdir, "passwd"), "alice:x\n", mode=0o600)
    r = subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                        helper_path("pwfilecheck"), path],
                       input=b"alice x\n", capture_output=True)
    assert (r.stdout, r.stderr.decode(), r.returncode) == (b"", f"{path}: Permission denied\n", 1)
