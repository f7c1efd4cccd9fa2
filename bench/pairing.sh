#!/bin/bash
# The pairing search over an empty /24: `quillfern pair 123456` on a node
# whose only network is 10.88.0.0/24 with nobody else on it (a veth whose
# other end holds no address, so every probe waits for ARP until its 250 ms
# limit). Reports the command's wall time (median of 5: discovery's 250 ms
# listen, then the sweep of 253 addresses) and its peak open descriptors.
#   bench/pairing.sh [path/to/quillfern]
set -euo pipefail
[ "${QF_BENCH_NETNS:-}" = 1 ] || exec env QF_BENCH_NETNS=1 unshare --net -- bash "$0" "$@"
ip link set lo up
ip link add e0 type veth peer name e1
ip addr add 10.88.0.2/24 dev e0
ip link set e0 up
ip link set e1 up
ip route add default dev e0
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$(realpath "${1:-$root/build/quillfern}")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export HOME=$tmp/home QUILLFERN_CONFIG_DIR=$tmp/cfg QUILLFERN_RUNTIME_DIR=$tmp/run QUILLFERN_IPC_SOCKET=$tmp/run/sock
mkdir -p "$HOME"
/usr/bin/python3 - "$bin" <<'PY'
import os, statistics, subprocess, sys, time
times, peaks = [], []
for _ in range(5):
    start = time.monotonic()
    p = subprocess.Popen([sys.argv[1], "pair", "123456"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    peak = 0
    while p.poll() is None:
        try:
            peak = max(peak, len(os.listdir(f"/proc/{p.pid}/fd")))
        except OSError:
            pass
        time.sleep(0.002)
    times.append(time.monotonic() - start)
    peaks.append(peak)
    err = p.stderr.read()
    assert p.returncode == 1 and b"No QuillFern peer" in err, err
print(f"pair over an empty /24: wall {statistics.median(times) * 1000:.0f} ms (median of 5, "
      f"min {min(times) * 1000:.0f}, max {max(times) * 1000:.0f}); peak open fds {max(peaks)}")
PY
