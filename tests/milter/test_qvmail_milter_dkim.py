"""`qvmail milter` and DKIM, through the private Postfix, with a real signer and verifier
(python3-dkim: `dkimsign`, and the verifier `dkimverify` runs, given the test's key in place of
a DNS lookup). Signatures use simple canonicalisation of the header and the body, so that a
field re-serialised by one blank breaks them.

- A signed clean message with --add-header is delivered with the verdict field added and every
  other field as it came, and its signature verifies; so does one whose fields are written
  oddly (folded with a tab, two blanks after the colon, a name in lower case).
- A signed infected message tagged in its Subject no longer verifies: what the documents warns of.
- Outbound mail (--outbound-networks, here the test's own 127.0.0.0/8) is scanned but never
  tagged: an infected signed message is delivered marked by the verdict field alone, Subject
  and body as they came (even with --strip-infected), and still verifies; with
  `--on-outbound reject` it is refused 550 5.7.1."""

import base64
import os
import shutil
import smtplib
import subprocess
import unittest

import postfix_instance
import qvmail_runs
from postfix_instance import read_bytes, strip_prepended
from qvmail_runs import field, infected_message, milter_fields, qvmail_milter

DKIM_PYTHON = "/usr/bin/python3"  # the interpreter python3-dkim is installed for

# dkimpy's own verifier, as dkimverify runs it, with the selector's key record given in place
# of DNS. Exit 0 when the first signature verifies.
VERIFY = """
import os, sys, dkim
record = os.environ["DKIM_RECORD"].encode()
sys.exit(0 if dkim.verify(sys.stdin.buffer.read(), dnsfunc=lambda name, timeout=5: record) else 1)
"""


def dkim_missing():
    if shutil.which("dkimsign") is None or shutil.which("openssl") is None:
        return "python3-dkim's dkimsign or openssl is not installed (scripts/deps.sh milter)"
    probe = subprocess.run([DKIM_PYTHON, "-c", "import dkim"], capture_output=True, check=False)
    return "python3-dkim is not installed (scripts/deps.sh milter)" if probe.returncode else None


SKIP = (postfix_instance.postfix_available() or qvmail_runs.qvmail_missing() or dkim_missing())

CLEAN = (b"From: a@sender.test\r\nTo: user@test.example,\r\n\tother@test.example\r\n"
         b"subject:  hello there\r\nDate: Mon, 4 Jan 2027 10:00:00 +0000\r\n"
         b"Message-ID: <1@sender.test>\r\nMIME-Version: 1.0\r\n\r\njust text\r\n")
VERDICT = b"X-Qv-Verdict"


def crlf(raw):
    return raw.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")


@unittest.skipIf(SKIP, SKIP or "")
class DkimThroughPostfix(postfix_instance.PostfixTestCase):
    FOLDER_PREFIX = "qv-dkim-"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.key = os.path.join(cls.folder, "dkim.pem")
        subprocess.run(["openssl", "genrsa", "-out", cls.key, "2048"], check=True,
                       capture_output=True)
        public = subprocess.run(["openssl", "rsa", "-in", cls.key, "-pubout", "-outform", "DER"],
                                check=True, capture_output=True).stdout
        cls.record = "v=DKIM1; k=rsa; p=" + base64.b64encode(public).decode()

    def sign(self, raw):
        return subprocess.run(["dkimsign", "--hcanon", "simple", "--bcanon", "simple", "sel",
                               "sender.test", self.key], input=raw, capture_output=True,
                              check=True).stdout

    def verifies(self, raw):
        result = subprocess.run([DKIM_PYTHON, "-c", VERIFY], input=crlf(raw), capture_output=True,
                                env={**os.environ, "DKIM_RECORD": self.record}, check=False)
        return result.returncode == 0

    def through(self, raw, *options):
        """`raw` through Postfix and a milter with `options`; the delivered message."""
        with qvmail_milter(self.socket, "--no-trace", "--add-header", VERDICT.decode(),
                           *options) as milter:
            self.mx.send(raw)
            [path] = self.mx.wait_for_deliveries(1)
            milter.kill()
        delivered = read_bytes(path)
        os.unlink(path)
        return delivered, milter.log()

    def test_a_signed_clean_message_still_verifies_with_the_verdict_field(self):
        signed = self.sign(CLEAN)
        self.assertTrue(self.verifies(signed))
        delivered, _ = self.through(signed)
        self.assertEqual(field(delivered, VERDICT), b"clean")
        self.assertTrue(self.verifies(delivered), delivered)
        # Every field but ours exactly as signed (Postfix's own lines on top aside).
        without_ours = [f for f in milter_fields(strip_prepended(delivered))
                        if f[0].lower() != VERDICT.lower()]
        self.assertEqual(without_ours, milter_fields(crlf(signed).replace(b"\r\n", b"\n")))

    def test_a_subject_tag_breaks_the_signature(self):
        delivered, _ = self.through(self.sign(infected_message()))
        self.assertTrue(field(delivered, b"Subject").startswith(b"<Message is infected>"))
        self.assertFalse(self.verifies(delivered))

    def test_outbound_mail_is_marked_by_the_field_alone_and_still_verifies(self):
        signed = self.sign(infected_message())
        for options in (["--outbound-networks", "192.0.2.0/24, 127.0.0.0/8"],
                        ["--outbound-networks", "127.0.0.0/8", "--strip-infected"]):
            with self.subTest(options=options):
                delivered, log = self.through(signed, *options)
                self.assertEqual(field(delivered, VERDICT), b"infected; Qvmail.Test.EICAR.UNOFFICIAL")
                self.assertEqual(field(delivered, b"Subject"), b"invoice")
                self.assertTrue(self.verifies(delivered), delivered)
                self.assertIn("verdict=infected detections=Qvmail.Test.EICAR.UNOFFICIAL "
                              "action=mark", log)

    def test_outbound_mail_refused_as_the_admin_chooses(self):
        with qvmail_milter(self.socket, "--no-trace", "--outbound-networks", "127.0.0.0/8",
                           "--on-outbound", "reject") as milter:
            with self.assertRaises(smtplib.SMTPDataError) as refused:
                self.mx.send(self.sign(infected_message()), port=self.mx.scan_port)
            self.assertEqual(refused.exception.smtp_code, 550, milter.log()[-1500:])
            self.assertIn(b"infected (Qvmail.Test.EICAR.UNOFFICIAL)", refused.exception.smtp_error)
            milter.kill()


if __name__ == "__main__":
    unittest.main()
