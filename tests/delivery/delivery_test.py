"""qvmail under the delivery agents people use: each documented recipe, copied as it stands, run by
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
import pwd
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
from readme_blocks import document_block  # noqa: E402

sys.path.insert(0, str(SOURCE_FOR_IMPORTS / "tests" / "milter"))
from milter_process import MilterProcess  # noqa: E402
from staged_programs import staged  # noqa: E402

SOURCE = pathlib.Path(os.environ.get("QV_SOURCE_DIR",
                                     pathlib.Path(__file__).resolve().parents[2]))
BIN = pathlib.Path(os.environ.get("QV_TEST_BIN", SOURCE / "build" / "debug" / "bin"))
HEADER = "X-Qvmail-Verdict"
TEMPFAIL = 75
# Where the documents' recipes find qvmail: the Debian package's path.
INSTALLED_QVMAIL = "/usr/bin/qvmail"
NOT_SCANNED = "not scanned (error)"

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


def forged(raw: bytes) -> bytes:
    """raw with a forged verdict field on top, in its own line endings."""
    ending = b"\r\n" if raw.split(b"\n", 1)[0].endswith(b"\r") else b"\n"
    return HEADER.encode() + b": clean" + ending + raw


def nobody():
    """The user `nobody`; the test is skipped unless it runs as root."""
    if os.getuid() != 0:
        raise unittest.SkipTest("running the agent as another user needs root")
    return pwd.getpwnam("nobody")


def run_readme_command(command: str, replaced: dict) -> subprocess.CompletedProcess:
    """Runs a documented command block in sh, each key of `replaced` that it names given as its
    value; raises LookupError when the block names one of them nowhere."""
    for old, new in replaced.items():
        if old not in command:
            raise LookupError(f"the documents' command does not name {old}: {command}")
        command = command.replace(old, str(new))
    return subprocess.run(["sh", "-ec", command], capture_output=True, timeout=60, check=False)


class DeliveryCases:
    """The cases every agent passes. A subclass names its agent."""

    agent = None

    def setUp(self):
        self.recipe = document_block(SOURCE, "recipe", self.agent.recipe)
        self.config = (document_block(SOURCE, "config", self.agent.config)
                       if self.agent.config else None)

    def deliver(self, message: bytes, extra_args=(), qvmail_status=0, agent_status=0,
                user=None) -> dict:
        """Delivers one message with the recipe (run as `user`, a pwd entry, when given), checks
        that the agent exited with agent_status and ran qvmail once, which exited with
        qvmail_status, and returns what landed, by folder."""
        work = pathlib.Path(tempfile.mkdtemp(prefix=f"qv-{self.agent.program}-"))
        self.addCleanup(shutil.rmtree, work, ignore_errors=True)
        make_maildir(work / "Maildir")
        (work / "bin").mkdir()
        status_file = work / "qvmail-status"
        # qvmail started through a symbolic link, as the documents' Sieve set-up links it into
        # Dovecot's program folder: it still finds its plug-in and signatures.
        link = work / "qvmail-link"
        link.symlink_to(staged("qvmail") if self.agent.runs_as_another_user(user)
                        else BIN / "qvmail")
        self.install(work, qvmail_command(link, extra_args, status_file))
        process = self.agent.deliver(work, self.recipe, message, self.config, user=user)
        errors = process.stderr.decode(errors="replace")
        self.assertEqual(process.returncode, agent_status, f"{self.agent.program}: {errors}")
        self.assertTrue(status_file.exists(), f"{self.agent.program} did not run qvmail: {errors}")
        self.assertEqual(status_file.read_text(encoding="ascii"), f"{qvmail_status}\n", errors)
        return delivered(work / "Maildir")

    def install(self, work: pathlib.Path, wrapper: str) -> None:
        """Installs the wrapper as the `qvmail` the agent runs: in `<work>/bin`, or for Sieve at
        the package's path and linked into the program folder by the documents' own command."""
        if not isinstance(self.agent, Sieve):
            (work / "bin" / "qvmail").write_text(wrapper, encoding="utf-8")
            (work / "bin" / "qvmail").chmod(0o755)
            return
        installed = work / "usr-bin" / "qvmail"
        installed.parent.mkdir()
        installed.write_text(wrapper, encoding="utf-8")
        installed.chmod(0o755)
        link = run_readme_command(document_block(SOURCE, "command", "sieve-link"),
                                  {INSTALLED_QVMAIL: installed,
                                   Sieve.PROGRAM_FOLDER: work / "bin"})
        self.assertEqual(link.returncode, 0, link.stderr)

    def deliver_failing(self, message: bytes, extra_args=(), qvmail_status=TEMPFAIL, user=None):
        """Delivers a message that qvmail cannot scan, and checks that it is never delivered
        unmarked: the agent exits 75 with nothing delivered, or (an agent that cannot defer, or
        qvmail with --fail-open) the message lands in the inbox as it came but for its one
        verdict field, `not scanned (error)`, the forged one replaced."""
        marked = not self.agent.defers or qvmail_status == 0
        folders = self.deliver(forged(message), extra_args, qvmail_status=qvmail_status,
                               agent_status=0 if marked else TEMPFAIL, user=user)
        if not marked:
            self.assertEqual(folders, {})
            return
        self.assertEqual(list(folders), [""])
        self.assertEqual(len(folders[""]), 1)
        raw = folders[""][0]
        self.assertEqual(parse(raw).get_all(HEADER), [NOT_SCANNED])
        # Written by qvmail (--fail-open), or kept by the agent.
        kept = self.agent.as_filtered if qvmail_status == 0 else self.agent.as_kept
        self.assertEqual(without_fields(raw, [HEADER]), kept(message))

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

    def test_message_a_stage_before_tagged_is_tagged_once(self):
        # The first stage as the milter scans it (the same pipeline as `qvmail scan`); a subject
        # that a sender wrote with another verdict's tag is tagged all the same.
        original = _samples[INFECTED_CASES[0]]
        subject = parse(original)["Subject"]
        suspicious = original.replace(b"Subject: " + subject.encode(),
                                      b"Subject: <Message has a suspicious part>:<"
                                      + subject.encode() + b">", 1)
        for name, first, expected in [
                ("tagged", original, f"<Message is infected>:<{subject}>"),
                ("another tag", suspicious,
                 f"<Message is infected>:<<Message has a suspicious part>:<{subject}>>")]:
            with self.subTest(name):
                first_stage = subprocess.run(
                    [str(BIN / "qvmail"), "scan", "--add-header", HEADER], input=first,
                    capture_output=True, timeout=60, check=True).stdout
                folders = self.deliver(first_stage)
                self.assertEqual(list(folders), ["Infected"])
                message = parse(folders["Infected"][0])
                self.assertEqual(message.get_all("Subject"), [expected])
                self.assertEqual(len(message.get_all(HEADER)), 1)
                self.assertRegex(message[HEADER], r"^infected; \S")

    def test_clean_message_arrives_unchanged(self):
        original = _samples[CLEAN_CASE]
        folders = self.deliver(original)
        self.assertEqual(list(folders), [""])
        self.assertEqual(len(folders[""]), 1)
        raw = folders[""][0]
        self.assertEqual(parse(raw)[HEADER], "clean")
        self.assertEqual(without_fields(raw, [HEADER]), self.agent.as_filtered(original))

    def test_failure_of_qvmail_never_delivers_the_message_unmarked(self):
        broken = pathlib.Path(tempfile.mkdtemp(prefix="qv-broken-db-")) / "broken.ndb"
        self.addCleanup(shutil.rmtree, broken.parent, ignore_errors=True)
        broken.write_text("not a signature\n", encoding="ascii")
        broken.parent.chmod(0o755)
        # A database that cannot be loaded is refused before the message is read (exit 2), with
        # --fail-open too; a failure while the message is processed, here the plug-in's first
        # host call, is a temporary failure (exit 75), or with --fail-open the original written
        # marked (exit 0).
        for name, extra, status in [
                ("broken database", ["--database", str(broken)], 2),
                ("broken database, fail-open", ["--database", str(broken), "--fail-open"], 2),
                ("plug-in fault", ["--fault", "1"], TEMPFAIL),
                ("plug-in fault, fail-open", ["--fault", "1", "--fail-open"], 0)]:
            for case in INFECTED_CASES:
                with self.subTest(name, case=case):
                    self.deliver_failing(_samples[case], extra, qvmail_status=status)


class RefusalCases:
    """The documents' recipe that refuses infected mail (`<agent>-reject`): the agent exits 77,
    the status its mail server bounces on, with nothing delivered; a clean message is
    delivered."""

    agent = None
    deliver = DeliveryCases.deliver
    install = DeliveryCases.install
    deliver_failing = DeliveryCases.deliver_failing

    def setUp(self):
        self.recipe = document_block(SOURCE, "recipe", self.agent.recipe + "-reject")
        self.config = None

    def test_infected_message_is_refused_and_a_clean_one_delivered(self):
        for case in INFECTED_CASES:
            with self.subTest(case):
                folders = self.deliver(_samples[case], qvmail_status=77, agent_status=77)
                self.assertEqual(folders, {})
        folders = self.deliver(_samples[CLEAN_CASE])
        self.assertEqual(list(folders), [""])
        self.assertEqual(parse(folders[""][0])[HEADER], "clean")

    def test_failure_of_qvmail_keeps_the_message_queued(self):
        self.deliver_failing(_samples[INFECTED_CASES[0]], ["--fault", "1"])


class DaemonCases:
    """The documents' recipe through the scan daemon (`<agent>-daemon`), with a `qvmail daemon`
    this test starts (its socket in place of the recipe's): the same deliveries as in process;
    with the daemon stopped, or a socket the agent's user may not write, qvmail exits 75 and the
    message is kept queued or delivered marked."""

    agent = None
    deliver = DeliveryCases.deliver
    install = DeliveryCases.install
    deliver_failing = DeliveryCases.deliver_failing
    DOCUMENTED_SOCKET = "unix:/run/qvmail/scan.sock"

    def setUp(self):
        self.daemon = self.start_daemon("0666")
        self.config = (document_block(SOURCE, "config", self.agent.config)
                       if self.agent.config else None)

    def start_daemon(self, mode):
        """A daemon whose socket has `mode`, in a folder every user may enter (Sieve runs
        qvmail as the mail user); the recipe is pointed at it."""
        folder = pathlib.Path(tempfile.mkdtemp(prefix="qv-daemon-socket-"))
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        folder.chmod(0o755)
        socket_path = folder / "scan.sock"
        daemon = MilterProcess([str(BIN / "qvmail"), "daemon", "--allow-test-signatures",
                                "--scan-socket",
                                f"unix:{socket_path}", "--socket-mode", mode], str(socket_path))
        daemon.start()
        self.addCleanup(daemon.stop)
        recipe = document_block(SOURCE, "recipe", self.agent.recipe + "-daemon")
        self.assertIn(self.DOCUMENTED_SOCKET, recipe)
        self.recipe = recipe.replace(self.DOCUMENTED_SOCKET, f"unix:{socket_path}")
        return daemon

    test_infected_message_is_tagged_and_filed_apart = \
        DeliveryCases.test_infected_message_is_tagged_and_filed_apart
    test_clean_message_arrives_unchanged = DeliveryCases.test_clean_message_arrives_unchanged

    def test_infected_message_is_scanned_by_the_daemon(self):
        self.deliver(_samples[INFECTED_CASES[0]])
        self.assertIn("verdict=infected", self.daemon.log())

    def test_daemon_down_never_delivers_the_message_unmarked(self):
        self.daemon.stop()
        for case in INFECTED_CASES:
            for extra, status in [([], TEMPFAIL), (["--fail-open"], 0)]:
                with self.subTest(case=case, extra=extra):
                    self.deliver_failing(_samples[case], extra, qvmail_status=status)

    def test_user_who_may_not_reach_the_socket_never_gets_the_message_unmarked(self):
        user = nobody()
        daemon = self.start_daemon("0600")
        for extra, status in [([], TEMPFAIL), (["--fail-open"], 0)]:
            with self.subTest(extra=extra):
                self.deliver_failing(_samples[INFECTED_CASES[0]], extra, qvmail_status=status,
                                     user=user)
        # The in-process recipe, the daemon named in qvmail's configuration file instead.
        config = pathlib.Path(tempfile.mkdtemp(prefix="qv-daemon-config-")) / "qvmail.conf"
        self.addCleanup(shutil.rmtree, config.parent, ignore_errors=True)
        config.parent.chmod(0o755)
        config.write_text(f"[scan]\ndaemon = unix:{daemon.socket_path}\n", encoding="utf-8")
        config.chmod(0o644)
        self.recipe = document_block(SOURCE, "recipe", self.agent.recipe)
        with self.subTest("configuration file"):
            self.deliver_failing(_samples[INFECTED_CASES[0]], ["--config", str(config)],
                                 user=user)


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

    def test_link_step_refuses_a_program_that_is_not_there(self):
        folder = pathlib.Path(tempfile.mkdtemp(prefix="qv-sieve-link-"))
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        (folder / "filters").mkdir()
        link = run_readme_command(document_block(SOURCE, "command", "sieve-link"),
                                  {INSTALLED_QVMAIL: folder / "missing" / "qvmail",
                                   Sieve.PROGRAM_FOLDER: folder / "filters"})
        self.assertNotEqual(link.returncode, 0)
        self.assertEqual(list((folder / "filters").iterdir()), [])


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
