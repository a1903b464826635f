"""SIGHUP re-reads `qvmail milter`'s settings (its configuration file and skip rules) through the
raw protocol client: a bad file keeps every setting as it was and is named by line; a setting
that needs a restart is named and left as it was while the others take effect; a message in
progress at the reload finishes with the settings it began with."""

import os
import signal
import stat
import subprocess
import tempfile
import time
import unittest

import qvmail_runs
from milter_client import MilterClient
from milter_process import MilterProcess
from qvmail_runs import QVMAIL

SKIP = qvmail_runs.qvmail_missing()

MARKER = b"QVMAIL-RELOAD-TEST-MARKER"
FIELDS = [(b"From", b"a@sender.test"), (b"To", b"user@test.example"), (b"Subject", b"report")]
TAG = "on-infected = tag\n"
REJECT = "on-infected = reject\n"


def wait_for(predicate, what, timeout=30):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.02)


def infected(path):
    """One infected message through the milter on `path`: its final reply, b"c" when tagged,
    b"y" (550) when refused."""
    client = MilterClient(path)
    try:
        client.message(FIELDS, b"the text\r\n" + MARKER + b"\r\n")
        return client.eom()[0]
    finally:
        client.close()


@unittest.skipIf(SKIP, SKIP or "")
class QvmailMilterReload(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="qv-milter-reload-")
        self.database = os.path.join(self.folder, "db")
        os.mkdir(self.database)
        with open(os.path.join(self.database, "t.ndb"), "w") as f:
            f.write("Qvmail.Test.Reload:0:*:%s\n" % MARKER.hex())
        self.config = os.path.join(self.folder, "qvmail.conf")
        self.rules = os.path.join(self.folder, "skip.rules")
        self.socket = os.path.join(self.folder, "milter.sock")
        self.write(self.rules, "From:lists@example.org Net:192.0.2.0/24\n")
        self.write(self.config, TAG + "skip-rules = %s\n" % self.rules)
        self.milter = MilterProcess([QVMAIL, "milter", "--no-trace", "--self-check", "0",
                                     "--config", self.config, "--socket", "unix:" + self.socket,
                                     "--database", self.database], self.socket)
        self.milter.start()

    def tearDown(self):
        self.milter.kill()
        subprocess.run(["rm", "-rf", self.folder], check=False)

    def write(self, path, text):
        with open(path, "w") as f:
            f.write(text)

    def reload(self):
        """SIGHUP; waits for the reload's outcome. Returns the log lines it wrote."""
        before = len(self.milter.log())
        self.milter.process.send_signal(signal.SIGHUP)
        outcome = lambda: ("settings reloaded in" in self.milter.log()[before:]
                           or "left as they were" in self.milter.log()[before:])
        wait_for(outcome, "the reload's outcome")
        return self.milter.log()[before:]

    def test_a_bad_file_keeps_every_setting_and_is_named_by_line(self):
        conf, rules = self.config, self.rules
        good_rules = "From:lists@example.org Net:192.0.2.0/24\n"
        with_rules = "skip-rules = %s\n" % rules
        # Each bad file also asks for reject: a partial reload would show as a refusal.
        cases = [
            ("unknown key", REJECT + with_rules + "no-such-setting = 1\n", good_rules,
             conf + ":3: unknown setting"),
            ("bad action", "on-infected = explode\n" + with_rules, good_rules, conf + ":1: "),
            ("no '='", REJECT + "socket-mode\n", good_rules, conf + ":2: expected"),
            ("bad size", REJECT + "max-message-size = lots\n", good_rules, conf + ":2: "),
            ("bad skip rule", REJECT + with_rules, "From:a@b.example\nNet:300.1.2.3\n",
             "--skip-rules: " + rules + ":2: "),
            ("skip rules gone", REJECT + "skip-rules = %s.gone\n" % rules, good_rules,
             "--skip-rules: " + rules + ".gone: "),
        ]
        for name, config, skip, named in cases:
            with self.subTest(name):
                self.write(conf, config)
                self.write(rules, skip)
                log = self.reload()
                self.assertIn(named, log)
                self.assertIn("settings and engine left as they were", log)
                self.assertNotIn("engine reloaded", log)
                self.assertEqual(infected(self.socket), b"c", "still tagged:\n" + log)
        # Removed, the file is named without a line.
        os.unlink(conf)
        self.assertIn(conf + ": ", self.reload())
        self.assertEqual(infected(self.socket), b"c")
        # Mended, it takes effect.
        self.write(conf, REJECT + with_rules)
        self.write(rules, good_rules)
        self.assertIn("settings reloaded in", self.reload())
        self.assertEqual(infected(self.socket), b"y")
        self.assertIsNone(self.milter.process.poll(), "a reload never stops the service")

    def test_a_setting_needing_a_restart_is_named_and_kept_while_the_others_apply(self):
        mode = stat.S_IMODE(os.stat(self.socket).st_mode)
        # The skip rules dropped from the file: a live setting, so not named.
        self.write(self.config, REJECT + "socket-mode = 0600\nadd-header = X-Reload-Test\n"
                   "on-suspicious = quarantine\n")
        log = self.reload()
        named = log.split("need a restart, left as they were: ", 1)[1].split("\n", 1)[0]
        self.assertIn("--socket-mode", named)
        self.assertIn("--add-header", named)
        self.assertNotIn("--skip-rules", named)
        self.assertIn("quarantine", log, "quarantine is registered at start only")
        self.assertEqual(stat.S_IMODE(os.stat(self.socket).st_mode), mode)
        self.assertEqual(infected(self.socket), b"y", "on-infected reject took effect")

    def test_a_message_in_progress_finishes_with_the_settings_it_began_with(self):
        begun = MilterClient(self.socket)
        try:
            begun.message(FIELDS, b"the text\r\n" + MARKER + b"\r\n")
            self.write(self.config, REJECT)
            self.assertIn("settings reloaded in", self.reload())
            self.assertEqual(infected(self.socket), b"y", "a message begun after: the new")
            self.assertEqual(begun.eom()[0], b"c", "the message begun before: tagged")
        finally:
            begun.close()


if __name__ == "__main__":
    unittest.main()
