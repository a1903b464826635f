"""Under load: several SMTP clients in parallel through a private Postfix and the milter
service (milter_probe), the milter killed part-way and started again: every message is
delivered exactly once, each changed as the milter changes it."""

import os
import shutil
import tempfile
import unittest

import postfix_instance
from load_run import load_id, run_with_restart
from milter_process import MilterProcess, test_bin
from postfix_instance import PostfixInstance, read_bytes

SKIP = postfix_instance.postfix_available()
if not SKIP and not os.path.exists(test_bin("milter_probe")):
    SKIP = "milter_probe is not built"

COUNT = 300


@unittest.skipIf(SKIP, SKIP or "")
class MilterServiceUnderLoad(unittest.TestCase):
    def test_nothing_lost_or_doubled_when_the_milter_dies(self):
        folder = tempfile.mkdtemp(prefix="qv-milter-")
        self.addCleanup(shutil.rmtree, folder, True)
        os.chmod(folder, 0o755)
        socket_path = os.path.join(folder, "milter.sock")
        messages = [b"From: s@sender.test\r\nTo: user@test.example\r\nSubject: load %d\r\n"
                    b"X-Load-Id: %d\r\n\r\nbody %d\r\n" % (i, i, i) for i in range(COUNT)]
        argv = [test_bin("milter_probe"), "--socket", "unix:" + socket_path,
                "--socket-group", "postfix"]
        with PostfixInstance(milter="unix:" + socket_path) as mx, \
                MilterProcess(argv, socket_path) as milter:
            paths = run_with_restart(mx, milter, messages)
            self.assertEqual(mx.queue(), [])
            log = milter.log()
            postfix_log = mx.log_text()
            delivered = [read_bytes(path) for path in paths]
        # Some messages met the dead milter, were deferred, and came in after a flush.
        self.assertIn("451 4.7.1", postfix_log)
        ids = sorted(int(load_id(raw)) for raw in delivered)
        self.assertEqual(ids, list(range(COUNT)))
        for raw in delivered:
            number = int(load_id(raw))
            self.assertIn(b"\nSubject: <Probe>:load %d\n" % number, raw)
        self.assertEqual(log.count("listening on"), 2)


if __name__ == "__main__":
    unittest.main()
