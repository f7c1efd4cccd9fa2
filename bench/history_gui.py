#!/usr/bin/python3
"""Start-up of the history window script, as a user meets it.

- the history window with 100 initial clips in a vault of 10,100 (so the
  background fetch brings 10,000 more): time from start to the mapped
  window, until the fetch is in (the process's last busy moment before a
  second of idleness), and the process's peak RSS;
- the quick menu with 10 initial clips: time to the mapped menu.
Median of 10 runs each. Runs on its own Xvfb (displays 440-449) with a
private session bus, in a network namespace of its own, under the shared
test lock.

  bench/history_gui.py [path/to/quillfern [path/to/history_gui.py]]
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.path.join(HERE, "..", "build")

if os.environ.get("QF_BENCH_WRAPPED") != "1":
    os.environ["QF_BENCH_WRAPPED"] = "1"
    os.execvp("flock", ["flock", "/tmp/qf-ctest.lock", "unshare", "--net", "--", sys.executable, *sys.argv])

binary = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.environ.get("QF_BINARY", f"{BUILD}/quillfern"))
script = os.path.abspath(sys.argv[2] if len(sys.argv) > 2 else f"{BUILD}/resources/history_gui.py")
subprocess.run(["ip", "link", "set", "lo", "up"], check=False)
root = tempfile.mkdtemp(prefix="qf-bench-gui-")
env = dict(os.environ, QUILLFERN_CONFIG_DIR=f"{root}/config", QUILLFERN_RUNTIME_DIR=f"{root}/run",
           QUILLFERN_IPC_SOCKET=f"{root}/run/sock", HOME=root, LANG="C.UTF-8")
for var in ("DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "WAYLAND_DISPLAY"):
    env.pop(var, None)


def qf(*args):
    return subprocess.run([binary, *args], env=env, capture_output=True, check=True).stdout


def fill_vault(n):
    # A few clips stored for real; the rest reuse their sealed blobs under new ids.
    for i in range(16):
        qf("copy", f"benchmark clip text number {i} with a few more words")
    vault = f"{root}/config/vault"
    path = f"{vault}/index-default.json"
    index = json.load(open(path))
    seeds = list(index["clips"].values())
    for i in range(len(seeds), n):
        e = dict(seeds[i % len(seeds)])
        src = f"{vault}/blobs/{e['clip_id']}.bin"
        e["clip_id"] = str(uuid.uuid4())
        e["timestamp_ms"] -= i * 1000
        shutil.copyfile(src, f"{vault}/blobs/{e['clip_id']}.bin")
        index["clips"][e["clip_id"]] = e
    with open(path + ".tmp", "w") as f:
        json.dump(index, f)
    os.replace(path + ".tmp", path)


def start_display():
    for n in range(440, 450):
        if os.path.exists(f"/tmp/.X{n}-lock") or os.path.exists(f"/tmp/.X11-unix/X{n}"):
            continue
        # -noreset: a server that resets when its last client leaves drops a
        # client that arrives in that round.
        x = subprocess.Popen(["Xvfb", f":{n}", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and x.poll() is None:
            if os.path.exists(f"/tmp/.X11-unix/X{n}"):
                return x, f":{n}"
            time.sleep(0.05)
        x.kill()
        x.wait()
    sys.exit("no free display in 440-449")


def vm_hwm_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def wait_idle(pid, quiet=1.0, limit=60):
    """Waits until the process has used no CPU for `quiet` seconds; returns
    when it last did."""
    deadline = time.monotonic() + limit
    last, since = cpu_ticks(pid), time.monotonic()
    while time.monotonic() < deadline:
        time.sleep(0.02)
        now = cpu_ticks(pid)
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= quiet:
            break
    return since


def timed_start(args, name, rss=False):
    t0 = time.monotonic()
    proc = subprocess.Popen([sys.executable, script, "--quillfern-bin", binary, *args], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # `xdotool search --sync` sleeps half a second between its looks: look
    # every 10 ms instead.
    deadline = t0 + 60
    while subprocess.run(["xdotool", "search", "--onlyvisible", "--name", name], env=env,
                         stdout=subprocess.DEVNULL).returncode != 0:
        if time.monotonic() > deadline:
            sys.exit(f"no window {name}")
        time.sleep(0.01)
    elapsed = time.monotonic() - t0
    peak, settled = 0, elapsed
    if rss:
        settled = wait_idle(proc.pid) - t0
        peak = vm_hwm_kib(proc.pid)
    proc.kill()
    proc.wait()
    return elapsed, peak, settled


def main():
    x, display = start_display()
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL)
    env["DISPLAY"] = display
    env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().decode().strip()
    try:
        fill_vault(10_100)
        qf("config", "--mru-limit", "100")
        first_page = qf("history", "--limit", "100", "--no-sync", "--json").decode()
        menu_clips = json.dumps(json.loads(first_page)[:10])
        runs = [timed_start(["--mesh", "default", "--status-timeout", "5", "--initial-clips", first_page],
                            "^QuillFern History", rss=True) for _ in range(10)]
        print(f"history window, 100 initial + 10,000 fetched clips: median "
              f"{statistics.median(r[0] for r in runs) * 1000:.0f} ms to mapped, "
              f"{statistics.median(r[2] for r in runs) * 1000:.0f} ms until the fetch is in, "
              f"peak RSS {max(r[1] for r in runs) / 1024:.1f} MiB")
        runs = [timed_start(["--quick-menu", "--mesh", "default", "--mru-limit", "10", "--x", "0", "--y", "0",
                             "--target-window", "0x1", "--initial-clips", menu_clips], "^QuillFern Quick Menu$",
                            rss=True) for _ in range(10)]
        print(f"quick menu, 10 initial clips: median {statistics.median(r[0] for r in runs) * 1000:.0f} ms "
              f"to mapped, peak RSS {max(r[1] for r in runs) / 1024:.1f} MiB")
    finally:
        bus.terminate()
        x.terminate()
        shutil.rmtree(root, ignore_errors=True)


main()
