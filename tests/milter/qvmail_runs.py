"""What the qvmail milter tests share: the built qvmail, the example messages rendered at run
time (their test viruses are made then, never stored), `qvmail scan` run on messages for the
expected results, and header fields read as the milter protocol carries them."""

import base64
import os
import shutil
import subprocess
import sys
import tempfile

from milter_process import MilterProcess, test_bin

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SAMPLES_SCRIPT = os.path.join(REPO, "scripts", "mail-samples.py")
EXAMPLES = os.path.join(REPO, "examples", "mail")
QVMAIL = test_bin("qvmail")
# The project's test signatures as the build lays them out beside qvmail.
TEST_SIGNATURES = os.path.normpath(os.path.join(os.path.dirname(QVMAIL), "..", "share", "qvmail",
                                                "test-signatures"))


# The EICAR test string, assembled from pieces so that no file holds it.
EICAR = b"".join([b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$", b"EICAR-STANDARD-",
                  b"ANTIVIRUS-TEST-FILE!$H+H*"])


def infected_message(subject=b"invoice"):
    """A message of two parts, CRLF line endings, the second an attachment holding EICAR."""
    return (b"From: a@sender.test\r\nTo: user@test.example\r\nSubject: " + subject +
            b"\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
            b"--b\r\nContent-Type: text/plain\r\n\r\nsee attached\r\n--b\r\n"
            b"Content-Type: application/octet-stream; name=\"eicar.com\"\r\n"
            b"Content-Transfer-Encoding: base64\r\n\r\n" + base64.b64encode(EICAR) +
            b"\r\n--b--\r\n")


def traversable_folder(test, prefix):
    """A new folder the postfix user can walk into (for a milter socket), removed when `test`
    (a unittest.TestCase) ends."""
    folder = tempfile.mkdtemp(prefix=prefix)
    test.addCleanup(shutil.rmtree, folder, ignore_errors=True)
    os.chmod(folder, 0o755)
    return folder


def qvmail_missing():
    """Why the qvmail tests cannot run, or None."""
    if not os.path.exists(QVMAIL):
        return "qvmail is not built"
    if not os.path.exists(SAMPLES_SCRIPT):
        return "scripts/mail-samples.py is missing"
    return None


def render_examples(folder):
    """Renders examples/mail into `folder`; returns {file name: bytes}."""
    subprocess.run([sys.executable, SAMPLES_SCRIPT, "render", EXAMPLES, "--into", folder],
                   check=True, stdin=subprocess.DEVNULL)
    samples = {}
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as f:
            samples[name] = f.read()
    return samples


# The mbox "From " line is no header line to an SMTP server: a server makes the whole message
# its body. Everything else arrives as sent, line endings aside.
NOT_BY_SMTP = {"mbox-from-line.eml"}


def smtp_samples(folder):
    """The example messages rendered into `folder` that go by SMTP, with LF line endings, as
    the mail servers store them: {file name: bytes}."""
    samples = render_examples(folder)
    return {name: lf(raw) for name, raw in samples.items() if name not in NOT_BY_SMTP}


def lf(raw):
    return raw.replace(b"\r\n", b"\n")


def crlf(raw):
    return lf(raw).replace(b"\n", b"\r\n")


def scan_outputs(messages, *options, jobs=2, env=None):
    """`qvmail scan OPTIONS` over `messages` ({name: bytes}) in one batch run of `jobs` jobs
    (a planned fault needs 1), in the environment `env` (default this one's); returns
    {name: the message it wrote}."""
    with tempfile.TemporaryDirectory() as folder:
        inputs = os.path.join(folder, "in")
        outputs = os.path.join(folder, "out")
        os.makedirs(inputs)
        paths = []
        for name, raw in messages.items():
            path = os.path.join(inputs, name)
            with open(path, "wb") as f:
                f.write(raw)
            paths.append(path)
        result = subprocess.run([QVMAIL, "scan", "--jobs", str(jobs), "--output-dir", outputs,
                                 *options, *paths],
                                stdin=subprocess.DEVNULL, capture_output=True, check=False,
                                env=env)
        if result.returncode != 0:
            raise AssertionError("qvmail scan exited %d: %s"
                                 % (result.returncode, result.stderr.decode(errors="replace")))
        written = {}
        for name in messages:
            with open(os.path.join(outputs, name), "rb") as f:
                written[name] = f.read()
        return written


def milter_fields(raw):
    """The header fields of `raw` as the milter protocol carries them: (name, value) with the
    value's first blank dropped and each fold's line ending as "\\n"."""
    head = crlf(raw).split(b"\r\n\r\n", 1)[0]
    fields = []
    for line in head.split(b"\r\n"):
        if line[:1] in (b" ", b"\t") and fields:
            fields[-1][1] += b"\n" + line
        elif b":" in line:
            name, value = line.split(b":", 1)
            if value[:1] in (b" ", b"\t"):
                value = value[1:]
            fields.append([name, value])
    return [(name, value) for name, value in fields]


def field(raw, name):
    """The last field called `name` (bytes, any case), as milter_fields gives it, or None."""
    found = None
    for field_name, value in milter_fields(raw):
        if field_name.lower() == name.lower():
            found = value
    return found


def qvmail_milter(socket_path, *options, env=None, wrapper=()):
    """A MilterProcess running `qvmail milter` on the unix socket `socket_path`, its socket
    given to the postfix group, in the environment `env` (default this one's), under the
    command `wrapper` (a list: valgrind and its options, say) when one is given."""
    argv = [*wrapper, QVMAIL, "milter", "--allow-test-signatures", "--socket", "unix:" + socket_path, "--socket-group",
            "postfix", *options]
    return MilterProcess(argv, socket_path, env=env)
