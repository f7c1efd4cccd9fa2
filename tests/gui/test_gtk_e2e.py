"""The script run as a program: its windows found and typed into with xdotool
after windowfocus, its small dialogs answered in this process."""
import json
import os
import subprocess
import time

from conftest import PYTHON, SCRIPT, history_items, wait_for
from gtkdrive import GLib, Gtk, pump, toplevels


class Script:
    def __init__(self, *args, env=None):
        self.proc = subprocess.Popen([PYTHON, SCRIPT, *args], env=dict(os.environ, **(env or {})),
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)

    def wait(self, timeout=60):
        out, err = self.proc.communicate(timeout=timeout)
        return self.proc.returncode, out.decode(), err.decode()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.communicate()


def windows(name):
    res = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", name], capture_output=True, text=True)
    return res.stdout.split()


def window_name(wid):
    return subprocess.run(["xdotool", "getwindowname", wid], capture_output=True, text=True).stdout.strip()


def focus_and(wid, *actions):
    subprocess.run(["xdotool", "windowfocus", "--sync", wid], check=True, timeout=10)
    for action in actions:
        subprocess.run(["xdotool", *action], check=True, timeout=10)


def test_create_and_rename_dialogs_by_keyboard(env, stub, notifications):
    s = Script("--create-mesh-dialog", "--quillfern-bin", stub.path, "--unknown", "x")
    try:
        wid = wait_for(lambda: windows("^Create New Mesh Network$"), what="the create dialog")[0]
        focus_and(wid, ["type", "--delay", "20", "Work"], ["key", "Return"])
        assert s.wait()[0] == 0
    finally:
        s.stop()
    assert stub.runs() == [["mesh", "create", "Work"], ["mesh", "switch", "Work"]]
    wait_for(lambda: "Switched to mesh 'Work'" in notifications.bodies(), what="the notification")

    stub.clear()
    s = Script("--rename-mesh-dialog", "--mesh", "lab", "--quillfern-bin", stub.path)
    try:
        wid = wait_for(lambda: windows("^Rename Mesh: lab$"), what="the rename dialog")[0]
        focus_and(wid, ["type", "--delay", "20", " Lab2 "], ["key", "Return"])
        assert s.wait()[0] == 0
    finally:
        s.stop()
    assert stub.runs() == [["mesh", "rename", "lab", "lab2"]]


def test_default_mesh_is_refused_without_a_window(env, stub, notifications):
    for flag, text in (("--rename-mesh-dialog", "Default mesh cannot be renamed"),
                       ("--delete-mesh-dialog", "Default mesh cannot be deleted")):
        s = Script(flag, "--mesh", "Default", "--quillfern-bin", stub.path)
        assert s.wait()[0] == 0
        wait_for(lambda: text in notifications.bodies(), what=text)
    assert windows("^(Rename|Delete) Mesh") == [] and stub.runs() == []


def _answer_dialog(title, setup=None, response=Gtk.ResponseType.OK):
    def check():
        for w in toplevels(Gtk.Dialog):
            if w.get_title() == title:
                if setup:
                    setup(w)
                w.response(response)
                return False
        return True
    GLib.timeout_add(50, check)


def _radios(widget):
    found = []
    if isinstance(widget, Gtk.RadioButton):
        found.append(widget)
    if isinstance(widget, Gtk.Container):
        for child in widget.get_children():
            found += _radios(child)
    return found


def test_clear_and_delete_dialogs(hg, env, stub):
    _answer_dialog("Clear History [work]")
    assert hg.run_clear_dialog(stub.path, "work")
    _answer_dialog("Clear History [work]", lambda d: _radios(d)[1].set_active(True))
    assert hg.run_clear_dialog(stub.path, "work")
    stub.answer("history clear", rc=1)
    _answer_dialog("Clear History [work]")
    assert not hg.run_clear_dialog(stub.path, "work")
    _answer_dialog("Delete Mesh: lab")
    assert hg.run_delete_mesh_dialog(stub.path, "lab")
    _answer_dialog("Rename Mesh: lab", lambda d: None)  # unchanged name: nothing runs
    assert not hg.run_rename_mesh_dialog(stub.path, "lab")
    assert stub.runs() == [["--mesh", "work", "history", "clear", "--yes"],
                           ["--mesh", "work", "history", "clear", "--yes", "--all"],
                           ["--mesh", "work", "history", "clear", "--yes"],
                           ["mesh", "delete", "lab"]]
    pump()


def test_about_dialog(env):
    # Two mode flags: the first in the dispatch order (About before Clear) runs.
    s = Script("--clear-dialog", "--about", env={"QF_VERSION": "9.8.7"})
    try:
        wid = wait_for(lambda: windows("^About QuillFern$"), what="the About dialog")[0]
        focus_and(wid, ["key", "Escape"])
        assert s.wait()[0] == 0
    finally:
        s.stop()
    assert "window_geometry" in env.read_json("config.json")


def test_history_window_as_a_single_instance(env, logged_real):
    for i in range(1, 6):
        env.qf("copy", f"clip {i}")
    env.qf("mesh", "create", "work")
    env.qf("mesh", "switch", "default")
    first = Script("--mesh", "default", "--quillfern-bin", logged_real.path, "--status-timeout", "3")
    try:
        wid = wait_for(lambda: windows("^QuillFern History"), what="the history window")[0]
        assert window_name(wid) == "QuillFern History — Mesh: default"
        second = Script("--mesh", "work", "--quillfern-bin", logged_real.path)
        # The open window switches and reloads before the second start returns.
        assert second.wait(timeout=120)[0] == 0
        wait_for(lambda: window_name(wid) == "QuillFern History — Mesh: work", what="the switch")
        assert windows("^QuillFern History") == [wid]
        assert ["mesh", "switch", "work"] in logged_real.runs()
        env.qf("mesh", "switch", "default")
        wait_for(lambda: window_name(wid) == "QuillFern History — Mesh: default", what="the watch")
        time.sleep(0.5)
        logged_real.clear()
        focus_and(wid, ["key", "3"])
        assert first.wait()[0] == 0
    finally:
        first.stop()
    wait_for(lambda: ["--mesh", "default", "paste", "3"] in logged_real.runs(), what="the paste")


def test_quick_menu_by_keyboard(env, stub):
    clips = json.dumps(history_items(12))
    s = Script("--quick-menu", "--quillfern-bin", stub.path, "--mru-limit", "10", "--initial-clips", clips,
               "--target-window", "0x400007")
    try:
        wait_for(lambda: windows("^QuillFern Quick Menu$"), what="the quick menu")
        subprocess.run(["xdotool", "key", "0"], check=True)
        assert s.wait()[0] == 0
    finally:
        s.stop()
    wait_for(lambda: stub.runs(), what="the paste")
    assert stub.runs() == [["--mesh", "default", "paste", "--touch", "10", "--target-window", "0x400007"]]
