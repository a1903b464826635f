#!/usr/bin/env python3
"""Renders mail templates into real messages, for the tests and the examples.

The repository never holds a test virus or a sample: templates carry placeholders that are
replaced here, at run time, in a folder of the caller's choosing (a build folder).

    scripts/mail-samples.py render SOURCE... --into DIR

Every file SOURCE names (a folder: each file under it) is copied to DIR under its path relative
to the SOURCE, with its placeholders replaced. Samples are made once per run, so every file of
one run holds the same bytes for the same placeholder (an encrypted zip differs from run to
run). Placeholders:

    @EICAR@                       the EICAR anti-virus test string
    @EICAR_BASE64@                its base64 form, 76 characters a line
    @EICAR_QP@                    its quoted-printable form, split by soft line breaks
    @EICAR_ZIP_IN_ZIP_BASE64@     invoice.zip holding inner.zip holding eicar.com
    @EICAR_ENCRYPTED_ZIP_BASE64@  secret.zip holding eicar.com, encrypted (password "secret")
    @TESTFILE_BASE64:NAME@        NAME from Debian's clamav-testfiles package
    @FILLER_BASE64:N@             N harmless bytes
    @SUSPICIOUS_MARKER@ / @PUA_MARKER@  the markers of the project's heuristic and PUA test
                                  signatures (read from mail/test-signatures/*.ndb, *.ndu)

Base64 lines are joined with the line ending of the template line that holds the placeholder.
Needs Python's standard library and, for the encrypted zip, the zip program.
"""
import argparse
import base64
import io
import os
import re
import subprocess
import sys
import tempfile
import zipfile

TESTFILES = "/usr/share/clamav-testfiles"
SIGNATURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "mail", "test-signatures")
FIXED_TIME = (2025, 1, 14, 9, 30, 0)


def eicar():
    # Assembled from pieces, so that no file of the repository holds the string whole.
    pieces = ["X5O!P%@AP[4\\PZX54(P^)7CC)7}$", "EICAR-STANDARD-", "ANTIVIRUS-TEST-FILE!$H+H*"]
    return "".join(pieces).encode("ascii")


def zip_bytes(members):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in members:
            info = zipfile.ZipInfo(name, date_time=FIXED_TIME)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            archive.writestr(info, data)
    return buffer.getvalue()


def encrypted_zip(data):
    with tempfile.TemporaryDirectory() as folder:
        member = os.path.join(folder, "eicar.com")
        with open(member, "wb") as out:
            out.write(data)
        archive = os.path.join(folder, "secret.zip")
        subprocess.run(["zip", "-q", "-j", "-X", "-P", "secret", archive, member], check=True)
        with open(archive, "rb") as result:
            return result.read()


def quoted_printable_split(data):
    # Soft line breaks in the middle of the string and one at its end (no final line break).
    text = data.decode("ascii")
    return [text[:20] + "=", text[20:45] + "=", text[45:] + "="]


def marker(prefix):
    """The bytes the project's test signature whose name starts with `prefix` matches, read
    from the signature files (name:target:offset:hex)."""
    for name in sorted(os.listdir(SIGNATURES)):
        if not name.endswith((".ndb", ".ndu")):
            continue
        with open(os.path.join(SIGNATURES, name), encoding="ascii") as signatures:
            for line in signatures:
                fields = line.strip().split(":")
                if len(fields) >= 4 and fields[0].startswith(prefix):
                    return bytes.fromhex(fields[3])
    raise SystemExit("mail-samples.py: no test signature named %s... in %s" % (prefix, SIGNATURES))


class Samples:
    def __init__(self):
        self.cache = {}

    def get(self, key, make):
        if key not in self.cache:
            self.cache[key] = make()
        return self.cache[key]

    def lines(self, placeholder):
        """The sample's lines (without line endings) for a placeholder's name."""
        name, _, argument = placeholder.partition(":")
        if name == "EICAR":
            return [eicar().decode("ascii")]
        if name == "EICAR_QP":
            return quoted_printable_split(eicar())
        if name == "SUSPICIOUS_MARKER":
            return [self.get("suspicious", lambda: marker("Heuristics.")).decode("ascii")]
        if name == "PUA_MARKER":
            return [self.get("pua", lambda: marker("PUA.")).decode("ascii")]
        if name == "EICAR_BASE64":
            data = eicar()
        elif name == "EICAR_ZIP_IN_ZIP_BASE64":
            data = self.get(name, lambda: zip_bytes(
                [("inner.zip", zip_bytes([("eicar.com", eicar())]))]))
        elif name == "EICAR_ENCRYPTED_ZIP_BASE64":
            data = self.get(name, lambda: encrypted_zip(eicar()))
        elif name == "TESTFILE_BASE64":
            path = os.path.join(TESTFILES, os.path.basename(argument))
            try:
                with open(path, "rb") as sample:
                    data = sample.read()
            except OSError as error:
                raise SystemExit("mail-samples.py: %s: %s (install clamav-testfiles)" %
                                 (path, error.strerror))
        elif name == "FILLER_BASE64":
            size = int(argument)
            line = b"harmless filler text, line after line, for the size limit.\n"
            data = (line * (size // len(line) + 1))[:size]
        else:
            raise SystemExit("mail-samples.py: unknown placeholder @%s@" % placeholder)
        text = base64.b64encode(data).decode("ascii")
        return [text[i:i + 76] for i in range(0, len(text), 76)]


PLACEHOLDER = re.compile(rb"@([A-Z0-9_]+(?::[A-Za-z0-9_.\-]+)?)@")


def render(template, samples):
    out = []
    for line in template.splitlines(keepends=True):
        ending = b"\r\n" if line.endswith(b"\r\n") else b"\n" if line.endswith(b"\n") else b""

        def replace(match):
            lines = samples.lines(match.group(1).decode("ascii"))
            return (ending or b"\n").join(part.encode("ascii") for part in lines)

        out.append(PLACEHOLDER.sub(replace, line))
    return b"".join(out)


def sources(paths):
    for path in paths:
        if os.path.isdir(path):
            for folder, _, names in os.walk(path):
                for name in sorted(names):
                    full = os.path.join(folder, name)
                    yield full, os.path.relpath(full, path)
        else:
            yield path, os.path.basename(path)


def main():
    parser = argparse.ArgumentParser(description="Render mail templates into real messages.")
    sub = parser.add_subparsers(dest="command", required=True)
    command = sub.add_parser("render")
    command.add_argument("sources", nargs="+")
    command.add_argument("--into", required=True)
    arguments = parser.parse_args()
    samples = Samples()
    for source, relative in sources(arguments.sources):
        with open(source, "rb") as template:
            rendered = render(template.read(), samples)
        target = os.path.join(arguments.into, relative)
        os.makedirs(os.path.dirname(target) or ".", exist_ok=True)
        with open(target, "wb") as out:
            out.write(rendered)
    return 0


if __name__ == "__main__":
    sys.exit(main())
