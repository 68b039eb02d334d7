"""Name resolution at start-up: the DNS client's socket and server list, and
the start-up test of dns_testnames through the system resolver.

The system resolver reads /etc/resolv.conf, which on these machines points
off the machine; the tests that need it run the server in a private mount
namespace where that file names a dnsmasq of the test's own.
"""

import os
import shutil
import signal
import subprocess

import pytest

from waiting import wait_until


def own_address(n):
    """A loopback address for this test process only (port 53 is shared by
    every name server, and other test runs may be going on)."""
    pid = os.getpid()
    return f"127.{50 + n}.{(pid >> 8) & 255}.{pid & 255}"


class Dnsmasq:
    def __init__(self, workdir, address, *records):
        self.address = address
        self.log = os.path.join(workdir, "dnsmasq.log")
        cmd = ["dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts", "--bind-interfaces",
               f"--listen-address={address}", "--port=53", "--local=/test/", "--log-queries",
               f"--log-facility={self.log}", "--pid-file=", "--user=root", "--group=root", *records]
        self.proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        # It cannot tell when it is ready: ready once it answers.
        def answers():
            assert self.proc.poll() is None, f"dnsmasq exited ({self.proc.returncode})"
            return subprocess.run(["dig", "+short", "+time=1", "+tries=1", f"@{address}", "ready.test"],
                                  capture_output=True, text=True).returncode == 0
        try:
            wait_until(answers, interval=0.1, what=f"dnsmasq to answer on {address}")
        except AssertionError:
            self.proc.kill()
            self.proc.wait()
            raise

    def queries(self, name):
        with open(self.log) as f:
            return f.read().count(f"] {name} from ")

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=10)


@pytest.fixture
def dnsmasq(scratch):
    d = Dnsmasq(scratch, own_address(0), "--host-record=www.start.test,127.0.0.1")
    yield d
    d.stop()


def in_private_resolver(q, scratch, nameserver):
    """Makes q run in a mount namespace whose /etc/resolv.conf names nameserver."""
    resolv = os.path.join(scratch, "resolv.conf")
    with open(resolv, "w") as f:
        f.write(f"nameserver {nameserver}\noptions timeout:1 attempts:1\n")
    os.chmod(resolv, 0o644)
    wrapper = os.path.join(scratch, "quarn-private-resolver")
    with open(wrapper, "w") as f:
        f.write("#!/bin/sh\n"
                f"exec unshare -m sh -c 'mount --bind {resolv} /etc/resolv.conf && exec \"$0\" \"$@\"' "
                f"{q.binary} \"$@\"\n")
    os.chmod(wrapper, 0o755)
    q.binary = wrapper


def test_client_socket_and_server_list(quarn_factory):
    q = quarn_factory(config=["dns_nameservers 0.0.0.0 127.0.0.1 dns.example"])
    q.start()
    log = q.read_log()
    assert "DNS Socket created at 0.0.0.0, port " in log
    assert "Adding nameserver 0.0.0.0 from quarn.conf" in log
    assert "WARNING: Quarn does not accept 0.0.0.0 in DNS server specifications." in log
    assert "WARNING: rejecting 'dns.example' as a name server, because it is not a numeric IP address" in log
    assert "from /etc/resolv.conf" not in log
    # A reconfiguration builds the socket and the list afresh.
    offset = q.log_size()
    q.signal(signal.SIGHUP)
    q.wait_for_log("Ready to serve requests.", since=offset)
    assert q.read_log(offset).count("Adding nameserver 127.0.0.1 from quarn.conf") == 1
    assert q.stop() == 0


def test_startup_dns_test_passes_at_the_first_name_that_resolves(quarn_factory, scratch, dnsmasq):
    q = quarn_factory(config=[f"dns_nameservers {dnsmasq.address}",
                              "dns_testnames nowhere.test www.start.test never.test"])
    in_private_resolver(q, scratch, dnsmasq.address)
    q.start("-N")
    log = q.read_log()
    assert "Performing DNS Tests..." in log
    assert "Successful DNS name lookup tests..." in log
    assert dnsmasq.queries("never.test") == 0
    assert q.stop() == 0


def test_startup_dns_test_failure_is_fatal(quarn_factory, scratch, dnsmasq):
    q = quarn_factory(config=[f"dns_nameservers {dnsmasq.address}", "dns_testnames nowhere.test nothing.test"])
    in_private_resolver(q, scratch, dnsmasq.address)
    q.start("-N", wait=False)
    assert q.wait_exit(30) != 0
    assert "ipcache_init: DNS name lookup tests failed." in q.read_log()
    assert dnsmasq.queries("nothing.test") >= 1


def test_startup_dns_test_skipped_with_D(quarn_factory):
    q = quarn_factory(config=["dns_nameservers 127.0.0.1", "dns_testnames nowhere.test"])
    q.start("-N", "-D")
    assert "Performing DNS Tests..." not in q.read_log()
    assert q.stop() == 0
