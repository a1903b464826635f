#!/usr/bin/env python3
"""`qvmail check` against each kind of fault: each case is a configuration file (and the files
it names) in a folder of its own, with one thing wrong, and the exit status and the finding it
must give. Postfix's master.cf and the chroot are private files named by --master-cf and
--postfix-root; the mail server's user is `postfix` (installed with scripts/deps.sh milter).

Environment: QVMAIL_BIN, the build's bin/ folder.
"""
import hashlib
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

QVMAIL = os.path.join(os.environ.get("QVMAIL_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "debug", "bin"), "qvmail")
SIGNED = b"a file the private database knows\n"
MASTER_PLAIN = ("# service type private unpriv chroot wakeup maxproc command\n"
                "smtp      inet  n       -       n       -       -       smtpd\n"
                "pickup    unix  n       -       y       60      1       pickup\n")
MASTER_CHROOTED = ("smtp      inet  n       -       y       -       -       smtpd\n"
                   "submission inet n       -       -       -       -       smtpd\n"
                   "  -o smtpd_tls_security_level=encrypt\n")


class CheckFaults(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="qv-check-")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        os.chmod(self.work, 0o755)

    def layout(self, name):
        """A folder `name` with a database of one signature, a skip-rules file, a socket folder
        the postfix user may enter, a chroot folder and master.cf files; returns its path."""
        root = os.path.join(self.work, name)
        for sub in ("db", "run", "chroot/qvmail"):
            os.makedirs(os.path.join(root, sub))
        for folder in (root, os.path.join(root, "run"), os.path.join(root, "chroot"),
                       os.path.join(root, "chroot", "qvmail")):
            os.chmod(folder, 0o755)
        with open(os.path.join(root, "db", "private.hdb"), "w") as out:
            out.write(f"{hashlib.md5(SIGNED).hexdigest()}:{len(SIGNED)}:Private.Test\n")
        with open(os.path.join(root, "skip.rules"), "w") as out:
            out.write("Net:192.0.2.0/24\n")
        for file_name, text in (("master.cf", MASTER_PLAIN), ("master-chroot.cf", MASTER_CHROOTED)):
            with open(os.path.join(root, file_name), "w") as out:
                out.write(text)
        return root

    def check(self, root, settings, master="master.cf"):
        config = os.path.join(root, "qvmail.conf")
        with open(config, "w") as out:
            out.write("".join(f"{key} = {value}\n" for key, value in settings.items()))
        return subprocess.run(
            [QVMAIL, "check", "--config", config, "--mail-user", "postfix",
             "--master-cf", os.path.join(root, master),
             "--postfix-root", os.path.join(root, "chroot")],
            capture_output=True, text=True, timeout=120)

    def good_settings(self, root):
        return {"database": os.path.join(root, "db"),
                "skip-rules": os.path.join(root, "skip.rules"),
                "socket": "unix:" + os.path.join(root, "run", "milter.sock"),
                "socket-group": "postfix"}

    def test_each_fault_gives_its_finding_and_status(self):
        def old_database(root):
            month_ago = time.time() - 30 * 86400
            os.utime(os.path.join(root, "db", "private.hdb"), (month_ago, month_ago))

        def closed_folder(root):
            os.chmod(os.path.join(root, "run"), 0o700)

        def bad_rules(root):
            with open(os.path.join(root, "skip.rules"), "w") as out:
                out.write("Net:192.0.2.0/24\nNet:not-a-network\n")

        def weak_rules(root):
            with open(os.path.join(root, "skip.rules"), "w") as out:
                out.write("From:boss@example.com\n")

        inside = lambda root: {"socket": "unix:" + os.path.join(root, "chroot", "qvmail", "m.sock")}
        cases = [
            # name, change to the files, settings changed, master.cf, status, finding
            ("all good", None, {}, "master.cf", 0, "ok: socket unix:"),
            ("bad config line", None, {"no-such-setting": "1"}, "master.cf", 2,
             "error: config: "),
            ("bad skip rule", bad_rules, {}, "master.cf", 2, "error: skip rules: "),
            ("weak skip rule", weak_rules, {}, "master.cf", 1, "warning: skip rules: "),
            ("database missing", None, {"database": "/nonexistent/db"}, "master.cf", 2,
             "error: database and plug-in: "),
            ("database old", old_database, {"max-database-age": "7"}, "master.cf", 1,
             "warning: database: "),
            ("plug-in missing", None, {"plugin": "/nonexistent/plugin.so"}, "master.cf", 2,
             "error: database and plug-in: "),
            ("bad milter setting", None, {"on-outbound": "mark", "outbound-networks": "10.0.0.0/8"},
             "master.cf", 2, "error: milter: "),
            ("milter socket beyond this host", None, {"socket": "inet:8891@0.0.0.0"},
             "master.cf", 2, "error: milter: socket inet:8891@0.0.0.0: listens beyond this host"),
            ("socket folder closed", closed_folder, {}, "master.cf", 2, "cannot enter"),
            ("socket not writable", None, {"socket-mode": "0600"}, "master.cf", 1,
             "may not write it"),
            ("socket outside the chroot", None, {}, "master-chroot.cf", 2, "runs chrooted in"),
            ("socket inside the chroot", None, inside, "master-chroot.cf", 0,
             "inside smtpd's chroot"),
        ]
        for name, change, settings, master, status, finding in cases:
            with self.subTest(name):
                root = self.layout(name.replace(" ", "-"))
                if change is not None:
                    change(root)
                chosen = self.good_settings(root)
                chosen.update(settings(root) if callable(settings) else settings)
                done = self.check(root, chosen, master)
                lines = done.stdout.splitlines()
                self.assertEqual(done.returncode, status, done.stdout + done.stderr)
                self.assertTrue(any(finding in line for line in lines), done.stdout)
                self.assertTrue(all(line.split(":")[0] in ("ok", "warning", "error")
                                    for line in lines), done.stdout)
                if status == 0:
                    self.assertIn("ok: database: 1 signatures", done.stdout)
                    self.assertIn("ok: plug-in: ", done.stdout)


def main():
    try:
        pwd.getpwnam("postfix")
    except KeyError:
        print("check_test: no postfix user (scripts/deps.sh milter installs Postfix); skipped")
        return 77
    program = unittest.main(argv=[sys.argv[0], *sys.argv[1:]], exit=False)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
