"""Helpers for end-to-end tests that run the built quillfern as a user would.

Every Node is isolated: its own configuration, runtime and socket paths and
its own HOME, so tests never touch the user's files or each other's.
"""
import atexit
import json
import os
import signal
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time

QF_BINARY = os.environ.get("QF_BINARY", "quillfern")


def ensure_user(name="qftest"):
    """A second local user for tests that must not run as root."""
    # Tests running side by side may race to create it (useradd then finds it
    # there, or /etc/passwd locked): only a user still missing afterwards fails.
    deadline = time.time() + 10
    while subprocess.run(["id", name], capture_output=True).returncode != 0:
        if subprocess.run(["useradd", "-M", name], capture_output=True).returncode != 0 and time.time() > deadline:
            raise RuntimeError(f"cannot create user {name}")
        time.sleep(0.1)


def as_user(argv, user="qftest"):
    return ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups", *argv]


def _enter_private_network():
    """Runs the importing suite again inside a network namespace of its own.

    Commands such as `status`, `version` and `history` start a daemon when
    none answers, and a daemon announces itself on the network: no test may
    ever do that in the host's namespace. The namespace has only a loopback
    interface, which is brought up here.
    """
    if os.environ.get("QF_E2E_NETNS") == "1":
        return
    if shutil.which("unshare") is None:
        sys.exit("e2e: unshare is needed to keep test daemons off the host's network")
    env = dict(os.environ, QF_E2E_NETNS="1")
    os.execvpe("unshare", ["unshare", "--net", "--", sys.executable, *sys.argv], env)


_enter_private_network()
subprocess.run(["ip", "link", "set", "lo", "up"], check=False)

# A systemctl that always fails: a command that asks the user's service
# manager to start a daemon must fall back to starting one itself, here.
STUB_BIN = tempfile.mkdtemp(prefix="qf-e2e-stubs-")
atexit.register(shutil.rmtree, STUB_BIN, True)
with open(os.path.join(STUB_BIN, "systemctl"), "w") as f:
    f.write("#!/bin/sh\nexit 1\n")
os.chmod(os.path.join(STUB_BIN, "systemctl"), 0o755)
# Bluetooth and phone tools that find nothing: every daemon a suite starts
# gets them first on PATH. With QF_STUB_LOG set, each call appends its name
# and argv there.
for _tool, _out in (("bluetoothctl", ""), ("sdptool", ""), ("adb", "List of devices attached\n")):
    with open(os.path.join(STUB_BIN, _tool), "w") as f:
        f.write(f'#!/bin/sh\n[ -n "$QF_STUB_LOG" ] && echo "{_tool} $*" >> "$QF_STUB_LOG"\n'
                f'printf \'{_out}\'\nexit 0\n')
    os.chmod(os.path.join(STUB_BIN, _tool), 0o755)
# The daemon talks to BlueZ on the system bus: here a path where no bus
# answers, never the host's.
SYSTEM_BUS = "unix:path=" + os.path.join(STUB_BIN, "no-system-bus")
os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = SYSTEM_BUS
# Nothing of the host's desktop session is reached from a test.
for _var in ("DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"):
    os.environ.pop(_var, None)
os.environ["PATH"] = STUB_BIN + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin")


def compile_proto(src):
    """The mesh's protobuf module, compiled from the source tree `src` into a
    folder that is removed when the suite ends: (folder, module). The folder
    also serves as PYTHONPATH for peers a suite starts."""
    out = tempfile.mkdtemp(prefix="qf-pb-")
    atexit.register(shutil.rmtree, out, True)
    subprocess.run(["protoc", f"--proto_path={os.path.join(src, 'proto')}", f"--python_out={out}",
                    "quillfern/v1/clipboard_mesh.proto"], check=True)
    sys.path.insert(0, out)
    from quillfern.v1 import clipboard_mesh_pb2
    return out, clipboard_mesh_pb2


def wait_for(pred, timeout=60.0, what="condition"):
    """Polls `pred` until it gives a true value, which is returned."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        v = pred()
        if v:
            return v
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


def port_open(port, host="127.0.0.1"):
    try:
        with socket.create_connection((host, port), timeout=0.2):
            return True
    except OSError:
        return False


class Node:
    def __init__(self, name="node", user=None):
        """With `user`, the node's files belong to that user and every run is
        made as that user (root runs the tests)."""
        self.user = user
        self.root = tempfile.mkdtemp(prefix=f"qf-e2e-{name}-")
        self.home = os.path.join(self.root, "home")
        self.config_dir = os.path.join(self.root, "config")
        self.runtime_dir = os.path.join(self.root, "run")
        self.socket = os.path.join(self.runtime_dir, "daemon.sock")
        os.makedirs(self.home)
        self.env = {
            "PATH": os.environ["PATH"],
            "DBUS_SYSTEM_BUS_ADDRESS": SYSTEM_BUS,
            "HOME": self.home,
            "LANG": "C.UTF-8",
            "QUILLFERN_CONFIG_DIR": self.config_dir,
            "QUILLFERN_RUNTIME_DIR": self.runtime_dir,
            "QUILLFERN_IPC_SOCKET": self.socket,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_RUNTIME_DIR": self.runtime_dir,
        }
        if user:
            ensure_user(user)
            subprocess.run(["chown", "-R", f"{user}:", self.root], check=True)

    def argv(self, *args):
        """The command line of one run, as the node's user."""
        argv = [QF_BINARY, *args]
        return as_user(argv, self.user) if self.user else argv

    def run(self, *args, input=None, env=None, unset=(), timeout=60, stdin=None, cwd=None):
        e = dict(self.env)
        e.update(env or {})
        for k in unset:
            e.pop(k, None)
        if input is not None and isinstance(input, str):
            input = input.encode()
        kwargs = {}
        if input is None:
            kwargs["stdin"] = stdin if stdin is not None else subprocess.DEVNULL
        return subprocess.run(self.argv(*args), input=input, env=e, capture_output=True,
                              timeout=timeout, cwd=cwd, **kwargs)

    def path(self, *parts):
        return os.path.join(self.config_dir, *parts)

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


class NamespaceNode(Node):
    """A node whose commands and daemon run in the named namespace `ns`,
    with `node_id` as its device id and its daemon on `port`."""

    def __init__(self, name, ns, node_id, port):
        super().__init__(name)
        self.ns = ns
        self.port = port
        self.daemon = None
        os.makedirs(self.config_dir)
        with open(self.path("config.json"), "w") as f:
            json.dump({"local_peer_id": node_id}, f)

    def argv(self, *args):
        return ["ip", "netns", "exec", self.ns, QF_BINARY, *args]

    def start_daemon(self):
        # A daemon installs no termination handler: a stopped one's socket
        # stays behind, and the wait below is for the new one.
        if os.path.exists(self.socket):
            os.remove(self.socket)
        with open(os.path.join(self.root, "daemon.err"), "ab") as err:
            self.daemon = subprocess.Popen(self.argv("daemon", "-p", str(self.port)), env=self.env,
                                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
        wait_for(lambda: os.path.exists(self.socket), 60, f"daemon in {self.ns}")
        wait_for(lambda: self.run("status", "--json").returncode == 0, 60, f"daemon in {self.ns} answers")

    def stop_daemon(self):
        if self.daemon:
            self.daemon.send_signal(signal.SIGTERM)
            try:
                self.daemon.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.daemon.kill()
                self.daemon.wait()
            self.daemon = None
            if os.path.exists(self.socket):
                os.remove(self.socket)


class Xvfb:
    """A private X server on a free display number in [first, first + count).

    Servers start and stop in turn with the C++ tests' servers (one lock file),
    because a server that loses the race for a display unlinks the winner's
    socket on its way out. Xvfb reports its number on -displayfd only once it
    serves that display, so a server that lost is never taken for ours."""

    TURN_LOCK = "/tmp/qf-clipboard-tests-xvfb.lock"

    def __init__(self, first=70, count=20):
        self.proc = None
        self.display = None
        self.first = first
        self.count = count

    def _turn(self):
        import fcntl
        fd = os.open(self.TURN_LOCK, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
        fcntl.flock(fd, fcntl.LOCK_EX)
        return fd

    def _try(self, n):
        r, w = os.pipe()
        # -noreset: a server that resets when its last client leaves drops a
        # client that arrives in that round (a tool run right after another).
        proc = subprocess.Popen(["Xvfb", f":{n}", "-screen", "0", "1024x768x24", "-nolisten", "tcp",
                                 "-noreset", "-displayfd", str(w)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, pass_fds=(w,))
        os.close(w)
        got = b""
        # A loaded machine may take a while to bring the server up.
        deadline = time.monotonic() + 30
        try:
            while b"\n" not in got and time.monotonic() < deadline:
                ready, _, _ = select.select([r], [], [], max(0.0, deadline - time.monotonic()))
                if not ready:
                    break
                chunk = os.read(r, 16)
                if not chunk:
                    break
                got += chunk
        finally:
            os.close(r)
        if b"\n" in got and proc.poll() is None:
            return proc, ":" + got.split(b"\n")[0].decode().strip()
        proc.kill()
        proc.wait()
        return None, None

    def __enter__(self):
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            fd = self._turn()
            try:
                for n in range(self.first, self.first + self.count):
                    if os.path.exists(f"/tmp/.X{n}-lock") or os.path.exists(f"/tmp/.X11-unix/X{n}"):
                        continue
                    self.proc, self.display = self._try(n)
                    if self.proc:
                        return self
            finally:
                os.close(fd)
            # Every display of the range is held by a suite beside us: wait for one to free up.
            time.sleep(0.2)
        raise RuntimeError("no free display for Xvfb")

    def __exit__(self, *exc):
        if self.proc:
            fd = self._turn()
            try:
                self.proc.terminate()
                try:
                    self.proc.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait()
            finally:
                os.close(fd)


def _ip(*args):
    subprocess.run(["ip", *args], check=True, capture_output=True)


def make_bridge(prefix, net, nodes, default_route=True):
    """Named namespaces "<prefix>-<name>" on a bridge in "<prefix>-br" without
    uplink; `nodes` maps each name to its host octet in `net` (a /24). Each node
    has its veth "e0" (and, with `default_route`, a default route through it, so
    that broadcasts to 255.255.255.255 can leave)."""
    br = f"{prefix}-br"
    _ip("netns", "add", br)
    _ip("-n", br, "link", "add", "br0", "type", "bridge")
    _ip("-n", br, "link", "set", "br0", "up")
    for name, octet in nodes.items():
        ns = f"{prefix}-{name}"
        _ip("netns", "add", ns)
        _ip("link", "add", "e0", "netns", ns, "type", "veth", "peer", "name", f"p{octet}", "netns", br)
        _ip("-n", br, "link", "set", f"p{octet}", "master", "br0")
        _ip("-n", br, "link", "set", f"p{octet}", "up")
        _ip("-n", ns, "addr", "add", f"{net}.{octet}/24", "dev", "e0")
        _ip("-n", ns, "link", "set", "e0", "up")
        _ip("-n", ns, "link", "set", "lo", "up")
        if default_route:
            _ip("-n", ns, "route", "add", "default", "dev", "e0")


def drop_bridge(prefix, names):
    for name in [*names, "br"]:
        subprocess.run(["ip", "netns", "del", f"{prefix}-{name}"], capture_output=True)


class Capture:
    """Every packet on one interface of a namespace (tcpdump), for greps of the
    raw bytes: `with Capture(ns, "any") as cap: ...; cap.data`. For a bridge,
    capture "any" in its namespace: the bridge device itself does not see
    unicast it forwards between two ports once it learnt their addresses."""

    def __init__(self, ns, iface, marker_from=None):
        # marker_from: (namespace, address) from which a datagram is sent at
        # the end; everything captured before it is in the file once it is.
        self.ns, self.iface, self.marker_from = ns, iface, marker_from
        self.dir = tempfile.mkdtemp(prefix="qf-capture-")
        self.path = os.path.join(self.dir, "capture.pcap")
        self.data = b""

    def __enter__(self):
        # Not in immediate mode: there each packet takes a ring slot of the
        # full snap length (256 KiB), so even a 64 MiB ring held 256 packets,
        # and a bridge copies every packet to several ports: a tcpdump kept
        # off the CPU on a loaded machine lost whole exchanges. Without it
        # packets are packed into the ring by their size; what arrives late
        # is waited for by the end marker (or the file's growth) below.
        self.proc = subprocess.Popen(["ip", "netns", "exec", self.ns, "tcpdump", "-i", self.iface, "-s", "0", "-B", "65536",
                                      "-U", "-n", "-w", self.path],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        # It says so once it listens; nothing sent after that is missed.
        while b"listening on" not in (line := self.proc.stderr.readline()):
            if not line:
                raise RuntimeError("tcpdump did not start")
        return self

    def __exit__(self, *exc):
        if self.marker_from:
            # tcpdump writes packets in the order it reads them: once a marker
            # sent last is in the file, so is every packet before it, however
            # long a loaded machine kept tcpdump from reading.
            ns, address = self.marker_from
            marker = f"qf-capture-end-{os.urandom(8).hex()}"
            send = ("import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
                    f"s.sendto(b'{marker}', ('{address}', 9))")
            deadline = time.time() + 30
            while time.time() < deadline:
                subprocess.run(["ip", "netns", "exec", ns, "python3", "-c", send], check=False)
                time.sleep(0.25)
                with open(self.path, "rb") as f:
                    if marker.encode() in f.read():
                        break
        else:
            # What is still on its way is written once the file stops growing
            # (packet-buffered); a stop before that would lose it.
            deadline, last = time.time() + 5, -1
            while time.time() < deadline and (size := os.path.getsize(self.path)) != last:
                last = size
                time.sleep(0.25)
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.proc.stderr.close()
        with open(self.path, "rb") as f:
            self.data = f.read()
        shutil.rmtree(self.dir, ignore_errors=True)

    def holds(self, needle):
        return needle in self.data

    def seen(self, needle):
        """Whether the file holds `needle` so far (packets are written as they
        are read), while the capture still runs."""
        with open(self.path, "rb") as f:
            return needle in f.read()
