

# ---------------------------------------------------------------------------
# Window geometry: placement per window kind, relative to a named monitor
# ---------------------------------------------------------------------------

# key: ((GTK default w, h, min w, min h), (Tk default w, h, min w, min h))
WINDOW_SIZES = {
    "history": ((860, 540, 780, 440), (860, 540, 760, 420)),
    "preferences": ((480, 580, 450, 500), (480, 540, 440, 480)),
    "status": ((700, 600, 580, 480), (700, 600, 580, 480)),
    "pair": ((480, 560, 420, 480), (480, 560, 420, 480)),
    "join_mesh": ((440, 320, 380, 260), (440, 350, 380, 280)),
    "create_mesh": ((380, 175, 340, 150), (410, 195, 350, 160)),
    "rename_mesh": ((400, 180, 340, 150), (420, 200, 360, 165)),
    "delete_mesh": ((400, 185, 340, 150), (430, 195, 360, 165)),
    "clear": ((420, 200, 360, 170), (420, 200, 360, 170)),
    "about": ((460, 420, 400, 340), (460, 400, 380, 340)),
}

SYNTHETIC_MONITOR = {"index": 0, "id": "display-0|primary", "connector": "display-0", "model": "",
                     "manufacturer": "", "x": 0, "y": 0, "width": 1920, "height": 1080, "is_primary": True}


def _normalize_descriptor_token(value):
    text = str(value or "").strip()
    text = "".join(c if (c.isalnum() or c in "-_") else "-" for c in text)
    return text.strip("-")


def format_monitor_descriptor(index, connector, model, manufacturer, is_primary):
    first = _normalize_descriptor_token(connector) or f"display-{index}"
    tokens = [first]
    manu = _normalize_descriptor_token(manufacturer)
    mod = _normalize_descriptor_token(model)
    if manu and manu.lower() != first.lower():
        tokens.append(manu)
    if mod and mod.lower() != first.lower() and mod.lower() != manu.lower():
        tokens.append(mod)
    if len(tokens) == 1 and is_primary:
        tokens.append("primary")
    return "|".join(tokens)


def _hardware_tokens(descriptor):
    return {t.strip().lower() for t in descriptor.split("|")[1:] if t.strip() and t.strip().lower() != "primary"}


def match_monitor_descriptor(saved_monitor_id, monitors, fallback_index=0):
    if not monitors:
        return None, False
    fb = min(max(0, int(fallback_index or 0)), len(monitors) - 1)
    saved = str(saved_monitor_id or "").strip()
    if not saved:
        return monitors[fb], False
    low = saved.lower()
    for m in monitors:
        if str(m.get("id", "")).strip().lower() == low:
            return m, True
    first = saved.split("|")[0].strip().lower()
    for m in monitors:
        connector = _normalize_descriptor_token(m.get("connector", "")).lower()
        own_first = str(m.get("id", "")).split("|")[0].strip().lower()
        if first and first in (connector, own_first):
            return m, True
    if len(saved.split("|")) >= 2:
        wanted = _hardware_tokens(saved)
        if wanted:
            for m in monitors:
                if wanted & _hardware_tokens(str(m.get("id", ""))):
                    return m, True
    return monitors[fb], False


def _entry_int(entry, key):
    value = entry.get(key)
    if isinstance(value, bool) or value is None:
        return None
    try:
        return int(value)
    except (TypeError, ValueError):
        return None


def compute_restored_window_rect(saved_entry, monitors, default_w, default_h, min_w=240, min_h=160,
                                 fallback_index=0):
    min_w = max(120, min_w if min_w else min(default_w, 260))
    min_h = max(100, min_h if min_h else min(default_h, 150))
    default_w = max(default_w, min_w)
    default_h = max(default_h, min_h)
    if not monitors:
        monitors = [dict(SYNTHETIC_MONITOR)]
    if not isinstance(saved_entry, dict) or not saved_entry:
        m = monitors[min(max(0, fallback_index), len(monitors) - 1)]
        mw, mh = max(320, m["width"]), max(240, m["height"])
        w = min(default_w, max(min_w, mw - 32))
        h = min(default_h, max(min_h, mh - 48))
        return (m["x"] + max(0, (mw - w) // 2), m["y"] + max(0, (mh - h) // 2), w, h, False, False)
    m, matched = match_monitor_descriptor(saved_entry.get("monitor", ""), monitors, fallback_index)
    mw, mh = m["width"], m["height"]
    w = _entry_int(saved_entry, "width")
    h = _entry_int(saved_entry, "height")
    w = w if w and w > 0 else default_w
    h = h if h and h > 0 else default_h
    w = min(max(w, min_w), max(min_w, mw - 16))
    h = min(max(h, min_h), max(min_h, mh - 32))
    maximized = saved_entry.get("maximized") is True
    x, y = _entry_int(saved_entry, "x"), _entry_int(saved_entry, "y")
    if matched and x is not None and y is not None:
        saved_mw = _entry_int(saved_entry, "monitor_width") or 0
        saved_mh = _entry_int(saved_entry, "monitor_height") or 0
        if saved_mw > 0 and saved_mw != mw:
            x = round(x * mw / saved_mw)
        if saved_mh > 0 and saved_mh != mh:
            y = round(y * mh / saved_mh)
        x = min(max(0, x), max(0, mw - w))
        y = min(max(0, y), max(0, mh - h))
        return (m["x"] + x, m["y"] + y, w, h, maximized, True)
    return (m["x"] + max(0, (mw - w) // 2), m["y"] + max(0, (mh - h) // 2), w, h, maximized, matched)


def compute_saved_window_entry(global_x, global_y, width, height, maximized, monitors, prev_entry=None):
    width = max(120, int(width or 0))
    height = max(80, int(height or 0))
    x = int(global_x or 0)
    y = int(global_y or 0)
    if not monitors:
        monitors = [dict(SYNTHETIC_MONITOR)]
    cx, cy = x + width // 2, y + height // 2
    target = None
    for m in monitors:
        if m["x"] <= cx < m["x"] + m["width"] and m["y"] <= cy < m["y"] + m["height"]:
            target = m
            break
    if target is None:
        best = None
        for m in monitors:
            mx, my = m["x"] + m["width"] // 2, m["y"] + m["height"] // 2
            d = (mx - cx) ** 2 + (my - cy) ** 2
            if best is None or d < best:
                best, target = d, m
    mw, mh = max(320, target["width"]), max(240, target["height"])
    rel_x = min(max(0, x - target["x"]), max(0, mw - width))
    rel_y = min(max(0, y - target["y"]), max(0, mh - height))
    entry = {"monitor": target.get("id") or "display-0", "x": rel_x, "y": rel_y, "width": width,
             "height": height, "maximized": bool(maximized), "monitor_width": int(target["width"]),
             "monitor_height": int(target["height"])}
    if maximized and isinstance(prev_entry, dict):
        pw, ph = _entry_int(prev_entry, "width") or 0, _entry_int(prev_entry, "height") or 0
        if pw > 0 and ph > 0:
            entry.update({"x": _entry_int(prev_entry, "x") or 0, "y": _entry_int(prev_entry, "y") or 0,
                          "width": pw, "height": ph, "maximized": True})
    return entry


def load_window_geometry_entry(key):
    wg = load_app_preferences().get("window_geometry")
    if isinstance(wg, dict):
        entry = wg.get(key)
        if isinstance(entry, dict):
            return entry
    return None


def store_window_geometry(key, entry):
    """Stores one window's entry; the other windows' entries, as the file
    holds them at the moment of writing, stay."""
    def merge(current):
        wg = current.get("window_geometry")
        wg = dict(wg) if isinstance(wg, dict) else {}
        wg[key] = entry
        return {"window_geometry": wg}
    return save_app_preferences({}, merge=merge)


def _monitor_record(index, connector, model, manufacturer, is_primary, x, y, w, h):
    return {"index": index, "id": format_monitor_descriptor(index, connector, model, manufacturer, is_primary),
            "connector": connector or "", "model": model or "", "manufacturer": manufacturer or "",
            "x": int(x), "y": int(y), "width": max(320, int(w)), "height": max(240, int(h)),
            "is_primary": bool(is_primary)}


def get_gtk_monitors(parent=None):
    monitors, fallback = [], 0
    if not HAS_GTK:
        return monitors, fallback
    try:
        display = Gdk.Display.get_default()
        screen = display.get_default_screen()
        count = display.get_n_monitors()
        any_primary = False
        for i in range(count):
            mon = display.get_monitor(i)
            try:
                area = mon.get_workarea()
            except Exception:
                area = mon.get_geometry()
            connector = ""
            try:
                connector = screen.get_monitor_plug_name(i) or ""
            except Exception:
                pass
            primary = bool(mon.is_primary())
            any_primary = any_primary or primary
            monitors.append(_monitor_record(i, connector, mon.get_model(), mon.get_manufacturer(), primary,
                                            area.x, area.y, area.width, area.height))
        if monitors and not any_primary:
            monitors[0]["is_primary"] = True
            monitors[0]["id"] = format_monitor_descriptor(0, monitors[0]["connector"], monitors[0]["model"],
                                                          monitors[0]["manufacturer"], True)
        fallback = next((m["index"] for m in monitors if m["is_primary"]), 0)
        target = None
        if parent is not None and parent.get_realized() and parent.get_window() is not None:
            target = display.get_monitor_at_window(parent.get_window())
        else:
            seat = display.get_default_seat()
            pointer = seat.get_pointer() if seat else None
            if pointer is not None:
                _, px, py = pointer.get_position()
                target = display.get_monitor_at_point(px, py)
        if target is not None:
            for i in range(count):
                if display.get_monitor(i) == target:
                    fallback = i
                    break
    except Exception:
        pass
    return monitors, fallback


def _effective_sizes(default_w, default_h, min_w, min_h):
    dw = max(240, default_w or 480)
    dh = max(140, default_h or 420)
    mw = max(200, min_w or min(dw, 340))
    mh = max(120, min_h or min(dh, 160))
    return dw, dh, mw, mh


def attach_gtk_window_geometry(window, dialog_key, default_w, default_h, min_w=0, min_h=0, resizable=True,
                               parent=None):
    dw, dh, mw, mh = _effective_sizes(default_w, default_h, min_w, min_h)
    state = {"key": dialog_key, "x": 0, "y": 0, "width": dw, "height": dh, "maximized": False,
             "prev": None, "parent": parent}
    try:
        window.set_resizable(resizable)
        window.set_size_request(mw, mh)
        saved = load_window_geometry_entry(dialog_key)
        state["prev"] = saved
        monitors, fallback = get_gtk_monitors(parent)
        x, y, w, h, maximized, _ = compute_restored_window_rect(saved, monitors, dw, dh, mw, mh, fallback)
        state.update({"x": x, "y": y, "width": w, "height": h, "maximized": maximized})
        window.set_default_size(w, h)
        window.resize(w, h)
        if saved or monitors:
            window.set_position(Gtk.WindowPosition.NONE)
            window.move(x, y)
        else:
            window.set_position(Gtk.WindowPosition.CENTER_ON_PARENT if parent else Gtk.WindowPosition.CENTER)
        if maximized:
            window.maximize()
    except Exception:
        pass
    window._qf_geometry = state

    def place(*_):
        if not state["maximized"]:
            try:
                window.move(state["x"], state["y"])
            except Exception:
                pass

    def on_state(_w, event):
        try:
            state["maximized"] = bool(event.new_window_state & Gdk.WindowState.MAXIMIZED)
        except Exception:
            pass
        return False

    def on_configure(_w, _event):
        try:
            if window.get_mapped() and not state["maximized"]:
                state["x"], state["y"] = window.get_position()
                w, h = window.get_size()
                if w >= 120 and h >= 80:
                    state["width"], state["height"] = w, h
        except Exception:
            pass
        return False

    def on_close(*_):
        save_gtk_window_geometry(window)
        return False

    window.connect("realize", place)
    window.connect("map", place)
    window.connect("window-state-event", on_state)
    window.connect("configure-event", on_configure)
    window.connect("delete-event", on_close)
    window.connect("unmap", on_close)
    return state


def save_gtk_window_geometry(window, dialog_key=None):
    state = getattr(window, "_qf_geometry", None)
    if state is None:
        return False
    try:
        if window.get_mapped() and not state["maximized"]:
            state["x"], state["y"] = window.get_position()
            w, h = window.get_size()
            if w >= 120 and h >= 80:
                state["width"], state["height"] = w, h
        monitors, _ = get_gtk_monitors(state["parent"])
        entry = compute_saved_window_entry(state["x"], state["y"], state["width"], state["height"],
                                           state["maximized"], monitors, state["prev"])
        state["prev"] = entry
        return store_window_geometry(dialog_key or state["key"], entry)
    except Exception:
        return False


def get_tk_monitors(win):
    try:
        w = max(320, int(win.winfo_screenwidth()))
        h = max(240, int(win.winfo_screenheight()))
        w = max(w, int(win.winfo_vrootwidth()))
        h = max(h, int(win.winfo_vrootheight()))
    except Exception:
        return [{"index": 0, "id": "tk-screen|1920x1080", "connector": "tk-screen", "model": "1920x1080",
                 "manufacturer": sys.platform, "x": 0, "y": 0, "width": 1920, "height": 1080,
                 "is_primary": True}]
    return [{"index": 0, "id": f"tk-screen|{w}x{h}", "connector": "tk-screen", "model": f"{w}x{h}",
             "manufacturer": sys.platform, "x": 0, "y": 0, "width": w, "height": h, "is_primary": True}]


def attach_tk_window_geometry(win, dialog_key, default_w, default_h, min_w=0, min_h=0, resizable=True,
                              parent=None):
    dw, dh, mw, mh = _effective_sizes(default_w, default_h, min_w, min_h)
    state = {"key": dialog_key, "x": 0, "y": 0, "width": dw, "height": dh, "maximized": False, "prev": None}
    try:
        win.resizable(resizable, resizable)
        win.minsize(mw, mh)
        saved = load_window_geometry_entry(dialog_key)
        state["prev"] = saved
        x, y, w, h, maximized, _ = compute_restored_window_rect(saved, get_tk_monitors(win), dw, dh, mw, mh, 0)
        state.update({"x": x, "y": y, "width": w, "height": h, "maximized": maximized})
        win.geometry(f"{w}x{h}+{x}+{y}")
        if maximized and not IS_MACOS:
            try:
                win.state("zoomed")
            except Exception:
                pass
    except Exception:
        pass
    win._qf_geometry = state

    def on_configure(event):
        if event.widget is not win:
            return
        try:
            state["maximized"] = win.state() == "zoomed"
            if not state["maximized"]:
                if event.width >= 120 and event.height >= 80:
                    state["width"], state["height"] = event.width, event.height
                state["x"], state["y"] = win.winfo_x(), win.winfo_y()
        except Exception:
            pass

    def on_destroy(event):
        if event.widget is win:
            save_tk_window_geometry(win)

    win.bind("<Configure>", on_configure, add="+")
    win.bind("<Destroy>", on_destroy, add="+")
    return state


def save_tk_window_geometry(win, dialog_key=None):
    state = getattr(win, "_qf_geometry", None)
    if state is None:
        return False
    try:
        if win.winfo_exists() and not state["maximized"]:
            w, h = win.winfo_width(), win.winfo_height()
            if w >= 120 and h >= 80:
                state["width"], state["height"] = w, h
            state["x"], state["y"] = win.winfo_x(), win.winfo_y()
    except Exception:
        pass
    try:
        monitors = get_tk_monitors(win)
    except Exception:
        monitors = []
    entry = compute_saved_window_entry(state["x"], state["y"], state["width"], state["height"],
                                       state["maximized"], monitors, state["prev"])
    state["prev"] = entry
    return store_window_geometry(dialog_key or state["key"], entry)
