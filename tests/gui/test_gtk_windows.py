"""The GTK windows, built in this process from the imported script and driven
through the real GTK main loop with constructed key and button events."""
import json
import os
import time

from Xlib import X, Xatom
from Xlib import display as xdisplay

from conftest import history_items
from gtkdrive import Gdk, Gtk, answer_dialogs, pump, send_key, stop_answering, wait_until

CTRL = Gdk.ModifierType.CONTROL_MASK
SUPER = Gdk.ModifierType.SUPER_MASK
SHIFT = Gdk.ModifierType.SHIFT_MASK


def copy_clips(env, n, mesh=None):
    for i in range(1, n + 1):
        env.qf(*(["--mesh", mesh] if mesh else []), "copy", f"clip {i}")


def open_history(hg, binary, mesh="default", initial=None):
    w = hg.GtkHistoryWindow(None, binary, mesh, 5, initial)
    w.show()
    wait_until(lambda: not w.loading, what="the rest of the history")
    return w


def shown_column(w, col):
    return [row[col] for _, row in w.shown_rows()]


def selected_positions(w):
    return [pos for pos, _, _ in w.selected_rows()]


# -- history window ---------------------------------------------------------

def test_history_window_on_the_real_program(hg, env, logged_real):
    copy_clips(env, 12)
    w = open_history(hg, logged_real.path)
    assert w.get_title() == "QuillFern History — Mesh: default"
    assert w.status_label.get_text() == "12 clips (0 pinned) in 'default' — Double-click to copy"
    assert shown_column(w, hg.H_PREVIEW)[:3] == ["clip 12", "clip 11", "clip 10"]
    # The first page holds mru_limit clips; the rest came from the background fetch.
    assert ["--mesh", "default", "history", "--limit", "10", "--no-sync", "--json"] in logged_real.runs()
    assert ["--mesh", "default", "history", "--offset", "10", "--no-sync", "--json"] in logged_real.runs()

    send_key(w, Gdk.KEY_F3)
    assert w.details_frame.get_visible()
    assert env.read_json("config.json")["show_history_details_pane"] is True
    wait_until(lambda: "clip 12" in w.text_view.get_buffer().props.text, what="the details preview")
    assert w.meta_label.get_text().startswith("Clip #1 (Unpinned)")
    send_key(w, Gdk.KEY_F3)
    assert env.read_json("config.json")["show_history_details_pane"] is False

    # A search text that matches a clip id prefix but not the preview.
    clip_id = w.items[4]["clip_id"]
    w.search.set_text(clip_id[:13])
    pump()
    assert shown_column(w, hg.H_CLIP_ID) == [clip_id]
    assert w.status_label.get_text().startswith("Showing 1 of 12 clips")
    w.search.set_text("")
    pump()

    logged_real.clear()
    send_key(w, Gdk.KEY_3)
    assert w._closed
    pastes = lambda: [r for r in logged_real.runs() if "paste" in r]  # noqa: E731
    wait_until(pastes, what="the paste")
    assert pastes() == [["--mesh", "default", "paste", "3"]]
    assert "history" in env.read_json("config.json")["window_geometry"]


def test_digit_beyond_the_rows_does_nothing(hg, env, stub):
    stub.answer("history", history_items(2))
    w = open_history(hg, stub.path)
    stub.clear()
    send_key(w, Gdk.KEY_3)
    assert not w._closed and not [r for r in stub.runs() if "paste" in r]
    send_key(w, Gdk.KEY_Escape)
    assert w._closed
    entry = env.read_json("config.json")["window_geometry"]["history"]
    assert entry["monitor"] and entry["width"] >= 860 and entry["height"] >= 540 and entry["maximized"] is False


def test_pin_and_delete_on_the_real_program(hg, env, logged_real):
    copy_clips(env, 10)
    env.qf("pin", "1")
    env.qf("pin", "2")
    w = open_history(hg, logged_real.path)
    assert w.status_label.get_text() == "10 clips (2 pinned) in 'default' — Double-click to copy"
    w.select_display_rows([0, 1], 0)
    assert w.pin_button.get_label() == "📍 _Unpin (2)"
    send_key(w, Gdk.KEY_p)
    assert w.status_label.get_text() == "✓ Successfully unpinned 2 clips"
    assert shown_column(w, hg.H_PIN)[:2] == ["○", "○"]
    assert "(0 pinned)" in hg.history_count_line(10, 0, 10, "default", False)
    assert [c["is_pinned"] for c in json.loads(env.qf("history", "--json", "--no-sync").stdout)[:2]] == [False, False]

    previews = shown_column(w, hg.H_PREVIEW)
    w.select_display_rows([2, 4], 2)
    send_key(w, Gdk.KEY_Delete)
    assert w.status_label.get_text() == "✓ Deleted 2 clips"
    assert shown_column(w, hg.H_INDEX) == list(range(1, 9))
    assert shown_column(w, hg.H_PREVIEW) == [p for i, p in enumerate(previews) if i not in (2, 4)]
    assert selected_positions(w) == [2] and w.selected_rows()[0][2][hg.H_PREVIEW] == previews[3]
    assert len(json.loads(env.qf("history", "--json", "--no-sync").stdout)) == 8
    w.close_window()


def test_a_long_history_arrives_without_moving_the_selection(hg, env, stub):
    items = history_items(300)
    stub.answer("history", items[:10])
    stub.answer("history --offset", items[10:], sleep=1)
    w = hg.GtkHistoryWindow(None, stub.path, "default", 5)
    w.show()
    pump()
    assert w.loading and len(w.store) == 10
    w.select_display_rows([2], 2)
    wait_until(lambda: not w.loading, what="the rest of the history")
    assert shown_column(w, hg.H_INDEX) == list(range(1, 301))
    assert [r[2][hg.H_INDEX] for r in w.selected_rows()] == [3]
    assert w.status_label.get_text() == "300 clips (0 pinned) in 'default' — Double-click to copy"
    # A reload shrinks the list to the first page, then the rest comes again.
    w.reload_clips()
    assert len(w.store) == 10 and [r[2][hg.H_INDEX] for r in w.selected_rows()] == [3]
    wait_until(lambda: not w.loading, what="the rest again")
    assert len(w.store) == 300
    w.close_window()


def test_failed_pins_reload_and_say_so(hg, env, stub):
    stub.answer("history", history_items(3, pinned=(1, 2)))
    stub.answer("unpin", rc=1)
    w = open_history(hg, stub.path)
    w.select_display_rows([0, 1], 0)
    stub.clear()
    w.toggle_pin()
    assert w.status_label.get_text() == "Failed to unpin selected clips"
    assert [r for r in stub.runs() if r[2] == "history"]  # reloaded
    w.close_window()


def test_history_follows_the_mesh_and_the_vault(hg, env):
    copy_clips(env, 3)
    env.qf("mesh", "create", "work")
    env.qf("mesh", "switch", "default")
    w = open_history(hg, hg.resolve_quillfern_binary(os.environ["QF_BINARY"]))
    w.select_display_rows([1], 1)
    kept = w.selected_rows()[0][2][hg.H_CLIP_ID]
    env.qf("copy", "from another process")
    wait_until(lambda: "from another process" in shown_column(w, hg.H_PREVIEW),
               what="the new clip")
    assert [r[2][hg.H_CLIP_ID] for r in w.selected_rows()] == [kept]

    env.qf("mesh", "switch", "work")
    wait_until(lambda: w.get_title() == "QuillFern History — Mesh: work", what="the new title")
    wait_until(lambda: w.status_label.get_text().startswith("0 clips (0 pinned) in 'work'"), what="the work count")
    assert w.mesh_combo.get_active_id() == "work"
    w.close_window()


# -- quick menu --------------------------------------------------------------

def test_quick_menu_entries_and_digit_choice(hg, env, stub):
    clips = history_items(12, pinned=(2,))
    clips[0]["preview"] = "p" * 49
    clips[1]["preview"] = "snake_case_name"
    qm = hg.GtkQuickMenu(stub.path, "default", mru_limit_override=10, target_wid="0x1200007",
                         initial_clips=json.dumps(clips))
    items = qm.menu.get_children()
    assert len(qm.rows) == 10 and len(items) == 10 + 1 + 3
    labels = [i._qf_label.get_text() for i in items if hasattr(i, "_qf_label")]
    assert labels[0] == "1. " + "p" * 45 + "..."
    assert labels[1] == "2. snake_case_name"
    assert labels[9] == "10. clip 10"
    assert labels[10:] == ["Show full history...", "Clear history...", "Preferences..."]
    assert stub.runs() == []  # the initial clips were used
    qm._popup()
    wait_until(qm.menu.get_mapped, what="the menu")
    send_key(qm.menu, Gdk.KEY_0)
    wait_until(lambda: stub.runs(), what="the paste")
    assert stub.runs() == [["--mesh", "default", "paste", "--touch", "10", "--target-window", "0x1200007"]]
    assert not qm.menu.get_mapped()


def test_quick_menu_of_an_empty_history(hg, env, stub):
    qm = hg.GtkQuickMenu(stub.path, "work", target_wid="0x1")
    first = qm.menu.get_children()[0]
    assert first.get_label() == "(Clipboard history is empty)" and not first.get_sensitive()
    assert stub.runs() == [["--mesh", "work", "history", "--limit", "10", "--no-sync", "--json"]]
    qm._popup()
    wait_until(qm.menu.get_mapped, what="the menu")
    send_key(qm.menu, Gdk.KEY_1)  # no row 1: nothing happens
    assert qm.menu.get_mapped()
    qm.menu.get_children()[-1].activate()
    wait_until(lambda: len(stub.runs()) == 2, what="the action")
    assert stub.runs()[-1] == ["config", "--gui"]


def _client_window(title, wmclass, dock=False):
    w = Gtk.Window(title=title)
    w.set_wmclass(wmclass, wmclass.capitalize())
    if dock:
        w.set_type_hint(Gdk.WindowTypeHint.DOCK)
    w.show_all()
    wait_until(w.get_mapped, what=title)
    return w, w.get_window().get_xid()


def test_target_window_skips_panels_and_own_windows(hg):
    editor, editor_id = _client_window("editor", "gedit")
    other, other_id = _client_window("notes", "mousepad")
    panel, panel_id = _client_window("panel", "xfce4-panel", dock=True)
    own, own_id = _client_window("QuillFern History", "history_gui.py")
    d = xdisplay.Display()
    root = d.screen().root
    atom = d.intern_atom
    try:
        root.change_property(atom("_NET_SUPPORTED"), Xatom.ATOM, 32,
                             [atom("_NET_ACTIVE_WINDOW"), atom("_NET_CLIENT_LIST_STACKING")])
        root.change_property(atom("_NET_CLIENT_LIST_STACKING"), Xatom.WINDOW, 32,
                             [other_id, editor_id, panel_id, own_id])
        for active in (panel_id, own_id):
            root.change_property(atom("_NET_ACTIVE_WINDOW"), Xatom.WINDOW, 32, [active])
            d.set_input_focus(active, X.RevertToParent, X.CurrentTime)
            d.sync()
            assert hg._resolve_target_window_before_menu() == hex(editor_id)
        root.change_property(atom("_NET_ACTIVE_WINDOW"), Xatom.WINDOW, 32, [other_id])
        d.sync()
        assert int(hg._resolve_target_window_before_menu(), 0) == other_id
    finally:
        for name in ("_NET_SUPPORTED", "_NET_CLIENT_LIST_STACKING", "_NET_ACTIVE_WINDOW"):
            root.delete_property(atom(name))
        d.close()
        for w in (editor, other, panel, own):
            w.destroy()


# -- preferences ---------------------------------------------------------------

def test_preferences_capture_and_stored_values(hg, env, stub):
    env.write_json("config.json", {"theme": "solarized", "pairing_timeout_mins": 500, "max_inline_clip_mb": 2,
                                   "hotkey_cut": "  "})
    w = hg.GtkPreferencesWindow(stub.path, "default")
    w.window.show_all()
    pump()
    assert w.theme.get_active_text() == "Auto (Follow OS Theme)"
    assert w.pairing.get_value() == 99
    assert w.inline.get_active_id() == "16"
    assert w.button_combo_text("hotkey_cut") == "Ctrl+Win+X"

    w.hotkey_buttons["hotkey_copy"].clicked()
    assert w.button_combo_text("hotkey_copy") == "Press keys... (Esc)"
    send_key(w.window, Gdk.KEY_Shift_L, SHIFT)
    send_key(w.window, Gdk.KEY_k)
    assert w.capturing == "hotkey_copy"
    send_key(w.window, Gdk.KEY_k, CTRL | SUPER)
    assert w.capturing is None and w.button_combo_text("hotkey_copy") == "Ctrl+Win+K"
    w.hotkey_buttons["hotkey_paste"].clicked()
    send_key(w.window, Gdk.KEY_Return, Gdk.ModifierType.MOD1_MASK | SHIFT)
    assert w.hotkeys["hotkey_paste"] == "Alt+Shift+Enter"
    w.close()


def test_preferences_save_writes_only_its_keys(hg, env, stub, notifications):
    env.qf("config", "--mru-limit", "12")
    w = hg.GtkPreferencesWindow(stub.path, "default")
    w.window.show_all()
    pump()
    # Another writer changes a key this window does not show.
    env.qf("config", "--exclude-password-managers", "false", "-y")
    w.mru.set_value(25)
    w.save_button.clicked()
    prefs = env.read_json("config.json")
    assert prefs["exclude_password_managers"] is False
    assert (prefs["mru_limit"], prefs["theme"], prefs["hotkey_copy"]) == (25, "auto", "Ctrl+Win+C")
    wait_until(lambda: stub.runs(), what="the hotkey registration")
    assert stub.runs() == [["config", "--register-hotkeys", "--force"]]
    wait_until(lambda: "Preferences & hotkeys saved" in notifications.bodies(), what="the notification")


def test_preferences_report_a_failed_save(hg, env, stub, notifications, tmp_path):
    target = tmp_path / "elsewhere.json"
    target.write_text("{}")
    os.symlink(target, env.path("config.json"))
    w = hg.GtkPreferencesWindow(stub.path, "default")
    w.save()
    wait_until(lambda: "Could not save preferences" in notifications.bodies(), what="the notification")
    assert "Preferences & hotkeys saved" not in notifications.bodies()
    time.sleep(0.3)
    assert stub.runs() == [] and target.read_text() == "{}"


# -- status window ---------------------------------------------------------------

FIVE_PEERS = [("alpha-user-nova", "10.0.0.2"), ("bravo-user-atlas", "9.1.1.1"), ("charlie-user-echo", "example.lan"),
              ("delta-user-onyx", "10.0.0.9"), ("echo-user-jade", "10.0.0.10")]


def test_status_window_roster_and_revoke(hg, env):
    env.qf("status", "--json")
    env.write_json("peers-default.json", {"peers": {pid: {"peer_id": pid, "host": host, "port": 5288,
                                                          "cert_fingerprint": "ab" * 16, "is_trusted": True,
                                                          "paired_at_ms": 1} for pid, host in FIVE_PEERS},
                                          "revoked": []})
    w = hg.GtkStatusWindow(os.environ["QF_BINARY"], "default")
    w.window.show_all()
    pump()
    ids = lambda: [r[hg.ST_ID] for r in w.store]  # noqa: E731
    assert ids() == [p for p, _ in FIVE_PEERS]
    assert w.roster_frame.get_label() == " Paired Peers Roster (5) "
    assert [r[hg.ST_FINGERPRINT] for r in w.store][0] == "ab" * 9 + "…"
    w.store.set_sort_column_id(hg.ST_ENDPOINT, Gtk.SortType.ASCENDING)
    assert [r[hg.ST_ENDPOINT] for r in w.store] == ["9.1.1.1:5288", "10.0.0.2:5288", "10.0.0.9:5288",
                                                    "10.0.0.10:5288", "example.lan:5288"]
    w.store.set_sort_column_id(hg.ST_ID, Gtk.SortType.ASCENDING)

    w.tree.set_cursor(Gtk.TreePath.new_from_indices([2]), None, False)
    asked = []
    handle = answer_dialogs(Gtk.ResponseType.YES, log=asked)
    try:
        w.revoke_selected()
    finally:
        stop_answering(handle)
    assert asked[0][0] == "Revoke mesh access for 'charlie-user-echo'?"
    assert ids() == ["alpha-user-nova", "bravo-user-atlas", "delta-user-onyx", "echo-user-jade"]
    assert w.selected_peer() == ("delta-user-onyx", 2)
    assert w.roster_frame.get_label() == " Paired Peers Roster (4) "
    assert "charlie-user-echo" in env.read_json("peers-default.json")["revoked"]
    w.close()


def test_status_window_shows_data_literally(hg, env, stub):
    stub.answer("status", {"node_id": "<i>node</i>", "vault_clips": 3, "vault_pinned": 1, "vault_path": "/v&<x>",
                           "pairing_pin": "123456"})
    stub.answer("peers", [{"peer_id": "<b>bold</b>-pc", "host": "10.0.0.4", "port": 5288, "platform": "win-x64"}])
    w = hg.GtkStatusWindow(stub.path, "default")
    w.window.show_all()
    pump()
    assert "Peer ID: <i>node</i>" in w.peer_line.get_text()
    assert w.vault_label.get_text() == "3 clips (1 pinned)  •  /v&<x>"
    assert [r[hg.ST_DISPLAY] for r in w.store] == ["<b>bold</b>-pc"]  # Windows peers show the image instead
    assert w.store[0][hg.ST_IMAGE] is not None
    w.tree.set_cursor(Gtk.TreePath.new_from_indices([0]), None, False)
    asked = []
    handle = answer_dialogs(Gtk.ResponseType.NO, log=asked)
    try:
        w.revoke_selected()
    finally:
        stop_answering(handle)
    assert "&lt;b&gt;bold&lt;/b&gt;-pc" in asked[0][1] and "<b>" not in asked[0][1]
    assert not [r for r in stub.runs() if "revoke" in r]
    w.close()


def test_status_window_without_peers(hg, env, stub):
    env.write_json("meshes.json", {"active_mesh": "default", "meshes": [{"name": "default"}, {"name": "work"}]})
    w = hg.GtkStatusWindow(stub.path, "default")
    w.window.show_all()
    pump()
    assert w.stack.get_visible_child_name() == "empty"
    assert w.roster_frame.get_label() == " Paired Peers Roster (0) "
    assert not w.rename_button.get_sensitive() and not w.delete_button.get_sensitive()
    assert "Active Network" in w.badge.get_text()
    w.mesh_combo.set_active_id("work")
    pump()
    assert stub.ran("mesh", "switch", "work")
    assert w.window.get_title() == "QuillFern Status — Mesh: work" and w.rename_button.get_sensitive()
    w.close()


# -- pairing and joining -------------------------------------------------------------

SVG = ('<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 10 10"><rect x="0" y="0" width="5" height="5" '
       'fill="#0f172a"/></svg>')


def test_pairing_countdown_and_rotation(hg, env, stub):
    stub.answer("pair", {"pairing_pin": "123456", "pairing_ttl_ms": 120000, "pairing_remaining_secs": 0,
                         "pairing_timeout_mins": 2, "pairing_uri": "http://127.0.0.1:5288/ui?pin=123456",
                         "pairing_qr_svg": SVG})
    w = hg.PairInfoWindow(None, stub.path, "default")
    w.window.show_all()
    pump()
    assert w.countdown_label.get_text() == "02:00" and 'foreground="#f59e0b"' in w.countdown_label.get_label()
    assert w.ring_fraction() == 1.0
    assert w.cmd_entry.get_text() == "quillfern pair 123456"
    assert w.pin_frame.get_label() == " 6-Digit Verification PIN (Auto-rotates every 02:00) "
    assert w.qr_image.get_pixbuf() is not None
    assert stub.runs() == [["--mesh", "default", "pair", "--json"]]
    w.remaining = 1
    wait_until(lambda: ["--mesh", "default", "pair", "--json", "--new-pin"] in stub.runs(),
               what="the new PIN")
    assert w.remaining == 120
    w.close()


def test_join_fills_from_a_pasted_url(hg, env, stub):
    d = hg.JoinMeshDialog(stub.path, "default")
    d.window.show_all()
    d.after_show()
    d.pin_entry.set_text("http://10.1.2.3:5288/ui?mesh=work&pin=654321")
    pump()
    assert (d.pin_entry.get_text(), d.host_entry.get_text(), d.mesh_entry.get_text()) == ("654321", "10.1.2.3",
                                                                                          "work")
    assert d.advanced.get_expanded()
    d.pin_entry.set_text("")
    d.join()
    assert d.status.get_text() == "Error: Please enter a 6-digit verification PIN."
    assert stub.runs() == []
    d.close()


def test_join_from_a_uri_runs_only_on_join(hg, env, stub, notifications):
    uri = "quillfern://pair?mesh=lab&peer=a-b-nova&pin=123456&addr=http://10.77.0.3:5288"
    stub.answer("pair", rc=1, stderr="Invalid PIN <for> you\n")
    d = hg.JoinMeshDialog(stub.path, "default", None, uri)
    d.window.show_all()
    pump()
    assert stub.runs() == []
    d.join()
    assert d.status.get_text() == "Pairing failed: Invalid PIN <for> you"
    assert not d._closed
    stub.answer("pair", stderr="paired\n")
    handle = answer_dialogs(Gtk.ResponseType.OK)
    try:
        d.join()
    finally:
        stop_answering(handle)
    assert stub.runs() == [["--mesh", "lab", "pair", "123456", "--host", "10.77.0.3"]] * 2
    assert d.result and d._closed
    wait_until(lambda: "Successfully paired and joined mesh" in notifications.bodies(), what="the notification")


def test_join_from_a_mesh_link_runs_only_on_join(hg, env, stub, notifications):
    link = "QuillFern://Join?MESH=office"
    d = hg.JoinMeshDialog(stub.path, "default", None, link)
    d.window.show_all()
    d.after_show()
    pump()
    assert d.pin_entry.get_text() == link and "Link to mesh 'office'" in d.status.get_text()
    assert stub.runs() == []
    handle = answer_dialogs(Gtk.ResponseType.OK)
    try:
        d.join()
    finally:
        stop_answering(handle)
    assert stub.runs() == [["mesh", "join", link]]
    assert d.result and d._closed
    wait_until(lambda: "Joined mesh 'office'" in notifications.bodies(), what="the notification")


# -- details of the look --------------------------------------------------------

def test_selectable_labels_open_without_a_selection(hg, env, stub):
    stub.answer("status", {"node_id": "me-user-nova", "pairing_pin": "111222"})
    stub.answer("pair", {"pairing_pin": "123456", "pairing_ttl_ms": 120000, "pairing_timeout_mins": 2})
    status = hg.GtkStatusWindow(stub.path, "default")
    pairing = hg.PairInfoWindow(None, stub.path, "default")
    try:
        for window, label in ((status.window, status.peer_line), (pairing.window, pairing.pin_label)):
            window.show_all()
            pump()
            assert label.get_text() and label.get_selectable()
            assert not label.get_selection_bounds()[0], (label.get_text(), label.get_selection_bounds())
    finally:
        status.close()
        pairing.close()


def test_quick_menu_rows_line_up(hg, env, stub):
    qm = hg.GtkQuickMenu(stub.path, "default", target_wid="0x1", initial_clips=json.dumps(history_items(2)))
    qm._popup()
    wait_until(qm.menu.get_mapped, what="the menu")
    rows = []
    for item in qm.menu.get_children():
        if hasattr(item, "_qf_label"):
            image = item.get_child().get_children()[0]
            rows.append((item._qf_label.get_text(), image.get_allocated_width(), item._qf_label.get_allocation().x))
    assert len(rows) == 5
    assert len({(w, x) for _, w, x in rows}) == 1, rows
    qm.menu.popdown()
    pump()
