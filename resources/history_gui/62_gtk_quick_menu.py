

# ---------------------------------------------------------------------------
# Quick menu: the most recent clips at the pointer or the tray icon
# ---------------------------------------------------------------------------

# The window tools answer in milliseconds; a loaded machine gets some slack
# before a lookup counts as failed.
WINDOW_TOOL_TIMEOUT = 0.5
PANEL_CLASSES = ("history_gui", "quillfern", "xfce4-panel", "mate-panel", "lxpanel", "gnome-panel",
                 "plasmashell", "waybar", "polybar", "tint2")
QUICK_MENU_TITLE = "QuillFern Quick Menu"


def _is_null_window(wid):
    return not wid or wid in ("0", "0x0")


def _window_usable(wid, depth=0):
    res = run_command(["xprop", "-id", wid, "WM_CLASS", "_NET_WM_WINDOW_TYPE"], WINDOW_TOOL_TIMEOUT)
    if not res.ok:
        return False
    out = res.stdout.decode("utf-8", "replace").lower()
    if "_net_wm_window_type_dock" in out or "_net_wm_window_type_desktop" in out:
        return False
    if "wm_class(string)" in out and "wm_class:  not found" not in out:
        return not any(name in out for name in PANEL_CLASSES)
    # The focus may sit on an inner window without a class: ask its parent.
    if depth >= 2:
        return False
    tree = run_command(["xwininfo", "-id", wid, "-tree"], WINDOW_TOOL_TIMEOUT)
    if not tree.ok:
        return False
    m = re.search(r"Parent window id:\s*(\S+)", tree.stdout.decode("utf-8", "replace"))
    if not m:
        return False
    parent = m.group(1)
    if not parent.startswith("0x") or parent == "0x0" or parent == wid:
        return False
    return _window_usable(parent, depth + 1)


def _candidate_usable(wid):
    return not _is_null_window(wid) and _window_usable(wid)


def _resolve_target_window_before_menu():
    for args in (["xdotool", "getactivewindow"], ["xdotool", "getwindowfocus"]):
        res = run_command(args, WINDOW_TOOL_TIMEOUT)
        if res.ok:
            wid = res.stdout_text()
            if wid and _candidate_usable(wid):
                return wid
    res = run_command(["xprop", "-root", "_NET_CLIENT_LIST_STACKING"], WINDOW_TOOL_TIMEOUT)
    if res.ok:
        text = res.stdout_text()
        if "#" in text:
            ids = [w.strip() for w in text.split("#", 1)[1].split(",")]
            ids = [w for w in ids if w.startswith("0x") and w != "0x0"]
            for wid in reversed(ids[-5:]):
                if _window_usable(wid):
                    return wid
    return None


def quick_menu_limit(override, prefs=None, tk=False):
    """Entries in the quick menu, 1 to 100."""
    if override is not None and (tk or _as_int(override, 0) > 0):
        value = _as_int(override, 10)
    else:
        prefs = load_app_preferences() if prefs is None else prefs
        value = _as_int(prefs.get("mru_limit", 10), 10)
        if value <= 0:
            value = 10
    return min(100, max(1, value))


def _as_int(value, default):
    if isinstance(value, bool):
        return default
    try:
        return int(value)
    except (TypeError, ValueError):
        return default


def quick_menu_clips(binary, mesh, limit, initial_clips=None, timeout=2):
    clips = parse_json_list(initial_clips) if initial_clips is not None else None
    if clips is None:
        clips, _ = fetch_history_page(binary, mesh, limit=limit, timeout=timeout)
        clips = clips or []
    return [c for c in clips if isinstance(c, dict)][:limit]


def shorten_menu_preview(text):
    text = str(text or "").replace("\n", " ").strip()
    if len(text) > 48:
        text = text[:45] + "..."
    return text


def quick_menu_label(row, preview):
    text = shorten_menu_preview(preview).replace("_", "__")
    if row <= 9:
        return f"_{row}. {text}"
    if row == 10:
        return f"1_0. {text}"
    return f"{row}. {text}"


def digit_row_for_keyval(keyval):
    """Row 1 to 10 for the digit keys (main or keypad), else None."""
    if not HAS_GTK:
        return None
    name = Gdk.keyval_name(keyval) or ""
    if name.startswith("KP_"):
        name = name[3:]
    if len(name) == 1 and name.isdigit():
        return 10 if name == "0" else int(name)
    return None


def compute_menu_position(panel_mode, tx, ty, arg_y, mw, mh, geometry=None, workarea=None):
    """Where the quick menu opens. `geometry` and `workarea` are the monitor's
    (x, y, width, height) at the anchor, or None when unknown."""
    if panel_mode:
        if geometry is None or workarea is None:
            return max(0, tx - mw + 20), max(0, ty - mh - 2)
        gx, gy, gw, gh = geometry
        wx, wy, ww, wh = workarea
        if tx > gx + gw // 2:
            x = max(gx + 4, min(tx - mw + 20, gx + gw - mw - 4))
        else:
            x = min(max(gx + 4, tx - 10), gx + gw - mw - 4)
        mid = gy + gh // 2
        if ty > mid:
            panel_top = wy + wh
            if mid < arg_y < panel_top:
                panel_top = arg_y
            if panel_top >= gy + gh - 4:
                panel_top = min(ty - 10, gy + gh - 28)
            y = max(gy + 4, panel_top - mh - 2)
        else:
            panel_bottom = wy
            if gy < arg_y < mid:
                panel_bottom = max(panel_bottom, arg_y)
            if panel_bottom <= gy + 4:
                panel_bottom = max(panel_bottom, ty + 10, gy + 28)
            y = min(gy + gh - mh - 4, panel_bottom + 2)
        return x, y
    if workarea is None:
        return tx, ty
    wx, wy, ww, wh = workarea
    x = max(wx + 2, tx - mw) if tx + mw > wx + ww else max(wx + 2, tx)
    y = max(wy + 2, ty - mh) if ty + mh > wy + wh else max(wy + 2, ty)
    return x, y


class GtkQuickMenu:
    def __init__(self, binary_path, target_mesh, x=0, y=0, mru_limit_override=None, tray_click=False,
                 target_wid=None, initial_clips=None):
        self.binary = binary_path
        self.mesh = target_mesh or "default"
        self.arg_x, self.arg_y = int(x or 0), int(y or 0)
        self.tray_click = bool(tray_click)
        prefs = load_app_preferences()
        self.limit = quick_menu_limit(mru_limit_override, prefs)
        self.target = target_wid if not _is_null_window(target_wid) else _resolve_target_window_before_menu()
        is_dark_theme()
        self.clips = quick_menu_clips(self.binary, self.mesh, self.limit, initial_clips)
        self.pin_icon = resolve_pin_icon(prefs.get("pin_icon") if isinstance(prefs.get("pin_icon"), str) else "pin")
        self.rows = []
        self._done = False
        self._running = False
        self._retries = 0
        self.menu = self._build()

    def _item(self, label, icon_name):
        item = Gtk.MenuItem()
        box = Gtk.Box(orientation=Gtk.Orientation.HORIZONTAL, spacing=6)
        image = Gtk.Image.new_from_icon_name(icon_name, Gtk.IconSize.MENU)
        # A theme that has an icon only in a larger size (Adwaita's
        # edit-clear: 48 px) hands it over unscaled, which moved that row's
        # text away from its neighbours': every row's icon is menu-sized.
        image.set_pixel_size(Gtk.icon_size_lookup(Gtk.IconSize.MENU)[1])
        box.pack_start(image, False, False, 0)
        text = Gtk.Label.new_with_mnemonic(label)
        text.set_xalign(0.0)
        box.pack_start(text, True, True, 0)
        item.add(box)
        item._qf_label = text
        return item

    def _build(self):
        menu = Gtk.Menu()
        # Names the pop-up window, so that window tools can find the menu.
        menu.get_toplevel().set_title(QUICK_MENU_TITLE)
        if not self.clips:
            empty = Gtk.MenuItem(label="(Clipboard history is empty)")
            empty.set_sensitive(False)
            menu.append(empty)
        for row, clip in enumerate(self.clips, 1):
            index = item_index(clip, row)
            icon = self.pin_icon if clip.get("is_pinned") is True else row_icon_for_item(clip)
            item = self._item(quick_menu_label(row, clip.get("preview", "")), icon)
            item.connect("activate", lambda _i, idx=index: self.choose_index(idx))
            menu.append(item)
            self.rows.append((item, index))
        menu.append(Gtk.SeparatorMenuItem())
        for label, icon, args in (("_Show full history...", "accessories-dictionary",
                                   ["--mesh", self.mesh, "history", "--gui"]),
                                  ("_Clear history...", "edit-clear",
                                   ["--mesh", self.mesh, "history", "clear", "--gui"]),
                                  ("_Preferences...", "preferences-system", ["config", "--gui"])):
            item = self._item(label, icon)
            item.connect("activate", lambda _i, a=args: self.run_action(a))
            menu.append(item)
        menu.connect("deactivate", lambda *_: GLib.idle_add(self.quit))
        menu.connect("key-press-event", self._on_key)
        menu.show_all()
        return menu

    def _on_key(self, _menu, event):
        row = digit_row_for_keyval(event.keyval)
        if row is None:
            return False
        if row <= len(self.rows):
            self.choose_index(self.rows[row - 1][1])
        return True

    def choose_index(self, index):
        if self._done:
            return
        self._done = True
        self.menu.popdown()
        gtk_pump_events()
        argv = mesh_argv(self.binary, self.mesh, "paste", "--touch", index)
        if self.target:
            argv += ["--target-window", self.target]
        spawn_detached(argv)
        self.quit()

    def run_action(self, args):
        self._done = True
        self.menu.popdown()
        spawn_detached([self.binary, *args])
        self.quit()

    def quit(self):
        self._done = True
        if self._running:
            self._running = False
            Gtk.main_quit()
        return False

    def _anchor(self):
        px = py = 0
        try:
            seat = Gdk.Display.get_default().get_default_seat()
            _, px, py = seat.get_pointer().get_position()
        except Exception:
            pass
        if px == 0 and py == 0:
            res = run_command(["xdotool", "getmouselocation", "--shell"], 1)
            if res.ok:
                for line in res.stdout_text().splitlines():
                    if line.startswith("X="):
                        px = _as_int(line[2:], 0)
                    elif line.startswith("Y="):
                        py = _as_int(line[2:], 0)
        tx = px if px > 0 else self.arg_x
        ty = py if py > 0 else self.arg_y
        return tx, ty

    def _position(self, menu, *_args):
        panel = self.tray_click or self.arg_x > 0 or self.arg_y > 0
        tx, ty = self._anchor()
        _, natural = menu.get_preferred_size()
        geometry = workarea = None
        try:
            monitor = Gdk.Display.get_default().get_monitor_at_point(tx, ty)
            g, w = monitor.get_geometry(), monitor.get_workarea()
            geometry, workarea = (g.x, g.y, g.width, g.height), (w.x, w.y, w.width, w.height)
        except Exception:
            pass
        x, y = compute_menu_position(panel, tx, ty, self.arg_y, natural.width, natural.height, geometry, workarea)
        return x, y, True

    def _popup(self):
        self.menu.popup(None, None, self._position, None, 0, Gtk.get_current_event_time())

    def _check_mapped(self):
        if self._done:
            return False
        if self.menu.get_mapped():
            return False
        if self._retries >= 6:
            self.quit()
            return False
        self._retries += 1
        self._popup()
        return True

    def run(self):
        if self._done:
            return 0
        self._popup()
        GLib.timeout_add(50, self._check_mapped)
        self._running = True
        Gtk.main()
        return 0


def run_quick_menu(binary_path, target_mesh, x=0, y=0, mru_limit_override=None, tray_click=False, target_wid=None,
                   initial_clips=None):
    return GtkQuickMenu(binary_path, target_mesh, x, y, mru_limit_override, tray_click, target_wid,
                        initial_clips).run()
