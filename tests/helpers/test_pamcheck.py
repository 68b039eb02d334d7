"""pamcheck against real PAM: service files of the tests' own in a private
/etc/pam.d (mount namespace), pam_pwdfile for the passwords, and a probe
module of ours that records which PAM handle served whom."""

import os

import pytest

from conftest import helper_path, run_batch


def probe_records(path):
    """(user, authentications served by that handle, token left over) per
    authentication."""
    with open(path) as f:
        return [tuple(line.split()) for line in f]


def test_answers_and_account_check(pam):
    ns, probe_log = pam
    lines = ["alice sec%20ret", "alice sec ret", "alice wrong", "locked locked", "ghost x",
             "alice ", "%61lice sec%20ret"]
    answers, err, status = run_batch(["pamcheck"], lines, ns=ns)
    assert answers == ["OK", "OK", "ERR", "ERR", "ERR", "ERR", "OK"]
    assert (err, status) == ("", 0)
    # Without a lifetime every request has a fresh handle.
    assert [r[1] for r in probe_records(probe_log)] == ["1"] * len(lines)

    assert run_batch(["pamcheck", "-o"], ["locked locked", "locked wrong"], ns=ns) == (["OK", "ERR"], "", 0)


def test_service_name(pam):
    ns, _ = pam
    assert run_batch(["pamcheck", "-n", "permit"], ["anyone anything"], ns=ns) == (["OK"], "", 0)
    # The PAM library keeps a block of the handle it gives up when no
    # service file is found: nothing the helper could free.
    no_leak_check = {"ASAN_OPTIONS": os.environ["ASAN_OPTIONS"] + ":detect_leaks=0"}
    assert run_batch(["pamcheck", "-n", "missing"], ["alice sec%20ret"], ns=ns, env=no_leak_check) == \
        (["ERR"], "ERROR: failed to create PAM authenticator\n", 0)


@pytest.mark.parametrize("args,reused", [(["-t", "60"], True), (["-t", "60", "-1"], False), ([], False)])
def test_handle_lifetime(pam, args, reused):
    ns, probe_log = pam
    lines = ["alice sec%20ret", "alice wrong", "ghost x", "alice sec%20ret", "alice wrong"]
    answers, err, status = run_batch(["pamcheck"] + args, lines, ns=ns)
    # A reused handle must not let the last user's password through.
    assert answers == ["OK", "ERR", "ERR", "OK", "ERR"]
    assert (err, status) == ("", 0)
    records = probe_records(probe_log)
    assert [r[0] for r in records] == [line.split()[0] for line in lines]
    assert [r[1] for r in records] == ([str(i) for i in range(1, 6)] if reused else ["1"] * 5)
    assert [r[2] for r in records] == ["unset"] * 5


def test_unexpected_input_never_shows_the_password(pam, helper):
    ns, _ = pam
    h = helper("pamcheck", [], ns=ns)
    assert h.ask("alice") == "ERR"
    assert h.ask("alice topsecret" + "x" * 9000) == "ERR"
    assert h.ask("alice sec%20ret") == "OK"
    h.proc.stdin.write(b"bob lastsecret")           # a last line without its newline
    assert h.finish() == 0
    assert h.pending == b"ERR\n"
    assert h.stderr() == ("authenticator: Unexpected input 'alice'\n"
                          "authenticator: Unexpected input 'alice'\n"
                          "authenticator: Unexpected input 'bob'\n")


def test_conversation_refuses_other_messages(pam):
    ns, _ = pam
    answers, err, status = run_batch(["pamcheck", "-n", "chatty"], ["alice sec%20ret"], ns=ns)
    assert (answers, status) == (["OK"], 0)
    assert err == "ERROR: Unexpected PAM converstaion '4/Hello'\n"


USAGE = ('Usage: {0} [options..]\n -n service_name\n           The PAM service name (default "quarn")\n'
         " -t ttl    PAM connection ttl in seconds (default 0)\n"
         "           during this time the same connection will be reused\n"
         "           to authenticate all users\n"
         " -o        Do not perform account mgmt (account expiration etc)\n"
         " -1        Only one user authentication per PAM connection\n")


@pytest.mark.parametrize("args,first", [
    (["-x"], "Unknown getopt value 'x'\n"),
    (["-n"], "Unknown getopt value 'n'\n"),
    (["-o", "stray"], "Unknown option 'stray'\n"),
])
def test_usage(args, first):
    answers, err, status = run_batch(["pamcheck"] + args, ["alice x"])
    assert (answers, err, status) == ([], first + USAGE.format(helper_path("pamcheck")), 1)
