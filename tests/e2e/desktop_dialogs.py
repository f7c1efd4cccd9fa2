"""The dialog launchers' zenity fallbacks as a user meets them: a machine
without GTK or Tk (stub gi and tkinter modules), a zenity that answers from
a queue, the program's own commands run for real.

Runs in network, pid and mount namespaces of its own with a private /tmp
(lib/private_tmp.py), Xvfb on 450-499, and without QUILLFERN_CONFIG_DIR and
QUILLFERN_IPC_SOCKET (they would silence notifications).
"""
import http.server
import json
import os
import shutil
import socketserver
import subprocess
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import private_tmp  # noqa: E402

private_tmp.enter("QF_DIALOGS_NS", __file__)

from desktop_env import Notifications, SessionBus, Tools, option, wait_for  # noqa: E402
from qfenv import QF_BINARY, Node, Xvfb  # noqa: E402

failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        failures.append(what)


class Desk:
    def __init__(self, display):
        self.node = Node("dialogs")
        self.tools = Tools()
        self.bus = SessionBus()
        self.notes = Notifications(self.bus)
        self.config_dir = os.path.join(self.node.home, ".config", "quillfern")
        self.binary = QF_BINARY
        self.env = dict(self.node.env)
        for var in ("QUILLFERN_CONFIG_DIR", "QUILLFERN_IPC_SOCKET"):
            self.env.pop(var)
        self.env.update(self.bus.env())
        self.env.update(self.tools.env(self.node.env["PATH"]))
        self.env["DISPLAY"] = display

    def run(self, *args, timeout=120):
        return subprocess.run([self.binary, *args], env=self.env, capture_output=True, timeout=timeout,
                              stdin=subprocess.DEVNULL)

    def path(self, *parts):
        return os.path.join(self.config_dir, *parts)

    def titles(self):
        return [option(c, "--title=") for c in self.tools.calls()]

    def notified(self, body):
        """Whether `body` was notified."""
        try:
            wait_for(lambda: any(b == body for _, b in self.notes.sent()), timeout=10)
            return True
        except AssertionError:
            return False

    def close(self):
        self.bus.close()
        self.tools.close()
        self.node.cleanup()


def check_notified(d, body, what):
    check(d.notified(body), what)


def clipboard(d):
    r = subprocess.run(["xclip", "-selection", "clipboard", "-o"], env=d.env, capture_output=True, timeout=30)
    return r.stdout.decode()


def set_clipboard(d, text):
    subprocess.run(["xclip", "-selection", "clipboard", "-i"], env=d.env, input=text.encode(), timeout=30,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def history(d):
    return json.loads(d.run("history", "--json", "--no-sync").stdout)


def quick_menu_copies_a_clip(d):
    for text in ("first", "second", "third"):
        d.run("copy", text)
    for answer in ("3a", "-3", "0"):
        set_clipboard(d, "sentinel")
        d.tools.reset()
        d.tools.answer((0, answer))
        d.run("popup", "--menu")
        check(clipboard(d) == "sentinel" and d.titles()[-1] == "QuillFern Quick Menu — Mesh: default",
              f"quick menu answered {answer!r}: nothing is copied")
    set_clipboard(d, "sentinel")
    d.tools.reset()
    d.tools.answer((0, "+2"))
    d.run("popup", "--menu")
    call = d.tools.calls()[0]
    check(option(call, "--text=").startswith("<b>QuillFern Quick Clipboard Menu</b>") and "second" in call,
          "the quick-menu fallback lists the vault's clips")
    check(clipboard(d) == "second", "+2: clip 2 is on the clipboard (paste 2 without typing)")
    check_notified(d, "Clip #2 copied to clipboard", "the copy is notified")


def failing_pin_is_no_success(d):
    vault = d.path("vault")
    # The vault read-only: the pin cannot be saved.
    subprocess.run(["mount", "--bind", vault, vault], check=True)
    subprocess.run(["mount", "-o", "remount,ro,bind", vault], check=True)
    d.tools.reset()
    d.tools.answer((1, "📌 Pin/Unpin"), (0, "1"), (1, ""))
    d.run("history", "--gui")
    subprocess.run(["umount", vault], check=True)
    check(d.titles()[:2] == ["QuillFern History — Mesh: default", "Pin / Unpin Clip [default]"],
          "history fallback: Pin/Unpin asks for the clip number")
    check(not history(d)[0]["is_pinned"], "the pin that could not be saved did not happen")
    try:
        wait_for(lambda: any(b.startswith("Error: ") for _, b in d.notes.sent()), timeout=10)
    except AssertionError:
        pass
    bodies = [b for _, b in d.notes.sent()]
    check(not any(b.startswith("Clip #1 pinned") for b in bodies) and any(b.startswith("Error: ") for b in bodies),
          f"a failed pin is reported as an error, never as pinned ({bodies})")
    d.tools.reset()
    d.tools.answer((1, "📌 Pin/Unpin"), (0, "1"), (1, ""))
    d.run("history", "--gui")
    check(history(d)[0]["is_pinned"], "the pin itself")
    check_notified(d, "Clip #1 pinned 📌", "the pin is notified")


def restore_defaults_keeps_the_device(d):
    with open(d.path("config.json")) as f:
        prefs = json.load(f)
    prefs.update({"theme": "dark", "mru_limit": 42, "local_peer_id": "desk-me-otter",
                  "window_geometry": {"history": {"monitor": "m", "x": 1, "y": 2, "width": 300, "height": 200,
                                                  "maximized": False, "monitor_width": 800, "monitor_height": 600}}})
    with open(d.path("config.json"), "w") as f:
        json.dump(prefs, f)
    d.tools.reset()
    d.tools.answer((1, "↺ Restore Defaults"), (1, ""))
    d.run("config", "--gui")
    with open(d.path("config.json")) as f:
        saved = json.load(f)
    check(saved["theme"] == "auto" and saved["mru_limit"] == 10, "Restore Defaults then Save & Close: defaults")
    check(saved.get("local_peer_id") == "desk-me-otter" and "history" in saved.get("window_geometry", {}),
          "the device's peer id and window places stay")
    check(d.titles() == ["QuillFern Preferences", "QuillFern Preferences"], "the list shows again after the reset")
    check_notified(d, "Preferences & hotkeys saved", "the save is notified")


def missing_script_gives_the_fallback(d):
    script = d.path("history_gui.py")
    os.remove(script)
    os.mkdir(script)
    d.tools.reset()
    d.run("popup")
    check(d.titles()[:1] == ["QuillFern History — Mesh: default"],
          "a script that cannot be written: the fallback, not silence")
    os.rmdir(script)


def revoke_confirmation_is_escaped(d):
    with open(d.path("peers-default.json"), "w") as f:
        json.dump({"peers": {"evil<b>&x": {"peer_id": "evil<b>&x", "host": "10.9.9.9", "port": 5288,
                                           "cert_fingerprint": "", "is_trusted": True, "paired_at_ms": 1}},
                   "revoked": []}, f)
    d.tools.reset()
    d.tools.answer((1, "🌐 Status"), (1, "🗑 Revoke Peer..."), (0, "evil<b>&x"), (1, ""), (1, ""))
    d.run("popup", "--menu")
    calls = d.tools.calls()
    titles = [option(c, "--title=") for c in calls]
    check(titles[1:] == ["QuillFern Status — Mesh: default", "Revoke Peer Access", "Confirm Revoke Peer",
                         "QuillFern Status — Mesh: default"], f"quick menu -> status -> revoke ({titles})")
    check("<b>evil&lt;b&gt;&amp;x</b>" in option(calls[1], "--text="), "the roster escapes the peer id")
    check(option(calls[3], "--text=").startswith("Are you sure you want to revoke peer 'evil&lt;b&gt;&amp;x'"),
          "the revoke confirmation escapes the peer id")
    os.remove(d.path("peers-default.json"))


class HeadUi(http.server.BaseHTTPRequestHandler):
    def do_HEAD(self):
        self.send_response(200)
        self.end_headers()

    def log_message(self, *args):
        pass


def dashboard(d):
    # A copy of the program with a logging web engine beside it.
    bindir = os.path.join(d.node.root, "bin")
    os.makedirs(bindir)
    shutil.copy(QF_BINARY, os.path.join(bindir, "quillfern"))
    engine_log = os.path.join(d.node.root, "engine.log")
    with open(os.path.join(bindir, "quillfern-desktop"), "w") as f:
        f.write(f'#!/bin/sh\necho "$*" >> "{engine_log}"\n')
    os.chmod(os.path.join(bindir, "quillfern-desktop"), 0o755)
    d.binary = os.path.join(bindir, "quillfern")
    d.tools.browser("firefox")

    socketserver.TCPServer.allow_reuse_address = True
    srv = socketserver.TCPServer(("127.0.0.1", 5288), HeadUi)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    d.tools.reset()
    d.tools.answer((1, "🌐 Status"), (1, "🌐 Web Dashboard"))
    d.run("popup", "--menu")
    check(not os.path.exists(engine_log), "a dashboard answering on 5288: no engine is started")
    check("firefox http://127.0.0.1:5288/ui" in d.tools.tool_log(), "only firefox there: it gets the dashboard")
    check("xdg-open http://127.0.0.1:5288/ui" in d.tools.tool_log() and "gio open" in d.tools.tool_log(),
          "xdg-open and gio were tried first")
    check_notified(d, "Opening Web Dashboard", "the dashboard's opening is notified")
    srv.shutdown()
    srv.server_close()

    d.tools.reset()
    d.tools.answer((1, "🌐 Status"), (1, "🌐 Web Dashboard"))
    d.run("popup", "--menu")
    with open(engine_log) as f:
        check(f.read() == "--no-browser\n", "nothing answers: the engine beside the program is started")
    d.binary = QF_BINARY


def main():
    with Xvfb(first=450) as x:
        d = Desk(x.display)
        try:
            quick_menu_copies_a_clip(d)
            failing_pin_is_no_success(d)
            restore_defaults_keeps_the_device(d)
            missing_script_gives_the_fallback(d)
            revoke_confirmation_is_escaped(d)
            dashboard(d)
        finally:
            d.close()
    if failures:
        print(f"{len(failures)} failure(s)")
        sys.exit(1)


if __name__ == "__main__":
    main()
