#!/bin/bash
# copy, paste and status as whole processes against vaults of 100 and 10,000
# clips: median wall time (hyperfine) and peak RSS (/usr/bin/time). Then, with
# DISPLAY set under an Xvfb of the bench's own (displays 500-509), `paste`
# and `paste --raw` of the 100-clip vault beside `xclip -o` of the same text,
# with the ratio.
#   bench/cli.sh [path/to/quillfern]   (default: $QF_BINARY, then build-release/, then build/)
# QF_CLI_SIZES="100" leaves out the 10,000-clip vault.
# Hold the shared test lock: flock -o /tmp/qf-ctest.lock timeout 900 bench/cli.sh
set -euo pipefail
# The optimised build when there is one: the Debug build's figures say
# little about what a user waits for.
default_bin=$(dirname "$0")/../build-release/quillfern
[ -x "$default_bin" ] || default_bin=$(dirname "$0")/../build/quillfern
bin=${1:-${QF_BINARY:-$default_bin}}
[ -x "$bin" ] || { echo "no quillfern binary at $bin" >&2; exit 1; }
out=$(mktemp -d)
xvfb_pid=
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$out"
}
trap cleanup EXIT

for n in ${QF_CLI_SIZES:-100 10000}; do
  root=$out/vault-$n
  export HOME=$root/home QUILLFERN_CONFIG_DIR=$root/config QUILLFERN_RUNTIME_DIR=$root/run \
    QUILLFERN_IPC_SOCKET=$root/run/daemon.sock
  unset DISPLAY WAYLAND_DISPLAY
  "$bin" copy "seed clip" -q
  # Storing 10,000 clips one process at a time rewrites the index 10,000
  # times; clone the one real clip instead (same key, nonce and blob).
  /usr/bin/python3 - "$QUILLFERN_CONFIG_DIR/vault" "$n" <<'PY'
import json, os, shutil, sys, uuid
vault, n = sys.argv[1], int(sys.argv[2])
path = os.path.join(vault, "index-default.json")
index = json.load(open(path))
(seed_id, seed), = index["clips"].items()
blob = os.path.join(vault, "blobs", seed_id + ".bin")
for i in range(1, n):
    cid = str(uuid.uuid4())
    e = dict(seed, clip_id=cid, timestamp_ms=seed["timestamp_ms"] - i)
    index["clips"][cid] = e
    shutil.copyfile(blob, os.path.join(vault, "blobs", cid + ".bin"))
with open(path + ".tmp", "w") as f:
    json.dump(index, f, indent=2)
os.replace(path + ".tmp", path)
PY
  cmds=("$bin copy \"bench \$RANDOM\$RANDOM\" -q" "$bin paste 50 --raw" "$bin status")
  hyperfine --shell bash --warmup 3 --min-runs 30 --export-json "$out/cli-$n.json" "${cmds[@]}" >/dev/null 2>&1
  for c in "${cmds[@]}"; do
    peak=0
    for _ in 1 2 3 4 5; do
      /usr/bin/time -o "$out/rss" -f %M bash -c "$c" >/dev/null 2>&1 || true
      kb=$(tail -1 "$out/rss")
      [ "$kb" -gt "$peak" ] && peak=$kb
    done
    echo "$c" >>"$out/rss-$n.txt"
    echo "$peak" >>"$out/rss-$n.txt"
  done
  /usr/bin/python3 - "$out/cli-$n.json" "$out/rss-$n.txt" "$n" "$bin" <<'PY'
import json, sys
res = json.load(open(sys.argv[1]))["results"]
lines = open(sys.argv[2]).read().splitlines()
rss = dict(zip(lines[0::2], lines[1::2]))
for r in res:
    name = r["command"].replace(sys.argv[4], "quillfern")
    print(f"{sys.argv[3]:>6} clips  {name:<40} median {r['median'] * 1000:7.2f} ms  "
          f"peak RSS {int(rss[r['command']]) / 1024:6.1f} MiB")
PY
done

# The X11 rows: the 100-clip vault again, DISPLAY set.
root=$out/vault-100
export HOME=$root/home QUILLFERN_CONFIG_DIR=$root/config QUILLFERN_RUNTIME_DIR=$root/run \
  QUILLFERN_IPC_SOCKET=$root/run/daemon.sock
for n in $(seq 500 509); do
  [ -e /tmp/.X$n-lock ] || [ -e /tmp/.X11-unix/X$n ] && continue
  exec 3< <(Xvfb :$n -screen 0 1024x768x24 -nolisten tcp -displayfd 1 2>/dev/null)
  xvfb_pid=$!
  if read -r -t 30 got <&3 && [ "$got" = "$n" ]; then
    export DISPLAY=:$n
    break
  fi
  kill "$xvfb_pid" 2>/dev/null || true
  xvfb_pid=
done
if [ -z "${DISPLAY:-}" ]; then
  echo "no free display in 500-509: X11 rows skipped"
  exit 0
fi
"$bin" paste 50 --raw | xclip -selection clipboard -i
cmds=("$bin paste 50" "$bin paste 50 --raw" "xclip -selection clipboard -o")
hyperfine --shell bash --warmup 3 --min-runs 40 --export-json "$out/x11.json" "${cmds[@]}" >/dev/null 2>&1
/usr/bin/python3 - "$out/x11.json" "$bin" <<'PY'
import json, sys
res = {r["command"]: r["median"] * 1000 for r in json.load(open(sys.argv[1]))["results"]}
anchor = res["xclip -selection clipboard -o"]
load = open("/proc/loadavg").read().split()[0]
for c, ms in res.items():
    name = c.replace(sys.argv[2], "quillfern")
    print(f"   100 clips  DISPLAY set: {name:<32} median {ms:7.2f} ms  ratio to xclip -o {ms / anchor:5.2f}  (load {load})")
PY
