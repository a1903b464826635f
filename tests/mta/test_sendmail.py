"""`qvmail milter` under a real Sendmail 8.17 (Debian's binaries, unpacked privately), with the
documents' sendmail.mc line and milter command copied as they stand: every example message sent by
SMTP is delivered as `qvmail scan` writes it (but for Sendmail's Received field); with the milter
down, or its socket's folder writable by the group, Sendmail answers 451 and keeps nothing, and
the message sent again after that is delivered once; `sendmail -bs` and the submission port are
scanned, `-bm` is not; Sendmail listens on its two loopback ports and nowhere else."""

import os
import shutil
import smtplib
import unittest

import mta_case  # first: it puts the helper folders on the import path
import mta_packages
from milter_process import MilterProcess
from mta_case import CASE, DOCS_ROOT, VERDICT_FIELD
from postfix_instance import free_port
from qvmail_runs import QVMAIL, scan_outputs
from readme_blocks import document_block
from sendmail_instance import SendmailInstance, readme_command

SOCKET = "/run/qvmail/milter.sock"

SKIP = (mta_case.skip_reason(mta_packages.SENDMAIL)
        or (shutil.which("m4") is None and "m4 is missing"))


@unittest.skipIf(SKIP, SKIP or "")
class QvmailMilterWithSendmail(mta_case.PrivateServerCase):

    work_prefix = "qv-sendmail-"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.milter_line = document_block(DOCS_ROOT, "command", "sendmail").strip()
        cls.sendmail = SendmailInstance(cls.host, os.path.join(cls.work, "sendmail"), free_port(),
                                        free_port(), document_block(DOCS_ROOT, "config", "sendmail"))
        cls.sendmail.start()
        cls.set_socket_folder(0o750)

    @classmethod
    def set_socket_folder(cls, mode):
        """The socket's folder with `mode`, owned by a user other than root, as the service's
        folder is owned by its user."""
        folder = os.path.dirname(SOCKET)
        cls.host.run(["install", "-d", "-o", "mail", "-g", "mail", folder], check=True)
        cls.host.run(["chmod", "%o" % mode, folder], check=True)

    def tearDown(self):
        self.set_socket_folder(0o750)
        for path in self.sendmail.deliveries():
            os.unlink(path)
        for name in os.listdir(self.sendmail.queue_dir):
            os.unlink(os.path.join(self.sendmail.queue_dir, name))

    def milter(self, *options):
        """The documents' milter command line (qvmail being the built one) with `options`, run in
        the private host, where /run/qvmail is the service's folder."""
        argv = readme_command(self.milter_line, QVMAIL) + ["--allow-test-signatures", *options]
        milter = MilterProcess(self.host.command(argv), SOCKET)
        self.addCleanup(milter.kill)
        return milter

    def assert_refused_with_451(self, raw, logged):
        """Sending `raw` is answered 451 4.3.2 at MAIL FROM, Sendmail's log gains `logged`, and
        nothing is queued or delivered."""
        earlier = len(self.host.syslog_lines())
        with self.assertRaises(smtplib.SMTPSenderRefused) as refused:
            self.sendmail.send(raw)
        self.assertEqual(refused.exception.smtp_code, 451)
        self.assertIn(b"4.3.2", refused.exception.smtp_error)
        self.assertEqual(self.sendmail.queued(), [])
        self.assertEqual(self.sendmail.deliveries(), [])
        self.assertIn(logged, "\n".join(self.host.syslog_lines()[earlier:]))

    def test_every_example_delivered_as_qvmail_scan_writes_it(self):
        for options in ([], ["--strip-infected"]):
            options = ["--add-header", VERDICT_FIELD, *options]
            expected = scan_outputs(self.samples, *options)
            with self.milter(*options) as milter:
                for name, raw in self.samples.items():
                    with self.subTest(sample=name, options=options):
                        self.sendmail.send(raw)
                        self.assertEqual(self.sendmail.delivered_once(), expected[name],
                                         "milter log:\n" + milter.log()[-2000:]
                                         + "\n" + self.sendmail.log_tail())
                milter.kill()
            self.assertEqual(milter.log().count("verdict="), len(self.samples))

    def test_milter_down_is_answered_451_and_the_message_sent_again_delivered_once(self):
        raw = self.samples[CASE]
        expected = scan_outputs({CASE: raw})[CASE]
        milter = self.milter()
        self.host.run(["rm", "-f", SOCKET], check=True)  # what an earlier test's milter left
        for state, logged in (("never started", "milter.sock unsafe"),
                              ("killed, its socket left behind",
                               "Connection refused by " + SOCKET)):
            with self.subTest(state):
                self.assert_refused_with_451(raw, logged)
                milter.start()
                self.sendmail.send(raw)
                self.assertEqual(self.sendmail.delivered_once(), expected)
                milter.kill()
        self.assertEqual(self.sendmail.deliveries(), [])

    def test_socket_folder_writable_by_the_group_is_refused(self):
        raw = self.samples[CASE]
        with self.milter():
            self.set_socket_folder(0o770)
            self.assert_refused_with_451(raw, "milter.sock unsafe")
            self.set_socket_folder(0o750)
            self.sendmail.send(raw)
            self.assertIn(b"<Message is infected>", self.sendmail.delivered_once())

    def test_submission_by_bs_and_the_submission_port_is_scanned_and_by_bm_is_not(self):
        raw = self.samples[CASE]
        expected = scan_outputs({CASE: raw})[CASE]
        with self.milter():
            for mode, wanted in (("-bs", expected), ("-bm", raw)):
                with self.subTest(mode):
                    status, answer = self.sendmail.submit(mode, raw)
                    self.assertEqual(status, 0, answer)
                    self.assertEqual(self.sendmail.delivered_once(), wanted,
                                     self.sendmail.log_tail())
            with self.subTest("the message submission agent's port"):
                self.sendmail.send(raw, port=self.sendmail.msa_port)
                self.assertEqual(self.sendmail.delivered_once(), expected,
                                 self.sendmail.log_tail())

    def test_listens_only_on_its_own_loopback_ports(self):
        """Nothing on a fixed port (Sendmail's default submission agent takes 587 of every
        address), so that two runs of the suite at once do not meet."""
        self.assertEqual(self.sendmail.listening(),
                         {("127.0.0.1", self.sendmail.port), ("127.0.0.1", self.sendmail.msa_port)})


if __name__ == "__main__":
    unittest.main()
