#!/bin/bash
# Catch-up after an absence: A holds N new clips (copied there while B's
# daemon was down, each push finding B away); B's daemon starts and the time
# until all N are in B's vault index is taken. Beside it, in the same run and
# over the same veth link, the anchor: `rsync --fsync` of the same clips as
# files from an rsync daemon on A. Also `quillfern sync` on B without a
# daemon. Rows: N clips of 80 bytes, then of 100 KiB; runs alternate with the
# anchor; each run's time is printed as it ends, then medians and the ratio,
# with the machine's load.
#   bench/mesh_catchup.sh [path/to/quillfern] [N] [runs]
#   (default build-release/quillfern, 1000, 3). PERF=1 records B's daemon in
#   the first run of each row (perf-catchup-<size>.data here). ROWS: any of
#   "catchup", "scale", "copy" (default all three) and "repeat":
#   - catchup: into an empty B; SIZES the clip sizes in bytes (default "80 102400").
#   - scale: N clips of 80 bytes into a B that already holds SEED clips
#     (default 10000) which A holds too, cloned from one real clip; the
#     anchor's destination holds the same SEED files.
#   - repeat: REPEATS catch-ups (default 20) of REPEAT_N clips of 80 bytes
#     (default 5000) into an empty B, one after the other, no anchor: each
#     run's time, the median and the slowest over the median (a stall shows).
#   - copy: COPIES (default 20) copies with B away or stalled.
#   REUSE=<dir> (repeat and scale rows): A's populated vault is kept there
#   (its key too; for the scale row the seeds and files as well) and taken
#   again by later runs of the same sizes, instead of copying the clips in
#   afresh (minutes for 5,000).
#   DEBUG=1 starts both daemons with their sync rounds' debug lines
#   (QUILLFERN_DEBUG=sync), their lines kept in catchup-debug-logs/ here
#   (the bench's own "===" lines mark the runs); the repeat row also keeps
#   the lines of its slowest run as catchup-debug-slowest-{a,b}.log here.
# Hold the shared test lock: flock -o /tmp/qf-ctest.lock timeout 900 bench/mesh_catchup.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
default_bin=$root/build-release/quillfern
[ -x "$default_bin" ] || default_bin=$root/build/quillfern
bin=$(realpath "${1:-$default_bin}")
exec /usr/bin/python3 - "$bin" "${2:-1000}" "${3:-3}" "$root/bench" <<'PY'
import json, os, shutil, signal, subprocess, sys, time, uuid
sys.path.insert(0, sys.argv[4])
from mesh_lib import Mesh, IPS, load, median

BIN, N, RUNS = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
PERF = os.environ.get("PERF") == "1"
DEBUG = os.environ.get("DEBUG") == "1"
m = Mesh(BIN, "qfbcu")
logdir = os.path.join(m.tmp, "logs")
os.makedirs(logdir)
try:
    def start_a():
        m.start("a", debug_log=os.path.join(logdir, "a.log") if DEBUG else None)

    def mark_logs(line):
        # The bench's own line in each daemon's log, to find a run's lines again.
        if not DEBUG:
            return
        for n in ("a", "b"):
            with open(os.path.join(logdir, f"{n}.log"), "a") as f:
                f.write(f"=== {time.strftime('%H:%M:%S')} {line}\n")

    def populate(size, count=N, wipe=True, start=True, src=None):
        m.stop("a")
        if wipe:
            m.wipe_vault("a")
        before = m.clip_count("a")
        if src is None:
            src = os.path.join(m.tmp, "clips")
            subprocess.run(["rm", "-rf", src])
            os.makedirs(src)
        payloads = []
        for i in range(count):
            text = (f"clip {i} " + os.urandom(size).hex())[:size]
            payloads.append(text)
            with open(os.path.join(src, f"c{i:05d}.txt"), "w") as f:
                f.write(text)
        # The clips enter A as a user copies them, four at a time, with B's
        # daemon down.
        procs = []
        for text in payloads:
            procs.append(m.popen("a", [BIN, "copy"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL))
            procs[-1].stdin.write(text.encode())
            procs[-1].stdin.close()
            if len(procs) >= 4:
                procs.pop(0).wait()
        for p in procs:
            p.wait()
        if m.clip_count("a") != before + count:
            sys.exit(f"A holds {m.clip_count('a')} clips, not {before + count}")
        if start:
            start_a()
        return src

    def until_all(expect=N, deadline_s=120):
        t = time.perf_counter()
        while m.clip_count("b") < expect:
            if time.perf_counter() - t > deadline_s:
                return None
            time.sleep(0.02)
        return time.perf_counter() - t

    # Each timed step starts with nothing waiting to be written back: a batch
    # commit syncs the whole file system (syncfs), so the step after another
    # paid for whatever the one before left to write back.
    def settle():
        os.sync()

    def reset_b(pristine=None):
        m.wipe_vault("b")
        if pristine:
            subprocess.run(["cp", "-a", pristine + "/.", os.path.join(m.cfg("b"), "vault")], check=True)

    def run_daemon(perf_name, expect=N, pristine=None, deadline_s=120):
        reset_b(pristine)
        settle()
        perf = None
        t = time.perf_counter()
        m.start("b", debug_log=os.path.join(logdir, "b.log") if DEBUG else None)
        if perf_name:
            perf = subprocess.Popen(["perf", "record", "-F", "999", "-g", "-p", str(m.daemon_pid("b")), "-o", perf_name],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        took = until_all(expect, deadline_s)
        took = None if took is None else time.perf_counter() - t
        if perf:
            perf.send_signal(signal.SIGINT)
            perf.wait()
        m.stop("b")
        return took

    def run_sync(pristine=None):
        reset_b(pristine)
        settle()
        t = time.perf_counter()
        m.run("b", "sync", check=False)
        took = time.perf_counter() - t
        return took, m.clip_count("b")

    def run_rsync(src, pristine=None):
        dest = os.path.join(m.tmp, "rsync-dest")
        subprocess.run(["rm", "-rf", dest])
        if pristine:
            subprocess.run(["cp", "-a", pristine, dest], check=True)
        settle()
        t = time.perf_counter()
        m.run_plain = subprocess.run(["ip", "netns", "exec", m.ns("b"), "rsync", "-a", "--fsync",
                                      f"rsync://{IPS['a']}:8730/clips/", dest + "/"], check=True, capture_output=True)
        return time.perf_counter() - t

    def rsync_daemon(src):
        conf = os.path.join(m.tmp, "rsyncd.conf")
        with open(conf, "w") as f:
            f.write(f"use chroot = no\nport = 8730\naddress = {IPS['a']}\n[clips]\npath = {src}\nread only = yes\n"
                    "uid = root\ngid = root\n")
        return m.popen("a", ["rsync", "--daemon", "--no-detach", f"--config={conf}"], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)

    def seed_both(count):
        """Both vaults hold the same `count` clips (one real clip cloned: same
        key, nonce and blob), as the anchor's source and destination hold
        `count` files; returns the pristine copies of B's vault and of the
        anchor's destination."""
        m.stop("a")
        m.stop("b")
        m.wipe_vault("a")
        m.run("a", "copy", "seed clip for the vault's older clips")
        vault = os.path.join(m.cfg("a"), "vault")
        path = m.index("a")
        with open(path) as f:
            index = json.load(f)
        (seed_id, seed), = index["clips"].items()
        blob = os.path.join(vault, "blobs", seed_id + ".bin")
        for i in range(1, count):
            cid = str(uuid.uuid4())
            index["clips"][cid] = dict(seed, clip_id=cid, timestamp_ms=seed["timestamp_ms"] - i)
            shutil.copyfile(blob, os.path.join(vault, "blobs", cid + ".bin"))
        with open(path + ".tmp", "w") as f:
            json.dump(index, f, indent=2)
        os.replace(path + ".tmp", path)
        pristine_b = os.path.join(m.tmp, "seed-vault")
        subprocess.run(["rm", "-rf", pristine_b])
        shutil.copytree(vault, pristine_b, ignore=shutil.ignore_patterns("*.lock"))
        src = os.path.join(m.tmp, "clips")
        pristine_dest = os.path.join(m.tmp, "seed-dest")
        for d in (src, pristine_dest):
            subprocess.run(["rm", "-rf", d])
            os.makedirs(d)
        for i in range(count):
            with open(os.path.join(src, f"s{i:05d}.txt"), "w") as f:
                f.write((f"seed {i} " + "x" * 80)[:80])
        subprocess.run(["cp", "-a", src + "/.", pristine_dest], check=True)
        return src, pristine_b, pristine_dest

    rows = os.environ.get("ROWS", "catchup scale copy").split()
    print(f"catch-up on a veth bridge ({os.path.basename(BIN)}, {os.cpu_count()} cores), load {load()}")
    sizes = [int(x) for x in os.environ.get("SIZES", "80 102400").split()]
    for size in sizes if "catchup" in rows else ():
        label = f"{size} B" if size < 1024 else f"{size // 1024} KiB"
        src = populate(size)
        rd = rsync_daemon(src)
        time.sleep(0.5)
        ours, anchor, syncs, counts = [], [], [], []
        loads = [load()]
        for r in range(RUNS):
            anchor.append(run_rsync(src))
            took = run_daemon(f"perf-catchup-{size}.data" if PERF and r == 0 else None)
            if took is None:
                sys.exit(f"{label}: B never held all {N} clips (has {m.clip_count('b')})")
            ours.append(took)
            s, c = run_sync()
            syncs.append(s)
            counts.append(c)
            loads.append(load())
            print(f"{label:>8} run {r + 1}: daemon {took:6.2f} s   rsync --fsync {anchor[-1]:5.2f} s   "
                  f"sync {s:5.2f} s   load {loads[-1]}", flush=True)
        rd.terminate()
        rd.wait()
        a = median(anchor)
        print(f"{label:>8} daemon start until all in B's index: median {median(ours):6.2f} s   "
              f"rsync --fsync {a:5.2f} s   ratio {median(ours) / a:5.2f}   runs {['%.2f' % x for x in ours]}")
        print(f"{label:>8} `quillfern sync` on B, no daemon:     median {median(syncs):6.2f} s   "
              f"rsync --fsync {a:5.2f} s   ratio {median(syncs) / a:5.2f}   clips stored {counts}")
        print(f"{'':>8} load averages over the row: {' '.join(loads)}")

    if "scale" in rows:
        seed = int(os.environ.get("SEED", "10000"))
        reuse = os.environ.get("REUSE")
        kept = os.path.join(reuse, f"scale-{seed}-{N}") if reuse else None
        if kept and os.path.exists(os.path.join(kept, "a-vault", "index-default.json")):
            m.stop("a")
            m.stop("b")
            m.wipe_vault("a")
            subprocess.run(["cp", "-a", os.path.join(kept, "a-vault") + "/.", os.path.join(m.cfg("a"), "vault")],
                           check=True)
            src, pristine_b, pristine_dest = (os.path.join(kept, x) for x in ("clips", "seed-vault", "seed-dest"))
            start_a()
        else:
            src, pristine_b, pristine_dest = seed_both(seed)
            populate(80, N, wipe=False, src=src)
            if kept:
                subprocess.run(["rm", "-rf", kept])
                os.makedirs(kept)
                shutil.copytree(os.path.join(m.cfg("a"), "vault"), os.path.join(kept, "a-vault"),
                                ignore=shutil.ignore_patterns("*.lock"))
                for x, d in (("clips", src), ("seed-vault", pristine_b), ("seed-dest", pristine_dest)):
                    subprocess.run(["cp", "-a", d, os.path.join(kept, x)], check=True)
        rd = rsync_daemon(src)
        time.sleep(0.5)
        ours, anchor, syncs, counts = [], [], [], []
        loads = [load()]
        label = f"+{N}/{seed}"
        for r in range(RUNS):
            anchor.append(run_rsync(src, pristine_dest))
            mark_logs(f"scale run {r + 1}")
            took = run_daemon("perf-catchup-scale.data" if PERF and r == 0 else None, seed + N, pristine_b)
            if took is None:
                sys.exit(f"{label}: B never held all {seed + N} clips (has {m.clip_count('b')})")
            ours.append(took)
            s, c = run_sync(pristine_b)
            syncs.append(s)
            counts.append(c - seed)
            loads.append(load())
            print(f"{label:>8} run {r + 1}: daemon {took:6.2f} s   rsync --fsync {anchor[-1]:5.2f} s   "
                  f"sync {s:5.2f} s   load {loads[-1]}", flush=True)
        rd.terminate()
        rd.wait()
        a = median(anchor)
        print(f"{N} clips of 80 B into {seed} held on both sides (the anchor's destination holds the {seed} files):")
        print(f"{label:>8} daemon start until all in B's index: median {median(ours):6.2f} s   "
              f"rsync --fsync {a:5.2f} s   ratio {median(ours) / a:5.2f}   runs {['%.2f' % x for x in ours]}")
        print(f"{label:>8} `quillfern sync` on B, no daemon:     median {median(syncs):6.2f} s   "
              f"rsync --fsync {a:5.2f} s   ratio {median(syncs) / a:5.2f}   new clips stored {counts}")
        print(f"{'':>8} load averages over the row: {' '.join(loads)}")

    if "repeat" in rows:
        reps, count = int(os.environ.get("REPEATS", "20")), int(os.environ.get("REPEAT_N", "5000"))
        if DEBUG:
            for n in ("a", "b"):
                open(os.path.join(logdir, f"{n}.log"), "w").close()
        reuse = os.environ.get("REUSE")
        kept = os.path.join(reuse, f"vault-{count}") if reuse else None
        if kept and os.path.exists(os.path.join(kept, "index-default.json")):
            m.stop("a")
            for n in ("a", "b"):
                m.wipe_vault(n)
                os.unlink(os.path.join(m.cfg(n), "vault", "vault-default.key"))
            subprocess.run(["cp", "-a", kept + "/.", os.path.join(m.cfg("a"), "vault")], check=True)
            shutil.copy2(os.path.join(kept, "vault-default.key"), os.path.join(m.cfg("b"), "vault"))
            start_a()
        else:
            populate(80, count)
            if kept:
                subprocess.run(["rm", "-rf", kept])
                shutil.copytree(os.path.join(m.cfg("a"), "vault"), kept, ignore=shutil.ignore_patterns("*.lock"))
        print(f"{reps} catch-ups of {count} clips of 80 B into an empty B, one after the other", flush=True)
        times, logs = [], []
        for r in range(reps):
            mark_logs(f"repeat run {r + 1}")
            offsets = [os.path.getsize(os.path.join(logdir, f"{n}.log")) if DEBUG else 0 for n in ("a", "b")]
            took = run_daemon(None, count, deadline_s=180)
            times.append(took if took is not None else float("inf"))
            logs.append(offsets)
            print(f"run {r + 1:2}/{reps}: {'%6.2f s' % took if took is not None else 'not all in 180 s'}"
                  f"   load {load()}", flush=True)
        med, slow = median(times), max(times)
        print(f"median {med:.2f} s   slowest {slow:.2f} s   slowest/median {slow / med:.2f}   "
              f"runs {['%.2f' % x for x in times]}")
        if DEBUG:
            k = times.index(slow)
            for i, n in enumerate(("a", "b")):
                with open(os.path.join(logdir, f"{n}.log"), "rb") as f:
                    f.seek(logs[k][i])
                    text = f.read(logs[k + 1][i] - logs[k][i]) if k + 1 < len(logs) else f.read()
                out = os.path.join(os.getcwd(), f"catchup-debug-slowest-{n}.log")
                with open(out, "wb") as f:
                    f.write(text)
                print(f"debug lines of the slowest run (run {k + 1}) from {n.upper()}: {out}")

    if "copy" not in rows:
        sys.exit(0)
    if not {"catchup", "scale", "repeat"} & set(rows):
        m.start("a")
    # copy while B is away or stalled, against a copy with no peers at all.
    alone = os.path.join(m.tmp, "alone")
    # Its vault is a copy of A's: a copy's own cost grows with the index it
    # rewrites, and the rows compare what peers add, not vault sizes.
    shutil.copytree(os.path.join(m.tmp, "a"), alone, ignore=shutil.ignore_patterns("run"))
    with open(os.path.join(alone, "cfg", "peers-default.json"), "w") as f:
        json.dump({"peers": {}, "revoked": []}, f)
    m.envs["alone"] = dict(m.envs["a"], HOME=os.path.join(alone, "home"), QUILLFERN_CONFIG_DIR=os.path.join(alone, "cfg"),
                           QUILLFERN_RUNTIME_DIR=os.path.join(alone, "run"),
                           QUILLFERN_IPC_SOCKET=os.path.join(alone, "run", "sock"))

    def copies(node, n=int(os.environ.get("COPIES", "20"))):
        ts = []
        for i in range(n):
            t = time.perf_counter()
            subprocess.run(["ip", "netns", "exec", m.ns("a"), BIN, "copy", f"copy {node} {i}"], env=m.envs[node],
                           capture_output=True, check=True)
            ts.append((time.perf_counter() - t) * 1000)
        return ts

    def away_file():
        try:
            os.unlink(os.path.join(m.cfg("a"), "away-peers.json"))
        except OSError:
            pass

    # The node without peers runs its daemon too (beside A's, on another
    # port), so both copies hand their clip to a daemon alike.
    alone_daemon = subprocess.Popen(["ip", "netns", "exec", m.ns("a"), BIN, "daemon", "-p", "7302"],
                                    env=m.envs["alone"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
    m.extra.append(alone_daemon)
    deadline = time.time() + 60
    while not os.path.exists(m.envs["alone"]["QUILLFERN_IPC_SOCKET"]) and time.time() < deadline:
        time.sleep(0.01)
    base = copies("alone")
    m.stop("b")
    away_file()
    away = copies("a")
    m.start("b")
    time.sleep(3)  # B's first round with A clears A's mark
    away_file()
    os.kill(m.daemon_pid("b"), signal.SIGSTOP)
    stalled = copies("a")
    os.kill(m.daemon_pid("b"), signal.SIGCONT)
    nb = median(base)
    for label, ts in (("no peers", base), ("peer away", away), ("peer stalled", stalled)):
        print(f"copy, {label:<12}: first {ts[0]:7.1f} ms, median of the rest {median(ts[1:]):6.1f} ms, "
              f"ratio to the no-peer copy {median(ts[1:]) / nb:5.2f}")
    print(f"load {load()}")
finally:
    if DEBUG:
        # The daemons' debug lines outlive the run's folder.
        kept_logs = os.path.join(os.getcwd(), "catchup-debug-logs")
        shutil.rmtree(kept_logs, ignore_errors=True)
        shutil.copytree(logdir, kept_logs)
    m.close()
PY
