"""A private Sendmail 8.17 (Debian's binaries, unpacked, never installed) on 127.0.0.1, run in a
PrivateHost: its own sendmail.cf built with m4 from Debian's sendmail-cf files and a sendmail.mc
written here, with the documents' INPUT_MAIL_FILTER line above the MAILER lines; its own queue;
its syslog lines kept; the daemon in the foreground (`-bD`), stopped by process id.

Mail for `test.example` goes to the local mailer, here a small script that stores each message
as it gets it in one maildir (`maildir/new/`), run as the user `mail` and given the recipient
(`$u`: without it Sendmail would speak SMTP to it): no alias, no user lookup, no added Date,
From or Message-Id, so a delivered file is the message as Sendmail hands it on, with its
Received field on top.
"""

import os
import pwd
import shlex
import socket
import subprocess

import mta_packages
from loopback_server import LoopbackServer
from postfix_instance import socket_inodes
from qvmail_runs import crlf

SENDMAIL = "usr/libexec/sendmail/sendmail"

_DELIVER = """#!/bin/sh
# Sendmail's local mailer here: the message on standard input into one maildir.
set -e
name="$(date +%s%N).$$"
cat > '{maildir}/tmp/'"$name"
mv '{maildir}/tmp/'"$name" '{maildir}/new/'"$name"
"""

# The sendmail.mc around the documents' lines: the test's own paths, two loopback listeners (the
# MTA's, and the message submission agent's that Sendmail would otherwise open on port 587 of
# every address: both on ports free at test time, so that two runs at once on one machine never
# meet), no DNS, the local mailer above, and no load-average limits (a shared machine's load
# would make Sendmail refuse connections, or queue mail instead of delivering it). The documents'
# block goes where a site's own sendmail.mc has its INPUT_MAIL_FILTER lines: above the MAILER
# lines.
_MC_HEAD = """divert(-1)
divert(0)dnl
OSTYPE(`linux')dnl
define(`QUEUE_DIR', `{root}/mqueue')dnl
define(`confPID_FILE', `{root}/sendmail.pid')dnl
define(`STATUS_FILE', `{root}/statistics')dnl
define(`ALIAS_FILE', `')dnl
define(`confDONT_PROBE_INTERFACES', `True')dnl
define(`confSERVICE_SWITCH_FILE', `{root}/service.switch')dnl
define(`confDOMAIN_NAME', `mx.test.example')dnl
define(`confLOG_LEVEL', `9')dnl
define(`confDONT_BLAME_SENDMAIL', `RunProgramInUnsafeDirPath')dnl
define(`confDEF_USER_ID', `mail:mail')dnl
define(`confQUEUE_LA', `1000')dnl
define(`confREFUSE_LA', `1000')dnl
define(`confTO_IDENT', `0s')dnl
define(`confDELIVERY_MODE', `background')dnl
define(`LOCAL_MAILER_PATH', `{root}/deliver')dnl
define(`LOCAL_MAILER_ARGS', `deliver $u')dnl
define(`LOCAL_MAILER_FLAGS', `n')dnl
MODIFY_MAILER_FLAGS(`LOCAL', `-DFMwA')dnl
FEATURE(`nocanonify')dnl
FEATURE(`accept_unresolvable_domains')dnl
FEATURE(`no_default_msa')dnl
DAEMON_OPTIONS(`Port={port}, Addr=127.0.0.1, Name=MTA')dnl
DAEMON_OPTIONS(`Port={msa_port}, Addr=127.0.0.1, Name=MSA, M=E')dnl
LOCAL_DOMAIN(`test.example')dnl
"""
_MC_TAIL = "MAILER(`local')dnl\nMAILER(`smtp')dnl\n"


class SendmailInstance(LoopbackServer):
    """Sendmail in `host` (a started PrivateHost) with the documents' `filter_lines` in its
    sendmail.mc, listening on 127.0.0.1:`port` (the MTA) and 127.0.0.1:`msa_port` (the message
    submission agent); its files under `root`. start() runs the daemon in the foreground
    (`-bD`)."""

    name = "sendmail"
    greeting = "Sendmail"
    prepended_fields = (b"received",)

    def __init__(self, host, root, port, msa_port, filter_lines):
        super().__init__(host, root, port)
        self.msa_port = msa_port
        mta_packages.unpack(mta_packages.SENDMAIL, os.path.join(root, "pkg"))
        self.maildir = os.path.join(root, "maildir")
        # The local mailer runs as the default user, `mail`.
        mail = pwd.getpwnam("mail")
        for sub in ("", "new", "tmp", "cur"):
            path = os.path.join(self.maildir, sub)
            os.makedirs(path, exist_ok=True)
            os.chown(path, mail.pw_uid, mail.pw_gid)
        os.makedirs(self.queue_dir, mode=0o700)
        with open(os.path.join(root, "deliver"), "w") as f:
            f.write(_DELIVER.format(maildir=self.maildir))
        os.chmod(os.path.join(root, "deliver"), 0o755)
        with open(os.path.join(root, "service.switch"), "w") as f:
            f.write("hosts files\naliases files\n")
        with open(os.path.join(root, "sendmail.mc"), "w") as f:
            f.write(_MC_HEAD.format(root=root, port=port, msa_port=msa_port) + filter_lines
                    + _MC_TAIL)
        cf_dir = os.path.join(root, "pkg", "usr", "share", "sendmail", "cf")
        with open(self.cf, "wb") as f:
            subprocess.run(["m4", "-D_CF_DIR_=" + cf_dir + "/", os.path.join(cf_dir, "m4", "cf.m4"),
                            os.path.join(root, "sendmail.mc")], stdout=f, check=True, timeout=60)

    @property
    def cf(self):
        return os.path.join(self.root, "sendmail.cf")

    @property
    def queue_dir(self):
        return os.path.join(self.root, "mqueue")

    def command(self, *args):
        """Debian's sendmail binary with this instance's sendmail.cf and `args`."""
        return [os.path.join(self.root, "pkg", SENDMAIL), "-C", self.cf, *args]

    def start(self):
        super().start("-bD")

    def submit(self, mode, raw, recipient="user@test.example"):
        """Submits `raw` on the command line: `-bs` (an SMTP session on standard input, one
        command after each answer) or `-bm` (the message on standard input). Returns sendmail's
        exit status and its answer to the message (`-bs`) or its standard error (`-bm`)."""
        if mode == "-bm":
            process = self.host.run(self.command("-bm", recipient), input=raw,
                                    capture_output=True)
            return process.returncode, process.stderr
        process = self.host.popen(self.command("-bs"), stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE)
        answers = []
        try:
            data = b"".join(b"." + line if line.startswith(b".") else line
                            for line in crlf(raw).splitlines(keepends=True))
            for command in (None, b"HELO client.test", b"MAIL FROM:<sender@sender.test>",
                            b"RCPT TO:<%s>" % recipient.encode(), b"DATA",
                            data + b".", b"QUIT"):
                if command is not None:
                    process.stdin.write(command + b"\r\n")
                    process.stdin.flush()
                answers.append(_answer(process.stdout))
            process.stdin.close()
            return process.wait(60), answers[-2]
        finally:
            process.kill()
            process.wait()
            process.stdout.close()

    def listening(self):
        """The (address, port) pairs the daemon's TCP sockets listen on, from /proc."""
        inodes = socket_inodes(self.process.pid)
        pairs = set()
        for table in ("/proc/net/tcp", "/proc/net/tcp6"):
            with open(table) as f:
                for row in f.read().splitlines()[1:]:
                    fields = row.split()
                    if fields[3] == "0A" and fields[9] in inodes:  # 0A: LISTEN
                        address, port = fields[1].split(":")
                        pairs.add((_address(address), int(port, 16)))
        return pairs

    def queued(self):
        """The queue's message files (one qf file a message)."""
        return sorted(name for name in os.listdir(self.queue_dir) if name.startswith("qf"))

    def log_tail(self, lines=30):
        return "sendmail's log, last lines:\n" + "\n".join(self.host.syslog_lines()[-lines:])


def _answer(stream):
    """One SMTP answer read from `stream`, all its lines."""
    lines = []
    while True:
        line = stream.readline()
        lines.append(line)
        if not line or line[3:4] != b"-":
            return b"".join(lines)


def _address(hex_address):
    """The text form of an address as /proc/net/tcp{,6} writes it (words in host order)."""
    raw = bytes.fromhex(hex_address)
    words = b"".join(raw[i:i + 4][::-1] for i in range(0, len(raw), 4))
    return socket.inet_ntop(socket.AF_INET if len(raw) == 4 else socket.AF_INET6, words)


def readme_command(line, program):
    """The documents' command line `line` as argv, its first word replaced by `program`."""
    argv = shlex.split(line)
    return [program, *argv[1:]]
