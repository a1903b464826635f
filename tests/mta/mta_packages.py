"""Debian's Sendmail and Exim, which conflict with the Postfix the other tests need: their
packages are downloaded once by `scripts/deps.sh mta` into a cache folder (QV_MTA_DEBS, default
/var/cache/qvmail-tests/debs) and unpacked here into a private folder with `dpkg-deb -x`, so no
package script runs and nothing is installed."""

import glob
import os
import subprocess

DEBS = os.environ.get("QV_MTA_DEBS") or "/var/cache/qvmail-tests/debs"
SENDMAIL = ("sendmail-bin", "sendmail-cf")
EXIM = ("exim4-daemon-light",)


def missing(packages):
    """Why `packages` cannot be unpacked, or None."""
    absent = [name for name in packages if not glob.glob(os.path.join(DEBS, name + "_*.deb"))]
    if absent:
        return "%s not in %s (scripts/deps.sh mta downloads them)" % (" ".join(absent), DEBS)
    return None


def unpack(packages, root):
    """Unpacks the cached .debs of `packages` into the folder `root`; returns root."""
    os.makedirs(root, exist_ok=True)
    for name in packages:
        [deb] = sorted(glob.glob(os.path.join(DEBS, name + "_*.deb")))[-1:]
        subprocess.run(["dpkg-deb", "-x", deb, root], check=True, timeout=120)
    return root
