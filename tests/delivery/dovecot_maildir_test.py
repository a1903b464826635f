"""`qvmail scan MAILDIR` over a maildir that a real Dovecot holds and has indexed, read back
through Dovecot afterwards, as an IMAP user and an administrator would.

The test starts its own Dovecot (IMAP on a free loopback port, base and state folders in the
test's folder, a static user database: one user, `test`, whose mail is the maildir, owned by
`nobody`) by process id and stops it the same way. Messages are saved through `doveadm save`
(Dovecot's own names, with their `,S=` and `,W=` sizes) and dropped in by hand as a delivery
agent would; some are flagged. Dovecot indexes them and caches their sizes (`doveadm index`, an
IMAP fetch), then qvmail scans the maildir as root. Every message must then read through
`doveadm fetch` and IMAP without an error, show the tagged Subject, keep its flags, and leave
the count and Dovecot's log clean. A changed message comes back to IMAP as a new one (a new
UID); an unchanged one keeps its UID.

Exits 77 (skipped) when Dovecot is not installed or the test does not run as root, except under
CI (CI=true), where that is a failure.
Environment: QV_TEST_BIN, the build's bin/ folder holding qvmail; QV_SOURCE_DIR, the source tree.
"""

import email
import email.policy
import imaplib
import json
import os
import pathlib
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE = pathlib.Path(os.environ.get("QV_SOURCE_DIR",
                                     pathlib.Path(__file__).resolve().parents[2]))
BIN = pathlib.Path(os.environ.get("QV_TEST_BIN", SOURCE / "build" / "debug" / "bin"))
TIMEOUT = 120
USER, PASSWORD = "test", "secret"
# Each case: the example, where it is put, and the IMAP flags it carries.
CASES = [
    ("infected-attachment", "save", ["\\Seen"]),
    ("zip-in-zip", "save", []),
    ("several-infected", "save", ["\\Seen", "\\Flagged"]),
    ("clean", "save", ["\\Answered"]),
    ("crlf", "new", []),
    ("attached-message", "cur", ["\\Seen"]),
]
# What in Dovecot's log means it read something wrong.
LOG_FAULTS = ("Error:", "Panic:", "Fatal:", "Corrupted", "corrupted")


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Dovecot:
    """A private Dovecot in `work`, serving `maildir` to the user `test` as `owner`."""

    def __init__(self, work, maildir, owner):
        self.work = work
        self.log = work / "dovecot.log"
        self.config = work / "dovecot.conf"
        self.port = free_port()
        (work / "run").mkdir()
        (work / "state").mkdir()
        self.config.write_text(f"""\
base_dir = {work / "run"}
state_dir = {work / "state"}
instance_name = qvmail-test-{self.port}
log_path = {self.log}
protocols = imap
listen = 127.0.0.1
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain
mail_location = maildir:{maildir}
first_valid_uid = 1
first_valid_gid = 1
passdb {{
  driver = static
  args = password={PASSWORD}
}}
userdb {{
  driver = static
  args = uid={owner.pw_uid} gid={owner.pw_gid} home={maildir}
}}
service imap-login {{
  inet_listener imap {{
    address = 127.0.0.1
    port = {self.port}
  }}
  inet_listener imaps {{
    port = 0
  }}
}}
""", encoding="utf-8")
        self.process = subprocess.Popen(["dovecot", "-F", "-c", str(self.config)],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + TIMEOUT
        while True:
            if self.process.poll() is not None:
                raise RuntimeError("dovecot did not start: " + self.process.stderr.read().decode())
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise RuntimeError("dovecot never listened on port %d" % self.port)
                time.sleep(0.05)

    def stop(self):
        if self.process.poll() is None:
            os.kill(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                os.kill(self.process.pid, signal.SIGKILL)
                self.process.wait(timeout=30)
        self.process.stderr.close()

    def doveadm(self, *args, data=None):
        return subprocess.run(["doveadm", "-c", str(self.config), *args], input=data,
                              capture_output=True, timeout=TIMEOUT, check=False)

    def fetch(self):
        """{message-id: fields} of every message in the inbox, through `doveadm fetch`; the run
        must succeed and say nothing on standard error."""
        result = self.doveadm("-f", "json", "fetch", "-u", USER,
                              "uid flags size.physical size.virtual hdr.message-id "
                              "hdr.subject text", "mailbox", "INBOX", "ALL")
        if result.returncode != 0 or result.stderr:
            raise AssertionError("doveadm fetch: exit %d: %s" % (result.returncode,
                                                                  result.stderr.decode()))
        return {m["hdr.message-id"]: m for m in json.loads(result.stdout)}

    def imap(self):
        """{message-id: (uid, flags, subject, size)} of the inbox, read whole over IMAP."""
        client = imaplib.IMAP4("127.0.0.1", self.port, timeout=TIMEOUT)
        try:
            client.login(USER, PASSWORD)
            status, _ = client.select("INBOX")
            if status != "OK":
                raise AssertionError("IMAP SELECT INBOX: " + status)
            status, data = client.uid("FETCH", "1:*", "(UID FLAGS RFC822.SIZE BODY.PEEK[])")
            if status != "OK":
                raise AssertionError("IMAP FETCH: %s %r" % (status, data))
            found = {}
            for item in data:
                if not isinstance(item, tuple):
                    continue
                head, raw = item
                fields = imaplib.ParseFlags(head)
                uid = int(head.split(b"UID ")[1].split()[0])
                size = int(head.split(b"RFC822.SIZE ")[1].split()[0].rstrip(b")"))
                message = email.message_from_bytes(raw, policy=email.policy.default)
                found[message["message-id"]] = (uid, sorted(f.decode() for f in fields
                                                            if f != b"\\Recent"),
                                                str(message["subject"]), size, len(raw))
            client.close()
            return found
        finally:
            client.logout()


def render(cases, folder):
    templates = [str(SOURCE / "examples" / "mail" / f"{case}.eml") for case in cases]
    subprocess.run([sys.executable, str(SOURCE / "scripts" / "mail-samples.py"), "render",
                    *templates, "--into", str(folder)], check=True, timeout=60)
    return {case: (folder / f"{case}.eml").read_bytes() for case in cases}


def skip(why):
    if os.environ.get("CI") == "true":
        raise SystemExit("dovecot_maildir_test: " + why)
    print("skipped: " + why)
    raise SystemExit(77)


class DovecotMaildirTest(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.work = pathlib.Path(tempfile.mkdtemp(prefix="qv-dovecot-maildir-"))
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        # The user's processes must reach the maildir.
        self.work.chmod(0o711)
        self.owner = pwd.getpwnam("nobody")
        self.maildir = self.work / "Maildir"
        for sub in ("new", "cur", "tmp"):
            (self.maildir / sub).mkdir(parents=True)
        self.dovecot = Dovecot(self.work, self.maildir, self.owner)
        self.addCleanup(self.dovecot.stop)

    def own(self, path):
        os.chown(path, self.owner.pw_uid, self.owner.pw_gid)

    def deliver(self, messages):
        """Puts each case in the inbox as CASES says; returns {message-id: flags}."""
        for path in [self.maildir, *self.maildir.rglob("*")]:
            self.own(path)
        wanted = {}
        for index, (case, how, flags) in enumerate(CASES):
            raw = messages[case]
            message_id = email.message_from_bytes(raw, policy=email.policy.default)["message-id"]
            wanted[message_id] = sorted(flags)
            if how == "save":
                result = self.dovecot.doveadm("save", "-u", USER, "-m", "INBOX", data=raw)
                self.assertEqual(result.returncode, 0, result.stderr.decode())
                if flags:
                    result = self.dovecot.doveadm("flags", "add", "-u", USER, " ".join(flags),
                                                  "mailbox", "INBOX", "header", "Message-ID",
                                                  message_id)
                    self.assertEqual(result.returncode, 0, result.stderr.decode())
            else:
                letters = "".join(sorted({"\\Seen": "S", "\\Flagged": "F"}[f] for f in flags))
                name = "%d.M%dP%d.delivery" % (1700000000 + index, index, os.getpid())
                path = self.maildir / how / (name + (":2," + letters if how == "cur" else ""))
                path.write_bytes(raw)
                self.own(path)
        return wanted

    def test_rewritten_messages_read_back_through_dovecot(self):
        messages = render([case for case, _, _ in CASES], self.work / "samples")
        for case in messages:
            self.assertIn(b"Message-ID:", messages[case].replace(b"Message-Id:", b"Message-ID:"),
                          case)
        wanted = self.deliver(messages)

        # Dovecot indexes the maildir and caches each message's size.
        result = self.dovecot.doveadm("index", "-u", USER, "INBOX")
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        before = self.dovecot.fetch()
        self.assertEqual(len(before), len(CASES))
        imap_before = self.dovecot.imap()
        self.assertEqual({m: v[1] for m, v in imap_before.items()}, wanted)
        names_before = {p.name for sub in ("new", "cur") for p in (self.maildir / sub).iterdir()}

        report = self.work / "report.jsonl"
        scan = subprocess.run([str(BIN / "qvmail"), "scan", "--report", str(report),
                               str(self.maildir)],
                              capture_output=True, timeout=TIMEOUT, check=False)
        self.assertEqual(scan.returncode, 0, scan.stderr.decode())
        lines = [json.loads(line) for line in report.read_text(encoding="utf-8").splitlines()]
        self.assertEqual(len(lines), len(CASES))
        # Both kinds are there: the infected messages tagged, the clean one left as it was.
        self.assertEqual(sorted({line["changed"] for line in lines}), [False, True])

        after = self.dovecot.fetch()
        imap_after = self.dovecot.imap()
        self.assertEqual(sorted(after), sorted(before))
        self.assertEqual(sorted(imap_after), sorted(imap_before))
        max_uid = max(uid for uid, *_ in imap_before.values())
        for line in lines:
            path = pathlib.Path(line["written"] or line["file"])
            raw = path.read_bytes()
            message_id = email.message_from_bytes(raw, policy=email.policy.default)["message-id"]
            fetched = after[message_id]
            uid, flags, subject, size, length = imap_after[message_id]
            with self.subTest(file=line["file"]):
                self.assertEqual(fetched["text"].encode("utf-8", "surrogateescape"), raw)
                self.assertEqual(int(fetched["size.physical"]), len(raw))
                self.assertEqual(size, length)
                self.assertEqual(flags, wanted[message_id])
                self.assertEqual(sorted(fetched["flags"].replace("\\Recent", "").split()),
                                 wanted[message_id])
                if line["changed"]:
                    self.assertEqual(fetched["hdr.subject"], line["new_subject"])
                    self.assertEqual(subject, line["new_subject"])
                    self.assertNotEqual(line["new_subject"], line["old_subject"])
                    self.assertGreater(uid, max_uid)
                    self.assertNotIn(path.name, names_before)
                else:
                    self.assertEqual(fetched["hdr.subject"], before[message_id]["hdr.subject"])
                    self.assertEqual(uid, imap_before[message_id][0])
                    self.assertIn(path.name, names_before)
        faults = [line for line in self.dovecot.log.read_text(errors="replace").splitlines()
                  if any(fault in line for fault in LOG_FAULTS)]
        self.assertEqual(faults, [])


def main():
    if shutil.which("dovecot") is None or shutil.which("doveadm") is None:
        skip("Dovecot is not installed (scripts/deps.sh delivery)")
    if os.geteuid() != 0:
        skip("needs root: Dovecot serves the maildir as another user")
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
