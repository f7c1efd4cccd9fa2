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


def test_tk_join_from_a_mesh_link(hg, env, stub, monkeypatch):
    link = "quillfern://join?mesh=office"
    shown = []
    d = hg.TkJoinMeshDialog(stub.path, "default", None, link)
    monkeypatch.setattr(hg._tk_modules()[2], "showinfo", lambda *a, **k: shown.append(a))
    settle(d.win)
    assert d.pin_var.get() == link and "Link to mesh 'office'" in d.status.cget("text")
    assert stub.runs() == []
    d.join()
    assert stub.runs() == [["mesh", "join", link]]
    assert shown == [("Mesh Joined", "✓ Joined mesh 'office'")]


def test_tk_status_roster(hg, env, stub, monkeypatch):
    monkeypatch.setattr(hg, "tk_font_has", lambda c: True)  # a desktop with an emoji font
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


# -- what a user sees: whole texts, readable colours, no empty boxes ----------

TK_TEXT_CLASSES = ("Label", "Button", "Checkbutton", "Radiobutton", "Labelframe")
_FONT_HAS = {}


def some_font_has(char):
    """Fontconfig's own answer, asked here apart from the script's."""
    if ord(char) < 0x2000:
        return True
    if char not in _FONT_HAS:
        res = subprocess.run(["fc-list", f":charset={ord(char):x}", "family"], capture_output=True, text=True)
        _FONT_HAS[char] = bool(res.stdout.strip())
    return _FONT_HAS[char]


def contrast(widget, a, b):
    """The WCAG contrast ratio of two Tk colours."""
    def luminance(colour):
        def channel(v):
            v /= 65535
            return v / 12.92 if v <= 0.03928 else ((v + 0.055) / 1.055) ** 2.4
        r, g, b = (channel(v) for v in widget.winfo_rgb(colour))
        return 0.2126 * r + 0.7152 * g + 0.0722 * b
    hi, lo = sorted((luminance(a), luminance(b)), reverse=True)
    return (hi + 0.05) / (lo + 0.05)


def descendants(widget):
    for child in widget.winfo_children():
        yield child
        yield from descendants(child)


def text_faults(win):
    """Every text of the window: drawn by some font, at 4.5:1 against its
    background in the normal and the pointer-over state, and given the room
    it asks for inside every enclosing widget."""
    faults = []
    for w in descendants(win):
        cls = w.winfo_class()
        text = str(w.cget("text")) if cls in TK_TEXT_CLASSES else ""
        if not text.strip():
            continue
        missing = sorted({c for c in text if not some_font_has(c)})
        if missing:
            faults.append(f"{text!r}: no font draws {missing}")
        states = [("fg", "bg")] + ([("activeforeground", "activebackground")] if cls not in ("Label", "Labelframe")
                                   else [])
        for fg, bg in states:
            ratio = contrast(w, w.cget(fg), w.cget(bg))
            if ratio < 4.5:
                faults.append(f"{text!r}: {fg} {w.cget(fg)} on {bg} {w.cget(bg)} is {ratio:.2f}:1")
        if cls == "Labelframe" or not w.winfo_ismapped():
            continue
        if w.winfo_width() < w.winfo_reqwidth() or w.winfo_height() < w.winfo_reqheight():
            faults.append(f"{text!r}: {w.winfo_width()}x{w.winfo_height()} of {w.winfo_reqwidth()}x"
                          f"{w.winfo_reqheight()} requested")
            continue
        x, y = w.winfo_rootx(), w.winfo_rooty()
        parent = w.master
        while parent is not None:
            px, py = parent.winfo_rootx(), parent.winfo_rooty()
            if x < px or y < py or x + w.winfo_width() > px + parent.winfo_width() or \
                    y + w.winfo_height() > py + parent.winfo_height():
                faults.append(f"{text!r}: beyond the edge of {parent}")
                break
            if parent is win:
                break
            parent = parent.master
    return faults


TK_WINDOWS = {
    "history": lambda hg, b: hg.TkHistoryWindow(b, "a-rather-long-mesh-name", 5),
    "preferences": lambda hg, b: hg.TkPreferencesWindow(b, "default"),
    "status": lambda hg, b: hg.TkStatusWindow(b, "default"),
    "pair": lambda hg, b: hg.TkPairWindow(b, "default"),
    "join": lambda hg, b: hg.TkJoinMeshDialog(b, "default"),
    "create": lambda hg, b: hg.TkCreateMeshDialog(b),
    "rename": lambda hg, b: hg.TkRenameMeshDialog(b, "lab"),
    "delete": lambda hg, b: hg.TkDeleteMeshDialog(b, "lab"),
    "clear": lambda hg, b: hg.TkClearDialog(b, "default"),
    "about": lambda hg, b: hg.TkAboutDialog(),
}


@pytest.mark.parametrize("dark", [True, False], ids=["dark", "light"])
@pytest.mark.parametrize("name", sorted(TK_WINDOWS))
def test_tk_windows_show_whole_readable_texts(hg, env, stub, monkeypatch, name, dark):
    monkeypatch.setattr(hg, "_DARK_THEME", dark)
    # The history window with its details pane and a selected clip; the
    # status window with peers.
    env.write_json("config.json", {"show_history_details_pane": True})
    stub.answer("history", history_items(3, pinned=(1,)))
    stub.answer("status", {"node_id": "me-user-nova", "vault_clips": 3, "vault_pinned": 1, "pairing_pin": "111222"})
    stub.answer("peers", [{"peer_id": "zed-user-nova", "host": "10.0.0.2", "platform": "linux-x64"}])
    w = TK_WINDOWS[name](hg, stub.path)
    try:
        settle(w.win, 0.3)
        assert text_faults(w.win) == []
    finally:
        w.close()


def test_tk_text_leaves_out_symbols_no_font_draws(hg, monkeypatch):
    monkeypatch.setattr(hg, "tk_font_has", lambda c: c not in "📋🔒📌")
    cases = {"📋 Copy Raw": "Copy Raw", "Clip 📋 Copy": "Clip Copy", "⚠️ Revoke All...": "⚠️ Revoke All...",
             "🔒 ChaCha20": "ChaCha20", "✓ Copied": "✓ Copied", "Pinned 📌": "Pinned", "": ""}
    assert {t: hg.tk_text(t) for t in cases} == cases
    assert hg.tk_text("📋", "Copy") == "Copy"
    assert hg.tk_pin_prefix("pin") == "★ "
    monkeypatch.setattr(hg, "tk_font_has", lambda c: True)
    assert hg.tk_text("📋 Copy Raw") == "📋 Copy Raw" and hg.tk_pin_prefix("pin") == "📌 "
