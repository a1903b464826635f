"""The recipes and configuration blocks of the project's README, exactly as a person copies them.

A block is the indented code block that follows a line `<!-- KIND: NAME -->` (blank lines before
it allowed). Its text is returned with the four-space indent removed and nothing else changed.
"""

import pathlib
import re

_MARKER = re.compile(r"^<!-- (\w+): ([\w-]+) -->$")


def readme_block(readme: pathlib.Path, kind: str, name: str) -> str:
    """Returns the block marked `<!-- kind: name -->`; raises LookupError when there is none."""
    lines = readme.read_text(encoding="utf-8").splitlines()
    for index, line in enumerate(lines):
        match = _MARKER.match(line)
        if match and match.groups() == (kind, name):
            return _indented_block(lines[index + 1:], f"{readme}:{index + 1}")
    raise LookupError(f"{readme}: no block marked <!-- {kind}: {name} -->")


def _indented_block(lines: list, where: str) -> str:
    while lines and not lines[0].strip():
        lines = lines[1:]
    block = []
    for line in lines:
        if line.startswith("    "):
            block.append(line[4:])
        elif not line.strip():
            block.append("")
        else:
            break
    while block and not block[-1]:
        block.pop()
    if not block:
        raise LookupError(f"{where}: the marker is not followed by an indented block")
    return "\n".join(block) + "\n"
