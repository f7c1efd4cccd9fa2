

# ---------------------------------------------------------------------------
# Preferences window
# ---------------------------------------------------------------------------

HOTKEY_ROWS = (
    ("Copy Selection:", "hotkey_copy", "Ctrl+Win+C"),
    ("Cut Selection:", "hotkey_cut", "Ctrl+Win+X"),
    ("Paste Latest Clip:", "hotkey_paste", "Ctrl+Win+V"),
    ("Quick Menu Popup:", "hotkey_quick_menu", "Ctrl+Win+H"),
    ("Full History Window:", "hotkey_history", "Ctrl+Win+Alt+H"),
)
THEME_CHOICES = (("auto", "Auto (Follow OS Theme)"), ("dark", "Dark Mode"), ("light", "Light Mode"))
PIN_ICON_CHOICES = (("pin", "📌 Pushpin (Default)"), ("heart", "❤️ Favorite / Heart"), ("star", "⭐ Star / Bookmark"))
INLINE_SIZES = (1, 4, 8, 16, 32, 64, 128)
IGNORED_MODIFIER_KEYS = frozenset((
    "Control_L", "Control_R", "Alt_L", "Alt_R", "Shift_L", "Shift_R", "Super_L", "Super_R", "Meta_L", "Meta_R",
    "Hyper_L", "Hyper_R", "ISO_Level3_Shift", "Caps_Lock", "Num_Lock", "Scroll_Lock"))
KEY_NAME_MAP = {"RETURN": "Enter", "KP_ENTER": "Enter", "SPACE": "Space", "PRIOR": "PageUp", "NEXT": "PageDown",
                "BACKSPACE": "Backspace", "ESCAPE": "Esc"}
# The keys the preferences windows own; a save writes only these.
PREFERENCE_KEYS = ("theme", "pin_icon", "mru_limit", "status_timeout_secs", "pairing_timeout_mins",
                   "enable_multiselect", "max_inline_clip_mb", "strip_rich_text_in_terminals",
                   "show_history_details_pane", "enable_desktop_notifications") + tuple(k for _, k, _ in HOTKEY_ROWS)
KEYCAP_CSS = (b".qf-keycap { padding: 2px 7px; border-radius: 4px; border: 1px solid rgba(128, 128, 128, 0.45); "
              b"background-color: rgba(128, 128, 128, 0.14); font-weight: 600; font-size: 0.92em; }")


def normalize_theme_choice(value):
    value = str(value or "auto").strip().lower()
    return value if value in ("auto", "dark", "light") else "auto"


def normalize_pin_icon_choice(value):
    value = str(value or "pin").strip().lower()
    if value in ("pin", "pushpin"):
        return "pin"
    if value in ("heart", "favorite", "emblem-favorite"):
        return "heart"
    if value in ("star", "starred"):
        return "star"
    return "pin"


def normalize_inline_size(value):
    value = _as_int(value, 16)
    return value if value in INLINE_SIZES else 16


def stored_hotkey(prefs, key, default):
    value = prefs.get(key)
    if isinstance(value, str) and value.strip():
        return value.strip()
    return default


def hotkey_combo_from_gtk(keyval, state):
    """The combination of one key press while capturing, or None when the
    press is to be ignored (a modifier alone, a key without a modifier)."""
    name = Gdk.keyval_name(keyval)
    if not name or name in IGNORED_MODIFIER_KEYS:
        return None
    mods = []
    if state & Gdk.ModifierType.CONTROL_MASK:
        mods.append("Ctrl")
    if state & (Gdk.ModifierType.SUPER_MASK | Gdk.ModifierType.META_MASK | Gdk.ModifierType.MOD4_MASK):
        mods.append("Win")
    if state & Gdk.ModifierType.MOD1_MASK:
        mods.append("Alt")
    if state & Gdk.ModifierType.SHIFT_MASK:
        mods.append("Shift")
    if not mods:
        return None
    upper = name.upper()
    key = KEY_NAME_MAP.get(upper) or (upper if len(name) == 1 else name)
    return "+".join(mods + [key])


_KEYCAP_CSS_INSTALLED = False


def _install_keycap_css():
    global _KEYCAP_CSS_INSTALLED
    if _KEYCAP_CSS_INSTALLED:
        return
    try:
        provider = Gtk.CssProvider()
        provider.load_from_data(KEYCAP_CSS)
        Gtk.StyleContext.add_provider_for_screen(Gdk.Screen.get_default(), provider,
                                                 Gtk.STYLE_PROVIDER_PRIORITY_APPLICATION)
        _KEYCAP_CSS_INSTALLED = True
    except Exception:
        pass


class GtkPreferencesWindow(GtkModalWindow):
    def __init__(self, binary_path, target_mesh, parent=None):
        self.binary = binary_path
        self.mesh = target_mesh or "default"
        self.saved = False
        self.capturing = None
        prefs = load_app_preferences()
        self.hotkeys = {key: stored_hotkey(prefs, key, default) for _, key, default in HOTKEY_ROWS}
        super().__init__("QuillFern Preferences", "preferences", parent, border=14)
        _install_keycap_css()
        box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=12)
        self.window.add(box)
        if header_image(36) is not None:
            box.pack_start(gtk_header(36, "QuillFern Preferences",
                                      '<small><span alpha="75%">Appearance, MRU history, and global keyboard '
                                      'shortcuts</span></small>'), False, False, 0)
        box.pack_start(gtk_label("<b><big>Preferences</big></b>\n"
                                 "<small>Configure appearance, clipboard history, and global hotkeys</small>"),
                       False, False, 0)

        grid = Gtk.Grid(column_spacing=12, row_spacing=10)
        box.pack_start(grid, False, False, 0)
        self.theme = self._combo(THEME_CHOICES, normalize_theme_choice(prefs.get("theme")))
        self.pin_icon = self._combo(PIN_ICON_CHOICES, normalize_pin_icon_choice(prefs.get("pin_icon")))
        self.mru = self._spin(pref_int(prefs, "mru_limit", 10), 1, 100)
        self.status_timeout = self._spin(pref_int(prefs, "status_timeout_secs", 5), 1, 60)
        self.pairing = self._spin(pref_int(prefs, "pairing_timeout_mins", 10, lo=1, hi=99), 1, 99)
        self.pairing.set_tooltip_text("Lifetime of pairing PIN and QR code in minutes (1–99 min, default: 10 min)")
        self.multiselect = self._check("_Enable multi-selection", pref_bool(prefs, "enable_multiselect", True),
                                       "Allow selecting multiple entries at once using Shift, Ctrl, or drag selection")
        self.inline = self._combo(tuple((str(n), f"{n} MB" + (" (Default)" if n == 16 else "")) for n in INLINE_SIZES),
                                  str(normalize_inline_size(prefs.get("max_inline_clip_mb"))))
        self.inline.set_tooltip_text("Clips larger than this threshold sync via lazy QFMETA1 on-demand streaming")
        self.strip = self._check("_Strip rich text (HTML/RTF) in terminals",
                                 pref_bool(prefs, "strip_rich_text_in_terminals", False),
                                 "Automatically strip HTML/RTF tags when pasting into terminal emulators")
        self.details = self._check("Show _detail side-panel (◧ / F3)",
                                   pref_bool(prefs, "show_history_details_pane", False),
                                   "Open the right-hand clip detail & formatting inspection pane by default")
        self.notifications = self._check("Enable desktop _notifications",
                                         pref_bool(prefs, "enable_desktop_notifications", True),
                                         "Show desktop notifications for clipboard operations and incoming peer clips")
        rows = (("Theme Mode:", self.theme), ("Pin Icon Style:", self.pin_icon),
                ("Recent clips in Quick Menu:", self.mru), ("Status timeout (seconds):", self.status_timeout),
                ("Pairing PIN / QR timeout (min):", self.pairing), ("History Multi-Selection:", self.multiselect),
                ("Max Inline Clip Size (MB):", self.inline), ("Terminal Paste Mode:", self.strip),
                ("History Detail Side-Panel:", self.details), ("Desktop Notifications:", self.notifications))
        for i, (text, control) in enumerate(rows):
            label = gtk_label(text)
            label.set_size_request(200, -1)
            grid.attach(label, 0, i, 1, 1)
            control.set_halign(Gtk.Align.START)
            grid.attach(control, 1, i, 1, 1)

        frame = Gtk.Frame()
        frame.set_label_widget(gtk_label("<b>Global Hotkeys (Click Button to Capture)</b>"))
        hk_grid = Gtk.Grid(column_spacing=12, row_spacing=8)
        hk_grid.set_margin_start(15)
        hk_grid.set_margin_end(15)
        hk_grid.set_margin_top(10)
        hk_grid.set_margin_bottom(12)
        self.hotkey_buttons = {}
        for i, (text, key, _default) in enumerate(HOTKEY_ROWS):
            label = gtk_label(text)
            label.set_size_request(184, -1)
            hk_grid.attach(label, 0, i, 1, 1)
            button = Gtk.Button()
            button.set_size_request(200, -1)
            button.connect("clicked", lambda _b, k=key: self.toggle_capture(k))
            hk_grid.attach(button, 1, i, 1, 1)
            self.hotkey_buttons[key] = button
            self._show_combo(key)
        frame.add(hk_grid)
        box.pack_start(frame, False, False, 0)

        bar = Gtk.Box(orientation=Gtk.Orientation.HORIZONTAL, spacing=6)
        restore = gtk_button("↺ _Restore Defaults", tooltip="Restore default preferences and global hotkeys")
        restore.connect("clicked", lambda *_: self.restore_defaults())
        bar.pack_start(restore, False, False, 0)
        self.save_button = gtk_button("💾 _Save")
        self.save_button.set_size_request(98, -1)
        self.save_button.get_style_context().add_class("suggested-action")
        self.save_button.connect("clicked", lambda *_: self.save())
        cancel = gtk_button("✕ _Cancel")
        cancel.set_size_request(98, -1)
        cancel.connect("clicked", lambda *_: self.close())
        bar.pack_end(self.save_button, False, False, 0)
        bar.pack_end(cancel, False, False, 0)
        box.pack_end(bar, False, False, 0)
        self.window.connect("key-press-event", self._on_key)

    def _combo(self, choices, active):
        combo = Gtk.ComboBoxText()
        combo.set_size_request(200, -1)
        for cid, text in choices:
            combo.append(cid, text)
        combo.set_active_id(active)
        return combo

    def _spin(self, value, lo, hi):
        adj = Gtk.Adjustment(value=min(hi, max(lo, value)), lower=lo, upper=hi, step_increment=1, page_increment=5)
        spin = Gtk.SpinButton(adjustment=adj, climb_rate=1, digits=0)
        spin.set_width_chars(6)
        return spin

    def _check(self, label, active, tooltip):
        check = Gtk.CheckButton.new_with_mnemonic(label)
        check.set_active(active)
        check.set_tooltip_text(tooltip)
        return check

    def _show_combo(self, key):
        button = self.hotkey_buttons[key]
        child = button.get_child()
        if child is not None:
            button.remove(child)
        if self.capturing == key:
            button.add(Gtk.Label(label="Press keys... (Esc)"))
        else:
            caps = Gtk.Box(orientation=Gtk.Orientation.HORIZONTAL, spacing=5)
            caps.set_halign(Gtk.Align.CENTER)
            for part in self.hotkeys[key].split("+"):
                cap = Gtk.Label(label=part)
                cap.get_style_context().add_class("qf-keycap")
                caps.pack_start(cap, False, False, 0)
            button.add(caps)
        button.show_all()

    def button_combo_text(self, key):
        """What a hotkey button shows, as text."""
        child = self.hotkey_buttons[key].get_child()
        if isinstance(child, Gtk.Label):
            return child.get_text()
        return "+".join(c.get_text() for c in child.get_children())

    def toggle_capture(self, key):
        previous = self.capturing
        self.capturing = None
        if previous is not None:
            self._show_combo(previous)
        if previous != key:
            self.capturing = key
            self._show_combo(key)

    def _on_key(self, _window, event):
        if self.capturing is None:
            if event.keyval == Gdk.KEY_Escape:
                self.close()
                return True
            return False
        key = self.capturing
        if event.keyval == Gdk.KEY_Escape:
            self.capturing = None
            self._show_combo(key)
            return True
        combo = hotkey_combo_from_gtk(event.keyval, event.state)
        if combo is not None:
            self.hotkeys[key] = combo
            self.capturing = None
            self._show_combo(key)
        return True

    def restore_defaults(self):
        if self.capturing is not None:
            key, self.capturing = self.capturing, None
            self._show_combo(key)
        self.theme.set_active_id("auto")
        self.pin_icon.set_active_id("pin")
        self.mru.set_value(10)
        self.status_timeout.set_value(5)
        self.pairing.set_value(10)
        self.multiselect.set_active(True)
        self.inline.set_active_id("16")
        self.strip.set_active(False)
        self.details.set_active(False)
        self.notifications.set_active(True)
        for _, key, default in HOTKEY_ROWS:
            self.hotkeys[key] = default
            self._show_combo(key)

    def values(self):
        for spin in (self.mru, self.status_timeout, self.pairing):
            spin.update()
        values = {
            "theme": self.theme.get_active_id() or "auto",
            "pin_icon": self.pin_icon.get_active_id() or "pin",
            "mru_limit": int(self.mru.get_value()),
            "status_timeout_secs": int(self.status_timeout.get_value()),
            "pairing_timeout_mins": min(99, max(1, int(self.pairing.get_value()))),
            "enable_multiselect": self.multiselect.get_active(),
            "max_inline_clip_mb": _as_int(self.inline.get_active_id(), 16),
            "strip_rich_text_in_terminals": self.strip.get_active(),
            "show_history_details_pane": self.details.get_active(),
            "enable_desktop_notifications": self.notifications.get_active(),
        }
        values.update(self.hotkeys)
        return values

    def save(self):
        if save_app_preferences(self.values()):
            self.saved = self.result = True
            spawn_detached([self.binary, "config", "--register-hotkeys", "--force"])
            send_desktop_notification("QuillFern", "Preferences & hotkeys saved")
        else:
            send_desktop_notification("QuillFern", "Could not save preferences")
        self.close()


def run_preferences_dialog(binary_path, target_mesh, parent=None):
    return GtkPreferencesWindow(binary_path, target_mesh, parent).run()
