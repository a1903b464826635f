"""What the tests of qvmail under a private mail server share: the helper folders of the milter
and delivery tests on the import path (importing this module puts them there), the documents, and
a TestCase base whose setUpClass makes the work folder, renders the example messages that go by
SMTP and starts a PrivateHost, all undone when the class's tests are done."""

import os
import pathlib
import shutil
import sys
import unittest

HERE = pathlib.Path(__file__).resolve().parent
sys.path[:0] = [str(HERE.parent / "milter"), str(HERE.parent / "delivery")]

import mta_packages  # noqa: E402
import qvmail_runs  # noqa: E402
from private_host import PrivateHost, make_work_folder, namespaces_available  # noqa: E402
from qvmail_runs import smtp_samples  # noqa: E402

DOCS_ROOT = HERE.parents[1]
VERDICT_FIELD = "X-Qvmail-Verdict"
# The example the failure cases send.
CASE = "infected-attachment.eml"


def skip_reason(packages):
    """Why a test of a private server from `packages` cannot run here (no root or namespaces,
    the packages not downloaded, qvmail not built), or None."""
    return (namespaces_available() or mta_packages.missing(packages)
            or qvmail_runs.qvmail_missing())


class PrivateServerCase(unittest.TestCase):
    """setUpClass gives `work` (a new folder), `samples` (the examples that go by SMTP, {file
    name: bytes}) and `host`, a started PrivateHost with the class's `passwd_lines`,
    `group_lines` and `binds` ({path inside: a folder name}, each folder made empty in `work`).
    The host is stopped and `work` removed when the class's tests are done."""

    work_prefix = "qv-mta-"
    passwd_lines = ()
    group_lines = ()
    binds = {}

    @classmethod
    def setUpClass(cls):
        cls.work = make_work_folder(cls.work_prefix)
        cls.addClassCleanup(shutil.rmtree, cls.work, ignore_errors=True)
        cls.samples = smtp_samples(os.path.join(cls.work, "samples"))
        binds = {}
        for inside, name in cls.binds.items():
            binds[inside] = os.path.join(cls.work, name)
            os.makedirs(binds[inside])
        cls.host = PrivateHost(os.path.join(cls.work, "ns"), cls.passwd_lines, cls.group_lines,
                               binds=binds)
        os.makedirs(cls.host.work)
        cls.host.start()
        cls.addClassCleanup(cls.host.stop)
