"""`qvmail milter` under faults.

With real milter clients (miltertest, and milter_client.py for drops miltertest cannot make):
a connection held in the middle of a message while others abort a message after its body, drop
the connection in the middle of a body, of the header block or of a packet, or right after the
end of a message while it is being scanned, and meet a scan failure of ours (a planned fault) or
a full disk under the engine's temporary folder (an archive then cannot be unpacked: 451): the
milter keeps serving every other connection, each message answered as `qvmail scan` gives it,
and stops cleanly. Run under
memcheck by `scripts/reliability.sh milter-memcheck` (QV_MILTER_VALGRIND names the folder for
its logs).

With a private Postfix: messages from several clients while a fault is planned and the disk is
full, and clients dropping SMTP sessions half-way; then the milter restarted without the fault
and the disk freed: every accepted message delivered exactly once, as `qvmail scan` gives it.
"""

import base64
import io
import os
import shutil
import smtplib
import tempfile
import threading
import time
import unittest
import zipfile

import postfix_instance
import qvmail_runs
from load_run import load_id, send_all
from milter_client import MilterClient
from postfix_instance import PostfixInstance, read_bytes, strip_prepended
from qvmail_runs import crlf, field, lf, qvmail_milter, scan_outputs
from small_disk import fill, mount_small_disk, unmount_small_disk
from test_milter_protocol import run_miltertest
from test_qvmail_milter_protocol import lua_string, rebuilt

SKIP = qvmail_runs.qvmail_missing()
if not SKIP and shutil.which("miltertest") is None:
    SKIP = "miltertest is not installed (scripts/deps.sh milter)"
if not SKIP and os.geteuid() != 0:
    SKIP = "the full-disk cases mount a small tmpfs: they need root"

EICAR = b"".join([b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$", b"EICAR-STANDARD-",
                  b"ANTIVIRUS-TEST-FILE!$H+H*"])

# The planned fault: the 60th parameter-service call of a message's plug-in calls, beyond the
# last one of a message of one part and one object (the clean, infected and no-subject cases
# make at most 52). The two-part message reaches it in its second part's call, which reports
# the failure and leaves the subject untagged: a failure of ours. So does the archive.
FAULT = ["--fault", "60"]


def zip_of_eicar():
    """A zip archive holding some text and the EICAR file: the engine unpacks it into its
    temporary folder to scan it."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("readme.txt", b"hello, " * 20000)
        archive.writestr("eicar.com", EICAR)
    return buffer.getvalue()


def multipart(parts):
    """A multipart/mixed body of `parts`: (content type, extra header lines, content) each."""
    body = b""
    for content_type, extra, content in parts:
        body += b"--b\r\nContent-Type: " + content_type + b"\r\n" + extra + b"\r\n" + content
        body += b"\r\n"
    return body + b"--b--\r\n"


MIME = [(b"MIME-Version", b"1.0"), (b"Content-Type", b"multipart/mixed; boundary=\"b\"")]
ZIP_FIELDS = [(b"MIME-Version", b"1.0"), (b"Content-Type", b"application/zip; name=\"a.zip\""),
              (b"Content-Transfer-Encoding", b"base64")]

# name: (header fields as the server hands them, body). All are of one part but `multipart`,
# which has two; it and `zip` (one part of many objects) fail under FAULT.
CASES = {
    "clean": ([(b"From", b"a@sender.test"), (b"Subject", b"hello")], b"just text\r\n"),
    "infected": ([(b"From", b"a@sender.test"), (b"Subject", b"your invoice")],
                 b"see below\r\n" + EICAR + b"\r\n"),
    "no_subject": ([(b"From", b"a@sender.test")], EICAR + b"\r\n"),
    "multipart": ([(b"From", b"a@sender.test"), (b"Subject", b"two parts"), *MIME],
                  multipart([(b"text/plain", b"", b"one"), (b"text/plain", b"", EICAR)])),
    "zip": ([(b"From", b"a@sender.test"), (b"Subject", b"the archive"), *ZIP_FIELDS],
            base64.encodebytes(zip_of_eicar()).replace(b"\n", b"\r\n")),
}


def expected_outputs(names, options=(), env=None):
    """What `qvmail scan OPTIONS` writes for the named cases, in the environment `env`."""
    return scan_outputs({name: rebuilt(*CASES[name]) for name in names}, *options, jobs=1,
                        env=env)


def subject_edit(name, written):
    """The Subject change the milter must ask for to turn case `name` into `written`:
    ("change" or "add", value), or None."""
    old = dict((n.lower(), v) for n, v in CASES[name][0]).get(b"subject")
    new = field(written, b"Subject")
    if new is None or new == old:
        return None
    return ("add" if old is None else "change", new)


def write_cases(path, expected, failing):
    """The Lua cases for qvmail_faults.lua: every case of `expected` ({name: what qvmail scan
    writes}) and of `failing` (names answered 451)."""
    lines = ["CASES_BY_NAME = {"]
    for name in sorted(set(expected) | set(failing)):
        fields, body = CASES[name]
        entries = ["fields = {" + ", ".join("{%s, %s}" % (lua_string(n), lua_string(v))
                                            for n, v in fields) + "}",
                   "body = " + lua_string(body)]
        if name in failing:
            entries.append("tempfail = true")
        else:
            edit = subject_edit(name, expected[name])
            if edit:
                entries.append("subject_%s = %s" % (edit[0], lua_string(edit[1])))
        lines.append("  %s = {%s}," % (name, ", ".join(entries)))
    lines.append("}")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def changes_for(name, written):
    """The changes milter_client.eom() must return for case `name` scanned to `written`."""
    edit = subject_edit(name, written)
    if edit is None:
        return []
    kind, value = edit
    if kind == "add":
        return [(b"h", b"Subject\0" + value + b"\0")]
    return [(b"m", (1).to_bytes(4, "big") + b"Subject\0" + value + b"\0")]


def valgrind_wrapper(test):
    """The memcheck command the milter runs under when QV_MILTER_VALGRIND names a log folder:
    every error and every definitely or indirectly lost block fails the milter's exit status.
    libmilter's worker threads, never joined, show only as "possibly lost"."""
    logs = os.environ.get("QV_MILTER_VALGRIND")
    if not logs:
        return []
    os.makedirs(logs, exist_ok=True)
    return ["valgrind", "--tool=memcheck", "-q", "--error-exitcode=97", "--leak-check=full",
            "--errors-for-leak-kinds=definite,indirect", "--show-leak-kinds=definite,indirect",
            "--log-file=" + os.path.join(logs, test.id().rsplit(".", 1)[-1] + ".%p.log")]


class FaultsBase(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="qv-milter-faults-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        os.chmod(self.folder, 0o755)
        self.socket = os.path.join(self.folder, "milter.sock")
        self.temp = os.path.join(self.folder, "tmp")
        reason = mount_small_disk(self.temp)
        if reason:
            self.skipTest(reason)
        self.addCleanup(unmount_small_disk, self.temp)
        self.env = dict(os.environ, TMPDIR=self.temp)
        self.wrapper = valgrind_wrapper(self)

    def start_milter(self, *options):
        """A started `qvmail milter OPTIONS` with its temporary folder on the small disk."""
        milter = qvmail_milter(self.socket, *options, env=self.env, wrapper=self.wrapper)
        milter.start(timeout=240 if self.wrapper else 30)
        self.addCleanup(milter.kill)
        return milter

    def stop_cleanly(self, milter):
        """The milter is still serving after everything the test did, and stops with status 0
        on SIGTERM (under memcheck: with no error and no leak)."""
        self.assertIsNone(milter.process.poll(), "the milter died:\n" + milter.log()[-3000:])
        self.assertEqual(milter.stop(timeout=120), 0, milter.log()[-3000:])


@unittest.skipIf(SKIP, SKIP or "")
class QvmailMilterFaults(FaultsBase):
    def test_drops_aborts_and_failures_on_connections_side_by_side(self):
        # Without a fault every case is scanned; with FAULT the two-part one fails.
        for options, failing in (([], set()), (FAULT, {"multipart"})):
            with self.subTest(options=options):
                names = ["clean", "infected", "no_subject", "multipart"]
                expected = expected_outputs([n for n in names if n not in failing], options)
                cases_path = os.path.join(self.folder, "cases.lua")
                write_cases(cases_path, expected, failing)
                milter = self.start_milter(*options)
                result = run_miltertest("qvmail_faults.lua", SOCKET="unix:" + self.socket,
                                        CASES=cases_path)
                self.assertEqual(result.returncode, 0, "%s%s\nmilter log:\n%s"
                                 % (result.stdout.decode(), result.stderr.decode(),
                                    milter.log()[-3000:]))
                self.assertIn(b"qvmail fault cases passed", result.stdout)
                self.raw_drops(expected)
                self.stop_cleanly(milter)
                log = milter.log()
                # miltertest's five whole messages (the held one and the next, the one after
                # the abort, the failing connection's two) and the raw client's last one; the
                # aborted and dropped messages never reach the pipeline. The message whose
                # client left right after its end is scanned or not, as libmilter sees the
                # close before or after the end; its changes may then meet the closed
                # connection (a failure, logged) or still go out.
                self.assertIn(log.count("verdict="), (5 + 1, 5 + 2), log)
                failures = [line for line in log.splitlines() if "verdict=failed" in line and
                            "the server refused" not in line]
                self.assertEqual(len(failures), len(failing), log)
                for line in failures:
                    self.assertIn("left the subject untagged where the statuses call for "
                                  "infected", line)

    def raw_drops(self, expected):
        """Drops miltertest cannot make: in the middle of a packet, and right after the end of
        a message, before the answer (the milter's changes then meet a closed connection: one
        failure of ours, logged). A connection opened after each is served as ever."""
        fields, body = CASES["infected"]
        half = MilterClient(self.socket)
        half.envelope()
        packet = half.packet(b"L", fields[0][0] + b"\0" + fields[0][1] + b"\0")
        half.send_raw(packet[:len(packet) // 2])
        half.close(polite=False)

        gone = MilterClient(self.socket)
        gone.message(fields, body)
        gone.send(b"E")
        gone.close(polite=False)

        after = MilterClient(self.socket)
        after.message(*CASES["clean"])
        self.assertEqual(after.eom(), (b"c", changes_for("clean", expected["clean"])))
        after.close()

    def test_a_full_temporary_folder(self):
        milter = self.start_milter()
        free = expected_outputs(["zip", "clean"])
        filler = fill(self.temp)
        full = expected_outputs(["clean"], env=self.env)
        client = MilterClient(self.socket)
        # The archive cannot be unpacked: a failure of ours, never a verdict; answered 451, and
        # the next message on the connection is scanned as ever.
        with self.subTest(disk="full", case="zip"):
            client.message(*CASES["zip"])
            self.assertEqual(client.eom(), (b"y", []))
            self.assertTrue(client.final_data.startswith(b"451 4.3.0 "), client.final_data)
        with self.subTest(disk="full", case="clean"):
            client.message(*CASES["clean"])
            self.assertEqual(client.eom(), (b"c", changes_for("clean", full["clean"])))
        os.unlink(filler)
        with self.subTest(disk="freed"):
            client.message(*CASES["zip"])
            self.assertEqual(client.eom(), (b"c", changes_for("zip", free["zip"])))
        client.close()
        self.stop_cleanly(milter)
        log = milter.log()
        self.assertIn("No space left on device", log)
        self.assertIn("verdict=failed detections=- reason=\"part 1: scan engine: Can't write to "
                      "file\" action=tempfail", log)
        self.assertEqual(log.count("verdict="), 3, log)
        self.assertEqual(os.listdir(self.temp), [], "the engine left files behind")


def drop_sessions(port, count, errors):
    """`count` SMTP sessions on `port` that end without a word: half in the middle of DATA,
    half after the recipient. Failures go to `errors`."""
    for number in range(count):
        try:
            client = smtplib.SMTP("127.0.0.1", port, timeout=60)
            client.ehlo("dropper.test")
            client.mail("sender@sender.test")
            client.rcpt("user@test.example")
            if number % 2 == 0:
                code, _ = client.docmd("DATA")
                if code != 354:
                    raise AssertionError("DATA answered %d" % code)
                client.send(b"From: s@sender.test\r\nSubject: dropped %d\r\n\r\nhalf" % number)
            client.sock.close()
        except Exception as error:  # reported to the test, which fails on it
            errors.append(error)


@unittest.skipIf(SKIP or postfix_instance.postfix_available(),
                 SKIP or postfix_instance.postfix_available() or "")
class QvmailMilterFaultsWithPostfix(FaultsBase):
    COUNT = 120
    KINDS = ("clean", "infected", "multipart", "zip")

    def message(self, number):
        """Message `number` (LF line endings): a case by turns, with a Subject and an X-Load-Id
        of its own."""
        name = self.KINDS[number % len(self.KINDS)]
        fields, body = CASES[name]
        own = [(b"To", b"user@test.example"), (b"X-Load-Id", b"%d" % number)]
        for key, value in fields:
            own.append((key, b"%s %d" % (value, number) if key == b"Subject" else value))
        return name, lf(rebuilt(own, body))

    def test_every_accepted_message_delivered_once(self):
        messages = [self.message(i) for i in range(self.COUNT)]
        raws = {"%d.eml" % i: raw for i, (_, raw) in enumerate(messages)}
        # Under the fault the two-part messages fail; on the full disk the archives do.
        failing = {i for i, (name, _) in enumerate(messages) if name in ("multipart", "zip")}
        free = scan_outputs(raws, env=self.env)
        filler = fill(self.temp)
        full = scan_outputs({k: v for k, v in raws.items() if int(k[:-4]) not in failing},
                            *FAULT, jobs=1, env=self.env)
        mx = PostfixInstance(milter="unix:" + self.socket)
        mx.start()
        self.addCleanup(mx.stop)

        # The fault planned and the disk full: the others come through at once, the two-part
        # ones and the archives are answered 451 and stay queued; sessions dropped half-way
        # bring nothing.
        milter = self.start_milter(*FAULT)
        errors = []
        droppers = [threading.Thread(target=drop_sessions, args=(mx.scan_port, 10, errors))
                    for _ in range(2)]
        for thread in droppers:
            thread.start()
        errors += send_all(mx, [crlf(raw) for _, raw in messages], clients=4)
        for thread in droppers:
            thread.join()
        self.assertEqual(errors, [])
        accepted = self.COUNT - len(failing)
        mx.wait_for_deliveries(accepted, timeout=120)
        mx.flush()  # the deferred ones are tried again, and fail again
        # Each failing message is answered twice (sent, then tried again); a loaded machine may
        # take a while to try them all again.
        deadline = time.monotonic() + 60
        while (milter.log().count("verdict=failed") < 2 * len(failing)
               and time.monotonic() < deadline):
            time.sleep(0.2)
        self.assertEqual(len(mx.deliveries()), accepted)
        self.stop_cleanly(milter)
        self.assertGreaterEqual(milter.log().count("verdict=failed"), 2 * len(failing))

        # The fault gone and the disk freed: the queue is flushed until everything is in.
        os.unlink(filler)
        milter = self.start_milter()
        deadline = time.monotonic() + 120
        while len(mx.deliveries()) < self.COUNT and time.monotonic() < deadline:
            mx.flush()
            time.sleep(0.5)
        # None left queued: nothing delivered twice can come later.
        mx.wait_for_queue(lambda entries: not entries)
        delivered = {}
        for path in mx.deliveries():
            raw = strip_prepended(read_bytes(path))
            number = int(load_id(raw))
            self.assertNotIn(number, delivered, "delivered twice")
            delivered[number] = raw
        self.assertEqual(sorted(delivered), list(range(self.COUNT)), mx.log_tail())
        for number, raw in delivered.items():
            expected = free if number in failing else full
            self.assertEqual(raw, expected["%d.eml" % number], number)
        self.assertIn("451 4.3.0", mx.log_text())
        self.stop_cleanly(milter)


if __name__ == "__main__":
    unittest.main()
