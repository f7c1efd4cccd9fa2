"""The Tk path: run with a `gi` that fails to import (tests/gui/no_gi first on
PYTHONPATH), every mode opens its Tk window; the Tk windows are driven in
this process."""
import json
import subprocess
import time

import pytest

from conftest import PYTHON, SCRIPT, history_items, wait_for


def windows(name):
    res = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", name], capture_output=True, text=True)
    return res.stdout.split()


def test_the_script_takes_the_tk_path(hg):
    assert not hg.HAS_GTK


@pytest.mark.parametrize("args,title", [
    # Tk names its windows in a form where xdotool does not match the dash.
    ([], "^QuillFern History .* Mesh: default$"),
    (["--quick-menu", "--initial-clips", "[]", "--target-window", "0x1"], "^!menu$"),
    (["--preferences"], "^QuillFern Preferences$"),
    (["--status"], "^QuillFern Status .* Mesh: default$"),
    (["--pair"], "^Pair Device .* Mesh: default$"),
    (["--join-mesh-dialog"], "^Join Existing Mesh Network$"),
    (["--create-mesh-dialog"], "^Create New Mesh Network$"),
    (["--rename-mesh-dialog", "--mesh", "lab"], "^Rename Mesh: lab$"),
    (["--delete-mesh-dialog", "--mesh", "lab"], "^Delete Mesh: lab$"),
    (["--clear-dialog"], "^Clear History \\[default\\]$"),
    (["--about"], "^About QuillFern$"),
])
def test_every_mode_opens_its_tk_window(env, stub, args, title):
    proc = subprocess.Popen([PYTHON, SCRIPT, "--quillfern-bin", stub.path, *args], stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    try:
        wait_for(lambda: windows(title) or proc.poll() is not None, what=title)
        assert proc.poll() is None, proc.stderr.read().decode()
    finally:
        proc.kill()
        proc.wait()


def settle(tkwin, seconds=0.0):
    deadline = time.monotonic() + seconds
    while True:
        tkwin.update()
        if time.monotonic() >= deadline:
            return
        time.sleep(0.02)


def until(tkwin, pred, timeout=20, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        tkwin.update()
        if pred():
            return
        time.sleep(0.02)
    raise AssertionError(f"timed out waiting for {what}")


def test_tk_history_window(hg, env, stub):
    items = history_items(12, pinned=(2,))
    stub.answer("history", items[:10])
    stub.answer("history --offset", items[10:])
    w = hg.TkHistoryWindow(stub.path, "default", 5)
    try:
        until(w.win, lambda: not w.loading, what="the rest of the history")
        assert w.win.title() == "QuillFern History — Mesh: default"
        assert w.status.cget("text") == "12 clips (1 pinned) in 'default' — Double-click to copy"
        assert [w.tree.item(i, "values")[4] for i in w.tree.get_children()][:3] == ["○", "★", "○"]
        stub.clear()
        w.tree.focus_set()
        w.tree.event_generate("<Return>")
        settle(w.win)
        assert stub.runs() == [["--mesh", "default", "paste", "--touch", "1"]]
        assert w.status.cget("text") == "✓ Copied clip #1 to clipboard"

        stub.clear()
        w.tree.selection_set(["2"])
        w.toggle_pin()
        assert ["--mesh", "default", "unpin", "2"] in stub.runs()
        assert w.status.cget("text") == "☆ Unpinned clip #2"
        w.tree.selection_set(["3", "5"])
        stub.clear()
        w.delete_selected()
        assert ["--mesh", "default", "delete", "3", "5"] in stub.runs()
        assert w.status.cget("text") == "✓ Deleted clip #3"

        w.sort_by("preview")
        assert w.tree.heading("preview", "text") == "Preview ▲"
        w.sort_by("preview")
        assert w.tree.heading("preview", "text") == "Preview ▼"
        w.toggle_details()
        assert env.read_json("config.json")["show_history_details_pane"] is True
    finally:
        w.close()
    assert "history" in env.read_json("config.json")["window_geometry"]


def test_tk_quick_menu(hg, env, stub):
    env.write_json("config.json", {"pin_icon": "star", "mru_limit": 7})
    clips = json.dumps(history_items(12, pinned=(1,)))
    menu = hg.TkQuickMenu(stub.path, "default", mru_limit_override=3, target_wid="0x5", initial_clips=clips)
    assert menu.entry_labels() == ["1. ★ clip 1", "2. clip 2", "3. clip 3", "---", "Show full history...",
                                   "Clear history...", "Preferences..."]
    menu.menu.invoke(1)
    wait_for(lambda: stub.runs(), what="the paste")
    assert stub.runs() == [["--mesh", "default", "paste", "--touch", "2", "--target-window", "0x5"]]
    # A given 0 becomes 1 on the Tk path.
    one = hg.TkQuickMenu(stub.path, "default", mru_limit_override=0, target_wid="0x5", initial_clips=clips)
    assert len(one.rows) == 1
    one._destroy()


def test_tk_preferences_keep_unknown_words_and_other_keys(hg, env, stub):
    env.write_json("config.json", {"theme": "solarized", "pairing_timeout_mins": 42, "x_other": 1})
    w = hg.TkPreferencesWindow(stub.path, "default")
    settle(w.win)
    assert w.theme.get() == "solarized" and w.strip.get() is True
    w.toggle_capture("hotkey_copy")
    assert w.hotkey_buttons["hotkey_copy"].cget("text") == "Press keys... (Esc)"
    w.win.focus_force()
    settle(w.win, 0.1)
    w.win.event_generate("<KeyPress>", keysym="Shift_L", state=0x1)
    w.win.event_generate("<KeyPress>", keysym="k", state=0x44)
    settle(w.win)
    assert w.hotkey_buttons["hotkey_copy"].cget("text") == "⌨ Ctrl+Win+K"
    w.save()
    prefs = env.read_json("config.json")
    assert (prefs["theme"], prefs["pairing_timeout_mins"], prefs["x_other"]) == ("solarized", 42, 1)
    assert prefs["hotkey_copy"] == "Ctrl+Win+K" and prefs["strip_rich_text_in_terminals"] is True
    wait_for(lambda: stub.runs(), what="the hotkey registration")
    assert stub.runs() == [["config", "--register-hotkeys", "--force"]]


def test_tk_dialog_commands(hg, env, stub):
    d = hg.TkCreateMeshDialog(stub.path)
    d.entry_widget.insert(0, " Work ")
    d.accept()
    r = hg.TkRenameMeshDialog(stub.path, "lab")
    r.entry_widget.delete(0, "end")
    r.entry_widget.insert(0, " Lab2 ")
    r.accept()
    c = hg.TkClearDialog(stub.path, "work")
    c.accept()
    c = hg.TkClearDialog(stub.path, "work")
    c.choice.set("all")
    c.accept()
    assert not hg.run_tk_delete_mesh_dialog(stub.path, "DEFAULT")
    assert stub.runs() == [["mesh", "create", "work"], ["mesh", "switch", "work"], ["mesh", "rename", "lab", "lab2"],
                           ["--mesh", "work", "history", "clear", "--unpinned", "-y"],
                           ["--mesh", "work", "history", "clear", "--all", "-y"]]


def test_tk_join_from_a_uri(hg, env, stub):
    stub.answer("pair", rc=1, stderr="no peer\n")
    d = hg.TkJoinMeshDialog(stub.path, "default", None,
                            "quillfern://pair?mesh=lab&peer=a-b-nova&pin=123456&addr=http://10.77.0.3:5288")
    settle(d.win)
    assert (d.pin_var.get(), d.host_var.get(), d.mesh_var.get()) == ("123456", "10.77.0.3", "lab")
    assert stub.runs() == []
    d.join()
    assert stub.runs() == [["--mesh", "lab", "pair", "123456", "--host", "10.77.0.3"]]
    assert d.status.cget("text") == "Pairing failed: no peer"
    d.close()


def test_tk_status_roster(hg, env, stub):
    stub.answer("status", {"node_id": "me-user-nova", "vault_clips": 2, "vault_pinned": 0, "pairing_pin": "111222"})
    stub.answer("mesh list", [{"name": "default", "mesh_id": "1234", "is_active": True}])
    stub.answer("peers", [{"peer_id": "zed-user-nova", "host": "10.0.0.2", "platform": "linux-x64"},
                          {"peer_id": "office-windows-pc", "host": "9.1.1.1"},
                          {"peer_id": "alpha-user-onyx", "host": "host.lan", "cert_fingerprint": "f" * 40}])
    w = hg.TkStatusWindow(stub.path, "default")
    try:
        settle(w.win)
        rows = [w.tree.item(i, "values") for i in w.tree.get_children()]
        assert [r[0] for r in rows] == ["💻 alpha-user-onyx", "office-windows-pc", "🐧 zed-user-nova"]
        assert rows[0][4] == "f" * 16 + "…"
        assert w.roster_frame.cget("text") == " Paired Peers Roster (3) "
        w.sort_by("endpoint")
        assert [w.tree.item(i, "values")[2] for i in w.tree.get_children()] == ["9.1.1.1:5288", "10.0.0.2:5288",
                                                                                "host.lan:5288"]
        assert w.tree.heading("endpoint", "text") == "Endpoint ▲"
    finally:
        w.close()
