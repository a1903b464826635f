"""What the private Sendmail and Exim share: the daemon started in the foreground inside a
PrivateHost and waited for on its 127.0.0.1 port, messages sent to it by SMTP, and the maildir
it delivers into."""

import os
import smtplib
import subprocess
import time

from postfix_instance import listeners, read_bytes, socket_inodes, strip_prepended
from qvmail_runs import crlf


class LoopbackServer:
    """A subclass sets `name`, `greeting` (a word of its SMTP greeting), `prepended_fields` (the
    fields it puts on top of a delivered message, lower-case) and `maildir`, and gives
    `command(*args)`, `queued()` (the messages in its queue) and `log_tail()`."""

    name = ""
    greeting = ""
    prepended_fields = ()

    def __init__(self, host, root, port):
        self.host = host
        self.root = root
        self.port = port
        self.process = None
        self.maildir = None

    def start(self, *daemon_args, timeout=30):
        """Starts `command(*daemon_args)` inside the host and waits until it answers on its
        port; raises RuntimeError with the log's end when it does not."""
        self.process = self.host.popen(self.command(*daemon_args), stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + timeout
        while True:
            banner = b""
            try:
                with smtplib.SMTP(timeout=5) as client:
                    banner = client.connect("127.0.0.1", self.port)[1]
            except OSError:
                pass
            # The port was free when it was picked; the greeting tells this server from another
            # program that took it since, and the listener's owner from another server of its
            # kind (another test's, which would take this one's mail).
            if self.greeting.encode() in banner:
                if not listeners(self.port) <= socket_inodes(self.process.pid):
                    raise RuntimeError("%s: another server listens on port %d too"
                                       % (self.name, self.port))
                return
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("%s did not start (exit %s; greeting %r):\n%s"
                                   % (self.name, self.process.poll(), banner, self.log_tail()))
            time.sleep(0.1)

    def send(self, raw, recipient="user@test.example", sender="sender@sender.test", port=None):
        """Sends `raw` (any line endings, sent as CRLF: Sendmail refuses a bare LF) by SMTP to
        `port` (default: the server's port); raises smtplib.SMTPException when the server
        refuses it."""
        with smtplib.SMTP("127.0.0.1", port or self.port, timeout=120) as client:
            client.ehlo("client.test")
            client.sendmail(sender, [recipient], crlf(raw))

    def deliveries(self):
        folder = os.path.join(self.maildir, "new")
        return sorted(os.path.join(folder, name) for name in os.listdir(folder))

    def not_delivered(self):
        """What the server logged of a message it gave up delivering for now (deferred or
        failed) since it was last handed one, or "" (a subclass that can tell says so here)."""
        return ""

    def wait_for_deliveries(self, count, timeout=60):
        """Waits until `count` messages are delivered; fails at once when the server gave up
        delivering one, else after `timeout` s."""
        deadline = time.monotonic() + timeout
        while len(self.deliveries()) < count:
            given_up = self.not_delivered()
            if given_up or time.monotonic() > deadline:
                raise AssertionError("%d of %d messages delivered %s\n%s"
                                     % (len(self.deliveries()), count,
                                        "when the server gave up: " + given_up if given_up
                                        else "after %ss" % timeout, self.log_tail()))
            time.sleep(0.05)
        return self.deliveries()

    def delivered_once(self, timeout=60):
        """Waits for one delivery and for the server to have done with it: the delivering
        process takes the message out of the queue only after the mailbox has it. Removes it
        and returns its bytes without the server's fields on top. Fails when more than one
        message was delivered, or one stays queued."""
        [path] = self.wait_for_deliveries(1, timeout)
        deadline = time.monotonic() + timeout
        while self.queued():
            if time.monotonic() > deadline:
                raise AssertionError("delivered, and still queued after %ss: %s\n%s"
                                     % (timeout, self.queued(), self.log_tail()))
            time.sleep(0.05)
        raw = strip_prepended(read_bytes(path), self.prepended_fields)
        os.unlink(path)
        return raw

