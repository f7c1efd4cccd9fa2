

# ---------------------------------------------------------------------------
# Tk quick menu and preferences
# ---------------------------------------------------------------------------

def tk_pin_prefix(pin_icon):
    style = str(pin_icon or "pin").strip().lower()
    if style in ("favorite", "heart", "emblem-favorite"):
        return "♥ "
    if style in ("star", "starred"):
        return "★ "
    # No box where no font has the pin.
    return "📌 " if tk_font_has("📌") else "★ "


class TkQuickMenu:
    def __init__(self, binary_path, target_mesh, x=0, y=0, mru_limit_override=None, target_wid=None,
                 initial_clips=None):
        tk, _, _ = _tk_modules()
        self.binary = binary_path
        self.mesh = target_mesh or "default"
        self.arg_x, self.arg_y = int(x or 0), int(y or 0)
        prefs = load_app_preferences()
        self.limit = quick_menu_limit(mru_limit_override, prefs, tk=True)
        self.target = target_wid if not _is_null_window(target_wid) else _resolve_target_window_before_menu()
        self.clips = quick_menu_clips(self.binary, self.mesh, self.limit, initial_clips)
        self.root = tk.Tk(className="quillfern")
        self.root.withdraw()
        self.menu = tk.Menu(self.root, tearoff=0)
        self.rows = []
        pin = tk_pin_prefix(prefs.get("pin_icon")) if any(c.get("is_pinned") is True for c in self.clips) else ""
        for row, clip in enumerate(self.clips, 1):
            index = item_index(clip, row)
            label = f"{row}. {pin if clip.get('is_pinned') is True else ''}{shorten_menu_preview(clip.get('preview'))}"
            underline = 0 if row <= 9 else (1 if row == 10 else -1)
            self.menu.add_command(label=label, underline=underline, command=lambda i=index: self.choose_index(i))
            self.rows.append(index)
        self.menu.add_separator()
        for label, args in (("Show full history...", ["--mesh", self.mesh, "history", "--gui"]),
                            ("Clear history...", ["--mesh", self.mesh, "history", "clear", "--gui"]),
                            ("Preferences...", ["config", "--gui"])):
            self.menu.add_command(label=label, command=lambda a=args: self.run_action(a))
        self._done = False

    def entry_labels(self):
        end = self.menu.index("end")
        return [self.menu.entrycget(i, "label") if self.menu.type(i) == "command" else "---"
                for i in range(0, (end or 0) + 1)]

    def _destroy(self):
        if self._done:
            return
        self._done = True
        try:
            self.root.destroy()
        except Exception:
            pass

    def choose_index(self, index):
        if self._done:
            return
        self._destroy()
        argv = mesh_argv(self.binary, self.mesh, "paste", "--touch", index)
        if self.target:
            argv += ["--target-window", self.target]
        spawn_detached(argv)

    def run_action(self, args):
        spawn_detached([self.binary, *args])
        self._destroy()

    def popup(self):
        px, py = self.root.winfo_pointerxy()
        x = self.arg_x if px <= 0 and self.arg_x > 0 else px
        y = self.arg_y if py <= 0 and self.arg_y > 0 else py
        self.menu.bind("<Unmap>", lambda _e: self.root.after_idle(self._destroy))
        self.menu.bind("<FocusOut>", lambda _e: self.root.after_idle(self._destroy))
        self.menu.tk_popup(x, y)
        try:
            self.menu.grab_release()
        except Exception:
            pass

    def run(self):
        self.root.after(0, self.popup)
        self.root.mainloop()
        return 0


def run_tk_quick_menu(binary_path, target_mesh, x=0, y=0, mru_limit_override=None, target_wid=None,
                      initial_clips=None):
    return TkQuickMenu(binary_path, target_mesh, x, y, mru_limit_override, target_wid, initial_clips).run()


TK_IGNORED_MODIFIER_KEYS = frozenset(("Control_L", "Control_R", "Alt_L", "Alt_R", "Shift_L", "Shift_R", "Super_L",
                                      "Super_R", "Meta_L", "Meta_R", "Win_L", "Win_R"))
# The Tk window has no pairing time-out row; it writes only these.
TK_PREFERENCE_KEYS = tuple(k for k in PREFERENCE_KEYS if k != "pairing_timeout_mins")


def hotkey_combo_from_tk(keysym, state):
    if not keysym or keysym in TK_IGNORED_MODIFIER_KEYS:
        return None
    mods = []
    if state & 0x0004:
        mods.append("Ctrl")
    if state & 0x0040 or (IS_MACOS and state & 0x0008):
        mods.append("Win")
    if state & 0x20000 or (not IS_MACOS and state & 0x0008):
        mods.append("Alt")
    if state & 0x0001:
        mods.append("Shift")
    if not mods:
        return None
    key = keysym.upper() if len(keysym) == 1 else keysym
    return "+".join(mods + [key])


class TkPreferencesWindow(TkWindow):
    def __init__(self, binary_path, target_mesh, parent=None):
        self.binary = binary_path
        self.mesh = target_mesh or "default"
        self.capturing = None
        prefs = load_app_preferences()
        super().__init__("QuillFern Preferences", "preferences", parent)
        tk, ttk = self.tk, self.ttk
        body = self.frame(self.win)
        body.pack(fill="both", expand=True, padx=14, pady=10)
        self.label(body, "Preferences", bold=True, size=14).pack(anchor="w")
        self.label(body, "Configure appearance, clipboard history, and global hotkeys", muted=True).pack(anchor="w")
        grid = self.frame(body)
        grid.pack(fill="x", pady=8)
        grid.columnconfigure(0, minsize=210)
        theme = prefs.get("theme") if isinstance(prefs.get("theme"), str) and prefs.get("theme") else "auto"
        self.theme = tk.StringVar(value=theme)
        pin = str(prefs.get("pin_icon") or "pin").strip().lower()
        self.pin_icon = tk.StringVar(value=pin if pin in ("pin", "heart", "star") else "pin")
        self.mru = tk.IntVar(value=pref_int(prefs, "mru_limit", 10, 1, 100))
        self.status_timeout = tk.IntVar(value=pref_int(prefs, "status_timeout_secs", 5, 1, 60))
        self.multiselect = tk.BooleanVar(value=pref_bool(prefs, "enable_multiselect", True))
        self.inline = tk.StringVar(value=str(normalize_inline_size(prefs.get("max_inline_clip_mb"))))
        self.strip = tk.BooleanVar(value=pref_bool(prefs, "strip_rich_text_in_terminals", True))
        self.details = tk.BooleanVar(value=pref_bool(prefs, "show_history_details_pane", False))
        self.notifications = tk.BooleanVar(value=pref_bool(prefs, "enable_desktop_notifications", True))

        check = self.check
        rows = (
            ("Theme Mode:", ttk.Combobox(grid, textvariable=self.theme, values=("auto", "dark", "light"),
                                         state="readonly", width=18)),
            ("Pin Icon Style:", ttk.Combobox(grid, textvariable=self.pin_icon, values=("pin", "heart", "star"),
                                             state="readonly", width=18)),
            ("Recent clips in Quick Menu:", tk.Spinbox(grid, from_=1, to=100, textvariable=self.mru, width=6)),
            ("Status timeout (seconds):", tk.Spinbox(grid, from_=1, to=60, textvariable=self.status_timeout, width=6)),
            ("History Multi-Selection:", check(grid, "Enable multi-selection", self.multiselect)),
            ("Max Inline Clip Size:", tk.OptionMenu(grid, self.inline, *[str(n) for n in INLINE_SIZES])),
            ("Terminal Rich-Text Filter:", check(grid, "Strip HTML/RTF when pasting into terminals", self.strip)),
            ("History Detail Side-Panel:", check(grid, "Show detail side-panel by default (F3)", self.details)),
            ("Desktop Notifications:", check(grid, "Enable desktop notifications", self.notifications)),
        )
        for i, (text, control) in enumerate(rows):
            self.label(grid, text).grid(row=i, column=0, sticky="w", pady=3)
            control.grid(row=i, column=1, sticky="w", pady=3)

        hk = self.frame(body, " Global Hotkeys (Click Button to Capture) ")
        hk.pack(fill="x", pady=6)
        hk.columnconfigure(0, minsize=196)
        self.hotkeys = {key: stored_hotkey(prefs, key, default) for _, key, default in HOTKEY_ROWS}
        self.hotkey_buttons = {}
        for i, (text, key, _default) in enumerate(HOTKEY_ROWS):
            self.label(hk, text).grid(row=i, column=0, sticky="w", pady=2)
            b = self.button(hk, "", lambda k=key: self.toggle_capture(k), width=21)
            b.grid(row=i, column=1, sticky="w", pady=2)
            self.hotkey_buttons[key] = b
            self._show_combo(key)

        bar = self.frame(body)
        bar.pack(fill="x", side="bottom")
        self.button(bar, "↺ Restore Defaults", self.restore_defaults).pack(side="left")
        self.button(bar, "✕ Cancel", self.close).pack(side="right")
        self.button(bar, "💾 Save", self.save, kind="primary").pack(side="right", padx=4)
        self.win.bind("<KeyPress>", self._on_key)

    def _show_combo(self, key):
        text = "Press keys... (Esc)" if self.capturing == key else f"⌨ {self.hotkeys[key]}"
        tk_set_text(self.hotkey_buttons[key], text)

    def toggle_capture(self, key):
        previous, self.capturing = self.capturing, None
        if previous is not None:
            self._show_combo(previous)
        if previous != key:
            self.capturing = key
            self._show_combo(key)

    def _on_key(self, event):
        if self.capturing is None:
            if event.keysym == "Escape":
                self.close()
            return None
        key = self.capturing
        if event.keysym == "Escape":
            self.capturing = None
            self._show_combo(key)
            return "break"
        combo = hotkey_combo_from_tk(event.keysym, event.state)
        if combo is not None:
            self.hotkeys[key] = combo
            self.capturing = None
            self._show_combo(key)
        return "break"

    def restore_defaults(self):
        self.capturing = None
        self.theme.set("auto")
        self.pin_icon.set("pin")
        self.mru.set(10)
        self.status_timeout.set(5)
        self.multiselect.set(True)
        self.inline.set("16")
        self.strip.set(True)
        self.details.set(False)
        self.notifications.set(True)
        for _, key, default in HOTKEY_ROWS:
            self.hotkeys[key] = default
            self._show_combo(key)

    def values(self):
        def number(var, default, lo, hi):
            try:
                return min(hi, max(lo, int(var.get())))
            except Exception:
                return default
        values = {
            "theme": self.theme.get() or "auto",
            "pin_icon": self.pin_icon.get() or "pin",
            "mru_limit": number(self.mru, 10, 1, 100),
            "status_timeout_secs": number(self.status_timeout, 5, 1, 60),
            "enable_multiselect": bool(self.multiselect.get()),
            "max_inline_clip_mb": normalize_inline_size(self.inline.get()),
            "strip_rich_text_in_terminals": bool(self.strip.get()),
            "show_history_details_pane": bool(self.details.get()),
            "enable_desktop_notifications": bool(self.notifications.get()),
        }
        values.update(self.hotkeys)
        return values

    def save(self):
        if save_app_preferences(self.values()):
            self.result = True
            spawn_detached([self.binary, "config", "--register-hotkeys", "--force"])
            send_desktop_notification("QuillFern", "Preferences & hotkeys saved")
        else:
            send_desktop_notification("QuillFern", "Could not save preferences")
        self.close()


def run_tk_preferences_dialog(binary_path, target_mesh, parent=None):
    return TkPreferencesWindow(binary_path, target_mesh, parent).run()
