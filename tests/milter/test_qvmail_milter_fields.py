"""`qvmail milter`'s header fields, with a raw protocol client (milter_client.py) as the mail
server: the changes the milter asks for, applied to the message as the server holds it, give
exactly what `qvmail scan` writes for the message the server would have passed on. The cases
are the fields a sender controls: a lone CR in a value, several Subject fields, forged verdict
fields, a message over the size limit, and header steps the server takes no reply to. Where a case hides a test file, the engine's own
mail reading (clamscan with the same signatures) and Python's `email` are asked too."""

import email
import email.policy
import os
import shutil
import subprocess
import tempfile
import unittest

import qvmail_runs
from milter_client import NR_HDR, MilterClient
from milter_process import test_bin
from qvmail_runs import qvmail_milter, scan_outputs
# The messages' pieces, and the message as the server writes it from the fields it holds (each
# "\n" of a value as CRLF, every CR as it is).
from test_qvmail_milter_protocol import EICAR, INFECTED_BODY, MULTIPART, rebuilt as written

SKIP = qvmail_runs.qvmail_missing()
if not SKIP and shutil.which("clamscan") is None:
    SKIP = "clamscan is not installed (scripts/deps.sh mail)"

SIGNATURES = os.path.join(os.path.dirname(test_bin("qvmail")), "..", "share", "qvmail",
                          "test-signatures")


def applied(fields, body, changes):
    """The fields and body after the server applied `changes` (from milter_client.eom()) as
    libmilter's protocol says: "h" adds at the end, "i" inserts at the 0-based index, "m" changes (an empty value deletes) the
    index-th field of that name (any case), "b" replaces the body (chunks appended)."""
    fields = [list(f) for f in fields]
    new_body = None
    for kind, data in changes:
        if kind == b"h":
            name, value = data.split(b"\0")[:2]
            fields.append([name, value])
        elif kind == b"i":
            index = int.from_bytes(data[:4], "big")
            name, value = data[4:].split(b"\0")[:2]
            fields.insert(index, [name, value])
        elif kind == b"m":
            index = int.from_bytes(data[:4], "big")
            name, value = data[4:].split(b"\0")[:2]
            same = [f for f in fields if f[0].lower() == name.lower()]
            if index > len(same):
                continue
            if value:
                same[index - 1][1] = value
            else:
                fields.remove(same[index - 1])
        elif kind == b"b":
            new_body = (new_body or b"") + data
        else:
            raise AssertionError("unexpected change %r" % kind)
    return [tuple(f) for f in fields], body if new_body is None else new_body


def engine_detections(raw):
    """What the engine's own mail reading finds in `raw`: clamscan's detection names with the
    project's test signatures."""
    with tempfile.NamedTemporaryFile(suffix=".eml") as f:
        f.write(raw)
        f.flush()
        result = subprocess.run(["clamscan", "--no-summary", "-d", SIGNATURES, f.name],
                                capture_output=True, check=False)
    return [line.rsplit(b": ", 1)[1][:-len(b" FOUND")].decode()
            for line in result.stdout.splitlines() if line.endswith(b" FOUND")]


def python_attachments(raw):
    """The decoded leaf parts Python's `email` finds, under each of its two policies."""
    found = {}
    for name, policy in (("compat32", email.policy.compat32), ("default", email.policy.default)):
        message = email.message_from_bytes(raw, policy=policy)
        found[name] = [part.get_payload(decode=True) for part in message.walk()
                       if not part.is_multipart()]
    return found


@unittest.skipIf(SKIP, SKIP or "")
class QvmailMilterFields(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        os.chmod(folder.name, 0o755)
        self.socket = os.path.join(folder.name, "milter.sock")

    def through_milter(self, cases, *options):
        """Sends each case ({name: (fields, body)}) on one connection of a raw client; returns
        {name: (final reply, the message as the server then writes it)}."""
        results = {}
        with qvmail_milter(self.socket, *options) as milter:
            client = MilterClient(self.socket)
            for name, (fields, body) in cases.items():
                client.message(fields, body)
                reply, changes = client.eom()
                results[name] = (reply, written(*applied(fields, body, changes)))
            client.close()
            self.assertEqual(milter.stop(), 0, milter.log())
        return results

    def assert_as_qvmail_scan_writes(self, cases, *options):
        """Every case through the milter is what `qvmail scan` writes for the message the
        server would have passed on; returns those messages."""
        expected = scan_outputs({name: written(*case) for name, case in cases.items()}, *options)
        for name, (reply, delivered) in self.through_milter(cases, *options).items():
            with self.subTest(case=name):
                self.assertEqual(reply, b"c")
                self.assertEqual(delivered, expected[name])
        return expected

    def test_a_lone_cr_in_a_value_is_data_not_the_end_of_the_header_block(self):
        # "X: a\r\r\n" reaches the milter as the value "a\r". Before the Content-Type field,
        # Python's email reads the CR as a line break and the header block as ended there; the
        # engine reads on, as the server writes it, and finds the file.
        cases = {
            "cr before the content type": ([(b"From", b"a@sender.test"), (b"X", b"a\r"),
                                            (b"Subject", b"invoice"), *MULTIPART], INFECTED_BODY),
            "cr in the last field": ([(b"From", b"a@sender.test"), (b"Subject", b"invoice"),
                                      *MULTIPART, (b"X", b"a\r")], INFECTED_BODY),
            "cr in a folded value": ([(b"Subject", b"invoice"), (b"X", b"a\r\n\tb\r"),
                                      *MULTIPART], INFECTED_BODY),
        }
        expected = self.assert_as_qvmail_scan_writes(cases, "--add-header", "X-Qvmail-Verdict")
        for name, (fields, body) in cases.items():
            with self.subTest(case=name):
                self.assertIn(b"\r\nX-Qvmail-Verdict: infected", expected[name])
                self.assertTrue(engine_detections(written(fields, body)),
                                "the engine's reading finds no file")
        # Where the CR ends the last field, Python reads the whole structure and finds the file.
        for policy, parts in python_attachments(written(*cases["cr in the last field"])).items():
            self.assertIn(EICAR, parts, policy)

    def test_a_subject_added_above_a_lone_cr_is_shown_by_python(self):
        # With no Subject, one is added above the first field a reader may end the header block
        # at (a lone CR); Python's email, which ends it there, shows that Subject tagged.
        cases = {
            "no subject, cr first": ([(b"From", b"a@sender.test"), (b"X", b"a\rb"),
                                      *MULTIPART], INFECTED_BODY),
            "no subject, cr in a fold": ([(b"From", b"a@sender.test"), (b"X", b"a\n\tb\rc"),
                                          (b"To", b"user@test.example"), *MULTIPART],
                                         INFECTED_BODY),
        }
        expected = self.assert_as_qvmail_scan_writes(cases, "--add-header", "X-Qvmail-Verdict")
        for name, delivered in expected.items():
            for policy in (email.policy.compat32, email.policy.default):
                with self.subTest(case=name, policy=policy):
                    shown = email.message_from_bytes(delivered, policy=policy).get_all("Subject")
                    self.assertEqual([str(s) for s in shown or []], ["<Message is infected>:<>"])

    def test_every_subject_is_tagged_and_the_verdict_field_is_ours_alone(self):
        # Python's email and most clients show the first Subject, GMime the last: each carries
        # the tag with its own text. Forged verdict fields, in any case, become the one ours.
        verdict = b"X-Qvmail-Verdict"
        cases = {
            "two subjects": ([(b"Subject", b"first"), (b"From", b"a@sender.test"),
                              (b"subject", b"=?utf-8?b?Y2Fmw6k=?= =?utf-8?b?IGJhcg==?="),
                              *MULTIPART], INFECTED_BODY),
            "forged verdicts": ([(b"X-Qvmail-Verdict", b"clean"), (b"Subject", b"invoice"),
                                 (b"x-qvmail-verdict", b"clean;\n folded"), *MULTIPART],
                                INFECTED_BODY),
            "forged on a clean message": ([(b"Subject", b"hello"), (verdict, b"infected")],
                                          b"just text\r\n"),
        }
        expected = self.assert_as_qvmail_scan_writes(cases, "--add-header", verdict.decode())
        two = email.message_from_bytes(expected["two subjects"], policy=email.policy.default)
        self.assertEqual(two.get_all("subject"), ["<Message is infected>:<first>",
                                                  "<Message is infected>:<café bar>"])
        for name, verdicts in (("forged verdicts", ["infected; Qvmail.Test.EICAR.UNOFFICIAL"]),
                               ("forged on a clean message", ["clean"])):
            message = email.message_from_bytes(expected[name], policy=email.policy.default)
            self.assertEqual(message.get_all(verdict.decode()), verdicts, name)

    def test_accepted_unscanned_the_verdict_field_says_so(self):
        # Over the size limit, or failed on at its end, an accepted message gets the one verdict
        # field "not scanned (...)", forged ones replaced: what the filter form writes with
        # --fail-open for the message the server passes on.
        verdict = "X-Qvmail-Verdict"
        fields = [(b"x-qvmail-verdict", b"clean"), (b"Subject", b"invoice"),
                  (b"X-Qvmail-Verdict", b"clean;\n folded"), *MULTIPART]
        for why, options in (("size", ["--max-message-size", "2000"]),
                             ("error", ["--fault", "1", "--on-failure", "accept"])):
            with self.subTest(why=why):
                body = INFECTED_BODY + (b"x" * 76 + b"\r\n") * 40
                [(reply, delivered)] = self.through_milter(
                    {why: (fields, body)}, "--add-header", verdict, *options).values()
                self.assertIn(reply, (b"c", b"a"))
                filter_options = [o for o in options if o not in ("--on-failure", "accept")]
                filtered = subprocess.run(
                    [qvmail_runs.QVMAIL, "scan", "--fail-open", "--add-header", verdict,
                     *filter_options], input=written(fields, body), capture_output=True,
                    check=True).stdout
                self.assertEqual(delivered, filtered)
                message = email.message_from_bytes(delivered, policy=email.policy.default)
                self.assertEqual(message.get_all(verdict), ["not scanned (%s)" % why])
        # Without the verdict field, an oversized message is accepted at once, unchanged: the
        # body's step answers "accept", and the server sends no more of it.
        with qvmail_milter(self.socket, "--max-message-size", "2000") as milter:
            client = MilterClient(self.socket)
            client.envelope()
            for name, value in fields:
                self.assertEqual(client.step(b"L", name + b"\0" + value + b"\0"), b"c")
            self.assertEqual(client.step(b"N"), b"c")
            self.assertEqual(client.step(b"B", body), b"a")
            client.close()
            self.assertEqual(milter.stop(), 0, milter.log())
        self.assertIn("action=accept-unscanned", milter.log())

    def test_header_steps_without_replies(self):
        # A server that takes no reply to header steps (as Postfix does) gets the changes a
        # server waiting on each one gets; an answer a header step has (the size limit passed
        # within the header block) comes at the end of the header block, and the connection
        # serves the next message as if none had been held.
        cases = {"infected": ([(b"Subject", b"your invoice"), *MULTIPART], INFECTED_BODY),
                 "clean": ([(b"Subject", b"hello")], b"just text\r\n")}
        expected = scan_outputs({name: written(*case) for name, case in cases.items()})

        def through(client, name):
            fields, body = cases[name]
            client.message(fields, body)
            reply, changes = client.eom()
            self.assertEqual((reply, written(*applied(fields, body, changes))),
                             (b"c", expected[name]), name)

        with qvmail_milter(self.socket) as milter:
            client = MilterClient(self.socket, protocol=NR_HDR)
            self.assertTrue(client.steps & NR_HDR)
            for name in cases:
                through(client, name)
            client.close()
            self.assertEqual(milter.stop(), 0, milter.log())
        long_header = [(b"From", b"a@sender.test"), (b"Subject", b"x" * 3000), (b"To", b"b@c.test")]
        for option, answer in (("accept", b"a"), ("tempfail", b"y")):
            with self.subTest(on_oversize=option), \
                    qvmail_milter(self.socket, "--max-message-size", "2000",
                                  "--on-oversize", option) as milter:
                client = MilterClient(self.socket, protocol=NR_HDR)
                client.envelope()
                for name, value in long_header:
                    self.assertIsNone(client.header(name, value))
                client.send(b"N")
                kind, data = client.read()
                self.assertEqual(kind, answer)
                if answer == b"y":
                    self.assertTrue(data.startswith(b"451 4.3.0 "), data)
                through(client, "infected")
                client.close()
                self.assertEqual(milter.stop(), 0, milter.log())
            self.assertEqual(milter.log().count("verdict=oversized"), 1, milter.log())


if __name__ == "__main__":
    unittest.main()
