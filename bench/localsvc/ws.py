"""The WebSocket frames the local-service benchmarks speak: a client's frames
(masked with a zero key) and whole messages read back."""
import struct


def frame(opcode, payload):
    head = bytes([0x80 | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 65536:
        head += bytes([0x80 | 126]) + struct.pack(">H", n)
    else:
        head += bytes([0x80 | 127]) + struct.pack(">Q", n)
    return head + b"\0\0\0\0" + payload


def read_exact(s, n):
    out = b""
    while len(out) < n:
        chunk = s.recv(n - len(out))
        if not chunk:
            raise EOFError
        out += chunk
    return out


def next_frame(s):
    """The next whole message: its opcode and payload, continuations joined."""
    opcode, payload = None, b""
    while True:
        h = read_exact(s, 2)
        n = h[1] & 0x7F
        if n == 126:
            n = struct.unpack(">H", read_exact(s, 2))[0]
        elif n == 127:
            n = struct.unpack(">Q", read_exact(s, 8))[0]
        if opcode is None:
            opcode = h[0] & 0x0F
        payload += read_exact(s, n)
        if h[0] & 0x80:
            return opcode, payload
