#!/usr/bin/env python3
"""The services' status and metrics end to end: the built `qvmail daemon` and `qvmail milter`
after a known run of messages, asked by `qvmail status` over the scan protocol and scraped by a
real Prometheus (a private instance on loopback, its storage in the test's folder) from
`--metrics`; the served text passes `promtool check metrics`.

Environment: QV_TEST_BIN, the build's bin/ folder; QV_SOURCE_DIR, the source tree.
"""
import json
import os
import pathlib
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

SOURCE = pathlib.Path(os.environ.get("QV_SOURCE_DIR",
                                     pathlib.Path(__file__).resolve().parents[2]))
sys.path.insert(0, str(SOURCE / "tests" / "milter"))
from daemon_wire import free_port  # noqa: E402
from milter_client import final_reply  # noqa: E402
from milter_process import MilterProcess, stop_process, test_bin  # noqa: E402
from qvmail_runs import infected_message  # noqa: E402

QVMAIL = test_bin("qvmail")
CLEAN = (b"From: a@sender.test\r\nTo: user@test.example\r\nSubject: hello\r\n\r\n"
         b"nothing to see\r\n")
CLEAN_COUNT = 3
INFECTED_COUNT = 2


def scan_through(address, raw):
    """`qvmail scan --daemon ADDRESS` on `raw`; its exit status."""
    return subprocess.run([QVMAIL, "scan", "--daemon", address], input=raw,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode


def status(address, *options):
    return subprocess.run([QVMAIL, "status", address, *options], capture_output=True, text=True,
                          timeout=60)


def metrics_text(port):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=10) as answer:
        return answer.headers.get("Content-Type"), answer.read().decode()


def split_fields(raw):
    head, _, body = raw.partition(b"\r\n\r\n")
    fields = [tuple(line.split(b": ", 1)) for line in head.split(b"\r\n")]
    return fields, body


class Service(MilterProcess):
    """A qvmail service command on unix sockets in `folder`, with --metrics on a free port."""

    def __init__(self, folder, command):
        self.scan_socket = os.path.join(folder, "scan.sock")
        self.milter_socket = os.path.join(folder, "milter.sock")
        self.metrics_port = free_port()
        argv = [QVMAIL, command, "--allow-test-signatures", "--scan-socket",
                "unix:" + self.scan_socket, "--metrics", f"inet:{self.metrics_port}@127.0.0.1"]
        if command == "milter":
            argv += ["--socket", "unix:" + self.milter_socket, "--on-infected", "reject"]
        super().__init__(argv, self.milter_socket if command == "milter" else self.scan_socket)


class Prometheus:
    """A private Prometheus scraping 127.0.0.1:`target` every second, its storage and
    configuration in `folder`, on a free loopback port; stopped by process id."""

    def __init__(self, folder, target):
        self.port = free_port()
        config = pathlib.Path(folder) / "prometheus.yml"
        config.write_text("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                          "scrape_configs:\n  - job_name: qvmail\n    static_configs:\n"
                          f"      - targets: ['127.0.0.1:{target}']\n")
        self.log = open(pathlib.Path(folder) / "prometheus.log", "wb")
        self.process = subprocess.Popen(
            ["prometheus", f"--config.file={config}",
             f"--storage.tsdb.path={pathlib.Path(folder) / 'tsdb'}",
             f"--web.listen-address=127.0.0.1:{self.port}"],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)

    def stop(self):
        stop_process(self.process)
        self.log.close()

    def value(self, query):
        """The value of the instant `query`, or None while it has none."""
        url = (f"http://127.0.0.1:{self.port}/api/v1/query?" +
               urllib.parse.urlencode({"query": query}))
        try:
            with urllib.request.urlopen(url, timeout=5) as answer:
                result = json.load(answer)["data"]["result"]
        except OSError:
            return None
        return float(result[0]["value"][1]) if result else None

    def wait_for(self, query, expected, timeout=90):
        """Waits (bounded) until `query` gives `expected`; returns the last value seen."""
        seen = None
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            seen = self.value(query)
            if seen == expected:
                break
            time.sleep(0.5)
        return seen


class StatusCase(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="qv-status-")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)

    def service(self, command):
        service = Service(self.work, command)
        service.start()
        self.addCleanup(service.stop)
        return service


class DaemonStatus(StatusCase):
    def test_status_and_prometheus_after_a_known_run(self):
        daemon = self.service("daemon")
        address = "unix:" + daemon.scan_socket
        for _ in range(CLEAN_COUNT):
            self.assertEqual(scan_through(address, CLEAN), 0)
        for _ in range(INFECTED_COUNT):
            self.assertEqual(scan_through(address, infected_message()), 0)
        # A request the daemon refuses counts as refused, never as a message scanned.
        with socket.socket(socket.AF_UNIX) as raw:
            raw.connect(daemon.scan_socket)
            raw.sendall(b"QVSD\x01S\0\0" + struct.pack(">IQ", 2, 0) + b"[]")
            raw.settimeout(20)
            raw.recv(4096)

        answered = status(address, "--json")
        self.assertEqual(answered.returncode, 0, answered.stderr)
        report = json.loads(answered.stdout)
        messages = report["messages"]
        self.assertEqual(messages["by_verdict"],
                         {"clean": CLEAN_COUNT, "disinfected": 0, "suspicious": 0,
                          "infected": INFECTED_COUNT})
        self.assertEqual(messages["by_action"]["tag"], CLEAN_COUNT + INFECTED_COUNT)
        self.assertEqual(messages["unscanned"]["refused"], 1)
        self.assertEqual(report["service"], "daemon")
        engine = report["engine"]
        self.assertTrue(engine["present"])
        self.assertTrue(engine["test_signatures_only"])
        self.assertGreater(engine["signatures"], 0)
        self.assertGreater(engine["loaded_at"], 0)
        self.assertEqual(report["reloads"]["reloaded"], 0)
        self.assertGreaterEqual(report["uptime_seconds"], 0)
        # The status connection itself is the one in use.
        self.assertEqual(report["connections"], 1)
        lines = status(address).stdout.splitlines()
        self.assertIn(f"messages infected {INFECTED_COUNT}", lines)
        self.assertIn("unscanned refused 1", lines)

        kind, text = metrics_text(daemon.metrics_port)
        self.assertTrue(kind.startswith("text/plain; version=0.0.4"), kind)
        self.assertIn(f'qvmail_messages_scanned_total{{verdict="clean"}} {CLEAN_COUNT}\n', text)
        checked = subprocess.run(["promtool", "check", "metrics"], input=text,
                                 capture_output=True, text=True)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)

        prometheus = Prometheus(self.work, daemon.metrics_port)
        self.addCleanup(prometheus.stop)
        for verdict, count in (("infected", INFECTED_COUNT), ("clean", CLEAN_COUNT)):
            query = f'qvmail_messages_scanned_total{{job="qvmail",verdict="{verdict}"}}'
            self.assertEqual(prometheus.wait_for(query, count), count, query)
        self.assertEqual(prometheus.value('qvmail_messages_unscanned_total{reason="refused"}'), 1)
        self.assertEqual(prometheus.value("up"), 1)

    def test_reload_outcomes_are_counted(self):
        daemon = self.service("daemon")
        os.kill(daemon.process.pid, 1)  # SIGHUP: a forced reload of the same database
        address = "unix:" + daemon.scan_socket
        report = {}
        end = time.monotonic() + 60
        while time.monotonic() < end:
            report = json.loads(status(address, "--json").stdout)
            if report["reloads"]["reloaded"] == 1:
                break
            time.sleep(0.2)
        self.assertEqual(report["reloads"]["reloaded"], 1)
        self.assertEqual(report["engine_loads"], 2)

    def test_metrics_answers_only_its_path_and_refuses_beyond_loopback(self):
        daemon = self.service("daemon")
        with self.assertRaises(urllib.error.HTTPError) as missing:
            urllib.request.urlopen(f"http://127.0.0.1:{daemon.metrics_port}/other", timeout=10)
        self.assertEqual(missing.exception.code, 404)
        # The wildcard bind in a network namespace of its own: nothing outside it could reach it.
        # 192.0.2.1, on no interface, is refused as beyond this host before any bind is tried.
        for host in ("0.0.0.0", "192.0.2.1"):
            with self.subTest(host):
                address = f"inet:{free_port()}@{host}"
                beyond = subprocess.run(
                    ["unshare", "--net", QVMAIL, "daemon", "--allow-test-signatures",
                     "--scan-socket", "unix:" + os.path.join(self.work, "other.sock"),
                     "--metrics", address], capture_output=True, text=True, timeout=60)
                self.assertEqual(beyond.returncode, 2)
                self.assertIn(f"--metrics {address}: listens beyond this host; give "
                              "--metrics-allow-network", beyond.stderr)

    def test_status_of_nothing_listening_fails_in_one_line(self):
        answered = status("unix:" + os.path.join(self.work, "none.sock"))
        self.assertEqual(answered.returncode, 1)
        self.assertEqual(len(answered.stderr.splitlines()), 1, answered.stderr)
        self.assertEqual(answered.stdout, "")


class MilterStatus(StatusCase):
    def test_the_milter_counts_what_it_answered(self):
        milter = self.service("milter")
        answers = []
        for raw in (CLEAN, infected_message()):
            answers.append(final_reply(milter.milter_socket, *split_fields(raw)))
        self.assertEqual(answers, [b"c", b"y"])  # the infected one refused with its reply
        answered = status("unix:" + milter.scan_socket, "--json")
        self.assertEqual(answered.returncode, 0, answered.stderr)
        report = json.loads(answered.stdout)
        self.assertEqual(report["service"], "milter")
        self.assertEqual(report["messages"]["by_verdict"]["clean"], 1)
        self.assertEqual(report["messages"]["by_verdict"]["infected"], 1)
        self.assertEqual(report["messages"]["by_action"]["reject"], 1)
        self.assertEqual(report["messages"]["by_action"]["tag"], 1)
        _, text = metrics_text(milter.metrics_port)
        self.assertIn('qvmail_messages_action_total{action="reject"} 1\n', text)


def main():
    if shutil.which("prometheus") is None or shutil.which("promtool") is None:
        under_ci = os.environ.get("CI") == "true"
        print("status_test: prometheus is not installed (scripts/deps.sh daemon installs it); "
              + ("failed" if under_ci else "skipped"))
        return 1 if under_ci else 77
    program = unittest.main(argv=[sys.argv[0], *sys.argv[1:]], exit=False)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
