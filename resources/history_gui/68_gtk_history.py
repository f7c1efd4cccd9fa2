

# ---------------------------------------------------------------------------
# History window
# ---------------------------------------------------------------------------

# Columns of the clip list.
(H_INDEX, H_PREVIEW, H_CREATED, H_SIZE, H_PIN, H_TIMESTAMP, H_BYTES, H_PINNED, H_PEER, H_CLIP_ID,
 H_ICON) = range(11)
H_COLUMNS = list(range(11))
# Changes of more rows than this go to the list model with the sorter off.
BULK_ROWS = 200
PAYLOAD_CACHE_SIZE = 24
KIND_ICONS = {"image": "image-x-generic", "files": "folder-documents-symbolic", "rich_text": "text-html",
              "code": "text-x-script", "binary": "application-x-executable",
              "remote_stub": "network-transmit-receive-symbolic"}


def history_count_line(total, pinned, visible, mesh, loading):
    note = " (loading remaining history...)" if loading else ""
    if visible < total:
        return (f"Showing {visible} of {total} clips ({pinned} pinned) in '{mesh}'{note} — "
                "Double-click to copy")
    return f"{total} clips ({pinned} pinned) in '{mesh}'{note} — Double-click to copy"


def history_mesh_names(binary, timeout=5):
    names = mesh_names_from_meshes_file()
    if len(names) <= 1:
        listed = run_json_list(binary, None, ["mesh", "list", "--json"], timeout)
        if listed:
            from_command = [m["name"] for m in listed if isinstance(m, dict) and isinstance(m.get("name"), str)]
            if from_command:
                names = from_command
    rest = sorted({n for n in names if n != "default"})
    return ["default"] + rest


def history_row(item, position, roster):
    local, active_ids, revoked = roster
    pinned = item.get("is_pinned") is True
    peer = resolve_canonical_origin_peer_id_py(history_item_origin(item), local_peer_id=local,
                                               active_remote_ids=active_ids, revoked_lower=revoked)
    clip_id = item.get("clip_id")
    return [item_index(item, position), str(item.get("preview") or ""), format_age(item.get("timestamp_ms")),
            format_size(item.get("payload_size_bytes")), "📌" if pinned else "○", item_int(item, "timestamp_ms"),
            item_int(item, "payload_size_bytes"), 1 if pinned else 0, peer,
            clip_id if isinstance(clip_id, str) else "", row_icon_for_item(item)]


def _store_values(row):
    """A row for insert_with_valuesv, which does not widen Python ints: the
    64-bit columns go as typed values."""
    values = list(row)
    for col in (H_TIMESTAMP, H_BYTES):
        values[col] = GObject.Value(GObject.TYPE_INT64, values[col])
    return values


def _roster_parts(mesh, binary=None):
    local, active, revoked = _load_mesh_peer_registry_py(mesh, binary)
    return local, list(active.keys()), revoked


class GtkHistoryWindow(Gtk.ApplicationWindow):
    def __init__(self, application, binary_path, mesh="default", status_timeout=5, initial_clips=None):
        super().__init__(application=application, title="")
        self.binary = binary_path
        self.mesh = mesh or "default"
        self.status_timeout = max(1, _as_int(status_timeout, 5))
        self.initial_clips = initial_clips
        self.items = []
        self.generation = 0
        self.details_request = 0
        self.payload_cache = {}
        self.mesh_names = []
        self.roster = ("local", [], set())
        self.loading = False
        self._status_timer = None
        self._rebuilding_meshes = False
        self._rebuilding_peers = False
        self._closed = False
        self.target_window = None
        res = run_command(["xdotool", "getactivewindow"], 1)
        if res.ok and res.stdout_text():
            self.target_window = res.stdout_text()
        self._retitle()
        gtk_attach_geometry(self, "history")
        apply_window_icon(self)
        prefs = load_app_preferences()
        self.details_shown = pref_bool(prefs, "show_history_details_pane", False)
        self._build(prefs)
        self.load_mesh_list()
        self.index_mtime = vault_index_mtime(self.mesh)
        self._watch_timer = GLib.timeout_add(2000, self._watch)
        self.connect("key-press-event", self._on_key)
        self.connect("delete-event", lambda *_: self._on_close_request())
        self.connect("destroy", lambda *_: self._stop_timers())
        self.reload_clips(focus_first=True, force_sync=True, silent_sync=True)

    # -- layout ------------------------------------------------------------
    def _retitle(self):
        self.set_title(f"QuillFern History — Mesh: {self.mesh}")

    def _build(self, prefs):
        outer = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=8)
        outer.set_border_width(10)
        self.add(outer)

        top = Gtk.Box(orientation=Gtk.Orientation.HORIZONTAL, spacing=8)
        icon = header_image(28)
        if icon is not None:
            icon.set_tooltip_text("QuillFern — Sovereign Encrypted Clipboard Mesh")
            top.pack_start(icon, False, False, 0)
        self.search = Gtk.SearchEntry()
        self.search.set_placeholder_text("Filter clips by text, # or peer...")
        self.search.connect("changed", lambda *_: self._refilter())
        top.pack_start(self.search, True, True, 0)
        self.mesh_combo = Gtk.ComboBoxText()
        self.mesh_combo.connect("changed", self._on_mesh_chosen)
        top.pack_start(self.mesh_combo, False, False, 0)
        self.peer_combo = Gtk.ComboBoxText()
        self.peer_combo.set_size_request(175, -1)
        self.peer_combo.append("all", "All Peers")
        self.peer_combo.set_active_id("all")
        self.peer_combo.connect("changed", lambda *_: None if self._rebuilding_peers else self._refilter())
        top.pack_start(self.peer_combo, False, False, 0)
        for label, tip, handler in (
                ("🌐 _Status", "Open Mesh Network Status & Peer Roster (Alt+S)", self.open_status),
                ("⚙ P_references", "Open QuillFern Preferences (Alt+R)", self.open_preferences)):
            b = gtk_button(label, tooltip=tip)
            b.connect("clicked", lambda *_a, h=handler: h())
            top.pack_start(b, False, False, 0)
        self.details_toggle = Gtk.ToggleButton.new_with_mnemonic("◧ _Details")
        self.details_toggle.set_tooltip_text("Toggle right-hand clip detail side-panel (F3)")
        self.details_toggle.set_active(self.details_shown)
        self.details_toggle.connect("toggled", self._on_details_toggled)
        top.pack_start(self.details_toggle, False, False, 0)
        refresh = gtk_button("↻ _Refresh",
                             tooltip="Refresh clipboard history and synchronize with mesh peers (F5 / Ctrl+R)")
        refresh.connect("clicked", lambda *_: self.reload_clips(focus_first=True, force_sync=True))
        top.pack_start(refresh, False, False, 0)
        outer.pack_start(top, False, False, 0)

        self.paned = Gtk.Paned(orientation=Gtk.Orientation.HORIZONTAL)
        self.paned.set_wide_handle(True)
        self.store = Gtk.ListStore(int, str, str, str, str, GObject.TYPE_INT64, GObject.TYPE_INT64, int, str, str,
                                   str)
        self._quiet_selection = False
        self._filter_by = ("all", "")
        self.tree = Gtk.TreeView()
        self._add_columns()
        self._make_views(H_INDEX, Gtk.SortType.ASCENDING)
        self.selection = self.tree.get_selection()
        self._apply_selection_mode(prefs)
        self.selection.connect("changed", lambda *_: None if self._quiet_selection else self.on_selection_changed())
        self.tree.connect("row-activated", lambda *_: self.paste_selected())
        self.tree.connect("button-press-event", self._on_tree_button)
        list_scroll = Gtk.ScrolledWindow()
        list_scroll.set_shadow_type(Gtk.ShadowType.IN)
        list_scroll.set_size_request(340, -1)
        list_scroll.add(self.tree)
        self.list_scroll = list_scroll
        self.paned.pack1(list_scroll, True, False)
        self.details_frame = self._build_details()
        self.paned.pack2(self.details_frame, False, False)
        pos = pref_int(prefs, "history_details_splitter_pos", 520)
        self.splitter_pos = min(720, max(340, pos))
        self.paned.set_position(self.splitter_pos)
        self.paned.connect("button-release-event", self._on_paned_release)
        outer.pack_start(self.paned, True, True, 0)

        bottom = Gtk.Box(orientation=Gtk.Orientation.HORIZONTAL, spacing=6)
        self.status_label = gtk_label("")
        self.status_label.set_ellipsize(Pango.EllipsizeMode.END)
        bottom.pack_start(self.status_label, True, True, 0)
        self.pin_button = gtk_button("📌 _Pin", tooltip="Pin or unpin selected clip(s) (Alt+P)")
        self.pin_button.connect("clicked", lambda *_: self.toggle_pin())
        self.delete_button = gtk_button("🗑 _Delete", tooltip="Delete selected clip(s) from vault (Delete / Alt+D)")
        self.delete_button.connect("clicked", lambda *_: self.delete_selected())
        clear = gtk_button("🧹 C_lear...", tooltip="Clear clipboard history for active mesh (Alt+L)")
        clear.connect("clicked", lambda *_: self.open_clear())
        self.copy_button = gtk_button("📋 _Copy", tooltip="Copy selected clip(s) to clipboard (Enter / Alt+C)")
        self.copy_button.connect("clicked", lambda *_: self.copy_selected())
        close = gtk_button("✕ Cl_ose", tooltip="Close window (Esc / Alt+O)")
        close.get_style_context().add_class("suggested-action")
        close.connect("clicked", lambda *_: self.close_window())
        for b in (self.pin_button, self.delete_button, clear, self.copy_button, close):
            bottom.pack_start(b, False, False, 0)
        outer.pack_start(bottom, False, False, 0)
        outer.show_all()
        self.details_frame.set_visible(self.details_shown)
        self.badge_row.hide()
        self.image_area.hide()
        self.zoom_button.hide()
        self.on_selection_changed()

    def _add_columns(self):
        def column(title, col, min_width, sort_col, xalign=0.0, expand=False, resizable=True):
            renderer = Gtk.CellRendererText(xpad=6, ypad=4, xalign=xalign)
            c = Gtk.TreeViewColumn(title)
            c.pack_start(renderer, True)
            c.add_attribute(renderer, "text", col)
            c.set_sizing(Gtk.TreeViewColumnSizing.FIXED)
            c.set_fixed_width(min_width)
            c.set_min_width(min_width)
            c.set_resizable(resizable)
            c.set_expand(expand)
            c.set_sort_column_id(sort_col)
            c.set_alignment(xalign)
            return c, renderer

        self.tree.append_column(column("#", H_INDEX, 50, H_INDEX, 0.5)[0])
        preview = Gtk.TreeViewColumn("Preview")
        icon = Gtk.CellRendererPixbuf(xpad=6, ypad=4)
        icon.set_property("stock-size", Gtk.IconSize.MENU)
        preview.pack_start(icon, False)
        preview.add_attribute(icon, "icon-name", H_ICON)
        text = Gtk.CellRendererText(xpad=6, ypad=4, ellipsize=Pango.EllipsizeMode.END)
        preview.pack_start(text, True)
        preview.add_attribute(text, "text", H_PREVIEW)
        preview.set_sizing(Gtk.TreeViewColumnSizing.FIXED)
        preview.set_fixed_width(260)
        preview.set_min_width(260)
        preview.set_expand(True)
        preview.set_resizable(True)
        preview.set_sort_column_id(H_PREVIEW)
        self.tree.append_column(preview)
        self.tree.append_column(column("Created", H_CREATED, 90, H_TIMESTAMP)[0])
        self.tree.append_column(column("Size", H_SIZE, 80, H_BYTES, 1.0)[0])
        self.pin_column = column("Pin", H_PIN, 55, H_PINNED, 0.5, resizable=False)[0]
        self.tree.append_column(self.pin_column)
        # Rows of one height: a list of thousands of clips is not measured row by row.
        self.tree.set_fixed_height_mode(True)

    def _make_views(self, sort_column, order):
        """The filter and the sorter over the list model, shown in the list."""
        self.filter = self.store.filter_new()
        self.filter.set_visible_func(self._row_visible)
        self.sorted = Gtk.TreeModelSort(model=self.filter)
        self.sorted.set_sort_func(H_PREVIEW, lambda model, a, b, _d: _cmp(
            text_sort_key(model[a][H_PREVIEW]), text_sort_key(model[b][H_PREVIEW])))
        self.sorted.set_sort_column_id(sort_column, order)
        self.tree.set_model(self.sorted)

    def _bulk_change(self, change):
        """Runs `change` on the list model with the filter and the sorter
        taken off, which would otherwise re-sort on every row (minutes for
        10,000 rows). The order, selection and scroll offset stay."""
        sort_column, order = self.sorted.get_sort_column_id()
        if sort_column is None:
            sort_column, order = H_INDEX, Gtk.SortType.ASCENDING
        rows = self.selected_rows()
        selected = [r[2][H_CLIP_ID] for r in rows if r[2][H_CLIP_ID]]
        scroll = self.list_scroll.get_vadjustment().get_value()
        self._quiet_selection = True
        try:
            self.tree.set_model(None)
            self.sorted = self.filter = None
            change()
            self._make_views(sort_column, order)
            positions = self._display_positions(selected)
            if positions:
                self.select_display_rows(positions, positions[0])
        finally:
            self._quiet_selection = False
        self._restore_scroll(scroll)
        self.on_selection_changed()

    def _build_details(self):
        frame = Gtk.Frame(label="Clip Details (F3)")
        frame.set_size_request(240, -1)
        box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=6)
        box.set_margin_top(8)
        box.set_margin_end(8)
        box.set_margin_bottom(6)
        box.set_margin_start(8)
        self.meta_label = gtk_label("", wrap=True, selectable=True)
        self.meta_label.set_text("Select a clip to inspect metadata & preview")
        self.meta_label.set_width_chars(18)
        self.meta_label.set_max_width_chars(28)
        box.pack_start(self.meta_label, False, False, 0)
        self.badge_row = Gtk.Box(orientation=Gtk.Orientation.HORIZONTAL, spacing=6)
        self.badge_icon = Gtk.Image()
        self.badge_row.pack_start(self.badge_icon, False, False, 0)
        self.badge_label = gtk_label("")
        self.badge_label.set_ellipsize(Pango.EllipsizeMode.END)
        self.badge_row.pack_start(self.badge_label, True, True, 0)
        self.zoom_button = gtk_button("🔍 Zoom", tooltip="Inspect full-resolution image preview", mnemonic=False)
        self.zoom_button.connect("clicked", lambda *_: self.show_full_image())
        self.badge_row.pack_end(self.zoom_button, False, False, 0)
        box.pack_start(self.badge_row, False, False, 0)

        self.image_area = Gtk.ScrolledWindow()
        self.image_area.set_shadow_type(Gtk.ShadowType.IN)
        image_box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=4)
        image_box.set_valign(Gtk.Align.CENTER)
        events = Gtk.EventBox()
        self.image = Gtk.Image()
        events.add(self.image)
        events.set_tooltip_text("Click to inspect full-resolution image")
        events.connect("button-press-event", lambda *_: self.show_full_image())
        image_box.pack_start(events, False, False, 0)
        self.caption = gtk_label("", xalign=0.5, wrap=True)
        image_box.pack_start(self.caption, False, False, 0)
        self.image_area.add(image_box)
        self.image_area.connect("size-allocate", self._on_image_area_resized)
        box.pack_start(self.image_area, True, True, 0)

        self.text_scroll = Gtk.ScrolledWindow()
        self.text_view = Gtk.TextView(editable=False, cursor_visible=False, wrap_mode=Gtk.WrapMode.WORD_CHAR)
        for side in ("left", "right", "top", "bottom"):
            self.text_view.set_property(f"{side}-margin", 6)
        self.text_scroll.add(self.text_view)
        box.pack_start(self.text_scroll, True, True, 0)

        buttons = Gtk.Box(orientation=Gtk.Orientation.HORIZONTAL, spacing=6, homogeneous=True)
        self.copy_raw_button = gtk_button("📋 Copy Raw", mnemonic=False,
                                          tooltip="Copy selected clip preserving rich formatting / image bytes (--raw)")
        self.copy_raw_button.connect("clicked", lambda *_: self.copy_selected(plain=False))
        self.copy_plain_button = gtk_button("📄 Copy Plain", mnemonic=False,
                                            tooltip="Copy selected clip as stripped plain text (--plain)")
        self.copy_plain_button.connect("clicked", lambda *_: self.copy_selected(plain=True))
        buttons.pack_start(self.copy_raw_button, True, True, 0)
        buttons.pack_start(self.copy_plain_button, True, True, 0)
        box.pack_start(buttons, False, False, 0)
        frame.add(box)
        self.full_pixbuf = None
        self._scaled_size = None
        self._area_size = (0, 0)
        return frame

    def _apply_selection_mode(self, prefs):
        multi = pref_bool(prefs, "enable_multiselect", True)
        self.selection.set_mode(Gtk.SelectionMode.MULTIPLE if multi else Gtk.SelectionMode.SINGLE)

    # -- rows and selection ------------------------------------------------
    def _row_visible(self, model, it, _data):
        peer, needle = self._filter_by
        if peer == "all" and not needle:
            return True
        row = model[it]
        if peer != "all" and row[H_PEER] != peer:
            return False
        return not needle or (needle in row[H_PREVIEW].lower() or needle in str(row[H_INDEX])
                              or needle in row[H_PEER].lower() or needle in row[H_CLIP_ID].lower())

    def _read_filter(self):
        # Read once per change, not once per row.
        self._filter_by = (self.peer_combo.get_active_id() or "all", self.search.get_text().strip().lower())

    def _refilter(self):
        self._read_filter()
        self.filter.refilter()
        self.write_count_line()

    def _store_iter(self, sorted_path):
        filter_iter = self.sorted.convert_iter_to_child_iter(self.sorted.get_iter(sorted_path))
        return self.filter.convert_iter_to_child_iter(filter_iter)

    def shown_rows(self):
        """The visible rows in display order, as (store iter, row values)."""
        rows = []
        it = self.sorted.get_iter_first()
        while it is not None:
            store_it = self.filter.convert_iter_to_child_iter(self.sorted.convert_iter_to_child_iter(it))
            rows.append((store_it, list(self.store[store_it])))
            it = self.sorted.iter_next(it)
        return rows

    def _display_positions(self, clip_ids):
        """Display positions of the rows holding these clip ids."""
        wanted, found = set(clip_ids), []
        it = self.sorted.get_iter_first() if wanted else None
        pos = 0
        while it is not None and len(found) < len(wanted):
            if self.sorted[it][H_CLIP_ID] in wanted:
                found.append(pos)
            it = self.sorted.iter_next(it)
            pos += 1
        return found

    def selected_rows(self):
        """The selected rows in display order: (display position, store iter, values)."""
        _, paths = self.selection.get_selected_rows()
        out = []
        for path in sorted(paths, key=lambda p: p.get_indices()[0]):
            store_it = self._store_iter(path)
            out.append((path.get_indices()[0], store_it, list(self.store[store_it])))
        return out

    def _find_item(self, row):
        clip_id, index = row[H_CLIP_ID], row[H_INDEX]
        for item in self.items:
            if clip_id and item.get("clip_id") == clip_id:
                return item
        for item in self.items:
            if not clip_id and item_index(item) == index:
                return item
        return {}

    def select_display_rows(self, positions, cursor=None):
        self.selection.unselect_all()
        for pos in positions:
            self.selection.select_path(Gtk.TreePath.new_from_indices([pos]))
        if cursor is not None:
            path = Gtk.TreePath.new_from_indices([cursor])
            self.tree.set_cursor(path, None, False)
            for pos in positions:
                self.selection.select_path(Gtk.TreePath.new_from_indices([pos]))
            self.tree.scroll_to_cell(path, None, False, 0, 0)

    def on_selection_changed(self):
        rows = self.selected_rows()
        n = len(rows)
        for b in (self.pin_button, self.delete_button, self.copy_button):
            b.set_sensitive(n > 0)
        if n == 0:
            self.pin_button.set_label("📌 _Pin")
            self.delete_button.set_label("🗑 _Delete")
            self.copy_button.set_label("📋 _Copy")
        elif n == 1:
            self.pin_button.set_label("📍 _Unpin" if rows[0][2][H_PINNED] else "📌 _Pin")
            self.delete_button.set_label("🗑 _Delete")
            self.copy_button.set_label("📋 _Copy")
        else:
            all_pinned = all(r[2][H_PINNED] for r in rows)
            self.pin_button.set_label(f"📍 _Unpin ({n})" if all_pinned else f"📌 _Pin ({n})")
            self.delete_button.set_label(f"🗑 _Delete ({n})")
            self.copy_button.set_label(f"📋 _Copy ({n})")
        self.update_details()

    # -- status line -------------------------------------------------------
    def write_count_line(self):
        self._cancel_status_timer()
        total = len(self.store)
        pinned = sum(1 for i in self.items if i.get("is_pinned") is True)
        visible = len(self.sorted)
        self.status_label.set_text(history_count_line(total, pinned, visible, self.mesh, self.loading))

    def _cancel_status_timer(self):
        if self._status_timer is not None:
            GLib.source_remove(self._status_timer)
            self._status_timer = None

    def show_status(self, message, timeout=None):
        self._cancel_status_timer()
        self.status_label.set_text(message)

        def restore():
            self._status_timer = None
            self.write_count_line()
            return False
        self._status_timer = GLib.timeout_add(int((timeout or self.status_timeout) * 1000), restore)

    # -- meshes and peers --------------------------------------------------
    def load_mesh_list(self):
        names = history_mesh_names(self.binary)
        if names != self.mesh_names:
            self.mesh_names = names
            self._rebuilding_meshes = True
            try:
                self.mesh_combo.remove_all()
                for name in names:
                    self.mesh_combo.append(name, f"🌐 {name}")
            finally:
                self._rebuilding_meshes = False
            if self.mesh not in names:
                self.mesh = "default"
                self._retitle()
        if self.mesh_combo.get_active_id() != self.mesh:
            self._rebuilding_meshes = True
            try:
                self.mesh_combo.set_active_id(self.mesh)
            finally:
                self._rebuilding_meshes = False

    def _rebuild_peer_chooser(self, roster):
        ids = [roster[0]] + list(roster[1])
        current = [row[0] for row in self.peer_combo.get_model()][1:]
        if ids == current:
            return
        chosen = self.peer_combo.get_active_id() or "all"
        self._rebuilding_peers = True
        try:
            self.peer_combo.remove_all()
            self.peer_combo.append("all", "All Peers")
            for pid in ids:
                self.peer_combo.append(pid, pid)
            self.peer_combo.set_active_id(chosen if chosen in ids else "all")
        finally:
            self._rebuilding_peers = False
        self._read_filter()
        self.filter.refilter()

    def _adopt_mesh(self, name):
        self.mesh = name
        self._retitle()
        self.peer_combo.set_active_id("all")
        self.search.set_text("")

    def _on_mesh_chosen(self, combo):
        if self._rebuilding_meshes:
            return
        name = combo.get_active_id()
        if not name or name == self.mesh:
            return
        self._adopt_mesh(name)
        res = run_command([self.binary, "mesh", "switch", name], 5)
        if not res.ok:
            print(f"Failed to switch active mesh: {res.error or res.stderr_text() or res.returncode}", file=sys.stderr)
        self.reload_clips(focus_first=True)
        self.show_status(f"✓ Switched active mesh to '{self.mesh}'")

    def switch_to_mesh(self, name):
        self.load_mesh_list()
        if name == self.mesh:
            return
        self._adopt_mesh(name)
        self._rebuilding_meshes = True
        try:
            self.mesh_combo.set_active_id(name)
        finally:
            self._rebuilding_meshes = False
        res = run_command([self.binary, "mesh", "switch", name], 5)
        if not res.ok:
            print(f"Failed to switch active mesh: {res.error or res.stderr_text() or res.returncode}", file=sys.stderr)
        self.reload_clips(focus_first=True)
        self.show_status(f"✓ Switched active mesh to '{self.mesh}'")

    # -- loading -----------------------------------------------------------
    def reload_clips(self, focus_first=False, force_sync=False, silent_sync=False):
        self.load_mesh_list()
        self.index_mtime = vault_index_mtime(self.mesh)
        vadj = self.list_scroll.get_vadjustment()
        scroll = vadj.get_value()
        self.generation += 1
        generation = self.generation
        selected_ids, first_pos = [], None
        if not focus_first:
            rows = self.selected_rows()
            selected_ids = [r[2][H_CLIP_ID] for r in rows if r[2][H_CLIP_ID]]
            first_pos = rows[0][0] if rows else None
        page = mru_page_size()
        try:
            roster = _roster_parts(self.mesh, self.binary)
            if self.initial_clips is not None:
                items = parse_json_list(self.initial_clips) or []
                self.initial_clips = None
            else:
                items, error = fetch_history_page(self.binary, self.mesh, limit=page, timeout=5)
                if items is None:
                    raise RuntimeError(error)
            items = [i for i in items if isinstance(i, dict)]
            rows = [history_row(item, pos, roster) for pos, item in enumerate(items, 1)]
        except Exception as e:
            self.show_status(f"Error loading clips: {e}")
            return
        self.roster = roster
        self.items = items
        self._update_store(rows)
        self._rebuild_peer_chooser(roster)
        self.loading = True
        self.write_count_line()
        if len(self.sorted):
            self.selection.unselect_all()
            wanted = self._display_positions(selected_ids)
            if wanted:
                self.select_display_rows(wanted, wanted[0])
            else:
                target = 0 if focus_first or first_pos is None else min(first_pos, len(self.sorted) - 1)
                self.select_display_rows([target], target)
            if focus_first:
                self.tree.grab_focus()
                GLib.idle_add(lambda: self.tree.grab_focus() and False)
            else:
                self._restore_scroll(scroll)
        else:
            self.on_selection_changed()
        if force_sync and not silent_sync:
            self.show_status(f"↻ Synchronizing '{self.mesh}' with mesh peers (LAN & Bluetooth)...", 6)
        mesh = self.mesh
        threading.Thread(target=self._load_rest, args=(mesh, page, generation, force_sync, silent_sync),
                         daemon=True).start()

    def _restore_scroll(self, value):
        vadj = self.list_scroll.get_vadjustment()

        def apply():
            vadj.set_value(min(value, max(0, vadj.get_upper() - vadj.get_page_size())))
            return False
        apply()
        GLib.idle_add(apply)

    def _update_store(self, rows):
        def change():
            it = self.store.get_iter_first()
            for row in rows:
                if it is not None:
                    current = self.store[it]
                    for col, value in enumerate(row):
                        if current[col] != value:
                            self.store.set_value(it, col, value)
                    it = self.store.iter_next(it)
                else:
                    self.store.insert_with_valuesv(-1, H_COLUMNS, _store_values(row))
            while it is not None:
                if not self.store.remove(it):
                    break
        if abs(len(self.store) - len(rows)) > BULK_ROWS:
            self._bulk_change(change)
        else:
            change()

    def _load_rest(self, mesh, page, generation, sync, silent):
        items, _error = fetch_history_page(self.binary, mesh, offset=page, timeout=10)
        GLib.idle_add(self._append_rest, mesh, generation, items if items else None)
        if not sync:
            return
        res = run_mesh_command(self.binary, mesh, ["sync", "--json"], 6)
        data = parse_json_object(res.stdout) if res.ok else None
        if data is None:
            GLib.idle_add(self._sync_failed, mesh, silent)
            return
        GLib.idle_add(self._sync_done, mesh, pref_int(data, "total_synced_clips", 0), silent)

    def _append_rest(self, mesh, generation, items):
        if self._closed or generation != self.generation or mesh != self.mesh:
            return False
        if items:
            roster = _roster_parts(mesh)
            loaded = {i.get("clip_id") for i in self.items if i.get("clip_id")}
            rows = []
            for item in items:
                if not isinstance(item, dict):
                    continue
                cid = item.get("clip_id")
                if cid and cid in loaded:
                    continue
                if "index" not in item:
                    item = dict(item, index=len(self.items) + 1)
                self.items.append(item)
                loaded.add(cid)
                rows.append(history_row(item, len(self.items), roster))

            def change():
                for row in rows:
                    self.store.insert_with_valuesv(-1, H_COLUMNS, _store_values(row))
            if len(rows) > BULK_ROWS:
                self._bulk_change(change)
            else:
                change()
        self.loading = False
        self.write_count_line()
        return False

    def _sync_done(self, mesh, synced, silent):
        if self._closed or mesh != self.mesh:
            return False
        mtime = vault_index_mtime(self.mesh)
        if synced > 0 or mtime != self.index_mtime:
            self.index_mtime = mtime
            self.reload_clips()
            if synced > 0:
                self.show_status(f"✓ Synchronized +{synced} clip{plural_s(synced)} from mesh peers")
        elif not silent:
            self.show_status(f"✓ Vault '{self.mesh}' is synchronized with mesh peers")
        return False

    def _sync_failed(self, mesh, silent):
        if not self._closed and mesh == self.mesh and not silent:
            self.write_count_line()
        return False

    def _watch(self):
        if self._closed:
            return False
        try:
            active = read_active_mesh()
            if active != self.mesh:
                self._adopt_mesh(active)
                self.load_mesh_list()
                self.reload_clips(focus_first=True)
                return True
            mtime = vault_index_mtime(self.mesh)
            if mtime > 0 and mtime != self.index_mtime:
                self.index_mtime = mtime
                self.reload_clips()
        except Exception:
            pass
        return True

    # -- actions -----------------------------------------------------------
    def copy_selected(self, plain=False):
        rows = self.selected_rows()
        if not rows:
            return
        try:
            if len(rows) == 1:
                self._copy_one(rows[0][2], plain)
                return
            texts = []
            for _pos, _it, row in rows:
                res = run_mesh_command(self.binary, self.mesh, ["paste", row[H_INDEX]], 5, NO_INJECT)
                if res.ok:
                    texts.append(res.stdout.decode("utf-8", "replace"))
            if texts:
                gtk_copy_text("\n".join(texts))
                self.show_status(f"✓ Copied {len(texts)} clips to clipboard!")
            else:
                self.show_status("Failed to copy clips")
        except Exception as e:
            self.show_status(f"Error copying clip: {e}")

    def _copy_one(self, row, plain):
        n = row[H_INDEX]
        tags = extract_mime_metadata_tags(item_mimes(self._find_item(row)))
        primary = tags["primary_mime"] or "text/plain"
        res = run_mesh_command(self.binary, self.mesh, ["paste", "--plain" if plain else "--raw", n], 15, NO_KEYSTROKE)
        if res.error is not None:
            raise RuntimeError(res.error)
        if res.returncode != 0:
            self.show_status(res.stderr_text() or f"Failed to copy clip #{n}")
            return
        if not plain and (primary in FILE_LIST_MIMES or not primary.startswith(("text/", "image/"))):
            self.show_status(f"✓ Copied file clip #{n} to clipboard!")
        elif not plain and primary.startswith("image/"):
            self.show_status(f"✓ Copied image clip #{n} ({primary}) to clipboard!")
        else:
            gtk_copy_text(res.stdout.decode("utf-8", "replace"))
            self.show_status(f"✓ Copied clip #{n}{' (plain text)' if plain else ''} to clipboard!")

    def paste_selected(self):
        rows = self.selected_rows()
        if not rows:
            return
        argv = mesh_argv(self.binary, self.mesh, "paste", rows[0][2][H_INDEX])
        if self.target_window:
            argv += ["--target-window", self.target_window]
        spawn_detached(argv)
        self.close_window()

    def toggle_pin(self, rows=None):
        rows = self.selected_rows() if rows is None else rows
        if not rows:
            return
        unpin = all(r[2][H_PINNED] for r in rows)
        action = "unpin" if unpin else "pin"
        done = []
        for _pos, _it, row in rows:
            res = run_mesh_command(self.binary, self.mesh, [action, row[H_INDEX]], 5)
            if res.ok:
                done.append(row)
        if done:
            # The window made this change itself: the watch has nothing to reload.
            self.index_mtime = vault_index_mtime(self.mesh)
            keys = {(r[H_CLIP_ID] or None, r[H_INDEX]) for r in done}
            for r in self.store:
                if (r[H_CLIP_ID] or None, r[H_INDEX]) in keys:
                    r[H_PINNED] = 0 if unpin else 1
                    r[H_PIN] = "○" if unpin else "📌"
            for item in self.items:
                if (item.get("clip_id") or None, item_index(item)) in keys:
                    item["is_pinned"] = not unpin
            self.write_count_line()
            self.on_selection_changed()
        else:
            self.reload_clips()
        if len(done) == 1:
            self.show_status(f"✓ Successfully {action}ned clip #{done[0][H_INDEX]}")
        elif done:
            self.show_status(f"✓ Successfully {action}ned {len(done)} clips")
        else:
            self.show_status(f"Failed to {action} selected clips")

    def delete_selected(self):
        rows = self.selected_rows()
        if not rows:
            return
        ids = [r[2][H_CLIP_ID] for r in rows if r[2][H_CLIP_ID]]
        targets = ids if ids else [str(r[2][H_INDEX]) for r in rows]
        first_pos = min(r[0] for r in rows)
        scroll = self.list_scroll.get_vadjustment().get_value()
        refs = [Gtk.TreeRowReference.new(self.store, self.store.get_path(r[1])) for r in rows]
        deleted = [r[2] for r in rows]
        try:
            res = run_mesh_command(self.binary, self.mesh, ["delete", *targets], 10)
            if not res.ok:
                for t in targets:
                    run_mesh_command(self.binary, self.mesh, ["delete", t], 5)
        except Exception as e:
            self.show_status(f"Error during deletion: {e}")
            return
        self.index_mtime = vault_index_mtime(self.mesh)
        for ref in refs:
            if ref.valid():
                self.store.remove(self.store.get_iter(ref.get_path()))
        for n, r in enumerate(self.store, 1):
            if r[H_INDEX] != n:
                r[H_INDEX] = n
        gone_ids = {r[H_CLIP_ID] for r in deleted if r[H_CLIP_ID]}
        gone_idx = {r[H_INDEX] for r in deleted if not r[H_CLIP_ID]}
        self.items = [i for i in self.items
                      if not ((i.get("clip_id") and i.get("clip_id") in gone_ids)
                              or (not i.get("clip_id") and item_index(i) in gone_idx))]
        for n, item in enumerate(self.items, 1):
            item["index"] = n
        self.write_count_line()
        roster = _roster_parts(self.mesh)
        self._rebuild_peer_chooser(roster)
        if len(self.sorted):
            target = min(first_pos, len(self.sorted) - 1)
            self.select_display_rows([target], target)
        self.tree.grab_focus()
        self._restore_scroll(scroll)
        GLib.timeout_add(50, lambda: self._restore_scroll(scroll) and False)
        if len(deleted) == 1:
            self.show_status(f"✓ Deleted clip #{deleted[0][H_INDEX]}")
        else:
            self.show_status(f"✓ Deleted {len(deleted)} clips")

    def open_clear(self):
        if run_clear_dialog(self.binary, self.mesh, self):
            self.reload_clips(focus_first=True)
            self.show_status(f"✓ Cleared history in mesh '{self.mesh}'")

    def open_status(self):
        run_status_dialog(self.binary, self.mesh, self)
        active = read_active_mesh()
        if active != self.mesh:
            self.mesh = active
            self._retitle()
        self.load_mesh_list()
        self.reload_clips()

    def open_preferences(self):
        if not run_preferences_dialog(self.binary, self.mesh, self):
            return
        prefs = load_app_preferences()
        self.status_timeout = status_timeout_from_prefs(prefs)
        self._apply_selection_mode(prefs)
        self.details_toggle.set_active(pref_bool(prefs, "show_history_details_pane", False))
        self.on_selection_changed()
        self.show_status("✓ Preferences saved")

    def toggle_details(self):
        self.details_toggle.set_active(not self.details_toggle.get_active())

    def _on_details_toggled(self, toggle):
        shown = toggle.get_active()
        if shown == self.details_shown:
            return
        self.details_shown = shown
        self.details_frame.set_visible(shown)
        save_app_preferences({"show_history_details_pane": shown})
        if shown:
            self.update_details()

    def _on_paned_release(self, *_):
        if self.details_shown:
            pos = self.paned.get_position()
            if pos >= 240 and pos != self.splitter_pos:
                self.splitter_pos = pos
                save_app_preferences({"history_details_splitter_pos": pos})
        return False

    def close_window(self):
        if self._closed:
            return
        save_gtk_window_geometry(self)
        self._stop_timers()
        self.destroy()

    def _on_close_request(self):
        self.close_window()
        return True

    def _stop_timers(self):
        self._closed = True
        self._cancel_status_timer()
        if self._watch_timer is not None:
            GLib.source_remove(self._watch_timer)
            self._watch_timer = None

    # -- details pane ------------------------------------------------------
    def update_details(self):
        if not self.details_shown:
            return
        self.details_request += 1
        request = self.details_request
        rows = self.selected_rows()
        if not rows:
            self.meta_label.set_text("Select a clip to inspect metadata & preview")
            self.badge_row.hide()
            self.image_area.hide()
            self.caption.hide()
            self.text_scroll.show()
            self.text_view.get_buffer().set_text("")
            self.copy_raw_button.set_sensitive(False)
            self.copy_plain_button.set_sensitive(False)
            return
        row = rows[0][2]
        item = self._find_item(row)
        mimes = item_mimes(item) or ["text/plain"]
        size = item_int(item, "payload_size_bytes")
        fallback = item.get("preview") or row[H_PREVIEW]
        local_files_ok = origin_is_local(item)
        self._write_meta(row, item, mimes, None)
        self.copy_raw_button.set_sensitive(True)
        self.copy_plain_button.set_sensitive(True)
        key = f"{self.mesh}:{row[H_CLIP_ID] or row[H_INDEX]}"
        if key in self.payload_cache:
            model = build_mime_preview_model(self.payload_cache[key], mimes, fallback, size, local_files_ok)
            self._write_meta(row, item, mimes, model)
            self._show_model(model)
            return
        model = build_mime_preview_model(None, mimes, fallback, size, local_files_ok)
        if model["kind"] == "image":
            model["badge"] += " (Loading preview...)"
        self._write_meta(row, item, mimes, model)
        self._show_model(model)
        selector = row[H_CLIP_ID] or row[H_INDEX]
        mesh = self.mesh

        def work():
            raw = fetch_clip_raw_bytes(self.binary, mesh, selector, 4)
            full = build_mime_preview_model(raw if raw else None, mimes, fallback, size, local_files_ok)
            GLib.idle_add(done, raw, full)

        def done(raw, full):
            if len(self.payload_cache) >= PAYLOAD_CACHE_SIZE and key not in self.payload_cache:
                self.payload_cache.pop(next(iter(self.payload_cache)))
            self.payload_cache[key] = raw
            if request == self.details_request and not self._closed:
                self._write_meta(row, item, mimes, full)
                self._show_model(full)
            return False

        threading.Thread(target=work, daemon=True).start()

    def _write_meta(self, row, item, mimes, model):
        tags = extract_mime_metadata_tags(mimes)
        types = model["clean_mimes"] if model else tags["clean_mimes"]
        dims = tags["dims"] or (model["dims"] if model else "")
        filename = tags["filename"] or (model["filename"] if model else "")
        e = markup_escape
        lines = [f"<b>Clip #{row[H_INDEX]}</b> ({'Pinned 📌' if row[H_PINNED] else 'Unpinned'})",
                 f"<small><b>Size:</b> {e(format_size(row[H_BYTES]))}   <b>Age:</b> {e(row[H_CREATED])}\n"
                 f"<b>Origin:</b> {e(row[H_PEER])}\n<b>MIME:</b> {e(', '.join(types))}"]
        if dims:
            lines[-1] += f"\n<b>Dimensions:</b> {e(dims.replace('×', ' × '))} px"
        if filename:
            lines[-1] += f"\n<b>File:</b> {e(filename)}"
        lines[-1] += "</small>"
        self.meta_label.set_markup("\n".join(lines))

    def _show_model(self, model):
        self.badge_icon.set_from_icon_name(KIND_ICONS.get(model["kind"], "text-x-generic"), Gtk.IconSize.MENU)
        self.badge_label.set_markup(f"<small><b>{markup_escape(model['badge'])}</b></small>")
        self.badge_row.show()
        pixbuf = decode_pixbuf_from_bytes(model["image_bytes"]) if model["is_image"] else None
        if pixbuf is not None:
            self.full_pixbuf = pixbuf
            self._scaled_size = None
            self._scale_image()
            parts = [f"{pixbuf.get_width()} × {pixbuf.get_height()} px"]
            if model["filename"]:
                parts.append(model["filename"])
            parts.append(format_size(len(model["image_bytes"])))
            self.caption.set_markup(f'<small><span alpha="80%">{markup_escape("  •  ".join(parts))}'
                                    " (click to zoom)</span></small>")
            self.image_area.show()
            self.caption.show()
            self.zoom_button.show()
            self.text_scroll.hide()
            return
        self.full_pixbuf = None
        self.image_area.hide()
        self.caption.hide()
        self.zoom_button.hide()
        self.text_scroll.show()
        buf = self.text_view.get_buffer()
        buf.set_text(model["text_preview"])
        self.text_view.set_monospace(bool(model["monospace"]))

    def _scale_image(self):
        if self.full_pixbuf is None:
            return
        alloc = self.image_area.get_allocation()
        aw, ah = alloc.width, alloc.height
        if aw <= 40 or ah <= 40:
            aw, ah = 280, 240
        avail_w, avail_h = max(180, aw - 20), max(160, ah - 20)
        w, h = self.full_pixbuf.get_width(), self.full_pixbuf.get_height()
        scale = min(1.0, avail_w / w, avail_h / h)
        target = (max(1, round(w * scale)), max(1, round(h * scale)))
        if target == self._scaled_size:
            return
        self._scaled_size = target
        if scale < 0.999:
            self.image.set_from_pixbuf(self.full_pixbuf.scale_simple(target[0], target[1],
                                                                     GdkPixbuf.InterpType.BILINEAR))
        else:
            self.image.set_from_pixbuf(self.full_pixbuf)

    def _on_image_area_resized(self, _widget, alloc):
        old_w, old_h = self._area_size
        if abs(alloc.width - old_w) > 4 or abs(alloc.height - old_h) > 4:
            self._area_size = (alloc.width, alloc.height)
            GLib.idle_add(lambda: self._scale_image() and False)

    def show_full_image(self):
        if self.full_pixbuf is None:
            return
        w, h = self.full_pixbuf.get_width(), self.full_pixbuf.get_height()
        sw, sh = 1280, 800
        try:
            display = Gdk.Display.get_default()
            geo = display.get_monitor_at_window(self.get_window()).get_geometry()
            sw, sh = geo.width, geo.height
        except Exception:
            pass
        max_w, max_h = int(sw * 0.82), int(sh * 0.82)
        dialog = Gtk.Dialog(title=f"QuillFern Image Preview ({w} × {h} px)", transient_for=self, modal=True)
        dialog.add_button("_Copy Image", 1)
        dialog.add_button("_Close", Gtk.ResponseType.CLOSE)
        dialog.set_default_size(min(max_w, max(420, w + 48)), min(max_h, max(340, h + 96)))
        scale = min(1.0, (max_w - 64) / w, (max_h - 120) / h)
        pixbuf = self.full_pixbuf
        if scale < 1.0:
            pixbuf = pixbuf.scale_simple(max(1, int(w * scale)), max(1, int(h * scale)), GdkPixbuf.InterpType.BILINEAR)
        scroll = Gtk.ScrolledWindow()
        scroll.add(Gtk.Image.new_from_pixbuf(pixbuf))
        dialog.get_content_area().pack_start(scroll, True, True, 0)
        dialog.show_all()
        while dialog.run() == 1:
            self.copy_selected(plain=False)
        dialog.destroy()

    # -- events ------------------------------------------------------------
    def _on_tree_button(self, tree, event):
        if event.type != Gdk.EventType.BUTTON_PRESS:
            return False
        hit = tree.get_path_at_pos(int(event.x), int(event.y))
        if event.button == 1 and hit is not None and hit[1] is self.pin_column:
            store_it = self._store_iter(hit[0])
            self.toggle_pin([(hit[0].get_indices()[0], store_it, list(self.store[store_it]))])
            return True
        if event.button == 3 and hit is not None:
            if not self.selection.path_is_selected(hit[0]):
                self.selection.unselect_all()
                self.selection.select_path(hit[0])
            self._context_menu(event)
            return True
        return False

    def _context_menu(self, event):
        rows = self.selected_rows()
        n = len(rows)
        if n == 1:
            entries = (("📋 Copy to Clipboard", self.copy_selected),
                       ("📍 Unpin" if rows[0][2][H_PINNED] else "📌 Pin", self.toggle_pin),
                       ("🗑 Delete", self.delete_selected))
        else:
            all_pinned = all(r[2][H_PINNED] for r in rows)
            entries = ((f"📋 Copy Selected ({n})", self.copy_selected),
                       (f"📍 Unpin Selected ({n})" if all_pinned else f"📌 Pin Selected ({n})", self.toggle_pin),
                       (f"🗑 Delete Selected ({n})", self.delete_selected))
        menu = Gtk.Menu()
        for label, handler in entries:
            item = Gtk.MenuItem(label=label)
            item.connect("activate", lambda *_a, h=handler: GLib.idle_add(lambda: h() and False))
            menu.append(item)
        menu.show_all()
        menu.attach_to_widget(self.tree, None)
        menu.popup_at_pointer(event)

    def _on_key(self, _window, event):
        key = event.keyval
        state = event.state
        ctrl = bool(state & Gdk.ModifierType.CONTROL_MASK)
        alt = bool(state & Gdk.ModifierType.MOD1_MASK) and not ctrl
        shift = bool(state & Gdk.ModifierType.SHIFT_MASK)
        lower = Gdk.keyval_to_lower(key)
        search_focused = self.search.has_focus()
        if key == Gdk.KEY_Escape or (alt and lower == Gdk.KEY_o):
            self.close_window()
        elif key == Gdk.KEY_F3 or (alt and lower == Gdk.KEY_v):
            self.toggle_details()
        elif ctrl and lower == Gdk.KEY_f:
            self.search.grab_focus()
            self.search.select_region(0, -1)
        elif key == Gdk.KEY_F5 or (ctrl and lower == Gdk.KEY_r):
            self.reload_clips(focus_first=True, force_sync=True)
        elif alt and lower == Gdk.KEY_s:
            self.open_status()
        elif (alt and lower == Gdk.KEY_l) or (ctrl and shift and key == Gdk.KEY_BackSpace):
            self.open_clear()
        elif (alt and lower == Gdk.KEY_p) or (ctrl and not shift and lower == Gdk.KEY_p):
            self.toggle_pin()
        elif alt and lower == Gdk.KEY_c:
            self.copy_selected()
        elif alt and lower == Gdk.KEY_d:
            self.delete_selected()
        elif search_focused:
            return False
        elif key in (Gdk.KEY_Delete, Gdk.KEY_KP_Delete):
            self.delete_selected()
        elif key in (Gdk.KEY_Return, Gdk.KEY_KP_Enter):
            self.copy_selected()
        elif ctrl and lower == Gdk.KEY_a:
            self.selection.select_all()
        elif ctrl or alt or shift or (state & Gdk.ModifierType.MOD1_MASK):
            return False
        elif key == Gdk.KEY_slash:
            self.search.grab_focus()
            self.search.select_region(0, -1)
        elif lower == Gdk.KEY_r:
            self.reload_clips(focus_first=True, force_sync=True)
        elif lower == Gdk.KEY_p:
            self.toggle_pin()
        elif lower == Gdk.KEY_c:
            self.copy_selected()
        elif lower == Gdk.KEY_d or key == Gdk.KEY_BackSpace:
            self.delete_selected()
        elif key == Gdk.KEY_space:
            self.toggle_details()
        else:
            row = digit_row_for_keyval(key)
            if row is None:
                return False
            if row <= len(self.sorted):
                self.select_display_rows([row - 1], row - 1)
                self.paste_selected()
        return True


class HistoryApplication(Gtk.Application):
    """The history window as a single-instance application: a second start
    hands its command line to the running one."""

    def __init__(self, non_unique=False):
        flags = Gio.ApplicationFlags.HANDLES_COMMAND_LINE
        if non_unique:
            flags |= Gio.ApplicationFlags.NON_UNIQUE
        super().__init__(application_id=APPLICATION_ID, flags=flags)
        self.window = None

    def do_command_line(self, command_line):
        args = history_app_parser().parse_known_args(command_line.get_arguments()[1:])[0]
        binary = resolve_quillfern_binary(args.quillfern_bin)
        timeout = max(1, _as_int(args.status_timeout, 5))
        if self.window is None or self.window._closed:
            self.window = GtkHistoryWindow(self, binary, args.mesh, timeout, args.initial_clips)
            if args.target_window:
                self.window.target_window = args.target_window
            self.window.show()
            if len(self.window.sorted):
                self.window.tree.grab_focus()
        else:
            w = self.window
            w.binary = binary
            w.status_timeout = timeout
            if args.mesh != w.mesh:
                w.switch_to_mesh(args.mesh)
            else:
                w.reload_clips(focus_first=True)
            w.present()
        return 0


def history_app_parser():
    parser = argparse.ArgumentParser(description="QuillFern Native History GUI", add_help=False)
    parser.add_argument("--mesh", default="default")
    parser.add_argument("--quillfern-bin", default="quillfern")
    parser.add_argument("--status-timeout", default=status_timeout_from_prefs(),
                        help="Status message timeout in seconds (default: 5)")
    parser.add_argument("--initial-clips")
    parser.add_argument("--target-window")
    return parser


def run_gtk_history_app(argv):
    app = HistoryApplication()
    try:
        app.register(None)
    except Exception:
        # Without a session bus there is no single instance to find.
        app = HistoryApplication(non_unique=True)
    return app.run([sys.argv[0]] + list(argv))
