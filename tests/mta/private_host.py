"""A private host for a mail server that insists on being the machine's own: its own mount and
UTS namespaces (`unshare --mount --uts`), a fully qualified host name, and private copies of the
few system files it reads, bound over the real ones inside the namespaces only.

Inside, and nowhere else:
- the host name is `mx.test.example`, and `/etc/hosts` is a private file naming it on 127.0.0.1;
- `/etc/passwd` and `/etc/group` are the real ones with the extra entries a test asks for;
- `/dev` is a private tmpfs with the real null, zero, full, random, urandom and tty devices
  bound into it, and `/dev/log` leads to a datagram socket of the test: what the server logs
  through syslog is kept in `syslog_lines()` (no syslog daemon runs in CI);
- `/run` is a private tmpfs;
- each folder of `binds` ({path inside: folder outside}) is bound over that path.

A holder process (`sleep`) keeps the namespaces alive; `popen`/`run` start a program inside
them with nsenter, which execs it, so a process id from `popen` is the program's own. `stop()`
kills every process started through it and then the holder, by process id, and removes the
work folder.
"""

import os
import select
import shutil
import socket
import subprocess
import tempfile
import threading
import time

from milter_process import stop_process

HOST_NAME = "mx.test.example"
_DEVICES = ("null", "zero", "full", "random", "urandom", "tty")


def namespaces_available():
    """Why a private host cannot be made here, or None."""
    if os.geteuid() != 0:
        return "a private host (mount and UTS namespaces) needs root"
    for program in ("unshare", "nsenter", "mount"):
        if shutil.which(program) is None:
            return "%s is missing (util-linux)" % program
    return None


class PrivateHost:
    """`passwd_lines`, `group_lines`: lines appended to the private /etc/passwd and /etc/group.
    `binds`: {absolute path inside: folder outside}; the path must exist inside (it is made in
    the private /run when it lies there)."""

    def __init__(self, work, passwd_lines=(), group_lines=(), binds=None):
        self.work = work
        self.passwd_lines = list(passwd_lines)
        self.group_lines = list(group_lines)
        self.binds = dict(binds or {})
        self.holder = None
        self._processes = []
        self._syslog = None
        self._syslog_lines = []
        self._syslog_thread = None
        self._lock = threading.Lock()

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    def start(self):
        """Makes the namespaces and waits until their set-up is done; raises RuntimeError with
        the set-up's own error output when it fails, leaving nothing running."""
        files = os.path.join(self.work, "host")
        os.makedirs(os.path.join(files, "realdev"))
        with open(os.path.join(files, "hosts"), "w") as f:
            f.write("127.0.0.1\t%s %s localhost\n" % (HOST_NAME, HOST_NAME.split(".")[0]))
        for name, extra in (("passwd", self.passwd_lines), ("group", self.group_lines)):
            with open("/etc/" + name) as real, open(os.path.join(files, name), "w") as f:
                f.write(real.read() + "".join(line + "\n" for line in extra))
        for name in ("hosts", "passwd", "group"):
            os.chmod(os.path.join(files, name), 0o644)
        self._start_syslog(os.path.join(files, "log.sock"))
        ready = os.path.join(files, "ready")
        script = self._setup_script(files, ready)
        self.holder = subprocess.Popen(["unshare", "--mount", "--uts", "--propagation", "private",
                                        "sh", "-ec", script],
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.PIPE)
        deadline = time.monotonic() + 20
        while not os.path.exists(ready):
            if self.holder.poll() is not None or time.monotonic() > deadline:
                errors = self.holder.stderr.read().decode(errors="replace") \
                    if self.holder.poll() is not None else "set-up timed out"
                self.stop()
                raise RuntimeError("private host set-up failed: " + errors)
            time.sleep(0.02)

    def _setup_script(self, files, ready):
        lines = [
            "hostname %s" % HOST_NAME,
            "for f in hosts passwd group; do mount --bind '%s'/$f /etc/$f; done" % files,
            "mount --rbind /dev '%s/realdev'" % files,
            "mount -t tmpfs -o mode=0755 qvdev /dev",
            "for d in %s; do touch /dev/$d; mount --bind '%s/realdev'/$d /dev/$d; done"
            % (" ".join(_DEVICES), files),
            "ln -s /proc/self/fd /dev/fd",
            "ln -s '%s/log.sock' /dev/log" % files,
            "umount -l '%s/realdev'" % files,
            "mount -t tmpfs -o mode=0755 qvrun /run",
        ]
        for inside, outside in sorted(self.binds.items()):
            if inside.startswith("/run/"):
                lines.append("mkdir -p '%s'" % inside)
            lines.append("mount --bind '%s' '%s'" % (outside, inside))
        lines += ["touch '%s'" % ready, "exec sleep infinity"]
        return "\n".join(lines)

    def command(self, argv):
        """argv run inside the namespaces (nsenter execs it: no extra process)."""
        return ["nsenter", "--target", str(self.holder.pid), "--mount", "--uts", "--", *argv]

    def popen(self, argv, **kwargs):
        """Starts argv inside; stop() kills it if it still runs."""
        process = subprocess.Popen(self.command(argv), **kwargs)
        self._processes.append(process)
        return process

    def run(self, argv, **kwargs):
        """Runs argv inside to its end (subprocess.run's arguments)."""
        kwargs.setdefault("timeout", 120)
        return subprocess.run(self.command(argv), **kwargs)

    def processes(self):
        """The `ps` lines (process, parent, user, state, what it waits on, command) of the
        processes inside, those of other hosts (another test's) left out."""
        inside = _mount_namespace(self.holder.pid)
        rows = subprocess.run(["ps", "-eo", "pid,ppid,user,stat,wchan:24,args"],
                              capture_output=True, text=True, check=False).stdout.splitlines()
        return [row for row in rows[1:]
                if inside is not None and _mount_namespace(int(row.split()[0])) == inside]

    def syslog_lines(self):
        """Every line logged through /dev/log inside before the call, its priority prefix
        dropped (what the reading thread has not taken yet is taken here)."""
        with self._lock:
            self._take_waiting(self._syslog)
            return list(self._syslog_lines)

    def stop(self):
        """Kills what was started inside (SIGTERM, then SIGKILL), then the holder. Safe twice."""
        for process in self._processes:
            stop_process(process, 10)
        self._processes = []
        if self.holder is not None:
            stop_process(self.holder, 10)
            self.holder.stderr.close()
            self.holder = None
        if self._syslog is not None:
            with self._lock:
                self._syslog.close()
                self._syslog = None

    def _start_syslog(self, path):
        self._syslog = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self._syslog.bind(path)
        os.chmod(path, 0o666)

        def read(sock):
            # Keeps the socket from filling (a full one would hold the logging server up);
            # every line is taken under the lock, so syslog_lines sees all that came before it.
            while sock.fileno() >= 0:
                try:
                    ready = select.select([sock], [], [], 0.2)[0]
                except (OSError, ValueError):
                    return
                if ready:
                    with self._lock:
                        self._take_waiting(sock)

        self._syslog_thread = threading.Thread(target=read, args=(self._syslog,), daemon=True)
        self._syslog_thread.start()

    def _take_waiting(self, sock):
        """Appends the lines waiting on `sock` (None or closed: none). Called with the lock
        held."""
        while sock is not None and sock.fileno() >= 0:
            try:
                data = sock.recv(65536, socket.MSG_DONTWAIT)
            except OSError:  # none waiting, or closed
                return
            text = data.decode(errors="replace").rstrip("\n")
            if text.startswith("<") and ">" in text:
                text = text.split(">", 1)[1]
            self._syslog_lines.append(text)


def _mount_namespace(pid):
    """The mount namespace process `pid` runs in, or None once it is gone."""
    try:
        return os.readlink("/proc/%d/ns/mnt" % pid)
    except OSError:
        return None


def make_work_folder(prefix):
    """A new work folder, traversable by the servers' unprivileged users."""
    work = tempfile.mkdtemp(prefix=prefix)
    os.chmod(work, 0o755)
    return work
