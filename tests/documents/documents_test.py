#!/usr/bin/env python3
"""The project's documents (README.md, docs/*.md) checked against the tree and the programs:

- every command of qvmail and qvhost is shown on a command line or in a table of commands;
- every relative link (and bench/RESULTS.md's) names a file that exists, and every #anchor a heading of its target;
- every `--option` a document shows in code as one of qvmail's or qvhost's exists in the --help
  of one of their commands;
- (the scan protocol's document is checked against the code by daemon.ProtocolDocument and
  daemon.Document, tests/daemon/);
- every block marked as a recipe a test runs is named by some test or script;
- every command line of the README's quick starts is a line of the full documents, so a quick
  start cannot drift from the recipes the tests run;
- the package's README.Debian is written from the documents' Postfix recipe, holding no copy of
  its own.

Environment: QV_TEST_BIN, the build's bin/ folder.
"""
import os
import pathlib
import re
import subprocess
import tempfile
import sys
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "delivery"))
from readme_blocks import document_block, documents, markers  # noqa: E402
sys.path.insert(0, str(ROOT / "tests" / "manuals"))
from program_help import help_of, subcommands  # noqa: E402


_LINK = re.compile(r"!?\[[^\]]*\]\(([^)\s]+)\)")
_HEADING = re.compile(r"^#{1,6} (.*)$")
_FENCE_OR_INDENT = re.compile(r"^(    |\t)")
_OPTION = re.compile(r"(?<![\w-])--[a-z][a-z0-9-]*[a-z0-9]")
# Programs other than ours whose options a document shows in code.
_OTHER_PROGRAMS = {"cmake", "ctest", "clamscan", "clamdscan", "clamd", "clamav-milter", "cpack",
                   "git", "apt-get", "dpkg", "sendmail", "postconf", "postfix", "sieve-test",
                   "doveadm", "exim", "exim4", "procmail", "maildrop", "python3", "valgrind",
                   "wine", "adduser", "install", "sed", "systemctl", "socat", "help2man",
                   "freshclam", "strace", "unshare", "lintian", "perf", "journalctl", "runuser", "sudo", "sh", "bash",
                   "swaks", "grep"}


def slug(heading: str) -> str:
    """The anchor a Markdown renderer gives `heading`: lower case, punctuation but - and _
    dropped, spaces as hyphens."""
    text = re.sub(r"[^\w\- ]", "", heading.strip().lower())
    return text.replace(" ", "-")


def anchors(path: pathlib.Path) -> set:
    """The anchors of a document's headings, a repeated heading's as `-1`, `-2`, ..."""
    seen = {}
    found = set()
    for line in path.read_text(encoding="utf-8").splitlines():
        match = _HEADING.match(line)
        if match:
            base = slug(match.group(1))
            count = seen.get(base, 0)
            found.add(base if count == 0 else f"{base}-{count}")
            seen[base] = count + 1
    return found


def paragraphs(path: pathlib.Path):
    """(number of its first line, text) for each paragraph outside indented code blocks, its
    lines joined by blanks, so that a link broken over two lines is whole."""
    start, lines = 0, []
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        if line.strip() and not _FENCE_OR_INDENT.match(line):
            start = start or number
            lines.append(line.strip())
        elif lines:
            yield start, " ".join(lines)
            start, lines = 0, []
    if lines:
        yield start, " ".join(lines)


def broken_links(path: pathlib.Path, root: pathlib.Path = ROOT) -> list:
    """What is wrong with each relative link of `path`, named as `root` relative."""
    broken = []
    for number, text in paragraphs(path):
        for target in _LINK.findall(text):
            if re.match(r"^[a-z]+:", target):
                continue
            file_part, _, anchor = target.partition("#")
            resolved = (path.parent / file_part).resolve() if file_part else path
            where = f"{path.relative_to(root)}:{number}: {target}"
            if not resolved.exists():
                broken.append(f"{where}: no such file")
            elif anchor and resolved.suffix == ".md" and anchor not in anchors(resolved):
                broken.append(f"{where}: no heading with that anchor")
    return broken


def code_pieces(path: pathlib.Path):
    """(number, text) for each inline code span and each line of an indented code block."""
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        if _FENCE_OR_INDENT.match(line):
            yield number, line.strip()
        else:
            for span in re.findall(r"`([^`]+)`", line):
                yield number, span


def names_other_program(piece: str) -> bool:
    words = [word for word in re.split(r"[\s|;&(]+", piece) if word and "=" not in word]
    for word in words:
        name = word.rsplit("/", 1)[-1]
        if name in ("qvmail", "qvhost"):
            return False
        if name in _OTHER_PROGRAMS or word.startswith("scripts/") or word.endswith(".py") \
                or word.endswith(".sh") or word.startswith("bench/") or "_" in name:
            return True
    return False


def known_options() -> set:
    texts = []
    for program in ("qvmail", "qvhost"):
        texts.append(help_of(program))
        texts += [help_of(program, command) for command in subcommands(program)]
    return {option for text in texts for option in _OPTION.findall(text)}


def quick_start_lines(readme: pathlib.Path) -> list:
    """(number, line) of each command line in the README's quick starts."""
    found, inside = [], False
    for number, line in enumerate(readme.read_text(encoding="utf-8").splitlines(), 1):
        heading = _HEADING.match(line)
        if heading:
            inside = heading.group(1).startswith("Quick start")
        elif inside and line.startswith("    ") and line.strip():
            found.append((number, line[4:].rstrip()))
    return found


def _without_comment(line: str) -> str:
    return re.sub(r"\s+# .*$", "", line).rstrip()


class Documents(unittest.TestCase):
    def test_there_are_documents_besides_the_readme(self):
        self.assertGreater(len(documents(ROOT)), 1)

    def test_every_relative_link_resolves(self):
        linked = [*documents(ROOT), ROOT / "bench" / "RESULTS.md"]
        broken = [entry for path in linked for entry in broken_links(path)]
        self.assertEqual(broken, [])

    def test_every_option_shown_for_qvmail_or_qvhost_exists(self):
        known = known_options()
        self.assertIn("--max-message-size", known)  # the help texts were read at all
        unknown = []
        for path in documents(ROOT):
            for number, piece in code_pieces(path):
                if names_other_program(piece):
                    continue
                unknown += [f"{path.relative_to(ROOT)}:{number}: {option}"
                            for option in _OPTION.findall(piece) if option not in known]
        self.assertEqual(unknown, [])

    def test_the_quick_starts_are_lines_of_the_documents(self):
        readme, *others = documents(ROOT)
        written = {_without_comment(line[4:]) for path in others
                   for line in path.read_text(encoding="utf-8").splitlines()
                   if line.startswith("    ")}
        lines = quick_start_lines(readme)
        self.assertGreater(len(lines), 10)
        missing = [f"README.md:{number}: {line}" for number, line in lines
                   if _without_comment(line) not in written]
        self.assertEqual(missing, [])


def block_users() -> str:
    """The text of the tests and scripts that may read a marked block."""
    paths = [*(ROOT / "tests").rglob("*.py"), *(ROOT / "scripts").glob("*.sh")]
    return "\n".join(path.read_text(encoding="utf-8") for path in paths
                     if "documents" not in path.parts)


def unused_markers(documents_list, users: str) -> list:
    """The marked blocks no test names: by `"kind"` and `"name"`, or a name made of a named
    agent and a named suffix (`"procmail"` and `"-reject"`)."""
    unused = []
    for path in documents_list:
        for kind, name in markers(path):
            base, _, suffix = name.rpartition("-")
            named = f'"{name}"' in users or (
                base and f'"{base}"' in users and f'"-{suffix}"' in users)
            if f'"{kind}"' not in users or not named:
                unused.append(f"{path.name}: <!-- {kind}: {name} -->")
    return unused


class Recipes(unittest.TestCase):
    def test_every_marked_block_is_named_by_a_test(self):
        self.assertEqual(unused_markers(documents(ROOT), block_users()), [])

    def test_an_unnamed_block_is_found(self):
        with tempfile.TemporaryDirectory(dir=ROOT / "build") as folder:
            document = pathlib.Path(folder) / "a.md"
            document.write_text("<!-- recipe: procmail-reject -->\n\n    x\n\n"
                                "<!-- recipe: procmail-later -->\n\n    y\n\n"
                                "<!-- config: procmail -->\n\n    z\n")
            users = 'block("recipe", agent + "-reject") for agent in ("procmail",)'
            self.assertEqual(unused_markers([document], users),
                             ["a.md: <!-- recipe: procmail-later -->",
                              "a.md: <!-- config: procmail -->"])


class ReadmeDebian(unittest.TestCase):
    def test_the_package_readme_is_written_from_the_recipes(self):
        """packaging/readme_debian.py, as the package's build runs it: every placeholder of
        README.Debian.in is a marked block of the documents, copied indented; the template holds
        no line of those blocks in code of its own."""
        template = ROOT / "packaging" / "README.Debian.in"
        with tempfile.TemporaryDirectory(dir=ROOT / "build") as folder:
            output = pathlib.Path(folder) / "README.Debian"
            subprocess.run([sys.executable, str(ROOT / "packaging" / "readme_debian.py"),
                            str(ROOT), str(template), str(output)], check=True, timeout=60)
            written = output.read_text(encoding="utf-8")
        for kind, name in [("recipe", "postfix-chroot"), ("config", "postfix-chroot")]:
            block = document_block(ROOT, kind, name)
            self.assertIn("".join(f"    {line}\n" for line in block.splitlines()), written)
            own = {line.strip() for line in template.read_text(encoding="utf-8").splitlines()
                   if line.startswith("    ")}
            copied = [line for line in block.splitlines() if line.strip() in own]
            self.assertEqual(copied, [], "README.Debian.in holds its own copy")


class Commands(unittest.TestCase):
    def test_every_command_is_shown(self):
        """On a command line (`qvmail scan ...`) or as a row of a table of the program's
        commands (`| \`run TREE ...\` |`)."""
        lines = [line for path in documents(ROOT)
                 for line in path.read_text(encoding="utf-8").splitlines()]
        shown = {tuple(line.split()[:2]) for line in lines if line.startswith("    ")}
        rows = {match.group(1) for line in lines
                for match in [re.match(r"^\| `([a-z][a-z-]*)[ `]", line)] if match}
        missing = [f"{program} {command}" for program in ("qvmail", "qvhost")
                   for command in subcommands(program)
                   if (program, command) not in shown and command not in rows]
        self.assertEqual(missing, [])


class Checker(unittest.TestCase):
    """The checks themselves on small documents, so that a pass above means something."""

    def test_anchors_and_links(self):
        with tempfile.TemporaryDirectory(dir=ROOT / "build") as folder:
            base = pathlib.Path(folder)
            (base / "a.md").write_text("# Title\n\n## The `qvmail check` command\n\n## Title\n\n"
                                       "[ok](b.md#debians-smtpd) [ok](#title-1) "
                                       "[ok](#the-qvmail-check-command) [bad](#nothing) "
                                       "[bad](c.md) [ok](https://example.org/x) [bad over\n"
                                       "two lines](#none)\n"
                                       "    [not a link](c.md)\n")
            (base / "b.md").write_text("## Debian's smtpd\n")
            self.assertEqual(broken_links(base / "a.md", base),
                             ["a.md:7: #nothing: no heading with that anchor",
                              "a.md:7: c.md: no such file",
                              "a.md:7: #none: no heading with that anchor"])

    def test_which_code_names_another_program(self):
        for piece, other in [("qvmail scan --jobs 8", False), ("--tmpdir", False),
                             ("clamdscan --fdpass -", True), ("scripts/bench.sh --smoke", True),
                             ("/usr/bin/qvmail milter --socket unix:/x", False),
                             ("cmake --preset debug", True)]:
            with self.subTest(piece=piece):
                self.assertEqual(names_other_program(piece), other)


if __name__ == "__main__":
    unittest.main()
