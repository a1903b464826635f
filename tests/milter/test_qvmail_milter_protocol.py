"""`qvmail milter`'s protocol cases with miltertest as the mail server (qvmail_protocol.lua):
clean, infected, no subject, a non-ASCII subject, all on one connection after a message aborted
half-way, and a failure of ours answering tempfail. The expected header values are what
`qvmail scan` writes for the same messages."""

import base64
import os
import shutil
import subprocess
import tempfile
import unittest

import qvmail_runs
from qvmail_runs import field, qvmail_milter, scan_outputs
from test_milter_protocol import run_miltertest

SKIP = qvmail_runs.qvmail_missing()
if not SKIP and shutil.which("miltertest") is None:
    SKIP = "miltertest is not installed (scripts/deps.sh milter)"

EICAR = b"".join([b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$", b"EICAR-STANDARD-",
                  b"ANTIVIRUS-TEST-FILE!$H+H*"])
INFECTED_BODY = (b"--b\r\nContent-Type: text/plain\r\n\r\nsee attached\r\n"
                 b"--b\r\nContent-Type: application/octet-stream; name=\"eicar.com\"\r\n"
                 b"Content-Transfer-Encoding: base64\r\n\r\n" + base64.b64encode(EICAR) +
                 b"\r\n--b--\r\n")
MULTIPART = [(b"MIME-Version", b"1.0"),
             (b"Content-Type", b"multipart/mixed; boundary=\"b\"")]

# (name, header fields as the server hands them, body)
CASES = [
    ("clean", [(b"From", b"a@sender.test"), (b"Subject", b"hello")], b"just text\r\n"),
    ("infected", [(b"From", b"a@sender.test"), (b"Subject", b"your invoice"), *MULTIPART],
     INFECTED_BODY),
    ("no subject", [(b"From", b"a@sender.test"), *MULTIPART], INFECTED_BODY),
    ("non-ASCII subject",
     [(b"From", b"a@sender.test"), (b"Subject", b"=?UTF-8?B?" +
                                    base64.b64encode("Rechnung für Jürgen — bitte prüfen".encode())
                                    + b"?="), *MULTIPART], INFECTED_BODY),
]


def rebuilt(fields, body):
    """The message as the milter rebuilds it from the protocol."""
    head = b"".join(name + b": " + value.replace(b"\n", b"\r\n") + b"\r\n"
                    for name, value in fields)
    return head + b"\r\n" + body


def lua_string(data):
    """`data` (bytes) as a Lua string literal, every byte that is not plain ASCII escaped."""
    out = []
    for byte in data:
        if 32 <= byte < 127 and byte not in (34, 92):
            out.append(chr(byte))
        else:
            out.append("\\%03d" % byte)
    return '"' + "".join(out) + '"'


def write_cases(path, cases, tempfail):
    expected = {} if tempfail else scan_outputs(
        {"%d.eml" % i: rebuilt(fields, body) for i, (_, fields, body) in enumerate(cases)})
    lines = ["CASES_LIST = {"]
    for i, (name, fields, body) in enumerate(cases):
        entries = ["name = " + lua_string(name.encode()),
                   "fields = {" + ", ".join("{%s, %s}" % (lua_string(n), lua_string(v))
                                            for n, v in fields) + "}",
                   "body = " + lua_string(body)]
        if tempfail:
            entries.append("tempfail = true")
        else:
            new_subject = field(expected["%d.eml" % i], b"Subject")
            old_subject = dict((n.lower(), v) for n, v in fields).get(b"subject")
            if new_subject is not None and old_subject is None:
                entries.append("subject_add = " + lua_string(new_subject))
            elif new_subject is not None and new_subject != old_subject:
                entries.append("subject_change = " + lua_string(new_subject))
        lines.append("  {" + ", ".join(entries) + "},")
    lines.append("}")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return expected


@unittest.skipIf(SKIP, SKIP or "")
class QvmailMilterProtocol(unittest.TestCase):
    def run_cases(self, options, tempfail, abort_first):
        with tempfile.TemporaryDirectory() as folder:
            os.chmod(folder, 0o755)
            socket_path = os.path.join(folder, "milter.sock")
            cases_path = os.path.join(folder, "cases.lua")
            expected = write_cases(cases_path, CASES, tempfail)
            with qvmail_milter(socket_path, *options) as milter:
                result = run_miltertest("qvmail_protocol.lua", SOCKET="unix:" + socket_path,
                                        CASES=cases_path, ABORT_FIRST="1" if abort_first else "0")
                milter.kill()
            self.assertEqual(result.returncode, 0, "%s%s\nmilter log:\n%s"
                             % (result.stdout.decode(), result.stderr.decode(), milter.log()))
            self.assertIn(b"qvmail protocol cases passed", result.stdout)
            return expected, milter.log()

    def test_cases_on_one_connection_after_an_aborted_message(self):
        expected, log = self.run_cases([], tempfail=False, abort_first=True)
        # The cases mean what they say: the clean one unchanged, the others infected.
        self.assertIsNone(field(expected["0.eml"], b"X-Qvmail-Verdict"))
        self.assertEqual(field(expected["0.eml"], b"Subject"), b"hello")
        for i in (1, 2, 3):
            self.assertTrue(field(expected["%d.eml" % i], b"Subject")
                            .startswith(b"=?UTF-8?") or
                            field(expected["%d.eml" % i], b"Subject")
                            .startswith(b"<Message is infected>"), i)
        self.assertEqual(log.count("verdict=infected"), 3)
        self.assertEqual(log.count("verdict=clean"), 1)

    def test_a_failure_of_ours_answers_tempfail(self):
        # A fault at the plug-in's first parameter-service call: the plug-in reports it and
        # returns 99, which qvmail treats as a failure of its own.
        _, log = self.run_cases(["--fault", "1"], tempfail=True, abort_first=False)
        self.assertEqual(log.count("verdict=failed"), len(CASES))


if __name__ == "__main__":
    unittest.main()
