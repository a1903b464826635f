"""The peers of the mail throughput benchmark, each set up in a private folder from Debian's
packages and pointed at the benchmark's copy of the test signatures: clamassassin (a copy of
its script reading a copy of its defaults file) over clamscan or clamdscan, a clamd of our own
(its own configuration, unix socket, log and temporary folder, started and stopped by process
id) and clamav-milter talking to that clamd. Nothing of the system's configuration is read or
changed, and nothing listens on the network."""

import os
import re
import shutil
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests",
                                "milter"))
from milter_process import stop_process  # noqa: E402

CLAMASSASSIN = "/usr/bin/clamassassin"
DEFAULTS = "/etc/default/clamassassin"

# The engine settings qvmail scans with (mail/README.md), as clamscan options. Mail parsing
# stays on: the peers are handed whole messages, which the engine's mail parser decodes.
CLAMSCAN_OPTIONS = ("--allmatch --alert-encrypted=yes --alert-exceeds-max=yes --detect-pua=yes "
                    "--heuristic-scan-precedence=yes --disable-cache")

# The same settings in clamd's configuration.
CLAMD_SETTINGS = """\
AllowAllMatchScan yes
AlertEncrypted yes
AlertExceedsMax yes
DetectPUA yes
HeuristicScanPrecedence yes
DisableCache yes
ScanMail yes
"""


def clamassassin_copy(folder, scanner, scanner_options):
    """Writes a copy of clamassassin's script into `folder` that reads a copy of its defaults
    file, both there, with CLAMSCAN and CLAMSCANOPT set to `scanner` and `scanner_options`
    (the defaults file is what Debian's script reads after its own settings). Returns the
    copy's path."""
    os.makedirs(folder, exist_ok=True)
    defaults = os.path.join(folder, "default")
    shutil.copyfile(DEFAULTS, defaults)
    with open(defaults, "a") as f:
        f.write('\n# The benchmark\'s settings\nTMPPATH="%s"\nSUBJECTHEAD="[VIRUS] "\n'
                'CLAMSCAN="%s"\nCLAMSCANOPT="--no-summary --stdout %s"\n'
                % (folder, scanner, scanner_options))
    with open(CLAMASSASSIN) as f:
        script = f.read()
    if script.count(DEFAULTS) != 2:
        raise RuntimeError("%s does not read %s as expected: the benchmark cannot point it at "
                           "its own copy" % (CLAMASSASSIN, DEFAULTS))
    path = os.path.join(folder, "clamassassin")
    with open(path, "w") as f:
        f.write(script.replace(DEFAULTS, defaults))
    os.chmod(path, 0o755)
    return path


class Daemon:
    """A peer's program run in the foreground with a configuration file of ours
    (`PROGRAM --config-file=CONFIG`), its output discarded, stopped by process id. A subclass
    names PROGRAM, sets `config` and `log`, writes the configuration in configure() and says in
    ready() when the program serves. start() waits up to START_TIMEOUT s for ready(), else stops
    it and raises RuntimeError with its log; stop() sends SIGTERM, then SIGKILL."""

    PROGRAM = None
    START_TIMEOUT = 30

    def __init__(self, config, log):
        self.config = config
        self.log = log
        self.process = None

    def configure(self):
        raise NotImplementedError

    def ready(self):
        raise NotImplementedError

    def start(self):
        self.configure()
        self.process = subprocess.Popen([self.PROGRAM, "--config-file=" + self.config],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + self.START_TIMEOUT
        while not self.ready():
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("%s did not start; its log:\n%s"
                                   % (self.PROGRAM, read_text(self.log)))
            time.sleep(0.05)
        return self

    def stop(self):
        stop_process(self.process)
        self.process = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False


class Clamd(Daemon):
    """A private clamd: configuration, unix socket (mode 0600: only root, which runs clamdscan
    and clamav-milter here, may ask it to scan), log and temporary folder under `folder` (the
    temporary folder `temp` when given), the database `database`, `threads` scanning threads.
    Ready when it answers PING."""

    PROGRAM = "clamd"
    START_TIMEOUT = 60

    def __init__(self, folder, database, threads=16, temp=None):
        super().__init__(os.path.join(folder, "clamd.conf"), os.path.join(folder, "clamd.log"))
        self.folder = folder
        self.database = database
        self.threads = threads
        self.temp = temp or os.path.join(folder, "tmp")
        self.socket = os.path.join(folder, "clamd.sock")

    def configure(self):
        os.makedirs(self.folder, exist_ok=True)
        os.makedirs(self.temp, exist_ok=True)
        with open(self.config, "w") as f:
            f.write("LocalSocket %s\nLocalSocketMode 600\nFixStaleSocket yes\n"
                    "DatabaseDirectory %s\nTemporaryDirectory %s\nLogFile %s\nLogTime yes\n"
                    "Foreground yes\nMaxThreads %d\n%s"
                    % (self.socket, self.database, self.temp, self.log,
                       self.threads, CLAMD_SETTINGS))

    def ready(self):
        return self.ping()

    def ping(self):
        try:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                s.settimeout(2)
                s.connect(self.socket)
                s.sendall(b"zPING\0")
                return s.recv(16).startswith(b"PONG")
        except OSError:
            return False

    def resident_kib(self):
        return resident_kib(self.process.pid) if self.process else 0

    def peak_kib(self):
        """The daemon's peak resident memory so far (VmHWM), its load included."""
        return resident_kib(self.process.pid, "VmHWM") if self.process else 0

    def cpu_seconds(self):
        """The processor time the daemon has used so far, all its threads."""
        try:
            with open("/proc/%d/stat" % self.process.pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        except (OSError, AttributeError):
            return 0.0

    def clamdscan_options(self):
        return "--config-file=%s --allmatch" % self.config


class ClamavMilter(Daemon):
    """clamav-milter on the unix socket `socket_path`, scanning through `clamd`, accepting
    every message with its X-Virus-Status field added (OnInfected Accept); its socket given to
    the postfix group (mode 0660), as qvmail's milter runs here; configuration and
    log under `folder`. Ready when its socket exists."""

    PROGRAM = "clamav-milter"

    def __init__(self, folder, socket_path, clamd):
        super().__init__(os.path.join(folder, "clamav-milter.conf"),
                         os.path.join(folder, "clamav-milter.log"))
        self.folder = folder
        self.socket = socket_path
        self.clamd = clamd

    def configure(self):
        os.makedirs(self.folder, exist_ok=True)
        with open(self.config, "w") as f:
            f.write("MilterSocket unix:%s\nMilterSocketMode 660\nMilterSocketGroup postfix\nFixStaleSocket yes\n"
                    "ClamdSocket unix:%s\nForeground yes\nOnClean Accept\nOnInfected Accept\n"
                    "OnFail Defer\nAddHeader Replace\nReadTimeout 120\nMaxFileSize 25M\n"
                    "TemporaryDirectory %s\nLogFile %s\nLogTime yes\nLogInfected Basic\n"
                    % (self.socket, self.clamd.socket, self.folder, self.log))

    def ready(self):
        return os.path.exists(self.socket)


def resident_kib(pid, field="VmRSS"):
    try:
        with open("/proc/%d/status" % pid) as f:
            match = re.search(r"^%s:\s+(\d+)" % field, f.read(), re.M)
            return int(match.group(1)) if match else 0
    except OSError:
        return 0


def read_text(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()[-4000:]
    except OSError:
        return "(none)"
