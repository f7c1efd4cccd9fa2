"""The tray as a user runs it: the background start and stop, the item on a
private session bus as a panel sees it, its menu actions, and a clicked
pairing link.

Runs in network, pid and mount namespaces of its own with a private /tmp
(lib/private_tmp.py): the applet's in-process daemon on 5288 and the default
socket paths see nothing outside. QUILLFERN_CONFIG_DIR and
QUILLFERN_IPC_SOCKET stay unset (they would silence notifications); the
node is isolated by HOME and the XDG variables.
"""
import os
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import private_tmp  # noqa: E402

private_tmp.enter("QF_TRAY_NS", __file__)

from desktop_env import Notifications, SessionBus, Tools, option, wait_for  # noqa: E402
from qfenv import QF_BINARY, Node, as_user, ensure_user, port_open  # noqa: E402

import dbus  # noqa: E402

failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        failures.append(what)


class Desk:
    def __init__(self):
        self.node = Node("tray")
        self.tools = Tools()
        # xfconfd is started by the bus, for this node's home.
        self.bus = SessionBus(activation=True, env=self.node.env)
        self.watcher_log = os.path.join(self.node.root, "watcher.log")
        self.bus.start_watcher(self.watcher_log)
        self.notes = Notifications(self.bus)
        self.config_dir = os.path.join(self.node.home, ".config", "quillfern")
        self.env = dict(self.node.env)
        for var in ("QUILLFERN_CONFIG_DIR", "QUILLFERN_IPC_SOCKET"):
            self.env.pop(var)
        self.env.update(self.bus.env())
        self.env.update(self.tools.env(self.node.env["PATH"]))
        self.env["XDG_DATA_HOME"] = os.path.join(self.node.home, ".local", "share")
        self.env["XDG_CURRENT_DESKTOP"] = "XFCE"
        self.conn = dbus.bus.BusConnection(self.bus.address)

    def run(self, *args, timeout=60):
        return subprocess.run([QF_BINARY, *args], env=self.env, capture_output=True, timeout=timeout,
                              stdin=subprocess.DEVNULL)

    def path(self, *parts):
        return os.path.join(self.config_dir, *parts)

    def pid_file(self):
        try:
            with open(self.path("tray.pid")) as f:
                return f.read()
        except FileNotFoundError:
            return None

    def registrations(self):
        try:
            with open(self.watcher_log) as f:
                return [l.split()[1] for l in f if l.strip()]
        except FileNotFoundError:
            return []

    def item(self, pid):
        name = f"org.kde.StatusNotifierItem-{pid}-1"
        wait_for(lambda: name in self.registrations(), what="the item's registration")
        return self.conn.get_object(name, "/StatusNotifierItem"), self.conn.get_object(name, "/MenuBar")

    def close(self):
        self.conn.close()
        self.bus.close()
        self.tools.close()
        self.node.cleanup()


def cmdline(pid):
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        return f.read().split(b"\0")[:-1]


def gone(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[1].startswith("Z")
    except FileNotFoundError:
        return True


def prop(item, name):
    return item.Get("org.kde.StatusNotifierItem", name, dbus_interface="org.freedesktop.DBus.Properties")


def layout(menu):
    def tree(node):
        ident, props, children = node
        return {"id": int(ident), "label": str(props.get("label", "---" if "type" in props else "")),
                "enabled": bool(props.get("enabled", True)), "children": [tree(c) for c in children]}
    return tree(menu.GetLayout(0, -1, [], dbus_interface="com.canonical.dbusmenu")[1])


def click(menu, ident):
    menu.Event(ident, "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0), dbus_interface="com.canonical.dbusmenu")


def check_notified(d, title, body, what):
    try:
        wait_for(lambda: (title, body) in d.notes.sent(), timeout=15)
        check(True, what)
    except AssertionError:
        check(False, f"{what} ({d.notes.sent()})")


def background_start_and_stop(d):
    # The user's own command holds Ctrl+Super+C: the applet moves copy to its fallback.
    subprocess.run(["xfconf-query", "-c", "xfce4-keyboard-shortcuts", "-p", "/commands/custom/<Primary><Super>c",
                    "-n", "-t", "string", "-s", "xterm"], env=d.env, check=True, timeout=30)
    r = d.run("tray")
    text = r.stderr.decode()
    check(r.returncode == 0 and text.startswith("✓ QuillFern system tray applet started in background (PID "),
          f"tray: started in background ({text.strip()})")
    pid = int(text.split("PID ")[1].split(")")[0])
    check(d.pid_file() == str(pid), "tray.pid holds the child's pid")
    check(cmdline(pid)[1:] == [b"tray", b"--foreground"], f"the child runs tray --foreground ({cmdline(pid)})")
    d.item(pid)
    r = d.run("tray")
    check(r.returncode == 0 and r.stderr.decode() ==
          f"QuillFern tray applet is already running in background (PID {pid}).\n", "tray again: already running")
    # The background applet left the terminal's session.
    check(os.getsid(pid) == pid, "the applet leads a session of its own")
    r = d.run("tray", "--stop")
    check(r.returncode == 0 and r.stderr.decode() == f"✓ Stopped QuillFern system tray applet (PID {pid}).\n",
          "tray --stop stops it")
    wait_for(lambda: gone(pid), what="the applet's end")
    check(d.pid_file() is None, "tray.pid is gone after the stop")
    r = d.run("tray", "--stop")
    check(r.returncode == 0 and r.stderr.decode() == "No running QuillFern system tray applet found.\n",
          "tray --stop again: nothing to stop")

    r = d.run("--mesh", "lab", "tray")
    pid = int(r.stderr.decode().split("PID ")[1].split(")")[0])
    check(cmdline(pid)[1:] == [b"--mesh", b"lab", b"tray", b"--foreground"], "--mesh lab tray: the mesh goes first")
    d.item(pid)
    check_notified(d, "QuillFern", "Active on mesh 'default'", "the start names the registry's mesh, not --mesh")
    check_notified(d, "QuillFern Hotkey Fallback", "Copy Selection: Ctrl+Alt+Shift+C (was Ctrl+Super+C)",
                   "a hotkey moved to its fallback is notified")
    d.run("tray", "--stop")
    wait_for(lambda: gone(pid), what="the applet's end")

    # A pid file naming another user's process: never signalled.
    ensure_user()
    other = subprocess.Popen(as_user(["sh", "-c", "sleep 120; true", "quillfern-tray"]))
    wait_for(lambda: b"quillfern" in open(f"/proc/{other.pid}/cmdline", "rb").read(), what="the other process")
    with open(d.path("tray.pid"), "w") as f:
        f.write(f" {other.pid}\n")
    r = d.run("tray", "--stop")
    check(r.stderr.decode() == "No running QuillFern system tray applet found.\n" and other.poll() is None,
          "another user's process in tray.pid is left alone")
    other.kill()
    other.wait()


def no_session_bus(d):
    """The applet that ends a moment after its start (no session bus, about a
    second in) is a failed start, with the cause from its log."""
    env = dict(d.env, DBUS_SESSION_BUS_ADDRESS="unix:path=" + os.path.join(d.node.root, "no-bus"))
    r = subprocess.run([QF_BINARY, "tray"], env=env, capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
    text = r.stderr.decode()
    check(r.returncode == 1 and
          text.startswith("Error: System tray applet exited prematurely with status: exit status: 1\n") and
          "Cannot publish the tray item on the session bus" in text and d.pid_file() is None,
          f"tray without a session bus: exit 1 with the cause ({text.strip()})")


def the_item(d):
    p = subprocess.Popen([QF_BINARY, "tray", "--foreground"], env=d.env, stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    item, menu = d.item(p.pid)
    check(prop(item, "Title") == "QuillFern [default]" and prop(item, "Id") == "quillfern" and
          prop(item, "Status") == "Active" and not prop(item, "ItemIsMenu"), "the item's properties")
    check(d.pid_file() == str(p.pid), "the foreground applet records its own pid")
    sock = os.path.join(d.node.runtime_dir, "daemon.sock")
    wait_for(lambda: port_open(5288) and os.path.exists(sock), what="the in-process daemon")
    check(True, "nothing answered on 5288: the daemon runs inside the applet")
    r = d.run("tray", "--foreground")
    check(r.returncode == 0 and r.stderr.decode() == f"QuillFern tray applet is already running (PID {p.pid}).\n",
          "a second applet finds the first and leaves")

    # A mesh switched from the command line: the title follows.
    d.run("mesh", "create", "lab")
    d.run("mesh", "switch", "lab")
    wait_for(lambda: prop(item, "Title") == "QuillFern [lab]", timeout=15, what="the new title")
    check(True, "mesh switch elsewhere: the title follows within the refresh")

    # The radio option of "default": meshes.json switches, the title follows.
    tree = layout(menu)
    sub = tree["children"][0]
    check(sub["label"] == "_Mesh: lab" and len(tree["children"]) == 6, "six top-level entries")
    default_option = next(c for c in sub["children"] if c["label"] == "default")
    click(menu, default_option["id"])
    check(prop(item, "Title") == "QuillFern [default]", "the radio option switches the mesh")
    with open(d.path("meshes.json")) as f:
        check('"active_mesh": "default"' in f.read(), "meshes.json names the chosen mesh")
    check_notified(d, "QuillFern", "Switched to mesh 'default'", "the switch is notified")

    # A primary click: the quick menu for the active mesh.
    d.tools.reset()
    item.Activate(5, 7, dbus_interface="org.kde.StatusNotifierItem")
    wait_for(lambda: any(option(c, "--title=") == "QuillFern Quick Menu — Mesh: default" for c in d.tools.calls()),
             what="the quick menu")
    check(True, "Activate opens the quick menu fallback")

    # Delete, from the menu of a mesh that is not the default one: as `mesh delete` does.
    d.run("mesh", "switch", "lab")
    menu.AboutToShow(0, dbus_interface="com.canonical.dbusmenu")
    sub = layout(menu)["children"][0]
    delete = next(c for c in sub["children"] if c["label"] == "_Delete 'lab'...")
    with open(d.path("peers-lab.json"), "w") as f:
        f.write('{"peers": {}, "revoked": []}\n')
    d.tools.answer((0, ""))
    click(menu, delete["id"])
    wait_for(lambda: prop(item, "Title") == "QuillFern [default]", timeout=15, what="the delete")
    with open(d.path("meshes.json")) as f:
        check('"lab"' not in f.read(), "the delete dialog removes the mesh")
    check(not os.path.exists(d.path("peers-lab.json")) and
          any(n.startswith("peers-lab.json.deleted-") for n in os.listdir(d.config_dir)),
          "the deleted mesh's peers file is moved aside")

    # SIGTERM: the pid file goes and the applet ends with success.
    p.send_signal(signal.SIGTERM)
    check(p.wait(timeout=30) == 0 and d.pid_file() is None, "SIGTERM: exit 0 without tray.pid")

    # Quit from the menu: the same, at once.
    p = subprocess.Popen([QF_BINARY, "tray", "--foreground"], env=d.env, stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    item, menu = d.item(p.pid)
    quit_id = next(c["id"] for c in layout(menu)["children"] if c["label"] == "_Quit")
    try:
        click(menu, quit_id)
    except dbus.exceptions.DBusException:
        pass  # the process may end before it answers
    check(p.wait(timeout=30) == 0 and d.pid_file() is None, "Quit: exit 0 without tray.pid")


def something_on_5288(d):
    """Whatever answers on 5288 is relied on: no daemon in the applet."""
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 5288))
    srv.listen(8)
    sock = os.path.join(d.node.runtime_dir, "daemon.sock")
    if os.path.exists(sock):
        os.remove(sock)
    p = subprocess.Popen([QF_BINARY, "tray", "--foreground"], env=d.env, stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    d.item(p.pid)
    srv.settimeout(5)
    probe, _ = srv.accept()
    probe.close()
    time.sleep(1)
    check(not os.path.exists(sock), "something listens on 5288: the applet starts no daemon")
    p.send_signal(signal.SIGTERM)
    p.wait(timeout=30)
    srv.close()


def clicked_links(d):
    """A clicked link (`tray %U`) only fills the join dialog, whatever it asks
    for and however its scheme and names are spelled: nothing changes until
    the user confirms."""
    pair = "quillfern://pair?mesh=lab&peer=a-b-nova&pin=123456&addr=http://10.77.0.3:5288"
    with open(d.path("meshes.json")) as f:
        registry = f.read()
    for uri in (pair, "QuillFern://Pair?Mesh=lab&Peer=a-b-nova&PIN=123456&Addr=http://10.77.0.3:5288",
                "quillfern://join?mesh=office", "QUILLFERN://Join?MESH=office"):
        d.tools.reset()
        r = d.run("tray", uri)
        calls = d.tools.calls()
        with open(d.path("meshes.json")) as f:
            unchanged = f.read() == registry
        check(r.returncode == 0 and len(calls) == 1 and option(calls[0], "--entry-text=") == uri and
              option(calls[0], "--title=") == "Join Existing Mesh Network" and unchanged,
              f"tray {uri}: the join dialog holds the link, and nothing follows a cancel")
    # Confirmed: only then the pairing runs (here it fails: no such peer).
    d.tools.reset()
    d.tools.answer((0, pair))
    r = d.run("tray", pair, timeout=120)
    calls = d.tools.calls()
    check(len(calls) == 2 and option(calls[1], "--title=") == "Join Mesh Failed",
          "the pairing runs once the user confirms the link")
    # A confirmed mesh link joins that mesh.
    d.tools.reset()
    d.tools.answer((0, "quillfern://join?mesh=office"))
    r = d.run("tray", "quillfern://join?mesh=office")
    calls = d.tools.calls()
    with open(d.path("meshes.json")) as f:
        active = '"active_mesh": "office"' in f.read()
    check(r.returncode == 0 and len(calls) == 2 and option(calls[1], "--title=") == "Mesh Joined Successfully" and
          active, "a confirmed mesh link joins and switches to its mesh")


def main():
    d = Desk()
    try:
        background_start_and_stop(d)
        no_session_bus(d)
        the_item(d)
        something_on_5288(d)
        clicked_links(d)
    finally:
        d.close()
    if failures:
        print(f"{len(failures)} failure(s)")
        sys.exit(1)


if __name__ == "__main__":
    main()
