"""A hostile HTTP/2 client made of hand-built frames, against our server.
Usage: hostile_h2.py <port> <case>, case one of
  bodiless  100,000 SyncClips request heads that never send a body;
  headers   1,000 request heads of about 1 MiB decoded headers each, a few
            hundred bytes on the wire each (references to one HPACK table entry);
  unread    2,000 PullPayload requests for large streams whose answers are
            never read (the socket is never read at all).
It never acknowledges the server's SETTINGS. Prints "sent <frames>" once every
frame is out (or the server cut it off), then waits until its standard input
closes and prints what came back as JSON: RST_STREAM counts by code, answers
that ended a stream, GOAWAY and whether the server closed the connection."""
import json
import socket
import struct
import sys
import threading

PORT = int(sys.argv[1])
CASE = sys.argv[2]
PREFIX = "/quillfern.v1.ClipboardMesh/"


def frame(ftype, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([ftype, flags]) + struct.pack(">I", stream) + payload


def hpack_int(value, prefix_bits, first):
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first | value])
    out = bytearray([first | limit])
    value -= limit
    while value >= 128:
        out.append((value & 127) | 128)
        value >>= 7
    out.append(value)
    return bytes(out)


def hpack_str(s):
    b = s.encode() if isinstance(s, str) else s
    return hpack_int(len(b), 7, 0) + b


def literal(name, value, index=False):
    return (b"\x40" if index else b"\x00") + hpack_str(name) + hpack_str(value)


def request_head(method):
    # :method POST and :scheme http from the static table, the rest literal.
    return (b"\x83\x86" + literal(":path", PREFIX + method) + literal(":authority", "127.0.0.1") +
            literal("content-type", "application/grpc") + literal("te", "trailers"))


END_STREAM, END_HEADERS = 0x1, 0x4
stats = {"refused": 0, "reset_other": 0, "answered": 0, "goaway": None, "closed": False, "send_error": None}


def reader(sock):
    buf = b""
    while True:
        try:
            data = sock.recv(1 << 16)
        except OSError:
            data = b""
        if not data:
            stats["closed"] = True
            return
        buf += data
        while len(buf) >= 9:
            length = int.from_bytes(buf[0:3], "big")
            if len(buf) < 9 + length:
                break
            ftype, flags, payload = buf[3], buf[4], buf[9:9 + length]
            buf = buf[9 + length:]
            if ftype == 3:
                code = int.from_bytes(payload[0:4], "big")
                stats["refused" if code == 7 else "reset_other"] += 1
            elif ftype == 7:
                stats["goaway"] = int.from_bytes(payload[4:8], "big")
            elif ftype == 1 and flags & END_STREAM:
                stats["answered"] += 1


def main():
    sock = socket.create_connection(("127.0.0.1", PORT))
    big_window = (1 << 31) - 1
    out = [b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
           frame(4, 0, 0, struct.pack(">HI", 4, big_window)),  # INITIAL_WINDOW_SIZE
           frame(8, 0, 0, struct.pack(">I", big_window - 65535))]
    count = 0
    if CASE == "bodiless":
        head = request_head("SyncClips")
        for i in range(100000):
            out.append(frame(1, END_HEADERS, 2 * i + 1, head))
        count = 100000
    elif CASE == "headers":
        head = request_head("SyncClips")
        # One 4 KB entry in the dynamic table (index 62), then 250 one-byte
        # references to it per stream: about 1 MiB once decoded.
        first = head + literal("x-a", "a" * 4000, index=True) + b"\xbe" * 249
        out.append(frame(1, END_HEADERS, 1, first))
        for i in range(1, 1000):
            out.append(frame(1, END_HEADERS, 2 * i + 1, head + b"\xbe" * 250))
        count = 1000
    elif CASE == "unread":
        head = request_head("PullPayload")
        clip = b"chunks:100000:65536"
        msg = b"\x0a" + bytes([len(clip)]) + clip
        body = b"\x00" + struct.pack(">I", len(msg)) + msg
        for i in range(2000):
            out.append(frame(1, END_HEADERS, 2 * i + 1, head) + frame(0, END_STREAM, 2 * i + 1, body))
        count = 2000
    if CASE != "unread":
        threading.Thread(target=reader, args=(sock,), daemon=True).start()
    try:
        for at in range(0, len(out), 1000):
            sock.sendall(b"".join(out[at:at + 1000]))
    except OSError as e:
        stats["send_error"] = e.strerror
    print("sent", count, flush=True)
    sys.stdin.read()
    sock.close()
    print(json.dumps(stats), flush=True)


main()
