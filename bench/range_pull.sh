#!/bin/bash
# How fast a daemon answers file-clip ranges: a python3-grpcio client pulls
# every 4 MiB range of a file clip from a daemon on loopback (inside a
# network namespace of the script's own) and prints, per range, the time to
# the first chunk and to the last. PERF=1 records the daemon with
# `perf record -g` meanwhile (perf.data in the current directory).
#   bench/range_pull.sh [path/to/quillfern] [MiB]  (default build-release/quillfern, 64)
set -euo pipefail
[ "${QF_BENCH_NETNS:-}" = 1 ] || exec env QF_BENCH_NETNS=1 unshare --net -- bash "$0" "$@"
ip link set lo up
root=$(cd "$(dirname "$0")/.." && pwd)
default_bin=$root/build-release/quillfern
[ -x "$default_bin" ] || default_bin=$root/build/quillfern
bin=$(realpath "${1:-$default_bin}")
mib=${2:-64}
t=$(mktemp -d)
dpid=
cleanup() {
  [ -n "$dpid" ] && kill "$dpid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$t"
}
trap cleanup EXIT
export HOME=$t/home QUILLFERN_CONFIG_DIR=$t/cfg QUILLFERN_RUNTIME_DIR=$t/run QUILLFERN_IPC_SOCKET=$t/run/sock
mkdir -p "$HOME" "$QUILLFERN_CONFIG_DIR" "$QUILLFERN_RUNTIME_DIR"
chmod 700 "$QUILLFERN_CONFIG_DIR" "$QUILLFERN_RUNTIME_DIR"
echo '{"local_peer_id":"deska-ann-nova","max_inline_clip_mb":4}' >"$QUILLFERN_CONFIG_DIR/config.json"
head -c $((mib << 20)) /dev/urandom >"$t/big.bin"
"$bin" copy -f "$t/big.bin" >/dev/null 2>&1
cid=$(/usr/bin/python3 -c "import json, sys; print(next(iter(json.load(open(sys.argv[1]))['clips'])))" \
  "$QUILLFERN_CONFIG_DIR/vault/index-default.json")
mkdir -p "$t/pb"
protoc --proto_path="$root/proto" --python_out="$t/pb" quillfern/v1/clipboard_mesh.proto
cat >"$t/pull.py" <<'PY'
import sys, time, grpc
sys.path.insert(0, sys.argv[1])
from quillfern.v1 import clipboard_mesh_pb2 as pb
target, cid, size, rng, quiet = sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]), sys.argv[6] == "1"
ch = grpc.insecure_channel(target, options=[("grpc.max_receive_message_length", 64 << 20)])
pull = ch.unary_stream("/quillfern.v1.ClipboardMesh/PullPayload", request_serializer=pb.PayloadRequest.SerializeToString,
                       response_deserializer=pb.PayloadChunk.FromString)
grpc.channel_ready_future(ch).result(timeout=10)
start, firsts, rests = time.monotonic(), [], []
for off in range(0, size, rng):
    t0, first, n = time.monotonic(), None, 0
    for c in pull(pb.PayloadRequest(clip_id=f"{cid}:chunk:0:{off}:{rng}"), timeout=60):
        first = first if first is not None else time.monotonic() - t0
        n += len(c.chunk_ciphertext)
    whole = time.monotonic() - t0
    firsts.append(first)
    rests.append(whole - first)
    if not quiet:
        print(f"range @{off >> 20:5d} MiB: first chunk {first * 1000:7.1f} ms, whole {whole * 1000:7.1f} ms")
if not quiet:
    med = lambda v: sorted(v)[len(v) // 2] * 1000
    print(f"{size / (time.monotonic() - start) / 1048576:.1f} MiB/s; median per range: first chunk {med(firsts):.1f} ms, "
          f"the other chunks {med(rests):.1f} ms")
PY
"$bin" daemon -p 7301 </dev/null >/dev/null 2>"$t/daemon.err" &
dpid=$!
for _ in $(seq 300); do
  /usr/bin/python3 -c "import socket; socket.create_connection(('127.0.0.1', 7301), 0.3).close()" 2>/dev/null && break
  sleep 0.1
done
pull() { /usr/bin/python3 "$t/pull.py" "$t/pb" 127.0.0.1:7301 "$cid" "$1" $((4 << 20)) "$2"; }
pull $((4 << 20)) 1  # warm-up
perf_pid=
if [ "${PERF:-0}" = 1 ]; then
  perf record -F 999 -g -p "$dpid" -o perf.data 2>/dev/null &
  perf_pid=$!
  sleep 0.5
fi
echo "4 MiB ranges of a $mib MiB file clip from a daemon on loopback ($(basename "$bin"), $(nproc) cores)"
pull $((mib << 20)) 0
if [ -n "$perf_pid" ]; then
  kill -INT "$perf_pid"
  wait "$perf_pid" || true
fi
