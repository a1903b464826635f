"""The milter service's protocol cases with miltertest as the mail server (probe_protocol.lua),
against milter_probe with and without --strip-infected."""

import os
import shutil
import subprocess
import tempfile
import unittest

from milter_process import MilterProcess, test_bin

HERE = os.path.dirname(os.path.abspath(__file__))
SKIP = None
if shutil.which("miltertest") is None:
    SKIP = "miltertest is not installed (scripts/deps.sh milter)"
elif not os.path.exists(test_bin("milter_probe")):
    SKIP = "milter_probe is not built"


def run_miltertest(script, **globals_):
    """Runs the miltertest script `script` of this folder with `globals_` as its string globals,
    and STEPS, the path of the steps the scripts share (miltertest_steps.lua)."""
    argv = ["miltertest", "-s", os.path.join(HERE, script),
            "-D", "STEPS=" + os.path.join(HERE, "miltertest_steps.lua")]
    for name, value in globals_.items():
        argv += ["-D", "%s=%s" % (name, value)]
    return subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=120,
                          check=False)


@unittest.skipIf(SKIP, SKIP or "")
class MilterProtocol(unittest.TestCase):
    def test_probe_cases(self):
        for strip in (False, True):
            with self.subTest(strip=strip), tempfile.TemporaryDirectory() as folder:
                socket_path = os.path.join(folder, "milter.sock")
                argv = [test_bin("milter_probe"), "--socket", "unix:" + socket_path]
                if strip:
                    argv.append("--strip-infected")
                with MilterProcess(argv, socket_path) as milter:
                    result = run_miltertest("probe_protocol.lua", SOCKET="unix:" + socket_path,
                                            STRIP="1" if strip else "0")
                    milter.kill()
                    self.assertEqual(result.returncode, 0,
                                     "%s%s\nmilter log:\n%s" % (result.stdout.decode(),
                                                                result.stderr.decode(),
                                                                milter.log()))
                self.assertIn(b"probe protocol cases passed", result.stdout)


if __name__ == "__main__":
    unittest.main()
