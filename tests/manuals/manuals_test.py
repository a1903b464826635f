#!/usr/bin/env python3
"""The --help of every command of qvmail and qvhost, and the manual pages help2man makes from
them, read as a person reads them: an option's line names the option and its value only (no
parser decorations such as `N:UINT in [1 - 100000]=64` or `Excludes: --no-trace`), a positional
is named once, a page is named after itself, and no paragraph is said twice over.

Environment: QV_TEST_BIN, the build's bin/ folder; QV_TEST_MAN, the folder of the build's pages
(their checks are skipped when the build made none: help2man missing).
"""
import glob
import os
import re
import subprocess
import unittest

from program_help import BIN, help_of, subcommands

MAN = os.environ.get("QV_TEST_MAN") or os.path.join(BIN, "..", "man")

# What an option parser writes into an option's line besides the option and its value's name.
LEFTOVERS = [
    (re.compile(r"^-\S*\s+[A-Z][A-Z_|]*:[A-Z{]"), "a type decoration after the value's name"),
    (re.compile(r"\bin \[[^\]]*\]"), "a range decoration"),
    (re.compile(r"^-\S*(\s+\S+)?=\S"), "a default glued to the option"),
    (re.compile(r"\b(Excludes|Needs|Env):"), "a parser's relation label"),
    (re.compile(r"\bREQUIRED\b"), "a parser's REQUIRED label"),
    (re.compile(r"\b(TEXT|UINT|INT|FLOAT|ENUM|BOOLEAN)\b"), "a parser's type name"),
]


def option_lines(text):
    """The lines of `text` that begin an option's entry, stripped."""
    return [line.strip() for line in text.splitlines() if re.match(r"^\s+-", line)]


def leftovers(text):
    found = []
    for line in option_lines(text):
        for pattern, what in LEFTOVERS:
            if pattern.search(line):
                found.append(f"{what}: {line}")
    for line in text.splitlines():
        twice = re.match(r"^\s+([A-Z][A-Z_]*) \1(\s|$)", line)
        if twice:
            found.append(f"a positional named twice: {line.strip()}")
    return found


def words(paragraph):
    return set(re.findall(r"[a-z0-9'-]+", paragraph.lower()))


def repeated_paragraphs(paragraphs):
    """Pairs of paragraphs of prose where one says again most of what the other says."""
    found = []
    for i, first in enumerate(paragraphs):
        for second in paragraphs[i + 1:]:
            a, b = words(first), words(second)
            if min(len(a), len(b)) >= 12 and len(a & b) / min(len(a), len(b)) > 0.7:
                found.append(f"{first[:60]}... / {second[:60]}...")
    return found


def page_text(path):
    done = subprocess.run(["man", "-l", path], capture_output=True, text=True, timeout=60,
                          check=True, env={**os.environ, "MANWIDTH": "2000", "MAN_KEEP_FORMATTING": ""})
    return re.sub(r".\x08", "", done.stdout)


def sections(text):
    """{heading: [paragraph, ...]} of a formatted page; paragraphs at the section's own indent."""
    result = {}
    heading = None
    for block in re.split(r"\n\s*\n", text):
        lines = block.split("\n")
        if lines and re.match(r"^[A-Z][A-Z ]+$", lines[0]):
            heading = lines[0]
            lines = lines[1:]
        body = " ".join(line.strip() for line in lines if line.strip())
        if heading and body:
            result.setdefault(heading, []).append(body)
    return result


class HelpTexts(unittest.TestCase):
    def test_every_command_lists_its_options_without_parser_leftovers(self):
        checked = 0
        for program in ("qvmail", "qvhost"):
            for command in [()] + [(name,) for name in subcommands(program)]:
                text = help_of(program, *command)
                self.assertIn("Usage:", text, (program, command))
                self.assertEqual(leftovers(text), [], (program, command))
                checked += 1
        self.assertGreater(checked, 8, "the commands were not found in the programs' --help")

    def test_the_check_finds_each_leftover(self):
        # What the parser's default formatter writes, each line a leftover the check must see.
        fixture = ("  --max-connections N:UINT in [1 - 100000]=64\n"
                   "  --max-files N=10000         files unpacked per part\n"
                   "  --trace-level N Excludes: --no-trace\n"
                   "  --fault-kind KIND:{error,null,bad_alloc,std}\n"
                   "  --name TEXT REQUIRED\n"
                   "  ADDRESS ADDRESS             the service's scan socket\n")
        for line in fixture.splitlines():
            self.assertNotEqual(leftovers(line), [], line)
        clean = ("  --max-connections N         connections at once (1 to 100000; default 64)\n"
                 "  --log stderr|syslog         where the log goes (default stderr)\n"
                 "  ADDRESS                     the service's scan socket\n")
        self.assertEqual(leftovers(clean), [])


class ManualPages(unittest.TestCase):
    def setUp(self):
        self.pages = sorted(glob.glob(os.path.join(MAN, "*.1.gz")))
        if not self.pages:
            self.skipTest(f"no manual pages in {MAN} (help2man not installed)")

    def test_each_page_is_named_after_itself_and_says_each_thing_once(self):
        for path in self.pages:
            page = os.path.basename(path)[:-len(".1.gz")]
            with self.subTest(page=page):
                text = page_text(path)
                parts = sections(text)
                self.assertTrue(parts.get("NAME", [""])[0].startswith(page + " - "), parts.get("NAME"))
                self.assertEqual(leftovers(text), [])
                # The description is prose, where help2man puts the program's own description
                # after the page's: nothing may be said again there, even in other words. Lists
                # of things alike (options, addresses) are described alike: among them only the
                # same text twice is a fault.
                self.assertEqual(repeated_paragraphs(parts.get("DESCRIPTION", [])), [])
                for heading, paragraphs in parts.items():
                    twice = sorted({p for p in paragraphs if len(p) > 40 and paragraphs.count(p) > 1})
                    self.assertEqual(twice, [], heading)

    def test_the_check_finds_a_description_said_twice(self):
        # The page's own description, then the same in other words from --help.
        said = ("qvmail status asks a running qvmail daemon, or qvmail milter on its scan socket, "
                "what it has done since it started: messages by verdict and by action, uptime")
        again = ("Ask a running qvmail daemon, or qvmail milter on its scan socket, what it has "
                 "done: messages by verdict and by action, uptime and connections in use.")
        self.assertEqual(len(repeated_paragraphs([said, again])), 1)
        self.assertEqual(repeated_paragraphs([said, "0 The status was printed."]), [])


if __name__ == "__main__":
    unittest.main()
