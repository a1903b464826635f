"""`qvmail milter` as a service an administrator runs for years, through the raw protocol client
(milter_client.py): a signature added to the database folder is found after SIGHUP and after
the check interval, with connections served all through the reload; a broken database keeps the
engine loaded before; SIGUSR1 and SIGUSR2 change nothing; a second milter on a live socket is
refused and the first keeps serving; the log through a syslog socket the test binds itself
(no syslog daemon runs in CI); --user; and a refused start (an unknown user, a socket that
cannot be opened), alike for the milter and the scan daemon."""

import base64
import io
import json
import os
import pwd
import shlex
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zipfile

import postfix_instance
import qvmail_runs
from milter_client import MilterClient, final_reply
from milter_process import MilterProcess, wait_for
from qvmail_runs import QVMAIL
from staged_programs import staged

SKIP = qvmail_runs.qvmail_missing()

BASE_MARKER = b"QVMAIL-SERVICE-TEST-BASE-MARKER"
NEW_MARKER = b"QVMAIL-SERVICE-TEST-NEW-MARKER"
BASE = "Qvmail.Test.ServiceBase.UNOFFICIAL"
NEW = "Qvmail.Test.ServiceNew.UNOFFICIAL"
FIELDS = [(b"From", b"a@sender.test"), (b"To", b"user@test.example"), (b"Subject", b"report")]


# A program that keeps one CPU busy for 20 s at most.
BUSY = "import time\nend = time.monotonic() + 20\nwhile time.monotonic() < end: pass\n"


def signature(name, marker):
    return ("%s:0:*:%s\n" % (name, marker.hex())).encode()


def slow_body(parts=4):
    """A message body built to be slow to scan: `parts` zip attachments of 4,000 files each,
    about 90 MB unpacked per part (about a second of the engine's time each)."""
    archive = io.BytesIO()
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
        for i in range(4000):
            z.writestr("d/f%05d.txt" % i, ("line %d of filler text\n" % i) * 1000)
    encoded = base64.encodebytes(archive.getvalue()).replace(b"\n", b"\r\n")
    body = b"--b\r\nContent-Type: text/plain\r\n\r\nsee attached\r\n"
    for i in range(parts):
        body += (b"--b\r\nContent-Type: application/zip; name=\"many%d.zip\"\r\n"
                 b"Content-Transfer-Encoding: base64\r\n\r\n" % i) + encoded
    return body + b"--b--\r\n"


def scan(path, marker):
    """One message holding `marker` through the milter on `path`; returns the final reply."""
    return final_reply(path, FIELDS, b"the text\r\n" + marker + b"\r\n")


@unittest.skipIf(SKIP, SKIP or "")
class QvmailMilterService(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="qv-milter-service-")
        os.chmod(self.folder, 0o755)
        self.database = os.path.join(self.folder, "db")
        os.mkdir(self.database)
        os.chmod(self.database, 0o755)
        self.write("base.ndb", signature("Qvmail.Test.ServiceBase", BASE_MARKER))
        self.socket = os.path.join(self.folder, "milter.sock")
        self.milters = []

    def tearDown(self):
        for milter in self.milters:
            milter.kill()
        subprocess.run(["rm", "-rf", self.folder], check=False)

    def write(self, name, content):
        """Writes a database file aside and renames it in, as a database updater does."""
        aside = os.path.join(self.folder, name + ".part")
        with open(aside, "wb") as f:
            f.write(content)
        os.chmod(aside, 0o644)
        os.rename(aside, os.path.join(self.database, name))

    def milter(self, *options, start=True, program=QVMAIL):
        milter = MilterProcess([program, "milter", "--no-trace", "--socket", "unix:" + self.socket,
                                "--database", self.database, *options], self.socket)
        self.milters.append(milter)
        if start:
            milter.start()
        return milter

    def detections(self, milter):
        """The detections field of each message line of the milter's log, in order."""
        return [line.split(" detections=", 1)[1].split(" ", 1)[0]
                for line in milter.log().splitlines() if " detections=" in line]

    def stop_cleanly(self, milter):
        self.assertIsNone(milter.process.poll(), "the milter died:\n" + milter.log()[-3000:])
        self.assertEqual(milter.stop(), 0, milter.log()[-3000:])

    def test_a_stop_the_moment_it_listens_is_a_clean_stop(self):
        """SIGTERM as soon as the milter logs that it listens, while its listener may still be
        starting, ends it with status 0 and "stopped", never "the listener failed"."""
        for _ in range(5):
            milter = self.milter()
            self.assertEqual(milter.stop(), 0, milter.log()[-3000:])
            self.assertIn("qvmail milter: stopped\n", milter.log())

    def test_a_stop_lets_the_message_in_progress_finish_and_begins_no_other(self):
        """SIGTERM while one connection is in the middle of a message and another is idle: the
        message's end is still answered, a message begun on the idle connection is told to try
        again later, and then the milter stops cleanly."""
        milter = self.milter()
        busy = MilterClient(self.socket)
        idle = MilterClient(self.socket)
        self.addCleanup(busy.close, polite=False)
        self.addCleanup(idle.close, polite=False)
        busy.message([(b"Subject", b"in progress")], b"body\r\n")
        milter.process.send_signal(signal.SIGTERM)
        deadline = time.monotonic() + 20
        while "once the messages in progress end: 1" not in milter.log():
            self.assertLess(time.monotonic(), deadline, milter.log()[-3000:])
            time.sleep(0.02)
        self.assertEqual(idle.step(b"M", b"<later@sender.test>\0"), b"t")
        self.assertIsNone(milter.process.poll(), "stopped before the message ended")
        kind, _ = busy.eom()
        self.assertIn(kind, {b"a", b"c"}, milter.log()[-3000:])
        self.assertEqual(milter.process.wait(timeout=20), 0, milter.log()[-3000:])
        self.assertIn("qvmail milter: stopped\n", milter.log())

    def test_sighups_while_the_listener_starts_never_stop_it(self):
        """SIGHUPs sent without a pause from the moment the socket appears until well after the
        milter logs that it listens (when libmilter starts its threads, one of which waits for
        SIGHUP to stop the milter) reload it and never stop it. The milter runs on one CPU, so
        that its threads take turns there as on a loaded machine."""
        cpu = min(os.sched_getaffinity(0))
        pin = lambda: os.sched_setaffinity(0, {cpu})
        for _ in range(6):
            milter = self.milter("--self-check", "0", start=False)
            log = tempfile.TemporaryFile()
            milter.process = subprocess.Popen(
                milter.argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log,
                preexec_fn=pin)

            def text():
                log.seek(0)
                return log.read().decode(errors="replace")

            # Two programs that keep the CPU busy for at most 20 s, stopped by process id.
            busy = [subprocess.Popen([sys.executable, "-c", BUSY], preexec_fn=pin)
                    for _ in range(2)]
            wait_for(lambda: os.path.exists(self.socket) or milter.process.poll() is not None,
                     "the socket")
            listening = None
            deadline = time.monotonic() + 20
            while milter.process.poll() is None and time.monotonic() < deadline:
                milter.process.send_signal(signal.SIGHUP)
                if listening is None and "listening on" in text():
                    listening = time.monotonic()
                if listening is not None and time.monotonic() > listening + 0.3:
                    break
                time.sleep(0.0002)
            for process in busy:
                process.kill()
                process.wait()
            try:
                self.assertIsNotNone(listening, text()[-3000:])
                # libmilter's stop takes a few seconds: its log line tells it first.
                self.assertNotIn("stopped", text(), "SIGHUP stopped it")
                self.assertIsNone(milter.process.poll(), "SIGHUP stopped it:\n" + text()[-3000:])
                self.assertEqual(scan(self.socket, BASE_MARKER), b"c")
                self.assertEqual(milter.stop(60), 0, text()[-3000:])
                self.assertEqual(text().count("stopping on"), 1, text()[-3000:])
                self.assertIn("stopping on SIGTERM", text())
            finally:
                milter.kill()
                log.close()

    def test_sighup_reloads_with_no_connection_refused_meanwhile(self):
        milter = self.milter("--self-check", "0")
        self.assertEqual(scan(self.socket, NEW_MARKER), b"c")
        # Connections all through the reload, each a whole message.
        stop = threading.Event()
        served, failures = [], []

        def hammer():
            while not stop.is_set():
                try:
                    served.append(scan(self.socket, BASE_MARKER))
                except OSError as error:
                    failures.append(repr(error))

        threads = [threading.Thread(target=hammer) for _ in range(3)]
        for thread in threads:
            thread.start()
        try:
            self.write("new.ndb", signature("Qvmail.Test.ServiceNew", NEW_MARKER))
            time.sleep(0.3)
            milter.process.send_signal(signal.SIGHUP)
            wait_for(lambda: "engine reloaded (on request): 2 signatures" in milter.log(),
                     "the reload")
            time.sleep(0.3)
        finally:
            stop.set()
            for thread in threads:
                thread.join()
        self.assertEqual(failures, [])
        self.assertGreater(len(served), 3)
        self.assertEqual(set(served), {b"c"})
        before = len(self.detections(milter))
        self.assertEqual(scan(self.socket, NEW_MARKER), b"c")
        self.assertEqual(self.detections(milter)[before:], [NEW])
        self.assertEqual(self.detections(milter)[0], "-", "not found before the reload")
        self.assertTrue(all(found == BASE for found in self.detections(milter)[1:before]))
        self.assertIn("SIGHUP: reloading the settings and the engine", milter.log())
        self.stop_cleanly(milter)

    def test_the_database_is_checked_every_self_check_seconds(self):
        milter = self.milter("--self-check", "1")
        self.write("new.ndb", signature("Qvmail.Test.ServiceNew", NEW_MARKER))
        wait_for(lambda: "engine reloaded (the database changed): 2 signatures" in milter.log(),
                 "the reload after the check interval")
        self.assertEqual(scan(self.socket, NEW_MARKER), b"c")
        self.assertEqual(self.detections(milter)[-1], NEW)
        self.stop_cleanly(milter)

    def test_a_broken_database_keeps_the_engine_loaded_before(self):
        milter = self.milter("--self-check", "1")
        self.write("broken.ndb", b"Qvmail.Test.Broken:0:*:zz-not-hex\n")
        wait_for(lambda: "engine reload (the database changed) failed" in milter.log(),
                 "the failed reload")
        milter.process.send_signal(signal.SIGHUP)
        wait_for(lambda: "engine reload (on request) failed" in milter.log(), "the second one")
        self.assertEqual(scan(self.socket, BASE_MARKER), b"c")
        self.assertEqual(self.detections(milter)[-1], BASE)
        self.assertIn("the engine loaded before keeps serving: scan database '%s'" % self.database,
                      milter.log())
        # Mended, it is taken at the next check.
        os.unlink(os.path.join(self.database, "broken.ndb"))
        self.write("new.ndb", signature("Qvmail.Test.ServiceNew", NEW_MARKER))
        wait_for(lambda: "engine reloaded (the database changed)" in milter.log(), "the mend")
        self.assertEqual(scan(self.socket, NEW_MARKER), b"c")
        self.assertEqual(self.detections(milter)[-1], NEW)
        self.stop_cleanly(milter)

    def test_usr1_and_usr2_change_nothing(self):
        milter = self.milter()
        for number in (signal.SIGUSR1, signal.SIGUSR2):
            milter.process.send_signal(number)
        time.sleep(0.3)
        self.assertIsNone(milter.process.poll(), milter.log())
        self.assertEqual(scan(self.socket, BASE_MARKER), b"c")
        self.stop_cleanly(milter)
        self.assertFalse(os.path.exists(self.socket))

    def test_a_live_socket_is_refused_and_keeps_serving(self):
        first = self.milter()
        identity = os.stat(self.socket)
        second = subprocess.run([QVMAIL, "milter", "--no-trace", "--socket", "unix:" + self.socket,
                                 "--database", self.database], capture_output=True,
                                stdin=subprocess.DEVNULL, timeout=60)
        self.assertEqual(second.returncode, 2, second.stderr)
        self.assertEqual(second.stderr.decode(),
                         "qvmail milter: socket unix:%s: in use: a running service answers on it "
                         "(stop it first, or choose another socket)\n" % self.socket)
        after = os.stat(self.socket)
        self.assertEqual((after.st_ino, after.st_ctime_ns), (identity.st_ino, identity.st_ctime_ns))
        self.assertEqual(scan(self.socket, BASE_MARKER), b"c")
        # Killed, its socket is stale: the next milter takes its place.
        first.kill()
        self.assertTrue(os.path.exists(self.socket))
        third = self.milter()
        self.assertEqual(scan(self.socket, BASE_MARKER), b"c")
        self.stop_cleanly(third)

    def test_socket_errors_name_their_reason(self):
        cases = [
            ("unix:" + os.path.join(self.folder, "missing", "milter.sock"),
             "its folder does not exist"),
            ("unix:" + os.path.join(self.database, "base.ndb"), "the file exists and is not a socket"),
        ]
        for address, reason in cases:
            with self.subTest(address=address):
                result = subprocess.run([QVMAIL, "milter", "--no-trace", "--socket", address,
                                         "--database", self.database], capture_output=True,
                                        stdin=subprocess.DEVNULL, timeout=60)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertEqual(result.stderr.decode(),
                                 "qvmail milter: socket %s: %s\n" % (address, reason))

    @unittest.skipIf(os.geteuid() != 0, "a private network namespace needs root")
    def test_an_inet_socket_beyond_loopback_needs_listen_beyond_host(self):
        """Refused at start, before anything is bound (192.0.2.1 is on no interface: the bind
        would fail otherwise), unless --listen-beyond-host is given; then it serves on the
        wildcard address. Every bind to it is made in a network namespace of its own, with its
        loopback alone: nothing outside it can reach what listens there."""
        private = ["unshare", "--net"]
        port = postfix_instance.free_port()
        for address in (f"inet:{port}@0.0.0.0", f"inet6:{port}@[::]", f"inet:{port}@192.0.2.1"):
            with self.subTest(address):
                refused = subprocess.run([*private, QVMAIL, "milter", "--no-trace", "--socket",
                                          address, "--database", self.database],
                                         capture_output=True, stdin=subprocess.DEVNULL, timeout=60)
                self.assertEqual(refused.returncode, 2, refused.stderr)
                self.assertEqual(refused.stderr.decode(),
                                 "qvmail milter: socket %s: listens beyond this host, and the "
                                 "milter protocol has no authentication; give --listen-beyond-host "
                                 "if mail servers elsewhere must reach it (and let only them "
                                 "through)\n" % address)
        log = os.path.join(self.folder, "wildcard.log")
        milter = [QVMAIL, "milter", "--no-trace", "--self-check", "0", "--listen-beyond-host",
                  "--socket", f"inet6:{port}@[::]", "--database", self.database]
        client = ("import sys; sys.path.insert(0, %r); from milter_client import MilterClient\n"
                  "c = MilterClient(('::1', %d))\n"
                  "c.message([(b'Subject', b'x')], b'the text\\r\\n%s\\r\\n')\n"
                  "sys.stdout.write(c.eom()[0].decode()); c.close()\n"
                  % (os.path.dirname(os.path.abspath(__file__)), port, BASE_MARKER.decode()))
        script = (f"ip link set lo up || exit 99\n"
                  f"{shlex.join(milter)} 2>{shlex.quote(log)} & milter=$!\n"
                  f"for i in $(seq 600); do grep -q 'listening on' {shlex.quote(log)} && break; "
                  f"sleep 0.05; done\n"
                  f"{shlex.join([sys.executable, '-c', client])}; status=$?\n"
                  f"kill $milter; wait $milter; exit $status\n")
        served = subprocess.run([*private, "sh", "-c", script], capture_output=True, timeout=120)
        with open(log, errors="replace") as f:
            logged = f.read()
        self.assertEqual((served.returncode, served.stdout), (0, b"c"),
                         served.stderr.decode() + logged)
        self.assertIn("verdict=infected detections=%s" % BASE, logged)

    def test_syslog_lines_through_a_private_socket(self):
        log_path = os.path.join(self.folder, "log")
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        listener.bind(log_path)
        listener.settimeout(30)
        try:
            milter = self.milter("--log", "syslog", "--log-socket", log_path, "--self-check", "0",
                                 start=False)
            milter.process = subprocess.Popen(milter.argv, stdin=subprocess.DEVNULL,
                                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            lines = []

            def until(text):
                while not any(text in line for line in lines):
                    lines.append(listener.recv(65536).decode(errors="replace"))
                return next(line for line in lines if text in line)

            until("listening on")
            milter.process.send_signal(signal.SIGHUP)
            until("engine reloaded")
            scan(self.socket, BASE_MARKER)
            message = until(" verdict=")
            milter.process.send_signal(signal.SIGTERM)
            self.assertEqual(milter.process.wait(60), 0)
            until("stopped")
            stderr = milter.process.stderr.read()
            milter.process.stderr.close()
        finally:
            listener.close()
        pid = milter.process.pid
        mail_info, mail_warning = "<%d>" % (2 * 8 + 6), "<%d>" % (2 * 8 + 4)
        self.assertEqual(stderr, b"", "nothing on standard error with --log syslog")
        self.assertTrue(message.startswith(mail_info), message)
        self.assertIn(" qvmail[%d]: NOQUEUE: client=client.test[unknown] from=<sender@sender.test> "
                      "rcpts=1 size=" % pid, message)
        self.assertIn(" verdict=infected detections=%s action=tag time=" % BASE, message)
        test_warnings = [line for line in lines if "only the project's test signatures" in line]
        self.assertEqual(test_warnings, [], "a database of its own: no test-signature warning")
        if os.geteuid() == 0:
            root = next(line for line in lines if "running as root" in line)
            self.assertTrue(root.startswith(mail_warning), root)
        for text in ("engine loaded: 1 signatures", "listening on", "engine reloaded", "stopped"):
            line = next(line for line in lines if text in line)
            self.assertTrue(line.startswith(mail_info), line)

    def test_a_database_that_fails_at_start_is_an_error_in_syslog_and_on_stderr(self):
        log_path = os.path.join(self.folder, "log")
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        listener.bind(log_path)
        listener.settimeout(30)
        empty = os.path.join(self.folder, "empty.ndb")
        with open(empty, "w") as f:
            f.write("this is no signature\n")
        try:
            result = subprocess.run([QVMAIL, "milter", "--no-trace", "--socket", "unix:" + self.socket,
                                     "--database", empty, "--log", "syslog", "--log-socket", log_path],
                                    capture_output=True, stdin=subprocess.DEVNULL, timeout=60)
            self.assertEqual(result.returncode, 2, result.stderr)
            lines = result.stderr.decode().splitlines()
            self.assertEqual(len(lines), 1, lines)
            self.assertIn(empty, lines[0])
            while True:
                line = listener.recv(65536).decode(errors="replace")
                if "scan database '%s'" % empty in line:
                    break
        finally:
            listener.close()
        self.assertTrue(line.startswith("<%d>" % (2 * 8 + 3)), line)
        self.assertFalse(os.path.exists(self.socket), "the socket opened before the engine is gone")

    def test_a_refused_start_is_one_line_and_an_error_in_syslog_for_both_services(self):
        """The milter and the scan daemon refuse an unknown user and a socket they cannot open
        alike: exit 2, one line on standard error, the same line at error in syslog, and no
        socket left behind (an unknown user is refused before the socket is opened)."""
        log_path = os.path.join(self.folder, "log")
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        listener.bind(log_path)
        # Each line is sent before the process exits: it is waiting when recv is called.
        listener.settimeout(5)
        self.addCleanup(listener.close)
        missing = os.path.join(self.folder, "missing", "s.sock")
        services = [("milter", "--socket", "qvmail milter: "),
                    ("daemon", "--scan-socket", "qvmail: daemon: ")]
        cases = [(["--user", "no-such-user-qvmail"], "unix:" + self.socket,
                  "--user no-such-user-qvmail: no such user"),
                 ([], "unix:" + missing, "socket unix:%s: its folder does not exist" % missing)]
        for command, socket_option, prefix in services:
            for extra, address, line in cases:
                with self.subTest(command, line=line):
                    result = subprocess.run(
                        [QVMAIL, command, "--no-trace", socket_option, address, "--database",
                         self.database, "--log", "syslog", "--log-socket", log_path, *extra],
                        capture_output=True, stdin=subprocess.DEVNULL, timeout=60)
                    self.assertEqual((result.returncode, result.stderr.decode()),
                                     (2, prefix + line + "\n"))
                    logged = listener.recv(65536).decode(errors="replace")
                    self.assertTrue(logged.startswith("<%d>" % (2 * 8 + 3)), logged)
                    self.assertTrue(logged.endswith(": " + line), logged)
                    self.assertFalse(os.path.exists(self.socket))
        # With no syslog socket, the refusal is still the one line on standard error.
        extra, address, line = cases[0]
        for command, socket_option, prefix in services:
            with self.subTest(command, log_socket="missing"):
                result = subprocess.run(
                    [QVMAIL, command, "--no-trace", socket_option, address, "--database",
                     self.database, "--log", "syslog", "--log-socket", missing, *extra],
                    capture_output=True, stdin=subprocess.DEVNULL, timeout=60)
                self.assertEqual((result.returncode, result.stderr.decode()),
                                 (2, prefix + line + "\n"))

    def test_neither_service_starts_on_the_test_signatures_unless_told(self):
        """With no database in the system's folder, the milter and the scan daemon refuse to
        start (exit 2, one line naming the folder, no socket left); named with --database, or
        allowed with --allow-test-signatures, the test signatures serve."""
        if any(name.endswith((".cvd", ".cld")) for name in os.listdir("/var/lib/clamav")):
            self.skipTest("the system's database folder holds databases")
        for command, socket_option, prefix in [("milter", "--socket", "qvmail milter: "),
                                               ("daemon", "--scan-socket", "qvmail: daemon: ")]:
            with self.subTest(command):
                result = subprocess.run([QVMAIL, command, "--no-trace", socket_option,
                                         "unix:" + self.socket],
                                        capture_output=True, stdin=subprocess.DEVNULL, timeout=60)
                lines = [line for line in result.stderr.decode().splitlines()
                         if "running as root" not in line]
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertEqual(len(lines), 1, lines)
                self.assertTrue(lines[0].startswith(prefix + "no signature database in "
                                                    "'/var/lib/clamav'"), lines[0])
                self.assertIn("--allow-test-signatures", lines[0])
                self.assertFalse(os.path.exists(self.socket))
        milter = MilterProcess([QVMAIL, "milter", "--no-trace", "--socket", "unix:" + self.socket,
                                "--database", qvmail_runs.TEST_SIGNATURES], self.socket)
        self.milters.append(milter)
        milter.start()
        self.stop_cleanly(milter)

    def test_a_message_past_its_scan_deadline_is_tempfailed_and_the_milter_serves_on(self):
        """A message slow to scan, past --scan-deadline, is answered with a temporary failure,
        never accepted unscanned; the answer comes within the deadline's bound (twice it, at
        worst: a scan begun just before it is bounded by the engine's own time limit), and the
        next message is scanned as ever."""
        milter = self.milter("--self-check", "0", "--scan-deadline", "1")
        fields = FIELDS + [(b"MIME-Version", b"1.0"),
                           (b"Content-Type", b'multipart/mixed; boundary="b"')]
        body = slow_body()
        client = MilterClient(self.socket)
        try:
            client.envelope()
            for name, value in fields:
                client.header(name, value)
            client.step(b"N")
            for start in range(0, len(body), 65535):
                client.step(b"B", body[start:start + 65535])
            began = time.monotonic()
            kind, changes = client.eom()
            took = time.monotonic() - began
        finally:
            client.close()
        self.assertEqual((kind, client.final_data[:4]), (b"y", b"451 "), milter.log()[-2000:])
        self.assertEqual(changes, [])
        self.assertLess(took, 2 * 1 + 1.5, "the answer came %.1f s after the message" % took)
        self.assertIn("not scanned in time: past the scan deadline of 1 s", milter.log())
        self.assertEqual(scan(self.socket, BASE_MARKER), b"c")
        self.assertEqual(self.detections(milter)[-1], BASE)
        self.stop_cleanly(milter)

    def test_an_allow_list_written_while_serving_passes_its_detection_and_logs_it(self):
        allow = os.path.join(self.folder, "allow")
        os.mkdir(allow)
        status_socket = os.path.join(self.folder, "status.sock")
        milter = self.milter("--self-check", "0", "--allow-list", allow,
                             "--scan-socket", "unix:" + status_socket)
        self.assertEqual(scan(self.socket, BASE_MARKER), b"c")
        self.assertEqual(self.detections(milter)[-1], BASE)
        with open(os.path.join(allow, "local.ign2"), "w") as f:
            f.write("Qvmail.Test.ServiceBase\n")
        milter.process.send_signal(signal.SIGHUP)
        wait_for(lambda: "engine reloaded" in milter.log(), "the reload")
        for count in (1, 2):
            self.assertEqual(scan(self.socket, BASE_MARKER), b"c")
            self.assertEqual(self.detections(milter)[-1], "-")
            self.assertIn("allow-list passed a message's detections: %s (name on the allow-list); "
                          "messages passed so far: %d" % (BASE, count), milter.log())
        status = subprocess.run([QVMAIL, "status", "unix:" + status_socket, "--json"],
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(status.returncode, 0, status.stderr)
        self.assertEqual(json.loads(status.stdout)["allowed_messages"], 2, status.stdout)
        self.stop_cleanly(milter)

    def test_the_filter_form_past_its_deadline_writes_nothing_or_marks_it(self):
        message = (b"From: a@sender.test\r\nTo: user@test.example\r\nSubject: slow\r\n"
                   b"MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n" +
                   slow_body(parts=3))
        for extra, status, written in [([], 75, None),
                                       (["--fail-open"], 0, b"X-Qv: not scanned (time)\r\n")]:
            with self.subTest(extra):
                run = subprocess.run([QVMAIL, "scan", "--no-trace", "--database", self.database,
                                      "--scan-deadline", "1", "--add-header", "X-Qv", *extra],
                                     input=message, capture_output=True, timeout=120)
                self.assertEqual(run.returncode, status, run.stderr)
                self.assertIn(b"not scanned in time: past the scan deadline of 1 s", run.stderr)
                if written is None:
                    self.assertEqual(run.stdout, b"")
                else:
                    self.assertIn(written, run.stdout.split(b"\r\n\r\n", 1)[0] + b"\r\n")
                    self.assertTrue(run.stdout.endswith(message[-200:]))

    def test_a_fifo_named_as_a_database_blocks_neither_a_reload_nor_the_stop(self):
        os.mkfifo(os.path.join(self.database, "evil.hdb"))
        milter = self.milter("--self-check", "0")
        self.assertIn("left out of '%s': evil.hdb (not a regular file)" % self.database, milter.log())
        self.write("new.ndb", signature("Qvmail.Test.ServiceNew", NEW_MARKER))
        milter.process.send_signal(signal.SIGHUP)
        try:
            wait_for(lambda: "engine reloaded" in milter.log(), "the reload", timeout=60)
        except AssertionError as error:
            raise AssertionError("%s; the milter's log:\n%s" % (error, milter.log()[-3000:]))
        self.assertEqual(scan(self.socket, NEW_MARKER), b"c")
        self.assertEqual(self.detections(milter)[-1], NEW)
        began = time.monotonic()
        self.stop_cleanly(milter)
        self.assertLess(time.monotonic() - began, 15)

    def test_the_test_signature_warning_comes_once_per_start(self):
        milter = MilterProcess([QVMAIL, "milter", "--allow-test-signatures", "--no-trace", "--socket", "unix:" + self.socket,
                                "--self-check", "0"], self.socket)
        self.milters.append(milter)
        milter.start()
        milter.process.send_signal(signal.SIGHUP)
        wait_for(lambda: "engine reloaded" in milter.log(), "the reload")
        for _ in range(2):
            scan(self.socket, BASE_MARKER)
        self.stop_cleanly(milter)
        self.assertEqual(milter.log().count("only the project's test signatures are loaded"), 1,
                         milter.log())

    @unittest.skipIf(os.geteuid() != 0, "changing the user needs root")
    def test_user_gives_root_up_once_the_socket_is_open(self):
        nobody = pwd.getpwnam("nobody")
        # As nobody, the milter loads its plug-in and signatures from the staged copy.
        milter = self.milter("--user", "nobody", program=staged("qvmail"))
        with open("/proc/%d/status" % milter.process.pid) as status:
            ids = dict(line.split(":", 1) for line in status.read().splitlines() if ":" in line)
        self.assertEqual(ids["Uid"].split(), [str(nobody.pw_uid)] * 4)
        self.assertEqual(ids["Gid"].split(), [str(nobody.pw_gid)] * 4)
        self.assertNotIn("running as root", milter.log())
        self.assertIn("running as user nobody", milter.log())
        # The socket was made as root, and still serves; the engine works as nobody.
        self.assertEqual(os.stat(self.socket).st_uid, 0)
        self.assertEqual(scan(self.socket, BASE_MARKER), b"c")
        self.assertEqual(self.detections(milter)[-1], BASE)
        self.stop_cleanly(milter)

        result = subprocess.run([QVMAIL, "milter", "--no-trace", "--socket", "unix:" + self.socket,
                                 "--database", self.database, "--user", "no-such-user-qvmail"],
                                capture_output=True, stdin=subprocess.DEVNULL, timeout=60)
        self.assertEqual((result.returncode, result.stderr.decode()),
                         (2, "qvmail milter: --user no-such-user-qvmail: no such user\n"))


if __name__ == "__main__":
    unittest.main()
