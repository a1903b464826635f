"""A minimal milter client speaking the protocol byte by byte, for the faults a full client such
as miltertest cannot make: a connection dropped in the middle of a packet, or right after the
end of a message while the milter is still scanning it. Each command but a macro gets one reply,
unless the client offers "no reply" bits (`protocol`) and the milter takes them; `eom()` collects
the changes asked before the final reply."""

import socket
import struct

VERSION = 6
ALL_ACTIONS = 0x1FF   # every modification the milter may ask for
NO_PROTOCOL_BITS = 0  # every step sent, every step answered
NR_HDR = 0x80         # header steps may go unanswered

# Final replies: continue, accept, tempfail, reply code, reject, discard.
FINAL = {b"c", b"a", b"t", b"y", b"r", b"d"}


class MilterClient:
    """One connection to a milter on the unix socket `path` (or the IPv6 (host, port) it names
    as a tuple), negotiated and introduced, the
    client's address `client` (an IPv4 address as text) or unknown. `protocol`: the protocol
    bits offered; `steps` holds those the milter took."""

    def __init__(self, path, timeout=60, client=None, protocol=NO_PROTOCOL_BITS):
        family = socket.AF_INET6 if isinstance(path, tuple) else socket.AF_UNIX
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect(path)
        self.send(b"O", struct.pack(">III", VERSION, ALL_ACTIONS, protocol))
        kind, data = self.read()
        if kind != b"O":
            raise AssertionError("negotiation answered %r" % kind)
        self.steps = struct.unpack(">III", data[:12])[2]
        if client is None:
            self.step(b"C", b"client.test\0U")
        else:
            self.step(b"C", b"client.test\0" + b"4" + struct.pack(">H", 25) +
                      client.encode() + b"\0")
        self.step(b"H", b"client.test\0")

    def close(self, polite=True):
        """Ends the connection, with a quit first when `polite`."""
        try:
            if polite:
                self.send(b"Q")
        finally:
            self.sock.close()

    def packet(self, command, data=b""):
        return struct.pack(">I", len(data) + 1) + command + data

    def send(self, command, data=b""):
        self.sock.sendall(self.packet(command, data))

    def send_raw(self, data):
        self.sock.sendall(data)

    def read(self):
        head = self._exactly(5)
        length = struct.unpack(">I", head[:4])[0]
        return head[4:5], self._exactly(length - 1)

    def step(self, command, data=b""):
        """Sends one command; returns its reply's kind (b"c" to go on)."""
        self.send(command, data)
        kind, _ = self.read()
        return kind

    def header(self, name, value):
        """Sends one header field; returns its reply's kind, or None when header steps go
        unanswered."""
        if self.steps & NR_HDR:
            self.send(b"L", name + b"\0" + value + b"\0")
            return None
        return self.step(b"L", name + b"\0" + value + b"\0")

    def envelope(self, sender=b"<sender@sender.test>", recipients=(b"<user@test.example>",),
                 macros=None):
        """The envelope; `macros` ({name: value} bytes) are sent for the MAIL step, as a server
        sends {auth_authen} for an authenticated client."""
        if macros:
            self.send(b"D", b"M" + b"".join(name + b"\0" + value + b"\0"
                                            for name, value in macros.items()))
        steps = [(b"M", sender + b"\0")] + [(b"R", r + b"\0") for r in recipients] + [(b"T", b"")]
        for command, data in steps:
            kind = self.step(command, data)
            if kind != b"c":
                raise AssertionError("%r answered %r" % (command, kind))

    def message(self, fields, body, **envelope):
        """Sends a message's envelope (`envelope`: sender, recipients as envelope() takes them),
        header fields ({name, value} bytes pairs) and body, up to before its end."""
        self.envelope(**envelope)
        for name, value in fields:
            self.header(name, value)
        self.step(b"N")
        self.step(b"B", body)

    def eom(self):
        """Ends the message; returns (final reply kind, [(kind, data) of each change]). The final
        reply's data (for b"y": the SMTP reply, "451 4.3.0 ...\0") is kept in `final_data`."""
        self.send(b"E")
        changes = []
        while True:
            kind, data = self.read()
            if kind in FINAL:
                self.final_data = data
                return kind, changes
            if kind != b"p":  # progress notes are no change
                changes.append((kind, data))

    def _exactly(self, count):
        data = b""
        while len(data) < count:
            chunk = self.sock.recv(count - len(data))
            if not chunk:
                raise ConnectionError("the milter closed the connection")
            data += chunk
        return data


def final_reply(path, fields, body):
    """One whole message (`fields`, a list of (name, value), then `body`) over a connection of
    its own to the milter at `path`; returns the final reply's kind (b"c" accepted as changed,
    b"y" a reply such as 550 or 451, ...)."""
    client = MilterClient(path)
    try:
        client.message(fields, body)
        return client.eom()[0]
    finally:
        client.close()
