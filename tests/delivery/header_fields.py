"""Byte-level views of a raw message's header, independent of qvmail's own code.

Used to show that a delivered message equals the original except for named header fields.
"""

import re


def _header_end(raw: bytes) -> int:
    match = re.search(rb"\r?\n\r?\n", raw)
    return match.end() if match else len(raw)


def without_fields(raw: bytes, names: list) -> bytes:
    """Returns raw with every header field whose name is in names (any case) removed, together
    with its continuation lines; the body and every other byte are kept."""
    wanted = {name.lower().encode("ascii") for name in names}
    end = _header_end(raw)
    kept = []
    dropping = False
    for line in raw[:end].splitlines(keepends=True):
        if line[:1] in (b" ", b"\t"):
            if not dropping:
                kept.append(line)
            continue
        name = line.split(b":", 1)[0].strip().lower() if b":" in line else None
        dropping = name in wanted
        if not dropping:
            kept.append(line)
    return b"".join(kept) + raw[end:]
