"""A peer that speaks only the HTTP/1.1 fallback (HTTP/2 connections are
closed, so a round falls back to it). It lists one clip of its own, whose
text is sealed under the mesh key and whose MIME entries travel sealed
(sealed_markers.py), records every body POSTed to /api/mesh/announce, and
every request's method and path in <dir>/requests.log.
While <dir>/mode-clips exists, /api/mesh/sync answers 404 so that rounds use
/api/clips. Usage: http_fallback_peer.py <address> <port> <key-hex> <dir>
<text> [<cert> <key> <caller cert>]. With the three files it serves TLS 1.3
as a peer does: its certificate and key, a caller must present <caller cert>,
and a connection whose ALPN chose "h2" is closed as an HTTP/2 one is.
Writes <dir>/own.json (its clip) and prints "ready"."""
import base64
import json
import os
import socket
import ssl
import sys
import threading
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sealed_markers  # noqa: E402
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305  # noqa: E402

ADDRESS, PORT, KEY, DIR, TEXT = sys.argv[1], int(sys.argv[2]), bytes.fromhex(sys.argv[3]), sys.argv[4], sys.argv[5]
lock = threading.Lock()


def tls_context():
    if len(sys.argv) < 9:
        return None
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    ctx.load_cert_chain(sys.argv[6], sys.argv[7])
    ctx.verify_mode = ssl.CERT_REQUIRED
    ctx.load_verify_locations(sys.argv[8])
    ctx.set_alpn_protocols(["h2", "http/1.1"])
    return ctx


TLS = tls_context()


def own_clip():
    clip_id = str(uuid.uuid4())
    nonce = os.urandom(12)
    sealed = ChaCha20Poly1305(KEY).encrypt(nonce, TEXT.encode(), None)
    held = ["text/plain", "x-qf-plain-b64:" + base64.b64encode(TEXT.encode()).decode()]
    item = {"clip_id": clip_id, "origin_node_id": "tablet-cal-wren", "mesh": "default",
            "timestamp_ms": int(time.time() * 1000), "mime_types": sealed_markers.seal(held, clip_id, KEY),
            "payload_size_bytes": len(TEXT), "is_pinned": False, "ttl_seconds": 0,
            "nonce_base64": base64.b64encode(nonce).decode(),
            "ciphertext_base64": base64.b64encode(sealed[:-16]).decode(),
            "auth_tag_base64": base64.b64encode(sealed[-16:]).decode()}
    with open(os.path.join(DIR, "own.json"), "w") as f:
        json.dump({"clip_id": clip_id, "mime_types": held}, f)
    return item


ITEM = own_clip()


def reply(conn, status, body=b""):
    conn.sendall(b"HTTP/1.1 %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
                 % (status, len(body)) + body)


def serve(conn):
    try:
        if TLS is not None:
            conn.settimeout(10)
            try:
                conn = TLS.wrap_socket(conn, server_side=True)
            except (OSError, ssl.SSLError):
                return
            conn.settimeout(None)
            if conn.selected_alpn_protocol() == "h2":
                return
        data = b""
        while b"\r\n\r\n" not in data:
            more = conn.recv(65536)
            if not more:
                return
            data += more
        if data.startswith(b"PRI * HTTP/2.0"):
            return
        head, _, body = data.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip())
        while len(body) < length:
            more = conn.recv(65536)
            if not more:
                return
            body += more
        method, path = head.split(b" ")[:2]
        with lock, open(os.path.join(DIR, "requests.log"), "ab") as f:
            f.write(method + b" " + path + b"\n")
        clips_mode = os.path.exists(os.path.join(DIR, "mode-clips"))
        if method == b"POST" and path == b"/api/mesh/announce":
            with lock, open(os.path.join(DIR, "announced.jsonl"), "ab") as f:
                f.write(body + b"\n")
            reply(conn, b"200 OK", b"{}")
        elif method == b"GET" and path.startswith(b"/api/peers"):
            reply(conn, b"200 OK", b"[]")
        elif method == b"GET" and path.startswith(b"/api/mesh/sync") and not clips_mode:
            reply(conn, b"200 OK", json.dumps([ITEM]).encode())
        elif method == b"GET" and path.startswith(b"/api/clips"):
            reply(conn, b"200 OK", json.dumps([{"clipId": ITEM["clip_id"]}]).encode())
        else:
            reply(conn, b"404 Not Found")
    finally:
        conn.close()


def main():
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((ADDRESS, PORT))
    srv.listen(16)
    print("ready", flush=True)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


main()
