#!/bin/bash
# `history --no-sync --json` and the table as whole processes against vaults
# of 1,000 and 10,000 clips: median wall time (hyperfine) and peak RSS.
#   bench/history.sh [path/to/quillfern]   (default: $QF_BINARY, then build/quillfern)
set -euo pipefail
bin=${1:-${QF_BINARY:-$(dirname "$0")/../build/quillfern}}
[ -x "$bin" ] || { echo "no quillfern binary at $bin" >&2; exit 1; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

for n in 1000 10000; do
  export QUILLFERN_CONFIG_DIR=$out/c$n/config QUILLFERN_RUNTIME_DIR=$out/c$n/run
  export QUILLFERN_IPC_SOCKET=$out/c$n/run/sock HOME=$out/c$n
  mkdir -p "$HOME"
  # A few clips stored for real; the rest reuse their sealed blobs under new
  # ids (a copy of a blob opens the same way), so filling is quick.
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
    shutil.copyfile(src, os.path.join(vault, "blobs", e["clip_id"] + ".bin"))
    index["clips"][e["clip_id"]] = e
with open(path + ".tmp", "w") as f:
    json.dump(index, f, indent=2)
os.replace(path + ".tmp", path)
PY
  for form in "--json" ""; do
    cmd="$bin history --no-sync $form"
    hyperfine --warmup 2 --min-runs 10 -N --export-json "$out/h.json" "$cmd" >/dev/null 2>&1
    median=$(/usr/bin/python3 -c 'import json,sys; print("%.1f" % (json.load(open(sys.argv[1]))["results"][0]["median"] * 1000))' "$out/h.json")
    rss=$( { /usr/bin/time -f %M $cmd >/dev/null; } 2>&1 | tail -1)
    echo "history --no-sync ${form:-(table)} with $n clips: median $median ms, peak RSS $rss KiB"
  done
done
