"""The WebSocket frames the local-service benchmarks speak: a client's frames
(masked with a zero key) and whole messages read back."""
import base64
import os
import socket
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


def upgrade(port, timeout):
    """Connects to /v2 on 127.0.0.1:port and asks for the WebSocket upgrade:
    the socket and the response head (not checked). EOFError when the
    service closes before the head ends."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f"GET /v2 HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
               f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
               f"Sec-WebSocket-Version: 13\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        c = s.recv(1)
        if not c:
            raise EOFError
        head += c
    return s, head
