#!/usr/bin/env python3
"""SIGHUP re-reads the settings of the built `qvmail daemon` (its configuration file, exactly as
at start) as the milter does: the live settings take effect for the requests taken after the
reload, a request in flight finishes with those it began with, a bad file keeps everything and
is named by line, a setting needing a restart is named; every reload is counted by outcome in
the status and the metrics. Requests keep being answered, each wholly by the old settings or
the new, across reloads under load. The scan socket beside the milter takes the reloaded size
limit.

Environment: QV_TEST_BIN, the build's bin/ folder; QV_SOURCE_DIR, the source tree.
"""
import json
import os
import pathlib
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

SOURCE = pathlib.Path(os.environ.get("QV_SOURCE_DIR",
                                     pathlib.Path(__file__).resolve().parents[2]))
sys.path.insert(0, str(SOURCE / "tests" / "milter"))
from daemon_wire import frame_header, free_port, read_answer  # noqa: E402
from milter_process import MilterProcess, test_bin  # noqa: E402

QVMAIL = test_bin("qvmail")
MESSAGE = (b"From: a@sender.test\r\nTo: user@test.example\r\nSubject: hello\r\n\r\n"
           + b"nothing to see here\r\n" * 100)  # about 2 KB
RELOADED = re.compile(r"settings reloaded in (\d+) us; (\d+) messages in progress")


def answer(sock):
    """The daemon's answer on `sock`: (meta as a dict, body); None when it closed first."""
    got = read_answer(sock, timeout=30)
    return None if got is None else (json.loads(got[0]), got[1])


def scan(path, body=MESSAGE):
    """One scan request over the unix socket `path`: (meta, output)."""
    with socket.socket(socket.AF_UNIX) as sock:
        sock.connect(path)
        sock.sendall(frame_header(b"S", b"{}", len(body)) + b"{}" + body)
        return answer(sock)


def fields(output):
    """The header field names of an answered message."""
    head = output.split(b"\r\n\r\n", 1)[0]
    return [line.split(b":", 1)[0] for line in head.split(b"\r\n") if b":" in line[:80]]


class Service(MilterProcess):
    """`argv` with its configuration file `config`, listening on the unix socket `path`."""

    def __init__(self, argv, path, config):
        super().__init__(argv, path)
        self.config = config
        self.path = path

    def configure(self, text):
        pathlib.Path(self.config).write_text(text)

    def reload(self, timeout=30):
        """SIGHUP; waits for the settings reload's outcome. Returns the lines it wrote."""
        before = len(self.log())
        self.process.send_signal(signal.SIGHUP)
        deadline = time.monotonic() + timeout
        while ("settings reloaded in" not in self.log()[before:]
               and "left as they were" not in self.log()[before:]):
            if time.monotonic() > deadline:
                raise AssertionError("no reload outcome (exit status %r):\n%s"
                                     % (self.process.poll(), self.log()[-5000:]))
            time.sleep(0.02)
        return self.log()[before:]

    def status(self):
        run = subprocess.run([QVMAIL, "status", "unix:" + self.path, "--json"],
                             capture_output=True, text=True, timeout=60)
        return json.loads(run.stdout)


class ReloadCase(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory(prefix="qv-daemon-reload-")
        self.addCleanup(self.work.cleanup)
        self.config = os.path.join(self.work.name, "qvmail.conf")

    def service(self, command, text, *args):
        pathlib.Path(self.config).write_text(text)
        path = os.path.join(self.work.name, "scan.sock")
        argv = [QVMAIL, command, "--allow-test-signatures", "--self-check", "0",
                "--config", self.config, *args]
        if command == "daemon":
            argv += ["--scan-socket", "unix:" + path]
        else:
            argv += ["--socket", "unix:" + os.path.join(self.work.name, "milter.sock"),
                     "--scan-socket", "unix:" + path]
        service = Service(argv, path, self.config)
        service.start()
        self.addCleanup(service.kill)
        return service


class DaemonReload(ReloadCase):
    def test_live_settings_apply_and_a_restart_setting_is_named(self):
        port = free_port()
        daemon = self.service("daemon", "add-header = X-Before\nmax-message-size = 1M\n",
                              "--metrics", f"inet:{port}@127.0.0.1")
        meta, output = scan(daemon.path)
        self.assertEqual(meta["status"], "done")
        self.assertIn(b"X-Before", fields(output))
        # Three live settings and one that needs a restart.
        daemon.configure("add-header = X-After\nmax-message-size = 1000\n"
                         "max-connections = 7\n")
        log = daemon.reload()
        self.assertIn("SIGHUP: reloading the settings and the engine", log)
        named = log.split("need a restart, left as they were: ", 1)[1].split("\n", 1)[0]
        self.assertEqual(named, "--max-connections")
        meta, output = scan(daemon.path, MESSAGE[:900])
        self.assertEqual(meta["status"], "done", meta)
        self.assertIn(b"X-After", fields(output))
        self.assertNotIn(b"X-Before", fields(output))
        meta, _ = scan(daemon.path)
        self.assertEqual(meta["status"], "failed")
        self.assertIn("1000 bytes", meta["reason"])
        # Larger again: a reload can raise the limit above the one it started with.
        daemon.configure("max-message-size = 2M\n")
        daemon.reload()
        self.assertEqual(scan(daemon.path, MESSAGE * 700)[0]["status"], "done")
        self.assertEqual(daemon.status()["settings_reloads"], {"reloaded": 2, "failed": 0})
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=10) as answer:
            text = answer.read().decode()
        self.assertIn('qvmail_settings_reloads_total{outcome="reloaded"} 2', text)
        self.assertIsNone(daemon.process.poll())

    def test_a_bad_file_keeps_everything_and_is_named_by_line(self):
        daemon = self.service("daemon", "add-header = X-Before\n")
        for name, text, named in [
                ("unknown key", "add-header = X-After\nno-such-setting = 1\n",
                 self.config + ":2: unknown setting"),
                ("bad size", "add-header = X-After\nmax-message-size = lots\n",
                 self.config + ":2: "),
                ("no '='", "add-header = X-After\nstrip-infected\n", self.config + ":2: ")]:
            with self.subTest(name):
                daemon.configure(text)
                log = daemon.reload()
                self.assertIn(named, log)
                self.assertIn("settings and engine left as they were", log)
                self.assertNotIn("engine reloaded", log)
                self.assertIn(b"X-Before", fields(scan(daemon.path)[1]))
        self.assertEqual(daemon.status()["settings_reloads"], {"reloaded": 0, "failed": 3})
        self.assertIsNone(daemon.process.poll(), "a reload never stops the service")

    def test_a_request_in_flight_finishes_with_the_settings_it_began_with(self):
        daemon = self.service("daemon", "add-header = X-Before\n")
        with socket.socket(socket.AF_UNIX) as sock:
            sock.connect(daemon.path)
            sock.sendall(frame_header(b"S", b"{}", len(MESSAGE)) + b"{}" + MESSAGE[:100])
            time.sleep(0.2)  # taken by the daemon, its settings pinned
            daemon.configure("add-header = X-After\n")
            line = RELOADED.search(daemon.reload())
            self.assertGreaterEqual(int(line.group(2)), 1, "the request in flight is met")
            sock.sendall(MESSAGE[100:])
            meta, output = answer(sock)
        self.assertEqual(meta["status"], "done")
        self.assertIn(b"X-Before", fields(output))
        self.assertNotIn(b"X-After", fields(output))
        self.assertIn(b"X-After", fields(scan(daemon.path)[1]))

    def test_every_request_under_load_is_answered_by_one_setting_or_the_other(self):
        daemon = self.service("daemon", "add-header = X-Zero\n")
        names = [b"X-Zero", b"X-One"]
        answers, problems = [], []
        stop = threading.Event()

        def client():
            end = time.monotonic() + 120
            for _ in range(5000):
                if stop.is_set() or time.monotonic() > end:
                    return
                try:
                    meta, output = scan(daemon.path)
                except OSError as error:
                    problems.append(repr(error))
                    continue
                found = [name for name in names if name in fields(output)]
                answers.append(found)
                if meta["status"] != "done" or len(found) != 1:
                    problems.append((meta, found))

        clients = [threading.Thread(target=client) for _ in range(4)]
        for thread in clients:
            thread.start()
        took = []
        try:
            for index in range(6):
                time.sleep(0.3)
                daemon.configure(f"add-header = {names[(index + 1) % 2].decode()}\n")
                took.append(int(RELOADED.search(daemon.reload()).group(1)))
        finally:
            stop.set()
            for thread in clients:
                thread.join(150)
        self.assertEqual(problems, [])
        self.assertGreater(len(answers), 20)
        self.assertIn([b"X-One"], answers)
        self.assertIn([b"X-Zero"], answers)
        # The last reload put X-Zero in force: every request after it has it.
        self.assertIn(b"X-Zero", fields(scan(daemon.path)[1]))
        print(f"settings reloads under load: {sorted(took)} us over {len(answers)} requests")


class MilterScanSocketReload(ReloadCase):
    def test_the_scan_socket_takes_the_reloaded_size_limit(self):
        milter = self.service("milter", "max-message-size = 1M\n")
        self.assertEqual(scan(milter.path)[0]["status"], "done")
        milter.configure("max-message-size = 1000\n")
        self.assertIn("settings reloaded in", milter.reload())
        meta, _ = scan(milter.path)
        self.assertEqual(meta["status"], "failed")
        self.assertIn("1000 bytes", meta["reason"])
        self.assertEqual(scan(milter.path, MESSAGE[:900])[0]["status"], "done")
        self.assertEqual(milter.status()["settings_reloads"], {"reloaded": 1, "failed": 0})


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:], verbosity=2)
