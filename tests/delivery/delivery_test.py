"""qvmail under the delivery agents people use: each README recipe, copied as it stands, run by
the real procmail, maildrop and Dovecot sieve-test on example messages, with the real
`qvmail scan`; the delivered files are read back with Python's `email` package.

Run one agent's cases: `delivery_test.py ProcmailDelivery` (or MaildropDelivery, SieveDelivery).
Exits 77 (skipped) when the agent is not installed (`scripts/deps.sh delivery` installs them),
except under CI (CI=true), where a missing agent is a failure.
Environment: QV_TEST_BIN, the build's bin/ folder holding qvmail; QV_SOURCE_DIR, the source tree.
"""

import email
import email.policy
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
SOURCE_FOR_IMPORTS = pathlib.Path(__file__).resolve().parents[2]

from agents import Maildrop, Procmail, Sieve  # noqa: E402
from header_fields import without_fields  # noqa: E402
from maildir import delivered, make_maildir  # noqa: E402
from qvmail_wrapper import qvmail_command  # noqa: E402
from readme_blocks import readme_block  # noqa: E402

sys.path.insert(0, str(SOURCE_FOR_IMPORTS / "tests" / "milter"))
from milter_process import MilterProcess  # noqa: E402

SOURCE = pathlib.Path(os.environ.get("QV_SOURCE_DIR",
                                     pathlib.Path(__file__).resolve().parents[2]))
BIN = pathlib.Path(os.environ.get("QV_TEST_BIN", SOURCE / "build" / "debug" / "bin"))
HEADER = "X-Qvmail-Verdict"
TEMPFAIL = 75

# The example messages the cases use, rendered at test time by the project's sample script
# (their test virus is never stored): infected ones with LF and with CRLF line endings.
INFECTED_CASES = ["infected-attachment", "crlf"]
CLEAN_CASE = "clean"
_samples = {}


def setUpModule():
    folder = pathlib.Path(tempfile.mkdtemp(prefix="qv-delivery-samples-"))
    unittest.addModuleCleanup(shutil.rmtree, folder, ignore_errors=True)
    templates = [str(SOURCE / "examples" / "mail" / f"{case}.eml")
                 for case in [*INFECTED_CASES, CLEAN_CASE]]
    subprocess.run([sys.executable, str(SOURCE / "scripts" / "mail-samples.py"), "render",
                    *templates, "--into", str(folder)], check=True, timeout=60)
    for case in [*INFECTED_CASES, CLEAN_CASE]:
        _samples[case] = (folder / f"{case}.eml").read_bytes()


def parse(raw: bytes):
    return email.message_from_bytes(raw, policy=email.policy.default)


class DeliveryCases:
    """The cases every agent passes. A subclass names its agent."""

    agent = None

    def setUp(self):
        self.recipe = readme_block(SOURCE / "README.md", "recipe", self.agent.recipe)
        self.config = (readme_block(SOURCE / "README.md", "config", self.agent.config)
                       if self.agent.config else None)

    def deliver(self, message: bytes, extra_args=(), qvmail_status=0, agent_status=0) -> dict:
        """Delivers one message with the recipe, checks that the agent exited with agent_status
        and ran qvmail once, which exited with qvmail_status, and returns what landed, by
        folder."""
        work = pathlib.Path(tempfile.mkdtemp(prefix=f"qv-{self.agent.program}-"))
        self.addCleanup(shutil.rmtree, work, ignore_errors=True)
        make_maildir(work / "Maildir")
        (work / "bin").mkdir()
        wrapper = work / "bin" / "qvmail"
        status_file = work / "qvmail-status"
        # qvmail started through a symbolic link, as the README's Sieve set-up links it into
        # Dovecot's program folder: it still finds its plug-in and signatures.
        link = work / "qvmail-link"
        link.symlink_to(self.agent.program_for(work, BIN))
        wrapper.write_text(qvmail_command(link, extra_args, status_file), encoding="utf-8")
        wrapper.chmod(0o755)
        process = self.agent.deliver(work, self.recipe, message, self.config)
        errors = process.stderr.decode(errors="replace")
        self.assertEqual(process.returncode, agent_status, f"{self.agent.program}: {errors}")
        self.assertTrue(status_file.exists(), f"{self.agent.program} did not run qvmail: {errors}")
        self.assertEqual(status_file.read_text(encoding="ascii"), f"{qvmail_status}\n", errors)
        return delivered(work / "Maildir")

    def test_infected_message_is_tagged_and_filed_apart(self):
        for case in INFECTED_CASES:
            with self.subTest(case):
                original = _samples[case]
                folders = self.deliver(original)
                self.assertEqual(list(folders), ["Infected"])
                self.assertEqual(len(folders["Infected"]), 1)
                raw = folders["Infected"][0]
                message = parse(raw)
                self.assertEqual(message["Subject"],
                                 f"<Message is infected>:<{parse(original)['Subject']}>")
                self.assertRegex(message[HEADER], r"^infected; \S")
                self.assertEqual(without_fields(raw, ["Subject", HEADER]),
                                 self.agent.as_filtered(without_fields(original, ["Subject"])))

    def test_clean_message_arrives_unchanged(self):
        original = _samples[CLEAN_CASE]
        folders = self.deliver(original)
        self.assertEqual(list(folders), [""])
        self.assertEqual(len(folders[""]), 1)
        raw = folders[""][0]
        self.assertEqual(parse(raw)[HEADER], "clean")
        self.assertEqual(without_fields(raw, [HEADER]), self.agent.as_filtered(original))

    def test_failure_of_qvmail_delivers_the_original(self):
        broken = pathlib.Path(tempfile.mkdtemp(prefix="qv-broken-db-")) / "broken.ndb"
        self.addCleanup(shutil.rmtree, broken.parent, ignore_errors=True)
        broken.write_text("not a signature\n", encoding="ascii")
        broken.parent.chmod(0o755)
        # A database that cannot be loaded is refused before the message is read (exit 2); a
        # failure while the message is processed, here the plug-in's first host call, is a
        # temporary failure (exit 75). Either way the agent keeps the original.
        for name, extra, status in [("broken database", ["--database", str(broken)], 2),
                                    ("plug-in fault", ["--fault", "1"], TEMPFAIL)]:
            for case in INFECTED_CASES:
                with self.subTest(name, case=case):
                    original = _samples[case]
                    folders = self.deliver(original, extra, qvmail_status=status)
                    self.assertEqual(folders, {"": [self.agent.as_kept(original)]})


class RefusalCases:
    """The README's recipe that refuses infected mail (`<agent>-reject`): the agent exits 77,
    the status its mail server bounces on, with nothing delivered; a clean message is
    delivered."""

    agent = None
    deliver = DeliveryCases.deliver

    def setUp(self):
        self.recipe = readme_block(SOURCE / "README.md", "recipe", self.agent.recipe + "-reject")
        self.config = None

    def test_infected_message_is_refused_and_a_clean_one_delivered(self):
        for case in INFECTED_CASES:
            with self.subTest(case):
                folders = self.deliver(_samples[case], qvmail_status=77, agent_status=77)
                self.assertEqual(folders, {})
        folders = self.deliver(_samples[CLEAN_CASE])
        self.assertEqual(list(folders), [""])
        self.assertEqual(parse(folders[""][0])[HEADER], "clean")


class DaemonCases:
    """The README's recipe through the scan daemon (`<agent>-daemon`), with a `qvmail daemon`
    this test starts (its socket in place of the recipe's): the same deliveries as in process,
    and with the daemon stopped the original kept (qvmail exits 75)."""

    agent = None
    deliver = DeliveryCases.deliver
    README_SOCKET = "unix:/run/qvmail/scan.sock"

    def setUp(self):
        # A folder every user may enter: Sieve runs qvmail as the mail user.
        folder = pathlib.Path(tempfile.mkdtemp(prefix="qv-daemon-socket-"))
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        folder.chmod(0o755)
        socket_path = folder / "scan.sock"
        self.daemon = MilterProcess([str(BIN / "qvmail"), "daemon", "--allow-test-signatures", "--scan-socket",
                                     f"unix:{socket_path}", "--socket-mode", "0666"],
                                    str(socket_path))
        self.daemon.start()
        self.addCleanup(self.daemon.stop)
        recipe = readme_block(SOURCE / "README.md", "recipe", self.agent.recipe + "-daemon")
        self.assertIn(self.README_SOCKET, recipe)
        self.recipe = recipe.replace(self.README_SOCKET, f"unix:{socket_path}")
        self.config = (readme_block(SOURCE / "README.md", "config", self.agent.config)
                       if self.agent.config else None)

    test_infected_message_is_tagged_and_filed_apart = \
        DeliveryCases.test_infected_message_is_tagged_and_filed_apart
    test_clean_message_arrives_unchanged = DeliveryCases.test_clean_message_arrives_unchanged

    def test_infected_message_is_scanned_by_the_daemon(self):
        self.deliver(_samples[INFECTED_CASES[0]])
        self.assertIn("verdict=infected", self.daemon.log())

    def test_daemon_down_delivers_the_original(self):
        self.daemon.stop()
        for case in INFECTED_CASES:
            with self.subTest(case=case):
                original = _samples[case]
                folders = self.deliver(original, qvmail_status=TEMPFAIL)
                self.assertEqual(folders, {"": [self.agent.as_kept(original)]})


class ProcmailDaemon(DaemonCases, unittest.TestCase):
    agent = Procmail()


class MaildropDaemon(DaemonCases, unittest.TestCase):
    agent = Maildrop()


class SieveDaemon(DaemonCases, unittest.TestCase):
    agent = Sieve()


class ProcmailRefusal(RefusalCases, unittest.TestCase):
    agent = Procmail()


class MaildropRefusal(RefusalCases, unittest.TestCase):
    agent = Maildrop()


class ProcmailDelivery(DeliveryCases, unittest.TestCase):
    agent = Procmail()


class MaildropDelivery(DeliveryCases, unittest.TestCase):
    agent = Maildrop()


class SieveDelivery(DeliveryCases, unittest.TestCase):
    agent = Sieve()


def main() -> int:
    cases = sys.argv[1:] or ["ProcmailDelivery", "MaildropDelivery", "SieveDelivery",
                             "ProcmailRefusal", "MaildropRefusal", "ProcmailDaemon",
                             "MaildropDaemon", "SieveDaemon"]
    for name in cases:
        agent = globals()[name].agent
        if agent.missing():
            under_ci = os.environ.get("CI") == "true"
            print(f"delivery_test: {agent.program} is not installed "
                  f"(scripts/deps.sh delivery installs it); {'failed' if under_ci else 'skipped'}")
            return 1 if under_ci else 77
    program = unittest.main(argv=[sys.argv[0], "-v", *cases], exit=False)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
