"""The SMB domain helpers against a real domain controller (Samba's smbd,
standalone, NT1 with LAN Manager responses allowed) and against scripted
controllers of our own, all inside a private network namespace (see
smbdomain.py)."""

import os
import random
import re
import signal
import struct
import time

import pytest

from conftest import helper_path, run_batch
from ntlmhash import lm_response, nt_response
from ntlmmsg import authenticate, b64, read_challenge
from smbdomain import ScriptedController, samba_domain

SAMBA = "127.0.0.1"


@pytest.fixture(scope="module")
def domain():
    with samba_domain(SAMBA) as d:
        yield d


@pytest.fixture
def controllers(domain):
    """controllers(addr, **behaviour) -> ScriptedController, closed afterwards."""
    made = []

    def make(addr, **kw):
        c = ScriptedController(domain, addr, **kw)
        made.append(c)
        return c

    yield make
    for c in made:
        c.close()


# ntlmdc takes the end of its input for a failed read, and says so by its
# exit status.
STATUS_AT_END = {"ntlmdc": 1, "ntdombasic": 0}


@pytest.fixture
def in_domain(domain, helper):
    """in_domain(name, args) -> Helper running inside the domain."""
    return lambda name, args=(): helper(name, args, ns=domain, status=STATUS_AT_END[name])


def type3(dom, user, lm=b"", nt=b""):
    enc = lambda v: v.encode("latin-1") if isinstance(v, str) else v
    return authenticate(domain=enc(dom), user=enc(user), lm=lm, nt=nt)


def yr(h):
    answer = h.ask("YR", timeout=30)
    assert answer.startswith("TT "), answer
    c = read_challenge(answer[3:])
    return c["flags"], c["nonce"], c["target"]


def kk(h, challenge, dom, user, password, timeout=15):
    msg = type3(dom, user, lm_response(password, challenge), nt_response(password, challenge))
    return h.ask("KK " + b64(msg), timeout=timeout)


# ---- ntlmdc -------------------------------------------------------------

def test_ntlmdc_logs_on_through_samba(in_domain):
    h = in_domain("ntlmdc", ["workgroup\\" + SAMBA])
    cases = [
        ("WORKGROUP", "fred", "Password", "AF workgroup\\fred"),
        ("WorkGroup", "FRED", "password", "AF workgroup\\fred"),  # LM responses ignore letter case
        ("WORKGROUP", "fred", "wrong", "NA Access denied"),
        ("WORKGROUP", "nosuchuser", "x", "NA Authentication failed"),  # Samba would take it as guest
    ]
    challenges = set()
    for dom, user, password, expect in cases:
        flags, challenge, target = yr(h)
        assert flags == 0x00418282
        assert target == b"WORKGROUP"
        challenges.add(challenge)
        assert kk(h, challenge, dom, user, password) == expect, (dom, user, password)
    assert len(challenges) == len(cases)  # every YR is a fresh session with its own challenge
    assert h.stderr() == ""


def test_ntlmdc_refuses_by_itself_without_asking_the_controller(in_domain, controllers):
    dc = controllers("127.0.0.2")
    h = in_domain("ntlmdc", ["WORKGROUP\\127.0.0.2"])
    _, ch, _ = yr(h)
    good_lm, good_nt = lm_response("Password", ch), nt_response("Password", ch)
    sig = b"NTLMSSP\0"
    cases = [
        ("XX", "BH Helper detected protocol error", ""),
        ("KK", "BH Helper detected protocol error", ""),
        ("", "BH Helper detected protocol error", ""),
        ("KK !!!", "NA Packet format error, couldn't base64-decode", ""),
        ("KK " + b64(b"NTLMSSX\0" + struct.pack("<I", 3)), "NA Broken authentication packet", ""),
        ("KK " + b64(sig + b"\3\0"), "BH unknown authentication packet type", ""),  # type cut off
        ("KK " + b64(sig + struct.pack("<I", 1)), "NA Invalid negotiation request received", ""),
        ("KK " + b64(sig + struct.pack("<I", 2)), "NA Got a challenge. We refuse to have our authority disputed", ""),
        ("KK " + b64(sig + struct.pack("<I", 9)), "BH unknown authentication packet type", ""),
        ("KK " + b64(type3("WORKGROUP", "fred", b"", good_nt)), "NA Logon Failure",
         "No auth at all. Returning no-auth\n"),
        ("KK " + b64(type3("WORKGROUP", "fred", good_lm[:23], good_nt)), "NA Logon Failure", ""),
        ("KK " + b64(type3("WORKGROUP", "fred", lm_response("", ch), good_nt)), "NA Logon Failure",
         "Empty LM password supplied for user WORKGROUP\\fred. No-auth\n"),
        ("KK " + b64(type3("WORKGROUP", "fred", good_lm, nt_response("", ch))), "NA Logon Failure",
         "Empty NT password supplied for user WORKGROUP\\fred. No-auth\n"),
        ("KK " + b64(type3("WORKGROUP", "fred", good_lm, good_nt + b"x")), "NA Logon Failure", ""),
        ("KK " + b64(type3("", "fred", good_lm, good_nt)), "NA Logon Failure", ""),
        ("KK " + b64(type3("WORKGROUP", "", good_lm, good_nt)), "NA Logon Failure", ""),
        ("KK " + b64(type3("WORKGROUP", "f" * 256, good_lm, good_nt)), "NA Logon Failure", ""),
        ("KK " + b64(type3("WORKGROUP", "fred\nAF admin", good_lm, good_nt)), "NA Logon Failure", ""),
        # The user field claims bytes past the end of the message.
        ("KK " + b64(type3("WORKGROUP", (40, 100), good_lm, good_nt)), "NA Logon Failure", ""),
    ]
    seen = 0
    for line, expect, diagnostic in cases:
        assert h.ask(line) == expect, line
        err = h.stderr()
        assert err[seen:] == diagnostic, line
        seen = len(err)
    assert dc.setups == []
    # The session of the YR is still there for a good message.
    assert kk(h, ch, "WORKGROUP", "fred", "Password") == "AF workgroup\\fred"
    setup = dc.setups[-1]
    assert setup[32] == 13 and struct.unpack_from("<H", setup, 33 + 14)[0] == 24
    assert setup[33 + 26 + 2:33 + 26 + 2 + 24] == good_lm  # the client's response goes through as it is
    assert setup[33 + 26 + 2 + 24:].startswith(b"fred\0WORKGROUP\0")


def test_ntlmdc_kk_before_any_yr_asks_nobody(in_domain, controllers):
    dc = controllers("127.0.0.2")
    h = in_domain("ntlmdc", ["WORKGROUP\\127.0.0.2"])
    ch = bytes(8)
    assert kk(h, ch, "WORKGROUP", "fred", "Password") == "NA Authentication failed"
    assert dc.calls == 0


def test_ntlmdc_answers_by_the_controllers_error(in_domain, controllers):
    dc = controllers("127.0.0.2")
    h = in_domain("ntlmdc", ["WORKGROUP\\127.0.0.2"])
    cases = [
        (("error", 1, 5), "NA Access denied"),
        (("error", 1, 11), "NA bad format in authentication packet"),
        (("error", 1, 12), "NA Bad access request"),
        (("error", 1, 13), "NA Bad Data"),
        (("error", 1, 99), "BH DOS Error"),
        (("error", 2, 2), "NA Bad password"),
        (("error", 2, 4), "NA Server access error"),
        (("error", 2, 9), "BH Server Error"),
        (("error", 3, 1), "BH Domain Controller Hardware error"),
        (("error", 255, 1), "BH Domain Controller Command Error"),
        (("error", 4, 1), "BH Domain Controller Unknown error"),
        ("guest", "NA Authentication failed"),
        ("ok", "AF workgroup\\fred"),
        ("close", "BH NetBios error!"),
    ]
    for behaviour, expect in cases:
        dc.setup = behaviour
        _, ch, _ = yr(h)
        assert kk(h, ch, "WORKGROUP", "fred", "Password") == expect, behaviour
    assert "NetBios error code 6 (RFCNBE_ConGone: Connection dropped during a read or write system call.)\n" \
        in h.stderr()


def test_ntlmdc_skips_a_failed_controller_for_a_while(in_domain, controllers):
    refusing = controllers("127.0.0.3", session="refuse")
    h = in_domain("ntlmdc", ["WORKGROUP/127.0.0.3", "WORKGROUP\\" + SAMBA])
    _, ch, _ = yr(h)
    assert refusing.calls == 1
    assert kk(h, ch, "WORKGROUP", "fred", "Password") == "AF workgroup\\fred"
    yr(h)
    assert refusing.calls == 1  # marked dead for 30 seconds


def test_ntlmdc_load_balancing_starts_at_pid_modulo_count(in_domain, controllers):
    dcs = [controllers("127.0.0.4"), controllers("127.0.0.5")]
    for _ in range(3):
        before = [dc.calls for dc in dcs]
        h = in_domain("ntlmdc", ["-b", "A\\127.0.0.4", "B\\127.0.0.5"])
        _, _, target = yr(h)
        first = h.proc.pid % 2
        assert [dc.calls - b for dc, b in zip(dcs, before)] == [int(first == 0), int(first == 1)]
        assert target == [b"A", b"B"][first]


def test_ntlmdc_follows_a_retarget(in_domain, controllers):
    controllers("127.0.0.6", session=("retarget", SAMBA, 139))
    h = in_domain("ntlmdc", ["WORKGROUP\\127.0.0.6"])
    _, ch, _ = yr(h)
    assert kk(h, ch, "WORKGROUP", "fred", "Password") == "AF workgroup\\fred"


def test_ntlmdc_command_line(domain):
    usage = ("%s usage:\n%s [-b] [-f] [-d] [-l] domain\\controller [domain\\controller ...]\n"
             "-b enables load-balancing among controllers\n"
             "-f enables failover among controllers (DEPRECATED and always active)\n"
             "-l changes behavior on domain controller failyures to last-ditch.\n"
             "-d enables debugging statements if DEBUG was defined at build-time.\n\n"
             "You MUST specify at least one Domain Controller.\n"
             "You can use either \\ or / as separator between the domain name \n"
             "and the controller name\n") % (helper_path("ntlmdc"), helper_path("ntlmdc"))
    eof = "fgets() failed! dying..... errno=0 (Success)\n"
    cases = [
        ([], "You must specify at least one domain-controller!\n" + usage),
        (["-x", "D\\dc"], "unknown option: -x. Exiting\n" + usage),
        (["-l", "D\\dc"], "unknown option: -l. Exiting\n" + usage),
        (["nodc", "D\\a/b"], "Couldn't grok domain-controller nodc\nBroken domain-controller D\\a/b\n"
                             "You must specify at least one domain-controller!\n" + usage),
        (["-f", "-d", "D\\dc"], "WARNING. The -f flag is DEPRECATED and always active.\n" + eof),
        (["D\\dc"], eof),
    ]
    for args, stderr in cases:
        answers, err, status = run_batch(["ntlmdc", *args], [], ns=domain)
        assert (answers, err, status) == ([], stderr, 1), args


def test_ntlmdc_answers_every_line_once(domain, controllers):
    controllers("127.0.0.2")
    rng = random.Random(23)
    alphabet = bytes(range(1, 256)).replace(b"\n", b"")
    lines = []
    for i in range(300):
        kind = i % 3
        if kind == 0:
            line = bytes(rng.choice(alphabet) for _ in range(rng.randint(0, 40)))
        elif kind == 1:
            line = b"KK " + b64(bytes(rng.randrange(256) for _ in range(rng.randint(0, 120)))).encode()
        else:
            msg = bytearray(type3("D", "u", bytes(24), bytes(24)))
            for _ in range(rng.randint(1, 6)):
                msg[rng.randrange(len(msg))] = rng.randrange(256)
            line = b"KK " + b64(bytes(msg)).encode()
        if line.startswith(b"YR"):
            line = b"X" + line  # a challenge would call the controller
        lines.append(line)
    lines.append(b"x" * 20000)  # longer than the line buffer
    answers, _, status = run_batch(["ntlmdc", "WORKGROUP\\127.0.0.2"], lines, ns=domain)
    assert len(answers) == len(lines)
    assert all(re.match(r"^(NA|BH|AF) ", a) for a in answers), answers
    assert status == 1  # end of input


# ---- ntdombasic ---------------------------------------------------------

def ntdombasic(domain, in_domain, config):
    domain.write_etc("quarn/dalvoric.conf", config)
    return in_domain("ntdombasic")


def test_ntdombasic_logs_on_through_samba(domain, in_domain):
    h = ntdombasic(domain, in_domain, f"# controllers\n\nserver {SAMBA} {SAMBA} WORKGROUP\n")
    cases = [
        ("fred Password", "OK"),
        ("FRED Password", "OK"),
        ("fred wrong", "ERR"),
        ("fr%65d Password", "OK"),  # both fields are URL-unescaped
        ("nosuchuser x", "ERR"),  # Samba would take it as guest
        ("fred", "ERR"),
        ("", "ERR"),
        ("fred ", "ERR"),
    ]
    for line, expect in cases:
        assert h.ask(line) == expect, line
    log = domain.syslog_with("'fred' login failed")
    assert log.count("'fred' login failed") == 1
    assert "Authentication failed for fred." in log


def test_ntdombasic_user_lists_follow_their_files(domain, in_domain, tmp_path):
    deny, allow = tmp_path / "deny", tmp_path / "allow"
    deny.write_text("other\nFRED\n")
    h = ntdombasic(domain, in_domain, f"server {SAMBA} {SAMBA} WORKGROUP\ndenyusers {deny}\nallowusers {allow}\n")
    assert h.ask("fred Password") == "ERR"
    assert "'fred' denied" in domain.syslog_with("'fred' denied")
    deny.write_text("other\n")
    # No wait after a signal: it is pending before the next line is sent,
    # so it is handled before the helper's read returns that line.
    h.proc.send_signal(signal.SIGHUP)
    assert h.ask("fred Password") == "OK"
    reloaded = f"Check_forfilechange: Reloading user list '{deny}'."
    assert reloaded in domain.syslog_with(reloaded)

    allow.write_text("someone\nFred\n")
    h.proc.send_signal(signal.SIGHUP)
    assert h.ask("fred Password") == "OK"  # any letter case
    allow.write_text("someone\n")
    h.proc.send_signal(signal.SIGHUP)
    assert h.ask("fred Password") == "ERR"
    allow.unlink()
    h.proc.send_signal(signal.SIGHUP)
    assert h.ask("fred Password") == "OK"


def test_ntdombasic_user_added_within_the_timestamp_tick_of_the_last_load_is_denied(domain, in_domain, tmp_path):
    deny = tmp_path / "deny"
    deny.write_text("other\n")
    h = ntdombasic(domain, in_domain, f"server {SAMBA} {SAMBA} WORKGROUP\ndenyusers {deny}\n")
    assert h.ask("fred Password") == "OK"
    st = deny.stat()
    with open(deny, "a") as f:
        f.write("fred\n")
    os.utime(deny, ns=(st.st_atime_ns, st.st_mtime_ns))  # as if written in the same tick
    h.proc.send_signal(signal.SIGHUP)
    assert h.ask("fred Password") == "ERR"


def test_ntdombasic_unreadable_list_refuses_everyone(domain, in_domain, tmp_path):
    deny = tmp_path / "deny"
    deny.mkdir()  # opens, but cannot be read as a list
    h = ntdombasic(domain, in_domain, f"server {SAMBA} {SAMBA} WORKGROUP\ndenyusers {deny}\n")
    assert h.ask("fred Password") == "ERR"


def test_ntdombasic_list_broken_while_running_refuses_until_mended(domain, in_domain, tmp_path):
    deny = tmp_path / "deny"
    deny.write_text("other\n")
    h = ntdombasic(domain, in_domain, f"server {SAMBA} {SAMBA} WORKGROUP\ndenyusers {deny}\n")
    assert h.ask("fred Password") == "OK"
    deny.unlink()
    deny.mkdir()
    # Refused while the list cannot be read, also at a look that finds it
    # unchanged since the failed one.
    for _ in range(2):
        h.proc.send_signal(signal.SIGHUP)
        assert h.ask("fred Password") == "ERR"
    deny.rmdir()
    deny.write_text("other\n")
    h.proc.send_signal(signal.SIGHUP)
    assert h.ask("fred Password") == "OK"


def test_ntdombasic_tries_backup_then_next_server(domain, in_domain, controllers):
    refusing = controllers("127.0.0.8", setup=("error", 2, 2))
    h = ntdombasic(domain, in_domain,
                   "server 127.0.0.8 127.0.0.8 OTHER\n"
                   f"server 127.0.0.9 {SAMBA} WORKGROUP\n")  # nothing listens at .9
    assert h.ask("fred Password") == "OK"
    assert len(refusing.setups) == 1


def test_ntdombasic_sends_what_the_controller_asks_for_and_refuses_guests(domain, in_domain, controllers):
    dc = controllers("127.0.0.12")
    h = ntdombasic(domain, in_domain, "server 127.0.0.12 127.0.0.12 WORKGROUP\n")
    lm = lm_response("Password", ScriptedController.CHALLENGE)
    cases = [
        # (mode byte, setup answer, helper's answer, password field received)
        (3, "ok", "OK", lm),
        (1, "ok", "OK", b"Password"),  # the controller wants no encryption
        (3, "guest", "ERR", lm),       # any password passes as guest
    ]
    for mode, setup, expect, field in cases:
        dc.security_mode, dc.setup = mode, setup
        assert h.ask("fred Password") == expect, (mode, setup)
        sent = dc.setups[-1]
        assert sent[32] == 13
        length = struct.unpack_from("<H", sent, 33 + 14)[0]
        assert sent[33 + 28:33 + 28 + length] == field, (mode, setup)
        assert sent[33 + 28 + length:].startswith(b"fred\0")


def test_ntdombasic_configuration(domain):
    cases = [
        (None, ["OpenConfigFile: Failed to open /etc/quarn/dalvoric.conf.", "No such file or directory"]),
        ("bogus line\nserver\nserver a\nserver a b\ndenyusers\nallowusers\n",
         ["ProcessLine: Ignoring 'bogus' line.", "ProcessLine: 'server' missing PDC parameter.",
          "ProcessLine: 'server' missing BDC parameter.", "ProcessLine: 'server' missing domain parameter.",
          "ProcessLine: A 'denyusers' line needs a filename parameter.",
          "ProcessLine: An 'allowusers' line needs a filename parameter.",
          "OpenConfigFile: No servers set in /etc/quarn/dalvoric.conf. At least one is needed."]),
        ("server no-such-host.invalid 127.0.0.10 D\n" +
         "".join(f"server 127.0.0.{i} 127.0.0.{i} D\n" for i in range(10, 16)),
         ["AddServer: Ignoring '127.0.0.15' server line; too many servers.",
          "AddServer: Ignoring host 'no-such-host.invalid'. Cannot resolve its address."]),
    ]
    for config, messages in cases:
        if config is None:
            domain.remove_etc("quarn/dalvoric.conf")
        else:
            domain.write_etc("quarn/dalvoric.conf", config)
        before = len(domain.syslog())
        started = "too many" in messages[0]
        answers, _, status = run_batch(["ntdombasic"], ["fred Password"] if started else [], ns=domain)
        # Five servers, none there; or no start at all.
        assert (answers, status) == ((["ERR"], 0) if started else ([], 1)), config
        for m in messages:
            # The capture writes a line a moment after the helper sent it.
            log = domain.syslog_with(m)[before:]
            assert re.search(r"ntdombasic\[\d+\]: " + re.escape(m), log), (m, log)


def test_ntdombasic_answers_every_line_once(domain):
    domain.write_etc("quarn/dalvoric.conf", "server 127.0.0.9 127.0.0.9 WORKGROUP\n")  # nobody listens
    rng = random.Random(11)
    alphabet = bytes(range(1, 256)).replace(b"\n", b"")
    lines = [bytes(rng.choice(alphabet) for _ in range(rng.randint(0, 60))) for _ in range(300)]
    lines += [b"u" * 254, b"u" * 255, b"u p" + b"x" * 5000]
    before = len(domain.syslog())
    answers, _, status = run_batch(["ntdombasic"], lines, ns=domain)
    assert answers == ["ERR"] * len(lines)
    assert status == 0
    # The capture writes a line a moment after the helper sent it.
    log = domain.syslog_with("oversized message", count=domain.syslog()[:before].count("oversized message") + 2)
    assert log[before:].count("oversized message") == 2


# ---- both -----------------------------------------------------------------

def test_stopped_controller(domain, in_domain):
    dc = in_domain("ntlmdc", ["WORKGROUP\\" + SAMBA])
    _, ch, _ = yr(dc)
    basic = ntdombasic(domain, in_domain, f"server {SAMBA} {SAMBA} WORKGROUP\n")
    assert basic.ask("fred Password") == "OK"
    domain.smbd.stop()
    try:
        assert kk(dc, ch, "WORKGROUP", "fred", "Password") == "BH NetBios error!"
        assert basic.ask("fred Password") == "ERR"
        assert "Server error when checking fred." in domain.syslog_with("Server error when checking fred.")
    finally:
        domain.smbd.start()


def test_silent_controller_is_given_up_within_the_time_out(domain, in_domain, controllers):
    controllers("127.0.0.7", setup="hang")
    dc = in_domain("ntlmdc", ["WORKGROUP\\127.0.0.7"])
    _, ch, _ = yr(dc)
    basic = ntdombasic(domain, in_domain, "server 127.0.0.7 127.0.0.7 WORKGROUP\n")
    start = time.time()
    msg = type3("WORKGROUP", "fred", lm_response("Password", ch), nt_response("Password", ch))
    dc.send("KK " + b64(msg))
    basic.send("fred Password")
    assert dc.read_answer(timeout=40) == "BH Timeout during authentication"
    assert basic.read_answer(timeout=40) == "ERR"
    assert time.time() - start < 40
    assert re.fullmatch(r"ntlmdc\[\d+\]: Timeout during authentication\.\n", dc.stderr())
    # The session is gone: the next KK needs a new YR.
    assert kk(dc, ch, "WORKGROUP", "fred", "Password") == "NA Authentication failed"
