"""The documents' Postfix recipe for Debian's chrooted smtpd, with the built `qvmail milter`: a
private Postfix whose scan listener runs chrooted in its queue folder, the socket in the folder
the recipe names inside the chroot (`/var/spool/postfix` standing for the instance's queue
folder) and the main.cf lines of the recipe as they stand: an infected message arrives tagged
and a clean one unchanged. A socket outside the chroot, the path the unchrooted recipe names,
is not found by the chrooted smtpd: the message stays queued. (scripts/package-test.sh runs
the whole recipe on the installed package.)"""

import email
import email.policy
import grp
import os
import pathlib
import re
import sys
import unittest

import postfix_instance
import qvmail_runs
from postfix_instance import PostfixInstance, read_bytes
from qvmail_runs import infected_message, qvmail_milter, traversable_folder

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "delivery"))
from readme_blocks import document_block  # noqa: E402

SKIP = postfix_instance.postfix_available() or qvmail_runs.qvmail_missing()
DOCS_ROOT = pathlib.Path(qvmail_runs.REPO)
SPOOL = "/var/spool/postfix"

INFECTED = infected_message()
CLEAN = b"From: a@sender.test\r\nTo: user@test.example\r\nSubject: lunch\r\n\r\nat one\r\n"


def subject(path):
    return str(email.message_from_bytes(read_bytes(path), policy=email.policy.default)["Subject"])


@unittest.skipIf(SKIP, SKIP or "")
class ChrootedSmtpd(unittest.TestCase):
    def setUp(self):
        self.root = traversable_folder(self, "qv-chroot-")
        self.queue = os.path.join(self.root, "queue")

    def test_the_readme_recipe_with_the_socket_inside_the_chroot(self):
        recipe = document_block(DOCS_ROOT, "recipe", "postfix-chroot")
        main_cf = document_block(DOCS_ROOT, "config", "postfix-chroot")
        [socket] = re.findall(r"socket = unix:(\S+?)\|", recipe)
        self.assertTrue(socket.startswith(SPOOL + "/"), socket)
        [inside] = re.findall(r"^smtpd_milters = unix:(\S+)$", main_cf, re.M)
        self.assertEqual(SPOOL + inside, socket, "main.cf names the socket as seen in the chroot")
        host_socket = self.queue + socket[len(SPOOL):]
        folder = os.path.dirname(host_socket)
        os.makedirs(folder)
        # The recipe's folder, with Postfix's group in place of the package's (no qvmail user
        # here: the milter runs as root and gives its socket to that group).
        os.chown(folder, 0, grp.getgrnam("postfix").gr_gid)
        os.chmod(folder, 0o750)
        with PostfixInstance(extra_main_cf=main_cf, chroot=True, root=self.root) as mx:
            with qvmail_milter(host_socket, "--no-trace") as milter:
                mx.send(INFECTED)
                mx.send(CLEAN)
                paths = mx.wait_for_deliveries(2)
                milter.kill()
            self.assertEqual(sorted(subject(path) for path in paths),
                             ["<Message is infected>:<invoice>", "lunch"], milter.log()[-1000:])

    def test_a_socket_outside_the_chroot_is_not_found(self):
        outside = os.path.join(self.root, "run", "milter.sock")
        os.makedirs(os.path.dirname(outside))
        with PostfixInstance(milter="unix:" + outside, chroot=True, root=self.root) as mx:
            with qvmail_milter(outside, "--no-trace") as milter:
                self.assertTrue(os.path.exists(outside))
                mx.send(CLEAN)
                mx.wait_for_queue(lambda entries: len(entries) == 1 and any(
                    "451" in r.get("delay_reason", "") for r in entries[0]["recipients"]))
                milter.kill()
            self.assertEqual(mx.deliveries(), [])
            mx.wait_for_log("No such file or directory")


if __name__ == "__main__":
    unittest.main()
