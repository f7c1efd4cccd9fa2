#!/bin/bash
# The mesh service's costs against a headless daemon in a network namespace of
# its own, called by python3-grpcio on loopback as a trusted peer (mutual TLS,
# its certificate pinned in the daemon's peers file):
#  - AnnounceClip calls/s, 5,000 small text clips sealed with the mesh key
#    (16 calls in flight), which also fill the vault;
#  - SyncClips over those 5,000 clips (median ms of 5) and the daemon's peak
#    RSS before and after;
#  - PullPayload of a 100 MiB clip (MB/s, median of 3).
# Compare with bench/rpc.cpp (`bench_rpc`), the same calls with test handlers.
#   bench/server.sh [path/to/quillfern]   (default build/quillfern; use a
#   Release build for figures worth comparing)
set -euo pipefail
[ "${QF_BENCH_NETNS:-}" = 1 ] || exec env QF_BENCH_NETNS=1 unshare --net -- bash "$0" "$@"
ip link set lo up
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$(realpath "${1:-$root/build/quillfern}")
tmp=$(mktemp -d)
pid=
cleanup() { [ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$tmp"; }
trap cleanup EXIT
export HOME=$tmp/home QUILLFERN_CONFIG_DIR=$tmp/cfg QUILLFERN_RUNTIME_DIR=$tmp/run QUILLFERN_IPC_SOCKET=$tmp/run/sock
mkdir -p "$HOME" "$QUILLFERN_CONFIG_DIR" "$tmp/pb"
protoc --proto_path="$root/proto" --python_out="$tmp/pb" quillfern/v1/clipboard_mesh.proto
# The python caller is the trusted peer by its certificate, pinned here.
fingerprint=$("$root/bench/peer_identity.py" "$tmp/peer" bench-peer-one)
echo '{"local_peer_id":"bench-node"}' >"$QUILLFERN_CONFIG_DIR/config.json"
cat >"$QUILLFERN_CONFIG_DIR/peers-default.json" <<JSON
{"peers":{"bench-peer-one":{"peer_id":"bench-peer-one","host":"127.0.0.1","port":5288,"cert_fingerprint":"$fingerprint",
"is_trusted":true,"paired_at_ms":1700000000000,"platform":"linux-x64","version":"0.13.0","verified_host":"127.0.0.1"}},
"revoked":[]}
JSON
"$bin" daemon -p 6000 </dev/null >/dev/null 2>"$tmp/daemon.err" &
pid=$!

PYTHONPATH=$tmp/pb /usr/bin/python3 - "$bin" "$pid" <<'PY'
import json, os, socket, statistics, subprocess, sys, time, uuid
import grpc
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from quillfern.v1 import clipboard_mesh_pb2 as pb

binary, pid = sys.argv[1], int(sys.argv[2])
cfg = os.environ["QUILLFERN_CONFIG_DIR"]
key_path = os.path.join(cfg, "vault", "vault-default.key")
SVC = "/quillfern.v1.ClipboardMesh/"
MD = [("x-quillfern-node-id", "bench-peer-one"), ("x-quillfern-platform", "linux-x64"),
      ("x-quillfern-version", "0.13.0")]

def status(field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1]) / 1024

def up():
    try:
        socket.create_connection(("127.0.0.1", 6000), timeout=0.2).close()
        return os.path.exists(key_path)
    except OSError:
        return False

deadline = time.time() + 60
while not up():
    if time.time() > deadline:
        sys.exit("daemon did not start")
    time.sleep(0.05)
aead = ChaCha20Poly1305(open(key_path, "rb").read())
ident = lambda b: b
read = lambda name: open(name, "rb").read()
peer = os.path.join(os.path.dirname(cfg), "peer")
creds = grpc.ssl_channel_credentials(root_certificates=read(os.path.join(cfg, "certs", "tls-cert.pem")),
                                     private_key=read(os.path.join(peer, "key.pem")),
                                     certificate_chain=read(os.path.join(peer, "tls-cert.pem")))
ch = grpc.secure_channel("127.0.0.1:6000", creds, options=[("grpc.max_receive_message_length", 256 << 20),
                                                           ("grpc.ssl_target_name_override", "bench-node")])
announce = ch.unary_unary(SVC + "AnnounceClip", request_serializer=ident, response_deserializer=ident)
sync = ch.unary_unary(SVC + "SyncClips", request_serializer=ident, response_deserializer=ident)
pull = ch.unary_stream(SVC + "PullPayload", request_serializer=ident, response_deserializer=ident)

def announcement(i):
    text = f"bench clip {i} " + "x" * 64
    nonce = os.urandom(12)
    sealed = aead.encrypt(nonce, text.encode(), None)
    meta = pb.ClipMetadata(clip_id=str(uuid.uuid4()), origin_node_id="bench-peer-one",
                           timestamp_ms=int(time.time() * 1000) - 10_000 + i, mime_types=["text/plain"],
                           payload_size_bytes=len(text), nonce=nonce, ttl_seconds=86400 * 30)
    return pb.ClipAnnouncement(metadata=meta, preview_ciphertext=sealed[:-16],
                               auth_tag=sealed[-16:]).SerializeToString()

N = 5000
msgs = [announcement(i) for i in range(N)]
rss0 = status("VmRSS:")
t = time.perf_counter()
pending = []
for m in msgs:
    pending.append(announce.future(m, metadata=MD, timeout=120))
    if len(pending) == 16:
        ack = pb.ClipAck.FromString(pending.pop(0).result())
        assert ack.accepted, ack.rejection_reason
for f in pending:
    assert pb.ClipAck.FromString(f.result()).accepted
dt = time.perf_counter() - t
print(f"AnnounceClip: {N} calls in {dt:.2f} s = {N / dt:.0f} calls/s (16 in flight); "
      f"daemon RSS {rss0:.1f} -> {status('VmRSS:'):.1f} MiB")

# A reader without an id on loopback: every clip goes whole.
with open(f"/proc/{pid}/clear_refs", "w") as f:
    f.write("5")
rss_before = status("VmRSS:")
times = []
for _ in range(5):
    t = time.perf_counter()
    raw = sync(pb.SyncRequest(mesh="default").SerializeToString(), timeout=120)
    times.append((time.perf_counter() - t) * 1000)
resp = pb.SyncResponse.FromString(raw)
whole = sum(1 for c in resp.clips if c.preview_ciphertext)
print(f"SyncClips over {N} clips: median {statistics.median(times):.1f} ms (min {min(times):.1f}), "
      f"{len(resp.clips)} clips answered ({whole} whole), {len(raw) / 1e6:.2f} MB; "
      f"daemon RSS {rss_before:.1f} MiB before, peak {status('VmHWM:'):.1f} MiB during")

big = os.path.join(os.environ["HOME"], "big.bin")
with open(big, "wb") as f:
    f.write(os.urandom(100 << 20))
with open(big, "rb") as f:
    r = subprocess.run([binary, "copy"], stdin=f, capture_output=True)
if r.returncode != 0:
    sys.exit("copy failed: " + r.stderr.decode())
hist = json.loads(subprocess.run([binary, "history", "--json"], capture_output=True, check=True).stdout)
cid = hist[0]["clip_id"]
with open(f"/proc/{pid}/clear_refs", "w") as f:
    f.write("5")
rss_before = status("VmRSS:")
rates = []
for _ in range(3):
    t = time.perf_counter()
    got = sum(len(pb.PayloadChunk.FromString(c).chunk_ciphertext)
              for c in pull(pb.PayloadRequest(clip_id=cid).SerializeToString(), metadata=MD, timeout=300))
    rates.append(got / (time.perf_counter() - t) / 1e6)
print(f"PullPayload of a 100 MiB clip: {got / 1e6:.1f} MB streamed, median {statistics.median(rates):.0f} MB/s; "
      f"daemon RSS {rss_before:.1f} MiB before, peak {status('VmHWM:'):.1f} MiB during")
PY
