#!/usr/bin/env python3
"""The forms of attacker_forms.py through `qvmail scan` and the outside readers of
readings_test.py (the engine's own reading, Python's email under both policies, munpack and
ripmime): a form any reader finds the test file in must not come out clean; it is infected, or
suspicious for not having been scanned fully. A form no reader finds is listed, not judged.

    tests/readings/attacker_test.py -v          # the check
    tests/readings/attacker_test.py table       # each form's outcome for each reader
"""
import json
import os
import subprocess
import sys
import tempfile
import shutil
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import attacker_forms  # noqa: E402
import readings_test  # noqa: E402


def outcomes(folder):
    """For each form: which outside readers find the test file, and qvmail's report line."""
    inbox, extracts, clients = (os.path.join(folder, n) for n in ("in", "python", "clients"))
    os.makedirs(inbox)
    paths = []
    for name, make in attacker_forms.FORMS.items():
        data = make()
        path = os.path.join(inbox, name + ".eml")
        with open(path, "wb") as out:
            out.write(data)
        paths.append(path)
        os.makedirs(os.path.join(extracts, name))
        for i, extract in enumerate(readings_test.python_extracts(data)):
            with open(os.path.join(extracts, name, "%d" % i), "wb") as out:
                out.write(extract)
        readings_test.unpack_as_clients(path, os.path.join(clients, name))
    found = {name: set() for name in attacker_forms.FORMS}
    for reader, where in (("engine", inbox), ("python", extracts), ("clients", clients)):
        for path in readings_test.clamscan(where):
            name = os.path.relpath(path, where).split(os.sep)[0]
            found[name[:-4] if reader == "engine" else name].add(reader)
    report = os.path.join(folder, "report.jsonl")
    result = subprocess.run([readings_test.QVMAIL, "scan", "--output-dir",
                             os.path.join(folder, "out"), "--report", report] + paths,
                            capture_output=True, text=True)
    if result.returncode != 0:
        raise AssertionError("qvmail scan failed: %s" % result.stderr)
    with open(report) as lines:
        lines = {os.path.basename(l["file"])[:-4]: l for l in map(json.loads, lines)}
    return found, lines


class AttackerFormsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="qvmail-attacker-")
        cls.found, cls.report = outcomes(cls.folder)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def test_no_form_a_reader_reads_is_called_clean(self):
        for name, readers in self.found.items():
            if not readers:
                continue
            with self.subTest(form=name):
                line = self.report[name]
                self.assertIn(line["verdict"], ("infected", "suspicious"),
                              "%s: found by %s, qvmail says %s" % (name, sorted(readers), line["verdict"]))


def table():
    folder = tempfile.mkdtemp(prefix="qvmail-attacker-")
    try:
        found, report = outcomes(folder)
        print("| form | engine | python | munpack/ripmime | qvmail |\n|---|---|---|---|---|")
        for name, readers in found.items():
            marks = ["found" if r in readers else "-" for r in ("engine", "python", "clients")]
            print("| %s | %s | %s |" % (name, " | ".join(marks), report[name]["verdict"]))
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    if sys.argv[1:] == ["table"]:
        table()
    else:
        unittest.main()
