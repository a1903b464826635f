#!/usr/bin/env python3
"""docs/protocol.md as a client writer reads it, against the built `qvmail daemon`: frames are
built from the document's tables alone, and the daemon takes exactly the header values the
document gives (every other value of each fixed byte is refused at the header), every request
member the document lists, and the MAC made as the document says; its answers carry only the
members and statuses the document lists. (daemon.ProtocolDocument checks the tables against the
code's description; this checks the code's behaviour against the document.)

Environment: QV_TEST_BIN, the build's bin/ folder; QV_SOURCE_DIR, the source tree.
"""
import hashlib
import hmac
import json
import os
import pathlib
import re
import socket
import struct
import sys
import tempfile
import unittest

SOURCE = pathlib.Path(os.environ.get("QV_SOURCE_DIR",
                                     pathlib.Path(__file__).resolve().parents[2]))
sys.path.insert(0, str(SOURCE / "tests" / "milter"))
from milter_process import MilterProcess, test_bin  # noqa: E402

DOCUMENT = SOURCE / "docs" / "protocol.md"
CLEAN = b"From: a@example.org\nTo: b@example.org\nSubject: hello\n\nplain text\n"


def table(name):
    """The rows of the document's generated table `name`, each a list of its cells."""
    text = DOCUMENT.read_text(encoding="utf-8")
    found = re.search(rf"<!-- generated table {name},[^\n]*\n(.*?)<!-- end of the generated table",
                      text, re.S)
    assert found, f"docs/protocol.md has no table {name}"
    rows = [line.strip("|").split(" | ") for line in found.group(1).splitlines()[2:]]
    return [[cell.strip() for cell in row] for row in rows]


def unquoted(cell):
    return cell.strip("`").strip('"')


class Document:
    """What docs/protocol.md says of the header: each byte's documented values."""

    def __init__(self):
        self.fields = {}
        for bytes_, holds, _ in table("header"):
            first, _, last = bytes_.partition("-")
            self.fields[int(first)] = (int(last or first) - int(first) + 1, holds)
        self.kinds = {unquoted(kind): sender for kind, sender, _, _ in table("kinds")}
        self.request_kinds = {kind for kind, sender in self.kinds.items() if sender == "client"}
        size, magic = self.fields[0]
        self.magic = unquoted(magic).encode()
        assert len(self.magic) == size

    def values(self, offset):
        """The values a one-byte field may hold, as the document gives them."""
        holds = self.fields[offset][1]
        if holds.startswith("a kind"):
            return {ord(kind) for kind in self.request_kinds}
        return {int(value) for value in re.findall(r"\d+", holds)}

    def header(self, kind, meta, body, flags=0, **replaced):
        """A request header as the document lays it out; `replaced` sets a byte by offset."""
        fixed = bytearray(self.magic + bytes([min(self.values(4)), ord(kind), flags,
                                              min(self.values(7))]))
        for offset, value in replaced.items():
            fixed[int(offset[1:])] = value
        assert self.fields[8][0] == 4 and self.fields[12][0] == 8
        return bytes(fixed) + struct.pack(">IQ", len(meta), len(body))


def mac(key, nonce, header, meta, body):
    """The MAC as the document's numbered list gives it."""
    return hmac.new(key, bytes([len(nonce)]) + nonce + header + meta + body,
                    hashlib.sha256).digest()


def exchange(path, data):
    """Sends `data` on a new connection to the unix socket `path`; returns (header, meta as a
    dict, body, what follows, the meta's bytes), or None when the daemon closed without an
    answer (a daemon that refuses a header closes with the rest of the frame unread, which may
    reset the connection before its answer is read)."""
    received = b""
    with socket.socket(socket.AF_UNIX) as sock:
        sock.settimeout(20)
        sock.connect(path)
        try:
            sock.sendall(data)
            sock.shutdown(socket.SHUT_WR)
            while chunk := sock.recv(65536):
                received += chunk
        except (ConnectionResetError, BrokenPipeError):
            return None
    if len(received) < 20:
        return None
    meta_size, body_size = struct.unpack(">IQ", received[8:20])
    raw = received[20:20 + meta_size]
    body = received[20 + meta_size:20 + meta_size + body_size]
    return received[:20], json.loads(raw), body, received[20 + meta_size + body_size:], raw


class ProtocolDocument(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory(prefix="qv-protocol-")
        cls.key = pathlib.Path(cls.work.name) / "scan.key"
        cls.key.write_bytes(os.urandom(32))
        cls.key.chmod(0o600)
        cls.daemons = {}
        for name, args in [("plain", []), ("keyed", ["--scan-key", str(cls.key)])]:
            path = os.path.join(cls.work.name, f"{name}.sock")
            daemon = MilterProcess([test_bin("qvmail"), "daemon", "--allow-test-signatures",
                                    "--scan-socket", f"unix:{path}", *args], path)
            daemon.start()
            cls.daemons[name] = (daemon, path)
        cls.document = Document()

    @classmethod
    def tearDownClass(cls):
        for daemon, _ in cls.daemons.values():
            daemon.stop()
        cls.work.cleanup()

    def accepted_header(self, daemon, offset, value):
        """Whether the daemon reads past a header whose byte `offset` is `value`: it then reads
        the meta, "xx", and refuses it as no JSON; a header refused never gets that far."""
        flags = 1 if daemon == "keyed" else 0
        header = self.document.header("S", b"xx", b"", flags, **{f"b{offset}": value})
        mac_bytes = b"\0" * 32 if (value if offset == 6 else flags) == 1 else b""
        answer = exchange(self.daemons[daemon][1], header + b"xx" + mac_bytes)
        return answer is not None and "not JSON" in answer[1].get("reason", "")

    def test_each_fixed_byte_takes_exactly_the_documented_values(self):
        for offset in (4, 5, 7):
            with self.subTest(offset=offset):
                taken = {value for value in range(256) if self.accepted_header("plain", offset, value)}
                self.assertEqual(taken, self.document.values(offset))
        # The flags: 0 where the daemon has no key, 1 where it has one.
        taken = {value for daemon in ("plain", "keyed") for value in range(256)
                 if self.accepted_header(daemon, 6, value)}
        self.assertEqual(taken, self.document.values(6))
        wrong_magic = bytes([self.document.magic[0] ^ 1]) + self.document.header("S", b"xx", b"")[1:]
        answer = exchange(self.daemons["plain"][1], wrong_magic + b"xx")
        self.assertTrue(answer is None or "not JSON" not in answer[1]["reason"])

    def test_every_documented_request_member_is_taken(self):
        statuses = {unquoted(row[0]) for row in table("statuses")}
        answer_members = {unquoted(row[0]) for row in table("answer")}
        for name, _, default, _ in table("request"):
            name = unquoted(name)
            sample = "X-Qv-Verdict" if name == "add_header" else "ab"
            value = sample if default == "none" else json.loads(default.strip("`"))
            with self.subTest(member=name):
                meta = json.dumps({name: value}).encode()
                answer = exchange(self.daemons["plain"][1],
                                  self.document.header("S", meta, CLEAN) + meta + CLEAN)
                self.assertEqual(answer[1]["status"], "done", answer[1])
                self.assertLessEqual(set(answer[1]), answer_members)
                self.assertIn(answer[1]["status"], statuses)
        meta = b'{"undocumented": 1}'
        answer = exchange(self.daemons["plain"][1], self.document.header("S", meta, b"") + meta)
        self.assertEqual(answer[1]["status"], "error")

    def test_the_mac_is_made_as_documented(self):
        key = self.key.read_bytes()
        nonce = os.urandom(16).hex().encode()
        meta = json.dumps({"nonce": nonce.decode(), "report": True}).encode()
        header = self.document.header("S", meta, CLEAN, flags=1)
        path = self.daemons["keyed"][1]
        answer_header, answer_meta, body, answer_mac, encoded = exchange(
            path, header + meta + CLEAN + mac(key, nonce, header, meta, CLEAN))
        self.assertEqual(answer_meta["status"], "done", answer_meta)
        self.assertEqual(answer_header[5:7], b"A\x01")
        self.assertEqual(answer_mac, mac(key, nonce, answer_header, encoded, body))
        # The same request with the MAC of another nonce, or without the length byte, is refused.
        for wrong in (mac(key, b"0" * 32, header, meta, CLEAN),
                      hmac.new(key, nonce + header + meta + CLEAN, hashlib.sha256).digest()):
            refused = exchange(path, header + meta + CLEAN + wrong)[1]
            self.assertEqual(refused["status"], "error", refused)


if __name__ == "__main__":
    unittest.main()
