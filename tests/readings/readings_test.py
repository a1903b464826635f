#!/usr/bin/env python3
"""Every reading of a message is scanned: each message form of reading_forms.py, and each file of
Debian's clamav-testfiles mailed as an attachment, goes through `qvmail scan` and through two
outside readers, and qvmail must call infected whatever any reader finds:

- the scan engine's own mail reading: `clamscan` with the same signatures on the same message;
- Python's `email` package, under both its policies: every decoded payload and every preamble and
  epilogue, and the uuencoded and yEnc files in its text payloads (as munpack and newsreaders
  decode them), scanned by `clamscan` with the same signatures.

- munpack and ripmime, the permissive unpackers mail administrators run: every file they extract
  (munpack's text parts included), scanned by `clamscan` with the same signatures.

The signatures are the test signatures and one more, for a text of "=" and hexadecimal digits
(reading_forms.equals_text()), which a quoted-printable decoder may or may not leave as text.

A form no reader finds would test nothing, so each must be found by one of them. The report
must say where the detection was made (an object of status 1) and why the message was read a
second time when only that reading found it.
"""
import base64
import binascii
import email
import email.header
import email.policy
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("QVMAIL_SOURCE_DIR", os.path.abspath(os.path.join(HERE, "..", "..")))
BIN = os.environ.get("QVMAIL_BIN", os.path.join(SOURCE, "build", "debug", "bin"))
QVMAIL = os.path.join(BIN, "qvmail")
SIGNATURES = os.path.join(SOURCE, "mail", "test-signatures")
WHOLE_MESSAGE = "[whole message, as the scan engine reads it]"
sys.path.insert(0, HERE)
import reading_forms  # noqa: E402


def signatures(folder):
    """`folder` made the test signatures and Qvmail.Test.EqualsHex, which matches
    reading_forms.equals_text(); its path."""
    os.makedirs(folder)
    for name in os.listdir(SIGNATURES):
        if name.endswith((".ndb", ".ndu", ".hdb")):
            shutil.copy(os.path.join(SIGNATURES, name), folder)
    with open(os.path.join(folder, "qvmail-readings.ndb"), "w") as out:
        out.write("Qvmail.Test.EqualsHex:0:*:%s\n" % binascii.hexlify(reading_forms.equals_text()).decode())
    return folder


def clamscan(folder, database=SIGNATURES):
    """The files under `folder` the engine finds something in, with what it found."""
    result = subprocess.run(["clamscan", "--no-summary", "--recursive", "--infected", "-d",
                             database, folder], capture_output=True, text=True)
    if result.returncode not in (0, 1):
        raise AssertionError("clamscan failed: %s" % result.stderr)
    found = {}
    for line in result.stdout.splitlines():
        match = re.match(r"(.*): (\S+) FOUND$", line)
        if match:
            found[match.group(1)] = match.group(2)
    return found


def uudecoded(text):
    """The uuencoded files in `text`."""
    files, data, inside = [], b"", False
    for line in text.splitlines():
        if not inside and re.match(rb"begin [0-7]{3} ", line):
            inside, data = True, b""
        elif inside and line.strip() in (b"end", b"`end"):
            files.append(data)
            inside = False
        elif inside and line.strip():
            try:
                data += binascii.a2b_uu(line)
            except binascii.Error:
                pass
    return files


def ydecoded(text):
    """The yEnc files in `text`."""
    files, data, inside = [], bytearray(), False
    for line in text.splitlines():
        if line.startswith(b"=ybegin "):
            inside, data = True, bytearray()
        elif line.startswith(b"=yend"):
            if inside:
                files.append(bytes(data))
            inside = False
        elif inside:
            escaped = False
            for byte in line:
                if escaped:
                    data.append((byte - 64 - 42) % 256)
                    escaped = False
                elif byte == 61:
                    escaped = True
                else:
                    data.append((byte - 42) % 256)
    return files


def python_extracts(data):
    """What Python's email package gives of a message, under each policy."""
    out = []
    for policy in (email.policy.compat32, email.policy.default):
        for part in email.message_from_bytes(data, policy=policy).walk():
            for text in (part.preamble, part.epilogue):
                if text:
                    out.append(text.encode("utf-8", "surrogateescape"))
            if part.is_multipart():
                continue
            payload = part.get_payload(decode=True)
            if not isinstance(payload, bytes):
                continue
            out.append(payload)
            if part.get_content_maintype() == "text":
                out += uudecoded(payload) + ydecoded(payload)
    return out


def unpack_as_clients(message, folder):
    """munpack's and ripmime's files of `message`, under `folder`/munpack and `folder`/ripmime."""
    for tool in ("munpack", "ripmime"):
        os.makedirs(os.path.join(folder, tool))
    subprocess.run(["munpack", "-q", "-t", message], cwd=os.path.join(folder, "munpack"),
                   stdin=subprocess.DEVNULL, capture_output=True)
    subprocess.run(["ripmime", "-i", message, "-d", os.path.join(folder, "ripmime"),
                    "--no-paranoid"], capture_output=True)


def mailed(name, data):
    """A message with `data` attached as the file `name`."""
    return reading_forms.message(
        b"Content-Type: multipart/mixed; boundary=\"b1\"\n",
        reading_forms.mixed(reading_forms.TEXT,
                            reading_forms.attachment(data, name=name.encode("ascii"))))


class ReadingsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="qvmail-readings-")
        database = signatures(os.path.join(cls.folder, "signatures"))
        messages = {"form-" + name: make() for name, make in reading_forms.FORMS.items()}
        for name in sorted(os.listdir(reading_forms.TESTFILES)):
            messages["testfile-" + name] = mailed(name, reading_forms.testfile(name))
        cls.messages = messages
        for tool in ("clamscan", "munpack", "ripmime"):
            if shutil.which(tool) is None:
                raise AssertionError("%s is missing: scripts/deps.sh mail installs it" % tool)
        inbox = os.path.join(cls.folder, "in")
        extracts = os.path.join(cls.folder, "python")
        clients = os.path.join(cls.folder, "clients")
        os.makedirs(inbox)
        for name, data in messages.items():
            os.makedirs(os.path.join(extracts, name))
            path = os.path.join(inbox, name + ".eml")
            with open(path, "wb") as out:
                out.write(data)
            for i, extract in enumerate(python_extracts(data)):
                with open(os.path.join(extracts, name, "%d" % i), "wb") as out:
                    out.write(extract)
            unpack_as_clients(path, os.path.join(clients, name))
        cls.engine = {os.path.basename(path)[:-4]: found
                      for path, found in clamscan(inbox, database).items()}
        cls.python = {os.path.basename(os.path.dirname(path)): found
                      for path, found in clamscan(extracts, database).items()}
        cls.clients = {os.path.relpath(path, clients).split(os.sep)[0]: found
                       for path, found in clamscan(clients, database).items()}
        report = os.path.join(cls.folder, "report.jsonl")
        result = subprocess.run([QVMAIL, "scan", "--database", database,
                                 "--output-dir", os.path.join(cls.folder, "out"),
                                 "--report", report] +
                                [os.path.join(inbox, n + ".eml") for n in sorted(messages)],
                                capture_output=True, text=True)
        if result.returncode != 0:
            raise AssertionError("qvmail scan failed: %s" % result.stderr)
        with open(report) as lines:
            cls.report = {os.path.basename(l["file"])[:-4]: l for l in map(json.loads, lines)}


    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def check(self, name):
        line = self.report[name]
        readers = [reader for reader, found in (("engine", self.engine), ("python", self.python),
                                                ("munpack or ripmime", self.clients))
                   if name in found]
        self.assertTrue(readers, "%s: no outside reader finds the test file" % name)
        self.assertEqual(line["verdict"], "infected", "%s: found by %s" % (name, readers))
        infected = [(part["file_name"], o["name"]) for part in line["parts"]
                    for o in part["objects"] if o["status"] == 1]
        self.assertTrue(infected, name)
        if all(file_name == WHOLE_MESSAGE for file_name, _ in infected):
            self.assertTrue(line.get("doubts"), "%s: read twice without a reason" % name)

    def test_every_form_a_reader_reads_is_infected(self):
        for name in reading_forms.FORMS:
            with self.subTest(form=name):
                self.check("form-" + name)

    def test_every_clamav_testfile_mailed_is_infected(self):
        names = [n for n in self.messages if n.startswith("testfile-")]
        self.assertEqual(len(names), 44, "clamav-testfiles changed")
        for name in names:
            with self.subTest(file=name):
                self.check(name)

    def test_a_message_in_doubt_has_the_engines_reading_as_a_part(self):
        line = self.report["form-two-content-types"]
        whole = [p for p in line["parts"] if p["file_name"] == WHOLE_MESSAGE]
        self.assertEqual(len(whole), 1)
        self.assertEqual(whole[0]["objects"][0]["name"], WHOLE_MESSAGE)
        self.assertIn("two Content-Type fields at byte 209", line["doubts"])
        self.assertEqual(line["broken_rule"], "two Content-Type fields at byte 209")

    def test_only_a_message_that_is_not_plain_is_read_by_the_engine_whole(self):
        """A plain message takes GMime's reading alone; one that breaks a rule is read every way,
        the report naming the first rule broken."""
        for form, rule in (("quoted-printable-attachment", None),
                           ("attachment-zipped", None),
                           ("base64-lines-indented", "base64 with a character outside its alphabet at byte 419"),
                           ("no-closing-boundary",
                            "a boundary that does not mark its multipart's parts one way at byte 164")):
            with self.subTest(form=form):
                line = self.report["form-" + form]
                whole = [p for p in line["parts"] if p["file_name"] == WHOLE_MESSAGE]
                self.assertEqual(line.get("broken_rule"), rule)
                self.assertEqual(len(whole), 0 if rule is None else 1)

    def test_a_message_starting_with_any_field_is_read_by_the_engine_as_mail(self):
        """The engine's type detection knows a few first fields only; the second reading must not
        depend on them: a clean message in doubt stays clean, a hidden attachment is found."""
        clean = reading_forms.message(
            b"Content-Type: multipart/mixed; boundary=\"b1\"\n",
            reading_forms.mixed(reading_forms.TEXT, epilogue=b"--\nThe list footer\n"))
        hidden = reading_forms.FORMS["two-content-types"]()
        for first in (b"DKIM-Signature: v=1; d=example.net; s=s; b=abc\n", b"X-Mailer: mutt\n",
                      b"ARC-Seal: i=1; cv=none; d=example.net; s=s; b=abc\n"):
            for data, verdict in ((clean, "clean"), (hidden, "infected")):
                with self.subTest(first=first, verdict=verdict):
                    line = self.scan(first + data)
                    self.assertEqual(line["verdict"], verdict)
                    self.assertIn(WHOLE_MESSAGE, [p["file_name"] for p in line["parts"]])

    def test_past_the_bound_of_readers_decodings_a_message_is_not_scanned_fully(self):
        """Each part in malformed quoted-printable gives two more decodings (Python's email's and
        munpack's); past 64 in one message the rest are not read, and it is never clean."""
        body = b"QVMAIL==41 text\n"
        parts = [b"Content-Type: text/plain\nContent-Transfer-Encoding: quoted-printable\n\n" + body] * 33
        line = self.scan(reading_forms.message(b"Content-Type: multipart/mixed; boundary=\"b1\"\n",
                                               reading_forms.mixed(*parts)))
        self.assertEqual(line["verdict"], "suspicious")
        unread = [o for p in line["parts"] for o in p["objects"] if o["status"] == 8]
        self.assertEqual([o["incomplete"] for o in unread], ["more than 64 decodings of outside readers"])
        line = self.scan(reading_forms.message(b"Content-Type: multipart/mixed; boundary=\"b1\"\n",
                                               reading_forms.mixed(*parts[:32])))
        self.assertEqual(line["verdict"], "clean")

    def scan(self, data, *options):
        """The report line of `qvmail scan` on `data` in the filter form."""
        report = os.path.join(self.folder, "one.jsonl")
        result = subprocess.run([QVMAIL, "scan", "--report", report] + list(options),
                                input=data, capture_output=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(report) as lines:
            return json.loads(lines.readline())

    def test_the_other_readings_read_the_message_as_delivered(self):
        """Stripped, an attachment is gone from every reading; one GMime does not see stays."""
        gone = reading_forms.message(
            b"Content-Type: multipart/mixed; boundary=\"b1\"\n",
            reading_forms.mixed(reading_forms.TEXT, reading_forms.attachment(reading_forms.eicar()),
                                epilogue=b"--\nThe list footer\n"))
        kept = reading_forms.FORMS["two-encodings-in-a-part"]()
        for data, verdict in ((gone, "disinfected"), (kept, "infected")):
            line = self.scan(data, "--strip-infected")
            self.assertEqual(line["verdict"], verdict)
            whole = [p for p in line["parts"] if p["file_name"] == WHOLE_MESSAGE]
            self.assertEqual(len(whole), 1)
            self.assertEqual(max(o["status"] for o in whole[0]["objects"]),
                             0 if verdict == "disinfected" else 1)

    def test_every_subject_a_reader_shows_is_tagged(self):
        """After the edit of an infected message, every Subject field that Python's email (both
        policies, which end lines at a lone CR and the header block at a line that is no field)
        and formail (which reads CR as text) show carries the verdict, and Python shows one."""
        heads = {
            "after-a-lone-cr": b"X-Note: a\rSubject: hidden\n",
            "after-a-lone-cr-folded": b"X-Note: a\rsubject: hidden\n more\rX-Other: b\n",
            "after-a-lone-cr-and-another": b"X-Note: a\rSubject: hidden\nSubject: shown\n",
            "none-and-a-line-that-is-no-field": b"no colon on this line\n",
            "none-and-a-lone-cr": b"X-Note: a\rb\n",
            "none-and-a-blank-before-a-colon": b"X-Note : a\n",
            "after-a-line-that-is-no-field": b"Subject: first\nno colon on this line\nSubject: later\n",
        }
        tag = "<Message is infected>:<"
        for name, head in heads.items():
            with self.subTest(head=name):
                data = (b"From: m@example.net\nTo: v@example.com\n" + head +
                        b"MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"b1\"\n\n" +
                        reading_forms.mixed(reading_forms.TEXT,
                                            reading_forms.attachment(reading_forms.eicar())))
                out = self.scan_out(data)
                for policy in (email.policy.compat32, email.policy.default):
                    shown = [str(email.header.make_header(email.header.decode_header(str(v))))
                             for v in email.message_from_bytes(out, policy=policy).get_all("Subject", [])]
                    self.assertTrue(shown, "%s: Python shows no Subject" % name)
                    for subject in shown:
                        self.assertTrue(subject.startswith(tag), "%s: Python shows %r" % (name, subject))
                values = subprocess.run(["formail", "-x", "Subject:"], input=out,
                                        capture_output=True).stdout.decode("ascii").splitlines()
                for value in values:
                    subject = str(email.header.make_header(email.header.decode_header(value.strip())))
                    self.assertTrue(subject.startswith(tag), "%s: formail shows %r" % (name, subject))

    def scan_out(self, data):
        """The message `qvmail scan` writes in the filter form for `data`."""
        result = subprocess.run([QVMAIL, "scan"], input=data, capture_output=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout


if __name__ == "__main__":
    unittest.main()
