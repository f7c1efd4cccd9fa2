"""Calls our ClipboardMesh server with Debian's grpcio and checks the test
handlers' answers. Usage: grpc_client.py <generated-code-dir> <port> <case>.
With QF_TLS_CERT, QF_TLS_KEY, QF_TLS_ROOT and QF_TLS_NAME set it speaks mutual
TLS: its own certificate and key, the server's certificate as the only root,
and the server's node id as the name to check."""
import os
import sys

sys.path.insert(0, sys.argv[1])
import grpc  # noqa: E402
from quillfern.v1 import clipboard_mesh_pb2 as pb  # noqa: E402

PORT = int(sys.argv[2])
CASE = sys.argv[3]
BIG = 256 * 1024 * 1024
PREFIX = "/quillfern.v1.ClipboardMesh/"


def read(name):
    with open(os.environ[name], "rb") as f:
        return f.read()


def channel(**opts):
    if "QF_TLS_CERT" not in os.environ:
        return grpc.insecure_channel(f"127.0.0.1:{PORT}", options=list(opts.items()))
    creds = grpc.ssl_channel_credentials(root_certificates=read("QF_TLS_ROOT"), private_key=read("QF_TLS_KEY"),
                                         certificate_chain=read("QF_TLS_CERT"))
    opts["grpc.ssl_target_name_override"] = os.environ["QF_TLS_NAME"]
    return grpc.secure_channel(f"127.0.0.1:{PORT}", creds, options=list(opts.items()))


def who():
    """Prints the certificate fingerprint the server saw."""
    ack = unary(channel(), "AnnounceClip", pb.ClipAck)(pb.ClipAnnouncement(metadata=pb.ClipMetadata(clip_id="who")))
    print(ack.rejection_reason.split(" ")[0])
    sys.exit(0)


def unary(ch, name, resp):
    return ch.unary_unary(PREFIX + name, request_serializer=lambda m: m.SerializeToString(),
                          response_deserializer=resp.FromString)


def stream(ch):
    return ch.unary_stream(PREFIX + "PullPayload", request_serializer=lambda m: m.SerializeToString(),
                           response_deserializer=pb.PayloadChunk.FromString)


def expect_error(fn, code, details=None):
    try:
        fn()
    except grpc.RpcError as e:
        assert e.code() == code, (e.code(), e.details())
        if details is not None:
            assert e.details() == details, repr(e.details())
        return e
    raise AssertionError("call succeeded")


def all_methods():
    ch = channel()
    ack = unary(ch, "AnnounceClip", pb.ClipAck)(
        pb.ClipAnnouncement(metadata=pb.ClipMetadata(clip_id="c1")), metadata=[("x-quillfern-node-id", "py")])
    assert ack.clip_id == "c1" and ack.accepted and ack.rejection_reason == "node=py", ack
    rev = unary(ch, "RevokeClip", pb.RevocationAck)(pb.ClipRevocation(clip_id="c2"))
    assert rev.clip_id == "c2" and rev.purged
    expect_error(lambda: unary(ch, "RevokeClip", pb.RevocationAck)(pb.ClipRevocation(clip_id="deny")),
                 grpc.StatusCode.PERMISSION_DENIED, "Untrusted or revoked peer")
    pr = unary(ch, "InitiatePairing", pb.PairingResponse)(
        pb.PairingRequest(candidate_node_id="cand", friendly_name="QuillFern py", pin_challenge=123456))
    assert pr.accepted and pr.session_token == "session-cand" and pr.certificate_der == "QuillFern py", pr
    pa = unary(ch, "ConfirmPairing", pb.PairingAck)(pb.PairingConfirmation(session_token=pr.session_token,
                                                                           entered_pin=123456))
    assert pa.success and pa.assigned_mesh_id == "session-cand"
    resp, call = unary(ch, "SyncClips", pb.SyncResponse).with_call(
        pb.SyncRequest(mesh="default"), metadata=[("x-quillfern-have-prefixes", "ab,cd")])
    assert resp.mesh_id == "id-of-default" and resp.peers[0].cert_fingerprint == "ab,cd", resp
    assert resp.peers[0].host == "127.0.0.1"
    assert list(resp.clips[0].metadata.mime_types) == ["text/plain", ""]
    md = dict(call.initial_metadata())
    assert md["x-quillfern-platform"] == "linux-x64" and md["x-quillfern-have-prefixes"] == "none", md
    assert "x-bad" not in md
    chunks = list(stream(ch)(pb.PayloadRequest(clip_id="chunks:3:10")))
    assert [c.chunk_index for c in chunks] == [0, 1, 2] and chunks[2].chunk_ciphertext == b"c" * 10
    it = stream(ch)(pb.PayloadRequest(clip_id="chunks:2:4:fail"))
    got = []

    def drain():
        for c in it:
            got.append(c)
    expect_error(drain, grpc.StatusCode.DATA_LOSS, "gone")
    assert len(got) == 2
    e = expect_error(lambda: unary(ch, "SyncClips", pb.SyncResponse)(pb.SyncRequest(mesh="status")),
                     grpc.StatusCode.INVALID_ARGUMENT, "bad mesh \u00fc 100%")
    assert dict(e.trailing_metadata())["x-quillfern-why"] == "test"
    expect_error(lambda: unary(ch, "Nope", pb.SyncResponse)(pb.SyncRequest()), grpc.StatusCode.UNIMPLEMENTED)


def deadlines():
    ch = channel()
    # Our server answers Cancelled "Timeout expired" when the header's time
    # is up; grpcio's own deadline, a moment later, may win the race.
    try:
        unary(ch, "SyncClips", pb.SyncResponse)(pb.SyncRequest(mesh="slow"), timeout=0.1)
        raise AssertionError("call succeeded")
    except grpc.RpcError as e:
        assert (e.code(), e.details()) in ((grpc.StatusCode.CANCELLED, "Timeout expired"),
                                           (grpc.StatusCode.DEADLINE_EXCEEDED, "Deadline Exceeded")), e
    # A deadline that leaves room does not cut a stream.
    chunks = list(stream(ch)(pb.PayloadRequest(clip_id="chunks:50:65536"), timeout=5))
    assert len(chunks) == 50


def big_messages():
    five = 5 * 1024 * 1024
    small = channel()
    expect_error(lambda: list(stream(small)(pb.PayloadRequest(clip_id=f"chunks:1:{five}"))),
                 grpc.StatusCode.RESOURCE_EXHAUSTED)
    roomy = channel(**{"grpc.max_receive_message_length": BIG, "grpc.max_send_message_length": BIG})
    chunks = list(stream(roomy)(pb.PayloadRequest(clip_id=f"chunks:1:{five}")))
    assert len(chunks[0].chunk_ciphertext) == five
    ack = unary(roomy, "AnnounceClip", pb.ClipAck)(
        pb.ClipAnnouncement(metadata=pb.ClipMetadata(clip_id="big"), preview_ciphertext=b"x" * five))
    assert ack.accepted


def limited_server():
    # Against a server whose decoding limit is 4 MiB.
    five = 5 * 1024 * 1024
    roomy = channel(**{"grpc.max_send_message_length": BIG})
    req = pb.ClipAnnouncement(preview_ciphertext=b"x" * five)
    n = req.ByteSize()
    expect_error(lambda: unary(roomy, "AnnounceClip", pb.ClipAck)(req), grpc.StatusCode.OUT_OF_RANGE,
                 f"Error, message length too large: found {n} bytes, the limit is: 4194304 bytes")


def latency():
    # Prints the slowest and the median of 30 calls, in ms, instead of "ok".
    import time
    ch = channel()
    call = unary(ch, "SyncClips", pb.SyncResponse)
    call(pb.SyncRequest(mesh="default"))  # the connection is made here
    times = []
    for _ in range(30):
        start = time.monotonic()
        assert call(pb.SyncRequest(mesh="default"), timeout=30).mesh_id == "id-of-default"
        times.append((time.monotonic() - start) * 1000)
    times.sort()
    print(f"{times[-1]:.1f} {times[len(times) // 2]:.1f}")
    sys.exit(0)


{"all": all_methods, "deadlines": deadlines, "big": big_messages, "limited": limited_server,
 "latency": latency, "who": who}[CASE]()
print("ok")
