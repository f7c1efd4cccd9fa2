"""A pairing host for the client's tests: grpcio's ClipboardMesh (only the
two pairing methods) and an HTTP/1.1 /api/mesh/pair on one port of
127.0.0.2, split by the first bytes of each connection as the daemon does.
Prints its port, then serves until standard input closes; then prints one
JSON line per request it saw.
Usage: pair_host.py <generated-code-dir> <scenario>"""
import json
import socket
import sys
import threading
from concurrent import futures

sys.path.insert(0, sys.argv[1])
import grpc  # noqa: E402
from quillfern.v1 import clipboard_mesh_pb2 as pb  # noqa: E402

SCENARIO = sys.argv[2]
KEY = "a" * 64
KEY2 = "b" * 63 + "c"
seen = []
lock = threading.Lock()


def record(kind, value):
    with lock:
        seen.append({kind: value})


def initiate(req, ctx):
    record("initiate", {"candidate_node_id": req.candidate_node_id, "friendly_name": req.friendly_name,
                        "certificate_der": req.certificate_der, "pin_challenge": req.pin_challenge,
                        "platform": req.platform, "version": req.version,
                        "metadata": sorted(k for k, _ in ctx.invocation_metadata()
                                           if k.startswith("x-"))})
    if SCENARIO == "grpc-accept":
        return pb.PairingResponse(accepted=True, host_node_id="py-host",
                                  host_friendly_name="QuillFern py Daemon|mesh=ignored|platform=linux-x64",
                                  certificate_der="key:%s|mesh:Work" % KEY, session_token="session-tok|x",
                                  platform="linux-x64", version="1.2")
    if SCENARIO == "confirm-fails":
        return pb.PairingResponse(accepted=True, host_node_id="py-host", certificate_der="nothing",
                                  session_token="session-" + KEY, platform="android")
    if SCENARIO == "blank-id":
        return pb.PairingResponse(accepted=True, host_node_id="  ", session_token="s",
                                  host_friendly_name="x|mesh=Caf\u00c9")
    return pb.PairingResponse(accepted=False, host_node_id="py-host", host_friendly_name="PIN mismatch")


def confirm(req, ctx):
    record("confirm", {"session_token": req.session_token, "entered_pin": req.entered_pin})
    if SCENARIO == "confirm-fails":
        ctx.abort(grpc.StatusCode.INTERNAL, "confirm broke")
    if SCENARIO == "blank-id":
        return pb.PairingAck(success=False, assigned_mesh_id="key:%s|mesh:late" % KEY2)
    return pb.PairingAck(success=True, assigned_mesh_id="key:%s|mesh:acked" % KEY2)


def http_reply(body_seen):
    record("post", body_seen)
    ok = {"accepted": True, "host_node_id": "http-host", "mesh_key_hex": KEY2, "mesh": " Team ",
          "platform": "", "version": " 2.0 ", "host_friendly_name": "ignored"}
    text = json.dumps(ok)
    if SCENARIO == "http-accept":
        return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + text
    if SCENARIO == "http-no-id":
        return "HTTP/1.0 200 OK\r\n\r\n" + json.dumps({"accepted": True})
    if SCENARIO == "http-chunked":
        return ("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n%x\r\n%s\r\n0\r\n\r\n" % (len(text), text))
    if SCENARIO == "http-201":
        return "HTTP/1.1 201 Created\r\n\r\n" + text
    if SCENARIO == "http-short":
        return "HTTP/1.1 20"
    if SCENARIO == "http-huge":
        return "HTTP/1.1 200 OK\r\n\r\n" + text + " " * (3 << 20)
    return "HTTP/1.1 200 OK\r\n\r\n" + json.dumps({"accepted": False})


def pipe(a, b):
    try:
        while True:
            data = a.recv(65536)
            if not data:
                break
            b.sendall(data)
    except OSError:
        pass
    for s in (a, b):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def serve_http(conn, first):
    data = first
    while b"\r\n\r\n" not in data:
        more = conn.recv(65536)
        if not more:
            return
        data += more
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        more = conn.recv(65536)
        if not more:
            break
        body += more
    reply = http_reply({"head": head.decode(), "body": body.decode()})
    if SCENARIO == "http-huge":
        conn.sendall(reply.encode())
        threading.Event().wait(40)  # never closes within the client's window
    else:
        conn.sendall(reply.encode())
    conn.close()


def handle(conn, grpc_port):
    first = conn.recv(24, socket.MSG_PEEK)
    if first.startswith(b"PRI * HTTP/2.0"):
        up = socket.create_connection(("127.0.0.1", grpc_port))
        threading.Thread(target=pipe, args=(conn, up), daemon=True).start()
        threading.Thread(target=pipe, args=(up, conn), daemon=True).start()
    else:
        serve_http(conn, b"")


def main():
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
    handlers = {
        "InitiatePairing": grpc.unary_unary_rpc_method_handler(
            initiate, request_deserializer=pb.PairingRequest.FromString,
            response_serializer=pb.PairingResponse.SerializeToString),
        "ConfirmPairing": grpc.unary_unary_rpc_method_handler(
            confirm, request_deserializer=pb.PairingConfirmation.FromString,
            response_serializer=pb.PairingAck.SerializeToString),
    }
    server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler("quillfern.v1.ClipboardMesh", handlers),))
    grpc_port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    front = socket.socket()
    front.bind(("127.0.0.2", 0))
    front.listen(16)

    def accept():
        while True:
            conn, _ = front.accept()
            threading.Thread(target=handle, args=(conn, grpc_port), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    print(front.getsockname()[1], flush=True)
    sys.stdin.read()
    with lock:
        for item in seen:
            print(json.dumps(item), flush=True)


main()
