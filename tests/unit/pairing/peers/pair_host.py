"""A pairing host for the client's tests: grpcio's ClipboardMesh (only the
two pairing methods) and an HTTP/1.1 /api/mesh/pair on one port of
127.0.0.2, split by the first bytes of each connection as the daemon does.
Its side of the PIN exchange is tests/e2e/lib/cpace.py. Prints its port,
then serves until standard input closes; then prints one JSON line per
request it saw.
Usage: pair_host.py <generated-code-dir> <scenario> <pin>

Scenarios: "<grpc part>+<http part>": the gRPC side first, the fallback
after a refusal. gRPC: honest (knows the PIN), accept-all (claims any PIN:
its share is made from another one), garbage (a share that is no point),
identity (the identity element), confirm-fails (status after the tag),
own-id (answers with the candidate's id), other-mesh (seals under one mesh
name and names another), blank-id, no-fingerprint (seals no fingerprint of
its own), role-swap (seals its fingerprint as the candidate's), same-id
(proves the PIN and refuses: the id is pinned to another key), refuse.
HTTP: honest, accept-all, chunked, huge (first reply held open after
3 MiB), 201, short, refuse.
A confirmation is recorded with the candidate's fingerprint as it opened
under the session key (null when it did not)."""
import base64
import json
import os
import secrets
import socket
import sys
import threading
from concurrent import futures

sys.path.insert(0, sys.argv[1])
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "e2e", "lib"))
import grpc  # noqa: E402
from quillfern.v1 import clipboard_mesh_pb2 as pb  # noqa: E402
import cpace  # noqa: E402

GRPC, HTTP = sys.argv[2].split("+")
PIN = sys.argv[3]
KEY = bytes(range(0xa0, 0xc0))
FINGERPRINT = "sha256:" + "b" * 64
seen = []
sessions = {}
lock = threading.Lock()


def record(kind, value):
    with lock:
        seen.append({kind: value})


def hello(mode, candidate_id, candidate_name, candidate_share, host_id, host_name):
    """(share, token) for this mode; the session is kept for the confirmation."""
    token = "session-" + secrets.token_hex(16)
    scalar = cpace.random_scalar()
    if mode in ("accept-all",):
        share = cpace.share("654321" if PIN != "654321" else "111111", scalar)
    elif mode == "garbage":
        share = b"\xff" * 32
    elif mode == "identity":
        share = bytes(32)
    else:
        share = cpace.share(PIN, scalar)
    keys = cpace.session_keys(scalar, share, candidate_share, candidate_id, host_id, token, candidate_share,
                              candidate_name, share, host_name)
    with lock:
        sessions[token] = keys
    return share, token


def confirmation(mode, token, tag, sealed_fingerprint, mesh="Work"):
    """(success, host tag, sealed key, sealed fingerprint, mesh, error) as the mode answers, and the
    candidate's fingerprint as it opened."""
    with lock:
        keys = sessions.pop(token, None)
    if keys is None:
        return (False, b"", b"", b"", "", "Pairing session expired or unknown"), None
    _, candidate_tag, host_tag, seal_key = keys
    theirs = cpace.open_fingerprint(seal_key, "candidate", sealed_fingerprint)
    ours = cpace.seal_fingerprint(seal_key, "host", FINGERPRINT)
    if mode == "accept-all":
        # Says yes whatever came; its tag and key are those of its own PIN.
        return (True, host_tag, cpace.seal_mesh_key(seal_key, KEY, mesh), ours, mesh, ""), theirs
    if tag != candidate_tag:
        return (False, b"", b"", b"", "", "PIN mismatch"), theirs
    if mode == "same-id":
        return (False, host_tag, b"", b"", "", "Device 'desk-me-lynx' is already paired with 'py-host' under "
                "another key; revoke it on 'py-host' first: quillfern revoke desk-me-lynx"), theirs
    if mode == "no-fingerprint":
        ours = b""
    elif mode == "role-swap":
        ours = cpace.seal_fingerprint(seal_key, "candidate", FINGERPRINT)
    sealed_for = "other" if mode == "other-mesh" else mesh
    return (True, host_tag, cpace.seal_mesh_key(seal_key, KEY, sealed_for), ours, mesh, ""), theirs


def initiate(req, ctx):
    record("initiate", {"candidate_node_id": req.candidate_node_id, "friendly_name": req.friendly_name,
                        "certificate_der": req.certificate_der, "pin_challenge": req.pin_challenge,
                        "platform": req.platform, "version": req.version, "share": req.cpace_share.hex(),
                        "metadata": sorted(k for k, _ in ctx.invocation_metadata()
                                           if k.startswith("x-"))})
    if GRPC == "refuse":
        return pb.PairingResponse(accepted=False, host_node_id="py-host", host_friendly_name="no")
    host_id = {"own-id": req.candidate_node_id, "blank-id": "  "}.get(GRPC, "py-host")
    host_name = "QuillFern py Daemon|mesh=ignored|platform=linux-x64"
    share, token = hello(GRPC, req.candidate_node_id, req.friendly_name, req.cpace_share, host_id, host_name)
    return pb.PairingResponse(accepted=True, host_node_id=host_id, host_friendly_name=host_name,
                              session_token=token, platform="" if GRPC == "blank-id" else "linux-x64",
                              version="1.2", cpace_share=share)


def confirm(req, ctx):
    if GRPC == "confirm-fails":
        record("confirm", {"session_token": req.session_token, "entered_pin": req.entered_pin,
                           "tag": req.cpace_tag.hex()})
        ctx.abort(grpc.StatusCode.INTERNAL, "confirm broke")
    (ok, tag, sealed, ours, mesh, error), theirs = confirmation(GRPC, req.session_token, req.cpace_tag,
                                                                req.sealed_fingerprint)
    record("confirm", {"session_token": req.session_token, "entered_pin": req.entered_pin,
                       "tag": req.cpace_tag.hex(), "fingerprint": theirs})
    return pb.PairingAck(success=ok, assigned_mesh_id="mesh:" + mesh if ok else "", cpace_tag=tag,
                         sealed_mesh_key=sealed, sealed_fingerprint=ours, error_message=error)


def b64(data):
    return base64.b64encode(data).decode()


def http_reply(body_seen):
    record("post", body_seen)
    if HTTP == "201":
        return "HTTP/1.1 201 Created\r\n\r\n{\"accepted\":true}"
    if HTTP == "short":
        return "HTTP/1.1 20"
    if HTTP == "refuse":
        return "HTTP/1.1 200 OK\r\n\r\n" + json.dumps({"accepted": False})
    req = json.loads(body_seen["body"])
    if "session_token" in req:
        (ok, tag, sealed, ours, mesh, error), theirs = confirmation(
            HTTP, req["session_token"], base64.b64decode(req["cpace_tag"]),
            base64.b64decode(req.get("sealed_fingerprint", "")), mesh=" Team ")
        body_seen["fingerprint"] = theirs
        text = json.dumps({"success": ok, "cpace_tag": b64(tag), "sealed_mesh_key": b64(sealed),
                           "sealed_fingerprint": b64(ours), "mesh": mesh, "error_message": error})
    else:
        host_name = "ignored"
        share, token = hello(HTTP, req["candidate_node_id"], req["friendly_name"],
                             base64.b64decode(req["cpace_share"]), "http-host", host_name)
        text = json.dumps({"accepted": True, "host_node_id": "http-host", "host_friendly_name": host_name,
                           "session_token": token, "cpace_share": b64(share), "platform": "", "version": " 2.0 "})
    if HTTP == "chunked":
        return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n%x\r\n%s\r\n0\r\n\r\n" % (len(text), text)
    if HTTP == "huge" and "session_token" not in req:
        return "HTTP/1.1 200 OK\r\n\r\n" + text + " " * (3 << 20)
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + text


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
    conn.sendall(reply.encode())
    if HTTP == "huge" and len(reply) > (3 << 20):
        threading.Event().wait(40)  # never closes within the client's window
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
