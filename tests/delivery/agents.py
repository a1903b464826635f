"""The three delivery agents, each run for real on one message with a recipe from the documents.

Every agent delivers into `<work>/Maildir` and finds the command `qvmail` in `<work>/bin` (the
test puts there a wrapper that starts the real program). `deliver` returns the agent's completed
process; the caller reads the maildir. An agent whose `config` names a documented block (`<!-- config:
NAME -->`) is handed that block's text too. `deliver(..., user=ENTRY)` (a pwd entry; root only)
runs the agent as that user, the work folder handed to it.
"""

import os
import pathlib
import pwd
import shutil
import subprocess

_TIMEOUT = 120


class Agent:
    """One delivery agent. `program` is the executable that must be installed for it."""

    program = ""
    recipe = ""
    config = None
    # How the recipe ends when qvmail fails: True, the agent exits 75 with nothing delivered (the
    # mail server keeps the message and retries); False, it delivers the message marked with the
    # verdict field `not scanned (error)`.
    defers = True

    def missing(self) -> bool:
        return shutil.which(self.program) is None

    def as_filtered(self, raw: bytes) -> bytes:
        """The bytes the agent stores for a message that a filter wrote as raw."""
        return raw

    def as_kept(self, raw: bytes) -> bytes:
        """The bytes the agent stores for a message it received as raw and did not filter."""
        return raw

    def deliver(self, work: pathlib.Path, recipe: str, message: bytes, config=None):
        raise NotImplementedError

    def runs_as_another_user(self, user) -> bool:
        """Whether the agent, asked to run as `user` (None: as the caller), runs qvmail as a user
        other than the caller's, who needs the staged copy of the built programs."""
        return user is not None and user.pw_uid != os.getuid()


def _hand_over(work: pathlib.Path, user) -> None:
    for path in [work, *work.rglob("*")]:
        os.chown(path, user.pw_uid, user.pw_gid, follow_symlinks=False)


def _as_user(user) -> dict:
    """subprocess arguments that run a program as `user` (None: as the caller)."""
    if user is None:
        return {}
    return {"user": user.pw_uid, "group": user.pw_gid, "extra_groups": [],
            "env": {"PATH": "/usr/bin:/bin", "HOME": user.pw_dir, "USER": user.pw_name}}


class Procmail(Agent):
    """procmail as a general-purpose filter (`-m`): procmail ignores its environment, so MAILDIR,
    DEFAULT and PATH are given as assignments on its command line."""

    program = "procmail"
    recipe = "procmail"

    def as_filtered(self, raw):
        # procmail ends a filter's output with an empty line: it adds a line feed unless the
        # output already ends with two.
        return raw if raw.endswith(b"\n\n") else raw + b"\n"

    def deliver(self, work, recipe, message, config=None, user=None):
        rcfile = work / "procmailrc"
        rcfile.write_text(recipe, encoding="utf-8")
        maildir = work / "Maildir"
        if user is not None:
            _hand_over(work, user)
        return subprocess.run(
            [self.program, "-m", f"MAILDIR={maildir}", f"DEFAULT={maildir}/",
             f"PATH={work / 'bin'}:/usr/bin:/bin", str(rcfile)],
            input=message, capture_output=True, timeout=_TIMEOUT, check=False, **_as_user(user))


class Maildrop(Agent):
    """maildrop on a filter file: maildrop resets PATH and DEFAULT, so the file sets them in two
    lines above the recipe. maildrop creates no folders; the Infected folder is made first, as
    the documents tells a person to."""

    program = "maildrop"
    recipe = "maildrop"

    def as_filtered(self, raw):
        # maildrop ends every message it stores with a line feed.
        return raw if raw.endswith(b"\n") else raw + b"\n"

    def as_kept(self, raw):
        return self.as_filtered(raw)

    def deliver(self, work, recipe, message, config=None, user=None):
        maildir = work / "Maildir"
        subprocess.run(["maildirmake", "-f", "Infected", str(maildir)], check=True,
                       capture_output=True, timeout=_TIMEOUT)
        mailfilter = work / "mailfilter"
        # maildrop runs filters with the user's login shell, which for `nobody` is nologin.
        shell = 'SHELL="/bin/sh"\n' if user is not None else ""
        mailfilter.write_text(f'DEFAULT="{maildir}"\nPATH="{work / "bin"}:$PATH"\n{shell}'
                              + recipe, encoding="utf-8")
        mailfilter.chmod(0o600)
        if user is not None:
            _hand_over(work, user)
        return subprocess.run([self.program, str(mailfilter)], input=message,
                              capture_output=True, timeout=_TIMEOUT, check=False,
                              **_as_user(user))


class Sieve(Agent):
    """Dovecot's sieve-test, executing the script's actions (`-e`) into the maildir, with a
    configuration of its own: the documents' plug-in settings with `<work>/bin` as the folder of
    filter programs, after the mail user and the maildir. Dovecot refuses to deliver as root: run
    as root, the mail user is `nobody` (or the user asked for) and the work folder is handed to
    it. Sieve cannot make the mail server retry: its recipe marks what qvmail could not scan."""

    program = "sieve-test"
    recipe = "sieve"
    config = "dovecot"
    defers = False
    PROGRAM_FOLDER = "/usr/lib/dovecot/sieve-filter"

    def as_filtered(self, raw):
        # Dovecot stores line feeds alone (mail_save_crlf is off by default).
        return raw.replace(b"\r\n", b"\n")

    def as_kept(self, raw):
        return self.as_filtered(raw)

    def runs_as_another_user(self, user):
        return os.getuid() == 0 or super().runs_as_another_user(user)

    def deliver(self, work, recipe, message, config=None, user=None):
        uid, gid = os.getuid(), os.getgid()
        if uid == 0:
            user = user or pwd.getpwnam("nobody")
            uid, gid = user.pw_uid, user.pw_gid
        maildir = work / "Maildir"
        if self.PROGRAM_FOLDER not in config:
            raise ValueError(f"the Dovecot settings do not name {self.PROGRAM_FOLDER}")
        config_file = work / "dovecot.conf"
        config_file.write_text(
            f"mail_uid = {uid}\nmail_gid = {gid}\nfirst_valid_uid = 1\nfirst_valid_gid = 1\n"
            f"mail_location = maildir:{maildir}\n"
            + config.replace(self.PROGRAM_FOLDER, str(work / "bin")), encoding="utf-8")
        script = work / "qvmail.sieve"
        script.write_text(recipe, encoding="utf-8")
        message_file = work / "message.eml"
        message_file.write_bytes(message)
        if os.getuid() == 0:
            _hand_over(work, user)
        return subprocess.run(
            [self.program, "-c", str(config_file), "-e", "-l", f"maildir:{maildir}", str(script),
             str(message_file)],
            capture_output=True, timeout=_TIMEOUT, check=False, stdin=subprocess.DEVNULL)
