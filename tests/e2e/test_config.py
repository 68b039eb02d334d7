"""The configuration reader as the server uses it: -k parse, Bungled lines,
line ends, secrets kept out of the logs, and a reconfigure that re-reads."""

import os
import re
import signal
import subprocess

import pytest

from conftest import OPEN_PROXY, SERVER_ENV, split_reply


def write_raw(q, text):
    with open(q.conf, "wb") as f:
        f.write(text)


def test_parse_counts_unknown_and_wrongly_cased_directives(quarn_factory):
    q = quarn_factory()
    assert q.run("-k", "parse").returncode == 0
    q.add_config("Cache_mem 8 MB", "udp_port 3999", "  # indented comment", "CacheMgr_Passwd hunter3 all")
    r = q.run("-k", "parse")
    assert r.returncode == 3
    assert "unrecognized: 'Cache_mem 8 MB'" in r.stderr
    assert "unrecognized: '  # indented comment'" in r.stderr
    # The password of a line that only its case keeps from being read.
    assert "unrecognized: 'CacheMgr_Passwd XXXXXXXXXX all'" in r.stderr
    assert "hunter3" not in r.stderr


def test_bungled_line_is_fatal_with_status_1(quarn_factory):
    q = quarn_factory(config=["cache_mem 8 MB", "maximum_object_size 0.5 bytes"])
    n = len(q.base_config()) + 2
    r = q.run("-k", "parse")
    assert r.returncode == 1
    assert f"FATAL: Bungled {q.conf} line {n}: maximum_object_size 0.5 bytes\n" in r.stderr


@pytest.mark.parametrize("line, message", [
    ("append_domain example.com", "FATAL: append_domain must begin with a '.'"),
    ("error_directory /nonexistent/errors", "FATAL: Error Directory /nonexistent/errors: No such file"),
])
def test_parse_ends_with_status_1_when_a_check_after_reading_fails(quarn_factory, line, message):
    q = quarn_factory(config=[line])
    r = q.run("-k", "parse")
    assert r.returncode == 1, r.stderr  # not SIGABRT and a core file
    assert message in r.stderr


def test_messages_about_a_line_name_its_file_and_line(quarn_factory):
    q = quarn_factory(config=["bogus_directive 1", "acl odd src 10.0.0.0/33", "memory_pools yes"])
    n = len(q.base_config())
    r = q.run("-k", "parse")
    assert r.returncode == 1, r.stderr
    assert f"parseConfigFile: line {n + 1} unrecognized: 'bogus_directive 1' ({q.conf} line {n + 1})\n" in r.stderr
    assert re.search(r"aclParseIpData: Ignoring invalid IP acl entry: unknown netmask '33'\n"
                     rf"\S+ \S+\| quarn\.conf line {n + 2}: acl odd src 10\.0\.0\.0/33\n", r.stderr), r.stderr
    assert f"WARNING: {q.conf} line {n + 3}: 'yes' is not on or off; taken as off\n" in r.stderr


def test_a_bungled_line_is_followed_by_why(quarn_factory):
    q = quarn_factory(config=["cache_mem eight"])
    n = len(q.base_config()) + 1
    r = q.run("-k", "parse")
    assert r.returncode == 1
    assert f"FATAL: Bungled {q.conf} line {n}: cache_mem eight\ncache_mem: 'eight' is not a number\n" in r.stderr


def test_bungled_line_masks_peer_login(quarn_factory):
    q = quarn_factory(config=["cache_peer p.test parent 3128 3130 login=joe:hunter2 bogus"])
    r = q.run("-k", "parse")
    assert r.returncode == 1
    assert "login=XXXXXXXXXX bogus" in r.stderr
    assert "hunter2" not in r.stderr


def test_crlf_file_starts_like_lf_file(quarn_factory):
    q = quarn_factory(config=["cache_mem 16 MB", "dns_nameservers 127.0.0.1"])
    with open(q.conf, "rb") as f:
        text = f.read()
    write_raw(q, text.replace(b"\n", b"\r\n"))
    assert q.run("-k", "parse").returncode == 0
    q.start()
    with open(q.pid_file) as f:
        assert f.read() == f"{q.pid}\n"
    assert q.stop() == 0


def test_reconfigure_with_a_bungled_line_ends_the_server(quarn_factory):
    q = quarn_factory()
    q.start()
    since = q.log_size()
    q.add_config("negative_ttl 1 furlong")
    q.signal(signal.SIGHUP)
    assert q.wait_exit() == 1
    assert f"FATAL: Bungled {q.conf} line" in q.read_log(since) + q.stderr()


def test_reconfigure_with_a_line_that_could_only_fail_later_keeps_the_running_configuration(quarn_factory):
    # Each of these once passed the reader and ended the server when it
    # started a pool or computed the CARP multipliers.
    q = quarn_factory(config=OPEN_PROXY)
    not_runnable = os.path.join(q.dir, "not-runnable")
    with open(not_runnable, "w") as f:
        f.write("#!/bin/sh\nexec cat\n")
    os.chmod(not_runnable, 0o644)
    q.start()
    kept = q.config_lines[:]
    for line, why in [
        ("cache_peer 127.0.0.11 parent 3128 0 carp-load-factor=1.5",
         "cache_peer: carp-load-factor '1.5' is not a number from 0 to 1"),
        ("cache_peer 127.0.0.11 parent 3128 0 carp-load-factor=0.3\n"
         "cache_peer 127.0.0.12 parent 3128 0 carp-load-factor=0.6",
         "cache_peer: the CARP load factors of the parents sum to 0.900, not 1"),
        ("external_acl_type e %SRC /bin/cat" + " x" * 63,
         "external_acl_type: the program is given 63 arguments; a helper takes at most 62"),
        (f"auth_param basic program {not_runnable}",
         f"auth_param: the program '{not_runnable}' cannot be run as nobody: Permission denied"),
    ]:
        q.config_lines = kept + ["visible_hostname changed.localdomain"]
        q.add_config(*line.split("\n"))
        n = len(q.base_config()) + len(q.config_lines)
        r = q.run("-k", "reconfigure")
        assert r.returncode == 1, r.stderr
        assert f"FATAL: Bungled {q.conf} line {n}: " in r.stderr and why in r.stderr, r.stderr
        # No signal was sent: a request served after it finds the running
        # configuration, and the server alive.
        status, fields, _ = split_reply(q.exchange(b"GET http://127.0.0.1:1/ HTTP/1.0\r\n\r\n"))
        assert status == 503 and "quarn-test.localdomain" in fields["x-cache"], fields
        assert q.running()
    assert "Reconfiguring" not in q.read_log()


# ---- a refused line at start: where it is told -----------------------------

BAD_PORT = "http_port 127.0.0.1:33128x"
BAD_PORT_WHY = "http_port: '127.0.0.1:33128x' is not a port number"


@pytest.mark.parametrize("log_exists", [True, False], ids=["log-exists", "no-log-yet"])
@pytest.mark.parametrize("above_cache_log", [False, True], ids=["below-cache_log", "above-cache_log"])
@pytest.mark.parametrize("daemon", [False, True], ids=["foreground", "daemon"])
def test_a_line_refused_at_start_is_told_on_the_terminal_and_in_the_files_cache_log(quarn_factory, daemon,
                                                                                      above_cache_log, log_exists):
    q = quarn_factory()
    if log_exists:
        q.start()
        assert q.stop() == 0
    since = q.log_size()
    if above_cache_log:
        # Read before the line that says where cache.log is.
        q.base = False
        q.config_lines = [BAD_PORT] + q.base_config()
        q.write_config()
        n = 1
    else:
        q.add_config(BAD_PORT)
        n = len(q.base_config()) + 1
    q.start(wait=False, daemon=daemon)
    assert q.wait_exit() == 1
    told = f"FATAL: Bungled {q.conf} line {n}: {BAD_PORT}\n{BAD_PORT_WHY}\n"
    assert told in q.stderr()
    if log_exists:
        assert told in q.read_log(since), q.read_log(since)
        assert os.stat(q.cache_log).st_uid != 0  # still the server's own
    else:
        # Never made by root: the server could not write it next time.
        assert not os.path.exists(q.cache_log)


@pytest.mark.parametrize("command", [("-k", "parse"), ("-k", "reconfigure"), ("-N", "-D")])
def test_a_refused_file_is_named_by_its_path_when_given_relative(quarn_factory, command):
    q = quarn_factory(config=OPEN_PROXY)
    if command[1] == "reconfigure":
        q.start()
    q.add_config("icp_port 3130x")
    n = len(q.base_config()) + len(q.config_lines)
    r = subprocess.run([q.binary, *command, "-f", "quarn.conf"], capture_output=True, text=True, timeout=60,
                       cwd=q.dir, env=SERVER_ENV)
    assert r.returncode == 1, r.stderr
    assert (f"FATAL: Bungled {q.conf} line {n}: icp_port 3130x\nicp_port: '3130x' is not a port number\n"
            in r.stderr), r.stderr
    if command[1] == "reconfigure":
        assert q.running() and "Reconfiguring" not in q.read_log()
