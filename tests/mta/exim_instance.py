"""A private Exim 4.96 (Debian's exim4-daemon-light binary, unpacked, never installed) on
127.0.0.1, run in a PrivateHost: its own configuration file written here, with the documents'
delivery transport as its only transport; its own spool, logs and process id file; the daemon
in the foreground (`-bdf`), stopped by process id.

Debian's binary runs as the user `Debian-exim`, which the private host's /etc/passwd and
/etc/group name as the existing user and group `mail` (no new user id). Mail for
`test.example` is routed to the documents' transport with $home set to `home/` here, so it lands
in `home/Maildir/new/`; deliveries run as `mail`.
"""

import fcntl
import os
import pwd
import struct
import time

import mta_packages
from loopback_server import LoopbackServer

EXIM = "usr/sbin/exim4"

# The passwd and group lines the private host needs: Debian-exim as the user and group mail.
MAIL = pwd.getpwnam("mail")
PASSWD_LINES = ["Debian-exim:x:%d:%d:Exim:/nonexistent:/usr/sbin/nologin"
                % (MAIL.pw_uid, MAIL.pw_gid)]
GROUP_LINES = ["Debian-exim:x:%d:" % MAIL.pw_gid]

_CONFIGURATION = """\
exim_path = {root}/pkg/usr/sbin/exim4
primary_hostname = mx.test.example
domainlist local_domains = test.example
spool_directory = {root}/spool
log_file_path = {root}/log/%slog
pid_file_path = {root}/exim.pid
daemon_smtp_ports = {port}
local_interfaces = 127.0.0.1
acl_smtp_rcpt = acl_check_rcpt
host_lookup =
rfc1413_hosts =
keep_environment =
tls_advertise_hosts =
message_size_limit = 200M

begin acl

acl_check_rcpt:
  accept domains = +local_domains
  deny message = relay not permitted

begin routers

local_mail:
  driver = accept
  domains = +local_domains
  transport = {transport}
  user = mail
  group = mail
  transport_home_directory = {root}/home

begin transports

{transports}
begin retry

*   *   F,2h,15m; G,16h,1h,1.5; F,4d,6h
"""


class EximInstance(LoopbackServer):
    """Exim in `host` (a started PrivateHost made with PASSWD_LINES and GROUP_LINES) with the
    documents' `transports` block, whose first transport gets the mail, on 127.0.0.1:`port`; its
    files under `root`. start() runs the daemon in the foreground (`-bdf`)."""

    name = "exim"
    greeting = "Exim"
    prepended_fields = (b"return-path", b"envelope-to", b"delivery-date", b"received")

    def __init__(self, host, root, port, transports):
        super().__init__(host, root, port)
        self._log_mark = 0  # where the main log ended when Exim was last handed a message
        mta_packages.unpack(mta_packages.EXIM, os.path.join(root, "pkg"))
        for sub in ("spool", "log"):
            os.makedirs(os.path.join(root, sub))
            os.chown(os.path.join(root, sub), MAIL.pw_uid, MAIL.pw_gid)
        self.maildir = os.path.join(root, "home", "Maildir")
        os.makedirs(os.path.join(root, "home"))
        os.chown(os.path.join(root, "home"), MAIL.pw_uid, MAIL.pw_gid)
        transport = transports.lstrip().split(":", 1)[0]
        with open(self.configuration, "w") as f:
            f.write(_CONFIGURATION.format(root=root, port=port, transport=transport,
                                          transports=transports))
        os.chmod(self.configuration, 0o644)

    @property
    def configuration(self):
        return os.path.join(self.root, "exim.conf")

    def command(self, *args):
        """Debian's exim binary with this instance's configuration and `args`."""
        return [os.path.join(self.root, "pkg", EXIM), "-C", self.configuration, *args]

    def start(self):
        super().start("-bdf")

    def queued(self):
        """The ids of the messages in Exim's queue (each has a header file in the spool)."""
        names = []
        for _, _, files in os.walk(os.path.join(self.root, "spool", "input")):
            names += [name[:-2] for name in files if name.endswith("-H")]
        return sorted(names)

    def send(self, raw, **kwargs):
        self._log_mark = len(self.main_log())
        super().send(raw, **kwargs)

    def not_delivered(self):
        """The log lines since Exim was last handed a message that defer (`==`) or fail (`**`)
        a delivery."""
        return "\n".join(line for line in self.main_log()[self._log_mark:].splitlines()
                         if " == " in line or " ** " in line)

    def run_queue(self):
        """One forced queue run (`exim -qff`), to its end, once no delivery process holds a
        queued message (a queue run passes a message that one holds, saying nothing)."""
        self.wait_until_released()
        self._log_mark = len(self.main_log())
        self.host.run(self.command("-qff"), capture_output=True, check=True)

    def remove_queued(self):
        self.wait_until_released()
        for message in self.queued():
            self.host.run(self.command("-Mrm", message), capture_output=True, check=True)

    def wait_until_released(self, timeout=60):
        """Waits until no process holds a queued message: a delivery process holds its message's
        data file locked until it has done with it, after it has logged the outcome (`-Mrm`
        refuses, and a queue run passes, a message that is held)."""
        deadline = time.monotonic() + timeout
        while True:
            held = [message for message in self.queued() if _held(self._data_file(message))]
            if not held:
                return
            if time.monotonic() > deadline:
                raise AssertionError("messages %s still held after %ss\n%s"
                                     % (" ".join(held), timeout, self.log_tail()))
            time.sleep(0.05)

    def _data_file(self, message):
        for folder, _, files in os.walk(os.path.join(self.root, "spool", "input")):
            if message + "-D" in files:
                return os.path.join(folder, message + "-D")
        return None

    def wait_for_log(self, text, timeout=60):
        """Waits until the main log holds `text`."""
        deadline = time.monotonic() + timeout
        while text not in self.main_log():
            if time.monotonic() > deadline:
                raise AssertionError("no %r in the log after %ss\n%s"
                                     % (text, timeout, self.log_tail()))
            time.sleep(0.05)

    def main_log(self):
        try:
            with open(os.path.join(self.root, "log", "mainlog"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def log_tail(self, lines=30):
        """The main log's end, and the processes running in the private host (Exim, qvmail,
        the scan daemon), with what each waits on (to tell a delivery that hangs from one never
        started)."""
        return ("exim's main log, last lines:\n" + "\n".join(self.main_log().splitlines()[-lines:])
                + "\nprocesses:\n" + "\n".join(self.host.processes()))


# struct flock on Linux: l_type, l_whence, l_start, l_len, l_pid (and padding).
_FLOCK = "hhqqi4x"


def _held(path):
    """Whether another process holds a lock on the file at `path` (asked with F_GETLK, which
    takes no lock); False when there is no such file (None, or gone)."""
    try:
        fd = os.open(path, os.O_RDONLY) if path else None
    except FileNotFoundError:
        fd = None
    if fd is None:
        return False
    try:
        asked = struct.pack(_FLOCK, fcntl.F_WRLCK, os.SEEK_SET, 0, 0, 0)
        answer = fcntl.fcntl(fd, fcntl.F_GETLK, asked)
        return struct.unpack(_FLOCK, answer)[0] != fcntl.F_UNLCK
    finally:
        os.close(fd)
