"""The milter service's protocol behaviour with a real Postfix, run as milter_probe (the
service with a fixed step in place of the scanning pipeline; milter_probe.cpp says what it
does): edits through the protocol, failures and oversized messages answered as configured,
the socket's mode, a clean stop on SIGTERM and a stale socket removed at start."""

import grp
import os
import stat
import unittest

import postfix_instance
from milter_process import MilterProcess, test_bin
from postfix_instance import strip_prepended, read_bytes

SKIP = postfix_instance.postfix_available()
if not SKIP and not os.path.exists(test_bin("milter_probe")):
    SKIP = "milter_probe is not built"


def message(subject, body):
    head = b"From: Sender <sender@sender.test>\r\nTo: user@test.example\r\n"
    if subject is not None:
        head += b"Subject: " + subject + b"\r\n"
    return head + b"\r\n" + body


def lf(raw):
    return raw.replace(b"\r\n", b"\n")


@unittest.skipIf(SKIP, SKIP or "")
class MilterServiceWithPostfix(postfix_instance.PostfixTestCase):
    def setUp(self):
        self.milter = None

    def tearDown(self):
        if self.milter is not None:
            self.milter.kill()
        super().tearDown()

    def start_milter(self, *options):
        """Starts the probe with `options`, killing the one before (its socket stays behind and
        the new one removes it)."""
        if self.milter is not None:
            self.milter.kill()
        argv = [test_bin("milter_probe"), "--socket", "unix:" + self.socket,
                "--socket-group", "postfix", *options]
        self.milter = MilterProcess(argv, self.socket)
        self.milter.start()
        return self.milter

    def deliver_one(self, raw):
        self.mx.send(raw)
        [path] = self.mx.wait_for_deliveries(1)
        return strip_prepended(read_bytes(path))

    def wait_deferred(self, reply):
        queue = self.mx.wait_for_queue(lambda q: len(q) == 1 and q[0]["queue_name"] == "deferred")
        self.assertIn(reply, queue[0]["recipients"][0]["delay_reason"])
        self.assertEqual(self.mx.deliveries(), [])

    def test_header_edits_arrive_as_asked_with_no_stray_line_ending(self):
        self.start_milter()
        cases = [
            (b"a folded\r\n subject", b"<Probe>:a folded\n subject"),
            (None, b"<Probe>:"),
        ]
        for subject, expected in cases:
            with self.subTest(subject=subject):
                raw = message(subject, b"body line\r\n")
                delivered = self.deliver_one(raw)
                head, body = delivered.split(b"\n\n", 1)
                self.assertNotIn(b"\r", delivered)
                self.assertIn(b"\nSubject: " + expected + b"\n", b"\n" + head + b"\n")
                self.assertTrue(head.endswith(b"X-Probe: seen"), head)
                self.assertEqual(body, b"body line\n")
                os.unlink(self.mx.deliveries()[0])
        self.assertEqual(self.milter.log().count("verdict=clean"), 2)

    def test_body_replaced_only_when_stripping_is_allowed(self):
        self.start_milter("--strip-infected")
        delivered = self.deliver_one(message(b"s", b"PROBE-STRIP\r\n"))
        self.assertTrue(delivered.endswith(b"\n\nstripped\n"), delivered)
        self.milter.kill()
        os.unlink(self.mx.deliveries()[0])

        self.start_milter()
        self.mx.send(message(b"s", b"PROBE-STRIP\r\n"))
        self.wait_deferred("451 4.3.0")
        self.assertIn("without --strip-infected", self.milter.log())

    def test_a_failure_of_ours_tempfails_or_accepts_unchanged(self):
        for marker in (b"PROBE-FAIL", b"PROBE-THROW"):
            with self.subTest(marker=marker, on_failure="tempfail"):
                self.start_milter()
                self.mx.send(message(b"s", marker + b"\r\n"))
                self.wait_deferred("451 4.3.0")
                self.assertIn("verdict=failed", self.milter.log())
                self.milter.kill()
                self.mx.delete_queued()
            with self.subTest(marker=marker, on_failure="accept"):
                self.start_milter("--on-failure", "accept")
                raw = message(b"s", marker + b"\r\n")
                self.assertEqual(self.deliver_one(raw), lf(raw))
                self.assertIn("action=accept-unscanned", self.milter.log())
                self.milter.kill()
                os.unlink(self.mx.deliveries()[0])

    def test_an_oversized_message_is_accepted_unchanged_or_tempfailed(self):
        big = message(b"big", (b"x" * 70 + b"\r\n") * 100)
        self.start_milter("--max-size", "2000")
        self.assertEqual(self.deliver_one(big), lf(big))
        self.assertIn("verdict=oversized", self.milter.log())
        self.assertIn('reason="more than the limit of 2000 bytes" action=accept-unscanned',
                      self.milter.log())
        os.unlink(self.mx.deliveries()[0])
        # A small one on the same service is still scanned.
        self.assertIn(b"Subject: <Probe>:small", self.deliver_one(message(b"small", b"b\r\n")))
        self.milter.kill()
        os.unlink(self.mx.deliveries()[0])

        self.start_milter("--max-size", "2000", "--on-oversize", "tempfail")
        self.mx.send(big)
        self.wait_deferred("451 4.3.0")

    def test_socket_life_cycle(self):
        milter = self.start_milter("--socket-mode", "0660")
        info = os.stat(self.socket)
        self.assertTrue(stat.S_ISSOCK(info.st_mode))
        self.assertEqual(stat.S_IMODE(info.st_mode), 0o660)
        self.assertEqual(info.st_gid, grp.getgrnam("postfix").gr_gid)
        # Killed, it leaves its socket behind; the next start removes it and serves.
        milter.kill()
        self.assertTrue(os.path.exists(self.socket))
        self.start_milter()
        self.assertIn(b"<Probe>:s", self.deliver_one(message(b"s", b"b\r\n")))
        # SIGTERM: a clean stop, exit 0, the socket removed.
        self.assertEqual(self.milter.stop(), 0)  # (no kill: this one tests the clean stop)
        self.assertIn("stopped", self.milter.log())
        self.assertFalse(os.path.exists(self.socket))


if __name__ == "__main__":
    unittest.main()
