#!/usr/bin/env python3
"""Sends mail through the installed qvmail milter as the milter tests do: a private Postfix
instance (tests/milter/postfix_instance.py) on 127.0.0.1 whose scan listener uses the milter's
socket; an infected and a clean message by SMTP, each delivered once, the infected one with its
subject tagged and the clean one unchanged.

    package_mail.py SOCKET     (unix:/run/qvmail/milter.sock)
    package_mail.py --chroot ROOT --main-cf FILE

With --chroot, the instance lives in the folder ROOT (its queue folder ROOT/queue, where the
milter's socket already is) with its scan listener's smtpd chrooted there, and the main.cf lines
of FILE (which name the milter as the chrooted smtpd sees it) appended to its own.

Exits 0 when both arrived as they should, 1 otherwise (with Postfix's log on standard error)."""

import base64
import email
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "milter"))
from postfix_instance import PostfixInstance, read_bytes  # noqa: E402

# The EICAR test string, assembled from pieces so that no file holds it.
EICAR = b"".join([b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$", b"EICAR-STANDARD-",
                  b"ANTIVIRUS-TEST-FILE!$H+H*"])


def message(subject, infected):
    head = ("From: s@sender.test\r\nTo: user@test.example\r\nSubject: %s\r\n"
            "MIME-Version: 1.0\r\n" % subject).encode()
    if not infected:
        return head + b"\r\nnothing attached\r\n"
    return (head + b"Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
            b"--b\r\nContent-Type: text/plain\r\n\r\nsee attached\r\n"
            b"--b\r\nContent-Type: application/octet-stream; name=\"eicar.com\"\r\n"
            b"Content-Transfer-Encoding: base64\r\n\r\n" + base64.b64encode(EICAR) +
            b"\r\n--b--\r\n")


def instance(arguments):
    if arguments[:1] == ["--chroot"] and len(arguments) == 4 and arguments[2] == "--main-cf":
        with open(arguments[3], encoding="utf-8") as lines:
            return PostfixInstance(extra_main_cf=lines.read(), chroot=True, root=arguments[1])
    if len(arguments) == 1:
        return PostfixInstance(milter=arguments[0])
    raise SystemExit("usage: package_mail.py SOCKET | --chroot ROOT --main-cf FILE")


def main():
    expected = {"Your invoice": "<Message is infected>:<Your invoice>",
                "Lunch on Friday": "Lunch on Friday"}
    with instance(sys.argv[1:]) as mx:
        mx.send(message("Your invoice", infected=True))
        mx.send(message("Lunch on Friday", infected=False))
        try:
            paths = mx.wait_for_deliveries(2)
        except Exception as error:  # the instance's log is in the message
            print("package_mail: %s" % error, file=sys.stderr)
            return 1
        subjects = sorted(email.message_from_bytes(read_bytes(path))["Subject"] for path in paths)
        if len(paths) != 2 or subjects != sorted(expected.values()):
            print("package_mail: delivered subjects %r, expected %r\n%s"
                  % (subjects, sorted(expected.values()), mx.log_tail()), file=sys.stderr)
            return 1
    print("package_mail: an infected and a clean message went through the milter as expected")
    return 0


if __name__ == "__main__":
    sys.exit(main())
