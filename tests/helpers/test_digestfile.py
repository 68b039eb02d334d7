"""digestfile: HA1 answers from a plain-text password file."""

import hashlib
import os

import pytest

from conftest import run_batch, write_file


def ha1(user, realm, password):
    return hashlib.md5(f"{user}:{realm}:{password}".encode()).hexdigest()


def test_answers(helper, workdir):
    path = write_file(os.path.join(workdir, "digest"), "\n".join([
        "Mufasa:Circle Of Life",
        "# Commented:x",
        " Blank:x",
        "\tTab:x",
        "twice:first",
        "twice:second",                         # the last line for a user wins
        "extra:pw:ignored",
        "nopassword:",
        "",
    ]))
    h = helper("digestfile", [path])
    cases = [
        ('"Mufasa":"testrealm@host.com"', "939e7578ed9e3c518a452acee763bce9"),
        ('"Mufasa":"other realm"', ha1("Mufasa", "other realm", "Circle Of Life")),
        ('"twice":"r"', ha1("twice", "r", "second")),
        ('"extra":"r"', ha1("extra", "r", "pw")),
        ('"mufasa":"testrealm@host.com"', "ERR No such user"),
        ('"Commented":"r"', "ERR No such user"),
        ('"Blank":"r"', "ERR No such user"),
        ('"Tab":"r"', "ERR No such user"),
        ('"nopassword":"r"', "ERR No such user"),
        ('"Mufasa"', "ERR"),                    # no realm
        ('"Mufasa":', "ERR"),
        ('"Mufasa":""', "ERR"),
        ("Mufasa:testrealm", "ERR"),
        ("", "ERR"),
        ('"Mufasa":"' + "r" * 300 + '"', "ERR"),  # longer than a request line may be
    ]
    for line, want in cases:
        assert h.ask(line) == want, line
    assert h.finish() == 0


def test_reloads_changed_file_and_keeps_deleted_one(helper, workdir):
    path = write_file(os.path.join(workdir, "digest"), "alice:one\n")
    h = helper("digestfile", [path])
    assert h.ask('"alice":"r"') == ha1("alice", "r", "one")
    st = os.stat(path)
    write_file(path, "alice:two\n")
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns + 1000))
    assert h.ask('"alice":"r"') == ha1("alice", "r", "two")
    os.unlink(path)
    assert h.ask('"alice":"r"') == ha1("alice", "r", "two")
    assert h.finish() == 0


def test_file_finished_within_one_timestamp_tick_is_reread(helper, workdir):
    # A writer's second write can land in the tick of its first and leave the
    # modification time as the helper saw it: the password cut short between
    # the two writes must not stay in force.
    path = write_file(os.path.join(workdir, "digest"), "alice:sec")
    h = helper("digestfile", [path])
    assert h.ask('"alice":"r"') == ha1("alice", "r", "sec")
    st = os.stat(path)
    with open(path, "a") as f:
        f.write("ret\n")
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))
    assert h.ask('"alice":"r"') == ha1("alice", "r", "secret")
    assert h.finish() == 0


@pytest.mark.parametrize("args,message", [
    ([], "Usage: digestfile <passwordfile>\n"),
    (["a", "b"], "Usage: digestfile <passwordfile>\n"),
    (["/nonexistent/digest"], "cannot stat /nonexistent/digest\n"),
])
def test_start_up_errors(args, message):
    assert run_batch(["digestfile"] + args, ['"a":"b"']) == ([], message, 1)
