"""A ClipboardMesh server on Debian's grpcio with answers our client tests
predict. Prints its port, then serves until its standard input closes.
Usage: grpc_server.py <generated-code-dir> [gzip] (gzip: compress every answer).
With QF_TLS_CERT, QF_TLS_KEY and QF_TLS_ROOT set it serves mutual TLS only."""
import os
import sys
import time
from concurrent import futures

sys.path.insert(0, sys.argv[1])
import grpc  # noqa: E402
from quillfern.v1 import clipboard_mesh_pb2 as pb  # noqa: E402

BIG = 256 * 1024 * 1024


def announce(req, ctx):
    md = dict(ctx.invocation_metadata())
    return pb.ClipAck(clip_id=req.metadata.clip_id, accepted=req.HasField("metadata"),
                      rejection_reason="node=" + md.get("x-quillfern-node-id", "-"))


def revoke(req, ctx):
    if req.clip_id == "deny":
        ctx.abort(grpc.StatusCode.PERMISSION_DENIED, "Untrusted or revoked peer")
    return pb.RevocationAck(clip_id=req.clip_id, purged=True)


def initiate(req, ctx):
    return pb.PairingResponse(accepted=req.pin_challenge == 123456, host_node_id="py-host",
                              session_token="session-" + req.candidate_node_id, platform="linux-x64")


def confirm(req, ctx):
    return pb.PairingAck(success=True, assigned_mesh_id=req.session_token)


# Served as a stream so that it can also answer in ways a unary server
# never would: a message followed by an error status, or no message at all.
def sync(req, ctx):
    if req.mesh == "slow":
        time.sleep(0.5)
    if req.mesh == "status":
        ctx.abort(grpc.StatusCode.INVALID_ARGUMENT, "bad mesh \u00fc 100%")
    if req.mesh == "none":
        return
    ctx.send_initial_metadata([("x-quillfern-platform", "linux-x64"), ("x-quillfern-version", "0.13.0")])
    ctx.set_trailing_metadata([("x-trailer", "t")])
    md = dict(ctx.invocation_metadata())
    peer = pb.PeerSyncEntry(peer_id="caller", cert_fingerprint=md.get("x-quillfern-have-prefixes", ""))
    yield pb.SyncResponse(mesh_id="py-" + req.mesh, peers=[peer],
                          clips=[pb.ClipAnnouncement(metadata=pb.ClipMetadata(clip_id="k", mime_types=["a", ""]))])
    if req.mesh == "then-fail":
        ctx.abort(grpc.StatusCode.ABORTED, "after the message")


def pull(req, ctx):
    parts = req.clip_id.split(":")
    if parts[0] != "chunks":
        return
    count, size = int(parts[1]), int(parts[2])
    for i in range(count):
        yield pb.PayloadChunk(clip_id=req.clip_id, chunk_index=i, total_chunks=count,
                              chunk_ciphertext=bytes([97 + i % 26]) * size)
    if parts[-1] == "fail":
        ctx.abort(grpc.StatusCode.DATA_LOSS, "gone")


def u(fn, req, resp):
    return grpc.unary_unary_rpc_method_handler(fn, request_deserializer=req.FromString,
                                               response_serializer=resp.SerializeToString)


handlers = {
    "AnnounceClip": u(announce, pb.ClipAnnouncement, pb.ClipAck),
    "RevokeClip": u(revoke, pb.ClipRevocation, pb.RevocationAck),
    "InitiatePairing": u(initiate, pb.PairingRequest, pb.PairingResponse),
    "ConfirmPairing": u(confirm, pb.PairingConfirmation, pb.PairingAck),
    "SyncClips": grpc.unary_stream_rpc_method_handler(sync, request_deserializer=pb.SyncRequest.FromString,
                                                      response_serializer=pb.SyncResponse.SerializeToString),
    "PullPayload": grpc.unary_stream_rpc_method_handler(pull, request_deserializer=pb.PayloadRequest.FromString,
                                                        response_serializer=pb.PayloadChunk.SerializeToString),
}
compression = grpc.Compression.Gzip if sys.argv[2:] == ["gzip"] else None
server = grpc.server(futures.ThreadPoolExecutor(max_workers=8), compression=compression,
                     options=[("grpc.max_send_message_length", BIG), ("grpc.max_receive_message_length", BIG)])
server.add_generic_rpc_handlers([grpc.method_handlers_generic_handler("quillfern.v1.ClipboardMesh", handlers)])
if "QF_TLS_CERT" in os.environ:
    # Mutual TLS: our certificate and key, the caller's certificate as the
    # only root it accepts.
    def read(name):
        with open(os.environ[name], "rb") as f:
            return f.read()
    creds = grpc.ssl_server_credentials([(read("QF_TLS_KEY"), read("QF_TLS_CERT"))],
                                        root_certificates=read("QF_TLS_ROOT"), require_client_auth=True)
    port = server.add_secure_port("127.0.0.1:0", creds)
else:
    port = server.add_insecure_port("127.0.0.1:0")
server.start()
print(port, flush=True)
sys.stdin.read()
server.stop(0)
