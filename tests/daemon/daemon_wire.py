"""The scan protocol's frames as the daemon tests send and read them, raw: a test builds each
frame from its parts, so that it can send one cut short, malformed or in pieces."""
import socket
import struct


def free_port():
    """A loopback TCP port nothing listened on a moment ago."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def frame_header(kind, meta, body_size):
    """The 20-byte header of a request of `kind` (b"S", ...) whose meta is `meta`, unkeyed."""
    return b"QVSD\x01" + kind + b"\0\0" + struct.pack(">IQ", len(meta), body_size)


def frame(kind, meta=b"{}", body=b""):
    return frame_header(kind, meta, len(body)) + meta + body


def read_answer(sock, timeout=20):
    """The daemon's answer frame on `sock`: (meta as text, body); None when it closed first."""
    sock.settimeout(timeout)
    data = b""
    while True:
        if len(data) >= 20:
            meta_size, body_size = struct.unpack(">IQ", data[8:20])
            if len(data) >= 20 + meta_size + body_size:
                return data[20:20 + meta_size].decode(), data[20 + meta_size:]
        chunk = sock.recv(65536)
        if not chunk:
            return None
        data += chunk
