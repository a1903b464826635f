"""SIGHUP re-reads `qvmail milter`'s settings (its configuration file and skip rules) through the
raw protocol client: a bad file keeps every setting as it was and is named by line; a setting
that needs a restart is named and left as it was while the others take effect; a message in
progress at the reload finishes with the settings it began with. Through a private Postfix, under
load, `on-infected` changed from tag to reject: no message deferred, each handled by one of the
two settings, and every one begun after the reload by the new."""

import email
import email.policy
import os
import signal
import smtplib
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import postfix_instance
import qvmail_runs
from milter_client import MilterClient, final_reply
from milter_process import MilterProcess, wait_for
from qvmail_runs import QVMAIL, qvmail_milter
from test_qvmail_milter import VERDICT_FIELD, load_message

SKIP = qvmail_runs.qvmail_missing()

MARKER = b"QVMAIL-RELOAD-TEST-MARKER"
FIELDS = [(b"From", b"a@sender.test"), (b"To", b"user@test.example"), (b"Subject", b"report")]
TAG = "on-infected = tag\n"
REJECT = "on-infected = reject\n"


def infected(path):
    """One infected message through the milter on `path`: its final reply, b"c" when tagged,
    b"y" (550) when refused."""
    return final_reply(path, FIELDS, b"the text\r\n" + MARKER + b"\r\n")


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

    def test_in_syslog_a_bad_file_is_an_error_and_a_restart_setting_a_warning(self):
        self.milter.stop()
        log_path = os.path.join(self.folder, "log")
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        listener.bind(log_path)
        listener.settimeout(30)
        lines = []

        def until(text):
            while not any(text in line for line in lines):
                try:
                    lines.append(listener.recv(65536).decode(errors="replace"))
                except socket.timeout:
                    raise AssertionError("no line with %r in 30 s; lines: %r" % (text, lines))
            return next(line for line in lines if text in line)

        process = subprocess.Popen(self.milter.argv + ["--log", "syslog", "--log-socket", log_path],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        try:
            until("listening on")
            self.write(self.config, REJECT + "no-such-setting = 1\n")
            process.send_signal(signal.SIGHUP)
            bad = until("left as they were")
            self.write(self.config, REJECT + "socket-mode = 0600\n")
            process.send_signal(signal.SIGHUP)
            restart = until("need a restart")
        finally:
            process.terminate()
            process.wait(60)
            listener.close()
        mail_error, mail_warning = "<%d>" % (2 * 8 + 3), "<%d>" % (2 * 8 + 4)
        self.assertTrue(bad.startswith(mail_error), bad)
        self.assertIn(self.config + ":2: unknown setting", bad)
        self.assertTrue(restart.startswith(mail_warning), restart)
        self.assertIn("--socket-mode", restart)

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


def send_each(mx, messages, clients, answers, per_connection=10, deadline=None, held=None):
    """Sends `messages` (bytes) to the scan listener (the one with the milter, so that the
    milter's answer is the client's) with `clients` threads, each over connections of
    `per_connection`, one transaction at a time, until every one is sent or `deadline`
    (time.monotonic) passes. Fills `answers` (a dict) as they come: {index: (began, ended,
    code)}, the transaction's times on time.monotonic and the server's answer to DATA (250, or
    the code it refused with). `held`: (index, threading.Event); the messages from that index on
    begin only once the event is set."""
    lock = threading.Lock()
    next_index = [0]

    def take():
        with lock:
            start = next_index[0]
            next_index[0] = min(len(messages), start + per_connection)
            return range(start, next_index[0])

    def work():
        while time.monotonic() < deadline:
            batch = take()
            if not batch:
                return
            with smtplib.SMTP("127.0.0.1", mx.scan_port, timeout=60) as client:
                client.ehlo("reload.test")
                for index in batch:
                    if held is not None and index >= held[0]:
                        held[1].wait(max(0, deadline - time.monotonic()))
                    began = time.monotonic()
                    try:
                        client.sendmail("sender@sender.test", ["user@test.example"],
                                        messages[index])
                        code = 250
                    except smtplib.SMTPDataError as refused:
                        code = refused.smtp_code
                    with lock:
                        answers[index] = (began, time.monotonic(), code)

    threads = [threading.Thread(target=work) for _ in range(clients)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()


@unittest.skipIf(postfix_instance.postfix_available() or SKIP,
                 postfix_instance.postfix_available() or SKIP or "")
class QvmailMilterReloadWithPostfix(postfix_instance.PostfixTestCase):
    FOLDER_PREFIX = "qv-milter-reload-"

    def test_on_infected_changed_under_load_each_message_by_one_setting_none_deferred(self):
        count, clients = 240, 6
        config = os.path.join(self.folder, "qvmail.conf")
        with open(config, "w") as f:
            f.write(TAG)
        messages = [load_message(i, infected=True) for i in range(count)]
        reloaded = {}
        answers = {}
        # The reload comes once a third is answered, while the second third is sent; the last
        # third waits for it, so that messages come on both sides of it however loaded the
        # machine.
        done = threading.Event()
        with qvmail_milter(self.socket, "--config", config, "--self-check", "0",
                           "--add-header", VERDICT_FIELD) as milter:
            deadline = time.monotonic() + 180
            earlier = len(self.mx.log_text())

            def reload_part_way():
                try:
                    while len(answers) < count // 3 and time.monotonic() < deadline - 60:
                        time.sleep(0.02)
                    with open(config, "w") as f:
                        f.write(REJECT)
                    before = len(milter.log())
                    reloaded["signalled"] = time.monotonic()
                    milter.process.send_signal(signal.SIGHUP)
                    wait_for(lambda: "settings reloaded in" in milter.log()[before:], "the reload")
                    reloaded["done"] = time.monotonic()
                    reloaded["line"] = [line for line in milter.log()[before:].splitlines()
                                        if "settings reloaded in" in line][0]
                finally:
                    done.set()

            reloader = threading.Thread(target=reload_part_way)
            reloader.start()
            send_each(self.mx, messages, clients, answers, deadline=deadline,
                      held=(2 * count // 3, done))
            reloader.join()
            self.assertIn("done", reloaded, "the reload came in time")
            accepted = {i for i, (_, _, code) in answers.items() if code == 250}
            self.mx.wait_for_deliveries(len(accepted))
            # None left queued: nothing delivered twice can come later.
            self.mx.wait_for_queue(lambda entries: not entries)
            delivered = self.mx.deliveries()
            log = milter.log()
            postfix_log = self.mx.log_text()[earlier:]
        self.assertEqual(len(answers), count, "every message sent in time")
        self.assertNotIn(451, [code for _, _, code in answers.values()])
        # The instance's own start probe may be logged late: only the load's transactions count.
        deferred = [line for line in postfix_log.splitlines()
                    if " 451 " in line and "from=<sender@sender.test>" in line]
        self.assertEqual(deferred, [])
        refused = {i for i, (_, _, code) in answers.items() if code == 550}
        self.assertEqual(refused | accepted, set(range(count)), "550 or 250, nothing else")
        # After the reload was done, every message is refused; before it began, none is.
        after = {i for i, (began, _, _) in answers.items() if began > reloaded["done"]}
        before = {i for i, (_, ended, _) in answers.items() if ended < reloaded["signalled"]}
        self.assertTrue(after and before, "messages on both sides of the reload")
        self.assertEqual(after - refused, set())
        self.assertEqual(before & refused, set())
        # The accepted were tagged as infected, delivered once each.
        self.assertEqual(len(delivered), len(accepted))
        for path in delivered:
            with open(path, "rb") as f:
                parsed = email.message_from_bytes(f.read(), policy=email.policy.default)
            self.assertIn(int(parsed["X-Load-Id"]), accepted)
            self.assertTrue(str(parsed[VERDICT_FIELD]).startswith("infected"), parsed[VERDICT_FIELD])
        self.assertEqual(log.count("action=tag"), len(accepted))
        self.assertEqual(log.count("action=reject"), len(refused))
        met = [i for i, (began, ended, _) in answers.items()
               if began < reloaded["done"] and ended > reloaded["signalled"]]
        sys.stderr.write("reload under load: %s; %d SMTP transactions spanned it (signal to "
                         "line seen: %.1f ms)\n" % (reloaded["line"].split(": ", 1)[-1], len(met),
                                                   (reloaded["done"] - reloaded["signalled"]) * 1000))


if __name__ == "__main__":
    unittest.main()
