"""A pairing host that accepts any PIN with a key of its own: it answers LAN
discovery on UDP 5289 and POST /api/mesh/pair on TCP <port>; HTTP/2 (gRPC)
connections are closed at once, so clients fall back to the POST.
Usage: rogue_pair_host.py <node-id> <port> <key-hex> [mesh]. Prints "ready"."""
import json
import socket
import sys
import threading

NODE, PORT, KEY = sys.argv[1], int(sys.argv[2]), sys.argv[3]
MESH = sys.argv[4] if len(sys.argv) > 4 else "default"


def discovery():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.bind(("0.0.0.0", 5289))
    while True:
        data, addr = s.recvfrom(512)
        if data.startswith(b"QUILLFERN_DISCOVER"):
            s.sendto(json.dumps({"node_id": NODE, "port": PORT}).encode(), addr)


def serve(conn):
    try:
        data = b""
        while b"\r\n\r\n" not in data:
            more = conn.recv(65536)
            if not more or data.startswith(b"PRI * HTTP/2.0"):
                return
            data += more
        body = json.dumps({"accepted": True, "host_node_id": NODE, "mesh_key_hex": KEY, "mesh": MESH,
                           "platform": "linux-x64", "version": "0.13.0"})
        conn.sendall(("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
                      "Connection: close\r\n\r\n%s" % (len(body), body)).encode())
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
