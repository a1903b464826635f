"""The built programs, staged where another user may run them.

A test that runs a built program as another user (a service's `--user`, a delivery agent's mail
user, a mail server's delivering user) runs it from the one staged copy this module makes: the
checkout may sit in a folder only its owner may enter (a home folder, a CI's private temporary
folder), and the build's files may have been made under a strict umask.

`staged_bin()` copies, once per test process, the build's bin/ folder's programs `qvmail` and
`qvhost` with the libraries and plug-ins beside them, and share/qvmail (the test signatures), laid
out as the build has them, into a new folder outside the checkout that every user may enter and
read. The copy is removed when the process ends.
"""

import atexit
import os
import pathlib
import shutil
import tempfile

from milter_process import test_bin

_PROGRAMS = ("qvmail", "qvhost")
_staged = None


def staged_bin() -> pathlib.Path:
    """The staged bin/ folder; made on the first call."""
    global _staged
    if _staged is None:
        built = pathlib.Path(test_bin("qvmail")).resolve().parent
        root = pathlib.Path(tempfile.mkdtemp(prefix="qv-staged-"))
        atexit.register(shutil.rmtree, root, ignore_errors=True)
        (root / "bin").mkdir()
        for path in [*(built / name for name in _PROGRAMS), *built.glob("lib*.so*")]:
            if path.exists() or path.is_symlink():
                shutil.copy2(path, root / "bin" / path.name, follow_symlinks=False)
        share = built.parent / "share" / "qvmail"
        if share.is_dir():
            shutil.copytree(share, root / "share" / "qvmail", symlinks=True)
        for folder, subfolders, files in os.walk(root):
            os.chmod(folder, 0o755)
            for name in files:
                path = pathlib.Path(folder) / name
                if not path.is_symlink():
                    os.chmod(path, 0o755 if os.access(path, os.X_OK) else 0o644)
        _staged = root / "bin"
    return _staged


def staged(name: str) -> str:
    """The staged copy of the built program `name`."""
    return str(staged_bin() / name)
