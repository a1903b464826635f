#!/usr/bin/env python3
"""qvmail's configuration file (--config): its settings reach `qvmail scan` and `qvmail milter`,
options on the command line win, a setting of the other command is ignored, and a bad file is
refused with one line naming the file and the line, exit 2, and nothing written."""
import base64
import os
import signal
import subprocess
import tempfile
import time
import unittest

SOURCE = os.environ.get("QVMAIL_SOURCE_DIR",
                        os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
BIN = os.environ.get("QVMAIL_BIN", os.path.join(SOURCE, "build", "debug", "bin"))
QVMAIL = os.path.join(BIN, "qvmail")

# The EICAR test string, assembled from pieces so that no file holds it.
EICAR = b"".join([b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$", b"EICAR-STANDARD-",
                  b"ANTIVIRUS-TEST-FILE!$H+H*"])
INFECTED = (b"From: a@example.org\nTo: b@example.net\nSubject: Your invoice\nMIME-Version: 1.0\n"
            b"Content-Type: multipart/mixed; boundary=\"b\"\n\n--b\nContent-Type: text/plain\n\n"
            b"see attached\n--b\nContent-Type: application/octet-stream; name=\"eicar.com\"\n"
            b"Content-Transfer-Encoding: base64\n\n" + base64.b64encode(EICAR) + b"\n--b--\n")


class ConfigFileTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="qvmail-config-")

    def tearDown(self):
        subprocess.run(["rm", "-rf", self.folder], check=False)

    def config(self, text, name="qvmail.conf"):
        path = os.path.join(self.folder, name)
        with open(path, "w", encoding="utf-8") as out:
            out.write(text)
        return path

    def scan(self, *args, stdin=INFECTED):
        return subprocess.run([QVMAIL, "scan", "--no-trace", *args], input=stdin,
                              capture_output=True, check=False, timeout=120)

    def test_settings_reach_scan_and_the_command_line_wins(self):
        path = self.config("# a comment\n\n  add-header = X-From-Config  \nstrip-infected = true\n"
                           "socket = unix:/nowhere/milter.sock\non-failure = accept\n")
        configured = self.scan("--config", path)
        self.assertEqual(configured.returncode, 0, configured.stderr)
        self.assertIn(b"\nX-From-Config: ", configured.stdout)
        self.assertNotIn(base64.b64encode(EICAR), configured.stdout)  # stripped

        overridden = self.scan("--config", path, "--add-header", "X-From-Command")
        self.assertEqual(overridden.returncode, 0, overridden.stderr)
        self.assertIn(b"\nX-From-Command: ", overridden.stdout)
        self.assertNotIn(b"X-From-Config", overridden.stdout)

        off = self.config("strip-infected = false\n", "off.conf")
        kept = self.scan("--config", off)
        self.assertEqual(kept.returncode, 0, kept.stderr)
        self.assertIn(base64.b64encode(EICAR), kept.stdout)

    def test_a_bad_file_is_refused_with_one_line(self):
        cases = [
            ("no-equals.conf", "database\n", ":1: expected \"key = value\""),
            ("unknown.conf", "\n# fine\ncolour = blue\n", ":3: unknown setting \"colour\""),
            ("empty-value.conf", "database =\n", ":1: no value for \"database\""),
            ("bad-flag.conf", "strip-infected = yes\n", ":1: \"strip-infected\" is a flag"),
            ("reserved.conf", "config = other.conf\n", ":1: unknown setting \"config\""),
            ("bad-value.conf", "# jobs\njobs = 0\n", "bad-value.conf:2: --jobs: Value 0"),
            ("out-of-range.conf", "add-header = X-V\n\njobs = 999 # many\n",
             "out-of-range.conf:3: --jobs: Value 999"),
            ("negative.conf", "max-message-size = -1\n",
             "negative.conf:1: --max-message-size: a size in bytes"),
        ]
        for name, text, expected in cases:
            with self.subTest(name):
                result = self.scan("--config", self.config(text, name))
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertEqual(result.stdout, b"")
                lines = result.stderr.decode().splitlines()
                self.assertEqual(len(lines), 1, result.stderr)
                self.assertTrue(lines[0].startswith("qvmail: " + self.folder), lines[0])
                self.assertIn(expected, lines[0])
        missing = self.scan("--config", os.path.join(self.folder, "missing.conf"))
        self.assertEqual(missing.returncode, 2)
        self.assertIn("missing.conf: cannot read", missing.stderr.decode())

    def test_a_comment_may_end_a_line_and_sizes_take_suffixes(self):
        path = self.config("jobs = 2 # two\nadd-header = X-Tagged\t# the verdict\n"
                           "max-message-size = 1k  # small\n")
        small = self.scan("--config", path, stdin=INFECTED + b"x" * 2000)
        self.assertEqual(small.returncode, 75, small.stderr)
        self.assertIn(b"more than 1024 bytes", small.stderr)
        larger = self.config("max-message-size = 1M\nadd-header = X-Tagged # verdict\n",
                             "larger.conf")
        tagged = self.scan("--config", larger)
        self.assertEqual(tagged.returncode, 0, tagged.stderr)
        self.assertIn(b"\nX-Tagged: infected", tagged.stdout)

    def test_the_milter_takes_its_socket_from_the_file(self):
        socket_path = os.path.join(self.folder, "milter.sock")
        path = self.config("socket = unix:%s\nsocket-mode = 0600\nmax-message-size = 1000\n"
                           % socket_path)
        log_path = os.path.join(self.folder, "milter.log")
        with open(log_path, "wb") as log:
            milter = subprocess.Popen([QVMAIL, "milter", "--allow-test-signatures", "--config", path, "--no-trace"],
                                      stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                      stderr=log)
        try:
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and milter.poll() is None:
                with open(log_path, "rb") as log:
                    if b"listening on" in log.read():
                        break
                time.sleep(0.05)
            self.assertTrue(os.path.exists(socket_path), open(log_path, "rb").read())
            self.assertEqual(os.stat(socket_path).st_mode & 0o777, 0o600)
        finally:
            if milter.poll() is None:
                milter.send_signal(signal.SIGTERM)
            self.assertEqual(milter.wait(30), 0)


if __name__ == "__main__":
    unittest.main()
