#!/usr/bin/env python3
"""Survey of how the outside readers decode malformed transfer encodings, against qvmail.

Generates bodies in quoted-printable, base64 and x-uuencode from a small alphabet of the bytes
that matter to each decoder (every string of it up to a length, between fixed text), mails each
as an attachment, and takes what each outside reader decodes of it: Python's email under both
policies, munpack, ripmime and the scan engine (its decoded attachments, left by clamscan
--leave-temps). Each distinct decoding becomes a signature of its own (its bytes, the trailing
line ending left out), and the message is then scanned by clamscan and by qvmail with those
signatures: every decoding an outside reader makes must be found by qvmail. A tool, not a test:

    tests/readings/decoding_survey.py [--qvmail BIN] [--encoding qp|base64|uu] [--length N]
                                      [--kind TYPE] [--crlf]
    tests/readings/decoding_survey.py --words [--qvmail BIN] [--length N]

It prints each form qvmail misses, with the reader whose decoding it is and that decoding, then
a count of the forms and misses by encoding. With --words it compares instead the Subject's
encoded words as Python's email shows them with qvmail's reading of them: no reader scans
decoded header text (the engine matches header fields as they are), so a difference there
changes what is shown and tagged, not what is found.
"""
import argparse
import base64
import binascii
import email
import email.policy
import itertools
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", ".."))
SIGNATURES = os.path.join(SOURCE, "mail", "test-signatures")

HEAD = (b"From: survey@example.net\nTo: victim@example.com\nSubject: survey\nMIME-Version: 1.0\n"
        b"Content-Type: multipart/mixed; boundary=\"b1\"\n\n--b1\nContent-Type: text/plain\n\nhi\n")


def mailed(body, encoding, kind, crlf):
    data = (HEAD + b"--b1\nContent-Type: " + kind + b"; name=\"s.bin\"\n"
            b"Content-Transfer-Encoding: " + encoding + b"\n\n" + body + b"\n--b1--\n")
    return data.replace(b"\n", b"\r\n") if crlf else data


def qp_forms(length):
    """Every string of the alphabet up to `length`, between text that ends and starts in hex."""
    alphabet = [b"=", b"0", b"D", b"a", b"G", b" ", b"\t", b"\r", b"\n"]
    for n in range(1, length + 1):
        for letters in itertools.product(alphabet, repeat=n):
            middle = b"".join(letters)
            if b"=" in middle:
                yield b"SURVEY-QP-D" + middle + b"0A-END-OF-SURVEY"


def base64_forms(length):
    """The base64 of a text with every string of the alphabet up to `length` put in at each
    place of its first two groups."""
    alphabet = [b"=", b"!", b" ", b"\n", b"A"]
    text = base64.b64encode(b"SURVEY-B64-0123456789-END-OF-SURVEY")
    for n in range(1, length + 1):
        for letters in itertools.product(alphabet, repeat=n):
            middle = b"".join(letters)
            if b"=" not in middle and b"!" not in middle and n > 1:
                continue
            for at in range(0, 9):
                yield text[:at] + middle + text[at:]


def uu_forms(length):
    """A uuencoded text whose begin line, length characters or end are spelt each way."""
    data = b"SURVEY-UU-0123456789-abcdefghijklmnopqrstuvwxyz-END-OF-SURVEY"
    lines = [binascii.b2a_uu(data[i:i + 45]).rstrip(b"\n") for i in range(0, len(data), 45)]
    begins = [b"begin 644 s.bin", b"BEGIN 644 s.bin", b"begin 0644 s.bin", b"begin 7 s.bin",
              b"begin 644", b"begin  644 s.bin", b"begin 999 s.bin", b"begin-base64 644 s.bin", b""]
    ends = [b"`\nend", b"end", b" \nend", b"", b"`\nEND", b"`\nend extra"]
    for begin in begins:
        for end in ends:
            for variant in ("as-is", "no-trailing-graves", "blank-padding", "cr-lines"):
                body = list(lines)
                if variant == "no-trailing-graves":
                    body = [line.rstrip(b"`") for line in body]
                elif variant == "blank-padding":
                    body = [line.replace(b"`", b" ") for line in body]
                out = b"\n".join(([begin] if begin else []) + body + ([end] if end else []))
                if variant == "cr-lines":
                    out = out.replace(b"\n", b"\r")
                yield out


ENCODINGS = {
    "qp": (b"quoted-printable", qp_forms, 3),
    "base64": (b"base64", base64_forms, 2),
    "uu": (b"x-uuencode", uu_forms, 1),
}
MARK = re.compile(rb"SURVEY-(QP|B64|UU)-")


def python_decodings(data):
    out = {}
    for label, policy in (("python-compat32", email.policy.compat32), ("python-default", email.policy.default)):
        for part in email.message_from_bytes(data, policy=policy).walk():
            if part.get_filename() == "s.bin":
                payload = part.get_payload(decode=True)
                if isinstance(payload, bytes):
                    out[label] = payload
    return out


def files_under(folder):
    for root, _, names in os.walk(folder):
        for name in names:
            with open(os.path.join(root, name), "rb") as source:
                yield source.read()


def tool_decodings(path, work):
    """munpack's, ripmime's and the engine's decodings of the attachment of the message `path`."""
    out = {}
    for tool in ("munpack", "ripmime", "engine"):
        folder = os.path.join(work, tool)
        os.makedirs(folder)
        if tool == "munpack":
            subprocess.run(["munpack", "-q", "-t", path], cwd=folder, stdin=subprocess.DEVNULL,
                           capture_output=True)
        elif tool == "ripmime":
            subprocess.run(["ripmime", "-i", path, "-d", folder, "--no-paranoid"], capture_output=True)
        else:
            subprocess.run(["clamscan", "--no-summary", "--leave-temps", "--tempdir", folder, "-d",
                            SIGNATURES, path], capture_output=True)
        for content in files_under(folder):
            if MARK.search(content) and not content.startswith(b"From:") and b"--b1" not in content:
                # The engine leaves a normalised copy (lower case, blanks made spaces) too; it
                # matches as the decoded one does.
                if tool == "engine" and content.islower():
                    continue
                out.setdefault(tool, content)
    return out


def signature_text(decoding):
    """The bytes a signature for `decoding` matches: from its mark on, its last line ending off."""
    start = MARK.search(decoding)
    return decoding[start.start():].rstrip(b"\r\n")


def scanned(command):
    """{message name: set of signature names found} from a clamscan-like run's `FOUND` lines."""
    result = subprocess.run(command, capture_output=True, text=True)
    found = {}
    for line in result.stdout.splitlines():
        match = re.match(r"(.*): (\S+) FOUND$", line)
        if match:
            found.setdefault(os.path.basename(match.group(1))[:-4], set()).add(match.group(2))
    return found


def qvmail_found(qvmail, database, paths, work):
    report = os.path.join(work, "report.jsonl")
    subprocess.run([qvmail, "scan", "--database", database, "--output-dir", os.path.join(work, "out"),
                    "--report", report] + paths, capture_output=True, check=True)
    found = {}
    with open(report) as lines:
        for line in map(json.loads, lines):
            names = found.setdefault(os.path.basename(line["file"])[:-4], set())
            for part in line.get("parts", []):
                for obj in part["objects"]:
                    names.update(d.split(".UNOFFICIAL")[0] for d in obj.get("detections", []))
            names.add("plain" if not line.get("broken_rule") else "not plain")
    return found


def word_forms(length):
    """Subjects of one encoded word each: "Q" with every string of the alphabet up to `length`,
    "B" with each string put in at each place of its text."""
    alphabet = [b"=", b"4", b"a", b"G", b"_", b" ", b"\t"]
    for n in range(1, length + 1):
        for letters in itertools.product(alphabet, repeat=n):
            yield b"=?utf-8?q?W-4" + b"".join(letters) + b"41-Z?="
    text = base64.b64encode(b"WORD-0123456789")
    for middle in (b"=", b"==", b"!", b" ", b"A", b"=A", b"A="):
        for at in range(0, 9):
            yield b"=?utf-8?b?" + text[:at] + middle + text[at:] + b"?="


def survey_words(qvmail, length, work):
    """Python's email's Subject (both policies) against qvmail's reading of it (the report's
    old_subject) for each form of word_forms; prints each that differs and a count."""
    import email.errors
    import email.header
    inbox = os.path.join(work, "words")
    os.makedirs(inbox)
    shown = {}
    for i, word in enumerate(word_forms(length)):
        data = (b"From: survey@example.net\nTo: victim@example.com\nSubject: " + word +
                b"\nMIME-Version: 1.0\nContent-Type: text/plain\n\nhi\n")
        with open(os.path.join(inbox, "word-%d.eml" % i), "wb") as out:
            out.write(data)
        compat = email.message_from_bytes(data, policy=email.policy.compat32)["Subject"]
        try:
            compat = "".join(text.decode(charset or "ascii", "replace") if isinstance(text, bytes) else text
                             for text, charset in email.header.decode_header(compat))
        except email.errors.HeaderParseError:
            pass  # shown as it is written
        shown["word-%d" % i] = (word, {
            "python-compat32": compat,
            "python-default": str(email.message_from_bytes(data, policy=email.policy.default)["Subject"])})
    report = os.path.join(work, "words.jsonl")
    subprocess.run([qvmail, "scan", "--output-dir", os.path.join(work, "words-out"), "--report", report] +
                   [os.path.join(inbox, n + ".eml") for n in shown], capture_output=True, check=True)
    differ = 0
    with open(report) as lines:
        for line in map(json.loads, lines):
            word, readers = shown[os.path.basename(line["file"])[:-4]]
            for reader, text in readers.items():
                if text != line["old_subject"]:
                    differ += 1
                    print("%r: %s shows %r, qvmail reads %r" % (word, reader, text, line["old_subject"]))
    print("words: %d forms, %d readings that differ from qvmail's" % (len(shown), differ))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--qvmail", default=os.path.join(SOURCE, "build", "debug", "bin", "qvmail"))
    parser.add_argument("--encoding", choices=sorted(ENCODINGS), action="append")
    parser.add_argument("--words", action="store_true",
                        help="compare the Subject's encoded words as Python's email shows them instead")
    parser.add_argument("--length", type=int, help="the longest string of the alphabet put in")
    parser.add_argument("--kind", default="application/octet-stream", help="the attachment's type")
    parser.add_argument("--crlf", action="store_true", help="every line of the message ended in CRLF")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="qvmail-survey-")
    if args.words:
        try:
            return survey_words(args.qvmail, args.length or 3, work)
        finally:
            shutil.rmtree(work, ignore_errors=True)
    try:
        inbox = os.path.join(work, "in")
        database = os.path.join(work, "db")
        os.makedirs(inbox)
        os.makedirs(database)
        forms = {}  # message name -> (encoding, body, {reader: decoding})
        for label in args.encoding or sorted(ENCODINGS):
            encoding, generate, length = ENCODINGS[label]
            for i, body in enumerate(generate(args.length or length)):
                name = "%s-%d" % (label, i)
                data = mailed(body, encoding, args.kind.encode("ascii"), args.crlf)
                path = os.path.join(inbox, name + ".eml")
                with open(path, "wb") as out:
                    out.write(data)
                decodings = python_decodings(data)
                decodings.update(tool_decodings(path, os.path.join(work, "tools", name)))
                forms[name] = (label, body, {r: d for r, d in decodings.items() if MARK.search(d)})
        signatures = {}  # signature name -> (message name, readers, text)
        lines = []
        for name, (_, _, decodings) in forms.items():
            by_text = {}
            for reader, decoding in decodings.items():
                by_text.setdefault(signature_text(decoding), []).append(reader)
            for j, (text, readers) in enumerate(by_text.items()):
                signature = "Survey.%s.%d" % (name.replace("-", "_"), j)
                signatures[signature] = (name, readers, text)
                lines.append("%s:0:*:%s" % (signature, binascii.hexlify(text).decode("ascii")))
        for source in os.listdir(SIGNATURES):
            if source.endswith((".ndb", ".hdb")):
                shutil.copy(os.path.join(SIGNATURES, source), database)
        with open(os.path.join(database, "survey.ndb"), "w") as out:
            out.write("\n".join(lines) + "\n")
        paths = sorted(os.path.join(inbox, n + ".eml") for n in forms)
        found = qvmail_found(args.qvmail, database, paths, work)
        engine = scanned(["clamscan", "--no-summary", "--infected", "-d", database] + paths)
        misses = {}
        for signature, (name, readers, text) in sorted(signatures.items()):
            if signature in found.get(name, set()):
                continue
            if readers == ["engine"] and signature not in engine.get(name, set()):
                continue  # a file the engine leaves but does not match as it is
            label, body, _ = forms[name]
            misses.setdefault(label, []).append(name)
            print("%s (%s): %r, %s decode %r; the engine %s it" % (
                name, "plain" if "plain" in found.get(name, set()) else "not plain", body,
                "/".join(readers), text, "finds" if signature in engine.get(name, set()) else "misses"))
        for label in args.encoding or sorted(ENCODINGS):
            total = sum(1 for f in forms.values() if f[0] == label)
            print("%s: %d forms, %d decodings qvmail misses (in %d forms)" % (
                label, total, len(misses.get(label, [])), len(set(misses.get(label, [])))))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
