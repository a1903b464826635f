"""A private Postfix instance for tests and benchmarks, on 127.0.0.1 only.

Everything lives in one temporary folder of its own: the configuration folder (`etc/`, with a
main.cf and a master.cf written here; Debian's system configuration is neither read nor
changed), the queue, Postfix's data folder, the instance's own log file and the maildir that
receives the mail. It needs root (Postfix's master runs as root and drops to the `postfix` user)
and Debian's `postfix` package.

Mail goes through two SMTP listeners, so that a failing milter makes Postfix itself keep the
message and retry it, as a production server does with mail it has already accepted:

    client --SMTP--> front listener (no milter; queues the message)
           --content_filter, SMTP--> scan listener (smtpd_milters) --> virtual delivery

The scan listener runs the milter named by `milter` (`unix:/path` or `inet:PORT@127.0.0.1`)
with `milter_default_action = tempfail`: when the milter is absent or fails, the scan listener
answers 451, the message stays deferred in the queue, and `flush()` (`postqueue -f`) retries it.
(A scan listener's session whose milter connection failed answers 451 to the end of the session,
so the content filter's SMTP client does not cache sessions.)
Every recipient in the test domain is delivered by Postfix's virtual delivery agent into one
maildir, `maildir/new/`.

Use it as a context manager; stop() always runs, stops the master by `postfix -c DIR stop` and
then by its process id if it has not gone, and removes the folder:

    with PostfixInstance(milter="unix:/tmp/x/milter.sock") as mx:
        mx.send(raw_message)
        [path] = mx.wait_for_deliveries(1)
"""

import json
import os
import pty
import pwd
import grp
import shutil
import signal
import smtplib
import socket
import subprocess
import tempfile
import time
import unittest

DOMAIN = "test.example"
RECIPIENT = "user@" + DOMAIN
SENDER = "sender@sender.test"


# The header fields Postfix puts on top of a message on its way to the maildir: the two
# listeners' Received fields and the virtual delivery agent's own.
PREPENDED_FIELDS = (b"return-path", b"x-original-to", b"delivered-to", b"received")


def strip_prepended(delivered, fields=PREPENDED_FIELDS):
    """The delivered file's bytes without the header fields the server put on top of it (each
    with its continuation lines), up to the first field not among `fields` (lower-case names;
    default Postfix's)."""
    lines = delivered.splitlines(keepends=True)
    index = 0
    while index < len(lines):
        name = lines[index].split(b":", 1)[0].strip().lower()
        if name not in fields:
            break
        index += 1
        while index < len(lines) and lines[index][:1] in (b" ", b"\t"):
            index += 1
    return b"".join(lines[index:])


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


class PostfixError(RuntimeError):
    """Postfix could not be set up, or did not do what was waited for; the message carries the
    end of the instance's own log file."""


def free_port():
    """A TCP port on 127.0.0.1 that is free at the moment of the call."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def reserved_port():
    """A free TCP port on 127.0.0.1 and a socket bound to it, not listening, that keeps any
    other program from being given the port until it is closed, while a root server that sets
    SO_REUSEPORT, as Postfix's master does, may bind it meanwhile. Returns (port, socket)."""
    held = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    held.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    held.bind(("127.0.0.1", 0))
    return held.getsockname()[1], held


def listeners(port):
    """The inodes of the TCP sockets that listen on 127.0.0.1:`port` (from /proc/net/tcp):
    more than one when servers share the port through SO_REUSEPORT, each taking a part of its
    connections."""
    found = set()
    with open("/proc/net/tcp") as table:
        for row in table.read().splitlines()[1:]:
            fields = row.split()
            if fields[1] == "0100007F:%04X" % port and fields[3] == "0A":  # 0A: LISTEN
                found.add(fields[9])
    return found


def socket_inodes(pid):
    """The inodes of the sockets process `pid` holds."""
    inodes = set()
    folder = "/proc/%d/fd" % pid
    for fd in os.listdir(folder):
        try:
            target = os.readlink(os.path.join(folder, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    return inodes


def postfix_available():
    """Why a private instance cannot run here, or None when it can."""
    if os.geteuid() != 0:
        return "a private Postfix instance needs root"
    if shutil.which("postfix", path="/usr/sbin:/usr/bin") is None:
        return "Debian's postfix package is not installed (scripts/deps.sh milter)"
    return None


MASTER_CF = """\
# service    type  private unpriv  chroot  wakeup  maxproc command + args
127.0.0.1:{front_port} inet n   -       n       -       -       smtpd
  -o smtpd_milters=
  -o content_filter=scan:[127.0.0.1]:{scan_port}
  -o receive_override_options=no_address_mappings
127.0.0.1:{scan_port} inet n    -       {scan_chroot}       -       -       smtpd
  -o content_filter=
scan       unix  -       -       n       -       -       smtp
  -o disable_mime_output_conversion=yes
  -o smtp_connection_cache_on_demand=no
pickup     unix  n       -       n       60      1       pickup
cleanup    unix  n       -       n       -       0       cleanup
qmgr       unix  n       -       n       300     1       qmgr
rewrite    unix  -       -       n       -       -       trivial-rewrite
bounce     unix  -       -       n       -       0       bounce
defer      unix  -       -       n       -       0       bounce
trace      unix  -       -       n       -       0       bounce
verify     unix  -       -       n       -       1       verify
flush      unix  n       -       n       1000?   0       flush
proxymap   unix  -       -       n       -       -       proxymap
proxywrite unix  -       -       n       -       1       proxymap
smtp       unix  -       -       n       -       -       smtp
relay      unix  -       -       n       -       -       smtp
showq      unix  n       -       n       -       -       showq
error      unix  -       -       n       -       -       error
retry      unix  -       -       n       -       -       error
discard    unix  -       -       n       -       -       discard
local      unix  -       n       n       -       -       local
virtual    unix  -       n       n       -       -       virtual
lmtp       unix  -       -       n       -       -       lmtp
anvil      unix  -       -       n       -       1       anvil
scache     unix  -       -       n       -       1       scache
postlog    unix-dgram n  -       n       -       1       postlogd
"""

MAIN_CF = """\
compatibility_level = 3.6
queue_directory = {root}/queue
data_directory = {root}/data
mail_owner = postfix
setgid_group = postdrop
maillog_file = {root}/maillog
maillog_file_prefixes = {root}
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
myhostname = mx.{domain}
mydomain = {domain}
myorigin = $myhostname
mydestination =
relay_domains =
mynetworks = 127.0.0.0/8
smtpd_relay_restrictions = permit_mynetworks, reject_unauth_destination
smtp_dns_support_level = disabled
smtp_host_lookup = native
alias_maps =
alias_database =
local_recipient_maps =
biff = no
append_dot_mydomain = no
# Postfix adds no Message-Id or Date to mail from any client.
local_header_rewrite_clients =
delay_warning_time = 0h
in_flow_delay = 0s
notify_classes =
virtual_mailbox_domains = {domain}
virtual_mailbox_base = {root}
virtual_mailbox_maps = static:maildir/
virtual_uid_maps = static:{uid}
virtual_gid_maps = static:{gid}
virtual_minimum_uid = {uid}
smtpd_milters = {milter}
non_smtpd_milters =
milter_default_action = tempfail
milter_protocol = 6
milter_connect_timeout = 5s
{extra}
"""


class PostfixInstance:
    """One private Postfix. `milter`: the scan listener's milter (empty: none). `extra_main_cf`:
    further main.cf lines, appended last (they win over the defaults above). `chroot`: the scan
    listener's smtpd runs chrooted in the queue folder, as Debian's master.cf has it, so a milter
    socket it names is a path inside that folder. `root`: an empty folder to live in (made
    traversable, removed at the end), for a caller that prepares the queue folder `root/queue`
    before the start (a milter socket's folder inside the chroot); default a new one."""

    def __init__(self, milter="", extra_main_cf="", keep_on_failure=None, chroot=False,
                 root=None):
        reason = postfix_available()
        if reason:
            raise PostfixError(reason)
        self.milter = milter
        self.extra_main_cf = extra_main_cf
        self.chroot = chroot
        self.given_root = root
        # QV_KEEP_POSTFIX=1 keeps the folder of a failed run for a look at it.
        self.keep_on_failure = (os.environ.get("QV_KEEP_POSTFIX") == "1"
                                if keep_on_failure is None else keep_on_failure)
        self.root = None
        self.front_port = None
        self.scan_port = None
        self.master_pid = None

    # -- paths ------------------------------------------------------------------------------
    @property
    def config_dir(self):
        return os.path.join(self.root, "etc")

    @property
    def maildir(self):
        return os.path.join(self.root, "maildir")

    @property
    def log_path(self):
        return os.path.join(self.root, "maillog")

    # -- life cycle -------------------------------------------------------------------------
    def __enter__(self):
        self.start()
        return self

    def __exit__(self, kind, value, trace):
        self.stop(remove=not (kind is not None and self.keep_on_failure))
        return False

    def start(self):
        """Writes the configuration, starts the master and waits until both listeners accept
        connections and are the master's alone. Raises PostfixError (with the log's end) and
        leaves nothing running when that fails."""
        self.root = self.given_root or tempfile.mkdtemp(prefix="qv-postfix-")
        # The postfix user walks into this folder (maildir, milter socket): it must be
        # traversable.
        os.chmod(self.root, 0o755)
        try:
            # The master listens with SO_REUSEPORT: a server of another test that was given
            # one of its ports too would take part of its mail, and it part of the other's.
            # The ports are held until the master has them, and a port shared all the same (by
            # a server that does not hold its ports) is given up for new ones.
            for _ in range(5):
                held = self._write_configuration()
                try:
                    self._postfix("start")
                    self.master_pid = self._read_master_pid()
                    for port in (self.front_port, self.scan_port):
                        self._wait_for_port(port)
                finally:
                    for reservation in held:
                        reservation.close()
                if self._listens_alone():
                    return
                self._stop_master()
            raise PostfixError("the ports of five starts were each shared with another server")
        except BaseException:
            self.stop(remove=not self.keep_on_failure)
            raise

    def stop(self, remove=True):
        """Stops the master (`postfix stop`, then SIGTERM and SIGKILL by process id if it is
        still there) and removes the folder. Safe to call twice."""
        if self.root is None:
            return
        self._stop_master()
        if remove:
            shutil.rmtree(self.root, ignore_errors=True)
        self.root = None

    def _stop_master(self):
        pid = self.master_pid or self._read_master_pid(wait=0)
        if pid is not None and _alive(pid):
            subprocess.run(self._command("stop"), stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
            for sig in (None, signal.SIGTERM, signal.SIGKILL):
                if sig is not None and _alive(pid):
                    os.kill(pid, sig)
                if _wait_gone(pid, 10):
                    break
        self.master_pid = None

    def _listens_alone(self):
        """Whether each of the two ports has one listener, the master's."""
        own = socket_inodes(self.master_pid)
        return all(len(found) == 1 and found <= own
                   for found in (listeners(self.front_port), listeners(self.scan_port)))

    # -- sending and looking -------------------------------------------------------------------
    def send(self, raw, recipients=(RECIPIENT,), sender=SENDER, port=None):
        """Sends `raw` (bytes; any line endings, sent as CRLF) by SMTP to the front listener (or
        `port`). Returns the server's answer to DATA as (code, text); raises
        smtplib.SMTPException when the server refuses it."""
        with smtplib.SMTP("127.0.0.1", port or self.front_port, timeout=60) as client:
            client.ehlo("client.test")
            refused = client.sendmail(sender, list(recipients), raw)
            if refused:
                raise smtplib.SMTPRecipientsRefused(refused)
            return client.noop()

    def deliveries(self):
        """Paths of the delivered message files, oldest first."""
        folder = os.path.join(self.maildir, "new")
        if not os.path.isdir(folder):
            return []
        paths = [os.path.join(folder, name) for name in os.listdir(folder)]
        return sorted(paths, key=lambda path: (os.stat(path).st_mtime_ns, path))

    def wait_for_deliveries(self, count, timeout=60):
        """Waits until at least `count` messages are delivered; returns their paths. Raises
        PostfixError with the log's end when they do not come in time."""
        deadline = time.monotonic() + timeout
        while True:
            paths = self.deliveries()
            if len(paths) >= count:
                return paths
            if time.monotonic() > deadline:
                raise PostfixError(
                    "%d of %d messages delivered after %ss; queue: %s\n%s"
                    % (len(paths), count, timeout, self.queue(), self.log_tail()))
            time.sleep(0.05)

    def queue(self):
        """The queued messages, one dict each as `postqueue -j` gives them (queue_name,
        queue_id, recipients with delay_reason, ...)."""
        out = subprocess.run(["postqueue", "-c", self.config_dir, "-j"],
                             stdin=subprocess.DEVNULL, capture_output=True, check=False)
        if out.returncode != 0:
            raise PostfixError("postqueue -j failed: %s\n%s"
                               % (out.stderr.decode(errors="replace").strip(), self.log_tail()))
        return [json.loads(line) for line in out.stdout.decode().splitlines() if line.strip()]

    def wait_for_queue(self, predicate, timeout=30):
        """Waits until predicate(queue()) is true; returns the queue. Raises PostfixError."""
        deadline = time.monotonic() + timeout
        while True:
            entries = self.queue()
            if predicate(entries):
                return entries
            if time.monotonic() > deadline:
                raise PostfixError("queue did not reach the state waited for: %s\n%s"
                                   % (entries, self.log_tail()))
            time.sleep(0.1)

    def flush(self):
        """Retries every deferred message now (`postqueue -f`)."""
        out = subprocess.run(["postqueue", "-c", self.config_dir, "-f"],
                             stdin=subprocess.DEVNULL, capture_output=True, check=False)
        if out.returncode != 0:
            raise PostfixError("postqueue -f failed: %s\n%s"
                               % (out.stderr.decode(errors="replace").strip(), self.log_tail()))

    def delete_queued(self):
        """Deletes every queued message (`postsuper -d ALL`)."""
        out = subprocess.run(["postsuper", "-c", self.config_dir, "-d", "ALL"],
                             stdin=subprocess.DEVNULL, capture_output=True, check=False)
        if out.returncode != 0:
            raise PostfixError("postsuper -d ALL failed: %s\n%s"
                               % (out.stderr.decode(errors="replace").strip(), self.log_tail()))

    def log_text(self):
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def wait_for_log(self, text, timeout=30):
        """Waits until the instance's log holds `text`: Postfix's programs hand their lines to
        its log daemon, which writes them a moment later. Raises PostfixError when it does
        not in time."""
        deadline = time.monotonic() + timeout
        while text not in self.log_text():
            if time.monotonic() > deadline:
                raise PostfixError("no %r in the log after %ss\n%s" % (text, timeout,
                                                                      self.log_tail()))
            time.sleep(0.05)

    def log_tail(self, lines=40):
        text = self.log_text().splitlines()[-lines:]
        return "maillog (%s), last lines:\n%s" % (self.log_path, "\n".join(text))

    # -- inside ------------------------------------------------------------------------------
    def _write_configuration(self):
        """Writes main.cf and master.cf (again, with new ports, on a second call). Returns the
        sockets that hold the two ports (reserved_port), for the caller to close once the
        master listens."""
        postfix_user = pwd.getpwnam("postfix")
        postfix_group = grp.getgrnam("postfix")
        self.front_port, front = reserved_port()
        self.scan_port, scan = reserved_port()
        os.makedirs(self.config_dir, exist_ok=True)
        os.makedirs(os.path.join(self.root, "queue"), exist_ok=True)  # Postfix fills it at start
        for name in ("data", "maildir"):
            path = os.path.join(self.root, name)
            os.makedirs(path, mode=0o700, exist_ok=True)
            os.chown(path, postfix_user.pw_uid, postfix_group.gr_gid)
        values = dict(root=self.root, domain=DOMAIN, uid=postfix_user.pw_uid,
                      gid=postfix_group.gr_gid, milter=self.milter,
                      front_port=self.front_port, scan_port=self.scan_port,
                      scan_chroot="y" if self.chroot else "n", extra=self.extra_main_cf)
        with open(os.path.join(self.config_dir, "main.cf"), "w") as f:
            f.write(MAIN_CF.format(**values))
        with open(os.path.join(self.config_dir, "master.cf"), "w") as f:
            f.write(MASTER_CF.format(**values))
        return front, scan

    def _command(self, verb):
        return ["postfix", "-c", self.config_dir, verb]

    def _postfix(self, verb):
        # postfix prints its errors only on a terminal: it gets a pseudo-terminal, and on
        # failure the error names what it printed there and the end of the log file.
        code, output = _run_on_terminal(self._command(verb))
        if code != 0:
            raise PostfixError("postfix %s failed (exit %d): %s\n%s"
                               % (verb, code, output.strip(), self.log_tail()))

    def _read_master_pid(self, wait=10):
        path = os.path.join(self.root, "queue", "pid", "master.pid")
        deadline = time.monotonic() + wait
        while True:
            try:
                with open(path) as f:
                    pid = int(f.read().strip())
                if _alive(pid):
                    return pid
            except (OSError, ValueError):
                pass
            if time.monotonic() >= deadline:
                if wait:
                    raise PostfixError("the master did not start\n" + self.log_tail())
                return None
            time.sleep(0.05)

    def _wait_for_port(self, port, timeout=20):
        deadline = time.monotonic() + timeout
        while True:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
                    if s.recv(3) == b"220":
                        s.sendall(b"QUIT\r\n")
                        return
            except OSError:
                pass
            if time.monotonic() > deadline:
                raise PostfixError("port %d does not answer\n%s" % (port, self.log_tail()))
            time.sleep(0.05)


def _run_on_terminal(argv):
    """Runs argv with its standard output and error on a new pseudo-terminal; returns the exit
    code and what it printed."""
    master, slave = pty.openpty()
    try:
        process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=slave, stderr=slave)
    finally:
        os.close(slave)
    chunks = []
    try:
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:  # EIO: every holder of the terminal has closed it
                break
            if not chunk:
                break
            chunks.append(chunk)
    finally:
        os.close(master)
    return process.wait(), b"".join(chunks).decode(errors="replace")


def _alive(pid):
    """True while `pid` runs (a zombie counts as gone)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return False
    return state != "Z"


def _wait_gone(pid, timeout):
    deadline = time.monotonic() + timeout
    while _alive(pid):
        # The master is not our child (postfix start daemonises it): it is reaped by init.
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


class PostfixTestCase(unittest.TestCase):
    """A test class with one private Postfix for all its tests, whose scan listener's milter is
    the unix socket `cls.socket` in `cls.folder` (a folder made for the class, named with
    FOLDER_PREFIX, traversable by the postfix user). The instance is stopped and the folder
    removed after the last test, or when setUpClass fails; each test ends with the queue and the
    maildir emptied. A subclass's setUpClass calls this one first."""

    FOLDER_PREFIX = "qv-milter-"

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix=cls.FOLDER_PREFIX)
        cls.addClassCleanup(shutil.rmtree, cls.folder, ignore_errors=True)
        os.chmod(cls.folder, 0o755)
        cls.socket = os.path.join(cls.folder, "milter.sock")
        cls.mx = PostfixInstance(milter="unix:" + cls.socket)
        cls.mx.start()
        cls.addClassCleanup(cls.mx.stop)

    def tearDown(self):
        self.mx.delete_queued()
        for path in self.mx.deliveries():
            os.unlink(path)
