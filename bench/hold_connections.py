#!/usr/bin/env python3
"""Opens COUNT TLS connections to 127.0.0.1:PORT one after another, makes one request on each
(HTTP/1.1 "GET /healthz", or HTTP/2: preface, SETTINGS, the GET, the SETTINGS ack) and keeps
them open. Prints "held N" once all are open, then holds them until stdin closes or HOLD
seconds pass, and exits. Every step has a time limit.
  hold_connections.py PORT COUNT h1|h2 [HOLD]"""
import select
import socket
import ssl
import struct
import sys
import time

port, count, proto = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
hold = float(sys.argv[4]) if len(sys.argv) > 4 else 60.0
deadline = time.monotonic() + 120  # opening them all

ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
ctx.set_alpn_protocols(["h2"] if proto == "h2" else ["http/1.1"])


def read_h1(s):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            raise OSError("closed before the answer")
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    if not head.startswith(b"HTTP/1.1 200"):
        raise OSError("answer: " + head.split(b"\r\n", 1)[0].decode())
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        chunk = s.recv(4096)
        if not chunk:
            raise OSError("closed in the answer")
        body += chunk


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def hpack_literal(index, value):  # literal without indexing, indexed name
    return bytes([index]) + bytes([len(value)]) + value


def run_h2(s):
    headers = b"\x82\x87" + hpack_literal(4, b"/healthz") + hpack_literal(1, b"127.0.0.1")
    s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0) + frame(1, 0x5, 1, headers))
    buf = b""
    acked = done = False
    while not (acked and done):
        chunk = s.recv(16384)
        if not chunk:
            raise OSError("closed before the answer")
        buf += chunk
        while len(buf) >= 9:
            length = int.from_bytes(buf[0:3], "big")
            if len(buf) < 9 + length:
                break
            kind, flags, stream = buf[3], buf[4], int.from_bytes(buf[5:9], "big") & 0x7FFFFFFF
            buf = buf[9 + length:]
            if kind == 4 and not flags & 1:
                s.sendall(frame(4, 1, 0))
                acked = True
            elif kind == 7:
                raise OSError("GOAWAY")
            elif stream == 1 and kind in (0, 1) and flags & 1:
                done = True


held = []
try:
    for i in range(count):
        if time.monotonic() > deadline:
            raise OSError("time limit while opening connections")
        raw = socket.create_connection(("127.0.0.1", port), timeout=10)
        s = ctx.wrap_socket(raw)
        if proto == "h2":
            run_h2(s)
        else:
            s.sendall(b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            read_h1(s)
        held.append(s)
except OSError as e:
    print(f"failed after {len(held)} connections: {e}", file=sys.stderr)
    sys.exit(1)
print(f"held {len(held)}", flush=True)
select.select([sys.stdin], [], [], hold)
for s in held:
    s.close()
