"""A small file system of its own for a test's temporary folder (a tmpfs of a few MiB mounted
on a folder of the test; needs root), which the test can fill to the last byte and free again.
Always unmounted by the test that mounted it."""

import errno
import os
import subprocess


def mount_small_disk(folder, size="4m"):
    """Mounts a tmpfs of `size` on `folder` (made if missing). Returns None, or why it could not
    (not root, no mount)."""
    if os.geteuid() != 0:
        return "a small tmpfs needs root"
    os.makedirs(folder, exist_ok=True)
    result = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%s,mode=1777" % size, "tmpfs",
                             folder], stdin=subprocess.DEVNULL, capture_output=True, check=False)
    if result.returncode != 0:
        return "cannot mount a tmpfs: " + result.stderr.decode(errors="replace").strip()
    return None


def unmount_small_disk(folder):
    subprocess.run(["umount", "-l", folder], stdin=subprocess.DEVNULL, capture_output=True,
                   check=False)


def fill(folder):
    """Writes one file into `folder` until its file system has no byte left; returns its path.
    (Further files may still be made: a full disk refuses data, not names.)"""
    path = os.path.join(folder, "filler")
    block = b"\0" * 65536
    with open(path, "wb", buffering=0) as f:
        while True:
            try:
                f.write(block)
            except OSError as error:
                if error.errno != errno.ENOSPC:
                    raise
                break
        # The last partial block, byte by byte, until nothing more goes in.
        while True:
            try:
                if f.write(b"\0") != 1:
                    break
            except OSError as error:
                if error.errno != errno.ENOSPC:
                    raise
                break
    stat = os.statvfs(folder)
    if stat.f_bavail != 0:
        raise AssertionError("%s still has %d blocks free" % (folder, stat.f_bavail))
    return path
