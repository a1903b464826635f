"""The benchmark corpus (bench/mail/corpus.py) and its helpers: the same seed writes the same
bytes; what the manifest calls infected, and nothing else, is found infected by qvmail and by
qvmail_engine_limit over the parts qvmail_dump_parts writes; the corpus has the variety the
benchmark promises (both line endings, non-ASCII subjects, every place of the test virus)."""

import collections
import email
import email.policy
import json
import os
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.environ.get("QVMAIL_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..")
BIN = os.environ.get("QVMAIL_BIN") or os.path.join(SOURCE, "build", "debug", "bin")
CORPUS = os.path.join(SOURCE, "bench", "mail", "corpus.py")
SIGNATURES = os.path.join(BIN, "..", "share", "qvmail", "test-signatures")
COUNT = 120
LARGEST = 64 << 10


def write_corpus(folder, seed, count=COUNT):
    subprocess.run([sys.executable, CORPUS, "--count", str(count), "--seed", str(seed),
                    "--largest", str(LARGEST), "--into", folder], check=True)
    with open(os.path.join(folder, "manifest.json")) as f:
        return json.load(f)["messages"]


def contents(folder):
    result = {}
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as f:
            result[name] = f.read()
    return result


class CorpusTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.temp = tempfile.TemporaryDirectory()
        cls.folder = os.path.join(cls.temp.name, "corpus")
        cls.manifest = write_corpus(cls.folder, seed=1)
        cls.files = [os.path.join(cls.folder, m["file"]) for m in cls.manifest]
        cls.infected = {m["file"] for m in cls.manifest if m["infected"]}

    @classmethod
    def tearDownClass(cls):
        cls.temp.cleanup()

    def test_same_seed_same_bytes_other_seed_other_bytes(self):
        again = os.path.join(self.temp.name, "again")
        write_corpus(again, seed=1)
        self.assertEqual(contents(self.folder), contents(again))
        other = os.path.join(self.temp.name, "other")
        write_corpus(other, seed=2, count=5)
        self.assertNotEqual(contents(self.folder)["msg-00001.eml"], contents(other)["msg-00001.eml"])

    def test_variety(self):
        self.assertEqual({"crlf", "lf"}, {m["ending"] for m in self.manifest})
        self.assertEqual({"plain", "quoted-printable", "zipped", "nested-zip", "attached-message"},
                         {m["place"] for m in self.manifest if m["infected"]})
        subjects = []
        for path in self.files:
            with open(path, "rb") as f:
                message = email.message_from_binary_file(f, policy=email.policy.default)
            self.assertEqual([], message.defects, path)
            subjects.append(str(message["subject"]))
        self.assertTrue(any(not s.isascii() for s in subjects))
        for path, m in zip(self.files, self.manifest):
            with open(path, "rb") as f:
                raw = f.read()
            self.assertEqual(m["size"], len(raw))
            self.assertEqual(m["ending"] == "crlf", raw.count(b"\r\n") == raw.count(b"\n"), path)

    def test_qvmail_finds_exactly_the_infected_messages(self):
        report = os.path.join(self.temp.name, "report.json")
        out = os.path.join(self.temp.name, "scanned")
        subprocess.run([os.path.join(BIN, "qvmail"), "scan", "--database", SIGNATURES,
                        "--output-dir", out, "--report", report, *self.files],
                       check=True, stderr=subprocess.DEVNULL)
        verdicts = {}
        with open(report) as f:
            for line in f:
                record = json.loads(line)
                verdicts[os.path.basename(record["file"])] = record["verdict"]
        self.assertEqual(len(self.files), len(verdicts))
        self.assertEqual(self.infected, {name for name, v in verdicts.items() if v == "infected"})
        self.assertEqual({"clean", "infected"}, set(verdicts.values()))

    def test_engine_limit_scans_the_same_parts(self):
        parts = os.path.join(self.temp.name, "parts")
        subprocess.run([os.path.join(BIN, "qvmail_dump_parts"), parts, *self.files], check=True)
        out = subprocess.run([os.path.join(BIN, "qvmail_engine_limit"), parts, "--database",
                              SIGNATURES], check=True, capture_output=True, text=True)
        figures = json.loads(out.stdout)
        self.assertEqual(len(self.files), figures["messages"])
        self.assertEqual(len(self.infected), figures["infected_messages"])
        with open(os.path.join(parts, "index.tsv")) as f:
            per_message = collections.Counter(line.split("\t")[0] for line in f)
        self.assertEqual(figures["parts"], sum(per_message.values()))

    def test_helpers_refuse_bad_input_in_one_line(self):
        cases = [
            ([os.path.join(BIN, "qvmail_dump_parts"), self.folder, self.files[0]], "cannot create"),
            ([os.path.join(BIN, "qvmail_engine_limit"), os.path.join(self.temp.name, "none")],
             "index.tsv"),
            ([os.path.join(BIN, "qvmail_engine_limit"), "--load-only", "--database",
              os.path.join(self.temp.name, "none.ndb")], "none.ndb"),
            ([sys.executable, CORPUS, "--count", "0", "--into", os.path.join(self.temp.name, "z")],
             "--count"),
            ([sys.executable, CORPUS, "--count", "1", "--into", self.folder], "not empty"),
        ]
        for argv, named in cases:
            with self.subTest(argv=argv[1:]):
                result = subprocess.run(argv, capture_output=True, text=True)
                self.assertNotEqual(0, result.returncode)
                self.assertEqual(1, len(result.stderr.strip().splitlines()), result.stderr)
                self.assertIn(named, result.stderr)


if __name__ == "__main__":
    unittest.main()
