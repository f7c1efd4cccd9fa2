#!/bin/bash
# The daemon's memory under hostile and large calls, as peak RSS (VmHWM,
# reset through /proc/PID/clear_refs before each run) above its idle RSS, and
# above the RSS the run started from (what earlier runs left resident):
#  - a stranger (another local user on loopback, in no peers file) running
#    the raw HTTP/2 client of tests/unit/rpc: 100,000 bodiless streams,
#    1,000 amplified header lists, 2,000 unread PullPayload streams, 100
#    AnnounceClip streams of 8 MiB each; then a 200 MiB AnnounceClip through
#    python3-grpcio;
#  - a stranger naming the trusted peer's id without its certificate: four
#    200 MiB AnnounceClip bodies at once (refused on the headers);
#  - the same 100 x 8 MiB streams from the pinned peer over TLS (trusted: the
#    body budget alone bounds them);
#  - an accepted 200 MiB AnnounceClip (the pinned peer, sealed with the mesh key);
#  - eight parallel PullPayload chunk requests of that 200 MiB clip, of 1
#    byte and of 16 MiB (the largest a request may ask for), and a plain
#    pull of it.
# Also the time the 200 MiB announcement and the plain pull take.
#   bench/bounds.sh [path/to/quillfern]   (default build-release/quillfern)
set -euo pipefail
[ "${QF_BENCH_NETNS:-}" = 1 ] || exec env QF_BENCH_NETNS=1 unshare --net -- bash "$0" "$@"
ip link set lo up
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$(realpath "${1:-$root/build-release/quillfern}")
tmp=$(mktemp -d)
chmod 755 "$tmp"
pid=
cleanup() { [ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$tmp"; }
trap cleanup EXIT
id qftest >/dev/null 2>&1 || useradd -M qftest
export HOME=$tmp/home QUILLFERN_CONFIG_DIR=$tmp/cfg QUILLFERN_RUNTIME_DIR=$tmp/run QUILLFERN_IPC_SOCKET=$tmp/run/sock
mkdir -p "$HOME" "$QUILLFERN_CONFIG_DIR" "$tmp/pb"
protoc --proto_path="$root/proto" --python_out="$tmp/pb" quillfern/v1/clipboard_mesh.proto
cp "$root/tests/unit/rpc/peers/hostile_h2.py" "$tmp/"
chmod -R a+rX "$tmp/pb" "$tmp/hostile_h2.py"
# A trusted peer somewhere else, known by its certificate: callers without it
# are strangers, whoever they are.
fingerprint=$("$root/bench/peer_identity.py" "$tmp/peer" bench-peer-one)
echo '{"local_peer_id":"bench-node"}' >"$QUILLFERN_CONFIG_DIR/config.json"
cat >"$QUILLFERN_CONFIG_DIR/peers-default.json" <<JSON
{"peers":{"bench-peer-one":{"peer_id":"bench-peer-one","host":"10.88.0.2","port":5288,"cert_fingerprint":"$fingerprint",
"is_trusted":true,"paired_at_ms":1700000000000,"platform":"linux-x64","version":"0.13.0","verified_host":"10.88.0.2"}},
"revoked":[]}
JSON
"$bin" daemon -p 6000 </dev/null >/dev/null 2>"$tmp/daemon.err" &
pid=$!

PYTHONPATH=$tmp/pb /usr/bin/python3 - "$pid" "$tmp" <<'PY'
import os, socket, subprocess, sys, threading, time, uuid
import grpc
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from quillfern.v1 import clipboard_mesh_pb2 as pb

pid, tmp = int(sys.argv[1]), sys.argv[2]
cfg = os.environ["QUILLFERN_CONFIG_DIR"]
key_path = os.path.join(cfg, "vault", "vault-default.key")
SVC = "/quillfern.v1.ClipboardMesh/"
MD = [("x-quillfern-node-id", "bench-peer-one")]
AS_STRANGER = ["setpriv", "--reuid=qftest", "--regid=qftest", "--clear-groups"]
# The pinned peer's certificate: what makes a caller trusted.
PINNED = {"QF_TLS_CERT": os.path.join(tmp, "peer", "tls-cert.pem"), "QF_TLS_KEY": os.path.join(tmp, "peer", "key.pem")}
ident = lambda b: b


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
time.sleep(1.0)
idle = status("VmRSS:")
print(f"daemon idle: {idle:.1f} MiB RSS")


def measure(name, run, limit=None):
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")
    # What the runs before left resident (free heap not handed back while
    # the channel's connection stays open) counts against the bound; the
    # rise over the run's own start is shown beside it.
    start = status("VmRSS:")
    t = time.perf_counter()
    extra = run()
    took = time.perf_counter() - t
    time.sleep(0.5)
    peak = status("VmHWM:")
    verdict = "" if limit is None else (" (under " if peak - idle < limit else " (OVER ") + f"{limit:.0f} MiB)"
    print(f"{name}: peak {peak:.1f} MiB, +{peak - idle:.1f} MiB over idle{verdict}, {peak - start:+.1f} MiB over "
          f"its start, {took:.2f} s" + (f"; {extra}" if extra else ""), flush=True)


def hostile(case, *args, stranger=True):
    def run():
        argv = ["/usr/bin/python3", os.path.join(tmp, "hostile_h2.py"), "6000", case, *args]
        env = dict(os.environ) if stranger else dict(os.environ, **PINNED)
        p = subprocess.Popen((AS_STRANGER if stranger else []) + argv, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True, env=env)
        sent = p.stdout.readline().strip()
        time.sleep(0.5)
        out, _ = p.communicate("", timeout=600)
        lines = out.strip().splitlines()
        # The server may cut a connection off (a message announcing more than
        # any call may send): the client then dies on a broken pipe.
        return sent + " " + (lines[-1] if lines else f"connection cut off (client exit {p.returncode})")
    return run


STRANGER_CALL = r'''
import sys, grpc
size = int(sys.argv[1])
ident = lambda b: b
meta = bytes([0x0a, 7]) + b"big-one"
msg = bytes([0x0a, len(meta)]) + meta
# preview_ciphertext: field 2, then a varint length and the bytes.
n = size
head = bytearray([0x12])
while n >= 0x80:
    head.append((n & 0x7f) | 0x80)
    n >>= 7
head.append(n)
body = msg + bytes(head) + bytes(size) + bytes([0x1a, 16]) + bytes(16)
ch = grpc.insecure_channel("127.0.0.1:6000", options=[("grpc.max_send_message_length", 512 << 20)])
call = ch.unary_unary("/quillfern.v1.ClipboardMesh/AnnounceClip", request_serializer=ident, response_deserializer=ident)
try:
    call(body, metadata=[("x-quillfern-node-id", "stranger-desk")], timeout=300)
    print("answered")
except grpc.RpcError as e:
    print(e.code().name, e.details())
'''
with open(os.path.join(tmp, "stranger_call.py"), "w") as f:
    f.write(STRANGER_CALL)
os.chmod(os.path.join(tmp, "stranger_call.py"), 0o644)


def stranger_announce():
    r = subprocess.run(AS_STRANGER + ["/usr/bin/python3", os.path.join(tmp, "stranger_call.py"), str(200 << 20)],
                       capture_output=True, text=True, timeout=600)
    return (r.stdout + r.stderr).strip()


for case, args in (("bodiless", ()), ("headers", ()), ("unread", ()), ("bodies", ("100", str(8 << 20))),):
    measure(f"stranger, hostile_h2 {case} {' '.join(args)}".rstrip(), hostile(case, *args), 64)
measure("stranger, 200 MiB AnnounceClip", stranger_announce, 64)
measure("stranger naming the trusted id, hostile_h2 bodies 4 x 200 MiB",
        hostile("bodies", "4", str(200 << 20), "bench-peer-one"), 64)
measure("pinned peer, hostile_h2 bodies 100 x 8 MiB", hostile("bodies", "100", str(8 << 20), stranger=False))

aead = ChaCha20Poly1305(open(key_path, "rb").read())
read = lambda path: open(path, "rb").read()
creds = grpc.ssl_channel_credentials(root_certificates=read(os.path.join(cfg, "certs", "tls-cert.pem")),
                                     private_key=read(PINNED["QF_TLS_KEY"]), certificate_chain=read(PINNED["QF_TLS_CERT"]))
ch = grpc.secure_channel("127.0.0.1:6000", creds, options=[("grpc.max_send_message_length", 512 << 20),
                                                           ("grpc.max_receive_message_length", 64 << 20),
                                                           ("grpc.ssl_target_name_override", "bench-node")])
announce = ch.unary_unary(SVC + "AnnounceClip", request_serializer=ident, response_deserializer=ident)
pull = ch.unary_stream(SVC + "PullPayload", request_serializer=ident, response_deserializer=ident)
size = 200 << 20
text = (b"0123456789abcdef" * 4096) * (size // 65536)
nonce = os.urandom(12)
sealed = aead.encrypt(nonce, text, None)
cid = str(uuid.uuid4())
meta = pb.ClipMetadata(clip_id=cid, origin_node_id="bench-peer-one", timestamp_ms=int(time.time() * 1000),
                       mime_types=["text/plain"], payload_size_bytes=size, nonce=nonce, ttl_seconds=86400)
request = pb.ClipAnnouncement(metadata=meta, preview_ciphertext=sealed[:-16], auth_tag=sealed[-16:]).SerializeToString()
del sealed


def accepted():
    ack = pb.ClipAck.FromString(announce(request, metadata=MD, timeout=600))
    return f"accepted {ack.accepted} {ack.rejection_reason}".strip()


measure("accepted 200 MiB AnnounceClip", accepted, 1.5 * 200)
del request


def pulls(length):
    def run():
        got = [0] * 8
        def one(i):
            target = f"{cid}:chunk:0:{i * (size // 8)}:{length}"
            got[i] = sum(len(pb.PayloadChunk.FromString(c).chunk_ciphertext)
                         for c in pull(pb.PayloadRequest(clip_id=target).SerializeToString(), metadata=MD, timeout=600))
        threads = [threading.Thread(target=one, args=(i,)) for i in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return f"{sum(got)} bytes of envelopes"
    return run


measure("8 parallel chunk pulls of 1 byte", pulls(1), 64)
measure("8 parallel chunk pulls of 16 MiB", pulls(16 << 20), 64)


def plain():
    got = sum(len(pb.PayloadChunk.FromString(c).chunk_ciphertext)
              for c in pull(pb.PayloadRequest(clip_id=cid).SerializeToString(), metadata=MD, timeout=600))
    return f"{got / 1e6:.0f} MB"


measure("plain pull of the 200 MiB clip", plain, 64)
PY
