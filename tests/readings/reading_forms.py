#!/usr/bin/env python3
"""Message forms that mail readers read in more than one way, made at test time: none is stored.

Each form hides a test file (the EICAR string, or Debian's clam.exe in one of its mail forms)
where some reader finds it: the scan engine's own mail reading, Python's `email` package, or a
permissive mail client (munpack, ripmime). The table is the one list of such forms; the test
(readings_test.py) runs each through qvmail and through the outside readers.

    tests/readings/reading_forms.py write DIR   # every form as DIR/<name>.eml
"""
import base64
import binascii
import gzip
import io
import os
import sys
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
samples = __import__("mail-samples")  # the test virus, assembled at run time

TESTFILES = samples.TESTFILES


def eicar():
    return samples.eicar()


def testfile(name):
    with open(os.path.join(TESTFILES, name), "rb") as source:
        return source.read()


def b64(data):
    text = base64.b64encode(data).decode("ascii")
    return "\n".join(text[i:i + 76] for i in range(0, len(text), 76)).encode("ascii") + b"\n"


def unpadded_with_garbage(data):
    """base64 of `data` without its final padding and with characters outside the alphabet."""
    text = b64(data).replace(b"=", b"")
    return text[:20] + b"!!**" + text[20:]


def uuencoded(name, data):
    lines = [b"begin 644 " + name + b"\n"]
    for i in range(0, len(data), 45):
        lines.append(binascii.b2a_uu(data[i:i + 45]))
    lines.append(b"`\nend\n")
    return b"".join(lines)


def yencoded(name, data):
    out = bytearray()
    column = 0
    for byte in data:
        encoded = (byte + 42) % 256
        if encoded in (0, 10, 13, 61):
            out += bytes([61, (encoded + 64) % 256])
            column += 2
        else:
            out.append(encoded)
            column += 1
        if column >= 128:
            out += b"\n"
            column = 0
    return (b"=ybegin line=128 size=%d name=" % len(data) + name + b"\n" + bytes(out) +
            b"\n=yend size=%d\n" % len(data))


HEAD = (b"From: Mallory <mallory@example.net>\nTo: victim@example.com\n"
        b"Date: Tue, 14 Jan 2025 09:30:00 +0000\nMessage-ID: <reading@example.net>\n"
        b"Subject: forms\nMIME-Version: 1.0\n")


def message(fields, body):
    return HEAD + fields + b"\n" + body


def attachment(data, name=b"eicar.com", encoding=b"Content-Transfer-Encoding: base64\n",
               kind=b"application/octet-stream", encode=b64):
    return (b"Content-Type: " + kind + b"; name=\"" + name + b"\"\n"
            b"Content-Disposition: attachment; filename=\"" + name + b"\"\n" + encoding + b"\n" +
            encode(data))


def unencoded(data):
    """An attachment's body as it is, ended by a line break."""
    return data + b"\n"


def mixed(*parts, boundary=b"b1", preamble=b"", epilogue=b""):
    body = preamble
    for part in parts:
        body += b"--" + boundary + b"\n" + part
    return body + b"--" + boundary + b"--\n" + epilogue


TEXT = b"Content-Type: text/plain\n\nHello, see the attachment.\n"


def inner_message():
    return message(b"Content-Type: multipart/mixed; boundary=\"in\"\n",
                   mixed(TEXT, attachment(eicar()), boundary=b"in"))


def encoded_message(kind):
    return message(b"Content-Type: multipart/mixed; boundary=\"b1\"\n",
                   mixed(TEXT, b"Content-Type: " + kind + b"\nContent-Transfer-Encoding: base64\n\n" +
                         b64(inner_message())))


def odd_encoding(spelling):
    return message(b"Content-Type: multipart/mixed; boundary=\"b1\"\n",
                   mixed(TEXT, attachment(eicar(), encoding=b"Content-Transfer-Encoding:" + spelling + b"\n")))


def text_with(block, single=False):
    text = b"Hello, the file follows.\n\n" + block + b"\nRegards\n"
    if single:
        return message(b"Content-Type: text/plain\n", text)
    return message(b"Content-Type: multipart/mixed; boundary=\"b1\"\n",
                   mixed(b"Content-Type: text/plain\n\n" + text))


# name -> a function giving the message's bytes.
FORMS = {
    "two-content-types": lambda: message(
        b"Content-Type: multipart/mixed; boundary=\"b1\"\nContent-Type: text/plain\n",
        mixed(TEXT, attachment(eicar()))),
    "two-content-types-in-a-part": lambda: message(
        b"Content-Type: multipart/mixed; boundary=\"b1\"\n",
        mixed(TEXT, b"Content-Type: multipart/mixed; boundary=\"b2\"\nContent-Type: text/plain\n\n" +
              mixed(attachment(eicar()), boundary=b"b2"))),
    "binary-attachment": lambda: message(
        b"Content-Type: multipart/mixed; boundary=\"b1\"\n",
        mixed(TEXT, attachment(eicar(), encoding=b"Content-Transfer-Encoding: binary\n",
                               encode=unencoded))),
    "attachment-without-an-encoding": lambda: message(
        b"Content-Type: multipart/mixed; boundary=\"b1\"\n",
        mixed(TEXT, attachment(eicar(), encoding=b"", encode=unencoded))),
    # Lines ending in LF, the closing boundary's in CRLF: GMime ends the body two bytes early.
    "8bit-attachment-before-a-crlf-boundary": lambda: message(
        b"Content-Type: multipart/mixed; boundary=\"b1\"\n",
        mixed(TEXT, attachment(eicar(), encoding=b"Content-Transfer-Encoding: 8bit\n",
                               encode=unencoded))[:-len(b"--b1--\n")] + b"--b1--\r\n"),
    "two-encodings": lambda: message(
        b"Content-Type: application/octet-stream; name=\"eicar.com\"\n"
        b"Content-Transfer-Encoding: base64\nContent-Transfer-Encoding: 7bit\n", b64(eicar())),
    "two-encodings-in-a-part": lambda: message(
        b"Content-Type: multipart/mixed; boundary=\"b1\"\n",
        mixed(TEXT, attachment(eicar(), encoding=b"Content-Transfer-Encoding: base64\n"
                                                 b"Content-Transfer-Encoding: 7bit\n"))),
    "no-boundary": lambda: message(b"Content-Type: multipart/mixed\n", mixed(TEXT, attachment(eicar()))),
    "two-boundaries": lambda: message(
        b"Content-Type: multipart/mixed; boundary=\"zz\"; boundary=\"b1\"\n",
        mixed(TEXT, attachment(eicar()))),
    "rfc822-base64": lambda: encoded_message(b"message/rfc822"),
    "global-base64": lambda: encoded_message(b"message/global"),
    "uuencode-in-multipart-text": lambda: text_with(uuencoded(b"eicar.com", eicar())),
    "uuencode-in-single-text": lambda: text_with(uuencoded(b"eicar.com", eicar()), single=True),
    "yenc-in-text": lambda: text_with(yencoded(b"eicar.com", eicar())),
    "tnef": lambda: message(
        b"Content-Type: multipart/mixed; boundary=\"b1\"\n",
        mixed(TEXT, attachment(testfile("clam.tnef"), name=b"winmail.dat", kind=b"application/ms-tnef"))),
    "html-data-uri": lambda: message(
        b"Content-Type: multipart/alternative; boundary=\"b1\"\n",
        mixed(TEXT, b"Content-Type: text/html\nContent-Transfer-Encoding: 7bit\n\n" +
              testfile("clam.exe.html"))),
    "encoding-quoted": lambda: odd_encoding(b" \"base64\""),
    "encoding-parameter": lambda: odd_encoding(b" base64; x=y"),
    "encoding-comment": lambda: odd_encoding(b" base64 (the usual)"),
    "encoding-folded": lambda: odd_encoding(b"\n base64"),
    "encoding-upper-case": lambda: odd_encoding(b" BASE64"),
    "encoding-name-blank": lambda: message(
        b"Content-Type: multipart/mixed; boundary=\"b1\"\n",
        mixed(TEXT, b"Content-Type: application/octet-stream; name=\"eicar.com\"\n"
                    b"Content-Transfer-Encoding : base64\n\n" + b64(eicar()))),
    "preamble": lambda: message(b"Content-Type: multipart/mixed; boundary=\"b1\"\n",
                                mixed(TEXT, preamble=eicar() + b"\n")),
    "epilogue": lambda: message(b"Content-Type: multipart/mixed; boundary=\"b1\"\n",
                                mixed(TEXT, epilogue=eicar() + b"\n")),
    "uuencode-in-preamble": lambda: message(
        b"Content-Type: multipart/mixed; boundary=\"b1\"\n",
        mixed(TEXT, preamble=uuencoded(b"eicar.com", eicar()))),
    # Found on the way.
    "part-after-the-closing-boundary": lambda: message(
        b"Content-Type: multipart/mixed; boundary=\"b1\"\n",
        mixed(TEXT, epilogue=b"--b1\n" + attachment(eicar()) + b"--b1--\n")),
    "part-in-the-preamble": lambda: message(
        b"Content-Type: multipart/mixed; boundary=\"b1\"\n",
        mixed(TEXT, preamble=b"--zz\n" + attachment(eicar()))),
    "named-part-base64-without-encoding": lambda: message(
        b"Content-Type: multipart/mixed; boundary=\"b1\"\n",
        mixed(TEXT, b"Content-Type: application/pdf; name=\"x.pdf\"\n\n" + b64(eicar()))),
    "named-part-base64-marked-7bit": lambda: odd_encoding(b" 7bit"),
    "single-named-part-base64-without-encoding": lambda: message(
        b"Content-Type: application/octet-stream; name=\"eicar.com\"\n", b64(eicar())),
    "uuencoded-attachment-without-encoding": lambda: message(
        b"Content-Type: multipart/mixed; boundary=\"b1\"\n",
        mixed(TEXT, b"Content-Type: application/octet-stream; name=\"eicar.com\"\n\n" +
              uuencoded(b"eicar.com", eicar()))),
    "encoding-unknown": lambda: odd_encoding(b" x-base64"),
    "rfc822-quoted-printable": lambda: message(
        b"Content-Type: multipart/mixed; boundary=\"b1\"\n",
        mixed(TEXT, b"Content-Type: message/rfc822\nContent-Transfer-Encoding: quoted-printable\n\n" +
              inner_message().replace(b"=", b"=3D"))),
    "rfc822-base64-in-rfc822-base64": lambda: message(
        b"Content-Type: multipart/mixed; boundary=\"b1\"\n",
        mixed(TEXT, b"Content-Type: message/rfc822\nContent-Transfer-Encoding: base64\n\n" +
              b64(encoded_message(b"message/rfc822")))),
    "lone-cr-line-endings": lambda: message(
        b"Content-Type: multipart/mixed; boundary=\"b1\"\n",
        mixed(TEXT, attachment(eicar()))).replace(b"\n", b"\r"),
    "part-header-block-without-empty-line": lambda: message(
        b"Content-Type: multipart/mixed; boundary=\"b1\"\n",
        mixed(TEXT, b"Content-Type: application/octet-stream; name=\"e.com\"\n"
                    b"Content-Transfer-Encoding: base64\n" + b64(eicar()))),
    "boundary-lines-with-trailing-blanks": lambda: message(
        b"Content-Type: multipart/mixed; boundary=\"b1\"\n",
        b"--b1   \n" + TEXT + b"--b1 \t\n" + attachment(eicar()) + b"--b1--  \n"),
    "boundary-in-rfc2231-pieces": lambda: message(
        b"Content-Type: multipart/mixed; boundary*0=\"b\"; boundary*1=\"1\"\n",
        mixed(TEXT, attachment(eicar()))),
    # A CR without LF inside a header field: GMime reads it as data, Python's email and the
    # engine as a line break, so a field behind it is one reader's field and another's text.
    "cr-joins-fields": lambda: message(
        b"X-Note: a\rContent-Type: multipart/mixed; boundary=\"b1\"\n", mixed(TEXT, attachment(eicar()))),
    "cr-joins-fields-in-a-part": lambda: message(
        b"Content-Type: multipart/mixed; boundary=\"b1\"\n",
        mixed(TEXT, attachment(eicar(), encoding=b"X-Note: a\rContent-Transfer-Encoding: base64\n"))),
    "cr-ends-a-field": lambda: message(
        b"X-Note: a\r\r\nContent-Type: multipart/mixed; boundary=\"b1\"\n", mixed(TEXT, attachment(eicar()))),
    "multipart-without-a-subtype": lambda: message(
        b"Content-Type: multipart; boundary=\"b1\"\n", mixed(TEXT, attachment(eicar()))),
    "unknown-type-with-a-boundary": lambda: message(
        b"Content-Type: foo/bar; boundary=\"b1\"\n", mixed(TEXT, attachment(eicar()))),
    "uuencode-in-quoted-printable-text": lambda: message(
        b"Content-Type: multipart/mixed; boundary=\"b1\"\n",
        mixed(TEXT, b"Content-Type: text/plain\nContent-Transfer-Encoding: quoted-printable\n\n" +
              uuencoded(b"eicar.com", eicar()).replace(b"=", b"=3D"))),
    "uuencode-in-html": lambda: message(
        b"Content-Type: multipart/mixed; boundary=\"b1\"\n",
        mixed(TEXT, b"Content-Type: text/html\n\n<pre>\n" + uuencoded(b"eicar.com", eicar()) +
              b"</pre>\n")),
    "two-encodings-7bit-first": lambda: message(
        b"Content-Type: application/octet-stream; name=\"eicar.com\"\n"
        b"Content-Transfer-Encoding: 7bit\nContent-Transfer-Encoding: base64\n", b64(eicar())),
    "two-content-types-in-a-part-of-an-encoded-message": lambda: message(
        b"Content-Type: multipart/mixed; boundary=\"b1\"\n",
        mixed(TEXT, b"Content-Type: message/rfc822\nContent-Transfer-Encoding: base64\n\n" +
              b64(FORMS["two-content-types-in-a-part"]()))),
    # A last group of 3 base64 characters without padding: GMime drops it, the engine and
    # Python decode it.
    "base64-unpadded-with-garbage": lambda: message(
        b"Content-Type: multipart/mixed; boundary=\"b1\"\n",
        mixed(TEXT, b"Content-Type: application/octet-stream; name=\"eicar.com\"\n"
              b"Content-Transfer-Encoding: base64\n\n" + unpadded_with_garbage(eicar()))),
    "single-part-base64-unpadded": lambda: message(
        b"Content-Type: application/octet-stream; name=\"eicar.com\"\n"
        b"Content-Transfer-Encoding: base64\n", b64(eicar()).replace(b"=", b"")),
    # A text body that reads as MIME: the engine reads it as parts.
    "parts-after-the-header-block": lambda: HEAD + b"\nContent-Type: multipart/mixed; boundary=b1\n\n" +
        mixed(TEXT, attachment(eicar())),
    "text-plain-holding-parts": lambda: message(
        b"Content-Type: text/plain\n", b"--b1\n" + attachment(eicar()) + b"\n--b1--\n"),
    "text-part-of-a-multipart-holding-parts": lambda: message(
        b"Content-Type: multipart/mixed; boundary=\"b1\"\n",
        mixed(TEXT, b"Content-Type: text/plain\n\n--in\n" + attachment(eicar()) + b"\n--in--\n")),
    "rfc822-body-opening-with-a-blank-line": lambda: message(
        b"Content-Type: multipart/mixed; boundary=\"b1\"\n",
        mixed(TEXT, b"Content-Type: message/rfc822\n\n\n" + message(
            b"Content-Type: multipart/mixed; boundary=\"in\"\n",
            mixed(TEXT, attachment(eicar()), boundary=b"in")))),
    "lines-ending-in-cr-cr-lf": lambda: message(
        b"Content-Type: multipart/mixed; boundary=\"b1\"\n",
        mixed(TEXT, attachment(eicar()))).replace(b"\n", b"\r\r\n"),
    "lower-case-fields-in-a-part": lambda: message(
        b"Content-Type: multipart/mixed; boundary=\"b1\"\n",
        mixed(TEXT, b"content-type: APPLICATION/OCTET-STREAM; NAME=eicar.com\n"
              b"content-transfer-encoding: BASE64\n\n" + b64(eicar()))),
    "base64-with-spaces-in-groups": lambda: message(
        b"Content-Type: multipart/mixed; boundary=\"b1\"\n",
        mixed(TEXT, b"Content-Type: application/octet-stream; name=eicar.com\n"
              b"Content-Transfer-Encoding: base64\n\n" +
              b" ".join(b64(eicar())[i:i + 4] for i in range(0, len(b64(eicar())), 4)))),
    "eight-bit-field-name-in-a-part": lambda: message(
        b"Content-Type: multipart/mixed; boundary=\"b1\"\n",
        mixed(TEXT, b"X-\xe9t\xe9: 1\n" + attachment(eicar()))),
    "boundary-only-in-a-later-content-type": lambda: message(
        b"Content-Type: multipart/mixed\nContent-Type: multipart/mixed; boundary=\"b1\"\n",
        mixed(TEXT, attachment(eicar()))),
    "base64-on-one-long-line": lambda: message(
        b"Content-Type: multipart/mixed; boundary=\"b1\"\n",
        mixed(TEXT, b"Content-Type: text/plain\n\n" + b"x" * 20000 + b"\n",
              attachment(eicar()).replace(b"\n" + b64(eicar()),
                                          b"\n" + b64(eicar()).replace(b"\n", b"") + b"\n"))),
    "two-content-types-in-an-attached-message": lambda: message(
        b"Content-Type: multipart/mixed; boundary=\"b1\"\n",
        mixed(TEXT, b"Content-Type: message/rfc822\n\n" + message(
            b"Content-Type: multipart/mixed; boundary=\"in\"\nContent-Type: text/plain\n",
            mixed(TEXT, attachment(eicar()), boundary=b"in")))),
}



# ---- Lenient decoding: bodies that some reader decodes further than a strict decoder does.
# Each is the test file in an attachment; the halves of a split body are decoded apart.

def encoded_part(body, encoding, kind=b"application/octet-stream"):
    return message(b"Content-Type: multipart/mixed; boundary=\"b1\"\n",
                   mixed(TEXT, b"Content-Type: " + kind + b"; name=\"eicar.com\"\n"
                         b"Content-Transfer-Encoding: " + encoding + b"\n\n" + body))


def base64_halves(between):
    """The test file's base64 in two halves split on a group boundary, `between` between them."""
    data = eicar()
    return encoded_part(base64.b64encode(data[:9]) + between + base64.b64encode(data[9:]) + b"\n",
                        b"base64")


def qp_split(soft_break, kind=b"application/octet-stream"):
    """The test file quoted-printable, its line broken in two by `soft_break`."""
    data = eicar()
    return encoded_part(data[:20] + soft_break + data[20:] + b"\n", b"quoted-printable", kind)


def equals_text():
    """A test string of '=' and hexadecimal digits, as a signature written for quoted text would
    hold; readings_test.py adds its signature (Qvmail.Test.EqualsHex) to the test signatures. Made
    of pieces, so that no file holds it whole."""
    return b"QVMAIL-TEST-" + b"EQ" + b"=41"


def qp_inserted(insert, data=None, at=20, kind=b"application/octet-stream"):
    """`data` (the test file) quoted-printable as it is, `insert` put in at byte `at`."""
    data = eicar() if data is None else data
    return encoded_part(data[:at] + insert + data[at:] + b"\n", b"quoted-printable", kind)


def uu_body(begin, line_ending=b"\n", encoding=b"x-uuencode"):
    lines = [begin] + [binascii.b2a_uu(eicar()[i:i + 45])[:-1] for i in range(0, len(eicar()), 45)]
    return encoded_part(line_ending.join(lines + [b"`", b"end", b""]), encoding)


def uu_begun(begin):
    """The test file uuencoded after the begin line `begin`."""
    return uuencoded(b"eicar.com", eicar()).replace(b"begin 644 eicar.com", begin)


FORMS.update({
    # A '=' that completes no group is skipped by Python's email (and on a line of its own by
    # the engine); a strict decoder stops there.
    "base64-padding-line-between-halves": lambda: base64_halves(b"\n==\n"),
    "base64-equals-line-between-halves": lambda: base64_halves(b"\n=\n"),
    "base64-double-equals-mid-line": lambda: base64_halves(b"=="),
    "base64-equals-inside-a-group": lambda: encoded_part(
        base64.b64encode(eicar())[:6] + b"=" + base64.b64encode(eicar())[6:] + b"\n", b"base64"),
    "base64-leading-padding": lambda: encoded_part(b"==\n" + b64(eicar()), b"base64"),
    # Soft line breaks with blanks or CRs after the '=': ripmime, Python's email, the engine.
    "quoted-printable-soft-break-with-blanks": lambda: qp_split(b"=  \t\n"),
    "quoted-printable-soft-break-with-blanks-in-text": lambda: qp_split(b"= \n", b"text/plain"),
    "quoted-printable-soft-break-cr-cr-lf": lambda: qp_split(b"=\r\r\n"),
    "quoted-printable-soft-break-lone-cr": lambda: qp_split(b"=\r"),
    # Malformed quoted-printable that readers decode into texts neither of which holds the
    # other (decoding_survey.py): Python's email reads "==" as "=" and drops "=" CR up to the
    # next LF; munpack makes a byte of any "=" and the two bytes after it and drops a CR it
    # decodes; ripmime takes "=" and two CRs, or an LF and a CR, for a soft line break.
    "quoted-printable-doubled-equals-before-hex-text": lambda: qp_inserted(b"=", equals_text(), 15),
    "quoted-printable-escaped-equals-before-hex-text": lambda: qp_inserted(b"3D", equals_text(), 15),
    "quoted-printable-doubled-equals-text-in-a-text-part": lambda: qp_inserted(
        b"=", b"see " + equals_text() + b" here", 19, b"text/plain"),
    "quoted-printable-equals-cr-before-text": lambda: qp_inserted(b"=\rjunk\n"),
    "quoted-printable-encoded-cr": lambda: qp_inserted(b"=0D"),
    "quoted-printable-encoded-cr-in-crlf-lines": lambda: crlf_lines(qp_inserted(b"=0D")),
    "quoted-printable-equals-two-crs": lambda: qp_inserted(b"=\r\r"),
    "quoted-printable-soft-break-before-a-cr": lambda: qp_inserted(b"=\n\r"),
    # x-uuencode bodies whose begin line or line endings a strict reader refuses.
    "uuencode-body-four-digit-mode": lambda: uu_body(b"begin 0644 eicar.com"),
    "uuencode-body-one-digit-mode": lambda: uu_body(b"begin 7 eicar.com"),
    "uuencode-body-without-a-name": lambda: uu_body(b"begin 644"),
    "uuencode-body-lone-cr-lines": lambda: uu_body(b"begin 644 eicar.com", b"\r"),
    "uuencode-in-text-lone-cr-lines": lambda: text_with(uuencoded(b"eicar.com", eicar()).replace(b"\n", b"\r")),
    # Begin lines in a text that ripmime takes and a strict reader does not.
    "uuencode-in-text-begin-in-capitals": lambda: text_with(uu_begun(b"BEGIN 644 eicar.com")),
    "uuencode-in-text-begin-with-tab-and-blanks": lambda: text_with(uu_begun(b"begin\t 644\teicar.com")),
    "uuencode-in-text-one-digit-mode": lambda: text_with(uu_begun(b"begin 7 eicar.com")),
    "uuencode-in-text-decimal-mode": lambda: text_with(uu_begun(b"begin 9 eicar.com")),
    "uuencode-in-text-without-a-name": lambda: text_with(uu_begun(b"begin 644")),
})


MIX = b"Content-Type: multipart/mixed; boundary=\"b1\"\n"


def att(**kw):
    return attachment(eicar(), **kw)


def mixed_msg(*parts, fields=MIX, **kw):
    return message(fields, mixed(*parts, **kw))


def typed(value):
    """A message whose own Content-Type field has `value`, holding a text and an attachment."""
    return mixed_msg(TEXT, att(), fields=b"Content-Type: " + value + b"\n")


def zipped(data):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        z.writestr("eicar.com", data)
    return out.getvalue()


def qp(data):
    return binascii.b2a_qp(data, header=False) + b"\n"


def crlf_lines(data):
    return data.replace(b"\n", b"\r\n")


def encoded(inner):
    """A message carrying `inner` as a base64 message/rfc822 part."""
    return mixed_msg(TEXT, b"Content-Type: message/rfc822\nContent-Transfer-Encoding: base64\n\n"
        + b64(inner))


def wrapped_message(fields, body, kind=b"message/rfc822", encoding=b""):
    return mixed_msg(TEXT, b"Content-Type: " + kind + b"\n" + encoding + b"\n" + message(fields, body))


# Forms no issue or earlier list names, written to check that a message is plain only when every
# reader reads it alike (each checked against the outside readers like those above), then the
# test file in the raw bytes of header blocks and in a part labelled base64 that is none, and
# forms of the table carried as encoded messages, once and twice.
FORMS.update({
    "boundary-with-blanks-around-the-equals": lambda: mixed_msg(
        TEXT, att(), fields=b"Content-Type: multipart/mixed; boundary = \"b1\"\n"),
    "boundary-parameter-in-upper-case": lambda: mixed_msg(
        TEXT, att(), fields=b"Content-Type: multipart/mixed; BOUNDARY=\"b1\"\n"),
    "boundary-followed-by-a-comment": lambda: mixed_msg(
        TEXT, att(), fields=b"Content-Type: multipart/mixed; boundary=b1 (parts)\n"),
    "boundary-folded-onto-its-own-line": lambda: mixed_msg(
        TEXT, att(), fields=b"Content-Type: multipart/mixed;\n\n boundary=\"b1\"\n"),
    "boundary-with-a-space-inside": lambda: message(
        b"Content-Type: multipart/mixed; boundary=\"b 1\"\n", mixed(TEXT, att(), boundary=b"b 1")),
    "boundary-a-prefix-of-the-inner-one": lambda: message(
        b"Content-Type: multipart/mixed; boundary=\"b\"\n",
        mixed(TEXT, b"Content-Type: multipart/mixed; boundary=\"b1\"\n\n" + mixed(att(), boundary=b"b1"),
              boundary=b"b")),
    "one-boundary-for-nested-multiparts": lambda: mixed_msg(
        TEXT, b"Content-Type: multipart/mixed; boundary=\"b1\"\n\n" + mixed(att())),
    "no-closing-boundary": lambda: mixed_msg(TEXT, att())[:-len(b"--b1--\n")],
    "inner-closing-boundary-missing": lambda: message(
        MIX, mixed(TEXT, b"Content-Type: multipart/mixed; boundary=\"in\"\n\n--in\n" + att())),
    "closing-boundary-with-text-after": lambda: mixed_msg(TEXT, att())[:-1] + b"junk\n",
    "delimiter-with-a-leading-blank": lambda: message(
        MIX, b"--b1\n" + TEXT + b" --b1\n" + att() + b"--b1--\n"),
    "delimiter-with-text-after": lambda: message(
        MIX, b"--b1\n" + TEXT + b"--b1 next part\n" + att() + b"--b1--\n"),
    "boundary-with-eight-bit-bytes": lambda: message(
        b"Content-Type: multipart/mixed; boundary=\"b\xe91\"\n", mixed(TEXT, att(), boundary=b"b\xe91")),
    "boundary-parameter-given-twice-alike": lambda: mixed_msg(
        TEXT, att(), fields=b"Content-Type: multipart/mixed; boundary=\"b1\"; boundary=\"b1\"\n"),
    "multipart-type-in-mixed-case": lambda: mixed_msg(
        TEXT, att(), fields=b"Content-Type: MultiPart/MiXeD; boundary=\"b1\"\n"),
    "content-type-name-with-a-blank-before-the-colon": lambda: mixed_msg(
        TEXT, att(), fields=b"Content-Type : multipart/mixed; boundary=\"b1\"\n"),
    "content-type-with-an-empty-parameter": lambda: mixed_msg(
        TEXT, att(), fields=b"Content-Type: multipart/mixed; ; boundary=\"b1\"\n"),
    "content-type-with-the-boundary-first": lambda: mixed_msg(
        TEXT, att(), fields=b"Content-Type: boundary=\"b1\"; multipart/mixed\n"),
    "unknown-multipart-subtype": lambda: mixed_msg(
        TEXT, att(), fields=b"Content-Type: multipart/x-unknown; boundary=\"b1\"\n"),
    "multipart-digest-of-default-typed-messages": lambda: message(
        b"Content-Type: multipart/digest; boundary=\"b1\"\n",
        mixed(b"\n" + message(b"Content-Type: multipart/mixed; boundary=\"in\"\n",
                              mixed(TEXT, att(), boundary=b"in")))),
    "multipart-signed-attachment": lambda: message(
        b"Content-Type: multipart/signed; protocol=\"application/pgp-signature\"; boundary=\"b1\"\n",
        mixed(b"Content-Type: multipart/mixed; boundary=\"in\"\n\n" + mixed(TEXT, att(), boundary=b"in"),
              b"Content-Type: application/pgp-signature\n\n"
              b"-----BEGIN PGP SIGNATURE-----\nxx\n-----END PGP SIGNATURE-----\n")),
    "multipart-related-attachment": lambda: mixed_msg(
        b"Content-Type: text/html\n\n<img src=cid:x>\n", att(),
            fields=b"Content-Type: multipart/related; boundary=\"b1\"\n"),
    "multipart-report-returning-a-message": lambda: message(
        b"Content-Type: multipart/report; report-type=delivery-status; boundary=\"b1\"\n",
        mixed(TEXT, b"Content-Type: message/delivery-status\n\nReporting-MTA: dns; x\n",
              b"Content-Type: message/rfc822\n\n" + inner_message())),
    "attachment-first-in-alternative": lambda: mixed_msg(
        att(), TEXT, fields=b"Content-Type: multipart/alternative; boundary=\"b1\"\n"),
    "three-levels-of-multipart": lambda: message(
        MIX, mixed(TEXT, b"Content-Type: multipart/mixed; boundary=\"b2\"\n\n" + mixed(
            b"Content-Type: multipart/mixed; boundary=\"b3\"\n\n" + mixed(att(), boundary=b"b3"),
                boundary=b"b2"))),
    "message-in-a-message-unencoded": lambda: mixed_msg(
        TEXT, b"Content-Type: message/rfc822\n\n" + message(MIX, mixed(
            TEXT, b"Content-Type: message/rfc822\n\n" + inner_message()))),
    "rfc822-marked-7bit": lambda: wrapped_message(
        b"Content-Type: multipart/mixed; boundary=\"in\"\n", mixed(TEXT, att(), boundary=b"in"),
        encoding=b"Content-Transfer-Encoding: 7bit\n"),
    "rfc822-marked-8bit": lambda: wrapped_message(
        b"Content-Type: multipart/mixed; boundary=\"in\"\n", mixed(TEXT, att(), boundary=b"in"),
        encoding=b"Content-Transfer-Encoding: 8bit\n"),
    "message-global-unencoded": lambda: wrapped_message(
        b"Content-Type: multipart/mixed; boundary=\"in\"\n", mixed(TEXT, att(), boundary=b"in"),
        kind=b"message/global"),
    "attached-message-without-a-blank-line-before-its-body": lambda: mixed_msg(
        TEXT, b"Content-Type: message/rfc822\n\nSubject: inner\n"
              b"Content-Type: application/octet-stream; name=e.com\n"
              b"Content-Transfer-Encoding: base64\n" + b64(eicar())),
    "mime-version-missing": lambda: (message(MIX, mixed(TEXT,
        att()))).replace(b"MIME-Version: 1.0\n", b""),
    "mime-version-two": lambda: (message(MIX, mixed(TEXT, att()))).replace(b"MIME-Version: 1.0",
        b"MIME-Version: 2.0"),
    "base64-in-crlf-lines-of-an-lf-message": lambda: mixed_msg(TEXT,
        att(encode=lambda d: crlf_lines(b64(d)))),
    "base64-lines-with-trailing-blanks": lambda: mixed_msg(
        TEXT, att(encode=lambda d: b64(d).replace(b"\n", b"  \n"))),
    "base64-lines-indented": lambda: mixed_msg(
        TEXT, att(encode=lambda d: b"".join(b"\t" + l + b"\n" for l in b64(d).splitlines()))),
    "base64-groups-on-lines-of-their-own": lambda: mixed_msg(
        TEXT, att(encode=lambda d: b"\n".join(b64(d).replace(b"\n", b"")[i:i + 4]
                                             for i in range(0, len(b64(d).replace(b"\n", b"")), 4))
                                                 + b"\n")),
    "base64-with-an-empty-line-between-halves": lambda: mixed_msg(
        TEXT, att(encode=lambda d: b64(d)[:76] + b"\n\n" + b64(d)[76:])),
    "base64-followed-by-a-signature": lambda: mixed_msg(
        TEXT, att(encode=lambda d: b64(d) + b"\n-- \nsent from a phone\n")),
    "base64-with-a-dos-end-of-file": lambda: mixed_msg(TEXT, att(encode=lambda d: b64(d) + b"\x1a\n")),
    "quoted-printable-attachment": lambda: mixed_msg(
        TEXT, att(encoding=b"Content-Transfer-Encoding: quoted-printable\n", encode=qp)),
    "quoted-printable-with-lower-case-hex": lambda: mixed_msg(
        TEXT, att(encoding=b"Content-Transfer-Encoding: quoted-printable\n",
                  encode=lambda d: d.replace(b"=", b"=3d") + b"\n")),
    "quoted-printable-with-crlf-soft-breaks": lambda: mixed_msg(
        TEXT, att(encoding=b"Content-Transfer-Encoding: quoted-printable\n",
                  encode=lambda d: d[:30] + b"=\r\n" + d[30:] + b"\n")),
    "quoted-printable-every-byte-escaped": lambda: mixed_msg(
        TEXT, att(encoding=b"Content-Transfer-Encoding: quoted-printable\n",
                  encode=lambda d: b"".join(b"=%02X" % c for c in d) + b"\n")),
    "encoding-x-uuencode": lambda: mixed_msg(
        TEXT, att(encoding=b"Content-Transfer-Encoding: x-uuencode\n",
            encode=lambda d: uuencoded(b"eicar.com", d))),
    "encoding-uue": lambda: mixed_msg(
        TEXT, att(encoding=b"Content-Transfer-Encoding: uue\n",
            encode=lambda d: uuencoded(b"eicar.com", d))),
    "text-x-uuencode-part": lambda: mixed_msg(
        TEXT, b"Content-Type: text/x-uuencode\n\n" + uuencoded(b"eicar.com", eicar())),
    "uuencode-with-four-digit-mode": lambda: text_with(uuencoded(b"eicar.com",
        eicar()).replace(b"begin 644", b"begin 0644")),
    "uuencode-in-crlf-text": lambda: crlf_lines(text_with(uuencoded(b"eicar.com", eicar()))),
    "uuencode-in-the-epilogue": lambda: mixed_msg(TEXT, epilogue=uuencoded(b"eicar.com", eicar())),
    "uuencode-in-a-base64-text-part": lambda: mixed_msg(
        TEXT, b"Content-Type: text/plain\nContent-Transfer-Encoding: base64\n\n" + b64(
            b"see below\n\n" + uuencoded(b"eicar.com", eicar()))),
    "yenc-in-a-quoted-printable-text-part": lambda: mixed_msg(
        TEXT, b"Content-Type: text/plain\nContent-Transfer-Encoding: quoted-printable\n\n" + qp(
            yencoded(b"eicar.com", eicar()))),
    "attachment-with-disposition-and-no-type": lambda: mixed_msg(
        TEXT, b"Content-Disposition: attachment; filename=\"eicar.com\"\n"
              b"Content-Transfer-Encoding: base64\n\n" + b64(eicar())),
    "attachment-named-in-rfc2231": lambda: mixed_msg(
        TEXT, b"Content-Type: application/octet-stream; name*=utf-8''eicar.com\n"
              b"Content-Transfer-Encoding: base64\n\n" + b64(eicar())),
    "attachment-named-in-an-encoded-word": lambda: mixed_msg(
        TEXT, att(name=b"=?utf-8?b?ZWljYXIuY29t?=")),
    "attachment-zipped": lambda: mixed_msg(TEXT, attachment(zipped(eicar()), name=b"e.zip",
        kind=b"application/zip")),
    "attachment-gzipped": lambda: mixed_msg(
        TEXT, attachment(gzip.compress(eicar()), name=b"e.gz", kind=b"application/gzip")),
    "single-part-base64-text": lambda: message(
        b"Content-Type: text/plain\nContent-Transfer-Encoding: base64\n", b64(eicar())),
    "header-block-ended-by-a-blank-line-of-spaces": lambda: HEAD + b" \n" + MIX + b"\n"
        + mixed(TEXT, att()),
    "header-block-ended-by-crlf-in-an-lf-message": lambda: HEAD + MIX + b"\r\n" + mixed(TEXT, att()),
    "part-header-ended-by-a-blank-line-of-spaces": lambda: mixed_msg(
        TEXT, b"Content-Type: application/octet-stream; name=e.com\n"
              b"Content-Transfer-Encoding: base64\n \n" + b64(eicar())),
    "many-fields-before-the-content-type": lambda: message(
        b"".join(b"X-Filler-%d: value\n" % i for i in range(300)) + MIX, mixed(TEXT, att())),
    "a-long-field-before-the-content-type": lambda: message(b"X-Long: " + b"a" * 5000 + b"\n" + MIX,
        mixed(TEXT, att())),
    "nul-byte-in-a-header-field": lambda: message(b"X-Nul: a\x00b\n" + MIX, mixed(TEXT, att())),
    "byte-order-mark-first": lambda: b"\xef\xbb\xbf" + message(MIX, mixed(TEXT, att())),
    "mbox-from-line-with-crlf": lambda: crlf_lines(b"From mallory@example.net Tue Jan 14 09:30:00 2025\n" +
                                                    message(MIX, mixed(TEXT, att()))),
    "html-part-quoted-printable-with-the-test-file": lambda: mixed_msg(
        TEXT, b"Content-Type: text/html\nContent-Transfer-Encoding: quoted-printable\n\n<p>"
            + qp(eicar())),
    "html-part-with-a-data-uri-of-the-test-file": lambda: mixed_msg(TEXT,
        b"Content-Type: text/html\n\n<a href=\"data:application/octet-stream;base64,"
        + b64(eicar()).strip() + b"\">x</a>\n"),
    "epilogue-html-data-uri": lambda: mixed_msg(TEXT,
        epilogue=b"<html><a href=\"data:application/octet-stream;base64," + b64(eicar()).strip()
        + b"\">x</a></html>\n"),
    "whole-message-is-an-rfc822": lambda: message(b"Content-Type: message/rfc822\n", inner_message()),
    "content-type-with-tab-before-colon": lambda: mixed_msg(TEXT, att(),
        fields=b"Content-Type\t: multipart/mixed; boundary=\"b1\"\n"),
    "boundary-with-encoded-word-look": lambda: message(
        b"Content-Type: multipart/mixed; boundary=\"=?utf-8?q?b1?=\"\n",
        mixed(TEXT, att(), boundary=b"=?utf-8?q?b1?=")),
    "lf-cr-line-endings": lambda: mixed_msg(TEXT, att()).replace(b"\n", b"\n\r"),
    "second-part-header-starts-with-blank-line-of-tab": lambda: mixed_msg(TEXT, b"\t\n" + att()),
    "base64-attachment-with-mac-line-endings": lambda: mixed_msg(TEXT,
        att(encode=lambda d: b64(d).replace(b"\n", b"\r"))),
    "rfc822-headers-part-holding-the-test-file": lambda: mixed_msg(TEXT,
        b"Content-Type: text/rfc822-headers\n\nX-Note: " + eicar() + b"\n"),
    "delivery-status-part-with-the-test-file": lambda: mixed_msg(TEXT,
        b"Content-Type: message/delivery-status\n\nReporting-MTA: dns; " + eicar() + b"\n"),
    "message-partial-whole": lambda: message(
        b"Content-Type: message/partial; id=\"x\"; number=1; total=1\n", inner_message()),
    "external-body-with-a-body": lambda: mixed_msg(TEXT,
        b"Content-Type: message/external-body; access-type=local-file; name=\"/x\"\n\n"
        b"Content-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n\n" + b64(eicar())),
    "headers-after-the-body-separator-in-a-part": lambda: mixed_msg(TEXT,
        b"\nContent-Type: application/octet-stream; name=e.com\n"
        b"Content-Transfer-Encoding: base64\n\n" + b64(eicar())),
    "signed-part-holding-an-encoded-message": lambda: message(
        b"Content-Type: multipart/signed; boundary=\"b1\"\n",
        mixed(b"Content-Type: message/rfc822\nContent-Transfer-Encoding: base64\n\n" + b64(inner_message()),
              b"Content-Type: application/pgp-signature\n\nsig\n")),
    "boundary-without-a-blank-after-the-semicolon": lambda: typed(b"multipart/mixed;boundary=b1"),
    "content-type-ending-in-a-semicolon": lambda: typed(b"multipart/mixed; boundary=b1;"),
    "boundary-text-inside-another-parameter": lambda: typed(
        b"multipart/mixed; x-note=\"a; boundary=zz\"; boundary=b1"),
    "parameters-without-a-semicolon-between": lambda: typed(b"multipart/mixed; boundary=\"b1\" charset=\"x\""),
    "boundary-quoted-with-single-quotes": lambda: message(
        b"Content-Type: multipart/mixed; boundary='b1'\n", mixed(TEXT, att(), boundary=b"'b1'")),
    "boundary-with-an-escaped-quote": lambda: message(
        b"Content-Type: multipart/mixed; boundary=\"b\\\"1\"\n", mixed(TEXT, att(), boundary=b"b\"1")),
    "type-and-subtype-with-blanks-around-the-slash": lambda: typed(b"multipart / mixed; boundary=\"b1\""),
    "content-type-folded-before-the-subtype": lambda: typed(b"multipart/\n mixed; boundary=\"b1\""),
    "boundary-parameter-name-with-a-trailing-blank": lambda: typed(b"multipart/mixed; boundary =b1"),
    "part-content-type-with-a-comment-before-the-type": lambda: mixed_msg(
        TEXT, b"Content-Type: (file) application/octet-stream; name=e.com\n"
              b"Content-Transfer-Encoding: base64\n\n" + b64(eicar())),
    "part-encoding-with-a-comment-before": lambda: mixed_msg(
        TEXT, b"Content-Type: application/octet-stream; name=e.com\n"
              b"Content-Transfer-Encoding: (b) base64\n\n" + b64(eicar())),
    "test-file-in-a-header-field": lambda: message(
        b"X-Note: " + eicar() + b"\nContent-Type: text/plain\n", b"Hello\n"),
    "test-file-as-the-boundary": lambda: message(
        b"Content-Type: multipart/mixed; boundary=\"" + eicar() + b"\"\n", mixed(TEXT,
            boundary=eicar())),
    "test-file-in-a-part-header-field": lambda: mixed_msg(
        b"Content-Type: text/plain\nContent-Description: " + eicar() + b"\n\nhi\n"),
    "base64-part-holding-raw-bytes": lambda: mixed_msg(TEXT, att(encode=unencoded)),
    "test-file-in-a-header-field-of-an-encoded-message": lambda: encoded(
        FORMS["test-file-in-a-header-field"]()),
})
ENCODED = ("unknown-type-with-a-boundary", "text-part-of-a-multipart-holding-parts", "cr-joins-fields",
           "eight-bit-field-name-in-a-part", "two-content-types-in-a-part",
               "multipart-without-a-subtype",
           "boundary-lines-with-trailing-blanks", "test-file-in-a-part-header-field")
FORMS.update({"%s-in-an-encoded-message" % name: (lambda make=FORMS[name]: encoded(make()))
              for name in ENCODED})
FORMS.update({"%s-in-an-encoded-message-twice" % name: (lambda make=FORMS[name]: encoded(encoded(make())))
              for name in ENCODED[:2]})


def write_forms(forms, program):
    """`program write DIR`: writes every form of `forms` as DIR/<name>.eml."""
    if len(sys.argv) != 3 or sys.argv[1] != "write":
        sys.exit("usage: %s write DIR" % program)
    os.makedirs(sys.argv[2], exist_ok=True)
    for name, make in forms.items():
        with open(os.path.join(sys.argv[2], name + ".eml"), "wb") as out:
            out.write(make())


if __name__ == "__main__":
    write_forms(FORMS, "reading_forms.py")
