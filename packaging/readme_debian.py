#!/usr/bin/env python3
"""Writes the package's README.Debian from packaging/README.Debian.in: each line
`@KIND NAME@` becomes the block the documents mark `<!-- KIND: NAME -->`, indented by four
blanks, so that the package's copy of a recipe is the documents' one, which the tests run.

    readme_debian.py SOURCE_DIR TEMPLATE OUTPUT

Exit 1, with one line naming the template's line, when a block is missing or marked twice.
"""
import pathlib
import re
import sys

source, template, output = (pathlib.Path(argument) for argument in sys.argv[1:4])
sys.path.insert(0, str(source / "tests" / "delivery"))
from readme_blocks import document_block  # noqa: E402

lines = []
for number, line in enumerate(template.read_text(encoding="utf-8").splitlines(), 1):
    placeholder = re.fullmatch(r"@(\w+) ([\w-]+)@", line)
    if not placeholder:
        lines.append(line)
        continue
    try:
        block = document_block(source, *placeholder.groups())
    except LookupError as error:
        sys.exit(f"{template}:{number}: {error}")
    lines += [f"    {text}" if text else "" for text in block.splitlines()]
written = output.with_name(output.name + ".new")
written.write_text("\n".join(lines) + "\n", encoding="utf-8")
written.replace(output)
