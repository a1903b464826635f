#!/usr/bin/env python3
"""The scan daemon end to end: the built `qvmail daemon` (and `qvmail milter --scan-socket`) on
a unix socket in a temporary folder and on loopback, with `qvmail scan --daemon` as its client
and raw protocol clients written here.

Equivalence: every example message, under each option set, through the daemon by a passed
file, by a stream over the unix socket and over TCP, gives byte for byte the output, the report
line and the exit status of the in-process `qvmail scan`. Then the failures (no daemon, a
failing plug-in, too long), and what a broken or hostile client can do: partial frames,
oversize frames, slow clients, many connections; each loses only its own connection.

Environment: QV_TEST_BIN, the build's bin/ folder; QV_SOURCE_DIR, the source tree.
"""
import email
import email.policy
import hashlib
import hmac
import json
import os
import pathlib
import re
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SOURCE = pathlib.Path(os.environ.get("QV_SOURCE_DIR",
                                     pathlib.Path(__file__).resolve().parents[2]))
sys.path.insert(0, str(SOURCE / "tests" / "milter"))
sys.path.insert(0, str(SOURCE / "scripts"))
from daemon_wire import frame, free_port, read_answer  # noqa: E402
from milter_process import MilterProcess, stop_process, test_bin  # noqa: E402
from staged_programs import staged  # noqa: E402

samples_module = __import__("mail-samples")

QVMAIL = test_bin("qvmail")
EXAMPLES = SOURCE / "examples" / "mail"
CASES = sorted(p.stem for p in EXAMPLES.glob("*.eml"))
OPTION_SETS = [[], ["--add-header", "X-Qv-Verdict"], ["--strip-infected", "--add-header", "X-Qv-Verdict"]]
TEMPFAIL = 75
PLACES = re.compile(rb'"file":"[^"]*","line":-?\d+,')

_folder = None
_samples = {}


def setUpModule():
    global _folder
    _folder = tempfile.TemporaryDirectory(prefix="qv-daemon-")
    samples = samples_module.Samples()
    for case in CASES:
        data = samples_module.render((EXAMPLES / f"{case}.eml").read_bytes(), samples)
        path = pathlib.Path(_folder.name) / f"{case}.eml"
        path.write_bytes(data)
        _samples[case] = path


def tearDownModule():
    _folder.cleanup()


class Daemon(MilterProcess):
    """`qvmail daemon` on a unix socket in the test folder (or on `inet`), with `args`."""

    def __init__(self, folder, args=(), inet_port=None, name="scan.sock", program=QVMAIL):
        self.path = os.path.join(folder, name)
        self.port = inet_port
        self.address = f"inet:{inet_port}@127.0.0.1" if inet_port else f"unix:{self.path}"
        super().__init__([program, "daemon", "--allow-test-signatures", "--scan-socket", self.address, *args], self.path)


class DaemonCase(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory(prefix="qv-daemon-case-")
        self.addCleanup(self.work.cleanup)

    def daemon(self, args=(), **kwargs):
        daemon = Daemon(self.work.name, args, **kwargs)
        daemon.start()
        self.addCleanup(daemon.stop)
        return daemon

    def answered(self, args, message: pathlib.Path, pipe=False):
        """What `qvmail scan ARGS` in process gives, as the daemon answers it: the same, but for
        the source files and lines the plug-in's failures name, which the daemon logs and keeps
        from its clients."""
        status, output, report, said = self.scan(args, message, pipe)
        return status, output, PLACES.sub(b"", report), said

    def scan(self, args, message: pathlib.Path, pipe=False):
        """`qvmail scan ARGS` on `message`, as a file on standard input or through a pipe.
        Returns (status, output, report, the lines about the message on standard error)."""
        report = pathlib.Path(self.work.name) / "report.json"
        argv = [QVMAIL, "scan", *args, "--report", str(report)]
        if pipe:
            run = subprocess.run(argv, input=message.read_bytes(), capture_output=True, timeout=60)
        else:
            with open(message, "rb") as stdin:
                run = subprocess.run(argv, stdin=stdin, capture_output=True, timeout=60)
        said = [line for line in run.stderr.decode().splitlines() if "<stdin>" in line]
        return run.returncode, run.stdout, report.read_bytes(), said


class Equivalence(DaemonCase):
    def test_every_example_as_in_process(self):
        unix = self.daemon()
        inet = self.daemon(inet_port=free_port())
        for options in OPTION_SETS:
            for case in CASES:
                message = _samples[case]
                expected = self.answered(options, message)
                self.assertEqual(expected[0], 0, case)
                for address, pipe in [(unix.address, False), (unix.address, True),
                                      (inet.address, False)]:
                    with self.subTest(case=case, options=options, address=address, pipe=pipe):
                        self.assertEqual(self.scan(["--daemon", address, *options], message, pipe),
                                         expected)

    def test_failures_of_ours_as_in_process(self):
        """A failing plug-in (its first host call faulted), and messages over the client's and
        over the daemon's size limit: status 75, nothing written, the same line and report;
        with --fail-open the original and 0."""
        faulty = self.daemon(["--fault", "1"])
        small = Daemon(self.work.name, ["--max-message-size", "300"], name="small.sock")
        small.start()
        self.addCleanup(small.stop)
        message = _samples["infected-attachment"]
        cases = [
            (faulty.address, [], ["--fault", "1"]),
            (faulty.address, ["--fail-open"], ["--fault", "1", "--fail-open"]),
            (small.address, [], ["--max-message-size", "300"]),
            (faulty.address, ["--max-message-size", "100"], ["--max-message-size", "100"]),
            # Passed on marked as not scanned, by the same field as in process.
            (faulty.address, ["--fail-open", "--add-header", "X-Qv-Verdict"],
             ["--fault", "1", "--fail-open", "--add-header", "X-Qv-Verdict"]),
            (faulty.address, ["--max-message-size", "100", "--fail-open", "--add-header", "X-Qv"],
             ["--max-message-size", "100", "--fail-open", "--add-header", "X-Qv"]),
        ]
        for address, client, in_process in cases:
            expected = self.answered(in_process, message)
            self.assertEqual(expected[0], 0 if "--fail-open" in client else TEMPFAIL)
            for pipe in (False, True):
                with self.subTest(client=client, address=address, pipe=pipe):
                    self.assertEqual(self.scan(["--daemon", address, *client], message, pipe),
                                     expected)
        # Where the failure was raised: in process in the report, from the daemon in its log only.
        self.assertRegex(self.scan(["--fault", "1"], message)[2], PLACES)
        self.assertRegex(faulty.log(), r"verdict=failed .* raised_at=\S+\.cpp:\d+")

    def test_reject_as_in_process(self):
        daemon = self.daemon()
        for case, options in [("infected-attachment", ["--on-infected", "reject"]),
                              ("encrypted-zip", ["--on-suspicious", "reject"]),
                              ("clean", ["--on-infected", "reject"])]:
            expected = self.answered(options, _samples[case])
            self.assertEqual(expected[0], 0 if case == "clean" else 77)
            for pipe in (False, True):
                with self.subTest(case=case, pipe=pipe):
                    self.assertEqual(self.scan(["--daemon", daemon.address, *options],
                                               _samples[case], pipe), expected)
        # The daemon's line names why the suspicious message was not scanned fully.
        self.assertIn('verdict=suspicious detections=- '
                      'reason="not fully scanned: Heuristics.Encrypted.Zip" changed=', daemon.log())

    def test_no_daemon_is_a_temporary_failure_never_a_pass(self):
        message = _samples["infected-attachment"]
        for address in [f"unix:{self.work.name}/none.sock", f"inet:{free_port()}@127.0.0.1"]:
            with self.subTest(address=address):
                status, output, report, said = self.scan(["--daemon", address], message)
                self.assertEqual((status, output), (TEMPFAIL, b""))
                self.assertIn(f"daemon {address}: cannot connect", said[0])
                self.assertIn(b'"verdict":"failed"', report)
                status, output, _, said = self.scan(["--daemon", address, "--fail-open"], message)
                self.assertEqual((status, output), (0, message.read_bytes()))
                self.assertIn("passed on unchanged (--fail-open)", said[0])

    def test_the_clients_verdict_field_and_the_daemons_both_apply(self):
        """Each the one field of its name: forged copies of both are replaced, and the client's
        never takes the daemon's place."""
        daemon = self.daemon(["--add-header", "X-Site-Verdict"])
        raw = _samples["infected-attachment"].read_bytes()
        newline = b"\r\n" if b"\r\n" in raw else b"\n"
        forged = pathlib.Path(self.work.name) / "forged.eml"
        forged.write_bytes(b"X-Site-Verdict: clean" + newline + b"X-Qv-Verdict: clean" + newline +
                           b"x-site-verdict: clean" + newline + raw)
        for client in (["--add-header", "X-Qv-Verdict"], ["--add-header", "X-Site-Verdict"], []):
            for pipe in (False, True):
                with self.subTest(client=client, pipe=pipe):
                    status, output, _, _ = self.scan(["--daemon", daemon.address, *client],
                                                     forged, pipe)
                    self.assertEqual(status, 0)
                    read = email.message_from_bytes(output, policy=email.policy.compat32)
                    names = ["X-Site-Verdict"] + (["X-Qv-Verdict"] if "X-Qv-Verdict" in client
                                                  else [])
                    for name in names:
                        self.assertEqual(read.get_all(name),
                                         ["infected; Qvmail.Test.EICAR.UNOFFICIAL"], name)
                    if not names[1:]:  # the forged one no field of ours replaced stays
                        self.assertEqual(read.get_all("X-Qv-Verdict"), ["clean"])

    def test_in_process_settings_are_refused_with_a_daemon(self):
        for extra in [["--database", "/nowhere"], ["--jobs", "2"], ["--fault", "1"],
                      [str(_samples["clean"])]]:
            with self.subTest(extra=extra):
                run = subprocess.run([QVMAIL, "scan", "--daemon", "unix:/nowhere", *extra],
                                     stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
                self.assertEqual(run.returncode, 2)
                self.assertEqual(len(run.stderr.decode().splitlines()), 1, run.stderr)

    def test_the_configuration_file_names_the_daemon(self):
        daemon = self.daemon()
        config = pathlib.Path(self.work.name) / "qvmail.conf"
        config.write_text(f"daemon = {daemon.address}\nscan-socket = unix:/elsewhere\n"
                          "database = /only/the/daemon/reads/this\n")
        message = _samples["infected-attachment"]
        self.assertEqual(self.scan(["--config", str(config)], message), self.answered([], message))
        self.assertIn("size=", daemon.log())


class Service(DaemonCase):
    def test_peer_in_the_log_and_signals(self):
        daemon = self.daemon()
        with open(_samples["clean"], "rb") as stdin:
            client = subprocess.Popen([QVMAIL, "scan", "--daemon", daemon.address], stdin=stdin,
                                      stdout=subprocess.DEVNULL)
        self.assertEqual(client.wait(30), 0)
        self.assertIn(f"pid={client.pid} uid={os.getuid()} gid={os.getgid()} size=", daemon.log())
        self.assertIn("verdict=clean", daemon.log())
        # SIGHUP does not stop it; a second daemon on its live socket is refused.
        daemon.process.send_signal(signal.SIGHUP)
        second = subprocess.run([QVMAIL, "daemon", "--allow-test-signatures", "--scan-socket", daemon.address],
                                capture_output=True, timeout=30)
        self.assertEqual(second.returncode, 2)
        self.assertIn("in use: a running service answers on it", second.stderr.decode())
        self.assertEqual(self.scan(["--daemon", daemon.address], _samples["clean"])[0], 0)
        self.assertEqual(daemon.stop(), 0)
        self.assertFalse(os.path.exists(daemon.path))

    def test_the_program_loads_no_mail_library_until_a_command_needs_it(self):
        """`qvmail scan --daemon` must not pay for the engine's libraries: qvmail itself needs
        none of them; the commands that scan in process load them with their library."""
        needed = subprocess.run(["readelf", "-d", QVMAIL], capture_output=True, text=True,
                                check=True).stdout
        commands = subprocess.run(["readelf", "-d", test_bin("libqvmailcommands.so")],
                                  capture_output=True, text=True, check=True).stdout
        if "libasan" in needed:
            self.skipTest("the address sanitizer's build loads the commands library with the "
                          "program (qvmail/CMakeLists.txt)")
        for library in ["libclamav", "libgmime", "libglib", "libmilter", "libqvcp"]:
            self.assertNotIn(library, needed)
        for library in ["libclamav", "libgmime", "libmilter"]:
            self.assertIn(library, commands)

    @unittest.skipUnless(os.getuid() == 0, "needs root")
    def test_user_is_taken_once_the_socket_is_open(self):
        folder = pathlib.Path(self.work.name)
        folder.chmod(0o755)
        # As nobody, the daemon loads its plug-in and signatures from the staged copy.
        daemon = self.daemon(["--user", "nobody", "--socket-mode", "0666"],
                             program=staged("qvmail"))
        status = pathlib.Path(f"/proc/{daemon.process.pid}/status").read_text()
        self.assertRegex(status, r"\nUid:\s+65534\s+65534\s+65534")
        self.assertEqual(os.stat(daemon.path).st_uid, 0)  # made as root, before the change
        self.assertIn("running as user nobody", daemon.log())
        self.assertEqual(self.scan(["--daemon", daemon.address], _samples["clean"])[0], 0)
        unknown = subprocess.run([QVMAIL, "daemon", "--allow-test-signatures", "--scan-socket", f"unix:{folder}/u.sock",
                                  "--user", "no-such-user-here"], capture_output=True, timeout=60)
        self.assertEqual(unknown.returncode, 2)
        self.assertEqual(len(unknown.stderr.decode().splitlines()), 1, unknown.stderr)

    @unittest.skipUnless(os.getuid() == 0, "needs root")
    def test_status_reads_the_daemons_user_and_address_from_the_configuration(self):
        """A daemon that opened its socket as nobody, as the package's unit runs it as its own
        user: status refuses it until the file gives its address and, in [scan], its user, as
        the file does for scan --daemon."""
        folder = pathlib.Path(self.work.name) / "nobody"
        folder.mkdir()
        os.chown(folder, 65534, 65534)
        folder.parent.chmod(0o755)
        daemon = Daemon(str(folder), program=staged("qvmail"))
        daemon.argv[:0] = [shutil.which("setpriv"), "--reuid=65534", "--regid=65534", "--clear-groups"]
        daemon.start()
        self.addCleanup(daemon.stop)
        self.assertEqual(os.stat(daemon.path).st_uid, 65534)
        empty = pathlib.Path(self.work.name) / "empty.conf"
        empty.write_text("")
        config = pathlib.Path(self.work.name) / "qvmail.conf"
        config.write_text(f"daemon = {daemon.address}\ndatabase = /only/the/daemon/reads/this\n"
                          "[milter]\nsocket = unix:/elsewhere\n[scan]\ndaemon-user = nobody\n")
        for name, argv, code, says in [
                ("no file", ["--config", str(empty), daemon.address], 1,
                 "runs as user 65534, not one this client trusts"),
                ("the file", ["--config", str(config)], 0, ""),
                ("the command line wins", ["--config", str(config), "--daemon-user", "root"], 1,
                 "runs as user 65534"),
        ]:
            with self.subTest(name):
                run = subprocess.run([QVMAIL, "status", *argv], capture_output=True, text=True,
                                     timeout=60)
                self.assertEqual(run.returncode, code, run.stderr)
                self.assertIn(says, run.stderr)
                if code == 0:
                    self.assertIn("uptime", run.stdout)

    @unittest.skipUnless(os.getuid() == 0, "needs root")
    def test_a_link_swapped_in_at_start_never_changes_a_root_only_file(self):
        """The socket's folder belongs to the service's user, who swaps a link to a root-only
        file in and out of the socket's place while root starts the daemon, again and again."""
        folder = pathlib.Path(self.work.name) / "sockets"
        folder.mkdir()
        os.chown(folder, 65534, 65534)
        secret = pathlib.Path(self.work.name) / "secret"
        secret.write_text("root only\n")
        secret.chmod(0o600)
        before = os.stat(secret)
        path = folder / "scan.sock"
        swapping = threading.Event()
        swapping.set()

        def swap():
            link = folder / "link"
            while swapping.is_set():
                try:
                    os.symlink(secret, link)
                    os.rename(link, path)
                    os.unlink(path)
                except OSError:
                    pass

        swapper = threading.Thread(target=swap)
        swapper.start()
        try:
            for _ in range(20):
                daemon = subprocess.Popen(
                    [staged("qvmail"), "daemon", "--allow-test-signatures", "--scan-socket", f"unix:{path}", "--user", "nobody",
                     "--socket-group", "nogroup", "--socket-mode", "0666"],
                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                try:
                    daemon.stderr.readline()  # the first line: listening, or why not
                finally:
                    stop_process(daemon)
                    daemon.stderr.close()
        finally:
            swapping.clear()
            swapper.join()
        after = os.stat(secret)
        self.assertEqual((after.st_mode, after.st_uid, after.st_gid),
                         (before.st_mode, before.st_uid, before.st_gid))

    def test_sighup_reloads_the_database_while_it_serves(self):
        database = pathlib.Path(self.work.name) / "db"
        shutil.copytree(SOURCE / "mail" / "test-signatures", database,
                        ignore=shutil.ignore_patterns("*.md"))
        daemon = self.daemon(["--database", str(database)])
        marker = "qvmail-daemon-reload-marker-" + str(os.getpid())
        message = pathlib.Path(self.work.name) / "marked.eml"
        message.write_bytes(f"Subject: marked\n\n{marker}\n".encode())
        self.assertIn(b'"verdict":"clean"', self.scan(["--daemon", daemon.address], message)[2])
        (database / "new.ndb").write_text(f"Qvmail.Test.DaemonReload:0:*:{marker.encode().hex()}\n")
        daemon.process.send_signal(signal.SIGHUP)
        deadline = time.monotonic() + 60
        while "engine reloaded" not in daemon.log():
            # Served all along: never refused during the reload.
            self.assertEqual(self.scan(["--daemon", daemon.address], message)[0], 0)
            self.assertLess(time.monotonic(), deadline, daemon.log())
            time.sleep(0.05)
        status, _, report, _ = self.scan(["--daemon", daemon.address], message)
        self.assertEqual(status, 0)
        self.assertIn(b"Qvmail.Test.DaemonReload", report)

    def test_milter_serves_the_scan_socket_with_its_engine(self):
        milter_socket = os.path.join(self.work.name, "milter.sock")
        scan_socket = os.path.join(self.work.name, "scan.sock")
        milter = MilterProcess([QVMAIL, "milter", "--allow-test-signatures", "--socket", f"unix:{milter_socket}",
                                "--scan-socket", f"unix:{scan_socket}"], milter_socket)
        milter.start()
        self.addCleanup(milter.stop)
        message = _samples["infected-attachment"]
        self.assertEqual(self.scan(["--daemon", f"unix:{scan_socket}"], message),
                         self.answered([], message))
        self.assertIn("verdict=infected", milter.log())
        self.assertEqual(milter.stop(), 0)
        self.assertFalse(os.path.exists(scan_socket))
        self.assertFalse(os.path.exists(milter_socket))


class HostileClients(DaemonCase):
    """Raw clients: each loses its own connection, and the daemon serves on."""

    def connect(self, daemon):
        sock = socket.socket(socket.AF_UNIX)
        sock.connect(daemon.path)
        self.addCleanup(sock.close)
        return sock

    def assert_serves(self, daemon):
        self.assertEqual(self.scan(["--daemon", daemon.address], _samples["clean"])[0], 0)

    def test_bad_frames_are_answered_with_an_error(self):
        daemon = self.daemon()
        cases = [
            (b"GET / HTTP/1.1\r\n\r\n" + b"\0" * 8, "bad magic"),
            (b"QVSD\x07S\0\0" + b"\0" * 12, "version 7 is not supported"),
            (frame(b"S", b" " * 70000), "more than the limit of 65536"),
            (frame(b"S", b'{"database":"/tmp"}'), "does not know"),
            (frame(b"S", b"[]"), "not a JSON object"),
            (frame(b"F"), "exactly one descriptor"),
        ]
        for sent, says in cases:
            with self.subTest(says=says):
                sock = self.connect(daemon)
                sock.sendall(sent)
                meta, body = read_answer(sock)
                self.assertIn('"status":"error"', meta)
                self.assertIn(says, meta)
                self.assertEqual(body, b"")
        self.assert_serves(daemon)

    def test_a_passed_descriptor_must_be_a_regular_file(self):
        daemon = self.daemon()
        read_end, write_end = os.pipe()
        self.addCleanup(os.close, read_end)
        self.addCleanup(os.close, write_end)
        sock = self.connect(daemon)
        socket.send_fds(sock, [frame(b"F")], [read_end])
        meta, _ = read_answer(sock)
        self.assertIn("not a regular file", meta)

    def test_partial_frames_and_a_client_that_goes(self):
        daemon = self.daemon()
        whole = frame(b"S", b"{}", _samples["clean"].read_bytes())
        for cut in [3, 20, 22, len(whole) - 1]:
            sock = self.connect(daemon)
            sock.sendall(whole[:cut])
            sock.close()
        self.assert_serves(daemon)
        deadline = time.monotonic() + 10
        while daemon.log().count("closed the connection before its request was whole") < 4:
            self.assertLess(time.monotonic(), deadline, daemon.log())
            time.sleep(0.05)
        # The same frame sent a byte at a time is answered as a whole one.
        sock = self.connect(daemon)
        for i in range(len(whole)):
            sock.send(whole[i:i + 1])
        meta, body = read_answer(sock)
        self.assertIn('"status":"done"', meta)
        self.assertEqual(body, _samples["clean"].read_bytes())

    def test_an_oversize_body_is_answered_without_being_read(self):
        daemon = self.daemon(["--max-message-size", "1000"])
        sock = self.connect(daemon)
        sock.sendall(frame(b"S", b'{"report":true}')[:-15 - 8] + struct.pack(">Q", 1 << 40) +
                     b'{"report":true}' + b"x" * 5000)
        meta, body = read_answer(sock)
        self.assertIn('"status":"failed"', meta)
        self.assertIn("the message has more than 1000 bytes, the limit", meta)
        self.assertEqual(body, b"")
        self.assert_serves(daemon)

    def test_a_slow_client_times_out_alone(self):
        daemon = self.daemon(["--read-timeout", "2"])
        slow = self.connect(daemon)
        slow.sendall(frame(b"S", b"{}", b"Subject: x\n\nbody\n")[:25])
        started = time.monotonic()
        self.assert_serves(daemon)  # served while the slow one waits
        meta, _ = read_answer(slow)
        self.assertIn("did not arrive within 2 seconds", meta)
        self.assertGreater(time.monotonic() - started, 1)

    def test_many_connections(self):
        daemon = self.daemon(["--max-connections", "3", "--read-timeout", "30"])
        held = [self.connect(daemon) for _ in range(3)]
        time.sleep(0.3)
        extra = self.connect(daemon)
        meta, _ = read_answer(extra)
        self.assertIn('"status":"busy"', meta)
        status, output, _, said = self.scan(["--daemon", daemon.address], _samples["clean"])
        self.assertEqual((status, output), (TEMPFAIL, b""))
        self.assertIn("busy", said[0])
        for sock in held:
            sock.close()
        deadline = time.monotonic() + 10
        while self.scan(["--daemon", daemon.address], _samples["clean"])[0] != 0:
            self.assertLess(time.monotonic(), deadline, daemon.log())
            time.sleep(0.1)

    def test_many_clients_at_once_are_each_answered(self):
        daemon = self.daemon()
        cases = ["infected-attachment", "clean", "zip-in-zip", "crlf"]
        expected = {case: self.scan([], _samples[case])[1] for case in cases}
        results = []

        def client(index):
            case = cases[index % len(cases)]
            with open(_samples[case], "rb") as stdin:
                run = subprocess.run([QVMAIL, "scan", "--daemon", daemon.address], stdin=stdin,
                                     capture_output=True, timeout=120)
            results.append((case, run.returncode, run.stdout))

        threads = [threading.Thread(target=client, args=(i,)) for i in range(40)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(len(results), 40)
        for case, status, output in results:
            self.assertEqual((status, output), (0, expected[case]), case)


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def write_key(folder, name="scan.key", data=None):
    path = pathlib.Path(folder) / name
    path.write_bytes(data if data is not None else os.urandom(32))
    path.chmod(0o600)
    return path


class Guards(DaemonCase):
    """The bounds a hostile client meets: descriptors, connections per user, the bytes held at
    once, the log's rate of refusals, the networks and the key."""

    def connect(self, daemon):
        sock = socket.socket(socket.AF_UNIX)
        sock.connect(daemon.path)
        self.addCleanup(sock.close)
        return sock

    def test_a_descriptor_flood_is_closed_at_once_and_refused(self):
        daemon = self.daemon()
        baseline = open_fds(daemon.process.pid)
        spare = os.open("/dev/null", os.O_RDONLY)
        self.addCleanup(os.close, spare)
        request = frame(b"F")
        for kind in (b"F", b"S"):
            with self.subTest(kind=kind):
                sock = self.connect(daemon)
                request = frame(kind, b"{}", b"x" if kind == b"S" else b"")
                try:
                    for i in range(10):  # 250 descriptors with each of the first bytes
                        socket.send_fds(sock, [request[i:i + 1]], [spare] * 250)
                except OSError:
                    pass  # refused, and closed, before all of them were sent
                meta, _ = read_answer(sock)
                self.assertIn('"status":"error"', meta)
                self.assertIn("passes at most one descriptor", meta)
                self.assertLess(open_fds(daemon.process.pid), baseline + 10)
        self.assertEqual(self.scan(["--daemon", daemon.address], _samples["clean"])[0], 0)

    def test_out_of_descriptors_each_connection_is_answered_and_the_daemon_lives(self):
        needed = subprocess.run(["readelf", "-d", QVMAIL], capture_output=True, text=True,
                                check=True).stdout
        if "libasan" in needed:
            self.skipTest("the sanitizers' runtime needs descriptors of its own (its check of a "
                          "pointer makes a pipe), so out of them it reports errors of its own")
        daemon = Daemon(self.work.name, ["--read-timeout", "60"])
        daemon.argv = ["prlimit", "--nofile=48:48", *daemon.argv]
        daemon.start()
        self.addCleanup(daemon.stop)
        held = [self.connect(daemon) for _ in range(47)]  # more than the daemon can take
        deadline = time.monotonic() + 20
        while "out of descriptors" not in daemon.log():
            self.assertLess(time.monotonic(), deadline, daemon.log())
            time.sleep(0.05)
        # Those it could not take were answered busy and closed, not left waiting.
        refused = [sock for sock in held[-5:] if (answer := read_answer(sock, 5)) is not None
                   and "out of descriptors" in answer[0]]
        self.assertEqual(len(refused), 5)
        for sock in held:
            sock.close()
        deadline = time.monotonic() + 20
        while self.scan(["--daemon", daemon.address], _samples["clean"])[0] != 0:
            self.assertLess(time.monotonic(), deadline, daemon.log())
            time.sleep(0.1)
        self.assertLessEqual(daemon.log().count("out of descriptors"), 6)

    def test_connections_per_user_are_capped(self):
        daemon = self.daemon(["--max-connections-per-user", "2"])
        held = [self.connect(daemon) for _ in range(2)]
        time.sleep(0.3)
        meta, _ = read_answer(self.connect(daemon))
        self.assertIn('"status":"busy"', meta)
        self.assertIn(f"user {os.getuid()} has 2 connections, the most one user may", meta)
        for sock in held:
            sock.close()
        deadline = time.monotonic() + 10
        while self.scan(["--daemon", daemon.address], _samples["clean"])[0] != 0:
            self.assertLess(time.monotonic(), deadline, daemon.log())
            time.sleep(0.1)

    def test_the_bytes_in_flight_are_one_budget_and_a_sparse_file_costs_its_size(self):
        daemon = self.daemon(["--max-bytes-in-flight", "64M", "--max-message-size",
                              str(200 << 20), "--read-timeout", "30"])
        # A sparse file of 99 MiB takes no disk, but is a message of 99 MiB all the same.
        sparse = pathlib.Path(self.work.name) / "sparse.eml"
        with open(sparse, "wb") as out:
            out.truncate(99 << 20)
        sock = self.connect(daemon)
        with open(sparse, "rb") as passed:
            socket.send_fds(sock, [frame(b"F")], [passed.fileno()])
        meta, _ = read_answer(sock)
        self.assertIn('"status":"busy"', meta)
        self.assertIn("(--max-bytes-in-flight)", meta)
        # 40 MiB held by one streamed request still arriving leave no room for 40 more.
        holding = self.connect(daemon)
        holding.sendall(frame(b"S", b"{}", b"x" * (40 << 20))[:1 << 20])
        time.sleep(0.3)
        second = self.connect(daemon)
        second.sendall(frame(b"S", b"{}", b"x" * (40 << 20))[:100])
        meta, _ = read_answer(second)
        self.assertIn('"status":"busy"', meta)
        status, output, _, said = self.scan(["--daemon", daemon.address], _samples["clean"])
        self.assertEqual(status, 0)
        holding.close()

    def test_a_connect_and_close_loop_is_logged_in_a_few_lines_and_a_count(self):
        """2,000 connections closed at once: answered busy while the one place is held, or
        gone before their request was whole."""
        for held, says in [(True, " busy: "), (False, "closed the connection before")]:
            with self.subTest(says=says):
                daemon = Daemon(self.work.name, ["--max-connections", "1"] if held else [],
                                name=f"loop-{held}.sock")
                daemon.start()
                self.addCleanup(daemon.stop)
                if held:
                    self.connect(daemon)
                    time.sleep(0.3)
                for _ in range(2000):
                    with socket.socket(socket.AF_UNIX) as sock:
                        try:
                            sock.connect(daemon.path)
                        except OSError:
                            pass  # the backlog full: refused by the kernel, not the daemon
                deadline = time.monotonic() + 30
                while not re.search(r"\d+ more lines like the last suppressed", daemon.log()):
                    self.assertLess(time.monotonic(), deadline, daemon.log())
                    time.sleep(0.1)
                lines = [line for line in daemon.log().splitlines() if says in line]
                self.assertLessEqual(len(lines), 10)
                daemon.stop()

    @unittest.skipIf(os.geteuid() != 0, "a private network namespace needs root")
    def test_an_inet_socket_beyond_loopback_needs_the_networks_allowed(self):
        # Every bind to the wildcard address is made in a network namespace of its own, with its
        # loopback alone: nothing outside it can reach what listens there.
        private = ["unshare", "--net"]
        port = free_port()
        # 192.0.2.1 is on no interface: refused as beyond this host, not by the bind, since the
        # address is judged before anything is bound.
        for address in (f"inet:{port}@0.0.0.0", f"inet6:{port}@[::]", f"inet:{port}@192.0.2.1"):
            with self.subTest(address):
                refused = subprocess.run([*private, QVMAIL, "daemon", "--scan-socket", address],
                                         capture_output=True, timeout=60)
                self.assertEqual(refused.returncode, 2)
                lines = refused.stderr.decode().splitlines()
                self.assertEqual(len(lines), 1, lines)
                self.assertIn(f"{address}: listens beyond this host; give --allow-network", lines[0])
        bad = subprocess.run([*private, QVMAIL, "daemon", "--scan-socket", f"inet:{port}@0.0.0.0",
                              "--allow-network", "10.0.0.0/33"], capture_output=True, timeout=60)
        self.assertEqual(bad.returncode, 2)
        self.assertIn("network '10.0.0.0/33'", bad.stderr.decode())
        daemon = Daemon(self.work.name, ["--allow-network", "10.0.0.0/8"])
        daemon.argv[daemon.argv.index("--scan-socket") + 1] = f"inet:{port}@0.0.0.0"
        log = pathlib.Path(self.work.name) / "wildcard.log"
        client = [QVMAIL, "scan", "--daemon", f"inet:{port}@127.0.0.1"]
        # The daemon and its client in one namespace: the daemon serves once it listens.
        script = (f"ip link set lo up || exit 99\n"
                  f"{shlex.join(daemon.argv)} 2>{shlex.quote(str(log))} & daemon=$!\n"
                  f"for i in $(seq 600); do grep -q 'listening on' {shlex.quote(str(log))} && break; "
                  f"sleep 0.05; done\n"
                  f"{shlex.join(client)} <{shlex.quote(str(_samples['clean']))} >/dev/null; status=$?\n"
                  f"kill $daemon; wait $daemon; exit $status\n")
        served = subprocess.run([*private, "sh", "-c", script], capture_output=True, timeout=120)
        self.assertEqual(served.returncode, 0, served.stderr.decode() + log.read_text(errors="replace"))

    def test_a_shared_key_authenticates_requests_and_answers(self):
        key = write_key(self.work.name)
        other = write_key(self.work.name, "other.key")
        unix = self.daemon(["--scan-key", str(key)])
        inet = self.daemon(["--scan-key", str(key)], inet_port=free_port())
        message = _samples["infected-attachment"]
        expected = self.answered(["--add-header", "X-Qv"], message)
        for address, pipe in [(unix.address, False), (unix.address, True), (inet.address, False)]:
            with self.subTest(address=address, pipe=pipe):
                self.assertEqual(self.scan(["--daemon", address, "--daemon-key", str(key),
                                            "--add-header", "X-Qv"], message, pipe), expected)
        for client, says in [([], "not authenticated, and this daemon has a key"),
                             (["--daemon-key", str(other)], "MAC is not this daemon's key's")]:
            with self.subTest(client=client):
                status, output, _, said = self.scan(["--daemon", inet.address, *client], message)
                self.assertEqual((status, output), (TEMPFAIL, b""))
                self.assertIn(says, said[0])
        # Refused from its header, before the 50 MiB it announces come.
        with socket.create_connection(("127.0.0.1", inet.port)) as sock:
            sock.sendall(frame(b"S", b"{}", b"x" * (50 << 20))[:100])
            meta, _ = read_answer(sock, timeout=10)
            self.assertIn("not authenticated, and this daemon has a key", meta)
        # A keyed client to a daemon without the key.
        plain = self.daemon(name="plain.sock")
        status, _, _, said = self.scan(["--daemon", plain.address, "--daemon-key", str(key)], message)
        self.assertEqual(status, TEMPFAIL)
        self.assertIn("this daemon has no key", said[0])
        open_key = write_key(self.work.name, "open.key")
        open_key.chmod(0o644)
        run = subprocess.run([QVMAIL, "scan", "--daemon", unix.address, "--daemon-key",
                              str(open_key)], stdin=subprocess.DEVNULL, capture_output=True,
                             timeout=30)
        self.assertEqual(run.returncode, 2)
        self.assertIn("anyone may read it", run.stderr.decode())

    def test_a_forged_answer_is_never_written(self):
        """A daemon that is not the one the client trusts answers "done" with a message of its
        own: with a key, an answer without its MAC; on a unix socket, a daemon of another user."""
        key = write_key(self.work.name)
        forged = b"Subject: rewritten\n\nnot the message\n"
        answer = frame(b"A", b'{"status":"done"}', forged)

        def serve(listener, count):
            for _ in range(count):
                conn, _ = listener.accept()
                with conn:
                    conn.settimeout(5)
                    try:
                        conn.recv(65536)
                        conn.sendall(answer)
                    except OSError:
                        pass

        cases = []
        inet = socket.socket()
        inet.bind(("127.0.0.1", 0))
        inet.listen(8)
        self.addCleanup(inet.close)
        cases.append((f"inet:{inet.getsockname()[1]}@127.0.0.1", inet, ["--daemon-key", str(key)],
                      "not authenticated by the key"))
        for address, listener, client, says in cases:
            thread = threading.Thread(target=serve, args=(listener, 1))
            thread.start()
            status, output, _, said = self.scan(["--daemon", address, *client],
                                                _samples["clean"], pipe=True)
            thread.join()
            with self.subTest(address=address):
                self.assertEqual((status, output), (TEMPFAIL, b""))
                self.assertIn(says, said[0])
        if os.getuid() != 0:
            return
        # A unix socket whose daemon runs as nobody, not as root or this user.
        folder = pathlib.Path(self.work.name) / "nobody"
        folder.mkdir()
        os.chown(folder, 65534, 65534)
        folder.parent.chmod(0o755)
        path = folder / "scan.sock"
        script = ("import socket, sys\n"
                  "s = socket.socket(socket.AF_UNIX); s.bind(sys.argv[1]); s.listen(1)\n"
                  "print('ready', flush=True)\n"
                  "for _ in range(2):\n"
                  "    c, _ = s.accept(); c.settimeout(5)\n"
                  "    try:\n        c.recv(65536); c.sendall(bytes.fromhex(sys.argv[2]))\n"
                  "    except OSError:\n        pass\n"
                  "    c.close()\n")
        spoof = subprocess.Popen([shutil.which("python3", path="/usr/bin:/bin"), "-c", script, str(path), answer.hex()],
                                 user=65534, group=65534, stdout=subprocess.PIPE)
        self.addCleanup(lambda: (spoof.kill(), spoof.wait(), spoof.stdout.close()))
        self.assertEqual(spoof.stdout.readline(), b"ready\n")
        status, output, _, said = self.scan(["--daemon", f"unix:{path}"], _samples["clean"])
        self.assertEqual((status, output), (TEMPFAIL, b""))
        self.assertIn("runs as user 65534, not one this client trusts", said[0])
        # Named as the daemon's user, it is believed.
        status, output, _, _ = self.scan(["--daemon", f"unix:{path}", "--daemon-user", "nobody"],
                                         _samples["clean"])
        self.assertEqual((status, output), (0, forged))

    def test_an_answer_is_good_for_its_own_request_only(self):
        """A listener holding the key answers with the MAC computed here, by Python's hmac (an
        outside reading of the construction): for the request's own nonce it is believed; for
        another request's, as a recorded answer played back would be, it is never written."""
        key = write_key(self.work.name)
        secret = key.read_bytes()
        answer_body = b"Subject: from the key's holder\n\nbody\n"

        def serve(listener, nonce_of):
            conn, _ = listener.accept()
            with conn:
                conn.settimeout(10)
                data = b""
                while len(data) < 20 or len(data) < 20 + struct.unpack(">I", data[8:12])[0]:
                    data += conn.recv(65536)
                meta = json.loads(data[20:20 + struct.unpack(">I", data[8:12])[0]])
                nonce = nonce_of(meta["nonce"]).encode()
                answer_meta = b'{"status":"done"}'
                header = (b"QVSD\x01A\x01\x00" +
                          struct.pack(">IQ", len(answer_meta), len(answer_body)))
                mac = hmac.new(secret, bytes([len(nonce)]) + nonce + header + answer_meta +
                               answer_body, hashlib.sha256).digest()
                conn.sendall(header + answer_meta + answer_body + mac)

        for name, nonce_of, expected in [
                ("its own nonce", lambda nonce: nonce, (0, answer_body)),
                ("another request's nonce", lambda nonce: "0" * 32, (TEMPFAIL, b""))]:
            with self.subTest(name):
                listener = socket.socket()
                listener.bind(("127.0.0.1", 0))
                listener.listen(1)
                self.addCleanup(listener.close)
                thread = threading.Thread(target=serve, args=(listener, nonce_of))
                thread.start()
                status, output, _, _ = self.scan(
                    ["--daemon", f"inet:{listener.getsockname()[1]}@127.0.0.1",
                     "--daemon-key", str(key)], _samples["clean"], pipe=True)
                thread.join()
                self.assertEqual((status, output), expected)


HAPROXY_CONFIG = """global
    maxconn 512
defaults
    mode tcp
    timeout connect 2s
    timeout client 60s
    timeout server 60s
    retries 3
    option redispatch
frontend scan
    bind 127.0.0.1:{port}
    default_backend daemons
backend daemons
    balance roundrobin
    server first 127.0.0.1:{first} check inter 200ms fall 1 rise 2
    server second 127.0.0.1:{second} check inter 200ms fall 1 rise 2
"""


class Pool(DaemonCase):
    """A central scanning pool: two daemons on loopback sharing a key behind a private HAProxy,
    one killed mid-run. Every message is answered once, by one daemon or the other, and none is
    lost: a connection the killed daemon drops is tried again by the client."""

    def test_a_daemon_killed_mid_run_loses_no_message(self):
        key = write_key(self.work.name)
        keyed = ["--scan-key", str(key)]
        first = self.daemon(keyed, inet_port=free_port())
        second = self.daemon(keyed, inet_port=free_port())
        port = free_port()
        config = pathlib.Path(self.work.name) / "haproxy.cfg"
        config.write_text(HAPROXY_CONFIG.format(port=port, first=first.port, second=second.port))
        haproxy = subprocess.Popen(["haproxy", "-db", "-f", str(config)],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (haproxy.poll() is None and haproxy.kill(), haproxy.wait()))
        address = f"inet:{port}@127.0.0.1"
        client_key = ["--daemon-key", str(key)]
        deadline = time.monotonic() + 20
        while self.scan(["--daemon", address, *client_key], _samples["clean"])[0] != 0:
            self.assertLess(time.monotonic(), deadline, "HAProxy does not pass connections on")
            time.sleep(0.1)

        cases = ["infected-attachment", "clean", "zip-in-zip", "crlf", "attached-message"]
        expected = {case: self.scan([], _samples[case])[1] for case in cases}
        total = 200
        results = {}
        lock = threading.Lock()
        next_index = [0]

        def client():
            while True:
                with lock:
                    index = next_index[0]
                    next_index[0] += 1
                if index >= total:
                    return
                case = cases[index % len(cases)]
                with open(_samples[case], "rb") as stdin:
                    run = subprocess.run([QVMAIL, "scan", "--daemon", address, *client_key],
                                         stdin=stdin, capture_output=True, timeout=120)
                with lock:
                    results[index] = (case, run.returncode, run.stdout, run.stderr)
                if index == total // 3:
                    first.kill()  # SIGKILL, mid-run: connections in flight are dropped

        threads = [threading.Thread(target=client) for _ in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(sorted(results), list(range(total)))
        for index, (case, status, output, errors) in sorted(results.items()):
            self.assertEqual((status, output), (0, expected[case]), f"{index} {case}: {errors}")
        answered = [daemon.log().count(" size=") for daemon in (first, second)]
        print(f"answered by the first daemon {answered[0]}, by the second {answered[1]}",
              file=sys.stderr)
        self.assertGreater(answered[0], 0)
        self.assertGreater(answered[1], answered[0])
        # No message was answered twice (the one before the run is the check that HAProxy
        # passes connections on).
        self.assertLessEqual(sum(answered), total + 1)


def main():
    groups = sys.argv[1:]
    if "Pool" in groups and shutil.which("haproxy") is None:
        under_ci = os.environ.get("CI") == "true"
        print("daemon_test: haproxy is not installed (scripts/deps.sh daemon installs it); "
              + ("failed" if under_ci else "skipped"))
        return 1 if under_ci else 77
    program = unittest.main(argv=[sys.argv[0], *groups], exit=False)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
