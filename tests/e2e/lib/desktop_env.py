"""Desktop stand-ins for the tray and dialog suites.

- SessionBus: a private dbus-daemon on a path socket (reachable from inside
  the suite's network namespace), optionally starting the services of the
  standard directories (xfconfd) for the environment it was started with.
- Tools: a folder for the front of PATH with a zenity that logs its
  arguments and answers from a queue of "status<TAB>output" lines, failing
  xdg-open and gio, browsers that log, a webbrowser module that fails, and
  gi/tkinter modules that fail to import (so the history window script takes
  its zenity fallback, as on a machine without a toolkit).
- Notifications: python3-dbusmock's notification server on the bus, read
  back with GetCalls.
"""
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def wait_for(pred, timeout=30.0, what="condition"):
    deadline = time.time() + timeout
    while time.time() < deadline:
        v = pred()
        if v:
            return v
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


class SessionBus:
    def __init__(self, activation=False, env=None):
        self.dir = tempfile.mkdtemp(prefix="qf-bus-")
        self.socket = os.path.join(self.dir, "bus")
        self.address = "unix:path=" + self.socket
        self.children = []
        conf = os.path.join(self.dir, "bus.conf")
        with open(conf, "w") as f:
            f.write('<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN" '
                    '"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n<busconfig><type>session</type>'
                    f'<listen>unix:path={self.socket}</listen><auth>EXTERNAL</auth>'
                    + ("<standard_session_servicedirs/>" if activation else "") +
                    '<policy context="default"><allow user="*"/><allow own="*"/>'
                    '<allow send_type="method_call"/><allow send_type="signal"/><allow send_type="method_return"/>'
                    '<allow send_type="error"/><allow receive_type="method_call"/><allow receive_type="signal"/>'
                    '<allow receive_type="method_return"/><allow receive_type="error"/></policy></busconfig>\n')
        e = dict(os.environ)
        e.update(env or {})
        out = subprocess.run(["dbus-daemon", f"--config-file={conf}", "--fork", "--print-pid=1"], env=e,
                             capture_output=True, check=True, timeout=30).stdout
        self.pid = int(out.split()[0])

    def env(self):
        return {"DBUS_SESSION_BUS_ADDRESS": self.address}

    def spawn(self, argv, env=None):
        e = dict(os.environ, **self.env())
        e.update(env or {})
        p = subprocess.Popen(argv, env=e, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.children.append(p)
        return p

    def has_name(self, name):
        r = subprocess.run(["busctl", f"--address={self.address}", "status", name], capture_output=True, timeout=30)
        return r.returncode == 0

    def wait_name(self, name):
        wait_for(lambda: self.has_name(name), what=f"{name} on the bus")

    def start_watcher(self, log):
        p = self.spawn(["/usr/bin/python3", os.path.join(HERE, "sni_watcher.py"), log])
        self.wait_name("org.kde.StatusNotifierWatcher")
        return p

    def close(self):
        for p in self.children:
            p.kill()
            p.wait()
        try:
            os.kill(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        shutil.rmtree(self.dir, ignore_errors=True)


FAKE_ZENITY = r'''#!/usr/bin/python3
import json, os, sys
d = os.environ["FAKE_ZENITY_DIR"]
with open(os.path.join(d, "calls"), "a") as f:
    f.write(json.dumps(sys.argv[1:]) + "\n")
status, out = 1, ""
q = os.path.join(d, "answers")
if os.path.exists(q):
    with open(q) as f:
        lines = f.read().split("\n")
    lines = [l for l in lines if l]
    if lines:
        status, _, out = lines[0].partition("\t")
        status = int(status)
        with open(q, "w") as f:
            f.write("".join(l + "\n" for l in lines[1:]))
sys.stdout.write(out + ("\n" if out else ""))
sys.exit(status)
'''


class Tools:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="qf-desktop-tools-")
        self.bin = os.path.join(self.dir, "bin")
        self.py = os.path.join(self.dir, "py")
        self.zenity_dir = os.path.join(self.dir, "zenity")
        self.log = os.path.join(self.dir, "tools.log")
        for d in (self.bin, self.py, self.zenity_dir, os.path.join(self.py, "gi")):
            os.makedirs(d)
        self.script("zenity", FAKE_ZENITY)
        for tool in ("xdg-open", "gio", "xdotool"):
            self.script(tool, f'#!/bin/sh\necho "{tool} $*" >> "{self.log}"\nexit 1\n')
        with open(os.path.join(self.py, "gi", "__init__.py"), "w") as f:
            f.write('raise ImportError("PyGObject is not installed")\n')
        with open(os.path.join(self.py, "tkinter.py"), "w") as f:
            f.write('raise ImportError("Tkinter is not installed")\n')
        with open(os.path.join(self.py, "webbrowser.py"), "w") as f:
            f.write('import sys\nsys.exit(1)\n')

    def script(self, name, text):
        path = os.path.join(self.bin, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)
        return path

    def browser(self, name):
        return self.script(name, f'#!/bin/sh\necho "{name} $*" >> "{self.log}"\nexit 0\n')

    def env(self, base_path):
        return {"PATH": self.bin + os.pathsep + base_path, "PYTHONPATH": self.py, "FAKE_ZENITY_DIR": self.zenity_dir}

    def answer(self, *answers):
        """Queues zenity answers: (status, output) pairs."""
        with open(os.path.join(self.zenity_dir, "answers"), "a") as f:
            for status, out in answers:
                f.write(f"{status}\t{out}\n")

    def calls(self):
        path = os.path.join(self.zenity_dir, "calls")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [json.loads(l) for l in f if l.strip()]

    def tool_log(self):
        if not os.path.exists(self.log):
            return ""
        with open(self.log) as f:
            return f.read()

    def reset(self):
        for name in ("calls", "answers"):
            p = os.path.join(self.zenity_dir, name)
            if os.path.exists(p):
                os.remove(p)
        if os.path.exists(self.log):
            os.remove(self.log)

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def option(call, prefix):
    """The value of the first argument of a zenity call that starts with `prefix`."""
    for a in call:
        if a.startswith(prefix):
            return a[len(prefix):]
    return None


class Notifications:
    """dbusmock's notification server on `bus`."""

    def __init__(self, bus):
        self.bus = bus
        bus.spawn(["/usr/bin/python3", "-m", "dbusmock", "--session", "-t", "notification_daemon"])
        bus.wait_name("org.freedesktop.Notifications")

    def sent(self):
        """(summary, body) of every Notify call so far."""
        import dbus
        conn = dbus.bus.BusConnection(self.bus.address)
        mock = conn.get_object("org.freedesktop.Notifications", "/org/freedesktop/Notifications")
        calls = mock.GetCalls(dbus_interface="org.freedesktop.DBus.Mock")
        out = []
        for _, method, args in calls:
            if method == "Notify":
                out.append((str(args[3]), str(args[4])))
        conn.close()
        return out
