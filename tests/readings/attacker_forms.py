#!/usr/bin/env python3
"""Message forms written the way an attacker who knows mail readers would write them: odd MIME
structure, header oddities, nested and encoded messages, line-ending mixes, odd archives and old
encodings. None is in reading_forms.py; each is made at test time and none is stored.

Each hides the EICAR string or one of Debian's clamav-testfiles where some reader may find it;
attacker_test.py runs each through qvmail and the outside readers.

    tests/readings/attacker_forms.py write DIR   # every form as DIR/<name>.eml
"""
import base64
import io
import os
import sys
import tarfile
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from reading_forms import (TEXT, att, attachment, b64, eicar, message, mixed, mixed_msg,  # noqa: E402
                           qp, testfile, uuencoded, write_forms, yencoded)


def zipped(data, name="eicar.com"):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr(name, data)
    return out.getvalue()


def tarred(data, name="eicar.com"):
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w") as t:
        info = tarfile.TarInfo(name)
        info.size = len(data)
        info.mtime = 1736847000
        t.addfile(info, io.BytesIO(data))
    return out.getvalue()


def part(fields, body):
    """A part with the header `fields` (each line ended) and `body`."""
    return fields + b"\n" + body


def octets(encoding=b"base64", kind=b"application/octet-stream", body=None):
    """The test file as a part of type `kind`, in `encoding`."""
    return part(b"Content-Type: " + kind + b"; name=\"eicar.com\"\n"
                b"Content-Transfer-Encoding: " + encoding + b"\n",
                b64(eicar()) if body is None else body)


def with_boundary(value, boundary, **kw):
    """A multipart/mixed whose boundary parameter is spelt `value` and whose delimiters use
    `boundary`."""
    return mixed_msg(TEXT, att(), boundary=boundary,
                     fields=b"Content-Type: multipart/mixed; " + value + b"\n", **kw)


def crlf_header(data):
    """`data` with its top-level header block in CRLF lines and its body left in LF lines."""
    head, body = data.split(b"\n\n", 1)
    return head.replace(b"\n", b"\r\n") + b"\r\n\r\n" + body


def split_escape(data, at):
    """`data` quoted-printable with every byte escaped, the escape of byte `at` split by a soft
    line break between its two digits."""
    escaped = b"".join(b"=%02X" % c for c in data)
    return escaped[:3 * at + 2] + b"=\n" + escaped[3 * at + 2:] + b"\n"


def inner(fields=b"Content-Type: multipart/mixed; boundary=\"in\"\n", body=None):
    return message(fields, mixed(TEXT, att(), boundary=b"in") if body is None else body)


FORMS = {
    # ---- Odd MIME structure.
    "appledouble-data-fork": lambda: mixed_msg(TEXT, part(
        b"Content-Type: multipart/appledouble; boundary=\"ad\"\n",
        mixed(part(b"Content-Type: application/applefile\nContent-Transfer-Encoding: base64\n",
                   b64(b"\x00\x05\x16\x07\x00\x02\x00\x00" + bytes(18))),
              att(), boundary=b"ad"))),
    "binhex-attachment": lambda: mixed_msg(TEXT, part(
        b"Content-Type: application/mac-binhex40; name=\"clam.hqx\"\n",
        testfile("clam.exe.binhex"))),
    "binhex-in-a-text-part": lambda: mixed_msg(part(
        b"Content-Type: text/plain\n", b"See below.\n\n" + testfile("clam.exe.binhex") + b"\n")),
    "message-partial-one-of-one-base64": lambda: mixed_msg(TEXT, part(
        b"Content-Type: message/partial; id=\"p1@example.net\"; number=1; total=1\n"
        b"Content-Transfer-Encoding: base64\n", b64(inner()))),
    "tnef-labelled-text-plain": lambda: mixed_msg(TEXT, attachment(
        testfile("clam.tnef"), name=b"notes.txt", kind=b"text/plain")),
    "multipart-labelled-base64": lambda: message(
        b"Content-Type: multipart/mixed; boundary=\"b1\"\nContent-Transfer-Encoding: base64\n",
        mixed(TEXT, att())),
    "multipart-body-base64-encoded": lambda: message(
        b"Content-Type: multipart/mixed; boundary=\"b1\"\nContent-Transfer-Encoding: base64\n",
        b64(mixed(TEXT, att()))),
    "message-news-part": lambda: mixed_msg(TEXT, part(b"Content-Type: message/news\n", inner())),
    "empty-boundary": lambda: with_boundary(b"boundary=\"\"", b""),
    "boundary-of-two-hundred-characters": lambda: with_boundary(
        b"boundary=\"" + b"x" * 200 + b"\"", b"x" * 200),
    "boundary-ending-in-a-blank": lambda: with_boundary(b"boundary=\"b1 \"", b"b1 "),
    "boundary-unquoted-with-an-equals": lambda: with_boundary(b"boundary==_b1", b"=_b1"),
    "boundary-quoted-with-a-semicolon": lambda: with_boundary(b"boundary=\"b1;x\"", b"b1;x"),
    "boundary-folded-inside-its-quotes": lambda: with_boundary(b"boundary=\"b\n 1\"", b"b 1"),
    "delimiters-in-another-case": lambda: with_boundary(b"boundary=\"B1\"", b"b1"),
    "boundary-given-plain-and-in-rfc2231": lambda: with_boundary(
        b"boundary=\"zz\"; boundary*=us-ascii''b1", b"b1"),
    "boundary-after-a-comment": lambda: with_boundary(b"boundary=(the parts)\"b1\"", b"b1"),
    "subtype-after-a-comment": lambda: mixed_msg(
        TEXT, att(), fields=b"Content-Type: multipart/(odd)mixed; boundary=\"b1\"\n"),
    "yenc-in-the-preamble": lambda: mixed_msg(
        TEXT, preamble=yencoded(b"eicar.com", eicar()) + b"\n"),
    "yenc-in-parts": lambda: mixed_msg(TEXT, part(
        b"Content-Type: text/plain\n",
        b"=ybegin part=1 total=1 line=128 size=68 name=eicar.com\n=ypart begin=1 end=68\n" +
        yencoded(b"eicar.com", eicar()).split(b"\n", 1)[1].replace(b"=yend size=68", b"=yend size=68 part=1"))),
    "begin-base64-in-text": lambda: mixed_msg(part(
        b"Content-Type: text/plain\n",
        b"Hello.\n\nbegin-base64 644 eicar.com\n" + b64(eicar()) + b"====\n")),
    "uuencode-in-text-of-a-base64-message": lambda: mixed_msg(TEXT, part(
        b"Content-Type: message/rfc822\nContent-Transfer-Encoding: base64\n",
        b64(message(b"Content-Type: text/plain\n", b"Hello.\n\n" + uuencoded(b"eicar.com", eicar()))))),
    # ---- Header oddities.
    "nul-inside-the-content-type": lambda: mixed_msg(
        TEXT, att(), fields=b"Content-Type: multipart/mixed;\x00 boundary=\"b1\"\n"),
    "nul-before-a-part-encoding-field": lambda: mixed_msg(TEXT, part(
        b"Content-Type: application/octet-stream; name=\"eicar.com\"\n\x00"
        b"Content-Transfer-Encoding: base64\n", b64(eicar()))),
    "form-feed-in-a-part-header": lambda: mixed_msg(TEXT, part(
        b"Content-Type: application/octet-stream; name=\"eicar.com\"\n\x0c\n"
        b"Content-Transfer-Encoding: base64\n", b64(eicar()))),
    "blank-continuation-in-the-content-type": lambda: mixed_msg(
        TEXT, att(), fields=b"Content-Type: multipart/mixed;\n \n boundary=\"b1\"\n"),
    "two-content-dispositions": lambda: mixed_msg(TEXT, part(
        b"Content-Disposition: inline\nContent-Type: application/octet-stream\n"
        b"Content-Disposition: attachment; filename=\"eicar.com\"\n"
        b"Content-Transfer-Encoding: base64\n", b64(eicar()))),
    "filename-with-a-path": lambda: mixed_msg(TEXT, att(name=b"../../../tmp/eicar.com")),
    "part-content-type-five-thousand-bytes-long": lambda: mixed_msg(TEXT, part(
        b"Content-Type: application/octet-stream; x-pad=\"" + b"p" * 5000 + b"\"; name=\"e.com\"\n"
        b"Content-Transfer-Encoding: base64\n", b64(eicar()))),
    # ---- Line-ending mixes.
    "crlf-header-lf-body": lambda: crlf_header(mixed_msg(TEXT, att())),
    "one-lf-delimiter-in-a-crlf-message": lambda: mixed_msg(TEXT, att()).replace(
        b"\n", b"\r\n").replace(b"\r\n--b1\r\nContent-Type: application", b"\n--b1\nContent-Type: application"),
    "delimiter-ended-by-a-lone-cr": lambda: mixed_msg(TEXT, att()).replace(
        b"--b1\nContent-Type: application", b"--b1\rContent-Type: application"),
    "lone-cr-inside-base64-lines": lambda: mixed_msg(TEXT, octets(
        body=b64(eicar())[:30] + b"\r" + b64(eicar())[30:])),
    "nul-inside-base64": lambda: mixed_msg(TEXT, octets(
        body=b64(eicar())[:40] + b"\x00" + b64(eicar())[40:])),
    "crlf-message-inside-an-lf-message": lambda: mixed_msg(TEXT, part(
        b"Content-Type: message/rfc822\n", inner().replace(b"\n", b"\r\n"))),
    # ---- Encodings.
    "quoted-printable-with-a-bad-escape-first": lambda: mixed_msg(TEXT, octets(
        b"quoted-printable", body=b"=ZZ" + qp(eicar()))),
    "quoted-printable-lines-over-a-thousand": lambda: mixed_msg(TEXT, octets(
        b"quoted-printable", body=b"=41" * 400 + b"=\n" + qp(eicar()))),
    "binary-encoding-with-crlf": lambda: mixed_msg(TEXT, octets(
        b"binary", body=eicar() + b"\r\n")),
    "base64-in-a-multipart-alternative-html-only": lambda: mixed_msg(part(
        b"Content-Type: multipart/alternative; boundary=\"alt\"\n",
        mixed(part(b"Content-Type: text/html\nContent-Transfer-Encoding: base64\n",
                   b64(b"<html><body>" + eicar() + b"</body></html>")), boundary=b"alt"))),
    "base64-lines-of-seventy-five-characters": lambda: mixed_msg(TEXT, octets(body=b"\n".join(
        base64.b64encode(eicar())[i:i + 75] for i in range(0, 96, 75)) + b"\n")),
    "quoted-printable-escape-split-by-a-soft-break": lambda: mixed_msg(TEXT, octets(
        b"quoted-printable", body=split_escape(eicar(), 10))),
    "uuencode-with-trailing-blanks-trimmed": lambda: mixed_msg(part(
        b"Content-Type: text/plain\n", b"Hello.\n\n" + b"\n".join(
            line.rstrip(b" ") for line in uuencoded(b"eicar.com", eicar()).split(b"\n")))),
    "top-level-rfc822-base64": lambda: message(
        b"Content-Type: message/rfc822\nContent-Transfer-Encoding: base64\n", b64(inner())),
    "top-level-zip-base64": lambda: message(
        b"Content-Type: application/zip; name=\"a.zip\"\nContent-Transfer-Encoding: base64\n",
        b64(zipped(eicar()))),
    "encoding-listing-two-encodings": lambda: mixed_msg(TEXT, octets(b"quoted-printable base64")),
    "pgp-mime-encrypted-part-plain": lambda: mixed_msg(
        part(b"Content-Type: application/pgp-encrypted\n", b"Version: 1\n"),
        part(b"Content-Type: application/octet-stream; name=\"encrypted.asc\"\n", eicar() + b"\n"),
        fields=b"Content-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\"; "
               b"boundary=\"b1\"\n"),
    "content-type-in-an-encoded-word": lambda: mixed_msg(
        TEXT, att(), fields=b"Content-Type: =?us-ascii?q?multipart/mixed=3B_boundary=3Db1?=\n"),
    "part-header-folded-with-a-lone-cr": lambda: mixed_msg(TEXT, part(
        b"Content-Type: application/octet-stream;\r name=\"eicar.com\"\n"
        b"Content-Transfer-Encoding: base64\n", b64(eicar()))),
    "base64-after-a-uuencode-looking-line": lambda: mixed_msg(TEXT, octets(
        body=b"begin 644 x\n" + b64(eicar()))),
    "mbox-from-line-and-a-message-in-a-text": lambda: mixed_msg(part(
        b"Content-Type: text/plain\n", b"Hello.\n\nFrom mallory@example.net Tue Jan 14 09:30:00 2025\n" +
        inner())),
    "part-header-opening-with-a-from-line": lambda: mixed_msg(TEXT, part(
        b"From mallory@example.net Tue Jan 14 09:30:00 2025\n"
        b"Content-Type: application/octet-stream; name=\"eicar.com\"\n"
        b"Content-Transfer-Encoding: base64\n", b64(eicar()))),
    "attachment-inheriting-the-top-level-encoding": lambda: message(
        b"Content-Type: multipart/mixed; boundary=\"b1\"\nContent-Transfer-Encoding: base64\n",
        mixed(TEXT, part(b"Content-Type: application/octet-stream; name=\"eicar.com\"\n",
                         b64(eicar())))),
    "nul-after-a-delimiter": lambda: mixed_msg(TEXT, att()).replace(
        b"--b1\nContent-Type: application", b"--b1\x00\nContent-Type: application"),
    "a-hundred-kilobyte-line-before-the-attachment": lambda: mixed_msg(
        part(b"Content-Type: text/plain\n", b"a" * 100000 + b"\n"), att()),
    # ---- Archives named oddly.
    "zip-labelled-image-gif": lambda: mixed_msg(TEXT, attachment(
        zipped(eicar()), name=b"photo.gif", kind=b"image/gif")),
    "tar-named-as-a-text": lambda: mixed_msg(TEXT, attachment(
        tarred(eicar()), name=b"readme.txt", kind=b"text/plain")),
    "zip-holding-a-message": lambda: mixed_msg(TEXT, attachment(
        zipped(inner(), "mail.eml"), name=b"mail.zip", kind=b"application/zip")),
    "testfile-mail-attached-unencoded": lambda: mixed_msg(TEXT, part(
        b"Content-Type: message/rfc822\n", testfile("clam.mail"))),
}


if __name__ == "__main__":
    write_forms(FORMS, "attacker_forms.py")
