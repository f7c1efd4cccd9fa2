#!/bin/bash
# The tray's costs a user can feel, measured on the real applet:
#  - the AboutToShow round trip (the reload before a menu opens, with two
#    desktop theme tools: gsettings' color-scheme, then gtk-theme), as a
#    panel's D-Bus client sees it;
#  - `config --register-hotkeys` against real xfconf (xfconfd on a private
#    session bus);
#  - the idle applet's memory (RSS) and CPU over 60 s.
# Runs in a network namespace of its own (the applet's in-process daemon on
# 5288) with a private session bus. Hold the shared test lock:
#   flock /tmp/qf-ctest.lock bench/tray.sh [path/to/quillfern]
set -euo pipefail
bin=$(realpath "${1:-${QF_BINARY:-$(dirname "$0")/../build-release/quillfern}}")
[ -x "$bin" ] || { echo "no quillfern binary at $bin" >&2; exit 1; }
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "${QF_BENCH_NETNS:-}" ]; then
  exec unshare -n env QF_BENCH_NETNS=1 "$0" "$bin"
fi
ip link set lo up
out=$(mktemp -d)
bus_pid=
tray_pid=
watcher_pid=
cleanup() {
  [ -n "$tray_pid" ] && kill "$tray_pid" 2>/dev/null || true
  [ -n "$watcher_pid" ] && kill "$watcher_pid" 2>/dev/null || true
  [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null || true
  rm -rf "$out"
}
trap cleanup EXIT
export HOME=$out/home XDG_CONFIG_HOME=$out/home/.config XDG_DATA_HOME=$out/home/.local/share \
  QUILLFERN_CONFIG_DIR=$out/config QUILLFERN_RUNTIME_DIR=$out/run QUILLFERN_IPC_SOCKET=$out/run/sock \
  DBUS_SYSTEM_BUS_ADDRESS=unix:path=$out/no-system-bus GSETTINGS_BACKEND=keyfile
mkdir -p "$HOME"
unset DISPLAY WAYLAND_DISPLAY
cat > "$out/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN" "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:path=$out/bus</listen><auth>EXTERNAL</auth>
<standard_session_servicedirs/><policy context="default"><allow user="*"/><allow own="*"/>
<allow send_type="method_call"/><allow send_type="signal"/><allow send_type="method_return"/><allow send_type="error"/>
<allow receive_type="method_call"/><allow receive_type="signal"/><allow receive_type="method_return"/><allow receive_type="error"/>
</policy></busconfig>
CONF
bus_pid=$(dbus-daemon --config-file="$out/bus.conf" --fork --print-pid=1)
export DBUS_SESSION_BUS_ADDRESS=unix:path=$out/bus

echo "== config --register-hotkeys on real xfconf" >&2
XDG_CURRENT_DESKTOP=XFCE hyperfine --warmup 2 --runs 20 -N --export-json "$out/hotkeys.json" \
  "$bin config --register-hotkeys" >&2

/usr/bin/python3 "$here/../tests/e2e/lib/sni_watcher.py" "$out/watcher.log" &
watcher_pid=$!
XDG_CURRENT_DESKTOP=GNOME "$bin" tray --foreground >"$out/tray.log" 2>&1 &
tray_pid=$!

/usr/bin/python3 - "$out" "$tray_pid" <<'PY'
import json, os, statistics, sys, time
import dbus
out, pid = sys.argv[1], int(sys.argv[2])
hz = os.sysconf("SC_CLK_TCK")
res = json.load(open(os.path.join(out, "hotkeys.json")))["results"][0]
print(f"config --register-hotkeys (XFCE, real xfconf): median {res['median'] * 1000:.1f} ms, "
      f"max {res['max'] * 1000:.1f} ms ({len(res['times'])} runs)")
name = f"org.kde.StatusNotifierItem-{pid}-1"
deadline = time.time() + 60
while not (os.path.exists(os.path.join(out, "watcher.log")) and name in open(os.path.join(out, "watcher.log")).read()):
    if time.time() > deadline:
        sys.exit("the tray never registered")
    time.sleep(0.05)
menu = dbus.SessionBus().get_object(name, "/MenuBar")
times = []
for _ in range(5):
    menu.AboutToShow(0, dbus_interface="com.canonical.dbusmenu")
for _ in range(100):
    t = time.perf_counter()
    menu.AboutToShow(0, dbus_interface="com.canonical.dbusmenu")
    times.append((time.perf_counter() - t) * 1000)
times.sort()
print(f"AboutToShow(0) round trip (reload with gsettings color-scheme + gtk-theme): "
      f"median {statistics.median(times):.1f} ms, p95 {times[94]:.1f} ms, max {times[-1]:.1f} ms (100 calls)")

def cpu_ticks():
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])

def status(key):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(key + ":"):
            return line.split()[1]
time.sleep(5)
t0, c0 = time.monotonic(), cpu_ticks()
time.sleep(60)
t1, c1 = time.monotonic(), cpu_ticks()
cpu = (c1 - c0) / hz / (t1 - t0) * 100
print(f"idle applet over {t1 - t0:.0f} s: CPU {cpu:.2f} % of one core, RSS {int(status('VmRSS')) / 1024:.1f} MiB "
      f"(peak {int(status('VmHWM')) / 1024:.1f} MiB), {status('Threads')} threads")
PY
