#!/bin/bash
# Catch-up after an absence: A holds N new clips (copied there while B's
# daemon was down, each push finding B away); B's daemon starts and the time
# until all N are in B's vault index is taken. Beside it, in the same run and
# over the same veth link, the anchor: `rsync --fsync` of the same clips as
# files from an rsync daemon on A. Also `quillfern sync` on B without a
# daemon. Rows: N clips of 80 bytes, then of 100 KiB; runs alternate with the
# anchor; medians and the ratio are printed, with the machine's load.
#   bench/mesh_catchup.sh [path/to/quillfern] [N] [runs]
#   (default build-release/quillfern, 1000, 3). PERF=1 records B's daemon in
#   the first run of each row (perf-catchup-<size>.data here). ROWS="catchup",
#   "copy" or both (the default); COPIES (default 20) copies per copy row;
#   SIZES the clip sizes in bytes (default "80 102400").
# Hold the shared test lock: flock -o /tmp/qf-ctest.lock timeout 900 bench/mesh_catchup.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
default_bin=$root/build-release/quillfern
[ -x "$default_bin" ] || default_bin=$root/build/quillfern
bin=$(realpath "${1:-$default_bin}")
exec /usr/bin/python3 - "$bin" "${2:-1000}" "${3:-3}" "$root/bench" <<'PY'
import os, signal, subprocess, sys, time
sys.path.insert(0, sys.argv[4])
from mesh_lib import Mesh, IPS, load, median

BIN, N, RUNS = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
PERF = os.environ.get("PERF") == "1"
m = Mesh(BIN, "qfbcu")
try:
    def populate(size):
        m.stop("a")
        m.wipe_vault("a")
        src = os.path.join(m.tmp, "clips")
        subprocess.run(["rm", "-rf", src])
        os.makedirs(src)
        payloads = []
        for i in range(N):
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
        if m.clip_count("a") != N:
            sys.exit(f"A holds {m.clip_count('a')} clips, not {N}")
        m.start("a")
        return src

    def until_all(deadline_s=120):
        t = time.perf_counter()
        while m.clip_count("b") < N:
            if time.perf_counter() - t > deadline_s:
                return None
            time.sleep(0.02)
        return time.perf_counter() - t

    # Each timed step starts with nothing waiting to be written back: a batch
    # commit syncs the whole file system (syncfs), so the step after another
    # paid for whatever the one before left to write back.
    def settle():
        os.sync()

    def run_daemon(perf_name):
        m.wipe_vault("b")
        settle()
        perf = None
        t = time.perf_counter()
        m.start("b")
        if perf_name:
            perf = subprocess.Popen(["perf", "record", "-F", "999", "-g", "-p", str(m.daemon_pid("b")), "-o", perf_name],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        took = until_all()
        took = None if took is None else time.perf_counter() - t
        if perf:
            perf.send_signal(signal.SIGINT)
            perf.wait()
        m.stop("b")
        return took

    def run_sync():
        m.wipe_vault("b")
        settle()
        t = time.perf_counter()
        m.run("b", "sync", check=False)
        took = time.perf_counter() - t
        return took, m.clip_count("b")

    def run_rsync(src):
        dest = os.path.join(m.tmp, "rsync-dest")
        subprocess.run(["rm", "-rf", dest])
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

    rows = os.environ.get("ROWS", "catchup copy").split()
    print(f"catch-up of {N} clips on a veth bridge ({os.path.basename(BIN)}, {os.cpu_count()} cores)")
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
        rd.terminate()
        rd.wait()
        a = median(anchor)
        print(f"{label:>8} daemon start until all in B's index: median {median(ours):6.2f} s   "
              f"rsync --fsync {a:5.2f} s   ratio {median(ours) / a:5.2f}   runs {['%.2f' % x for x in ours]}")
        print(f"{label:>8} `quillfern sync` on B, no daemon:     median {median(syncs):6.2f} s   "
              f"rsync --fsync {a:5.2f} s   ratio {median(syncs) / a:5.2f}   clips stored {counts}")
        print(f"{'':>8} load averages over the row: {' '.join(loads)}")

    if "copy" not in rows:
        sys.exit(0)
    if "catchup" not in rows:
        m.start("a")
    # copy while B is away or stalled, against a copy with no peers at all.
    alone = os.path.join(m.tmp, "alone")
    import json, shutil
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
            os.unlink(os.path.join(m.cfg("a"), "push-away.json"))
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
    m.close()
PY
