"""A stand-in for the desktop web engine (quillfern-desktop).

Started as `quillfern-desktop --port N --no-browser`; appends its argv to
$FAKE_ENGINE_LOG/starts (its pid to pids) and each request head it receives, raw, to
$FAKE_ENGINE_LOG/requests (records separated by a line "----").
"""
import http.server
import os
import socketserver
import sys

log_dir = os.environ["FAKE_ENGINE_LOG"]
with open(os.path.join(log_dir, "starts"), "a") as f:
    f.write(" ".join(sys.argv[1:]) + "\n")
with open(os.path.join(log_dir, "pids"), "a") as f:
    f.write(f"{os.getpid()}\n")
port = int(sys.argv[sys.argv.index("--port") + 1])


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def handle_one_request(self):
        head = b""
        while not head.endswith(b"\r\n\r\n"):
            c = self.rfile.read(1)
            if not c:
                return
            head += c
        with open(os.path.join(log_dir, "requests"), "ab") as f:
            f.write(head + b"----\n")
        body = b"engine says hi"
        self.wfile.write(b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
        self.close_connection = True


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    allow_reuse_address = True
    daemon_threads = True


Server(("127.0.0.1", port), Handler).serve_forever()
