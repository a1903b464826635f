#!/usr/bin/env python3
"""`qvmail sweep` end to end: every parameter-service call of a whole message failing in turn.

The example messages are rendered at test time as qvmail_test.py renders them. Each sweep must
pass (every run ends in a sound message, nothing left alive), and its report, read here with
Python's json, must show every faulted run either failed (the message left as it was) or
delivered exactly as the unfaulted run, whose Subject is the tag the statuses call for.
"""
import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qvmail_test  # noqa: E402  (the renderer and the built qvmail)

CASES = ["clean", "infected-attachment", "several-infected", "no-subject", "attached-message", "suspicious"]


def sweep(args):
    return subprocess.run([qvmail_test.QVMAIL, "sweep"] + args, capture_output=True, timeout=600)


class SweepTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.messages = [qvmail_test.rendered().example(case) for case in CASES]
        cls.folder = qvmail_test.rendered().folder

    def test_every_call_failing_in_turn_ends_in_a_sound_message(self):
        for kind in ["error", "null", "bad_alloc", "std"]:
            for mode in ["once", "from"]:
                with self.subTest(kind=kind, mode=mode):
                    report = os.path.join(self.folder, "sweep-%s-%s.jsonl" % (kind, mode))
                    result = sweep(self.messages + ["--fault-kind", kind, "--mode", mode,
                                                    "--report", report])
                    self.assertEqual(result.returncode, 0, result.stdout.decode()[-3000:])
                    summary = result.stdout.decode().splitlines()[-1].split()
                    runs = int(summary[0])
                    lines = qvmail_test.report_lines(report)
                    self.assertEqual(len(lines), runs)
                    self.check_report(lines)

    def check_report(self, lines):
        unfaulted = {}
        for line in lines:
            if line["fault"]["call"] == 0:
                unfaulted[line["file"]] = line
                self.assertIsNone(line["error"])
                continue
            self.assertIsNone(line["problem"])
            self.assertTrue(line["faults"], "the fault fired")
            reference = unfaulted[line["file"]]
            if line["error"] is None:
                # Delivered: exactly as without a fault, whatever the plug-in reported.
                self.assertEqual((line["verdict"], line["changed"], line["new_subject"]),
                                 (reference["verdict"], reference["changed"],
                                  reference["new_subject"]), line["fault"])
            else:
                self.assertEqual(line["verdict"], "failed")
                self.assertFalse(line["changed"])
        # The plug-in's own calls were faulted too, not only the host's filling of the tree: some
        # runs got through every call entry with the fault reported by the plug-in.
        self.assertTrue(any(l["failures"] and l["error"] is None for l in lines))
        self.assertEqual(set(unfaulted), set(self.messages))
        # The unfaulted runs tag as the statuses call for, the tag composed here.
        for line in unfaulted.values():
            statuses = {o["status"] for p in line["parts"] for o in p["objects"]}
            text = ("Message is infected" if 1 in statuses else
                    "Message has a suspicious part" if statuses & {3, 8} else
                    "Message has been disinfected" if 2 in statuses else None)
            expected = None if text is None else "<%s>:<%s>" % (text, line["old_subject"] or "")
            self.assertEqual(line["new_subject"], expected, line["file"])

    def test_a_plug_in_that_ignores_the_tree_fails_the_sweep(self):
        fake = os.path.join(qvmail_test.BIN, "libqvhost_fake_plugin.so")
        if not os.path.exists(fake):
            self.skipTest("the fake plug-in is built with qvhost")
        result = sweep([self.messages[1], "--plugin", fake])
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"no failure reported", result.stdout)

    def test_a_missing_message_is_one_line_and_exit_2(self):
        missing = os.path.join(self.folder, "missing.eml")
        result = sweep([missing])
        self.assertEqual(result.returncode, 2)
        self.assertEqual(result.stderr.decode().count("\n"), 1)
        self.assertIn(missing, result.stderr.decode())


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:], verbosity=2)
