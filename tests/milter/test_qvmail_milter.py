"""`qvmail milter` in a private Postfix: every example message, sent by SMTP, is delivered
exactly as `qvmail scan` writes it (identical but for the lines Postfix puts on top), with and
without --strip-infected; and under load, with the milter killed part-way and started again,
every message is delivered once, as `qvmail scan` writes it."""

import os
import smtplib
import time
import unittest

import postfix_instance
import qvmail_runs
from load_run import load_id, run_with_restart
from postfix_instance import read_bytes, strip_prepended
from qvmail_runs import crlf, lf, qvmail_milter, scan_outputs, smtp_samples
from test_qvmail_milter_service import slow_body

SKIP = postfix_instance.postfix_available() or qvmail_runs.qvmail_missing()

VERDICT_FIELD = "X-Qvmail-Verdict"

# An infected attachment for the load run; the EICAR string is assembled from pieces.
EICAR_BASE64 = __import__("base64").b64encode(
    b"".join([b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$", b"EICAR-STANDARD-",
              b"ANTIVIRUS-TEST-FILE!$H+H*"]))


def load_message(number, infected):
    head = (b"From: s@sender.test\r\nTo: user@test.example\r\nSubject: load %d\r\n"
            b"X-Load-Id: %d\r\nMIME-Version: 1.0\r\n" % (number, number))
    if not infected:
        return head + b"\r\nclean body %d\r\n" % number
    return (head + b"Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
            b"--b\r\nContent-Type: text/plain\r\n\r\nsee attached\r\n"
            b"--b\r\nContent-Type: application/octet-stream; name=\"eicar.com\"\r\n"
            b"Content-Transfer-Encoding: base64\r\n\r\n" + EICAR_BASE64 + b"\r\n--b--\r\n")


@unittest.skipIf(SKIP, SKIP or "")
class QvmailMilterWithPostfix(postfix_instance.PostfixTestCase):
    FOLDER_PREFIX = "qv-qvmail-milter-"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.samples = smtp_samples(os.path.join(cls.folder, "samples"))

    def test_every_example_delivered_as_qvmail_scan_writes_it(self):
        for options in ([], ["--strip-infected"]):
            options = ["--add-header", VERDICT_FIELD, *options]
            expected = scan_outputs(self.samples, *options)
            with qvmail_milter(self.socket, *options) as milter:
                for name, raw in self.samples.items():
                    with self.subTest(sample=name, options=options):
                        self.mx.send(crlf(raw))
                        [path] = self.mx.wait_for_deliveries(1)
                        delivered = strip_prepended(read_bytes(path))
                        os.unlink(path)
                        self.assertEqual(delivered, expected[name],
                                         "milter log:\n" + milter.log()[-2000:])
                milter.kill()
            self.assertEqual(milter.log().count("verdict="), len(self.samples))

    def test_under_load_every_message_delivered_once_as_qvmail_scan_writes_it(self):
        count = 240
        messages = [load_message(i, infected=i % 4 == 0) for i in range(count)]
        expected = scan_outputs({"%d.eml" % i: lf(raw) for i, raw in enumerate(messages)})
        with qvmail_milter(self.socket) as milter:
            paths = run_with_restart(self.mx, milter, messages, clients=6)
            milter.kill()
            postfix_log = self.mx.log_text()
        self.assertIn("451 4.7.1", postfix_log)  # some met the dead milter and came again
        delivered = {}
        for path in paths:
            raw = strip_prepended(read_bytes(path))
            number = int(load_id(raw))
            self.assertNotIn(number, delivered, "delivered twice")
            delivered[number] = raw
        self.assertEqual(sorted(delivered), list(range(count)))
        for number, raw in delivered.items():
            self.assertEqual(raw, expected["%d.eml" % number])
        self.assertIn(b"Subject: <Message is infected>", expected["0.eml"])

    def test_a_message_past_its_scan_deadline_is_refused_for_now_and_not_delivered(self):
        """A message built to be slow to scan (three zip attachments, each about a second of
        the engine's time), sent to Postfix's listener with a milter at --scan-deadline 1: the
        client is told 451 at the end of DATA, well before Postfix's own milter timeout, and
        nothing is delivered; the next message goes through."""
        raw = (b"From: s@sender.test\r\nTo: user@test.example\r\nSubject: slow\r\n"
               b"MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n" +
               slow_body(parts=3))
        with qvmail_milter(self.socket, "--no-trace", "--scan-deadline", "1") as milter:
            began = time.monotonic()
            # Straight to the scan listener, whose answer the client sees.
            with self.assertRaises(smtplib.SMTPDataError, msg=milter.log()) as refused:
                self.mx.send(raw, port=self.mx.scan_port)
            took = time.monotonic() - began
            self.assertEqual(refused.exception.smtp_code, 451, refused.exception)
            self.assertLess(took, 30, "the answer took %.1f s" % took)
            self.mx.send(load_message(1, infected=False))
            [path] = self.mx.wait_for_deliveries(1)
            os.unlink(path)
            log = milter.log()
            milter.kill()
        self.assertIn("not scanned in time: past the scan deadline of 1 s", log)
        self.assertIn("action=tempfail", log)


if __name__ == "__main__":
    unittest.main()
