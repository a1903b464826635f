#!/usr/bin/env python3
"""A seeded, reproducible corpus of real-shaped mail for the mail throughput benchmark.

    bench/mail/corpus.py --count N [--seed S] [--largest BYTES] --into DIR

Writes DIR/msg-00001.eml ... and DIR/manifest.json (one entry per message: file, size, line
ending, whether it carries the test virus and where). The same count and seed give the same
bytes on every run. Messages have text or text and HTML bodies, base64 attachments of random
bytes from 2 KB to 3 MB (most of them small), zips with several members, zips inside zips,
attached messages, non-ASCII subjects, CRLF or LF line endings; about one in ten carries the
EICAR test string, plain in a text body, quoted-printable, in a zip, or nested (a zip in a zip,
or inside an attached message). The test string is assembled at run time by
scripts/mail-samples.py and never stored in the repository.
"""
import argparse
import base64
import json
import math
import os
import random
import runpy
import sys
import types

HERE = os.path.dirname(os.path.abspath(__file__))
SAMPLES_PATH = os.path.join(HERE, "..", "..", "scripts", "mail-samples.py")


def load_samples():
    """scripts/mail-samples.py's builders (its name is no module name, so it is run by path)."""
    return types.SimpleNamespace(**runpy.run_path(SAMPLES_PATH, run_name="mail_samples"))


samples = load_samples()

WORDS = ("invoice quarterly report meeting agenda project update budget review schedule "
         "delivery contract offer minutes notes draft summary proposal travel request").split()
NON_ASCII_SUBJECTS = ("Rechnung für März", "Réunion du comité", "Счёт на оплату",
                      "会议纪要", "Ünïcödé şubject ✓", "Καλημέρα")
INFECTED_PLACES = ("plain", "quoted-printable", "zipped", "nested-zip", "attached-message")


def b64_lines(data):
    text = base64.b64encode(data).decode("ascii")
    return [text[i:i + 76] for i in range(0, len(text), 76)] or [""]


def encoded_word(text, rng):
    raw = text.encode("utf-8")
    if rng.random() < 0.5:
        return "=?UTF-8?B?%s?=" % base64.b64encode(raw).decode("ascii")
    quoted = "".join(chr(b) if (0x30 <= b <= 0x39 or 0x41 <= b <= 0x5a or 0x61 <= b <= 0x7a)
                     else "_" if b == 0x20 else "=%02X" % b for b in raw)
    return "=?UTF-8?Q?%s?=" % quoted


MIN_ATTACHMENT = 2 << 10
MAX_ATTACHMENT = 3 << 20


def attachment_size(rng, largest):
    """Log-uniform from 2 KB to `largest`: most attachments are small, a few are large."""
    return int(math.exp(rng.uniform(math.log(MIN_ATTACHMENT), math.log(largest))))


def sentence(rng, count=12):
    return " ".join(rng.choice(WORDS) for _ in range(count)).capitalize() + "."


class Builder:
    """Builds one message as a list of lines (no line endings), joined at the end."""

    def __init__(self, rng, largest):
        self.rng = rng
        self.largest = largest
        self.boundary_count = 0

    def boundary(self):
        self.boundary_count += 1
        return "=_bench_%08x_%d" % (self.rng.getrandbits(32), self.boundary_count)

    def text_part(self, lines, subtype="plain", encoding="7bit"):
        return ["Content-Type: text/%s; charset=utf-8" % subtype,
                "Content-Transfer-Encoding: %s" % encoding, ""] + lines

    def binary_part(self, data, name, content_type="application/octet-stream"):
        return ["Content-Type: %s; name=\"%s\"" % (content_type, name),
                "Content-Transfer-Encoding: base64",
                "Content-Disposition: attachment; filename=\"%s\"" % name, ""] + b64_lines(data)

    def multipart(self, subtype, parts):
        boundary = self.boundary()
        lines = ["Content-Type: multipart/%s; boundary=\"%s\"" % (subtype, boundary), "",
                 "This is a multi-part message in MIME format.", ""]
        for part in parts:
            lines += ["--" + boundary] + part + [""]
        lines += ["--" + boundary + "--", ""]
        return lines

    def body_lines(self, paragraphs):
        lines = []
        for _ in range(paragraphs):
            lines += [sentence(self.rng), sentence(self.rng), ""]
        return lines

    def body(self):
        text = self.body_lines(self.rng.randint(1, 6))
        if self.rng.random() < 0.5:
            return [self.text_part(text)]
        html = ["<html><body>"] + ["<p>%s</p>" % line for line in text if line] + ["</body></html>"]
        return [self.multipart("alternative", [self.text_part(text), self.text_part(html, "html")])]

    def random_attachment(self):
        size = attachment_size(self.rng, self.largest)
        return self.binary_part(self.rng.randbytes(size), "data-%d.bin" % self.rng.randint(1, 999))

    def zip_members(self, count):
        members = []
        for index in range(count):
            if self.rng.random() < 0.5:
                data = ("\n".join(sentence(self.rng) for _ in range(40)) + "\n").encode("ascii")
                members.append(("notes-%d.txt" % index, data))
            else:
                members.append(("blob-%d.bin" % index, self.rng.randbytes(attachment_size(self.rng, self.largest) // 4)))
        return members

    def zip_attachment(self, extra=()):
        members = self.zip_members(self.rng.randint(2, 5)) + list(extra)
        return self.binary_part(samples.zip_bytes(members), "archive.zip", "application/zip")

    def zip_in_zip_attachment(self, extra=()):
        inner = samples.zip_bytes(self.zip_members(self.rng.randint(1, 3)) + list(extra))
        outer = samples.zip_bytes(self.zip_members(self.rng.randint(1, 2)) + [("inner.zip", inner)])
        return self.binary_part(outer, "bundle.zip", "application/zip")

    def attached_message(self, infected=False):
        inner = ["From: Forwarder <fwd@example.org>", "To: someone@example.net",
                 "Subject: Fwd: %s" % sentence(self.rng, 4), "Date: Tue, 14 Jan 2025 09:30:00 +0000",
                 "MIME-Version: 1.0"]
        parts = self.body()
        if infected:
            parts.append(self.zip_attachment([("eicar.com", samples.eicar())]))
        elif self.rng.random() < 0.5:
            parts.append(self.random_attachment())
        inner += self.multipart("mixed", parts)
        return ["Content-Type: message/rfc822", "Content-Disposition: attachment", ""] + inner


def build_message(index, rng, largest=MAX_ATTACHMENT):
    builder = Builder(rng, largest)
    infected = rng.random() < 0.1
    place = rng.choice(INFECTED_PLACES) if infected else None
    if rng.random() < 0.3:
        subject = encoded_word(rng.choice(NON_ASCII_SUBJECTS), rng)
    else:
        subject = sentence(rng, rng.randint(2, 8))[:-1]
    headers = ["From: Sender %d <sender%d@example.org>" % (index, index % 37),
               "To: User <user@test.example>",
               "Subject: " + subject,
               "Date: Tue, 14 Jan 2025 %02d:%02d:00 +0000" % (index // 60 % 24, index % 60),
               "Message-ID: <bench-%05d@example.org>" % index,
               "MIME-Version: 1.0",
               "X-Load-Id: bench-%05d" % index]
    parts = builder.body()
    eicar = samples.eicar().decode("ascii")
    if place == "plain":
        parts.append(builder.text_part(builder.body_lines(1) + [eicar, ""]))
    elif place == "quoted-printable":
        parts.append(builder.text_part(builder.body_lines(1) + samples.quoted_printable_split(samples.eicar()),
                                       encoding="quoted-printable"))
    elif place == "zipped":
        parts.append(builder.zip_attachment([("eicar.com", samples.eicar())]))
    elif place == "nested-zip":
        parts.append(builder.zip_in_zip_attachment([("eicar.com", samples.eicar())]))
    elif place == "attached-message":
        parts.append(builder.attached_message(infected=True))
    for _ in range(rng.choice((0, 0, 1, 1, 1, 2, 3))):
        kind = rng.random()
        if kind < 0.6:
            parts.append(builder.random_attachment())
        elif kind < 0.8:
            parts.append(builder.zip_attachment())
        elif kind < 0.9:
            parts.append(builder.zip_in_zip_attachment())
        else:
            parts.append(builder.attached_message())
    if len(parts) == 1:
        lines = headers + parts[0]
    else:
        lines = headers + builder.multipart("mixed", parts)
    ending = "\r\n" if rng.random() < 0.5 else "\n"
    raw = (ending.join(lines) + ending).encode("utf-8")
    return raw, {"infected": infected, "place": place, "ending": "crlf" if ending == "\r\n" else "lf"}


def main():
    parser = argparse.ArgumentParser(description="Write a seeded corpus of real-shaped mail.")
    parser.add_argument("--count", type=int, required=True, help="messages to write (at least 1)")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--into", required=True, help="folder to write into (created; must be empty)")
    parser.add_argument("--largest", type=int, default=MAX_ATTACHMENT,
                        help="the largest attachment in bytes (default 3 MB)")
    arguments = parser.parse_args()
    if arguments.count < 1:
        raise SystemExit("corpus.py: --count must be at least 1, not %d" % arguments.count)
    if arguments.largest <= MIN_ATTACHMENT:
        raise SystemExit("corpus.py: --largest must be above %d, not %d" % (MIN_ATTACHMENT, arguments.largest))
    if os.path.isdir(arguments.into) and os.listdir(arguments.into):
        raise SystemExit("corpus.py: %s: the folder is not empty" % arguments.into)
    os.makedirs(arguments.into, exist_ok=True)
    rng = random.Random(arguments.seed)
    manifest = []
    for index in range(1, arguments.count + 1):
        raw, facts = build_message(index, rng, arguments.largest)
        name = "msg-%05d.eml" % index
        with open(os.path.join(arguments.into, name), "wb") as out:
            out.write(raw)
        manifest.append(dict(file=name, size=len(raw), **facts))
    with open(os.path.join(arguments.into, "manifest.json"), "w") as out:
        json.dump({"seed": arguments.seed, "count": arguments.count, "messages": manifest}, out, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
