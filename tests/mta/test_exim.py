"""qvmail as a transport filter under a real Exim 4.96 (Debian's binary, unpacked privately),
with the documents' transport copied as it stands, in process and through the scan daemon: every
example message sent by SMTP is delivered as `qvmail scan` writes it (but for the fields Exim
puts on top); when qvmail fails (a plug-in fault, exit 75; a broken database, exit 2; the daemon
down, exit 75; a socket the delivering user may not write, exit 75) the message stays in Exim's
queue with nothing delivered, and the queue run after qvmail works again delivers it once."""

import os
import re
import unittest

import mta_case  # first: it puts the helper folders on the import path
import exim_instance
import mta_packages
from exim_instance import EximInstance
from milter_process import MilterProcess
from mta_case import CASE, DOCS_ROOT, VERDICT_FIELD
from postfix_instance import free_port
from qvmail_runs import QVMAIL, scan_outputs
from qvmail_wrapper import qvmail_command
from readme_blocks import document_block
from staged_programs import staged

# Where the documents' transport finds qvmail: the package's path, which the test gives as the
# wrapper's in a folder of its own.
INSTALLED = "/usr/bin/qvmail"
DAEMON_SOCKET = "/run/qvmail/scan.sock"
TEMPFAIL = 75

SKIP = mta_case.skip_reason(mta_packages.EXIM)


def installed_at(transport, path):
    """The documents' transport with the package's qvmail replaced by `path`."""
    if INSTALLED not in transport:
        raise LookupError("the documents' Exim transport does not run " + INSTALLED)
    return transport.replace(INSTALLED, path)


def daemon_transport(transport, filter_line):
    """The documents' transport with its transport_filter line replaced by `filter_line`."""
    replaced, count = re.subn(r"(?m)^(\s*)transport_filter = .*$",
                              lambda match: match.group(1) + filter_line.strip(), transport)
    if count != 1:
        raise LookupError("the documents' Exim transport has no one transport_filter line")
    return replaced


@unittest.skipIf(SKIP, SKIP or "")
class QvmailInEximTransport(mta_case.PrivateServerCase):

    work_prefix = "qv-exim-"
    passwd_lines = exim_instance.PASSWD_LINES
    group_lines = exim_instance.GROUP_LINES
    # The documents' socket path, inside the host, is a folder of this run's own.
    binds = {os.path.dirname(DAEMON_SOCKET): "run-qvmail"}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.bin = os.path.join(cls.work, "bin")
        os.mkdir(cls.bin)
        os.chmod(cls.bin, 0o755)
        # The wrapper appends qvmail's exit status here, as the user the transport runs as.
        cls.status_file = os.path.join(cls.work, "qvmail-status")
        cls.host.run(["install", "-d", "-m", "0750", "-g", "mail", os.path.dirname(DAEMON_SOCKET)],
                     check=True)
        transport = document_block(DOCS_ROOT, "config", "exim")
        wrapper = os.path.join(cls.bin, "qvmail")
        cls.exim = {
            "in process": cls.server("in-process", installed_at(transport, wrapper)),
            "daemon": cls.server("daemon", installed_at(daemon_transport(
                transport, document_block(DOCS_ROOT, "config", "exim_daemon")), wrapper)),
        }

    @classmethod
    def server(cls, name, transport):
        exim = EximInstance(cls.host, os.path.join(cls.work, name), free_port(), transport)
        exim.start()
        return exim

    def setUp(self):
        self.install_qvmail()

    def tearDown(self):
        for exim in self.exim.values():
            exim.remove_queued()
            for path in exim.deliveries():
                os.unlink(path)

    def install_qvmail(self, *extra_args):
        """Installs as `qvmail` the wrapper that runs the staged copy of the built program (the
        transport runs it as `mail`) with the transport's arguments and then `extra_args`,
        recording each exit status."""
        with open(self.status_file, "w"):
            pass
        os.chmod(self.status_file, 0o666)
        wrapper = os.path.join(self.bin, "qvmail")
        with open(wrapper, "w") as f:
            f.write(qvmail_command(staged("qvmail"), extra_args, self.status_file))
        os.chmod(wrapper, 0o755)

    def statuses(self):
        with open(self.status_file) as f:
            return [int(line) for line in f.read().split()]

    def daemon(self, *access):
        """The scan daemon inside the host, its socket given to the transport's user (or with
        `access` in place of `--socket-group mail`)."""
        argv = [QVMAIL, "daemon", "--allow-test-signatures", "--scan-socket", "unix:" + DAEMON_SOCKET,
                *(access or ("--socket-group", "mail"))]
        daemon = MilterProcess(self.host.command(argv), DAEMON_SOCKET)
        self.addCleanup(daemon.kill)
        return daemon

    def test_every_example_delivered_as_qvmail_scan_writes_it(self):
        for extra in ([], ["--strip-infected"]):
            expected = scan_outputs(self.samples, "--add-header", VERDICT_FIELD, *extra)
            self.install_qvmail(*extra)
            with self.daemon() as daemon:
                for form, exim in self.exim.items():
                    for name, raw in self.samples.items():
                        with self.subTest(form=form, sample=name, extra=extra):
                            exim.send(raw)
                            self.assertEqual(exim.delivered_once(), expected[name],
                                             exim.log_tail() + "\ndaemon's log:\n"
                                             + daemon.log()[-1500:])
            self.assertEqual(self.statuses(), [0] * len(self.samples) * len(self.exim))

    def test_failure_of_qvmail_keeps_the_message_queued_until_it_works(self):
        broken = os.path.join(self.work, "broken.ndb")
        with open(broken, "w") as f:
            f.write("not a signature\n")
        os.chmod(broken, 0o644)
        raw = self.samples[CASE]
        expected = scan_outputs({CASE: raw}, "--add-header", VERDICT_FIELD)[CASE]
        # The daemon down, or serving on a socket only root may write.
        unreachable = ("--socket-mode", "0600")
        for form, extra, status, access in (("in process", ["--fault", "1"], TEMPFAIL, None),
                                            ("in process", ["--database", broken], 2, None),
                                            ("daemon", [], TEMPFAIL, None),
                                            ("daemon", [], TEMPFAIL, unreachable)):
            exim = self.exim[form]
            with self.subTest(form, extra=extra, access=access):
                self.install_qvmail(*extra)
                refusing = self.daemon(*access) if access else None
                if refusing:
                    refusing.start()
                exim.send(raw)
                exim.wait_for_log("transport filter process failed (%d)" % status)
                self.assertEqual(self.statuses(), [status])
                self.assertEqual(len(exim.queued()), 1)
                self.assertEqual(exim.deliveries(), [])
                self.install_qvmail()
                if refusing:
                    refusing.stop()
                with self.daemon():
                    exim.run_queue()
                    self.assertEqual(exim.delivered_once(), expected)
                self.assertEqual(exim.queued(), [])
                self.assertEqual(self.statuses(), [0])


if __name__ == "__main__":
    unittest.main()
