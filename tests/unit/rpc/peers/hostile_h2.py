"""A hostile HTTP/2 client made of hand-built frames, against our server.
Usage: hostile_h2.py <port> <case>, case one of
  bodiless  100,000 SyncClips request heads that never send a body;
  headers   1,000 request heads of about 1 MiB decoded headers each, a few
            hundred bytes on the wire each (references to one HPACK table entry);
  unread    2,000 PullPayload requests for large streams whose answers are
            never read (the socket is never read at all).
  lateread <streams> <pieces>
            that many PullPayload requests for "pieces:<pieces>" answers
            (the test service's, one more "x" per stream), the socket left
            unread for half a second and then read to the end: prints JSON
            with the streams whose chunks all came intact and in order.
  bodies <streams> <bytes> [node-id]
            that many AnnounceClip requests at once, each one message of
            that many bytes, sent as fast as the server's windows allow;
  stalled <node-id>
            one AnnounceClip request whose message announces 200 MiB, of
            which only the first 60,000 bytes are sent;
  second <bytes>
            one SyncClips request with a small message and then a second one
            of that many bytes.
QF_H2_HOST names the daemon's address (default 127.0.0.1).
The first three never acknowledge the server's SETTINGS. Prints "sent
<frames or streams>" once every frame is out (or the server cut it off),
then waits until its standard input closes and prints what came back as
JSON: RST_STREAM counts by code, answers that ended a stream, GOAWAY,
whether the server closed the connection, and (for the last three) the
request body bytes the server's windows let through.
With QF_TLS_CERT and QF_TLS_KEY set, the connection is TLS 1.3 (ALPN h2)
presenting that certificate, as a pinned peer's would be; the server's own
certificate is not checked (the client is the one under test by the server)."""
import json
import os
import socket
import ssl
import struct
import sys
import threading
import time

PORT = int(sys.argv[1])
CASE = sys.argv[2]
PREFIX = "/quillfern.v1.ClipboardMesh/"


def frame(ftype, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([ftype, flags]) + struct.pack(">I", stream) + payload


def whole_frames(buf):
    """The whole frames at the start of `buf` (type, flags, stream, payload),
    and what is left of it."""
    frames, at = [], 0
    while len(buf) - at >= 9:
        length = int.from_bytes(buf[at:at + 3], "big")
        if len(buf) - at < 9 + length:
            break
        sid = int.from_bytes(buf[at + 5:at + 9], "big") & 0x7FFFFFFF
        frames.append((buf[at + 3], buf[at + 4], sid, buf[at + 9:at + 9 + length]))
        at += 9 + length
    return frames, buf[at:]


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


def varint(v):
    out = bytearray()
    while v >= 0x80:
        out.append((v & 0x7F) | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


def filling(tag, size):
    """One length-delimited field (`tag`) that makes a message of exactly
    `size` bytes."""
    n = size - 2
    while 1 + len(varint(n)) + n > size:
        n -= 1
    return tag + varint(n) + b"m" * n


def announcement(size):
    """A gRPC-framed ClipAnnouncement of exactly `size` message bytes: a
    metadata field, then a preview_ciphertext field that fills the rest."""
    meta = b"\x0a\x0bhostile-big"  # ClipMetadata.clip_id
    head = b"\x0a" + varint(len(meta)) + meta
    rest = size - len(head) - 1
    n = rest - len(varint(rest))
    while 1 + len(varint(n)) + n + len(head) != size:
        n -= 1
    return grpc_message(head + b"\x12" + varint(n) + bytes(n))


def literal(name, value, index=False):
    return (b"\x40" if index else b"\x00") + hpack_str(name) + hpack_str(value)


def request_head(method, node_id=None):
    # :method POST and :scheme http from the static table, the rest literal.
    head = (b"\x83\x86" + literal(":path", PREFIX + method) + literal(":authority", "127.0.0.1") +
            literal("content-type", "application/grpc") + literal("te", "trailers"))
    if node_id:
        head += literal("x-quillfern-node-id", node_id)
    return head


END_STREAM, END_HEADERS = 0x1, 0x4
stats = {"refused": 0, "reset_other": 0, "answered": 0, "goaway": None, "closed": False, "send_error": None,
         "body_sent": 0}

# Flow control as the server grants it (the bodies case): windows of the
# connection and of each stream, and the streams the server has finished.
flow = threading.Condition()
windows = {0: 65535}
initial_window = [65535]
settings_seen = [False]
finished = set()
send_lock = threading.Lock()


def send(sock, data):
    # Frames of several sending threads must not interleave.
    with send_lock:
        sock.sendall(data)


def reader(sock):
    buf = b""
    while True:
        try:
            data = sock.recv(1 << 16)
        except OSError:
            data = b""
        if not data:
            with flow:
                stats["closed"] = True
                flow.notify_all()
            return
        frames, buf = whole_frames(buf + data)
        for ftype, flags, sid, payload in frames:
            if ftype == 3:
                code = int.from_bytes(payload[0:4], "big")
                stats["refused" if code == 7 else "reset_other"] += 1
                with flow:
                    finished.add(sid)
                    flow.notify_all()
            elif ftype == 7:
                stats["goaway"] = int.from_bytes(payload[4:8], "big")
            elif ftype == 1 and flags & END_STREAM:
                stats["answered"] += 1
                with flow:
                    finished.add(sid)
                    flow.notify_all()
            elif ftype == 4 and not flags & 1:
                # The new windows count from our acknowledgement on: no DATA
                # leaves between the two (the send lock is held across).
                with send_lock:
                    for at in range(0, len(payload) - 5, 6):
                        ident, value = struct.unpack(">HI", payload[at:at + 6])
                        if ident == 4:
                            with flow:
                                for k in windows:
                                    if k != 0:
                                        windows[k] += value - initial_window[0]
                                initial_window[0] = value
                    if ACK_SETTINGS:
                        try:
                            sock.sendall(frame(4, 1, 0))
                        except OSError:
                            pass
                with flow:
                    settings_seen[0] = True
                    flow.notify_all()
            elif ftype == 8:
                with flow:
                    windows[sid] = windows.get(sid, initial_window[0]) + (int.from_bytes(payload[0:4], "big") & 0x7FFFFFFF)
                    flow.notify_all()


ACK_SETTINGS = CASE in ("bodies", "stalled", "second")


def send_body(sock, sid, body, end=True):
    """Sends `body` on stream `sid` in DATA frames within the granted windows."""
    at = 0
    while at < len(body) or end:
        with flow:
            while True:
                if sid in finished or stats["closed"]:
                    return
                room = min(windows[0], windows.setdefault(sid, initial_window[0]), 16384, len(body) - at)
                if room > 0 or at >= len(body):
                    break
                flow.wait(10)
            windows[0] -= room
            windows[sid] -= room
        last = at + room >= len(body) and end
        try:
            send(sock, frame(0, END_STREAM if last else 0, sid, body[at:at + room]))
        except OSError as e:
            stats["send_error"] = e.strerror
            return
        with flow:
            stats["body_sent"] += room
        at += room
        if last:
            return


def grpc_message(payload):
    return b"\x00" + struct.pack(">I", len(payload)) + payload


def piece_chunk_bytes(clip, index):
    seed = len(clip) * 31 + index * 131
    return bytes((seed + i * 7) % 251 for i in range(65536))


def read_varint(b, at):
    v = shift = 0
    while True:
        c = b[at]
        at += 1
        v |= (c & 0x7F) << shift
        shift += 7
        if c < 0x80:
            return v, at


def check_pieces(clip, data):
    """Problems with one stream's DATA: its gRPC messages must be the
    PayloadChunks of `clip` in order, each with its own bytes."""
    at = index = 0
    while at < len(data):
        if at + 5 > len(data):
            return f"cut message at {at}"
        n = struct.unpack(">I", data[at + 1:at + 5])[0]
        msg, at = data[at + 5:at + 5 + n], at + 5 + n
        fields, p = {}, 0
        while p < len(msg):
            key, p = read_varint(msg, p)
            if key & 7 == 0:
                fields[key >> 3], p = read_varint(msg, p)
            else:
                n, p = read_varint(msg, p)
                fields[key >> 3], p = msg[p:p + n], p + n
        if fields.get(2, 0) != index:
            return f"chunk {fields.get(2, 0)} where {index} was due"
        if fields.get(4) != piece_chunk_bytes(clip, index):
            return f"chunk {index}: other bytes"
        index += 1
    return None if index else "no chunks"


def late_read(sock, streams, pieces):
    time.sleep(0.5)
    data = {2 * i + 1: bytearray() for i in range(streams)}
    ended, buf = set(), b""
    sock.settimeout(30)
    while len(ended) < streams:
        try:
            got = sock.recv(1 << 20)
        except OSError:
            got = b""
        if not got:
            break
        frames, buf = whole_frames(buf + got)
        for ftype, flags, sid, payload in frames:
            if ftype == 0 and sid in data:
                data[sid] += payload
            if ftype in (0, 1) and flags & END_STREAM:
                ended.add(sid)
    problems = {}
    for i in range(streams):
        clip = f"pieces:{pieces}" + "x" * i
        problem = "not ended" if 2 * i + 1 not in ended else check_pieces(clip, bytes(data[2 * i + 1]))
        if problem:
            problems[clip] = problem
    print(json.dumps({"whole": streams - len(problems), "problems": problems}), flush=True)


def connect():
    # QF_H2_HOST: the daemon's address when it is not this namespace's loopback.
    sock = socket.create_connection((os.environ.get("QF_H2_HOST", "127.0.0.1"), PORT))
    if "QF_TLS_CERT" not in os.environ:
        return sock
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.load_cert_chain(os.environ["QF_TLS_CERT"], os.environ["QF_TLS_KEY"])
    ctx.set_alpn_protocols(["h2"])
    return ctx.wrap_socket(sock)


def main():
    sock = connect()
    if ACK_SETTINGS:
        # A client that keeps to the rules: default windows, our SETTINGS
        # acknowledged by the reader.
        send(sock, b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0))
        threading.Thread(target=reader, args=(sock,), daemon=True).start()
        with flow:
            while not settings_seen[0] and not stats["closed"]:
                flow.wait(10)
        if CASE == "bodies":
            streams, size = int(sys.argv[3]), int(sys.argv[4])
            node = sys.argv[5] if len(sys.argv) > 5 else None
            # An announcement whose payload field fills the message.
            body = announcement(size)
            head = request_head("AnnounceClip", node)
            threads = []
            for i in range(streams):
                send(sock, frame(1, END_HEADERS, 2 * i + 1, head))
                t = threading.Thread(target=send_body, args=(sock, 2 * i + 1, body), daemon=True)
                t.start()
                threads.append(t)
            def done():
                for t in threads:
                    t.join()
                print("sent", streams, flush=True)
            threading.Thread(target=done, daemon=True).start()
        elif CASE == "stalled":
            send(sock, frame(1, END_HEADERS, 1, request_head("AnnounceClip", sys.argv[3])))
            send_body(sock, 1, b"\x00" + struct.pack(">I", 200 << 20) + bytes(60000 - 5), end=False)
            print("sent 1", flush=True)
        elif CASE == "second":
            first = grpc_message(b"\x0a\x07default")
            n = int(sys.argv[3])
            second = grpc_message(filling(b"\x0a", n))
            send(sock, frame(1, END_HEADERS, 1, request_head("SyncClips")))
            send_body(sock, 1, first + second)
            print("sent 1", flush=True)
        # Each line read is a request for the figures so far.
        for _ in sys.stdin:
            with flow:
                print(json.dumps(stats), flush=True)
        sock.close()
        print(json.dumps(stats), flush=True)
        return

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
    elif CASE == "lateread":
        head = request_head("PullPayload")
        count = int(sys.argv[3])
        for i in range(count):
            clip = f"pieces:{sys.argv[4]}".encode() + b"x" * i
            msg = grpc_message(b"\x0a" + bytes([len(clip)]) + clip)
            out.append(frame(1, END_HEADERS, 2 * i + 1, head) + frame(0, END_STREAM, 2 * i + 1, msg))
    if CASE not in ("unread", "lateread"):
        threading.Thread(target=reader, args=(sock,), daemon=True).start()
    try:
        for at in range(0, len(out), 1000):
            sock.sendall(b"".join(out[at:at + 1000]))
    except OSError as e:
        stats["send_error"] = e.strerror
    print("sent", count, flush=True)
    if CASE == "lateread":
        late_read(sock, count, int(sys.argv[4]))
    sys.stdin.read()
    sock.close()
    print(json.dumps(stats), flush=True)


main()
