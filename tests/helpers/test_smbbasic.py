"""smbbasic with a check script of the tests' own at its fixed path, placed
there through an overlay in a private mount namespace. The script records
every run (its input and SAMBAPREFIX) and passes only the password "good"."""

from conftest import smbbasic

DOMAINS = ["-W", "DOMA", "-P", "pval", "-B", "192.0.2.255", "-S", "\\SHARE\\dir\\file",
           "-W", "DomB", "-w", "alias", "-U", "server", "-S", "share2"]


def test_script_gets_eight_lines_per_check(workdir):
    cases = [
        # (request, answer, lines the script reads, or None when it must not run)
        ("alice good", "OK", ["DOMA", "pval", "192.0.2.255", "2", "SHARE", "dir/file", "alice", "good"]),
        ("alias%5cbob good", "OK", ["DomB", "", "server", "1", "share2", "proxyauth", "bob", "good"]),
        ("ALIAS%5cbob good", "OK", ["DomB", "", "server", "1", "share2", "proxyauth", "bob", "good"]),
        ("domb%5cbob good", "ERR", None),          # -w replaced the name users are matched with
        ("doma%5ccarol a%5cb%5c", "ERR",
         ["DOMA", "pval", "192.0.2.255", "2", "SHARE", "dir/file", "carol", "a\\\\b\\\\"]),
        ("%5cdave good", "OK", ["DOMA", "pval", "192.0.2.255", "2", "SHARE", "dir/file", "dave", "good"]),
        ("x%5cy%5cz good", "ERR", None),
        ("erin go%20od", "ERR", ["DOMA", "pval", "192.0.2.255", "2", "SHARE", "dir/file", "erin", "go od"]),
        # No check script is asked about an anonymous logon.
        ("frank ", "ERR", None),
        ("doma%5c good", "ERR", None),
        (" good", "ERR", None),
        # Escaped line ends would add lines to what the script reads.
        ("eve good%0agood", "ERR", None),
        ("eve good%0d", "ERR", None),
        ("eve%0agood good", "ERR", None),
        ("eve%0d good", "ERR", None),
        (b"eve go\0od", "ERR", None),
        ("noblank", "ERR", None),
        ("long " + "g" * 300, "ERR", None),
    ]
    answers, err, status, runs = smbbasic(workdir, DOMAINS, [c[0] for c in cases])
    assert answers == [c[1] for c in cases]
    assert runs == [["SAMBAPREFIX=/usr/local/samba"] + c[2] for c in cases if c[2] is not None]
    assert (err, status) == ("", 0)


def test_options(workdir):
    # Per-domain options before any -W are ignored and their value is read
    # as an option; a last option without its value ends the scan.
    answers, _, status, runs = smbbasic(workdir, ["-S", "-W", "D", "-S", "/s", "-W"], ["u good", "other%5cu good"])
    assert (answers, status) == (["OK", "ERR"], 0)
    assert runs == [["SAMBAPREFIX=/usr/local/samba", "D", "", "", "2", "s", "proxyauth", "u", "good"]]

    answers, _, status, runs = smbbasic(workdir, [], ["u good"])
    assert (answers, status, runs) == (["ERR"], 0, [])


def test_debug_keeps_script_output_off_the_answer_channel(workdir):
    # The script prints a line of its own on its standard output; as an
    # answer it would pass a wrong password and shift every later answer.
    answers, err, status, _ = smbbasic(workdir, ["-W", "D"], ["u bad", "u good"])
    assert (answers, err, status) == (["ERR", "OK"], "", 0)
    answers, err, status, _ = smbbasic(workdir, ["-d", "-W", "D"], ["u bad", "u good"])
    assert (answers, status) == (["ERR", "OK"], 0)
    assert err == "OK from the check script\n" * 2
