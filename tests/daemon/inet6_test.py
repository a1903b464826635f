#!/usr/bin/env python3
"""The IPv6 listeners on loopback: qvmail daemon (its address from the configuration file's
[daemon] section) and qvmail milter listening on inet6:PORT@[::1], reached by qvmail scan --daemon, qvmail status and a milter client over ::1
alone; an IPv6 address under inet: is refused with one line naming the inet6: form. Skipped
when the machine has no IPv6 loopback.

Environment: QV_TEST_BIN, the build's bin/ folder.
"""
import os
import pathlib
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "milter"))
from milter_client import MilterClient  # noqa: E402
from milter_process import MilterProcess, test_bin  # noqa: E402
from qvmail_runs import infected_message  # noqa: E402

QVMAIL = test_bin("qvmail")
CLEAN = (b"From: a@sender.test\r\nTo: user@test.example\r\nSubject: hello\r\n\r\n"
         b"nothing to see\r\n")


def free_port6():
    """A port free on ::1 just now, or None without an IPv6 loopback."""
    try:
        with socket.socket(socket.AF_INET6) as probe:
            probe.bind(("::1", 0))
            return probe.getsockname()[1]
    except OSError:
        return None


class Inet6Listeners(unittest.TestCase):
    def setUp(self):
        self.port = free_port6()
        if self.port is None:
            self.skipTest("no IPv6 loopback (::1) on this machine")
        self.address = f"inet6:{self.port}@[::1]"
        self.work = tempfile.mkdtemp(prefix="qv-inet6-")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)

    def start(self, *argv):
        service = MilterProcess([QVMAIL, *argv, "--allow-test-signatures"], None)
        service.start()
        self.addCleanup(service.stop)
        return service

    def test_the_daemon_serves_the_client_and_status_over_ipv6(self):
        # The address from the configuration file's [daemon] section; the milter's is not read.
        config = os.path.join(self.work, "qvmail.conf")
        with open(config, "w") as out:
            out.write("[milter]\nscan-socket = unix:%s/milter-scan.sock\n"
                      "[daemon]\nscan-socket = %s\n" % (self.work, self.address))
        daemon = self.start("daemon", "--config", config)
        self.assertIn(f"listening on {self.address}", daemon.log())
        clean = subprocess.run([QVMAIL, "scan", "--daemon", self.address], input=CLEAN,
                               capture_output=True, timeout=60)
        self.assertEqual(clean.returncode, 0, clean.stderr)
        self.assertIn(b"Subject: hello\r\n", clean.stdout)
        infected = subprocess.run([QVMAIL, "scan", "--daemon", f"inet6:{self.port}@::1"],
                                  input=infected_message(), capture_output=True, timeout=60)
        self.assertEqual(infected.returncode, 0, infected.stderr)
        self.assertIn(b"Subject: <Message is infected>:<invoice>\r\n", infected.stdout)
        answer = subprocess.run([QVMAIL, "status", self.address], capture_output=True,
                                text=True, timeout=60)
        self.assertEqual(answer.returncode, 0, answer.stderr)
        self.assertRegex(answer.stdout, r"messages clean 1\b")

    def test_the_milter_listens_on_ipv6(self):
        self.start("milter", "--socket", self.address, "--on-infected", "reject")
        client = MilterClient(("::1", self.port))
        self.addCleanup(client.close)
        client.message([(b"Subject", b"invoice")], infected_message().split(b"\r\n\r\n", 1)[1])
        kind, _ = client.eom()
        self.assertIn(kind, (b"r", b"y"), client.final_data)

    def test_an_ipv6_address_under_inet_is_refused_naming_the_inet6_form(self):
        for argv in (["daemon", "--scan-socket", f"inet:{self.port}@[::1]"],
                     ["milter", "--socket", f"inet:{self.port}@::1"],
                     ["status", f"inet:{self.port}@[::1]"]):
            with self.subTest(argv=argv):
                done = subprocess.run([QVMAIL, *argv], capture_output=True, text=True,
                                      timeout=60)
                self.assertEqual(done.returncode, 2, done.stderr)
                lines = done.stderr.strip().splitlines()
                self.assertEqual(len(lines), 1, done.stderr)
                self.assertIn(f"inet6:{self.port}@[::1]", lines[0])


if __name__ == "__main__":
    unittest.main()
