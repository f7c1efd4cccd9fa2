"""Shared set-up of the history window script's tests.

The suite runs in a network namespace of its own (`unshare --net`, see
tests/CMakeLists.txt), because the real `quillfern` it drives probes peers.
At import it starts one Xvfb on a display of its range (QF_GUI_DISPLAYS,
"first-last") and a private session bus: GTK binds to the display when a
test module imports it. The assembled script (QF_HISTORY_GUI) is imported
once per run.
"""
import atexit
import importlib.util
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("QF_SOURCE_DIR", os.path.normpath(os.path.join(HERE, "../..")))
BUILD_DIR = os.environ.get("QF_BUILD_DIR", os.path.join(SOURCE_DIR, "build"))
SCRIPT = os.environ.get("QF_HISTORY_GUI", os.path.join(BUILD_DIR, "resources", "history_gui.py"))
QF_BINARY = os.environ.get("QF_BINARY", os.path.join(BUILD_DIR, "quillfern"))
STUB = os.path.join(HERE, "stub_quillfern.py")
PYTHON = "/usr/bin/python3"


# The suites run under `unshare --net` (tests/CMakeLists.txt): a namespace
# whose only interface is the loopback.
if [name for _, name in socket.if_nameindex()] != ["lo"]:
    pytest.exit("run the GUI suites in a network namespace of their own: "
                "unshare --net -- /usr/bin/python3 -m pytest tests/gui/...", returncode=2)
subprocess.run(["ip", "link", "set", "lo", "up"], check=False)
# Nothing of the host's session is reached from a test.
for _var in ("DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "WAYLAND_DISPLAY", "DISPLAY"):
    os.environ.pop(_var, None)
_STUB_BIN = tempfile.mkdtemp(prefix="qf-gui-bin-")
with open(os.path.join(_STUB_BIN, "systemctl"), "w") as _f:
    _f.write("#!/bin/sh\nexit 1\n")
os.chmod(os.path.join(_STUB_BIN, "systemctl"), 0o755)
os.environ["PATH"] = _STUB_BIN + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin")
os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + os.path.join(_STUB_BIN, "no-system-bus")
# No accessibility bus runs here; GTK's wait for one only slows a loaded machine.
os.environ["NO_AT_BRIDGE"] = "1"


def wait_for(pred, timeout=60.0, what="condition", step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = pred()
        if value:
            return value
        time.sleep(step)
    raise AssertionError(f"timed out waiting for {what}")


class XServer:
    def __init__(self):
        first, last = (int(v) for v in os.environ.get("QF_GUI_DISPLAYS", "400-419").split("-"))
        self.proc = None
        for n in range(first, last + 1):
            if os.path.exists(f"/tmp/.X{n}-lock") or os.path.exists(f"/tmp/.X11-unix/X{n}"):
                continue
            # -noreset: a server that resets when its last client leaves drops a
            # client that arrives in that round.
            proc = subprocess.Popen(["Xvfb", f":{n}", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and proc.poll() is None:
                if os.path.exists(f"/tmp/.X11-unix/X{n}"):
                    self.proc, self.display = proc, f":{n}"
                    return
                time.sleep(0.05)
            proc.kill()
            proc.wait()
        raise RuntimeError("no free display for Xvfb")

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


class SessionBus:
    def __init__(self):
        self.proc = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.address = self.proc.stdout.readline().decode().strip()

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


# The display and the private session bus are this process's from the start
# (GTK binds to the display when a test module imports it), and every window
# and child sees them.
_X = XServer()
_BUS = SessionBus()
os.environ["DISPLAY"] = _X.display
os.environ["DBUS_SESSION_BUS_ADDRESS"] = _BUS.address


def _stop_desktop():
    _BUS.stop()
    _X.stop()
    shutil.rmtree(_STUB_BIN, ignore_errors=True)


atexit.register(_stop_desktop)


@pytest.fixture(scope="session")
def desktop():
    return _X.display


@pytest.fixture(scope="session")
def hg(desktop):
    """The assembled script, imported as a module."""
    spec = importlib.util.spec_from_file_location("history_gui", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class Env:
    """One isolated node: configuration, runtime and home directories, in
    this process's environment and for the children it starts."""

    def __init__(self, root):
        self.root = root
        self.config = os.path.join(root, "config")
        self.home = os.path.join(root, "home")
        self.runtime = os.path.join(root, "run")
        for d in (self.config, self.home, self.runtime):
            os.makedirs(d, mode=0o700)
        self.vars = {"QUILLFERN_CONFIG_DIR": self.config, "QUILLFERN_RUNTIME_DIR": self.runtime,
                     "QUILLFERN_IPC_SOCKET": os.path.join(self.runtime, "daemon.sock"), "HOME": self.home,
                     "XDG_CONFIG_HOME": os.path.join(self.home, ".config"), "LANG": "C.UTF-8"}

    def path(self, *parts):
        return os.path.join(self.config, *parts)

    def write_json(self, name, value):
        with open(self.path(name), "w") as f:
            json.dump(value, f, indent=2)

    def read_json(self, name):
        with open(self.path(name)) as f:
            return json.load(f)

    def qf(self, *args, check=True, timeout=60):
        res = subprocess.run([QF_BINARY, *args], env=dict(os.environ, **self.vars), capture_output=True,
                             timeout=timeout, stdin=subprocess.DEVNULL)
        if check and res.returncode != 0:
            raise AssertionError(f"quillfern {' '.join(args)}: {res.returncode} {res.stderr.decode()}")
        return res


@pytest.fixture
def env(tmp_path, monkeypatch):
    e = Env(str(tmp_path / "node"))
    for k, v in e.vars.items():
        monkeypatch.setenv(k, v)
    return e


class Stub:
    """The stand-in executable with its log and canned answers. With
    `real`, every run is logged and then handed to the real binary."""

    def __init__(self, root, real=False):
        self.dir = os.path.join(root, "stub")
        os.makedirs(self.dir)
        self.responses = {}
        self.path = os.path.join(self.dir, "quillfern")
        with open(self.path, "w") as f:
            if real:
                f.write(f"#!/bin/sh\nprintf '%s\\n' \"$*\" >> '{self.dir}/argv'\nexec '{QF_BINARY}' \"$@\"\n")
            else:
                f.write(f"#!/bin/sh\nQF_STUB_DIR='{self.dir}' exec {PYTHON} '{STUB}' \"$@\"\n")
        os.chmod(self.path, 0o755)
        self.real = real

    def answer(self, key, stdout="", rc=0, stderr="", sleep=0):
        if not isinstance(stdout, str):
            stdout = json.dumps(stdout)
        self.responses[key] = {"stdout": stdout, "rc": rc, "stderr": stderr, "sleep": sleep}
        with open(os.path.join(self.dir, "responses.json"), "w") as f:
            json.dump(self.responses, f)

    def runs(self):
        """The argv of every run so far (for a stub logging to the real
        binary, the argument text of each run)."""
        if self.real:
            try:
                with open(os.path.join(self.dir, "argv")) as f:
                    return [line.rstrip("\n").split(" ") for line in f]
            except FileNotFoundError:
                return []
        try:
            with open(os.path.join(self.dir, "log")) as f:
                return [json.loads(line)["argv"] for line in f]
        except FileNotFoundError:
            return []

    def entries(self):
        try:
            with open(os.path.join(self.dir, "log")) as f:
                return [json.loads(line) for line in f]
        except FileNotFoundError:
            return []

    def ran(self, *argv):
        return list(argv) in self.runs()

    def clear(self):
        for name in ("log", "argv"):
            try:
                os.unlink(os.path.join(self.dir, name))
            except FileNotFoundError:
                pass


@pytest.fixture
def stub(tmp_path):
    return Stub(str(tmp_path))


@pytest.fixture
def logged_real(tmp_path):
    """The real binary behind a wrapper that logs each run's arguments."""
    return Stub(str(tmp_path), real=True)


def history_items(n, pinned=(), mesh_prefix="clip"):
    """`history --json` items, newest first."""
    now = int(time.time() * 1000)
    return [{"clip_id": f"00000000-0000-4000-8000-{i:012d}", "index": i, "is_pinned": i in pinned,
             "mime_types": ["text/plain"], "origin_peer_id": "local", "payload_size_bytes": 10 + i,
             "preview": f"{mesh_prefix} {i}", "timestamp_ms": now - i * 1000} for i in range(1, n + 1)]


class Notifications:
    """A notification server on the private bus (python3-dbusmock)."""

    def __init__(self):
        self.proc = subprocess.Popen([PYTHON, "-m", "dbusmock", "--session", "-t", "notification_daemon"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: subprocess.run(["gdbus", "introspect", "--session", "--dest",
                                         "org.freedesktop.Notifications", "--object-path",
                                         "/org/freedesktop/Notifications"], capture_output=True).returncode == 0,
                 what="the notification server")

    def bodies(self):
        out = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.Notifications",
                              "--object-path", "/org/freedesktop/Notifications", "--method",
                              "org.freedesktop.DBus.Mock.GetCalls"], capture_output=True, text=True).stdout
        return out

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


@pytest.fixture
def notifications(desktop):
    n = Notifications()
    yield n
    n.stop()
