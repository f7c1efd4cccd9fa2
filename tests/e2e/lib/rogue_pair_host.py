"""A pairing host on the HTTP/1.1 fallback only: it answers LAN discovery on
UDP 5289 and the two POSTs of /api/mesh/pair on TCP <port>; HTTP/2 (gRPC)
connections are closed at once, so clients fall back to the POSTs. Its side
of the PIN exchange is cpace.py.
Without a PIN it accepts every PIN, as a stranger on the LAN would: it runs
the exchange with a PIN of its own choosing and answers success with its tag
and its key. With a PIN it is an honest host that knows it. Either way it
seals FINGERPRINT as its certificate's.
Usage: rogue_pair_host.py <node-id> <port> <key-hex> [mesh] [pin]. Prints "ready"."""
import base64
import hashlib
import json
import os
import secrets
import socket
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cpace  # noqa: E402

NODE, PORT, KEY = sys.argv[1], int(sys.argv[2]), bytes.fromhex(sys.argv[3])
MESH = sys.argv[4] if len(sys.argv) > 4 else "default"
PIN = sys.argv[5] if len(sys.argv) > 5 else None
HOST_NAME = "QuillFern linux Daemon|mesh=%s|platform=linux-x64|version=0.13.0" % MESH
FINGERPRINT = "sha256:" + hashlib.sha256(NODE.encode()).hexdigest()
sessions = {}
lock = threading.Lock()


def discovery():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.bind(("0.0.0.0", 5289))
    while True:
        data, addr = s.recvfrom(512)
        if data.startswith(b"QUILLFERN_DISCOVER"):
            s.sendto(json.dumps({"node_id": NODE, "port": PORT}).encode(), addr)


def b64(data):
    return base64.b64encode(data).decode()


def answer(req):
    if "session_token" in req:
        with lock:
            keys = sessions.pop(req["session_token"], None)
        if keys is None:
            return {"success": False, "error_message": "Pairing session expired or unknown"}
        _, candidate_tag, host_tag, seal_key = keys
        if PIN is not None and base64.b64decode(req.get("cpace_tag", "")) != candidate_tag:
            return {"success": False, "error_message": "PIN mismatch"}
        return {"success": True, "cpace_tag": b64(host_tag), "sealed_mesh_key": b64(cpace.seal_mesh_key(
            seal_key, KEY, MESH)), "sealed_fingerprint": b64(cpace.seal_fingerprint(seal_key, "host", FINGERPRINT)),
            "mesh": MESH}
    token = "session-" + secrets.token_hex(16)
    scalar = cpace.random_scalar()
    share = cpace.share(PIN if PIN is not None else "%06d" % secrets.randbelow(1000000), scalar)
    candidate_share = base64.b64decode(req.get("cpace_share", ""))
    keys = cpace.session_keys(scalar, share, candidate_share, req["candidate_node_id"], NODE, token,
                              candidate_share, req["friendly_name"], share, HOST_NAME)
    if keys is None:
        return {"accepted": False}
    with lock:
        sessions[token] = keys
    return {"accepted": True, "host_node_id": NODE, "host_friendly_name": HOST_NAME, "session_token": token,
            "cpace_share": b64(share), "mesh": MESH, "platform": "linux-x64", "version": "0.13.0"}


def serve(conn):
    try:
        data = b""
        while b"\r\n\r\n" not in data:
            more = conn.recv(65536)
            if not more or data.startswith(b"PRI * HTTP/2.0"):
                return
            data += more
        if data.startswith(b"PRI * HTTP/2.0"):
            return
        if not data.startswith(b"POST /api/mesh/pair "):
            conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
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
        text = json.dumps(answer(json.loads(body)))
        conn.sendall(("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
                      "Connection: close\r\n\r\n%s" % (len(text), text)).encode())
    finally:
        conn.close()


def main():
    threading.Thread(target=discovery, daemon=True).start()
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("0.0.0.0", PORT))
    srv.listen(16)
    print("ready", flush=True)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


main()
