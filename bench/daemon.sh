#!/bin/bash
# The daemon's costs, in a network namespace of its own:
#  - start to the first IPC pong and to the first gRPC answer (median of 10);
#  - resident memory and threads after 2 s idle;
#  - a 100 MiB download through the front end's file answer, against
#    `python3 -m http.server` on the same file;
#  - unary gRPC calls/s through the port split, against bench/rpc.cpp's own
#    direct listener.
#   bench/daemon.sh [path/to/quillfern] [path/to/bench_rpc]
# (defaults: build/quillfern and build/bench/bench_rpc; use a Release build
# for figures worth comparing).
set -euo pipefail
[ "${QF_BENCH_NETNS:-}" = 1 ] || exec env QF_BENCH_NETNS=1 unshare --net -- bash "$0" "$@"
ip link set lo up
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$(realpath "${1:-$root/build/quillfern}")
rpc=$(realpath "${2:-$root/build/bench/bench_rpc}")
tmp=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$tmp"; }
trap cleanup EXIT
export HOME=$tmp/home QUILLFERN_CONFIG_DIR=$tmp/cfg QUILLFERN_RUNTIME_DIR=$tmp/run QUILLFERN_IPC_SOCKET=$tmp/run/sock
mkdir -p "$HOME"

# The front end hands out the running executable: a copy padded to 100 MiB
# with zeros (an ELF file runs the same with bytes after its end).
big=$tmp/bin/quillfern
mkdir -p "$tmp/bin"
cp "$bin" "$big"
truncate -s 100M "$big"

/usr/bin/python3 - "$big" <<'PY'
import grpc, json, os, socket, statistics, subprocess, sys, time
big = sys.argv[1]
env = dict(os.environ)
sock = env["QUILLFERN_IPC_SOCKET"]

def pong():
    try:
        s = socket.socket(socket.AF_UNIX)
        s.connect(sock)
        s.sendall(b'{"type":"Ping"}\n')
        ok = s.recv(100).startswith(b'{"type":"Pong"}')
        s.close()
        return ok
    except OSError:
        return False

def grpc_answer(port):
    try:
        with grpc.insecure_channel(f"127.0.0.1:{port}") as ch:
            ch.unary_unary("/quillfern.v1.ClipboardMesh/SyncClips", request_serializer=lambda b: b,
                           response_deserializer=lambda b: b)(b"", timeout=0.5)
        return True
    except grpc.RpcError as e:
        return e.code() != grpc.StatusCode.UNAVAILABLE and e.code() != grpc.StatusCode.DEADLINE_EXCEEDED

pong_ms, grpc_ms = [], []
for i in range(10):
    port = 6100 + i
    t0 = time.monotonic()
    p = subprocess.Popen([big, "daemon", "-p", str(port)], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    while not pong():
        time.sleep(0.001)
    pong_ms.append((time.monotonic() - t0) * 1000)
    while not grpc_answer(port):
        time.sleep(0.001)
    grpc_ms.append((time.monotonic() - t0) * 1000)
    if i < 9:
        p.kill()
        p.wait()
print(f"start to first IPC pong: median {statistics.median(pong_ms):.1f} ms (min {min(pong_ms):.1f})")
print(f"start to first gRPC answer: median {statistics.median(grpc_ms):.1f} ms (min {min(grpc_ms):.1f})")
time.sleep(2)
status = open(f"/proc/{p.pid}/status").read()
rss = [l.split()[1] for l in status.splitlines() if l.startswith("VmRSS:")][0]
threads = [l.split()[1] for l in status.splitlines() if l.startswith("Threads:")][0]
print(f"idle after 2 s: RSS {int(rss) / 1024:.1f} MiB, {threads} threads")
with open(os.path.join(os.path.dirname(big), "..", "daemon.pid"), "w") as f:
    f.write(str(p.pid))
PY
daemon_pid=$(cat "$tmp/daemon.pid")
pids+=("$daemon_pid")
port=6109

(cd "$tmp/bin" && exec /usr/bin/python3 -m http.server 6200 --bind 127.0.0.1 >/dev/null 2>&1) &
pids+=($!)
for _ in $(seq 100); do curl -s -o /dev/null http://127.0.0.1:6200/ && break; sleep 0.05; done
rate() {  # median MB/s of 5 downloads
  for _ in 1 2 3 4 5; do curl -s -o /dev/null -w '%{speed_download}\n' "$1"; done |
    sort -n | sed -n 3p | awk '{printf "%.0f MB/s", $1 / 1e6}'
}
echo "100 MiB download, front end: $(rate "http://127.0.0.1:$port/api/binaries/quillfern")"
echo "100 MiB download, python3 -m http.server: $(rate "http://127.0.0.1:6200/quillfern")"

if [ -x "$rpc" ]; then
  QF_BENCH_DAEMON_PORT=$port "$rpc" --benchmark_filter='BM_Unary10k' --benchmark_repetitions=3 \
    --benchmark_report_aggregates_only=true 2>/dev/null |
    awk '/_median/ { for (i = 1; i <= NF; i++) if ($i ~ /^calls_per_s=/) print $1 ": " $i }'
else
  echo "no bench_rpc at $rpc: unary figures skipped"
fi
