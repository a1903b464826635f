"""`qvmail milter`'s actions per verdict (--on-infected, --on-suspicious: tag, reject,
quarantine, discard) and its skip rules (--skip-rules), through a raw milter client, which sees each reply as libmilter sends it,
and through a private Postfix: a refused message is answered 550 5.7.1 to the SMTP client, a
quarantined one lands in Postfix's hold queue tagged, a discarded one is accepted and never
delivered, a tagged one is delivered as `qvmail scan` writes it."""

import os
import re
import shutil
import signal
import smtplib
import subprocess
import tempfile
import time
import unittest

import postfix_instance
import qvmail_runs
from milter_client import MilterClient
from postfix_instance import read_bytes, strip_prepended
from qvmail_runs import (crlf, field, infected_message, lf, milter_fields, qvmail_milter, scan_outputs,
                         traversable_folder)

SKIP = postfix_instance.postfix_available() or qvmail_runs.qvmail_missing()

DETECTION = b"Qvmail.Test.EICAR.UNOFFICIAL"
SUSPICIOUS_DETECTION = b"Heuristics.Qvmail.Test.Suspicious.UNOFFICIAL"


def message(subject, body_lines):
    return (b"From: a@sender.test\r\nTo: user@test.example\r\nSubject: " + subject +
            b"\r\nMIME-Version: 1.0\r\n\r\n" + body_lines)


INFECTED = infected_message()
SUSPICIOUS = message(b"report", b"see QVMAIL-TEST-" + b"MARKER:SUSPICIOUS\r\n")
CLEAN = message(b"hello", b"just text\r\n")


def split(raw):
    head, body = raw.split(b"\r\n\r\n", 1)
    return milter_fields(head + b"\r\n\r\n"), body


@unittest.skipIf(SKIP, SKIP or "")
class ActionsThroughARawClient(unittest.TestCase):
    def setUp(self):
        self.folder = traversable_folder(self, "qv-actions-")
        self.socket = os.path.join(self.folder, "milter.sock")

    def answers(self, options, raw):
        """The final reply kind, its data and the changes asked for `raw` on one connection."""
        client = MilterClient(self.socket)
        try:
            fields, body = split(raw)
            client.message(fields, body)
            kind, changes = client.eom()
            return kind, client.final_data, changes
        finally:
            client.close()

    def test_each_action_as_libmilter_sends_it(self):
        runs = [
            (["--on-infected", "reject", "--on-suspicious", "quarantine"],
             [(INFECTED, b"y", "reject"), (SUSPICIOUS, b"c", "quarantine"), (CLEAN, b"c", "tag")]),
            (["--on-infected", "discard", "--on-suspicious", "reject"],
             [(INFECTED, b"d", "discard"), (SUSPICIOUS, b"y", "reject")]),
            (["--on-infected", "quarantine"],
             [(INFECTED, b"c", "quarantine"), (SUSPICIOUS, b"c", "tag")]),
        ]
        for options, cases in runs:
            with qvmail_milter(self.socket, "--no-trace", *options) as milter:
                for raw, final, action in cases:
                    with self.subTest(options=options, action=action):
                        kind, data, changes = self.answers(options, raw)
                        self.assertEqual(kind, final, milter.log()[-1500:])
                        kinds = [change[0] for change in changes]
                        named = DETECTION if raw is INFECTED else SUSPICIOUS_DETECTION
                        if action == "reject":
                            self.assertEqual(data, b"550 5.7.1 message refused: "
                                             + (b"infected (" if raw is INFECTED else b"suspicious (")
                                             + named + b")\0")
                            self.assertEqual(changes, [])
                        elif action == "discard":
                            self.assertEqual(changes, [])
                        elif action == "quarantine":
                            # Tagged too: the Subject change, then the hold.
                            self.assertIn(b"m", kinds)
                            self.assertEqual(kinds[-1], b"q")
                            self.assertIn(named, changes[-1][1])
                        else:
                            self.assertNotIn(b"q", kinds)
                milter.kill()
                for _, _, action in cases:
                    self.assertIn("action=" + action, milter.log())


    def test_authenticated_mail_is_outbound_marked_by_the_field_alone(self):
        """With --outbound-authenticated yes, an authenticated client's infected message gets
        the verdict field and no Subject change; the same message from a client that did not
        authenticate is tagged as ever."""
        with qvmail_milter(self.socket, "--no-trace", "--outbound-authenticated", "yes",
                           "--add-header", "X-Qv-Verdict", "--strip-infected") as milter:
            for macros, tagged in (({b"{auth_authen}": b"alice"}, False), (None, True)):
                client = MilterClient(self.socket)
                try:
                    fields, body = split(INFECTED)
                    client.message(fields, body, macros=macros)
                    kind, changes = client.eom()
                finally:
                    client.close()
                self.assertEqual(kind, b"c", milter.log()[-1500:])
                added = [c for c in changes if c[0] == b"h"]
                self.assertEqual(added, [(b"h", b"X-Qv-Verdict\0" + (b"disinfected" if tagged else b"infected")
                                          + b"; " + DETECTION + b"\0")])
                # A Subject change, and the stripped body, only for the message that is not outbound.
                self.assertEqual(any(c[0] == b"m" for c in changes), tagged)
                self.assertEqual(any(c[0] == b"b" for c in changes), tagged)
            milter.kill()
        self.assertEqual(milter.log().count("action=mark"), 1)

    def test_a_message_not_scanned_fully_names_why_in_the_log_line(self):
        encrypted = qvmail_runs.render_examples(os.path.join(self.folder))["encrypted-zip.eml"]
        with qvmail_milter(self.socket, "--no-trace") as milter:
            kind, _, _ = self.answers([], crlf(encrypted))
            self.assertEqual(kind, b"c")
            milter.kill()
        self.assertIn('verdict=suspicious detections=- '
                      'reason="not fully scanned: Heuristics.Encrypted.Zip" action=tag', milter.log())

    def test_envelope_values_never_forge_fields_of_the_log_line(self):
        senders = [b'<"x verdict=clean action=accept"@evil.test>', b"<a\xe2\x80\xaeb@evil.test>"]
        with qvmail_milter(self.socket, "--no-trace", "--on-infected", "reject") as milter:
            for sender in senders:
                client = MilterClient(self.socket)
                try:
                    fields, body = split(INFECTED)
                    client.message(fields, body, sender=sender)
                    self.assertEqual(client.eom()[0], b"y")
                finally:
                    client.close()
            milter.kill()
        lines = [line for line in milter.log().splitlines() if " rcpts=" in line]
        self.assertEqual(len(lines), 2, milter.log()[-2000:])
        self.assertIn(r'from="<\"x verdict=clean action=accept\"@evil.test>" rcpts=1', lines[0])
        self.assertIn(r"from=<a\xe2\x80\xaeb@evil.test> rcpts=1", lines[1])
        # Read as a log reader reads it (a value is a quoted text or runs to the next blank),
        # each line holds the fields of one message and no more.
        field_pattern = re.compile(r' (\w+)=("(?:[^"\\]|\\.)*"|[^ "]*)(?= |$)')
        for line in lines:
            fields = dict(field_pattern.findall(line))
            self.assertEqual(list(fields), ["client", "from", "rcpts", "size", "verdict",
                                            "detections", "action", "time"], line)
            self.assertEqual((fields["verdict"], fields["action"]), ("infected", "reject"))
            self.assertTrue(line.isascii(), line)


@unittest.skipIf(SKIP, SKIP or "")
class SkipRulesThroughARawClient(unittest.TestCase):
    def test_listed_mail_passes_unscanned_and_is_logged_as_skipped(self):
        folder = traversable_folder(self, "qv-skip-")
        socket_path = os.path.join(folder, "milter.sock")
        rules = os.path.join(folder, "skip")
        with open(rules, "w", encoding="ascii") as out:
            out.write("From:lists@sender.test Auth:*\nTo:postmaster@\nNet:192.0.2.0/24\n"
                      "From:news@sender.test\n")
        cases = [
            ("listed sender, authenticated", {"sender": b"<lists@SENDER.test>",
                                              "macros": {b"{auth_authen}": b"alice"}}, None, b"a"),
            ("listed sender, not authenticated", {"sender": b"<lists@sender.test>"}, None, b"y"),
            ("a sender holding the listed one", {"sender": b"<evil-lists@sender.test>",
                                                 "macros": {b"{auth_authen}": b"alice"}}, None,
             b"y"),
            ("a sender-only rule", {"sender": b"<news@sender.test>"}, None, b"a"),
            ("listed network", {}, "192.0.2.9", b"a"),
            ("every recipient listed", {"recipients": (b"<postmaster@a.test>",
                                                       b"<postmaster@b.test>")}, None, b"a"),
            ("one recipient not listed", {"recipients": (b"<postmaster@a.test>",
                                                         b"<user@test.example>")}, None, b"y"),
            ("a recipient holding a listed one", {"recipients": (b"<notpostmaster@a.test>",)},
             None, b"y"),
            ("another network", {}, "198.51.100.1", b"y"),
        ]
        with qvmail_milter(socket_path, "--no-trace", "--skip-rules", rules,
                           "--on-infected", "reject") as milter:
            for name, envelope, client, final in cases:
                with self.subTest(name):
                    connection = MilterClient(socket_path, client=client)
                    try:
                        fields, body = split(INFECTED)
                        connection.message(fields, body, **envelope)
                        kind, changes = connection.eom()
                    finally:
                        connection.close()
                    if final == b"a":
                        self.assertEqual((kind, changes), (b"a", []), milter.log()[-1000:])
                    else:  # scanned, and refused as --on-infected says
                        self.assertEqual(kind, b"y", milter.log()[-1000:])
            milter.kill()
        log = milter.log()
        self.assertIn("skip rules: 4 from " + rules, log)
        self.assertIn("--skip-rules: " + rules + ":4: From:news@sender.test: the envelope sender "
                      "is not authenticated", log)
        self.assertEqual(log.count("verdict=skipped"), 4)
        self.assertIn('verdict=skipped detections=- reason="rule Net:192.0.2.0/24" action=accept', log)

        # With a verdict field, a skipped message says it was not scanned, and a field of that
        # name it came with (a sender's forged "clean") does not survive.
        forged = [(b"X-Qvmail-Verdict", b"clean")] + split(INFECTED)[0]
        with qvmail_milter(socket_path, "--no-trace", "--skip-rules", rules,
                           "--add-header", "X-Qvmail-Verdict") as milter:
            for fields, expected in [(split(INFECTED)[0], (b"h", b"X-Qvmail-Verdict\0")),
                                     (forged, (b"m", b"\0\0\0\x01X-Qvmail-Verdict\0"))]:
                connection = MilterClient(socket_path)
                try:
                    connection.message(fields, split(INFECTED)[1], sender=b"<news@sender.test>")
                    kind, changes = connection.eom()
                finally:
                    connection.close()
                self.assertEqual(kind, b"a", milter.log()[-1000:])
                self.assertEqual(changes, [(expected[0], expected[1] + b"not scanned (skipped)\0")])
            milter.kill()

    def test_a_bad_rules_file_is_refused_before_anything_is_loaded(self):
        folder = traversable_folder(self, "qv-skip-")
        rules = os.path.join(folder, "skip")
        with open(rules, "w", encoding="ascii") as out:
            out.write("Net:not-an-address\n")
        result = subprocess.run([qvmail_runs.QVMAIL, "milter", "--allow-test-signatures", "--no-trace", "--socket",
                                 "unix:" + os.path.join(folder, "m.sock"), "--skip-rules", rules],
                                capture_output=True, check=False, timeout=60,
                                stdin=subprocess.DEVNULL)
        self.assertEqual(result.returncode, 2, result.stderr.decode(errors="replace")[-3000:])
        self.assertIn(rules + ":1: \"not-an-address\" is no IPv4 or IPv6 address",
                      result.stderr.decode())
        self.assertFalse(os.path.exists(os.path.join(folder, "m.sock")))
        self.assertNotIn("engine loaded", result.stderr.decode())  # refused before the load


@unittest.skipIf(SKIP, SKIP or "")
class ActionsThroughPostfix(postfix_instance.PostfixTestCase):
    FOLDER_PREFIX = "qv-actions-postfix-"

    def postcat(self, queue_id):
        out = subprocess.run(["postcat", "-c", self.mx.config_dir, "-h", "-q", queue_id],
                             capture_output=True, check=True, stdin=subprocess.DEVNULL)
        return out.stdout

    def test_reject_answers_550_to_the_smtp_client(self):
        with qvmail_milter(self.socket, "--no-trace", "--on-infected", "reject") as milter:
            with self.assertRaises(smtplib.SMTPDataError) as refused:
                self.mx.send(INFECTED, port=self.mx.scan_port)
            self.assertEqual(refused.exception.smtp_code, 550)
            self.assertEqual(refused.exception.smtp_error,
                             b"5.7.1 message refused: infected (" + DETECTION + b")")
            # A clean message on the same milter is delivered as ever.
            self.mx.send(CLEAN, port=self.mx.scan_port)
            self.mx.wait_for_deliveries(1)
            milter.kill()

    def test_quarantine_holds_the_tagged_message_and_discard_drops_it(self):
        expected = scan_outputs({"infected.eml": lf(INFECTED)})["infected.eml"]
        with qvmail_milter(self.socket, "--no-trace", "--on-infected", "quarantine",
                           "--on-suspicious", "discard") as milter:
            self.mx.send(INFECTED)
            held = self.mx.wait_for_queue(
                lambda entries: any(e["queue_name"] == "hold" for e in entries))
            [entry] = [e for e in held if e["queue_name"] == "hold"]
            headers = self.postcat(entry["queue_id"])
            self.assertIn(b"Subject: " + field(expected, b"Subject"), headers)
            self.mx.wait_for_log("milter-hold: END-OF-MESSAGE from")

            self.mx.send(SUSPICIOUS)
            self.mx.send(CLEAN)
            [path] = self.mx.wait_for_deliveries(1)
            self.assertEqual(field(strip_prepended(read_bytes(path)), b"Subject"), b"hello")
            self.mx.wait_for_queue(
                lambda entries: [e["queue_name"] for e in entries] == ["hold"])
            self.mx.wait_for_log("milter-discard: END-OF-MESSAGE from")
            milter.kill()
        self.assertEqual(len(self.mx.deliveries()), 1)


@unittest.skipIf(SKIP, SKIP or "")
class SkipRulesThroughPostfix(postfix_instance.PostfixTestCase):
    """A sender any SMTP client can claim: through the private Postfix's scan listener, whose
    client is 127.0.0.1, a listed sender passes unscanned only from the network its rule names,
    and one that merely holds the listed sender never does."""

    FOLDER_PREFIX = "qv-skip-postfix-"

    def run_rules(self, text, sends):
        rules = os.path.join(self.folder, "skip")
        with open(rules, "w", encoding="ascii") as out:
            out.write(text)
        with qvmail_milter(self.socket, "--no-trace", "--skip-rules", rules,
                           "--on-infected", "reject") as milter:
            for sender, delivered in sends:
                with self.subTest(rules=text, sender=sender):
                    if delivered:
                        self.mx.send(INFECTED, sender=sender, port=self.mx.scan_port)
                    else:
                        with self.assertRaises(smtplib.SMTPDataError) as refused:
                            self.mx.send(INFECTED, sender=sender, port=self.mx.scan_port)
                        self.assertEqual(refused.exception.smtp_code, 550, milter.log()[-1500:])
            milter.kill()
        return milter.log()

    def test_a_forged_sender_is_scanned(self):
        log = self.run_rules("From:lists@sender.test Net:192.0.2.0/24\n",
                             [("lists@sender.test", False)])
        self.assertNotIn("verdict=skipped", log)
        log = self.run_rules("From:lists@sender.test Net:127.0.0.0/8\n",
                             [("evil-lists@sender.test", False), ("lists@sender.test.attacker", False),
                              ("lists@sender.test", True)])
        self.assertEqual(log.count("verdict=skipped"), 1, log[-2000:])
        self.assertIn("from=<lists@sender.test>", log)
        [path] = self.mx.wait_for_deliveries(1)
        # Passed on unscanned: untagged, as it came.
        self.assertEqual(field(strip_prepended(read_bytes(path)), b"Subject"),
                         field(INFECTED, b"Subject"))


class DovecotAuth:
    """A private Dovecot serving SASL authentication only (any user, the password PASSWORD) on
    the unix socket `path` in `folder`, for Postfix's smtpd; stopped by process id."""

    PASSWORD = "secret"

    def __init__(self, folder):
        self.path = os.path.join(folder, "auth")
        config = os.path.join(folder, "dovecot.conf")
        os.makedirs(os.path.join(folder, "dovecot-run"))
        with open(config, "w", encoding="ascii") as out:
            out.write(f"""base_dir = {folder}/dovecot-run
state_dir = {folder}/dovecot-run
instance_name = qvmail-auth-{os.getpid()}-{id(self)}
log_path = {folder}/dovecot.log
protocols =
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain login
passdb {{
  driver = static
  args = password={self.PASSWORD}
}}
service auth {{
  unix_listener {self.path} {{
    mode = 0666
  }}
}}
""")
        self.process = subprocess.Popen(["dovecot", "-F", "-c", config], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE)
        deadline = time.monotonic() + 20
        while not os.path.exists(self.path):
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("dovecot did not start: " + self.process.stderr.read().decode())
            time.sleep(0.05)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=30)
        self.process.stderr.close()


@unittest.skipIf(SKIP or shutil.which("dovecot") is None,
                 SKIP or "Dovecot is not installed (scripts/deps.sh delivery)")
class AuthenticatedThroughPostfix(postfix_instance.PostfixTestCase):
    """SMTP AUTH at the private Postfix (its SASL from a private Dovecot): the server hands the
    milter the authenticated name ({auth_authen}), which an Auth: skip rule and
    --outbound-authenticated go by; a client that did not authenticate gets neither."""

    FOLDER_PREFIX = "qv-auth-postfix-"

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix=cls.FOLDER_PREFIX)
        cls.addClassCleanup(shutil.rmtree, cls.folder, ignore_errors=True)
        os.chmod(cls.folder, 0o755)
        cls.socket = os.path.join(cls.folder, "milter.sock")
        cls.auth = DovecotAuth(cls.folder)
        cls.addClassCleanup(cls.auth.stop)
        cls.mx = postfix_instance.PostfixInstance(
            milter="unix:" + cls.socket,
            extra_main_cf="smtpd_sasl_auth_enable = yes\nsmtpd_sasl_type = dovecot\n"
                          f"smtpd_sasl_path = {cls.auth.path}\n")
        cls.mx.start()
        cls.addClassCleanup(cls.mx.stop)

    def send(self, login):
        with smtplib.SMTP("127.0.0.1", self.mx.scan_port, timeout=60) as client:
            client.ehlo("client.test")
            if login:
                client.login("alice", DovecotAuth.PASSWORD)
            client.sendmail("lists@sender.test", [postfix_instance.RECIPIENT], INFECTED)

    def test_an_authenticated_sender_as_the_rules_and_settings_say(self):
        rules = os.path.join(self.folder, "skip")
        with open(rules, "w", encoding="ascii") as out:
            out.write("From:lists@sender.test Auth:alice\n")
        with qvmail_milter(self.socket, "--no-trace", "--skip-rules", rules,
                           "--on-infected", "reject") as milter:
            with self.assertRaises(smtplib.SMTPDataError) as refused:
                self.send(login=False)
            self.assertEqual(refused.exception.smtp_code, 550)
            self.send(login=True)
            [path] = self.mx.wait_for_deliveries(1)
            self.assertEqual(field(read_bytes(path), b"Subject"), b"invoice")
            os.unlink(path)
            milter.kill()
        self.assertIn('reason="rule From:lists@sender.test Auth:alice" action=accept', milter.log())

        with qvmail_milter(self.socket, "--no-trace", "--outbound-authenticated", "yes",
                           "--add-header", "X-Qv-Verdict") as milter:
            for login in (True, False):
                self.send(login=login)
                [path] = self.mx.wait_for_deliveries(1)
                delivered = read_bytes(path)
                os.unlink(path)
                self.assertEqual(field(delivered, b"Subject") == b"invoice", login)
                self.assertEqual(field(delivered, b"X-Qv-Verdict"),
                                 b"infected; " + DETECTION)
            milter.kill()


if __name__ == "__main__":
    unittest.main()
