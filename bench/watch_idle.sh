#!/bin/bash
# The CPU an idle `watch` uses over 60 s on a vault of 30,000 clips (no
# daemon: the 250 ms poll alone), and the same with the index rewritten
# every 250 ms, which makes each tick list the vault: what looking at the
# index file's state first saves.
#   bench/watch_idle.sh [path/to/quillfern] [seconds, default 60]
set -euo pipefail
bin=${1:-${QF_BINARY:-$(dirname "$0")/../build-release/quillfern}}
secs=${2:-60}
[ -x "$bin" ] || { echo "no quillfern binary at $bin" >&2; exit 1; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
export QUILLFERN_CONFIG_DIR=$out/config QUILLFERN_RUNTIME_DIR=$out/run
export QUILLFERN_IPC_SOCKET=$out/run/no-daemon.sock HOME=$out
n=30000
for i in $(seq 1 16); do "$bin" copy "benchmark clip text number $i with a few more words" >/dev/null; done
/usr/bin/python3 - "$QUILLFERN_CONFIG_DIR/vault" "$n" <<'PY'
import json, os, shutil, sys, uuid
vault, n = sys.argv[1], int(sys.argv[2])
path = os.path.join(vault, "index-default.json")
index = json.load(open(path))
seeds = list(index["clips"].values())
for i in range(len(seeds), n):
    e = dict(seeds[i % len(seeds)])
    src = os.path.join(vault, "blobs", e["clip_id"] + ".bin")
    e["clip_id"] = str(uuid.uuid4())
    e["timestamp_ms"] -= i * 1000
    os.link(src, os.path.join(vault, "blobs", e["clip_id"] + ".bin"))
    index["clips"][e["clip_id"]] = e
with open(path + ".tmp", "w") as f:
    json.dump(index, f, indent=2)
os.replace(path + ".tmp", path)
PY
index=$QUILLFERN_CONFIG_DIR/vault/index-default.json
tick=$(getconf CLK_TCK)

cpu_of() { awk -v t="$tick" '{printf "%.2f", ($14 + $15) / t}' "/proc/$1/stat"; }

# CPU seconds (user + system) of a watch: its start (listing the vault once)
# in the first 3 s, then the $secs after that.
measure() {
  "$bin" watch >/dev/null &
  local pid=$!
  sleep 3
  local start
  start=$(cpu_of "$pid")
  sleep "$secs"
  local total rss
  total=$(cpu_of "$pid")
  rss=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  echo "start $start s CPU, then $(awk -v a="$total" -v b="$start" 'BEGIN {printf "%.2f", a - b}') s CPU" \
    "in ${secs} s; peak RSS $rss KiB"
}

echo "idle watch, $n clips: $(measure)"
# The same with the index file rewritten (same bytes, new inode) every 250 ms.
( while :; do cp "$index" "$index.new" && mv "$index.new" "$index"; sleep 0.25; done ) &
toucher=$!
echo "watch with the index rewritten every 250 ms, $n clips: $(measure)"
kill "$toucher"
wait "$toucher" 2>/dev/null || true
