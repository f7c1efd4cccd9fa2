"""A host that holds a peer's address (or got it announced for itself) but
not the peer's key: it listens on a port, answers TLS 1.3 with a certificate
of its own, and logs every connection as one JSON line: the first bytes the
caller sent ("first", hex, up to 16), whether a TLS handshake completed
("handshake") and the hex of whatever came after it or, on a plain
connection, of what the caller sent ("data", capped at 64 KiB).

Run as a script in the forger's namespace:
  forger.py <ip> <port> <log> <cert.pem> <key.pem>
It prints "ready" once it listens and runs until killed.
"""
import json
import socket
import ssl
import sys
import threading

CAP = 64 << 10


def serve(conn, ctx, log, lock):
    entry = {"first": "", "handshake": False, "data": ""}
    conn.settimeout(15)
    try:
        first = conn.recv(16, socket.MSG_PEEK)
        entry["first"] = first.hex()
        if first[:1] == b"\x16":
            tls = ctx.wrap_socket(conn, server_side=True)
            entry["handshake"] = True
            conn = tls
        data = b""
        while len(data) < CAP:
            piece = conn.recv(CAP - len(data))
            if not piece:
                break
            data += piece
        entry["data"] = data.hex()
    except (OSError, ssl.SSLError) as e:
        entry["error"] = type(e).__name__
    finally:
        try:
            conn.close()
        except OSError:
            pass
        with lock, open(log, "a") as f:
            f.write(json.dumps(entry) + "\n")


def main():
    ip, port, log, cert, key = sys.argv[1:6]
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    ctx.load_cert_chain(cert, key)
    ctx.set_alpn_protocols(["h2", "http/1.1"])
    # Asks for nothing of the caller: a handshake that fails here fails on
    # the caller's side, at the forger's certificate.
    ctx.verify_mode = ssl.CERT_NONE
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((ip, int(port)))
    srv.listen(64)
    lock = threading.Lock()
    print("ready", flush=True)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn, ctx, log, lock), daemon=True).start()


if __name__ == "__main__":
    main()
