"""nischeck against real NIS servers: rpcbind, ypserv and ypbind run in
private namespaces (network, mount, host names, pids) with a map of the
tests' own; the machine's own files and daemons are untouched."""

import os

import pytest

from conftest import NIS_DOMAIN as DOMAIN, run_batch


def test_nis_map(nis):
    cases = [
        ("nisuser nis%20pass", "OK"),
        ("nisuser nis pass", "OK"),
        ("nisuser nis", "ERR Wrong password"),
        ("aged aged", "OK"),                   # aging data after a ',' is not part of the hash
        ("bare x", "ERR Wrong password"),
        ("ghost x", "ERR No such user"),
        ("nisuser", "ERR"),
    ]
    answers, err, status = run_batch(["nischeck", DOMAIN, "passwd.byname"], [c[0] for c in cases], ns=nis)
    assert answers == [c[1] for c in cases]
    assert (err, status) == ("", 0)
    for domain, map_ in ((DOMAIN, "passwd.byuid"), ("other.example", "passwd.byname")):
        assert run_batch(["nischeck", domain, map_], ["nisuser nis%20pass"], ns=nis) == (["ERR No such user"], "", 0)


def test_unreachable_binder_is_logged(workdir):
    syslog = os.path.join(workdir, "syslog.txt")
    answers, _, status = run_batch(["nischeck", DOMAIN, "passwd.byname"], ["nisuser x"],
                                   ns=["--lo", "--syslog", syslog])
    assert (answers, status) == (["ERR No such user"], 0)
    with open(syslog) as f:
        logged = f.read()
    assert logged.startswith("<11>")  # user facility, error priority
    assert logged.endswith("Quarn Authentication through ypbind failure: can't communicate with ypbind\n")


@pytest.mark.parametrize("args", [[], ["one"], ["one", "two", "three"]])
def test_usage(args):
    answers, err, status = run_batch(["nischeck"] + args, ["a b"])
    assert (answers, status) == ([], 1)
    assert err == ("Usage: nischeck <domainname> <nis map for password>\n\n"
                   "Example: nischeck mydomain.com passwd.byname\n")
