"""A scripted peer for sync rounds: a python3-grpcio ClipboardMesh server and
a python http.server behind one port, split as a daemon's port is: with a TLS
identity (tls_identity.Identity), TLS 1.3 is shaken hands first and the
protocol the caller names by ALPN ("h2" or "http/1.1") picks the server;
without one, the connection's first bytes do. Every request is recorded in
order; answers come from the attributes the test sets. Runs in the test's own
process (threads, and one asyncio loop for TLS).
"""
import asyncio
import socket
import ssl
import threading
import time
import urllib.parse
from concurrent import futures
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import grpc

H2_PREFACE = b"PRI * HTTP/2.0"


def _pump(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def tls_server_context(identity, trusted_pems=None):
    """TLS 1.3 as a daemon serves it: the identity's certificate, ALPN h2 then
    http/1.1. With `trusted_pems`, a caller must present one of those
    certificates; without, none is asked for."""
    import os
    import tempfile
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    folder = tempfile.mkdtemp(prefix="qf-tls-peer-")
    cert, key = identity.write_files(folder)
    ctx.load_cert_chain(cert, key)
    for path in (cert, key):
        os.unlink(path)
    os.rmdir(folder)
    if trusted_pems:
        ctx.verify_mode = ssl.CERT_REQUIRED
        ctx.load_verify_locations(cadata="".join(trusted_pems))
    ctx.set_alpn_protocols(["h2", "http/1.1"])
    return ctx


class ScriptedPeer:
    def __init__(self, pb, port, host="127.0.0.1", identity=None, trusted_pems=None):
        """`identity`: serve TLS with it (as every peer but a pairing host
        does); `trusted_pems`: the callers' certificates it accepts."""
        self.pb = pb
        self.lock = threading.Lock()
        # "ok", "permission", "unimplemented", or "http-only" (no gRPC at all).
        self.grpc_mode = "ok"
        self.sync_response = pb.SyncResponse()
        self.response_md = [("x-quillfern-platform", "linux-x64"), ("x-quillfern-version", "0.13.0")]
        self.pull_scripts = {}  # clip id -> [("chunk", bytes, index, total) | ("abort",)]
        self.http_routes = {}  # path -> (status, body bytes)
        self.log = []  # ("grpc", method, metadata) / ("http", method, path, body)
        self.stamps = []  # time.monotonic() of each log entry, in the same order
        self.announced = []
        # Binary distribution: the bytes answered to every manifest request
        # (None: 404 / NOT_FOUND), the files by name, and a fault for byte
        # ranges: None, "empty" (answered, no bytes), "short" (half of each
        # range) or "stall" (nothing for `stall_seconds`).
        self.manifest = None
        self.binaries = {}
        self.range_fault = None
        self.stall_seconds = 30.0
        self.tls_handshakes = 0  # completed TLS handshakes (callers that accepted our key)
        self._start_grpc()
        self._start_http()
        self.front = socket.socket()
        self.front.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.front.bind((host, port))
        self.front.listen(64)
        self.loop = None
        if identity is None:
            threading.Thread(target=self._accept, daemon=True).start()
        else:
            self._start_tls_front(tls_server_context(identity, trusted_pems))

    # ---- recording
    def record(self, *entry):
        with self.lock:
            self.log.append(entry)
            self.stamps.append(time.monotonic())

    # ---- binaries
    def binary_answer(self, name, platform, offset, length):
        """What the peer sends for a binary id or path: bytes, or None when it
        has nothing under that name."""
        if name == "manifest":
            return self.manifest
        data = self.binaries.get(name)
        if data is None:
            return None
        if offset is None and length is None:
            return data
        offset = offset or 0
        piece = data[offset:offset + length] if length is not None else data[offset:]
        if self.range_fault == "empty":
            return b""
        if self.range_fault == "short":
            return piece[:max(1, len(piece) // 2)]
        if self.range_fault == "stall":
            time.sleep(self.stall_seconds)
        return piece

    @staticmethod
    def parse_binary_id(clip_id):
        """"__binary__:name[:platform][:chunk:offset:length]" → (name, platform, offset, length)."""
        rest = clip_id[len("__binary__:"):]
        offset = length = None
        if ":chunk:" in rest:
            rest, nums = rest.split(":chunk:", 1)
            o, _, n = nums.partition(":")
            offset, length = int(o), int(n)
        name, _, platform = rest.partition(":")
        return name, platform or None, offset, length

    def requests(self):
        with self.lock:
            return list(self.log)

    def reset(self):
        with self.lock:
            self.log.clear()
            self.announced.clear()

    # ---- the split front
    def _accept(self):
        while True:
            try:
                conn, _ = self.front.accept()
            except OSError:
                return
            threading.Thread(target=self._route, args=(conn,), daemon=True).start()

    def _route(self, conn):
        head = b""
        conn.settimeout(5)
        try:
            while len(head) < len(H2_PREFACE):
                head = conn.recv(len(H2_PREFACE), socket.MSG_PEEK)
                if not head or not H2_PREFACE.startswith(head[: len(H2_PREFACE)]):
                    break
                if len(head) < len(H2_PREFACE):
                    threading.Event().wait(0.005)
        except OSError:
            conn.close()
            return
        conn.settimeout(None)
        h2 = head.startswith(H2_PREFACE) and self.grpc_mode != "http-only"
        back = socket.create_connection(("127.0.0.1", self.grpc_port if h2 else self.http_port))
        threading.Thread(target=_pump, args=(conn, back), daemon=True).start()
        _pump(back, conn)
        conn.close()
        back.close()

    # ---- the TLS front: one asyncio loop in a thread of its own (an SSL
    # object is never shared between threads)
    def _start_tls_front(self, ctx):
        ready = threading.Event()

        async def relay(reader, writer):
            try:
                while True:
                    data = await reader.read(65536)
                    if not data:
                        break
                    writer.write(data)
                    await writer.drain()
            except (OSError, ConnectionError, ssl.SSLError):
                pass
            finally:
                try:
                    writer.close()
                except (OSError, RuntimeError):
                    pass

        async def serve(reader, writer):
            with self.lock:
                self.tls_handshakes += 1
            alpn = writer.get_extra_info("ssl_object").selected_alpn_protocol()
            h2 = alpn == "h2" and self.grpc_mode != "http-only"
            try:
                back_r, back_w = await asyncio.open_connection("127.0.0.1", self.grpc_port if h2 else self.http_port)
            except OSError:
                writer.close()
                return
            await asyncio.gather(relay(reader, back_w), relay(back_r, writer), return_exceptions=True)

        async def main():
            self.tls_stop = asyncio.Event()
            server = await asyncio.start_server(serve, sock=self.front, ssl=ctx, ssl_handshake_timeout=10)
            ready.set()
            await self.tls_stop.wait()
            server.close()
            others = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
            for t in others:
                t.cancel()
            await asyncio.gather(*others, return_exceptions=True)

        def run():
            self.loop = asyncio.new_event_loop()
            # Connections cut off at the end of a test are no news.
            self.loop.set_exception_handler(lambda loop, context: None)
            self.loop.run_until_complete(main())
            self.loop.close()

        self.tls_thread = threading.Thread(target=run, daemon=True)
        self.tls_thread.start()
        ready.wait(10)

    # ---- gRPC
    def _start_grpc(self):
        pb = self.pb

        def sync_clips(request, context):
            md = [(k, v) for k, v in context.invocation_metadata() if k.startswith("x-quillfern-")]
            self.record("grpc", "SyncClips", md)
            if self.grpc_mode == "permission":
                context.abort(grpc.StatusCode.PERMISSION_DENIED, "Untrusted or revoked peer")
            if self.grpc_mode == "unimplemented":
                context.abort(grpc.StatusCode.UNIMPLEMENTED, "not here")
            context.send_initial_metadata(self.response_md)
            return self.sync_response

        def pull_payload(request, context):
            self.record("grpc", "PullPayload", request.clip_id)
            if request.clip_id.startswith("__binary__:"):
                data = self.binary_answer(*self.parse_binary_id(request.clip_id))
                if data is None:
                    context.abort(grpc.StatusCode.NOT_FOUND, "Clip not found in vault")
                for i in range(0, len(data), 65536):
                    yield pb.PayloadChunk(clip_id=request.clip_id, chunk_index=i // 65536,
                                          chunk_ciphertext=data[i:i + 65536])
                return
            for step in self.pull_scripts.get(request.clip_id, []):
                if step[0] == "abort":
                    context.abort(grpc.StatusCode.UNAVAILABLE, "broken")
                _, data, index, total = step
                yield pb.PayloadChunk(clip_id=request.clip_id, chunk_index=index, total_chunks=total,
                                      chunk_ciphertext=data)

        def announce_clip(request, context):
            self.record("grpc", "AnnounceClip", request.metadata.clip_id)
            with self.lock:
                self.announced.append(request)
            return pb.ClipAck(clip_id=request.metadata.clip_id, accepted=True)

        def revoke_clip(request, context):
            self.record("grpc", "RevokeClip", request.clip_id)
            return pb.RevocationAck(clip_id=request.clip_id, purged=True)

        handlers = {
            "SyncClips": grpc.unary_unary_rpc_method_handler(
                sync_clips, request_deserializer=pb.SyncRequest.FromString,
                response_serializer=pb.SyncResponse.SerializeToString),
            "PullPayload": grpc.unary_stream_rpc_method_handler(
                pull_payload, request_deserializer=pb.PayloadRequest.FromString,
                response_serializer=pb.PayloadChunk.SerializeToString),
            "AnnounceClip": grpc.unary_unary_rpc_method_handler(
                announce_clip, request_deserializer=pb.ClipAnnouncement.FromString,
                response_serializer=pb.ClipAck.SerializeToString),
            "RevokeClip": grpc.unary_unary_rpc_method_handler(
                revoke_clip, request_deserializer=pb.ClipRevocation.FromString,
                response_serializer=pb.RevocationAck.SerializeToString),
        }
        self.grpc_server = grpc.server(futures.ThreadPoolExecutor(max_workers=8),
                                       options=[("grpc.max_receive_message_length", 64 << 20)])
        self.grpc_server.add_generic_rpc_handlers(
            (grpc.method_handlers_generic_handler("quillfern.v1.ClipboardMesh", handlers),))
        self.grpc_port = self.grpc_server.add_insecure_port("127.0.0.1:0")
        self.grpc_server.start()

    # ---- HTTP
    def _start_http(self):
        peer = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _answer(self, method):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                peer.record("http", method, self.path, body, dict(self.headers))
                status, out = peer.http_routes.get(self.path, (404, b"not found"))
                url = urllib.parse.urlsplit(self.path)
                if method == "GET" and url.path.startswith("/api/binaries/") and self.path not in peer.http_routes:
                    q = urllib.parse.parse_qs(url.query)
                    num = (lambda k: int(q[k][0]) if k in q else None)
                    data = peer.binary_answer(url.path[len("/api/binaries/"):], (q.get("platform") or [None])[0],
                                              num("offset"), num("length"))
                    status, out = (404, b"") if data is None else (200, data)
                if method == "POST" and self.path == "/api/mesh/announce" and self.path not in peer.http_routes:
                    status, out = 200, b""
                self.send_response(status)
                self.send_header("Content-Length", str(len(out)))
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(out)
                self.close_connection = True

            def do_GET(self):
                self._answer("GET")

            def do_POST(self):
                self._answer("POST")

            def do_DELETE(self):
                self._answer("DELETE")

        self.http_server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.http_server.daemon_threads = True
        self.http_port = self.http_server.server_address[1]
        threading.Thread(target=self.http_server.serve_forever, daemon=True).start()

    def close(self):
        if self.loop is not None:
            self.loop.call_soon_threadsafe(self.tls_stop.set)
            self.tls_thread.join(10)
        # A thread blocked in accept() keeps a closed socket listening: wake it.
        try:
            self.front.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.front.close()
        self.grpc_server.stop(0)
        self.http_server.shutdown()
        self.http_server.server_close()


class SilentPeer:
    """Takes connections (the kernel completes them) and never reads or answers."""

    def __init__(self, port, host="127.0.0.1"):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, port))
        self.sock.listen(64)

    def close(self):
        self.sock.close()


class PongResponder:
    """Answers every IPC line with a Pong, so that commands find a "daemon"
    and start none (whose sync loop would reach the scripted peer too)."""

    def __init__(self, path):
        import os
        os.makedirs(os.path.dirname(path), exist_ok=True)
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.bind(path)
        self.sock.listen(16)
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        with conn:
            f = conn.makefile("rb")
            for _line in f:
                try:
                    conn.sendall(b'{"type":"Pong"}\n')
                except OSError:
                    return

    def close(self):
        self.sock.close()
