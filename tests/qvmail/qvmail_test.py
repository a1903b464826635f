#!/usr/bin/env python3
"""qvmail end to end: the built program on real-shaped messages.

Each table case is a template under examples/mail/ rendered at test time (scripts/mail-samples.py),
run through `qvmail scan` in one batch per option set, and checked three ways: the output
message byte for byte against tests/qvmail/expected/<option set>/<case>.eml (a template too), its
report line against <case>.json, and the output read back with Python's `email` package (the
subject decodes to the report's new subject; every other header and every part is as it was).

With QVMAIL_UPDATE_EXPECTED=1 the expected files are written from the run instead (the samples
in them turned back into placeholders); review the difference before committing it.
"""
import email
import email.policy
import hashlib
import itertools
import json
import os
import resource
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE = os.environ.get("QVMAIL_SOURCE_DIR",
                        os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
BIN = os.environ.get("QVMAIL_BIN", os.path.join(SOURCE, "build", "debug", "bin"))
QVMAIL = os.path.join(BIN, "qvmail")
EXAMPLES = os.path.join(SOURCE, "examples", "mail")
EXPECTED = os.path.join(SOURCE, "tests", "qvmail", "expected")
UPDATE = os.environ.get("QVMAIL_UPDATE_EXPECTED") == "1"

sys.path.insert(0, os.path.join(SOURCE, "scripts"))
samples_module = __import__("mail-samples")  # the renderer, imported by its file name
sys.path.insert(0, os.path.join(SOURCE, "tests", "milter"))
from small_disk import fill, mount_small_disk, unmount_small_disk  # noqa: E402

# The cases of the plain table: every example message.
TABLE = sorted(name[:-4] for name in os.listdir(EXAMPLES) if name.endswith(".eml"))
# The limit the table runs with, so that over-size.eml's 150 kB attachment exceeds it.
TABLE_OPTIONS = ["--max-file-size", "100000"]
STRIP_CASES = ["infected-attachment", "zip-in-zip", "several-infected", "attached-message",
               "clean", "crlf", "forged-verdict"]
STRIP_OPTIONS = ["--strip-infected", "--add-header", "X-Qv-Verdict"]


class Rendered:
    """The examples and the expected files, rendered once per process with one set of samples."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="qvmail-test-")
        self.samples = samples_module.Samples()

    def render_file(self, template, target):
        with open(template, "rb") as source:
            data = samples_module.render(source.read(), self.samples)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as out:
            out.write(data)
        return data

    def example(self, case, folder="in"):
        target = os.path.join(self.folder, folder, case + ".eml")
        if not os.path.exists(target):
            self.render_file(os.path.join(EXAMPLES, case + ".eml"), target)
        return target

    def expected_message(self, group, case):
        path = os.path.join(EXPECTED, group, case + ".eml")
        if not os.path.exists(path):
            return None
        with open(path, "rb") as source:
            return samples_module.render(source.read(), self.samples)

    def unrender(self, data):
        """The placeholders back in place of this run's samples, longest first."""
        replacements = []
        for key, lines in self.known_samples():
            for ending in (b"\r\n", b"\n"):
                replacements.append((ending.join(l.encode("ascii") for l in lines), key))
        replacements.sort(key=lambda item: -len(item[0]))
        for text, key in replacements:
            if len(text) >= 16:
                data = data.replace(text, ("@%s@" % key).encode("ascii"))
        return data

    def known_samples(self):
        keys = set()
        for name in os.listdir(EXAMPLES):
            with open(os.path.join(EXAMPLES, name), "rb") as source:
                for match in samples_module.PLACEHOLDER.finditer(source.read()):
                    keys.add(match.group(1).decode("ascii"))
        for key in sorted(keys):
            yield key, self.samples.lines(key)


RENDERED = None


def rendered():
    global RENDERED
    if RENDERED is None:
        RENDERED = Rendered()
    return RENDERED


def run(args, stdin=b"", env=None):
    environment = dict(os.environ)
    environment.update(env or {})
    return subprocess.run([QVMAIL] + args, input=stdin, capture_output=True, env=environment,
                          timeout=300)


def read(path):
    with open(path, "rb") as source:
        return source.read()


def report_lines(path):
    with open(path, encoding="utf-8") as source:
        return [json.loads(line) for line in source]


def maildir_name(path):
    """The parts of a maildir message's name: "unique", "flags" (from ':' on, or ""), and each
    ,X=value field by its letter."""
    name = os.path.basename(path)
    base, colon, flags = name.partition(":")
    unique, *fields = base.split(",")
    parts = {"unique": unique, "flags": colon + flags}
    parts.update(field.split("=", 1) for field in fields)
    return parts


def stable(line):
    """A report line without what differs between runs: the file's folder."""
    line = dict(line)
    line["file"] = os.path.basename(line["file"])
    if line.get("written"):
        line["written"] = os.path.basename(line["written"])
    return line


def parse(data):
    return email.message_from_bytes(data, policy=email.policy.default)


def subject_fields(data):
    """[(start, end)] of the message's Subject fields, their continuation lines and line endings
    included, read straight from the bytes. The header block starts after an mbox "From " line
    and ends at the first empty line."""
    lines = data.splitlines(keepends=True)
    offset, found, index = 0, [], 0
    if lines and lines[0].startswith(b"From "):
        offset, index = len(lines[0]), 1
    while index < len(lines):
        line = lines[index]
        if line in (b"\n", b"\r\n"):
            break
        start = offset
        offset += len(line)
        index += 1
        while index < len(lines) and lines[index][:1] in (b" ", b"\t"):
            offset += len(lines[index])
            index += 1
        if line.lower().startswith(b"subject:"):
            found.append((start, offset))
    return found


def without(data, ranges):
    """`data` with each (start, end) range cut out, the pieces between them in a list."""
    pieces, at = [], 0
    for start, end in ranges:
        pieces.append(data[at:start])
        at = end
    return pieces + [data[at:]]


def header_line_ending(data):
    line = data.split(b"\n", 1)[0]
    if data.startswith(b"From "):
        line = data.split(b"\n", 2)[1]
    return b"\r\n" if line.endswith(b"\r") else b"\n"


class Case(unittest.TestCase):
    maxDiff = None

    def check_expected(self, group, case, output, line):
        r = rendered()
        json_path = os.path.join(EXPECTED, group, case + ".json")
        eml_path = os.path.join(EXPECTED, group, case + ".eml")
        if UPDATE:
            os.makedirs(os.path.dirname(json_path), exist_ok=True)
            with open(eml_path, "wb") as out:
                out.write(r.unrender(output))
            with open(json_path, "w", encoding="utf-8") as out:
                json.dump(stable(line), out, indent=2, ensure_ascii=False)
                out.write("\n")
            return
        expected = r.expected_message(group, case)
        self.assertIsNotNone(expected, "%s: no expected output (run with QVMAIL_UPDATE_EXPECTED=1)" % eml_path)
        self.assertEqual(output, expected, "%s differs from %s" % (case, eml_path))
        with open(json_path, encoding="utf-8") as source:
            self.assertEqual(stable(line), json.load(source), "%s: report differs" % case)

    def check_independently(self, original, output, line):
        """Python's own reader: the subject is the tree's, nothing else changed in meaning."""
        before, after = parse(original), parse(output)
        if before["subject"] is not None and subject_fields(original)[0] and original[
                slice(*subject_fields(original)[0])].isascii():
            # The old subject as Python reads it (raw 8-bit text it keeps escaped).
            self.assertEqual(line["old_subject"], str(before["subject"]))
        if line["new_subject"] is not None:
            # The first Subject field, the one Python's email shows, is the tree's; each other
            # one carries the same change made to its own text, as Python reads it.
            olds = [str(s) for s in before.get_all("subject") or []]
            news = [str(s) for s in after.get_all("subject")]
            self.assertEqual(news[0], line["new_subject"])
            self.assertEqual(len(news), max(1, len(olds)))
            # The tree holds the first one's text with U+0000 read as U+FFFD.
            first = (line["old_subject"] or "").replace("\0", "\ufffd")
            head, _, tail = line["new_subject"].rpartition(first or "\0")
            for old, new in zip(olds[1:], news[1:]):
                self.assertEqual(new, head + old + tail if head or tail else line["new_subject"])
        for name in ("from", "to", "date", "message-id"):
            self.assertEqual(str(after[name]), str(before[name]))
        before_parts = [p for p in before.walk() if not p.is_multipart()]
        after_parts = [p for p in after.walk() if not p.is_multipart()]
        self.assertEqual(len(after_parts), len(before_parts))
        stripped = [p["stripped"] for p in line["parts"]]
        payloads = [p.get_payload(decode=True) for p in after_parts]
        for index, (old, new) in enumerate(zip(before_parts, after_parts)):
            if index < len(stripped) and stripped[index]:
                # The notice names what was found; the infected content is gone everywhere.
                self.assertEqual(new.get_content_type(), "text/plain")
                notice = new.get_content()
                for found in line["parts"][index]["objects"]:
                    for detection in found["detections"]:
                        self.assertIn(detection, notice)
                self.assertNotIn(old.get_payload(decode=True), payloads)
                continue
            self.assertEqual(new.get_payload(decode=True), old.get_payload(decode=True))

    def check_only_the_subject_changed(self, original, output, line):
        """Straight from the bytes: outside the Subject fields nothing changed; each new field
        is folded below 78 characters with the header's own line ending, and encoded words
        appear only when the subject is not plain ASCII."""
        if not line["changed"]:
            self.assertEqual(output, original)
            return
        before, after = subject_fields(original), subject_fields(output)
        self.assertTrue(after)
        if not before:
            # Added at the end of the header block, before the empty line.
            [added] = after
            self.assertEqual(output[:added[0]] + output[added[1]:], original)
            self.assertTrue(output[added[1]:].startswith(header_line_ending(original)))
        else:
            self.assertEqual(without(output, after), without(original, before))
        ending = header_line_ending(original)
        for index, (start, end) in enumerate(after):
            field = output[start:end]
            self.assertTrue(field.endswith(ending))
            for field_line in field[:-len(ending)].split(ending):
                self.assertLess(len(field_line), 78, field)
                self.assertNotIn(b"\r", field_line)
                self.assertNotIn(b"\n", field_line)
            if index == 0 and line["new_subject"].isascii():
                self.assertNotIn(b"=?", field)


class BatchRun:
    """One qvmail run over a set of cases, with --output-dir and --report."""

    def __init__(self, group, cases, options):
        r = rendered()
        self.folder = os.path.join(r.folder, group)
        self.inputs = [r.example(case, os.path.join(group, "in")) for case in cases]
        self.out = os.path.join(self.folder, "out")
        self.report = os.path.join(self.folder, "report.jsonl")
        self.result = run(["scan", "--output-dir", self.out, "--report", self.report] + options +
                          self.inputs)
        self.lines = {os.path.basename(l["file"])[:-4]: l for l in report_lines(self.report)}


class TableTest(Case):
    """Every example through qvmail in one batch; outputs, reports and Python's reading."""

    @classmethod
    def setUpClass(cls):
        cls.batch = BatchRun("table", TABLE, TABLE_OPTIONS)

    def test_the_run_succeeds_and_announces_the_test_signatures(self):
        self.assertEqual(self.batch.result.returncode, 0, self.batch.result.stderr.decode())
        self.assertIn(b"only the project's test signatures are loaded", self.batch.result.stderr)

    def test_every_case(self):
        for case, path in zip(TABLE, self.batch.inputs):
            with self.subTest(case=case):
                line = self.batch.lines[case]
                output = read(os.path.join(self.batch.out, case + ".eml"))
                self.check_expected("table", case, output, line)
                self.check_independently(read(path), output, line)
                self.check_only_the_subject_changed(read(path), output, line)
                self.assertEqual(line["changed"], output != read(path))

    def test_verdicts(self):
        # The statuses as the issue maps them, and the verdict the plug-in gave for them.
        verdict = {case: line["verdict"] for case, line in self.batch.lines.items()}
        self.assertEqual(verdict["clean"], "clean")
        for case in ("infected-attachment", "zip-in-zip", "attached-message", "quoted-printable",
                     "clam-archives", "several-infected", "crlf", "mixed-endings",
                     "mbox-from-line", "no-subject", "two-subjects", "subject-folded",
                     "subject-latin1", "subject-raw-utf8", "subject-rfc2047-b",
                     "subject-rfc2047-q", "subject-adjacent-words", "forged-verdict"):
            self.assertEqual(verdict[case], "infected", case)
        for case in ("encrypted-zip", "over-size", "suspicious", "pua"):
            self.assertEqual(verdict[case], "suspicious", case)
        statuses = {case: [o["status"] for p in line["parts"] for o in p["objects"]]
                    for case, line in self.batch.lines.items()}
        self.assertIn(8, statuses["encrypted-zip"])
        self.assertIn(8, statuses["over-size"])
        self.assertIn(3, statuses["suspicious"])
        self.assertIn(3, statuses["pua"])
        names = [o["name"] for p in self.batch.lines["zip-in-zip"]["parts"] for o in p["objects"]]
        self.assertIn("invoice.zip/inner.zip/eicar.com", names)
        infected_parts = [p for p in self.batch.lines["clam-archives"]["parts"]
                          if any(o["status"] == 1 for o in p["objects"])]
        self.assertEqual(len(infected_parts), 5)


class StripTest(Case):
    """--strip-infected with --add-header: infected parts become notices, the verdict says so."""

    @classmethod
    def setUpClass(cls):
        cls.batch = BatchRun("strip", STRIP_CASES, STRIP_OPTIONS)

    def test_every_case(self):
        self.assertEqual(self.batch.result.returncode, 0, self.batch.result.stderr.decode())
        for case, path in zip(STRIP_CASES, self.batch.inputs):
            with self.subTest(case=case):
                line = self.batch.lines[case]
                output = read(os.path.join(self.batch.out, case + ".eml"))
                self.check_expected("strip", case, output, line)
                self.check_independently(read(path), output, line)
                header = parse(output)["x-qv-verdict"]
                self.assertIsNotNone(header)
                if case != "clean":
                    self.assertEqual(line["verdict"], "disinfected")
                    self.assertTrue(str(header).startswith("disinfected; "))
                else:
                    self.assertEqual(str(header), "clean")


class FilterTest(Case):
    """Standard input to standard output: exit statuses, --fail-open, faults."""

    def setUp(self):
        self.infected = read(rendered().example("infected-attachment"))
        self.clean = read(rendered().example("clean"))

    def test_filter_form_writes_the_message_as_the_batch_does(self):
        # Also with the stand-in host in strict mode: qvmail's tree and the plug-in rely on
        # nothing beyond the parameter service's contract.
        expected = rendered().expected_message("table", "infected-attachment")
        for options in ([], ["--strict"]):
            with self.subTest(options=options):
                result = run(["scan"] + options, self.infected)
                self.assertEqual(result.returncode, 0, result.stderr.decode())
                if expected is not None:
                    self.assertEqual(result.stdout, expected)
        result = run(["scan"], self.clean)
        self.assertEqual((result.returncode, result.stdout), (0, self.clean))

    def test_every_subject_field_keeps_its_own_text_when_the_first_holds_a_nul(self):
        # The tree holds the first field's text with U+0000 read as U+FFFD; the second field
        # still gets the change made to its own text, as Python's email reads both.
        two = read(rendered().example("two-subjects"))
        message = two.replace(b"Subject: The first subject\n", b"Subject: The first\0subject\n")
        self.assertNotEqual(message, two)
        result = run(["scan"], message)
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        subjects = [str(s) for s in parse(result.stdout).get_all("subject")]
        self.assertEqual(subjects, ["<Message is infected>:<The first\ufffdsubject>",
                                    "<Message is infected>:<The second subject>"])

    def test_bad_options_and_databases_exit_2_with_one_line(self):
        folder = tempfile.mkdtemp(dir=rendered().folder)
        empty_database = os.path.join(folder, "empty.ndb")
        with open(empty_database, "w") as out:
            out.write("this is no signature\n")
        cases = [
            ["scan", "--jobs", "0"],
            ["scan", "--no-such-option"],
            ["scan", "--add-header", "Bad Name"],
            ["scan", "--database", os.path.join(folder, "missing")],
            ["scan", "--database", empty_database],
            ["scan", "--plugin", os.path.join(folder, "missing.so")],
            ["scan", os.path.join(folder, "no-such-message.eml")],
            ["scan", "--fault", "1", "--jobs", "2", rendered().example("clean")],
            ["scan", "--output-dir", folder],
        ]
        for args in cases:
            with self.subTest(args=args):
                result = run(args, self.infected)
                self.assertEqual(result.returncode, 2, result.stderr.decode())
                self.assertEqual(result.stdout, b"")

    def test_a_fault_in_the_plug_in_leaves_the_message_intact(self):
        for kind in ("error", "null", "bad_alloc", "std"):
            with self.subTest(kind=kind):
                report = os.path.join(rendered().folder, "fault-%s.jsonl" % kind)
                result = run(["scan", "--fault", "1", "--fault-kind", kind, "--report", report],
                             self.infected)
                self.assertEqual(result.returncode, 75, result.stderr.decode())
                self.assertEqual(result.stdout, b"")
                # The failure alone: the filter form, run once per message, does not announce
                # the test signatures.
                self.assertEqual(len(result.stderr.decode().strip().splitlines()), 1, result.stderr)
                self.assertNotIn(b"test signatures", result.stderr)
                line = report_lines(report)[0]
                self.assertEqual(line["verdict"], "failed")
                self.assertEqual(len(line["faults"]), 1)
                self.assertEqual(line["results"][-1].get("code"), 99)
                result = run(["scan", "--fault", "1", "--fault-kind", kind, "--fail-open"],
                             self.infected)
                self.assertEqual((result.returncode, result.stdout), (0, self.infected))

    def test_every_fault_position_gives_the_tagged_message_or_a_tempfail(self):
        # A fault at each of the plug-in's calls, or from it on: the message is either delivered
        # tagged exactly as without a fault (the fault's report changed nothing) or refused with
        # 75 and nothing written; never untagged, never with its old subject lost. The tag is
        # composed here from Python's reading of the old subject.
        tagged = run(["scan"], self.infected).stdout
        self.assertEqual(str(parse(tagged)["subject"]),
                         "<Message is infected>:<%s>" % parse(self.infected)["subject"])
        for fault in ("--fault", "--fault-from"):
            for call in range(1, 60):
                result = run(["scan", fault, str(call)], self.infected)
                with self.subTest(fault=fault, call=call):
                    self.assertIn(result.returncode, (0, 75))
                    if result.returncode == 0:
                        self.assertEqual(result.stdout, tagged)
                    else:
                        self.assertEqual(result.stdout, b"")

    def test_a_run_that_reported_failures_and_left_no_tag_is_a_tempfail(self):
        # From the plug-in's 20th call on, every call fails: it reports each failure, returns
        # 100 and leaves the subject untagged. That is a failure of ours, named on the one line.
        result = run(["scan", "--fault-from", "20"], self.infected)
        self.assertEqual((result.returncode, result.stdout), (75, b""), result.stderr.decode())
        self.assertIn(b"left the subject untagged where the statuses call for infected",
                      result.stderr)
        result = run(["scan", "--fault-from", "20", "--fail-open"], self.infected)
        self.assertEqual((result.returncode, result.stdout), (0, self.infected))

    def test_a_full_temporary_disk_is_a_temporary_failure(self):
        # The engine's temporary folder on a full disk: the archive cannot be unpacked, a
        # failure of ours (75, nothing written; the original with --fail-open; in a batch left
        # as it was, exit 1), never a verdict. A message scanned without temporary files goes
        # through as ever.
        folder = tempfile.mkdtemp(dir=rendered().folder)
        disk = os.path.join(folder, "tmp")
        reason = mount_small_disk(disk, "1m")
        if reason:
            self.skipTest(reason)
        self.addCleanup(unmount_small_disk, disk)
        full = {"TMPDIR": disk}
        zipped = read(rendered().example("zip-in-zip"))
        fill(disk)
        result = run(["scan"], zipped, env=full)
        self.assertEqual((result.returncode, result.stdout), (75, b""), result.stderr.decode())
        self.assertIn(b"part 2: scan engine: Can't write to file", result.stderr)
        result = run(["scan", "--fail-open"], zipped, env=full)
        self.assertEqual((result.returncode, result.stdout), (0, zipped), result.stderr.decode())
        result = run(["scan"], self.infected, env=full)
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        expected = rendered().expected_message("table", "infected-attachment")
        if expected is not None:
            self.assertEqual(result.stdout, expected)
        batch = os.path.join(folder, "zip-in-zip.eml")
        shutil.copy(rendered().example("zip-in-zip"), batch)
        result = run(["scan", batch], env=full)
        self.assertEqual(result.returncode, 1, result.stderr.decode())
        self.assertIn(b"zip-in-zip.eml", result.stderr)
        self.assertEqual(read(batch), zipped)

    def test_a_message_over_the_limit_is_never_held_whole(self):
        # 64 MiB on standard input with a limit of 1000 bytes: at most the limit and one byte
        # is read; the message is refused (75, nothing written) or, with --fail-open, passed on
        # unchanged as it comes. Either way qvmail's peak memory stays far below the message's
        # size above that of a run on a small message.
        big = os.path.join(tempfile.mkdtemp(dir=rendered().folder), "big.eml")
        size = 64 << 20
        with open(big, "wb") as out:
            out.write(self.clean)
            for _ in range((size - len(self.clean)) // (1 << 20)):
                out.write(b"x" * (1 << 20))
            out.write(b"x" * ((size - len(self.clean)) % (1 << 20)))
        with open(big, "rb") as source:
            expected = hashlib.sha256(source.read()).hexdigest()

        def scan(options, message):
            with open(message, "rb") as source:
                process = subprocess.Popen([QVMAIL, "scan"] + options, stdin=source,
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            written, length = hashlib.sha256(), 0
            for chunk in iter(lambda: process.stdout.read(1 << 20), b""):
                written.update(chunk)
                length += len(chunk)
            errors = process.stderr.read().decode()
            process.stdout.close()
            process.stderr.close()
            _, wait_status, usage = os.wait4(process.pid, 0)
            process.returncode = os.waitstatus_to_exitcode(wait_status)
            return process.returncode, written.hexdigest(), length, errors, usage.ru_maxrss * 1024

        small = rendered().example("clean")
        baseline = scan(["--max-message-size", "1000", "--fail-open"], small)[4]
        for options, status in ((["--max-message-size", "1000"], 75),
                                (["--max-message-size", "1000", "--fail-open"], 0)):
            with self.subTest(options=options):
                returncode, digest, length, errors, peak = scan(options, big)
                self.assertEqual(returncode, status, errors)
                self.assertIn("more than 1000 bytes", errors)
                self.assertLess(peak - baseline, size // 4)
                if status == 0:
                    self.assertEqual((digest, length), (expected, size))
                else:
                    self.assertEqual(length, 0)

    def test_passed_on_unscanned_the_verdict_field_says_so(self):
        # With --fail-open and --add-header, a message over the limit or failed on goes on with
        # its one verdict field saying it was not scanned; forged ones (any case, folded) go,
        # every other byte stays, the rest past the limit included.
        forged = read(rendered().example("forged-verdict"))
        head, body = forged.split(b"\n\n", 1)
        big = head + b"\nX-QV-VERDICT: clean\n\n" + body + b"x" * 5000 + b"\n"
        cases = [("size", big, ["--max-message-size", "2000"]),
                 ("error", forged, ["--fault", "1"])]
        for why, message, options in cases:
            with self.subTest(why=why):
                result = run(["scan", "--fail-open", "--add-header", "X-Qv-Verdict"] + options,
                             message)
                self.assertEqual(result.returncode, 0, result.stderr.decode())
                self.assertIn(b'passed on marked "not scanned (%s)"' % why.encode(), result.stderr)
                out = parse(result.stdout)
                self.assertEqual(out.get_all("x-qv-verdict"), ["not scanned (%s)" % why])
                # The first forged field took the value where it stood; the others are gone.
                expected = message.replace(b"x-qv-verdict: clean;\n  nothing found\n",
                                           b"x-qv-verdict: not scanned (%s)\n" % why.encode())
                expected = expected.replace(b"X-QV-VERDICT: clean\n", b"")
                self.assertEqual(result.stdout, expected)
                result = run(["scan", "--fail-open"] + options, message)
                self.assertEqual((result.returncode, result.stdout), (0, message))
        # A header block that does not end within the limit cannot be marked: it goes on as it
        # came.
        long_head = b"X-Qv-Verdict: clean\nX-Long: " + b"y" * 3000 + b"\n\nbody\n"
        result = run(["scan", "--fail-open", "--add-header", "X-Qv-Verdict",
                      "--max-message-size", "2000"], long_head)
        self.assertEqual((result.returncode, result.stdout), (0, long_head))
        self.assertIn(b"passed on unchanged (--fail-open)", result.stderr)

    def test_sizes_take_suffixes_and_refuse_signs(self):
        big = self.clean + b"x" * 3000
        result = run(["scan", "--max-message-size", "2k"], big)
        self.assertEqual((result.returncode, result.stdout), (75, b""), result.stderr.decode())
        result = run(["scan", "--max-message-size", "1M", "--max-file-size", "10m",
                      "--max-scan-size", "1G"], big)
        self.assertEqual((result.returncode, result.stdout), (0, big), result.stderr.decode())
        for args in (["scan", "--max-message-size", "-1"], ["scan", "--max-file-size", "-5"],
                     ["scan", "--max-scan-size", "1.5G"], ["scan", "--max-message-size", "7Q"],
                     ["scan", "--max-message-size", "18446744073709551616"],
                     ["scan", "--max-message-size", "16777216T"],
                     ["milter", "--max-message-size", "0"],
                     ["milter", "--max-message-size", "-1"]):
            with self.subTest(args=args):
                result = run(args, self.clean)
                errors = result.stderr.decode()
                self.assertEqual((result.returncode, result.stdout), (2, b""), errors)
                self.assertIn(args[-2] + ": a size", errors)
                self.assertNotRegex(errors, r"[0-9]{30}")

    def test_trace_level_echoes_the_plug_in_on_standard_error(self):
        result = run(["scan", "--trace-level", "3"], self.infected)
        self.assertEqual(result.returncode, 0)
        self.assertIn(b"Message is infected", result.stderr)
        result = run(["scan"], self.infected)
        self.assertNotIn(b"Message is infected", result.stderr)
        events = os.path.join(rendered().folder, "events.jsonl")
        result = run(["scan", "--events", events], self.infected)
        kinds = [line["event"] for line in report_lines(events)]
        self.assertEqual(kinds[-1], "audit")
        self.assertIn("trace", kinds)
        self.assertIn("result", kinds)


class BatchTest(Case):
    """Files and maildirs in place, failures left as they were, --jobs."""

    def make_maildir(self, name, cases):
        folder = os.path.join(tempfile.mkdtemp(dir=rendered().folder), name)
        for sub in ("new", "cur", "tmp"):
            os.makedirs(os.path.join(folder, sub))
        for index, case in enumerate(cases):
            sub = "new" if index % 2 == 0 else "cur"
            suffix = "" if sub == "new" else ":2,S"
            shutil.copy(rendered().example(case),
                        os.path.join(folder, sub, "%d.%s.host%s" % (1000 + index, case, suffix)))
        return folder

    def test_a_maildir_is_rewritten_in_place_under_new_names(self):
        # A message that changes comes back under a new unique name in its own folder, with
        # its flags, its size fields telling the new sizes (,W= only where it was) and its
        # permission bits, but never a set-user or set-group bit; one that does not change
        # keeps its name and its file. Nothing else is left in the maildir.
        maildir = self.make_maildir("Mail", ["clean", "infected-attachment", "zip-in-zip", "crlf"])
        cur = os.path.join(maildir, "cur")
        crlf = os.path.join(cur, "1003.crlf.host:2,S")
        data = read(crlf)
        sized = os.path.join(cur, "1003.crlf.host,S=%d,W=%d:2,RS" % (len(data), len(data)))
        os.rename(crlf, sized)
        # A field of another program's stays, after the size.
        os.rename(os.path.join(maildir, "new", "1002.zip-in-zip.host"),
                  os.path.join(maildir, "new", "1002.zip-in-zip.host,X=kept"))
        files = sorted(os.path.join(d, f) for d, _, names in os.walk(maildir) for f in names)
        os.chmod(files[0], 0o600)
        os.chmod(files[1], 0o4640)
        os.chmod(files[2], 0o2640)
        before = {f: (read(f), os.stat(f)) for f in files}
        report = os.path.join(maildir, "..", "report.jsonl")
        result = run(["scan", "--report", report, maildir])
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        lines = {l["file"]: l for l in report_lines(report)}
        self.assertEqual(sorted(lines), files)
        left = []
        for f in files:
            data, facts = before[f]
            line = lines[f]
            case = os.path.basename(f).split(".")[1].split(",")[0]
            expected = rendered().expected_message("table", case)
            with self.subTest(file=f):
                if not line["changed"]:
                    self.assertIsNone(line["written"])
                    self.assertEqual(os.stat(f).st_mtime_ns, facts.st_mtime_ns)
                    left.append(f)
                    continue
                written = line["written"]
                left.append(written)
                self.assertFalse(os.path.exists(f))
                self.assertEqual(os.path.dirname(written), os.path.dirname(f))
                self.assertEqual(read(written), expected)
                self.assertEqual(stat.S_IMODE(os.stat(written).st_mode),
                                 stat.S_IMODE(facts.st_mode) & 0o1777)
                old, new = maildir_name(f), maildir_name(written)
                self.assertNotEqual(new["unique"], old["unique"])
                self.assertEqual(new["flags"], old["flags"])
                self.assertEqual(new["S"], str(len(expected)))
                if "W" in old:
                    crlf_size = len(expected.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n"))
                    self.assertEqual(new["W"], str(crlf_size))
                else:
                    self.assertNotIn("W", new)
                self.assertEqual(new.get("X"), old.get("X"))
        self.assertIn(sized, [f for f in files if lines[f]["changed"]])
        self.assertTrue(any(lines[f]["changed"] and "X" in maildir_name(f) for f in files))
        self.assertEqual(sorted(os.path.join(d, f) for d, _, names in os.walk(maildir)
                                for f in names), sorted(left))

    def test_a_message_that_fails_is_left_as_it_was_and_the_run_exits_1(self):
        folder = tempfile.mkdtemp(dir=rendered().folder)
        files = []
        for case in ("infected-attachment", "clam-archives", "clean"):
            files.append(os.path.join(folder, case + ".eml"))
            shutil.copy(rendered().example(case), files[-1])
        before = [read(f) for f in files]
        result = run(["scan", "--max-message-size", "2000"] + files)
        self.assertEqual(result.returncode, 1, result.stderr.decode())
        self.assertIn(b"clam-archives.eml", result.stderr)
        self.assertEqual(read(files[1]), before[1])
        self.assertNotEqual(read(files[0]), before[0])
        self.assertEqual(read(files[2]), before[2])

    def test_a_name_with_control_characters_stays_on_one_line(self):
        folder = tempfile.mkdtemp(dir=rendered().folder)
        name = os.path.join(folder, "x\nqvmail: all messages done\x1b[2J.eml")
        shutil.copy(rendered().example("clam-archives"), name)
        report = os.path.join(folder, "report.jsonl")
        result = run(["scan", "--max-message-size", "2000", "--report", report, name])
        self.assertEqual(result.returncode, 1, result.stderr.decode())
        lines = [l for l in result.stderr.decode().splitlines()
                 if not l.startswith("qvmail: only the project's test signatures")]
        self.assertEqual(lines, ["qvmail: %s\\nqvmail: all messages done\\x1b[2J.eml: the "
                                 "message has %d bytes, more than the limit of 2000; left as it "
                                 "was" % (os.path.join(folder, "x"), os.path.getsize(name))])
        self.assertEqual([l["file"] for l in report_lines(report)], [name])

    def test_a_run_that_reported_failures_and_left_no_tag_fails_only_its_message(self):
        # The fault plan counts each message's calls: the clean message's faults change nothing
        # it would say, the infected one's run goes untagged and is left as it was.
        folder = tempfile.mkdtemp(dir=rendered().folder)
        files = []
        for case in ("infected-attachment", "clean"):
            files.append(os.path.join(folder, case + ".eml"))
            shutil.copy(rendered().example(case), files[-1])
        before = [read(f) for f in files]
        report = os.path.join(folder, "report.jsonl")
        result = run(["scan", "--fault-from", "20", "--report", report] + files)
        self.assertEqual(result.returncode, 1, result.stderr.decode())
        self.assertEqual([read(f) for f in files], before)
        lines = {os.path.basename(l["file"]): l for l in report_lines(report)}
        infected, clean = lines["infected-attachment.eml"], lines["clean.eml"]
        self.assertEqual(infected["verdict"], "failed")
        self.assertIn("left the subject untagged", infected["error"])
        self.assertTrue(infected["failures"])
        self.assertEqual((clean["verdict"], clean["error"]), ("clean", None))
        self.assertTrue(clean["failures"])

    CASES = ["clean", "infected-attachment", "zip-in-zip", "crlf"]

    def messages(self, maildir):
        """{sub/name: bytes} of every message in the maildir's new/ and cur/."""
        found = {}
        for sub in ("new", "cur"):
            for name in os.listdir(os.path.join(maildir, sub)):
                found[sub + "/" + name] = read(os.path.join(maildir, sub, name))
        return found

    def tagged(self, maildir):
        """{sub/name: bytes}: what each message of the maildir becomes with --add-header
        X-Verdict, from a copy, by the name it has now."""
        copy = os.path.join(tempfile.mkdtemp(dir=rendered().folder), "Copy")
        shutil.copytree(maildir, copy, symlinks=True)
        report = os.path.join(copy, "..", "report.jsonl")
        result = run(["scan", "--add-header", "X-Verdict", "--report", report, copy])
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        return {os.path.relpath(l["file"], copy): read(l["written"] or l["file"])
                for l in report_lines(report)}

    def by_content(self, maildir):
        """{(sub, flags, bytes): how many} of the maildir's messages, whatever their names."""
        found = {}
        for name, data in self.messages(maildir).items():
            key = (name.split("/")[0], maildir_name(name)["flags"], data)
            found[key] = found.get(key, 0) + 1
        return found

    @staticmethod
    def keyed(messages):
        """`messages` ({sub/name: bytes}) as by_content counts them."""
        found = {}
        for name, data in messages.items():
            key = (name.split("/")[0], maildir_name(name)["flags"], data)
            found[key] = found.get(key, 0) + 1
        return found

    def start_stopped(self, args, point, env=None):
        """qvmail started with the test hook, once it has stopped at `point`."""
        process = subprocess.Popen([QVMAIL] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   env=dict(env or os.environ, QVMAIL_TEST_STOP_AT=point))
        self.addCleanup(lambda: process.poll() is None and process.kill())
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and process.poll() is None:
            with open("/proc/%d/stat" % process.pid) as stat_file:
                if stat_file.read().rsplit(")", 1)[1].split()[0] in ("T", "t"):
                    return process
            time.sleep(0.02)
        self.fail("qvmail never stopped at %s: %s" % (point, process.communicate()[1]))

    def test_no_symbolic_link_is_followed(self):
        # A user's links in a maildir, in place of its cur/, at the destination of --output-dir
        # and named on the command line: none is followed, each is named on standard error and
        # left as it is (exit 1), and what the links lead to stays as it was.
        folder = tempfile.mkdtemp(dir=rendered().folder)
        secret = os.path.join(folder, "secret")
        shutil.copy(rendered().example("infected-attachment"), secret)
        os.chmod(secret, 0o600)
        original = read(secret)
        maildir = self.make_maildir("Mail", ["clean", "crlf"])
        os.symlink(secret, os.path.join(maildir, "new", "1700000000.x.host"))
        elsewhere = self.make_maildir("Elsewhere", ["zip-in-zip"])
        shutil.rmtree(os.path.join(maildir, "cur"))
        os.symlink(os.path.join(elsewhere, "cur"), os.path.join(maildir, "cur"))
        link = os.path.join(folder, "link.eml")
        os.symlink(secret, link)
        before = self.messages(elsewhere)
        result = run(["scan", "--add-header", "X-Verdict", maildir, link])
        errors = result.stderr.decode()
        self.assertEqual(result.returncode, 1, errors)
        for path in (os.path.join(maildir, "new", "1700000000.x.host"),
                     os.path.join(maildir, "cur"), link):
            self.assertIn("qvmail: %s: a symbolic link: not followed; left as it was" % path,
                          errors)
        self.assertEqual(read(secret), original)
        self.assertEqual(self.messages(elsewhere), before)
        self.assertTrue(os.path.islink(link))
        [(clean_name, clean)] = [(name, data) for name, data in self.messages(maildir).items()
                                 if name.startswith("new/") and "1700000000." not in name]
        self.assertIn(b"X-Verdict: clean", clean)

        # --output-dir: a link where a message is to be written is replaced, never followed.
        out = os.path.join(folder, "out")
        os.makedirs(os.path.join(out, "Mail", "new"))
        planted = os.path.join(out, "Mail", clean_name)
        os.symlink(secret, planted)
        result = run(["scan", "--add-header", "X-Verdict", "--output-dir", out, maildir])
        self.assertEqual(result.returncode, 1, result.stderr.decode())
        self.assertFalse(os.path.islink(planted))
        self.assertIn(b"X-Verdict: clean", read(planted))
        self.assertEqual(read(secret), original)

    def test_a_maildir_swapped_for_a_link_after_listing_is_never_followed(self):
        # Stopped once the messages are listed, the user's maildir is moved away and a link to
        # another user's maildir, with the same names, takes its place: the other's mail stays
        # as it was, and the user's own messages are scanned where they went.
        victim = self.make_maildir("Victim", self.CASES)
        for sub in ("new", "cur"):
            for name in os.listdir(os.path.join(victim, sub)):
                os.chmod(os.path.join(victim, sub, name), 0o600)
        victim_before = self.messages(victim)
        tagged = self.tagged(self.make_maildir("User", self.CASES))
        for args in ([], ["--jobs", "2"]):
            with self.subTest(args=args):
                user = self.make_maildir("User", self.CASES)
                moved = user + ".moved"
                process = self.start_stopped(["scan", "--add-header", "X-Verdict"] + args + [user],
                                             "listed")
                os.rename(user, moved)
                os.symlink(victim, user)
                process.send_signal(signal.SIGCONT)
                _, errors = process.communicate(timeout=300)
                self.assertEqual(process.returncode, 0, errors.decode())
                self.assertEqual(self.messages(victim), victim_before)
                self.assertEqual(self.by_content(moved), self.keyed(tagged))

    def test_a_missing_tmp_is_made_for_the_maildirs_owner(self):
        # Root scanning a user's maildir without tmp/ makes it the user's, so that the user's
        # own deliveries still work.
        if os.geteuid() != 0:
            self.skipTest("needs root, to scan a maildir of another owner")
        maildir = self.make_maildir("Owned", ["infected-attachment"])
        os.rmdir(os.path.join(maildir, "tmp"))
        for folder, _, names in os.walk(maildir):
            os.chown(folder, 65534, 65534)
            for name in names:
                os.chown(os.path.join(folder, name), 65534, 65534)
        result = run(["scan", maildir])
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        facts = os.stat(os.path.join(maildir, "tmp"))
        self.assertEqual((facts.st_uid, facts.st_gid), (65534, 65534))
        [message] = self.messages(maildir)
        facts = os.stat(os.path.join(maildir, message))
        self.assertEqual((facts.st_uid, facts.st_gid), (65534, 65534))

    def test_output_dir_keeps_modes_and_makes_private_folders(self):
        maildir = self.make_maildir("Private", ["clean", "infected-attachment"])
        open_maildir = self.make_maildir("Open", ["crlf"])
        for sub in ("", "new", "cur", "tmp"):
            os.chmod(os.path.join(maildir, sub), 0o700)
        os.chmod(open_maildir, 0o755)
        os.chmod(os.path.join(open_maildir, "new"), 0o750)
        message = os.path.join(maildir, "new", "1000.clean.host")
        os.chmod(message, 0o600)
        # A copy keeps its name, but for the size it tells.
        infected = os.path.join(maildir, "cur", "1001.infected-attachment.host,S=5:2,S")
        os.rename(os.path.join(maildir, "cur", "1001.infected-attachment.host:2,S"), infected)
        os.chmod(infected, 0o640)
        out = os.path.join(tempfile.mkdtemp(dir=rendered().folder), "out", "deeper")
        old_umask = os.umask(0o022)
        try:
            result = run(["scan", "--output-dir", out, maildir, open_maildir])
        finally:
            os.umask(old_umask)
        self.assertEqual(result.returncode, 0, result.stderr.decode())

        def mode(*parts):
            return stat.S_IMODE(os.lstat(os.path.join(out, *parts)).st_mode)
        self.assertEqual(mode("Private", "new", "1000.clean.host"), 0o600)
        [copy] = os.listdir(os.path.join(out, "Private", "cur"))
        self.assertEqual(copy, "1001.infected-attachment.host,S=%d:2,S"
                         % os.path.getsize(os.path.join(out, "Private", "cur", copy)))
        self.assertNotEqual(read(os.path.join(out, "Private", "cur", copy)), read(infected))
        self.assertEqual(mode("Private", "cur", copy), 0o640)
        self.assertEqual(mode("Open", "new", "1000.crlf.host"),
                         stat.S_IMODE(os.stat(os.path.join(open_maildir, "new",
                                                           "1000.crlf.host")).st_mode))
        for parts, expected in ((("..",), 0o700), ((), 0o700), (("Private",), 0o700),
                                (("Private", "new"), 0o700), (("Private", "cur"), 0o700),
                                (("Private", "tmp"), 0o700), (("Open",), 0o755),
                                (("Open", "new"), 0o750)):
            with self.subTest(folder=parts):
                self.assertEqual(mode(*parts), expected)
        self.assertEqual(os.listdir(os.path.join(out, "Private", "tmp")), [])

    def test_a_kill_during_the_commit_never_loses_a_message(self):
        # Killed before anything is in place (at the first link or rename, by strace; stopped
        # by the test hook after the flush): every message is as it was, under its name. Killed
        # once the new versions are in place and flushed, before the old names go: each message
        # is there twice, as it was and tagged under its new name, never neither. New versions
        # are unnamed files until they are put in place, so a kill leaves nothing of them; made
        # as named temporary files (where unnamed ones cannot be), leftovers are only ever in
        # tmp/, and the next run removes them and scans what is left.
        kills = [("strace", None), ("hook", "flushed"), ("hook", "replaced")]
        for (how, point), named in itertools.product(kills, (False, True)):
            with self.subTest(how=how, point=point, named=named):
                maildir = self.make_maildir("Killed", self.CASES)
                before = self.messages(maildir)
                tagged = self.tagged(maildir)
                args = ["scan", "--add-header", "X-Verdict", maildir]
                env = dict(os.environ)
                if named:
                    env["QVMAIL_TEST_NAMED_TEMPORARIES"] = "1"
                if how == "strace":
                    if shutil.which("strace") is None:
                        self.skipTest("strace is not installed (scripts/deps.sh mail)")
                    result = subprocess.run(
                        ["strace", "-f", "-o", "/dev/null", "-e",
                         "inject=rename,renameat,renameat2,link,linkat:signal=SIGKILL", QVMAIL]
                        + args, capture_output=True, timeout=300, env=env)
                    self.assertIn(result.returncode, (-9, 128 + 9), result.stderr.decode())
                else:
                    process = self.start_stopped(args, point, env)
                    process.kill()
                    process.communicate()
                after = self.messages(maildir)
                if point == "replaced":
                    both = self.keyed(before)
                    for key, count in self.keyed(tagged).items():
                        both[key] = both.get(key, 0) + count
                    self.assertEqual(self.by_content(maildir), both)
                    for name, data in before.items():
                        self.assertEqual(after[name], data)
                else:
                    self.assertEqual(after, before)
                    self.assertEqual(os.listdir(os.path.join(maildir, "tmp")) != [], named)
                if point == "flushed" and named:
                    # A run that writes nothing still removes the leftovers.
                    result = run(["scan", "--max-message-size", "1", maildir])
                    self.assertEqual(result.returncode, 1, result.stderr.decode())
                    self.assertEqual(os.listdir(os.path.join(maildir, "tmp")), [])
                    self.assertEqual(self.messages(maildir), before)
                result = run(["scan", "--add-header", "X-Verdict", maildir])
                self.assertEqual(result.returncode, 0, result.stderr.decode())
                if point == "replaced":
                    # Both copies are scanned again (the tagged one tagged once more).
                    self.assertEqual(len(self.messages(maildir)), 2 * len(before))
                else:
                    self.assertEqual(self.by_content(maildir), self.keyed(tagged))
                self.assertEqual(os.listdir(os.path.join(maildir, "tmp")), [])

    def stopped_workers(self, process, count):
        """The pids of `count` worker processes of `process`, once each has stopped."""
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and process.poll() is None:
            stopped = []
            for entry in os.listdir("/proc"):
                try:
                    with open("/proc/%s/stat" % entry) as stat_file:
                        fields = stat_file.read().rsplit(")", 1)[1].split()
                except (OSError, IndexError):
                    continue
                if fields[1] == str(process.pid) and fields[0] in ("T", "t"):
                    stopped.append(int(entry))
            if len(stopped) == count:
                return stopped
            time.sleep(0.02)
        self.fail("the workers never stopped: %s" % (process.communicate()[1],))

    def test_a_worker_that_dies_fails_its_messages_and_dies_with_the_batch(self):
        # --jobs 2, each worker stopped by the test hook with its group flushed, nothing in
        # place yet. One is killed: its messages are named as failed (exit 1, never 0), the
        # other's are done, each message once in the output or not at all. Then the whole batch
        # is killed with its workers stopped: they end with it, nothing is left running.
        maildir = self.make_maildir("Workers", TABLE)
        tagged = self.tagged(maildir)
        out = os.path.join(tempfile.mkdtemp(dir=rendered().folder), "out")
        args = ["scan", "--add-header", "X-Verdict", "--jobs", "2", "--output-dir", out, maildir]
        env = dict(os.environ, QVMAIL_TEST_STOP_AT="flushed")
        process = subprocess.Popen([QVMAIL] + args, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, env=env)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        killed, other = self.stopped_workers(process, 2)
        os.kill(killed, signal.SIGKILL)
        os.kill(other, signal.SIGCONT)
        _, errors = process.communicate(timeout=300)
        errors = errors.decode()
        self.assertEqual(process.returncode, 1, errors)
        self.assertIn("(pid %d) was killed by signal 9" % killed, errors)
        written = {os.path.relpath(os.path.join(d, f), os.path.join(out, "Workers"))
                   for d, _, names in os.walk(out) if not d.endswith("/tmp") for f in names}
        failed = [name for name in tagged
                  if "%s: its worker process ended before reporting it" % os.path.join(maildir, name)
                  in errors]
        self.assertTrue(failed and written, errors)
        self.assertEqual(sorted(written | set(failed)), sorted(tagged))
        self.assertFalse(written & set(failed))
        for name in written:
            self.assertEqual(read(os.path.join(out, "Workers", name)), tagged[name], name)

        shutil.rmtree(out)
        process = subprocess.Popen([QVMAIL] + args, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, env=env)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        workers = self.stopped_workers(process, 2)
        process.kill()
        process.communicate()
        def alive(pid):
            try:
                with open("/proc/%d/stat" % pid) as stat_file:
                    return stat_file.read().rsplit(")", 1)[1].split()[0] != "Z"
            except OSError:
                return False
        deadline = time.monotonic() + 60
        while any(alive(pid) for pid in workers):
            self.assertLess(time.monotonic(), deadline, "a worker outlived its batch")
            time.sleep(0.02)

    def test_only_leftovers_of_runs_that_are_gone_are_removed(self):
        # In tmp/: ours of a process that is gone, and of another host when older than 36
        # hours, go; those of a live process (another run writing now), another host's recent
        # ones and anything not named as ours stay.
        maildir = self.make_maildir("Leftovers", ["clean"])
        host = socket.gethostname()
        gone = subprocess.Popen(["true"])
        gone.wait()
        now = int(time.time())
        names = {
            "%d.P%dQ1.qvmail.%s" % (now, gone.pid, host): False,
            "%d.P%dQ2.qvmail.%s" % (now, os.getpid(), host): True,
            "%d.P1Q3.qvmail.elsewhere.example" % now: True,
            "%d.P1Q4.qvmail.old.example" % now: False,
            "1700000000.M1P2.%s" % host: True,
            "%d.P%dQ5.qvmail.%s.mine" % (now, gone.pid, host): True,
        }
        tmp = os.path.join(maildir, "tmp")
        for name in names:
            with open(os.path.join(tmp, name), "wb") as out:
                out.write(b"partial")
        old = now - 37 * 3600
        os.utime(os.path.join(tmp, "%d.P1Q4.qvmail.old.example" % now), (old, old))
        result = run(["scan", maildir])
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        self.assertEqual(sorted(os.listdir(tmp)), sorted(n for n, kept in names.items() if kept))

    def test_a_message_moved_or_replaced_meanwhile_is_left_alone(self):
        # While qvmail is stopped before its versions are put in place ("flushed"), or once
        # they are but before the old names go ("replaced"), a mail reader moves one message
        # from new/ to cur/ and another is rewritten as a new file: our version of either is
        # gone, the first is not put back into new/, the second keeps the other's content.
        for point in ("flushed", "replaced"):
            with self.subTest(point=point):
                maildir = self.make_maildir("Raced", self.CASES)
                tagged = self.tagged(maildir)
                process = self.start_stopped(["scan", "--add-header", "X-Verdict", maildir],
                                             point)
                moved = os.path.join(maildir, "new", "1000.clean.host")
                os.rename(moved, os.path.join(maildir, "cur", "1000.clean.host:2,S"))
                replaced = os.path.join(maildir, "new", "1002.zip-in-zip.host")
                with open(replaced + ".new", "wb") as out:
                    out.write(b"Subject: rewritten by another program\n\nhello\n")
                os.rename(replaced + ".new", replaced)
                process.send_signal(signal.SIGCONT)
                _, errors = process.communicate(timeout=300)
                errors = errors.decode()
                self.assertEqual(process.returncode, 1, errors)
                self.assertIn("%s: moved or removed while it was scanned; left as it was" % moved,
                              errors)
                self.assertIn("%s: replaced by another file while it was scanned; left as it was"
                              % replaced, errors)
                self.assertEqual(self.by_content(maildir), self.keyed({
                    "cur/1000.clean.host:2,S": read(rendered().example("clean")),
                    "new/1002.zip-in-zip.host": b"Subject: rewritten by another program\n\nhello\n",
                    "cur/1001.infected-attachment.host:2,S":
                        tagged["cur/1001.infected-attachment.host:2,S"],
                    "cur/1003.crlf.host:2,S": tagged["cur/1003.crlf.host:2,S"]}))
                self.assertIn("new/1002.zip-in-zip.host", self.messages(maildir))
                self.assertEqual(os.listdir(os.path.join(maildir, "tmp")), [])

    def test_a_group_holds_one_descriptor_per_folder(self):
        # 300 messages, more than a group's worth of descriptors if each held its own, with
        # 128 descriptors allowed: every message is done.
        maildir = self.make_maildir("Many", [])
        clean = read(rendered().example("clean"))
        for index in range(300):
            with open(os.path.join(maildir, "new", "%d.host" % index), "wb") as out:
                out.write(clean)
        result = subprocess.run(
            [QVMAIL, "scan", "--add-header", "X-Verdict", "--jobs", "4", maildir],
            capture_output=True, timeout=300,
            preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (128, 128)))
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        after = self.messages(maildir)
        self.assertEqual(len(after), 300)
        self.assertTrue(all(b"\nX-Verdict: clean\n" in data for data in after.values()))

    def wait_stopped(self, pid):
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            with open("/proc/%d/stat" % pid) as stat_file:
                if stat_file.read().rsplit(")", 1)[1].split()[0] in ("T", "t"):
                    return
            time.sleep(0.02)
        self.fail("qvmail never stopped again")

    def test_no_message_is_reported_before_its_group_is_flushed(self):
        # 300 messages, each tagged: a group of 256, then one of 44 committed behind the scans.
        # Stopped before the first group's flush, nothing is reported and nothing is named;
        # before the second's, exactly the first group is reported, each line naming its file
        # in place; then all 300 in order. With --jobs 2 (a group each), nothing is reported
        # while both workers are stopped before their flush.
        for jobs in ("1", "2"):
            with self.subTest(jobs=jobs):
                maildir = self.make_maildir("Reported", [])
                clean = read(rendered().example("clean"))
                names = ["%04d.host" % index for index in range(300)]
                for name in names:
                    with open(os.path.join(maildir, "new", name), "wb") as out:
                        out.write(clean)
                report = os.path.join(maildir, "..", "report.jsonl")
                args = ["scan", "--add-header", "X-Verdict", "--jobs", jobs, "--report", report,
                        maildir]
                if jobs == "1":
                    process = self.start_stopped(args, "flushing")
                    self.assertEqual(read(report), b"")
                    self.assertEqual(sorted(os.listdir(os.path.join(maildir, "new"))), names)
                    process.send_signal(signal.SIGCONT)
                    self.wait_stopped(process.pid)
                    lines = report_lines(report)
                    self.assertEqual([l["file"] for l in lines],
                                     [os.path.join(maildir, "new", n) for n in names[:256]])
                    for line in lines:
                        self.assertIn(b"\nX-Verdict: clean\n", read(line["written"]))
                    process.send_signal(signal.SIGCONT)
                else:
                    process = subprocess.Popen(
                        [QVMAIL] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                        env=dict(os.environ, QVMAIL_TEST_STOP_AT="flushing"))
                    self.addCleanup(lambda p=process: p.poll() is None and p.kill())
                    workers = self.stopped_workers(process, 2)
                    self.assertEqual(read(report), b"")
                    self.assertEqual(sorted(os.listdir(os.path.join(maildir, "new"))), names)
                    for pid in workers:
                        os.kill(pid, signal.SIGCONT)
                _, errors = process.communicate(timeout=300)
                self.assertEqual(process.returncode, 0, errors.decode())
                lines = report_lines(report)
                self.assertEqual([l["file"] for l in lines],
                                 [os.path.join(maildir, "new", n) for n in names])
                self.assertEqual(sorted(os.listdir(os.path.join(maildir, "new"))),
                                 sorted(os.path.basename(l["written"]) for l in lines))

    def test_a_file_over_the_limit_is_not_read(self):
        # A sparse 1 GiB file: refused from its size, never read into memory.
        folder = tempfile.mkdtemp(dir=rendered().folder)
        big = os.path.join(folder, "big.eml")
        with open(big, "wb") as out:
            out.truncate(1 << 30)
        process = subprocess.Popen([QVMAIL, "scan", big], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE)
        errors = process.stderr.read()
        process.stderr.close()
        _, wait_status, usage = os.wait4(process.pid, 0)
        process.returncode = os.waitstatus_to_exitcode(wait_status)
        self.assertEqual(process.returncode, 1, errors)
        self.assertLess(usage.ru_maxrss * 1024, 512 << 20)
        self.assertIn(b"the message has 1073741824 bytes, more than the limit of 104857600",
                      errors)

    def test_jobs_give_the_same_results_as_one_job(self):
        maildir = self.make_maildir("Many", TABLE * 3)
        outputs = {}
        for jobs in ("1", "4"):
            out = os.path.join(maildir, "..", "out" + jobs)
            report = os.path.join(maildir, "..", "report%s.jsonl" % jobs)
            result = run(["scan", "--jobs", jobs, "--output-dir", out, "--report", report,
                          "--progress"] + TABLE_OPTIONS + [maildir])
            self.assertEqual(result.returncode, 0, result.stderr.decode())
            self.assertIn(b"%d messages" % (len(TABLE) * 3), result.stderr)
            files = sorted(os.path.relpath(os.path.join(d, f), out)
                           for d, _, names in os.walk(out) for f in names)
            outputs[jobs] = ([read(os.path.join(out, f)) for f in files], files,
                             [stable(l) for l in report_lines(report)])
        self.assertEqual(outputs["1"], outputs["4"])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:], verbosity=2)
