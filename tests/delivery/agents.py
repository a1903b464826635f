"""The three delivery agents, each run for real on one message with a recipe from the README.

Every agent delivers into `<work>/Maildir` and finds the command `qvmail` in `<work>/bin` (the
test puts there a wrapper that starts the real program). `deliver` returns the agent's completed
process; the caller reads the maildir. An agent whose `config` names a README block (`<!-- config:
NAME -->`) is handed that block's text too.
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

    def program_for(self, work: pathlib.Path, built: pathlib.Path) -> pathlib.Path:
        """The qvmail the agent runs, given the build's bin/ folder: the built one itself."""
        return built / "qvmail"


class Procmail(Agent):
    """procmail as a general-purpose filter (`-m`): procmail ignores its environment, so MAILDIR,
    DEFAULT and PATH are given as assignments on its command line."""

    program = "procmail"
    recipe = "procmail"

    def as_filtered(self, raw):
        # procmail ends a filter's output with an empty line: it adds a line feed unless the
        # output already ends with two.
        return raw if raw.endswith(b"\n\n") else raw + b"\n"

    def deliver(self, work, recipe, message, config=None):
        rcfile = work / "procmailrc"
        rcfile.write_text(recipe, encoding="utf-8")
        maildir = work / "Maildir"
        return subprocess.run(
            [self.program, "-m", f"MAILDIR={maildir}", f"DEFAULT={maildir}/",
             f"PATH={work / 'bin'}:/usr/bin:/bin", str(rcfile)],
            input=message, capture_output=True, timeout=_TIMEOUT, check=False)


class Maildrop(Agent):
    """maildrop on a filter file: maildrop resets PATH and DEFAULT, so the file sets them in two
    lines above the recipe. maildrop creates no folders; the Infected folder is made first, as
    the README tells a person to."""

    program = "maildrop"
    recipe = "maildrop"

    def as_filtered(self, raw):
        # maildrop ends every message it stores with a line feed.
        return raw if raw.endswith(b"\n") else raw + b"\n"

    def as_kept(self, raw):
        return self.as_filtered(raw)

    def deliver(self, work, recipe, message, config=None):
        maildir = work / "Maildir"
        subprocess.run(["maildirmake", "-f", "Infected", str(maildir)], check=True,
                       capture_output=True, timeout=_TIMEOUT)
        mailfilter = work / "mailfilter"
        mailfilter.write_text(f'DEFAULT="{maildir}"\nPATH="{work / "bin"}:$PATH"\n' + recipe,
                              encoding="utf-8")
        mailfilter.chmod(0o600)
        return subprocess.run([self.program, str(mailfilter)], input=message,
                              capture_output=True, timeout=_TIMEOUT, check=False)


class Sieve(Agent):
    """Dovecot's sieve-test, executing the script's actions (`-e`) into the maildir, with a
    configuration of its own: the README's plug-in settings with `<work>/bin` as the folder of
    filter programs, after the mail user and the maildir. Dovecot refuses to deliver as root: run
    as root, the mail user is `nobody` and the work folder is handed to it."""

    program = "sieve-test"
    recipe = "sieve"
    config = "dovecot"
    _PROGRAM_FOLDER = "/usr/lib/dovecot/sieve-filter"

    def as_filtered(self, raw):
        # Dovecot stores line feeds alone (mail_save_crlf is off by default).
        return raw.replace(b"\r\n", b"\n")

    def as_kept(self, raw):
        return self.as_filtered(raw)

    def program_for(self, work, built):
        """Run as root, the agent runs qvmail as `nobody`, who may not enter the checkout (a
        clone in /root or in a private temporary folder): it gets a copy of the built program,
        its libraries and plug-in, and the test signatures, laid out as the build has them, in
        the work folder that is handed to it."""
        if os.getuid() != 0:
            return built / "qvmail"
        copy = work / "qvmail-copy"
        (copy / "bin").mkdir(parents=True)
        for path in [built / "qvmail", *built.glob("lib*.so*")]:
            shutil.copy2(path, copy / "bin" / path.name, follow_symlinks=False)
        shutil.copytree(built.parent / "share" / "qvmail", copy / "share" / "qvmail")
        return copy / "bin" / "qvmail"

    def deliver(self, work, recipe, message, config=None):
        uid, gid = os.getuid(), os.getgid()
        if uid == 0:
            nobody = pwd.getpwnam("nobody")
            uid, gid = nobody.pw_uid, nobody.pw_gid
        maildir = work / "Maildir"
        if self._PROGRAM_FOLDER not in config:
            raise ValueError(f"the Dovecot settings do not name {self._PROGRAM_FOLDER}")
        config_file = work / "dovecot.conf"
        config_file.write_text(
            f"mail_uid = {uid}\nmail_gid = {gid}\nfirst_valid_uid = 1\nfirst_valid_gid = 1\n"
            f"mail_location = maildir:{maildir}\n"
            + config.replace(self._PROGRAM_FOLDER, str(work / "bin")), encoding="utf-8")
        script = work / "qvmail.sieve"
        script.write_text(recipe, encoding="utf-8")
        message_file = work / "message.eml"
        message_file.write_bytes(message)
        if os.getuid() == 0:
            for path in [work, *work.rglob("*")]:
                os.chown(path, uid, gid, follow_symlinks=False)
        return subprocess.run(
            [self.program, "-c", str(config_file), "-e", "-l", f"maildir:{maildir}", str(script),
             str(message_file)],
            capture_output=True, timeout=_TIMEOUT, check=False, stdin=subprocess.DEVNULL)
