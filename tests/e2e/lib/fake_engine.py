"""A stand-in for the desktop web engine (quillfern-desktop).

Started as `quillfern-desktop --port N --no-browser`; appends its argv to
$FAKE_ENGINE_LOG/starts (its pid to pids) and each request head it
receives, raw, to $FAKE_ENGINE_LOG/requests (records separated by a line
"----"). Plain sockets only, so it starts fast on a loaded machine.
"""
import os
import socket
import sys
import threading

log_dir = os.environ["FAKE_ENGINE_LOG"]
port = int(sys.argv[sys.argv.index("--port") + 1])
lock = threading.Lock()


def serve(conn):
    with conn:
        head = b""
        while b"\r\n\r\n" not in head:
            c = conn.recv(65536)
            if not c:
                return
            head += c
        with lock, open(os.path.join(log_dir, "requests"), "ab") as f:
            f.write(head[:head.index(b"\r\n\r\n") + 4] + b"----\n")
        body = b"engine says hi"
        conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body)


srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", port))
srv.listen(64)
with open(os.path.join(log_dir, "starts"), "a") as f:
    f.write(" ".join(sys.argv[1:]) + "\n")
with open(os.path.join(log_dir, "pids"), "a") as f:
    f.write(f"{os.getpid()}\n")
while True:
    c, _ = srv.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
