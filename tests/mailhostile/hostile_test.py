#!/usr/bin/env python3
"""Hostile messages through the built qvmail, each in the filter form under bounded CPU time and
address space (RLIMIT_CPU, RLIMIT_AS; the address-space bound is left out for a sanitizer build,
whose shadow memory reserves terabytes), each with its expected outcome (hostile_messages.py).

A tagged message must equal its input outside the Subject field, and its new Subject, read with
Python's email package, must be the report's "<verdict>:<old subject>".
"""
import email.parser
import email.policy
import json
import os
import resource
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("QVMAIL_SOURCE_DIR", os.path.abspath(os.path.join(HERE, "..", "..")))
BIN = os.environ.get("QVMAIL_BIN", os.path.join(SOURCE, "build", "debug", "bin"))
QVMAIL = os.path.join(BIN, "qvmail")
sys.path.insert(0, HERE)
import hostile_messages  # noqa: E402

CPU_SECONDS = 60
ADDRESS_SPACE = 2 << 30  # bytes


def sanitized():
    with open(QVMAIL, "rb") as program:
        data = program.read()
    return b"__asan_init" in data or b"__tsan_init" in data


def limits(address_space):
    def apply():
        resource.setrlimit(resource.RLIMIT_CPU, (CPU_SECONDS, CPU_SECONDS))
        if address_space:
            resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))
    return apply


def without_subject(message):
    """The message with its last Subject field (and its continuation lines) taken out."""
    end = len(message)
    for empty in (b"\n\n", b"\n\r\n"):
        at = message.find(empty)
        if at != -1:
            end = min(end, at + 1)
    lines = message[:end].splitlines(keepends=True)
    starts = [i for i, line in enumerate(lines) if line[:8].lower() == b"subject:"]
    if not starts:
        return message
    first = starts[-1]
    last = first + 1
    while last < len(lines) and lines[last][:1] in (b" ", b"\t"):
        last += 1
    return b"".join(lines[:first] + lines[last:]) + message[end:]


def read_subject(message):
    """The Subject as Python's email package reads it. A plain ASCII one (no encoded word) is its
    unfolded text: the package's full header parser takes minutes over a megabyte."""
    raw = email.parser.BytesHeaderParser(policy=email.policy.compat32).parsebytes(message)["Subject"]
    unfolded = raw.replace("\r\n", "").replace("\n", "")
    if "=?" not in unfolded and unfolded.isascii():
        return unfolded.strip()
    read = email.parser.BytesHeaderParser(policy=email.policy.default).parsebytes(message)
    return str(read["Subject"])


class HostileTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="qvmail-hostile-")
        cls.address_space = None if sanitized() else ADDRESS_SPACE

    def run_case(self, name):
        make, options, outcome, verdict = hostile_messages.CASES[name]
        message = make()
        report = os.path.join(self.folder, name + ".json")
        result = subprocess.run([QVMAIL, "scan", "--report", report] + options, input=message,
                                capture_output=True, timeout=10 * CPU_SECONDS,
                                preexec_fn=limits(self.address_space))
        stderr = result.stderr.decode(errors="replace")
        with open(report, encoding="utf-8") as source:
            line = json.loads(source.readline())
        self.assertEqual(line["verdict"], verdict, stderr)
        if outcome == "tempfail":
            self.assertEqual(result.returncode, 75, stderr)
            self.assertEqual(result.stdout, b"")
            self.assertEqual(stderr.count("\n"), 1, stderr)  # the reason alone
            return
        self.assertEqual(result.returncode, 0, stderr)
        if outcome == "unchanged":
            self.assertEqual(result.stdout, message)
            return
        self.assertNotEqual(result.stdout, message)
        self.assertEqual(without_subject(result.stdout), without_subject(message))
        self.assertEqual(read_subject(result.stdout), line["new_subject"])
        self.assertTrue(line["new_subject"].startswith("<Message "), line["new_subject"])

    def test_every_case(self):
        for name in hostile_messages.CASES:
            with self.subTest(case=name):
                self.run_case(name)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:], verbosity=2)
