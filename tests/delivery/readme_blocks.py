"""The recipes and configuration blocks of the project's documents (README.md and docs/*.md),
exactly as a person copies them.

A block is the indented code block that follows a line `<!-- KIND: NAME -->` (blank lines before
it allowed). Its text is returned with the four-space indent removed and nothing else changed.
"""

import pathlib
import re

_MARKER = re.compile(r"^<!-- (\w+): ([\w-]+) -->$")


def documents(root: pathlib.Path) -> list:
    """The project's documents under the source folder `root`: README.md, then docs/*.md."""
    root = pathlib.Path(root)
    return [root / "README.md", *sorted((root / "docs").glob("*.md"))]


def document_block(root: pathlib.Path, kind: str, name: str) -> str:
    """Returns the block marked `<!-- kind: name -->` in whichever of the documents under `root`
    holds it; raises LookupError when none does, or when more than one does."""
    found = [(path, block) for path in documents(root)
             for block in _blocks(path, kind, name)]
    if not found:
        raise LookupError(f"{root}: no document has a block marked <!-- {kind}: {name} -->")
    if len(found) > 1:
        raise LookupError(f"<!-- {kind}: {name} --> marks more than one block: "
                          + ", ".join(str(path) for path, _ in found))
    return found[0][1]


def markers(path: pathlib.Path) -> list:
    """Every (kind, name) marked in the document `path`, in order."""
    return [match.groups() for line in path.read_text(encoding="utf-8").splitlines()
            for match in [_MARKER.match(line)] if match]


def _blocks(path: pathlib.Path, kind: str, name: str):
    lines = path.read_text(encoding="utf-8").splitlines()
    for index, line in enumerate(lines):
        match = _MARKER.match(line)
        if match and match.groups() == (kind, name):
            yield _indented_block(lines[index + 1:], f"{path}:{index + 1}")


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
