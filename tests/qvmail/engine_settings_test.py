#!/usr/bin/env python3
"""The engine's settings as an administrator sets them, and what --version says of them.

The alert switches (--alert-encrypted, --alert-exceeds-max, --detect-pua) on the example
messages, each checked against the engine's own command-line scanner with the matching setting
on the same attachment; the filter form's reject (exit 77, nothing written); the settings of a
configuration file's command section; where the engine's temporary folder goes (--tmpdir); and
the version lines of `qvmail --version`, `qvmail scan --version` and `qvmail milter --version`.
"""
import email
import email.policy
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.environ.get("QVMAIL_SOURCE_DIR",
                        os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
BIN = os.environ.get("QVMAIL_BIN", os.path.join(SOURCE, "build", "debug", "bin"))
QVMAIL = os.path.join(BIN, "qvmail")
SIGNATURES = os.path.join(BIN, "..", "share", "qvmail", "test-signatures")
SUSPICIOUS = "<Message has a suspicious part>:<"


def setUpModule():
    global SAMPLES
    SAMPLES = tempfile.mkdtemp(prefix="qvmail-settings-")
    unittest.addModuleCleanup(shutil.rmtree, SAMPLES, ignore_errors=True)
    templates = [os.path.join(SOURCE, "examples", "mail", name + ".eml")
                 for name in ("encrypted-zip", "pua", "infected-attachment", "clean")]
    subprocess.run([sys.executable, os.path.join(SOURCE, "scripts", "mail-samples.py"), "render",
                    *templates, "--into", SAMPLES], check=True, timeout=60)


def sample(name):
    with open(os.path.join(SAMPLES, name + ".eml"), "rb") as message:
        return message.read()


def scan(message, *args):
    return subprocess.run([QVMAIL, "scan", "--no-trace", "--database", SIGNATURES, *args],
                          input=message, capture_output=True, check=False, timeout=120)


def subject(raw):
    return str(email.message_from_bytes(raw, policy=email.policy.default)["Subject"])


def leaf_parts(raw, folder):
    """Writes every leaf part of the message, decoded, into a new folder under folder (as a mail
    client would save it) and returns that folder."""
    into = tempfile.mkdtemp(dir=folder)
    message = email.message_from_bytes(raw, policy=email.policy.default)
    for number, part in enumerate(message.walk()):
        if not part.is_multipart():
            with open(os.path.join(into, "part%d" % number), "wb") as out:
                out.write(part.get_payload(decode=True))
    return into


class AlertSwitchTest(unittest.TestCase):
    def clamscan(self, path, *settings):
        """What the engine's own scanner reports for the files with the same signatures."""
        result = subprocess.run(["clamscan", "--no-summary", "-r", "--database", SIGNATURES, *settings,
                                 path], capture_output=True, check=False, timeout=120)
        return result.stdout.decode()

    def test_each_switch_against_the_engines_own_scanner(self):
        if shutil.which("clamscan") is None:
            self.skipTest("clamscan is not installed (scripts/deps.sh mail)")
        folder = tempfile.mkdtemp(prefix="qvmail-parts-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        cases = [
            ("encrypted-zip", "--alert-encrypted", ["--alert-encrypted-archive=yes"],
             ["--alert-encrypted-archive=no"], "Heuristics.Encrypted.Zip"),
            ("pua", "--detect-pua", ["--detect-pua=yes"], ["--detect-pua=no"],
             "PUA.Qvmail.Test.Unwanted.UNOFFICIAL"),
        ]
        for name, switch, engine_on, engine_off, alert in cases:
            with self.subTest(name):
                raw = sample(name)
                path = leaf_parts(raw, folder)
                self.assertIn(alert + " FOUND", self.clamscan(path, *engine_on))
                self.assertNotIn("FOUND", self.clamscan(path, *engine_off))
                tagged = scan(raw)
                self.assertEqual(tagged.returncode, 0, tagged.stderr)
                self.assertTrue(subject(tagged.stdout).startswith(SUSPICIOUS), tagged.stdout)
                for value in ("no", "false"):
                    passed = scan(raw, switch, value, "--add-header", "X-Verdict")
                    self.assertEqual(passed.returncode, 0, passed.stderr)
                    self.assertEqual(passed.stdout, raw.replace(b"\n\n", b"\nX-Verdict: clean\n\n", 1))

    def test_a_limit_passed_with_exceeds_max_off(self):
        raw = sample("infected-attachment")
        tagged = scan(raw, "--max-file-size", "10")
        self.assertTrue(subject(tagged.stdout).startswith(SUSPICIOUS), tagged.stderr)
        # The test virus is past the limit, so it is not seen: with the alert off it passes.
        passed = scan(raw, "--max-file-size", "10", "--alert-exceeds-max", "no")
        self.assertEqual((passed.returncode, passed.stdout), (0, raw), passed.stderr)

    def test_a_bad_value_is_refused_with_one_line(self):
        result = scan(sample("clean"), "--detect-pua", "maybe")
        self.assertEqual(result.returncode, 2)
        self.assertEqual(result.stdout, b"")
        self.assertIn("--detect-pua", result.stderr.decode().splitlines()[0])


class ReasonTest(unittest.TestCase):
    def test_a_message_not_scanned_fully_names_why_in_its_field_and_its_report(self):
        folder = tempfile.mkdtemp(prefix="qvmail-reasons-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        report = os.path.join(folder, "report.json")
        for name, args, reason in [
                ("encrypted-zip", [], "Heuristics.Encrypted.Zip"),
                ("infected-attachment", ["--max-file-size", "10"],
                 "Heuristics.Limits.Exceeded.MaxFileSize")]:
            with self.subTest(name):
                result = scan(sample(name), *args, "--add-header", "X-Verdict", "--report", report)
                self.assertEqual(result.returncode, 0, result.stderr)
                read = email.message_from_bytes(result.stdout, policy=email.policy.default)
                self.assertEqual(read.get_all("X-Verdict"), ["suspicious; " + reason])
                with open(report, encoding="utf-8") as line:
                    self.assertEqual(json.load(line)["incomplete"], [reason])
        # A message scanned fully carries no such list.
        scan(sample("clean"), "--report", report)
        with open(report, encoding="utf-8") as line:
            self.assertNotIn("incomplete", json.load(line))


class RejectTest(unittest.TestCase):
    def test_the_filter_form_refuses_with_77_and_writes_nothing(self):
        infected = scan(sample("infected-attachment"), "--on-infected", "reject")
        self.assertEqual(infected.returncode, 77, infected.stderr)
        self.assertEqual(infected.stdout, b"")
        self.assertIn("rejected: infected (Qvmail.Test.EICAR.UNOFFICIAL)", infected.stderr.decode())
        suspicious = scan(sample("encrypted-zip"), "--on-suspicious", "reject")
        self.assertEqual(suspicious.returncode, 77, suspicious.stderr)
        self.assertIn("rejected: suspicious (Heuristics.Encrypted.Zip)", suspicious.stderr.decode())
        # Each action applies to its own verdict only.
        for message, args in [("encrypted-zip", ["--on-infected", "reject"]),
                              ("infected-attachment", ["--on-suspicious", "reject"]),
                              ("clean", ["--on-infected", "reject", "--on-suspicious", "reject"])]:
            with self.subTest(message, args=args):
                self.assertEqual(scan(sample(message), *args).returncode, 0)

    def test_what_only_the_milter_does_is_refused(self):
        folder = tempfile.mkdtemp(prefix="qvmail-batch-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        path = os.path.join(folder, "m.eml")
        with open(path, "wb") as out:
            out.write(sample("infected-attachment"))
        for args in (["--on-infected", "quarantine"], ["--on-suspicious", "discard"],
                     ["--on-infected", "reject", path]):
            with self.subTest(args):
                result = scan(b"", *args)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(args[0], result.stderr.decode())
        with open(path, "rb") as kept:
            self.assertEqual(kept.read(), sample("infected-attachment"))


class ConfigSectionTest(unittest.TestCase):
    def test_a_section_is_its_command_only(self):
        folder = tempfile.mkdtemp(prefix="qvmail-config-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        config = os.path.join(folder, "qvmail.conf")
        with open(config, "w", encoding="utf-8") as out:
            out.write("alert-encrypted = no\n[milter]\non-infected = quarantine\n"
                      "[scan]\non-infected = reject\n")
        raw = sample("encrypted-zip")
        self.assertEqual(scan(raw, "--config", config).stdout, raw)
        self.assertEqual(scan(sample("infected-attachment"), "--config", config).returncode, 77)
        # Outside a section a key another command takes is skipped; inside one it is refused.
        with open(config, "w", encoding="utf-8") as out:
            out.write("socket = unix:/nowhere\nscan-socket = unix:/nowhere\n")
        self.assertEqual(scan(raw, "--config", config).returncode, 0)
        for text, expected in [("[milter]\ncolour = blue\n", ':2: unknown setting "colour" for milter'),
                               ("[scan]\n\nsocket = unix:/x\n",
                                ':3: unknown setting "socket" for scan (taken by milter)'),
                               ("[daemon]\nskip-rules = /x\n", ':2: unknown setting "skip-rules" for daemon'),
                               ("[daemons]\n", ':1: unknown section "[daemons]"')]:
            with open(config, "w", encoding="utf-8") as out:
                out.write(text)
            result = scan(raw, "--config", config)
            self.assertEqual(result.returncode, 2)
            self.assertIn(expected, result.stderr.decode())


class TmpdirTest(unittest.TestCase):
    def test_the_engines_folder_goes_where_the_setting_says_and_goes_at_exit(self):
        # With TMPDIR naming a folder that does not exist, the setting alone lets the engine
        # load, from the command line or the configuration file; its folder is gone after.
        folder = tempfile.mkdtemp(prefix="qvmail-tmpdir-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        config = os.path.join(folder, "qvmail.conf")
        engine_root = os.path.join(folder, "engine")
        os.mkdir(engine_root)
        with open(config, "w", encoding="utf-8") as out:
            out.write("tmpdir = %s\n" % engine_root)
        env = dict(os.environ, TMPDIR=os.path.join(folder, "missing"))
        raw = sample("infected-attachment")

        def run(*args):
            return subprocess.run([QVMAIL, "scan", "--no-trace", "--database", SIGNATURES, *args],
                                  input=raw, capture_output=True, check=False, timeout=120, env=env)

        for args in (["--tmpdir", engine_root], ["--config", config]):
            result = run(*args)
            self.assertEqual(result.returncode, 0, result.stderr.decode())
            self.assertNotEqual(subject(result.stdout), subject(raw))
            self.assertEqual(os.listdir(engine_root), [])
        for args, expected in [([], "missing"), (["--tmpdir", "engine"], "not an absolute path")]:
            result = run(*args)
            self.assertEqual(result.returncode, 2)
            self.assertIn(expected, result.stderr.decode().splitlines()[0])


class VersionTest(unittest.TestCase):
    def versions(self, *args):
        result = subprocess.run([QVMAIL, *args], capture_output=True, check=False, timeout=60)
        return result.returncode, result.stdout.decode().splitlines(), result.stderr.decode()

    def test_every_form_names_the_engine_and_the_database(self):
        engine = subprocess.run(["clamscan", "--version"], capture_output=True, check=False,
                                timeout=60).stdout.decode() if shutil.which("clamscan") else ""
        database = os.path.realpath(SIGNATURES)
        for args, signatures in [(["--version"], None),
                                 (["scan", "--version", "--database", database], 4),
                                 (["milter", "--database", database, "--detect-pua", "no",
                                   "--version"], 3)]:
            with self.subTest(args):
                status, lines, errors = self.versions(*args)
                self.assertEqual(status, 0, errors)
                self.assertRegex(lines[0], r"^qvmail \d+\.\d+\.\d+$")
                self.assertRegex(lines[1], r"^libclamav \d+\.\d+")
                if engine:
                    self.assertTrue(engine.startswith("ClamAV " + lines[1].split()[1]), engine)
                self.assertTrue(lines[2].startswith("database "), lines)
                if signatures is not None:
                    self.assertRegex(lines[2], r"^database %s: %d signatures, age (less than a day"
                                     r"|\d+ days?)$" % (re.escape(database), signatures))

    def test_a_database_that_does_not_load_is_named_after_the_versions(self):
        status, lines, errors = self.versions("scan", "--database", "/nonexistent", "--version")
        self.assertEqual(status, 2)
        self.assertEqual(len(lines), 2)
        self.assertIn("/nonexistent", errors)


if __name__ == "__main__":
    unittest.main()
