"""Reads what a delivery agent left in a maildir: the raw bytes of every message, by folder.

The inbox is the folder named "" (the maildir's own new/ and cur/); a Maildir++ subfolder such
as `.Infected` is named without its dot ("Infected").
"""

import pathlib


def make_maildir(path: pathlib.Path) -> None:
    """Creates the maildir's tmp/, new/ and cur/ (and the folder itself) when missing."""
    for sub in ("tmp", "new", "cur"):
        (path / sub).mkdir(parents=True, exist_ok=True)


def delivered(maildir: pathlib.Path) -> dict:
    """Returns {folder: [message bytes, ...]} for every folder that holds at least one message."""
    folders = {"": maildir}
    if maildir.is_dir():
        for entry in sorted(maildir.iterdir()):
            if entry.name.startswith(".") and (entry / "new").is_dir():
                folders[entry.name[1:]] = entry
    found = {}
    for name, folder in folders.items():
        messages = [path.read_bytes()
                    for sub in ("new", "cur") if (folder / sub).is_dir()
                    for path in sorted((folder / sub).iterdir()) if path.is_file()]
        if messages:
            found[name] = messages
    return found
