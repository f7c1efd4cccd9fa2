#!/bin/bash
# Sync rounds between this node and a headless daemon in a network namespace
# of their own, on loopback (bench/sync_round.cpp is the caller side):
#  - a round pulling 1,000 text clips into an empty vault;
#  - a no-change round over 10,000 clips both sides hold.
# Prints the round's time (ms) and peak RSS of both sides: the caller's
# (bench counter) and the daemon's (VmHWM, reset before each benchmark).
#   bench/sync_round.sh [build dir]   (default build; Release for figures)
set -euo pipefail
[ "${QF_BENCH_NETNS:-}" = 1 ] || exec env QF_BENCH_NETNS=1 unshare --net -- bash "$0" "$@"
ip link set lo up
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$root/build}")
tmp=$(mktemp -d)
pid=
cleanup() { [ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$tmp"; }
trap cleanup EXIT
PORT=6010

fill_vault() {  # dir count
  /usr/bin/python3 - "$1" "$2" <<'PY'
import json, os, sys, uuid
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
vault, n = sys.argv[1], int(sys.argv[2])
os.makedirs(os.path.join(vault, "blobs"), mode=0o700, exist_ok=True)
key = bytes(range(32))
with open(os.open(os.path.join(vault, "vault-default.key"), os.O_WRONLY | os.O_CREAT, 0o600), "wb") as f:
    f.write(key)
aead = ChaCha20Poly1305(key)
clips = {}
for i in range(n):
    cid = str(uuid.uuid4())
    text = f"bench clip {i} " + "x" * 64
    nonce = os.urandom(12)
    with open(os.open(os.path.join(vault, "blobs", cid + ".bin"), os.O_WRONLY | os.O_CREAT, 0o600), "wb") as f:
        f.write(aead.encrypt(nonce, text.encode(), None))
    clips[cid] = {"clip_id": cid, "origin_node_id": "bench-peer-a", "timestamp_ms": 1700000000000 + i,
                  "mime_types": ["text/plain"], "payload_size_bytes": len(text), "is_pinned": False,
                  "ttl_seconds": 86400, "nonce": list(nonce)}
with open(os.open(os.path.join(vault, "index-default.json"), os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
    json.dump({"clips": clips, "tombstones": {}}, f, indent=2)
PY
}

hwm() { awk '/VmHWM/ {printf "%.1f", $2 / 1024}' "/proc/$pid/status"; }

run() {  # clips filter
  local a=$tmp/a$1 b=$tmp/b$1
  mkdir -p "$a/home" "$a/cfg" "$b/home" "$b/cfg"
  fill_vault "$a/cfg/vault" "$1"
  echo '{"local_peer_id":"bench-peer-a"}' >"$a/cfg/config.json"
  echo '{"local_peer_id":"bench-round-b"}' >"$b/cfg/config.json"
  HOME=$a/home QUILLFERN_CONFIG_DIR=$a/cfg QUILLFERN_RUNTIME_DIR=$a/run QUILLFERN_IPC_SOCKET=$a/run/sock \
    "$build/quillfern" daemon -p $PORT </dev/null >/dev/null 2>"$tmp/daemon.err" &
  pid=$!
  for _ in $(seq 600); do (exec 3<>/dev/tcp/127.0.0.1/$PORT) 2>/dev/null && break; sleep 0.05; done
  echo 5 >"/proc/$pid/clear_refs"
  HOME=$b/home QUILLFERN_CONFIG_DIR=$b/cfg QUILLFERN_RUNTIME_DIR=$b/run QUILLFERN_IPC_SOCKET=$b/run/sock \
    QF_BENCH_PEER_PORT=$PORT QF_BENCH_PEER_VAULT=$a/cfg/vault \
    ${QF_BENCH_WRAP:-} "$build/bench/bench_sync_round" --benchmark_filter="$2"
  echo "daemon ($1 clips): peak RSS $(hwm) MiB"
  kill "$pid"; wait "$pid" 2>/dev/null || true; pid=
}

[ -n "${QF_BENCH_ONLY_NOCHANGE:-}" ] || run 1000 BM_RoundPullingEveryClip
[ -n "${QF_BENCH_ONLY_PULL:-}" ] || run 10000 BM_RoundWithNoChange
