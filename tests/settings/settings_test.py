#!/usr/bin/env python3
"""The table of settings (qvmail/settings_table.cpp, read as `qvmail_settings json`) against
everything made from it: each command's --help lists exactly the settings the table gives it,
each with the table's help and default; qvmail.conf(5) lists each setting once; the checked-in
docs/settings.md and packaging/qvmail.conf.in are what the table makes (regenerate them with
`cmake --build --preset debug --target documents`); and the package's qvmail.conf is
read cleanly by each command.

Environment: QV_TEST_BIN, the build's bin/ folder; QV_TEST_MAN, the build's manual pages;
QV_SOURCE_DIR, the source tree.
"""
import gzip
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

BIN = os.environ.get("QV_TEST_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "debug", "bin")
MAN = os.environ.get("QV_TEST_MAN") or os.path.join(BIN, "..", "man")
SOURCE = os.environ.get("QV_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..")
COMMANDS = ("scan", "milter", "daemon")
# The options of these commands that are no settings.
NOT_SETTINGS = {"--help", "--version", "--config"}
DEFAULT = re.compile(r"\(default:? ([^()]*(?:\([^()]*\)[^()]*)*)\)")


def run(*args, check=True):
    return subprocess.run(list(args), capture_output=True, text=True, timeout=60, check=check)


def tool(*args):
    return run(os.path.join(BIN, "qvmail_settings"), *args).stdout


def table():
    return json.loads(tool("json"))


def options_in_help(command):
    """{option: the text after its name on its lines} of `qvmail COMMAND --help`."""
    text = run(os.path.join(BIN, "qvmail"), command, "--help").stdout
    found = {}
    current = None
    for line in text.splitlines():
        start = re.match(r"^  (?:-h,)?(--[a-z0-9-]+)(.*)$", line)
        if start:
            current = start.group(1)
            if current in found:
                found[current] += "\n(listed twice)"
            found.setdefault(current, start.group(2).strip())
        elif current and re.match(r"^\s{10,}\S", line):
            found[current] += "\n" + line.strip()
        else:
            current = None
    return found


def description(shown, value_type):
    """What an option's lines say after its value's name."""
    if value_type and shown.startswith(value_type):
        shown = shown[len(value_type):]
        if shown.startswith(" ..."):
            shown = shown[len(" ..."):]
    return " ".join(shown.split())


class HelpTest(unittest.TestCase):
    def test_each_command_lists_the_settings_the_table_gives_it_with_its_text_and_default(self):
        settings = table()
        for command in COMMANDS:
            shown = options_in_help(command)
            taken = {"--" + s["name"]: s["commands"][command] for s in settings
                     if command in s["commands"]}
            with self.subTest(command=command):
                self.assertEqual(set(shown) - NOT_SETTINGS, set(taken),
                                 "options in --help that the table does not give, or missing")
            for option, expected in taken.items():
                with self.subTest(command=command, option=option):
                    self.assertNotIn("(listed twice)", shown.get(option, ""))
                    said = description(shown.get(option, ""), expected["type"])
                    self.assertTrue(said.startswith(expected["help"]), said)
                    wanted = [expected["default"]] if expected["default"] else []
                    # The formatter adds its notes (a range, an exclusion) after a "; ".
                    found = [text.split("; ")[0] for text in DEFAULT.findall(said)]
                    self.assertEqual(found, wanted, said)

    def test_no_text_of_the_table_writes_a_default_itself(self):
        for setting in table():
            texts = [setting["help"], setting["manual"]]
            texts += [c["help"] for c in setting["commands"].values()]
            for text in texts:
                with self.subTest(setting=setting["name"]):
                    self.assertNotRegex(text, r"\(default\b")


class DocumentsTest(unittest.TestCase):
    def test_the_conf_manual_page_lists_each_setting_once(self):
        path = os.path.join(MAN, "qvmail.conf.5.gz")
        if os.path.exists(path):
            with gzip.open(path, "rt", encoding="utf-8") as page:
                text = page.read()
        else:
            text = tool("manual", "0")
        entries = re.findall(r'^\.BI "([^"]*) = "', text, re.M)
        names = [entry.replace("\\-", "-") for entry in entries]
        self.assertEqual(sorted(names), sorted(s["name"] for s in table()))
        self.assertEqual(len(names), len(set(names)))

    def test_the_checked_in_documents_are_what_the_table_makes(self):
        for made, path in [(tool("markdown"), "docs/settings.md"),
                           (tool("conf"), "packaging/qvmail.conf.in")]:
            with self.subTest(path), open(os.path.join(SOURCE, path), encoding="utf-8") as file:
                self.assertEqual(file.read(), made,
                                 f"{path} is not what the table makes: run cmake --build "
                                 "--preset debug --target documents")

    def test_the_package_conf_is_read_cleanly_by_each_command(self):
        conf = tool("conf").replace("@CMAKE_INSTALL_FULL_LIBDIR@", "/usr/lib").replace(
            "@QV_PLUGIN_FILE@", "libsubject_plugin.so")
        folder = tempfile.mkdtemp(prefix="qv-settings-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        good = os.path.join(folder, "qvmail.conf")
        bad = os.path.join(folder, "bad.conf")
        with open(good, "w", encoding="utf-8") as out:
            out.write(conf)
        # The same file with a setting of the milter's in the daemon's section: refused.
        with open(bad, "w", encoding="utf-8") as out:
            out.write(conf.replace("[daemon]\n", "[daemon]\nskip-rules = /x\n"))
        line = conf.split("\n").index("[daemon]") + 2
        for command in COMMANDS:
            with self.subTest(command):
                done = run(os.path.join(BIN, "qvmail"), command, "--config", good, "--version",
                           check=False)
                self.assertEqual(done.returncode, 0, done.stderr)
        done = run(os.path.join(BIN, "qvmail"), "daemon", "--config", bad, "--version", check=False)
        self.assertEqual(done.returncode, 2)
        self.assertIn(f"{bad}:{line}: unknown setting \"skip-rules\" for daemon", done.stderr)


if __name__ == "__main__":
    unittest.main()
