#!/bin/bash
# bench_rpc beside gRPC C++ (bench/grpcxx) on the same two cores, in
# alternating pairs: unary calls/s and CPU per call (medians), system calls
# per unary call (strace -c -f over both processes), and our stream figures.
# Usage: bench/rpc_compare.sh <bench_rpc> <grpcxx_bench> [pairs=5] [cores=2,3]
# (build grpcxx_bench with bench/grpcxx/run.sh <dir>).
set -euo pipefail
ours=$1 theirs=$2 pairs=${3:-5} cores=${4:-2,3}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for i in $(seq "$pairs"); do
  taskset -c "$cores" "$ours" --benchmark_filter=BM_Unary10k --benchmark_format=json >"$out/ours$i.json" 2>/dev/null
  taskset -c "$cores" "$theirs" unary >"$out/theirs$i.txt"
done
taskset -c "$cores" "$ours" --benchmark_filter=BM_PullPayload100MiB --benchmark_format=json >"$out/stream.json" 2>/dev/null
taskset -c "$cores" "$theirs" >"$out/theirs_stream.txt"
strace -f -c -o "$out/ours.strace" taskset -c "$cores" "$ours" --benchmark_filter=BM_Unary10k \
  --benchmark_format=json >"$out/ours_strace.json" 2>/dev/null
strace -f -c -o "$out/theirs.strace" taskset -c "$cores" "$theirs" unary >/dev/null
/usr/bin/python3 - "$out" "$pairs" <<'EOF'
import json, re, statistics, sys
out, pairs = sys.argv[1], int(sys.argv[2])

def ours(path):
    b = json.load(open(path))["benchmarks"][0]
    per_call_us = (b["server_cpu_ms"] + b["client_cpu_ms"]) * 1000 / 10000
    return b, per_call_us

def theirs(path):
    text = open(path).read()
    m = re.search(r"Unary10k: (\d+) calls/s, cpu ms server (\d+) client (\d+)", text)
    return float(m[1]), (float(m[2]) + float(m[3])) * 1000 / 10000, text

def syscalls(path, calls):
    total = int(re.search(r"^-+ -+ -+ -+ -+ -+\n\s*100\.00\s+\S+\s+\S+\s+(\d+)", open(path).read(), re.M)[1])
    top = [t for t in re.findall(r"^\s*\S+\s+\S+\s+\S+\s+(\d+)\s+(?:\d+\s+)?(\w+)$", open(path).read(), re.M)
           if t[1] != "wait4"][:5]
    return total / calls, ", ".join(f"{name} {int(n) / calls:.1f}" for n, name in top)

o = [ours(f"{out}/ours{i}.json") for i in range(1, pairs + 1)]
t = [theirs(f"{out}/theirs{i}.txt") for i in range(1, pairs + 1)]
for i in range(pairs):
    print(f"pair {i + 1}: ours {o[i][0]['calls_per_s']:.0f} calls/s {o[i][1]:.0f} us CPU/call; "
          f"gRPC C++ {t[i][0]:.0f} calls/s {t[i][1]:.0f} us CPU/call")
b = o[-1][0]
print(f"median unary calls/s: ours {statistics.median(x[0]['calls_per_s'] for x in o):.0f}, "
      f"gRPC C++ {statistics.median(x[0] for x in t):.0f}")
print(f"median CPU per call (both processes): ours {statistics.median(x[1] for x in o):.0f} us, "
      f"gRPC C++ {statistics.median(x[1] for x in t):.0f} us")
sb = json.load(open(f"{out}/ours_strace.json"))["benchmarks"][0]
# Both programs make 1,000 warm-up calls besides the measured ones.
print("system calls per unary call: ours %.1f (%s)" % syscalls(f"{out}/ours.strace", 10000 * sb["iterations"] + 1000))
print("system calls per unary call: gRPC C++ %.1f (%s)" % syscalls(f"{out}/theirs.strace", 11000))
print(f"ours: peak RSS server {b['server_peak_rss_MiB']:.1f} MiB client {b['client_peak_rss_MiB']:.1f} MiB, "
      f"threads server {b['server_threads']:.0f} client {b['client_threads']:.0f}")
s = json.load(open(f"{out}/stream.json"))["benchmarks"][0]
print(f"ours PullPayload 100 MiB: {s['bytes_per_second'] / 1e6:.0f} MB/s, CPU ms server {s['server_cpu_ms']:.0f} "
      f"client {s['client_cpu_ms']:.0f}, peak RSS server {s['server_peak_rss_MiB']:.1f} client "
      f"{s['client_peak_rss_MiB']:.1f} MiB")
print("gRPC C++ " + open(f"{out}/theirs_stream.txt").read().replace("\n", "\n gRPC C++ ").rstrip(" gRPC C++ "))
EOF
