#!/bin/bash
# How the everyday commands grow with the vault, as whole processes of the
# optimised build, in one run:
#  1. `paste 50 --raw`, `history --json --limit 20`, `status` and `copy` of a
#     new text at vaults of 100, 10,000 and 100,000 clips: hyperfine median and
#     mean±σ, peak RSS (max of 5), ratio to the 100-clip time (goals: 10,000
#     clips ≤ 1.5×, 100,000 ≤ 3×).
#  2. `paste 50 --raw` of the 10,000-clip vault beside `xclip -o` of the same
#     text, DISPLAY set under an Xvfb of the bench's own (displays 510-519;
#     goal ≤ 2×), and the same paste as a hotkey's (no terminal: ctrl+v typed).
#  3. `watch` on a 30,000-clip vault with a `copy` of a new text every 5 s:
#     CPU seconds per minute and peak RSS (goals ≤ 0.3 s/min, ≤ 32 MiB).
#  4. `copy` of a 100 KiB text beside 1,000 stored texts of that size, against
#     the same into an empty vault (goal ≤ 1.2×).
# No daemon: the socket path names none, and config, runtime and HOME are in a
# temporary folder, so nothing here reaches the network or the user's state.
#   bench/history_scale.sh [path/to/quillfern]   (default: $QF_BINARY, then build-release/)
# QF_SCALE_SIZES="100 10000 100000" (the first is the base of the ratios),
# QF_SCALE_RUNS=30 (runs of each, in rounds of 5), QF_ANCHOR_SIZE=10000,
# QF_WATCH_CLIPS=30000, QF_WATCH_SECS=60, QF_SAME_SIZE_HELD=1000.
# Hold the shared test lock: flock -o /tmp/qf-ctest.lock timeout 1800 bench/history_scale.sh
set -euo pipefail
bin=${1:-${QF_BINARY:-$(dirname "$0")/../build-release/quillfern}}
[ -x "$bin" ] || { echo "no quillfern binary at $bin (build it with QF_BUILD_TYPE=Release)" >&2; exit 1; }
bin=$(realpath "$bin")
sizes=(${QF_SCALE_SIZES:-100 10000 100000})
runs=${QF_SCALE_RUNS:-30}
anchor_size=${QF_ANCHOR_SIZE:-10000}
watch_clips=${QF_WATCH_CLIPS:-30000}
watch_secs=${QF_WATCH_SECS:-60}
held=${QF_SAME_SIZE_HELD:-1000}

out=$(mktemp -d)
xvfb_pid= watch_pid=
cleanup() {
  [ -n "$watch_pid" ] && kill "$watch_pid" 2>/dev/null && wait "$watch_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$out"
}
trap cleanup EXIT
unset DISPLAY WAYLAND_DISPLAY

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) CPUs), $(date -u '+%F %H:%M UTC')"

# The environment that points quillfern at the vault of one label.
env_of() {
  local root=$out/vault-$1
  echo "HOME=$root/home QUILLFERN_CONFIG_DIR=$root/config QUILLFERN_RUNTIME_DIR=$root/run" \
    "QUILLFERN_IPC_SOCKET=$root/run/no-daemon.sock"
}
use_vault() { export $(env_of "$1"); }

# A vault of $1 clips: one real clip, cloned into the index (same key, nonce
# and blob, hard-linked) in the program's own layout (indent 2, newest first),
# then one `status` so the snapshot beside the index is built before timing.
seed_vault() {
  local n=$1
  [ -d "$out/vault-$n" ] && return 0
  use_vault "$n"
  "$bin" copy "seed clip for the history scale bench" -q </dev/null
  /usr/bin/python3 - "$QUILLFERN_CONFIG_DIR/vault" "$n" <<'PY'
import errno, json, os, shutil, sys, uuid
vault, n = sys.argv[1], int(sys.argv[2])
path = os.path.join(vault, "index-default.json")
index = json.load(open(path))
(seed_id, seed), = index["clips"].items()
blob = os.path.join(vault, "blobs", seed_id + ".bin")
for i in range(1, n):
    cid = str(uuid.uuid4())
    index["clips"][cid] = dict(seed, clip_id=cid, timestamp_ms=seed["timestamp_ms"] - i)
    dst = os.path.join(vault, "blobs", cid + ".bin")
    try:
        os.link(blob, dst)
    except OSError as e:
        # ext4 allows 65,000 links to one file: a copy, linked from then on.
        if e.errno != errno.EMLINK:
            raise
        shutil.copyfile(blob, dst)
        blob = dst
with open(path + ".tmp", "w") as f:
    json.dump(index, f, indent=2)
os.replace(path + ".tmp", path)
PY
  "$bin" status </dev/null >/dev/null
}

# Peak RSS in KiB of a bash command line, the largest of 5 runs.
peak_rss() {
  local peak=0 kb
  for _ in 1 2 3 4 5; do
    /usr/bin/time -o "$out/rss" -f %M bash -c "$1" </dev/null >/dev/null 2>&1 || true
    kb=$(tail -1 "$out/rss")
    [ "$kb" -gt "$peak" ] && peak=$kb
  done
  echo "$peak"
}

# --- 1. the commands at each size -------------------------------------------
for n in "${sizes[@]}"; do
  t0=$(date +%s.%N)
  seed_vault "$n"
  echo "seeded $n clips in $(awk -v a="$(date +%s.%N)" -v b="$t0" 'BEGIN {printf "%.1f", a - b}') s" \
    "(index $(stat -c %s "$out/vault-$n/config/vault/index-default.json" | awk '{printf "%.1f", $1 / 1048576}') MiB)"
done
# Command after command, each over every size, so the sizes of one command are
# timed close together; `copy` last, as every run of it adds a clip.
names=() cmds=()
for c in "paste 50 --raw" "history --json --limit 20" "status" "copy"; do
  for n in "${sizes[@]}"; do
    if [ "$c" = copy ]; then
      # A new text each run: the same one would be found as a duplicate.
      cmd="$(env_of "$n") $bin copy \"history scale \$RANDOM\$RANDOM\$RANDOM\" -q"
    else
      cmd="$(env_of "$n") $bin $c"
    fi
    names+=("$c|$n") cmds+=("$cmd")
  done
done
hargs=()
for i in "${!cmds[@]}"; do hargs+=(-n "${names[$i]}" "${cmds[$i]}"); done
# On a busy machine the load drifts over the minutes a block of runs takes:
# rounds of a few runs of every command, pooled, keep that drift out of the
# ratios.
rounds=$(((runs + 4) / 5))
for r in $(seq 1 "$rounds"); do
  hyperfine --shell bash --warmup 1 --runs 5 --export-json "$out/scale-$r.json" "${hargs[@]}" >/dev/null 2>&1
done
: >"$out/rss.txt"
for i in "${!cmds[@]}"; do echo "${names[$i]}|$(peak_rss "${cmds[$i]}")" >>"$out/rss.txt"; done
/usr/bin/python3 - "$out" "$rounds" "${sizes[@]}" <<'PY'
import json, statistics, sys
out, rounds = sys.argv[1], int(sys.argv[2])
res = {}
for r in range(1, rounds + 1):
    for x in json.load(open(f"{out}/scale-{r}.json"))["results"]:
        p = res.setdefault(x["command"], {"times": [], "cpu": []})
        p["times"] += x["times"]
        p["cpu"] += [x["user"] + x["system"]] * len(x["times"])
for p in res.values():
    p["median"] = statistics.median(p["times"])
    p["mean"] = statistics.mean(p["times"])
    p["stddev"] = statistics.stdev(p["times"])
    p["cpu"] = statistics.mean(p["cpu"])
rss = {}
for line in open(f"{out}/rss.txt"):
    c, n, kb = line.strip().split("|")
    rss[(c, n)] = int(kb) / 1024
sizes = sys.argv[3:]
goals = {"10000": 1.5, "100000": 3.0}
print()
print(f"{len(next(iter(res.values()))['times'])} runs of each in {rounds} rounds; CPU: user + system, mean")
print(f"{'command':<27} {'clips':>7} {'median':>10} {'mean ± σ':>18} {'CPU':>9} {'peak RSS':>10} {'× ' + sizes[0]:>8}  goal")
missed = []
for c in ["paste 50 --raw", "history --json --limit 20", "status", "copy"]:
    base = res[f"{c}|{sizes[0]}"]["median"]
    for n in sizes:
        r = res[f"{c}|{n}"]
        ratio = r["median"] / base
        goal = goals.get(n)
        verdict = "" if goal is None or n == sizes[0] else f"≤ {goal}× {'ok' if ratio <= goal else 'MISSED'}"
        if goal and n != sizes[0] and ratio > goal:
            missed.append(f"{c} at {n} clips ({ratio:.2f}×)")
        ms, sd = r["mean"] * 1000, (r["stddev"] or 0) * 1000
        print(f"{c:<27} {int(n):>7,} {r['median'] * 1000:8.2f} ms {ms:8.2f} ± {sd:6.2f} ms "
              f"{r['cpu'] * 1000:6.1f} ms {rss[(c, n)]:6.1f} MiB {ratio:7.2f}×  {verdict}")
print("goals missed: " + ("; ".join(missed) if missed else "none"))
PY

# --- 2. the anchor: xclip -o under an Xvfb of the bench's own ----------------
seed_vault "$anchor_size"
use_vault "$anchor_size"
for d in $(seq 510 519); do
  [ -e /tmp/.X$d-lock ] || [ -e /tmp/.X11-unix/X$d ] && continue
  exec 3< <(Xvfb :$d -screen 0 1024x768x24 -nolisten tcp -noreset -displayfd 1 2>/dev/null)
  xvfb_pid=$!
  if read -r -t 30 got <&3 && [ "$got" = "$d" ]; then
    export DISPLAY=:$d
    break
  fi
  kill "$xvfb_pid" 2>/dev/null || true
  wait "$xvfb_pid" 2>/dev/null || true
  xvfb_pid=
done
echo
if [ -z "${DISPLAY:-}" ]; then
  echo "no free display in 510-519: the xclip anchor is skipped"
else
  # xclip stays as the owner until the server goes (and would say so).
"$bin" paste 50 --raw </dev/null | xclip -selection clipboard -i 2>/dev/null
  # With DISPLAY set and neither standard input nor output a terminal (as
  # under hyperfine), paste takes itself for a hotkey's and types ctrl+v into
  # the focused window through xdotool; QUILLFERN_NO_INJECT=1 keeps it to
  # standard output, which is what `xclip -o` does. Both are timed.
  for r in $(seq 1 "$rounds"); do
    hyperfine --shell bash --warmup 1 --runs 5 --export-json "$out/x11-$r.json" \
      -n paste "QUILLFERN_NO_INJECT=1 $bin paste 50 --raw" -n xclip "xclip -selection clipboard -o" \
      -n inject "$bin paste 50 --raw" >/dev/null 2>&1
  done
  /usr/bin/python3 - "$out" "$anchor_size" "$rounds" <<'PY'
import json, statistics, sys
times = {}
for r in range(1, int(sys.argv[3]) + 1):
    for x in json.load(open(f"{sys.argv[1]}/x11-{r}.json"))["results"]:
        times.setdefault(x["command"], []).extend(x["times"])
res = {k: statistics.median(v) * 1000 for k, v in times.items()}
ratio = res["paste"] / res["xclip"]
print(f"DISPLAY set, {int(sys.argv[2]):,} clips: paste 50 --raw to stdout {res['paste']:.2f} ms, "
      f"xclip -o of the same text {res['xclip']:.2f} ms: {ratio:.2f}× (goal ≤ 2×: {'ok' if ratio <= 2 else 'MISSED'})")
print(f"  paste 50 --raw with no terminal (types ctrl+v into the focused window) {res['inject']:.2f} ms: "
      f"{res['inject'] / res['xclip']:.2f}× xclip -o")
PY
  kill "$xvfb_pid" 2>/dev/null || true
  wait "$xvfb_pid" 2>/dev/null || true
  xvfb_pid=
  unset DISPLAY
fi

# --- 3. watch while a new clip arrives every 5 s -----------------------------
seed_vault "$watch_clips"
use_vault "$watch_clips"
tick=$(getconf CLK_TCK)
cpu_of() { awk -v t="$tick" '{printf "%.3f", ($14 + $15) / t}' "/proc/$1/stat"; }
"$bin" watch --json </dev/null >"$out/watch.jsonl" 2>"$out/watch.err" &
watch_pid=$!
# Its start (reading which clips are already there) is told apart from the
# steady cost: 3 s is far more than the start takes.
sleep 3
cpu0=$(cpu_of "$watch_pid") t0=$(date +%s.%N)
copies=$((watch_secs / 5))
for k in $(seq 1 "$copies"); do
  sleep 5
  "$bin" copy "watch bench clip $k $RANDOM$RANDOM" -q </dev/null
done
sleep 1  # the last clip's event (the watch looks every 250 ms)
cpu1=$(cpu_of "$watch_pid") t1=$(date +%s.%N)
hwm=$(awk '/VmHWM/ {print $2}' "/proc/$watch_pid/status")
kill "$watch_pid"
wait "$watch_pid" 2>/dev/null || true
watch_pid=
events=$(wc -l <"$out/watch.jsonl")
/usr/bin/python3 - "$cpu0" "$cpu1" "$t0" "$t1" "$hwm" "$watch_clips" "$copies" "$events" <<'PY'
import sys
cpu0, cpu1, t0, t1 = map(float, sys.argv[1:5])
hwm, clips, copies, events = int(sys.argv[5]), int(sys.argv[6]), int(sys.argv[7]), int(sys.argv[8])
per_min = (cpu1 - cpu0) / (t1 - t0) * 60
mib = hwm / 1024
print(f"watch --json, {clips:,} clips, {copies} copies over {t1 - t0:.0f} s ({events} events printed): "
      f"start {cpu0:.2f} s CPU, then {per_min:.3f} s CPU/min (goal ≤ 0.3: {'ok' if per_min <= 0.3 else 'MISSED'}), "
      f"peak RSS {mib:.1f} MiB (goal ≤ 32: {'ok' if mib <= 32 else 'MISSED'})")
if events != copies:
    print(f"  the watch printed {events} events for {copies} copies")
PY

# --- 4. a 100 KiB text beside 1,000 of that size, and into an empty vault ----
# Every text is 100 KiB: a 15-digit prefix, then the same filler. The held
# ones are stored by real copies; each timed copy is of a new text, and the
# clips of the run before are removed first (not timed) so the vaults stay at
# 0 and $held. The removal's writes are synced there too: left dirty, the
# journal commit of the timed copy's first fsync would pay for them.
fill=$(head -c $((102400 - 15)) /dev/zero | tr '\0' y)
use_vault "same-empty"
"$bin" copy "make the key" -q </dev/null
use_vault "same-held"
t0=$(date +%s.%N)
for i in $(seq 1 "$held"); do "$bin" copy "$(printf %015d "$i")$fill" -q </dev/null; done
# The first `delete 1` before a timed copy takes this one, not a held text.
"$bin" copy "the first to go" -q </dev/null
echo
echo "stored $held texts of 100 KiB by copy in $(awk -v a="$(date +%s.%N)" -v b="$t0" 'BEGIN {printf "%.1f", a - b}') s"
copy_cmd='printf -v p %05d%05d%05d $RANDOM $RANDOM $RANDOM; '
for r in $(seq 1 "$rounds"); do
QF_FILL=$fill hyperfine --shell bash --warmup 1 --runs 5 --export-json "$out/same-$r.json" \
  --prepare "$(env_of same-empty) $bin history clear -a -y && sync" \
  -n empty "$copy_cmd $(env_of same-empty) $bin copy \"\$p\$QF_FILL\" -q" \
  --prepare "$(env_of same-held) $bin delete 1 && sync" \
  -n held "$copy_cmd $(env_of same-held) $bin copy \"\$p\$QF_FILL\" -q" >/dev/null 2>&1 || {
    echo "the 100 KiB copies failed: run them by hand to see why" >&2; exit 1; }
done
/usr/bin/python3 - "$out" "$held" "$rounds" <<'PY'
import json, statistics, sys
times = {}
for r in range(1, int(sys.argv[3]) + 1):
    for x in json.load(open(f"{sys.argv[1]}/same-{r}.json"))["results"]:
        times.setdefault(x["command"], []).extend(x["times"])
e, h = (statistics.median(times[k]) * 1000 for k in ("empty", "held"))
ratio = h / e
print(f"copy of a new 100 KiB text: into an empty vault {e:.2f} ms, beside {int(sys.argv[2]):,} of that size "
      f"{h:.2f} ms: {ratio:.2f}× (goal ≤ 1.2×: {'ok' if ratio <= 1.2 else 'MISSED'})")
PY

echo
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
