#!/bin/bash
# A file clip of 256 MiB fetched by `paste` from another device, beside curl
# fetching the same file from `python3 -m http.server` over the same link.
#
# Two network namespaces on a private bridge (inside a network namespace of
# the script's own): A (10.77.26.2) holds the clip and runs the daemon on
# 7301, B (10.77.26.3) holds the clip's manifest and pastes. The link is the
# bare veth pair (no shaping). Reported per run: wall time, MB/s (MiB/s of
# the file), `paste`'s peak RSS, and how much of the time went to the
# receiver's HTTP-first requests:
#  - "stock": A's daemon has no web engine, so an HTTP-first request is
#    answered 502 after the engine start times out (the receiver asks
#    PullPayload first after the first such answer: only the manifest waits);
#  - "engine 404": a stand-in engine on A answers every forwarded request 404
#    at once, so HTTP-first costs one round trip;
# the difference of the two was the HTTP-first share of the stock run when
# every request went HTTP first; now it is about 2.5 s plus run-to-run noise.
#   bench/transfer.sh [path/to/quillfern]  (default build-release/quillfern,
#   else build/quillfern)
set -euo pipefail
[ "${QF_BENCH_NETNS:-}" = 1 ] || exec env QF_BENCH_NETNS=1 unshare --net -- bash "$0" "$@"
ip link set lo up
root=$(cd "$(dirname "$0")/.." && pwd)
default_bin=$root/build-release/quillfern
[ -x "$default_bin" ] || default_bin=$root/build/quillfern
bin=$(realpath "${1:-$default_bin}")
size_mib=${QF_BENCH_MIB:-256}
tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

ip link add qfbr26 type bridge
ip link set qfbr26 up
declare -A ns
for n in 2 3; do
  unshare --net -- sleep 3600 &
  pid=$!
  pids+=("$pid")
  while [ "$(readlink /proc/$pid/ns/net)" = "$(readlink /proc/self/ns/net)" ]; do sleep 0.05; done
  ip link add "qv$n" type veth peer name e0 netns "$pid"
  ip link set "qv$n" master qfbr26 up
  nsenter --net=/proc/$pid/ns/net -- ip addr add "10.77.26.$n/24" dev e0
  nsenter --net=/proc/$pid/ns/net -- ip link set e0 up
  nsenter --net=/proc/$pid/ns/net -- ip link set lo up
  ns[$n]=$pid
done
in_a() { nsenter --net=/proc/${ns[2]}/ns/net -- "$@"; }
in_b() { nsenter --net=/proc/${ns[3]}/ns/net -- "$@"; }

node_env() {  # node_env a|b: the node's isolation variables
  local d=$tmp/$1
  echo "HOME=$d/home QUILLFERN_CONFIG_DIR=$d/cfg QUILLFERN_RUNTIME_DIR=$d/run QUILLFERN_IPC_SOCKET=$d/run/sock"
}
key=$(head -c 32 /dev/urandom | base64)
# Each node's identity up front: each pins the other's certificate.
declare -A pin
pin[deska-ann-nova]=$("$root/bench/peer_identity.py" "$tmp/a/cfg" deska-ann-nova --node)
pin[deskb-bob-onyx]=$("$root/bench/peer_identity.py" "$tmp/b/cfg" deskb-bob-onyx --node)
for pair in "a deska-ann-nova deskb-bob-onyx 10.77.26.3" "b deskb-bob-onyx deska-ann-nova 10.77.26.2"; do
  set -- $pair
  d=$tmp/$1
  mkdir -p "$d/home/.local/bin" "$d/cfg/vault/blobs" "$d/run"
  chmod 700 "$d/cfg" "$d/cfg/vault" "$d/run"
  echo "$key" | base64 -d >"$d/cfg/vault/vault-default.key"
  chmod 600 "$d/cfg/vault/vault-default.key"
  echo "{\"local_peer_id\":\"$2\",\"max_inline_clip_mb\":4}" >"$d/cfg/config.json"
  cat >"$d/cfg/peers-default.json" <<JSON
{"peers":{"$3":{"peer_id":"$3","host":"$4","port":7301,"cert_fingerprint":"${pin[$3]}","is_trusted":true,
"paired_at_ms":1700000000000,"platform":"linux-x64","version":"0.13.0","verified_host":"$4"}},"revoked":[]}
JSON
done

mkdir -p "$tmp/share"
head -c $((size_mib * 1048576)) /dev/urandom >"$tmp/share/big.bin"
env $(node_env a) "$bin" copy -f "$tmp/share/big.bin" >/dev/null 2>&1
# B holds the clip as a sync round stores it: A's index entry and its sealed manifest.
/usr/bin/python3 - "$tmp" <<'PY'
import json, shutil, sys
t = sys.argv[1]
idx = json.load(open(f"{t}/a/cfg/vault/index-default.json"))
(cid, entry), = idx["clips"].items()
json.dump({"clips": {cid: entry}, "tombstones": {}}, open(f"{t}/b/cfg/vault/index-default.json", "w"))
shutil.copy(f"{t}/a/cfg/vault/blobs/{cid}.bin", f"{t}/b/cfg/vault/blobs/{cid}.bin")
shutil.copy(f"{t}/b/cfg/vault/index-default.json", f"{t}/b-index.json")
shutil.copy(f"{t}/b/cfg/vault/blobs/{cid}.bin", f"{t}/b-blob.bin")
open(f"{t}/clip-id", "w").write(cid)
PY
clip=$(cat "$tmp/clip-id")

start_daemon() {
  # nsenter and env exec the daemon: $! is the daemon itself.
  nsenter --net=/proc/${ns[2]}/ns/net -- env $(node_env a) "$bin" daemon -p 7301 </dev/null >/dev/null \
    2>>"$tmp/daemon.err" &
  daemon_pid=$!
  pids+=("$daemon_pid")
  for _ in $(seq 600); do
    in_b /usr/bin/python3 -c "import socket; socket.create_connection(('10.77.26.2', 7301), 0.3).close()" \
      2>/dev/null && return 0
    sleep 0.1
  done
  echo "daemon did not start" >&2
  exit 1
}

stop_daemon() {
  kill "$daemon_pid" 2>/dev/null || true
  wait "$daemon_pid" 2>/dev/null || true
}

paste_run() {  # paste_run label
  rm -rf "$tmp/b/run/files"
  cp "$tmp/b-index.json" "$tmp/b/cfg/vault/index-default.json"
  cp "$tmp/b-blob.bin" "$tmp/b/cfg/vault/blobs/$clip.bin"
  local start end
  start=$(date +%s.%N)
  in_b env $(node_env b) /usr/bin/time -f "%M" -o "$tmp/rss" "$bin" paste >"$tmp/out" 2>"$tmp/err"
  end=$(date +%s.%N)
  cmp -s "$(cat "$tmp/out")" "$tmp/share/big.bin" || { echo "paste gave other bytes" >&2; tail -c 400 "$tmp/err" >&2; exit 1; }
  /usr/bin/python3 - "$1" "$start" "$end" "$(cat "$tmp/rss")" "$size_mib" <<'PY'
import sys
label, s, e, rss_kb, mib = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
print(f"{label:<22} {e - s:8.2f} s  {mib / (e - s):8.1f} MiB/s  paste peak RSS {rss_kb / 1024:6.1f} MiB")
PY
  /usr/bin/python3 -c "import sys; print(float(sys.argv[2]) - float(sys.argv[1]))" "$start" "$end" >"$tmp/last"
}

echo "file clip of $size_mib MiB, A -> B over a bare veth bridge ($(basename "$bin"), $(nproc) cores)"
start_daemon
paste_run "paste (stock)"
stock=$(cat "$tmp/last")
stop_daemon

# A stand-in web engine that answers everything 404 at once.
cat >"$tmp/a/home/.local/bin/quillfern-desktop" <<'PY'
#!/usr/bin/python3
import os, socket, sys, threading
open(os.path.join(os.environ["HOME"], "engine.pid"), "w").write(str(os.getpid()))
port = int(sys.argv[sys.argv.index("--port") + 1])
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", port)); s.listen(64)
def serve(c):
    with c:
        h = b""
        while b"\r\n\r\n" not in h:
            d = c.recv(65536)
            if not d: return
            h += d
        c.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
while True:
    c, _ = s.accept(); threading.Thread(target=serve, args=(c,), daemon=True).start()
PY
chmod 755 "$tmp/a/home/.local/bin/quillfern-desktop"
start_daemon
paste_run "paste (engine 404)" >/dev/null  # starts the engine
paste_run "paste (engine 404)"
quick=$(cat "$tmp/last")
stop_daemon
[ -f "$tmp/a/home/engine.pid" ] && kill "$(cat "$tmp/a/home/engine.pid")" 2>/dev/null || true

nsenter --net=/proc/${ns[2]}/ns/net -- /usr/bin/python3 -m http.server 8000 --bind 10.77.26.2 --directory "$tmp/share" >/dev/null 2>&1 &
pids+=("$!")
for _ in $(seq 100); do
  in_b curl -s -o /dev/null http://10.77.26.2:8000/ && break
  sleep 0.1
done
speed=$(in_b curl -s -o /dev/null -w '%{speed_download}' http://10.77.26.2:8000/big.bin)
/usr/bin/python3 -c "import sys; s=float(sys.argv[1]); print(f'{\"curl (http.server)\":<22} {$size_mib*1048576/s:8.2f} s  {s/1048576:8.1f} MiB/s')" "$speed"
/usr/bin/python3 -c "import sys; a,b=float(sys.argv[1]),float(sys.argv[2]); print(f'HTTP-first share of the stock run: {a-b:.1f} s of {a:.1f} s ({(a-b)/a*100:.0f} %), {1 + -(-int(sys.argv[3]) // 4)} requests')" "$stock" "$quick" "$size_mib"
