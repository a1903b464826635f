"""The private Postfix instance itself: mail delivered through both listeners byte for byte
with no milter, and a message kept in the queue when the milter's socket is absent."""

import os
import tempfile
import unittest

import postfix_instance
from postfix_instance import PostfixInstance, strip_prepended

SKIP = postfix_instance.postfix_available()

# An odd header line, a folded field, a body line starting with a dot (SMTP dot-stuffing) and
# 8-bit bytes: all must arrive as they were sent.
MESSAGE = (b"From: Sender <sender@sender.test>\r\n"
           b"To: user@test.example\r\n"
           b"Subject: a folded\r\n subject\r\n"
           b"X-Odd:no blank after the colon\r\n"
           b"\r\n"
           b"first line\r\n"
           b".a line starting with a dot\r\n"
           b"caf\xc3\xa9\r\n")


@unittest.skipIf(SKIP, SKIP or "")
class PostfixInstanceTest(unittest.TestCase):
    def test_delivers_each_message_once_unchanged_without_milter(self):
        with PostfixInstance() as mx:
            mx.send(MESSAGE)
            mx.send(MESSAGE.replace(b"a folded", b"second"))
            paths = mx.wait_for_deliveries(2)
            delivered = [postfix_instance.read_bytes(path) for path in paths]
            master, root = mx.master_pid, mx.root
            self.assertEqual(mx.queue(), [])
        # The maildir holds LF line endings; Postfix added no Message-Id or Date.
        bodies = sorted(strip_prepended(d) for d in delivered)
        expected = sorted(m.replace(b"\r\n", b"\n")
                          for m in (MESSAGE, MESSAGE.replace(b"a folded", b"second")))
        self.assertEqual(bodies, expected)
        self.assertFalse(postfix_instance._alive(master), "the master still runs")
        self.assertFalse(os.path.exists(root), "the instance's folder is left")

    def test_absent_milter_keeps_the_message_queued(self):
        with tempfile.TemporaryDirectory() as folder:
            socket_path = os.path.join(folder, "milter.sock")
            with PostfixInstance(milter="unix:" + socket_path) as mx:
                mx.send(MESSAGE)
                queue = mx.wait_for_queue(
                    lambda q: len(q) == 1 and q[0]["queue_name"] == "deferred")
                reason = queue[0]["recipients"][0]["delay_reason"]
                self.assertIn("451 4.7.1", reason)
                attempts = mx.log_text().count("status=deferred")
                # A flush retries it, and it stays queued while the milter is still absent.
                mx.flush()
                mx.wait_for_queue(lambda q: mx.log_text().count("status=deferred") > attempts)
                self.assertEqual(len(mx.queue()), 1)
                self.assertEqual(mx.deliveries(), [])


if __name__ == "__main__":
    unittest.main()
