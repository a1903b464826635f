"""The programs' --help texts as the tests of the documents and the manuals read them.

Environment: QV_TEST_BIN, the build's bin/ folder (default: build/debug/bin of the tree)."""
import os
import re
import subprocess

BIN = os.environ.get("QV_TEST_BIN") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "build", "debug", "bin")


def help_of(program, *command):
    """What `program [command...] --help` writes, standard output and error together."""
    done = subprocess.run([os.path.join(BIN, program), *command, "--help"], capture_output=True,
                          text=True, timeout=60, check=False)
    return done.stdout + done.stderr


def subcommands(program):
    """The commands a program's --help lists under its subcommand headings."""
    names = []
    in_list = False
    for line in help_of(program).splitlines():
        if line.endswith(":") and not line.startswith(" "):
            in_list = line.startswith("Subcommands") or line.startswith("Testing")
            continue
        word = re.match(r"^  ([a-z][a-z-]*)\b", line)
        if in_list and word:
            names.append(word.group(1))
    return names
