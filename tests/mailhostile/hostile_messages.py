#!/usr/bin/env python3
"""Hostile messages, made at test time: none is stored in the repository.

Each case is a name, a function giving the message's bytes, the qvmail options it runs with,
and its expected outcome:

    tagged     exit 0, only the Subject changed, to "<verdict>:<old subject>"
    unchanged  exit 0, the message written back byte for byte
    tempfail   exit 75, nothing written (the mail system keeps the original)

    tests/mailhostile/hostile_messages.py write DIR   # every case as DIR/<name>.eml
"""
import base64
import io
import os
import sys
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
samples = __import__("mail-samples")  # the test virus, assembled at run time

MB = 1 << 20


def eicar():
    return samples.eicar()


def b64(data):
    text = base64.b64encode(data).decode("ascii")
    return "\n".join(text[i:i + 76] for i in range(0, len(text), 76)).encode("ascii")


def headers(subject=b"hostile", extra=b""):
    return (b"From: Mallory <mallory@example.net>\nTo: victim@example.com\n"
            b"Date: Tue, 14 Jan 2025 09:30:00 +0000\nMessage-ID: <hostile@example.net>\n"
            b"Subject: " + subject + b"\n" + extra)


def attachment(name, data, boundary=b"b"):
    return (b"--" + boundary + b"\nContent-Type: application/octet-stream; name=\"" + name +
            b"\"\nContent-Disposition: attachment; filename=\"" + name +
            b"\"\nContent-Transfer-Encoding: base64\n\n" + b64(data) + b"\n")


def multipart(parts, boundary=b"b", close=True, subject=b"hostile"):
    body = b"".join(parts)
    return (headers(subject, b"MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"" +
                    boundary + b"\"\n") + b"\n" + body +
            (b"--" + boundary + b"--\n" if close else b""))


def text_part(text, boundary=b"b"):
    return b"--" + boundary + b"\nContent-Type: text/plain\n\n" + text + b"\n"


def zip_of(members, compression=zipfile.ZIP_DEFLATED):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", compression) as archive:
        for name, data in members:
            info = zipfile.ZipInfo(name, date_time=samples.FIXED_TIME)
            info.compress_type = compression
            archive.writestr(info, data)
    return buffer.getvalue()


def zip_bomb():
    # 160 MiB of zeros in one member, deflated to about 160 kB: above the engine's file size
    # limit (100 MiB).
    return multipart([text_part(b"see attachment"), attachment(b"bomb.zip", zip_of([("zeros.bin", bytes(160 * MB))]))])


def nested_archive():
    # The test virus under 40 levels of zip, below the engine's recursion limit (17).
    data = eicar()
    name = "eicar.com"
    for level in range(40):
        data = zip_of([(name, data)])
        name = "level%d.zip" % level
    return multipart([attachment(name.encode("ascii"), data)])


def deep_mime():
    # 5000 nested multiparts, the test virus base64-encoded at the bottom: above the container
    # limit, so the message is scanned raw, the virus is not seen, and the message is not
    # scanned fully (suspicious).
    depth = 5000
    head = b"".join(b"--n%d\nContent-Type: multipart/mixed; boundary=\"n%d\"\n\n" % (i, i + 1)
                    for i in range(depth))
    tail = b"".join(b"--n%d--\n" % i for i in reversed(range(depth + 1)))
    leaf = attachment(b"eicar.com", eicar(), b"n%d" % depth)
    return (headers(b"deep", b"MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"n0\"\n") +
            b"\n" + head + leaf + tail)


def many_parts():
    # 100,000 small text parts and the test virus base64-encoded: above the part limit, so as
    # the deep message.
    return multipart([text_part(b"part %d" % i) for i in range(100000)] +
                     [attachment(b"eicar.com", eicar())])


def long_header_line():
    # A 4 MiB header field and a 1 MiB subject, and an infected attachment.
    return (headers(b"x " * (MB // 2), b"X-Long: " + b"y" * (4 * MB) + b"\nMIME-Version: 1.0\n"
                b"Content-Type: multipart/mixed; boundary=\"b\"\n") + b"\n" +
        attachment(b"eicar.com", eicar()) + b"--b--\n")


def unterminated_header():
    # No empty line: the whole message is header, the last line without a line ending.
    return headers(b"no end", b"X-Filler: " + b"z" * 1000 + b"\nX-Last: no line ending")


def broken_base64():
    # Characters outside the alphabet, a missing padding and a truncated last group around the
    # test virus; GMime decodes leniently, skipping what is not base64.
    text = base64.b64encode(eicar()).decode("ascii").rstrip("=")
    broken = (text[:20] + "!!*\x01" + text[20:] + "A").encode("ascii")
    return multipart([b"--b\nContent-Type: application/octet-stream; name=\"e.com\"\n"
                      b"Content-Transfer-Encoding: base64\n\n" + broken + b"\n",
                      b"--b\nContent-Type: text/plain\nContent-Transfer-Encoding: base64\n\n"
                      b"====\n@@@@\nQQ\n"])


def broken_quoted_printable():
    return multipart([b"--b\nContent-Type: text/plain\nContent-Transfer-Encoding: quoted-printable\n\n"
                      b"=ZZ =4 =\r =\n=\n=3d=3D=E9=\n" + b"=" * 100 + b"\n"])


def nul_bytes():
    return (headers(b"nul \x00 in subject", b"X-Nul: a\x00b\n") + b"\n" + b"body\x00with\x00nuls\n" +
            bytes(range(256)))


def eight_bit_headers():
    # Latin-1 and raw UTF-8 in the subject, bytes that are neither elsewhere, and the test virus.
    return multipart([attachment(b"caf\xe9.com", eicar())],
                     subject=b"R\xe9sum\xe9 \xc3\xa9t\xc3\xa9 \xff\xfe")


def bad_encoded_words():
    return multipart([attachment(b"eicar.com", eicar())],
                     subject=b"=?x-unknown-charset?B?aGVsbG8=?= =?UTF-8?B?!!not*base64?= "
                             b"=?UTF-8?Q?=ZZ?= =?UTF-8?B?w6k=?=")


def unclosed_boundary():
    return multipart([text_part(b"first"), attachment(b"eicar.com", eicar())], close=False)


def empty():
    return b""


def over_size():
    return multipart([text_part(b"x" * 5000)])


# name: (make, options, outcome, verdict in the report)
CASES = {
    "zip-bomb": (zip_bomb, [], "tagged", "suspicious"),
    "nested-archive": (nested_archive, [], "tagged", "suspicious"),
    "deep-mime": (deep_mime, [], "tagged", "suspicious"),
    "many-parts": (many_parts, [], "tagged", "suspicious"),
    "long-header-line": (long_header_line, [], "tagged", "infected"),
    "unterminated-header": (unterminated_header, [], "unchanged", "clean"),
    "broken-base64": (broken_base64, [], "tagged", "infected"),
    "broken-quoted-printable": (broken_quoted_printable, [], "unchanged", "clean"),
    "nul-bytes": (nul_bytes, [], "unchanged", "clean"),
    "eight-bit-headers": (eight_bit_headers, [], "tagged", "infected"),
    "bad-encoded-words": (bad_encoded_words, [], "tagged", "infected"),
    "unclosed-boundary": (unclosed_boundary, [], "tagged", "infected"),
    "empty": (empty, [], "unchanged", "clean"),
    "over-size": (over_size, ["--max-message-size", "4096"], "tempfail", "failed"),
}


def main():
    if len(sys.argv) != 3 or sys.argv[1] != "write":
        print(__doc__, file=sys.stderr)
        return 2
    os.makedirs(sys.argv[2], exist_ok=True)
    for name, (make, _, _, _) in CASES.items():
        with open(os.path.join(sys.argv[2], name + ".eml"), "wb") as out:
            out.write(make())
    return 0


if __name__ == "__main__":
    sys.exit(main())
