"""The SNMP message library against real SNMP clients.

A small agent built over the library (snmp/snmp_responder.cc) serves a fixed
table on a loopback port; Debian's snmpget, snmpgetnext, snmpbulkget and
snmpset talk to it in versions 1 and 2c, and must print the values it
encoded. Numeric identifiers only, and no MIB files: nothing is looked up.
"""

import os
import subprocess
import tempfile

import pytest

from conftest import BUILD_DIR
from waiting import wait_until

RESPONDER = os.path.join(BUILD_DIR, "snmp", "snmp_responder")
E = ".1.3.6.1.4.1.54321.1"
SYS_DESCR = ".1.3.6.1.2.1.1.1.0"
SYS_UPTIME = ".1.3.6.1.2.1.1.3.0"
UNKNOWN = ".1.3.6.1.9.9"


class Responder:
    def __init__(self, workdir):
        self.log_path = os.path.join(workdir, "responder.log")
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen([RESPONDER], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log,
                                     text=True)
        line = self.proc.stdout.readline()
        assert line.startswith("port "), line
        self.port = int(line.split()[1])
        # The tools keep state and read configuration files: give them an
        # empty place of their own.
        self.env = dict(os.environ, SNMPCONFPATH=workdir, SNMP_PERSISTENT_DIR=workdir, MIBS="", MIBDIRS=workdir)

    def run(self, tool, version, *oids, community="public", options=(), timeout=10):
        """The tool's run; it waits timeout seconds for an answer, which a
        busy machine may be slow to give."""
        cmd = [tool, "-v", version, "-c", community, "-m", "", "-On", "-t", str(timeout), "-r", "0", *options,
               f"127.0.0.1:{self.port}", *oids]
        return subprocess.run(cmd, capture_output=True, text=True, timeout=30, env=self.env)

    def lines(self):
        with open(self.log_path) as f:
            return f.read().splitlines()

    def stop(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


@pytest.fixture
def responder():
    with tempfile.TemporaryDirectory(prefix="quarn-snmp-") as d:
        r = Responder(d)
        yield r
        r.stop()
        print("----- responder -----\n" + "\n".join(r.lines()))


TABLE = [
    (SYS_DESCR, 'STRING: "Quarn SNMP test responder"'),
    (SYS_UPTIME, "Timeticks: (4242) 0:00:42.42"),
    (f"{E}.1.0", "INTEGER: -17"),
    (f"{E}.2.0", "Counter32: 4294967295"),
    (f"{E}.3.0", "Gauge32: 7"),
    (f"{E}.4.0", "IpAddress: 127.0.0.9"),
    (f"{E}.5.0", "OID: .1.3.6.1.4.1.54321"),
]


@pytest.mark.parametrize("version", ["1", "2c"])
def test_get_prints_every_value_the_responder_encoded(responder, version):
    r = responder.run("snmpget", version, *[oid for oid, _ in TABLE])
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [f"{oid} = {value}" for oid, value in TABLE]
    assert f"version={0 if version == '1' else 1} errstat=0 community length=6" in responder.lines()[-1]


def test_get_of_an_unknown_object_in_2c_is_no_such_object(responder):
    r = responder.run("snmpget", "2c", SYS_UPTIME, UNKNOWN)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [
        f"{SYS_UPTIME} = Timeticks: (4242) 0:00:42.42",
        f"{UNKNOWN} = No Such Object available on this agent at this OID",
    ]


def test_get_of_an_unknown_object_in_1_is_an_error_answer(responder):
    # -Cf: show the error answer as it came, without asking again.
    r = responder.run("snmpget", "1", SYS_UPTIME, UNKNOWN, options=["-Cf"])
    assert "Reason: (noSuchName) There is no such variable name in this MIB." in r.stderr
    assert f"Failed object: {UNKNOWN}" in r.stderr
    assert "errstat=2" in responder.lines()[-1]


@pytest.mark.parametrize("version", ["1", "2c"])
def test_getnext_walks_to_the_following_objects(responder, version):
    r = responder.run("snmpgetnext", version, SYS_DESCR, f"{E}.3")
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [f"{SYS_UPTIME} = Timeticks: (4242) 0:00:42.42", f"{E}.3.0 = Gauge32: 7"]


def test_getnext_past_the_last_object(responder):
    r = responder.run("snmpgetnext", "2c", f"{E}.5.0")
    assert r.stdout.splitlines() == [
        f"{E}.5.0 = No more variables left in this MIB View (It is past the end of the MIB tree)"]
    r = responder.run("snmpgetnext", "1", f"{E}.5.0")
    assert "Reason: (noSuchName) There is no such variable name in this MIB." in r.stderr


def test_getbulk_is_answered_like_getnext(responder):
    # One answer per requested binding, whatever the repetitions asked.
    r = responder.run("snmpbulkget", "2c", SYS_DESCR, f"{E}.1.0", options=["-Cn1", "-Cr5"])
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [f"{SYS_UPTIME} = Timeticks: (4242) 0:00:42.42",
                                     f"{E}.2.0 = Counter32: 4294967295"]


def test_set_is_refused_and_not_answered(responder):
    r = responder.run("snmpset", "2c", f"{E}.1.0", "i", "5", timeout=1)
    assert r.returncode != 0
    assert "Timeout" in r.stderr
    wait_until(lambda: "dropped: PDU Translation error (-8)" in responder.lines(), what="the set dropped")


def test_community_of_128_bytes_is_taken_and_129_dropped(responder):
    r = responder.run("snmpget", "2c", SYS_UPTIME, community="c" * 128)
    assert r.stdout.splitlines() == [f"{SYS_UPTIME} = Timeticks: (4242) 0:00:42.42"], r.stderr
    assert "community length=128" in responder.lines()[-1]
    r = responder.run("snmpget", "2c", SYS_UPTIME, community="c" * 129, timeout=1)
    assert "Timeout" in r.stderr
    assert wait_until(lambda: responder.lines()[-2:], until=lambda last: last[-1].startswith("dropped"),
                      what="the request dropped") == [
        "library(4): snmp_msg_Decode:Error decoding SNMP Messsage Header (Community)!",
        "dropped: Decoding ASN.1 Information (-7)",
    ]


def test_longest_name_of_large_subidentifiers_comes_back_whole(responder):
    # 64 subidentifiers, the last 58 above 2^28: five bytes each on the wire.
    name = ".1.3.6.1.4.1.4294967295." + ".".join(str(2**28 + i) for i in range(57))
    r = responder.run("snmpget", "2c", name)
    assert r.stdout.splitlines() == [f"{name} = No Such Object available on this agent at this OID"], r.stderr
    r = responder.run("snmpget", "1", name, options=["-Cf"])
    assert f"Failed object: {name}\n" in r.stderr
