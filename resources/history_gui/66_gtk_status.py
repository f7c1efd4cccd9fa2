

# ---------------------------------------------------------------------------
# Status window: the mesh, this node, pairing and the peer roster
# ---------------------------------------------------------------------------

ZERO_MESH_ID = "00000000-0000-0000-0000-000000000000"
_IPV4 = re.compile(r"^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$")


def peer_endpoint(pinfo):
    host = str(pinfo.get("host") or "").strip() or "127.0.0.1"
    port = pinfo.get("port")
    port = _as_int(port, 0) if port not in (None, "") else 5288
    return f"{host}:{port or 5288}"


def endpoint_sort_key(endpoint):
    text = str(endpoint or "")
    if ":" in text:
        host, _, port = text.rpartition(":")
    else:
        host, port = text, "0"
    port = _as_int(port, 0)
    m = _IPV4.match(host)
    if m:
        return (0, tuple(int(g) for g in m.groups()), host.lower(), port)
    return (1, (), host.lower(), port)


def text_sort_key(text):
    text = str(text or "")
    return (text.strip().lower(), text)


def short_fingerprint(value, keep, cut):
    value = str(value or "")
    return value[:cut] + "…" if len(value) > keep else value


def status_roster_rows(active):
    """One row per remote peer: (peer id, icon, display id, platform label,
    endpoint, trusted, fingerprint)."""
    rows = []
    for pid, pinfo in active.items():
        icon, platform, _version, label = _infer_peer_platform_and_icon(pid, pinfo)
        windows = platform.lower().startswith("win")
        trusted = pinfo.get("is_trusted", pinfo.get("trusted", True)) is not False
        fingerprint = pinfo.get("cert_fingerprint") or pinfo.get("cert_fingerprint_sha256") or ""
        rows.append((pid, windows, pid if windows else f"{icon} {pid}", label, peer_endpoint(pinfo), trusted,
                     short_fingerprint(fingerprint, 20, 18)))
    return rows


TRUSTED_MARKUP = '<span foreground="#10b981"><b>✓ Trusted</b></span>'
UNTRUSTED_MARKUP = '<span foreground="#ef4444">Untrusted</span>'
# Columns of the roster list.
(ST_ID, ST_IMAGE, ST_DISPLAY, ST_PLATFORM, ST_ENDPOINT, ST_TRUST, ST_FINGERPRINT) = range(7)


class GtkStatusWindow(GtkModalWindow):
    def __init__(self, binary_path, target_mesh, parent=None):
        self.binary = binary_path
        self.mesh = target_mesh or "default"
        self.active = read_active_mesh()
        self.node_id = "local-node"
        self.pin, self.uri, self.svg = "", "", ""
        self.clips, self.pinned = 0, 0
        self.vault_path = os.path.join(get_quillfern_config_dir(), "vault")
        self.probing = False
        self.rebuilding = False
        self._refresh_timer = None
        self._read_status(3)
        _local, self.roster, _revoked = _load_mesh_peer_registry_py(self.mesh, self.binary)
        super().__init__(f"QuillFern Status — Mesh: {self.mesh}", "status", parent)
        self._build()
        self.rebuild_mesh_chooser()
        self._write_status_lines()
        self.fill_roster()
        self.start_probe()
        self._refresh_timer = GLib.timeout_add(2500, self._auto_refresh)

    # -- data --------------------------------------------------------------
    def _read_status(self, timeout, new_pin=False):
        args = ["status", "--json"] + (["--new-pin"] if new_pin else [])
        data = run_json_object(self.binary, self.mesh, args, timeout)
        if data is None:
            return False
        self.clips = pref_int(data, "vault_clips", 0)
        self.pinned = pref_int(data, "vault_pinned", 0)
        node = data.get("node_id") or data.get("peer_id")
        if isinstance(node, str) and node:
            self.node_id = node
        if isinstance(data.get("vault_path"), str) and data["vault_path"]:
            self.vault_path = data["vault_path"]
        for attr, key in (("pin", "pairing_pin"), ("uri", "pairing_uri"), ("svg", "pairing_qr_svg")):
            value = data.get(key)
            if isinstance(value, str) and value:
                setattr(self, attr, value)
        return True

    # -- layout ------------------------------------------------------------
    def _build(self):
        box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=10)
        self.window.add(box)
        head = Gtk.Box(orientation=Gtk.Orientation.HORIZONTAL, spacing=10)
        image = header_image(48)
        if image is not None:
            head.pack_start(image, False, False, 0)
        text = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=4)
        title_row = Gtk.Box(orientation=Gtk.Orientation.HORIZONTAL, spacing=8)
        title_row.pack_start(gtk_label("<b><big>QuillFern Network Status</big></b>"), False, False, 0)
        self.badge = gtk_label("")
        title_row.pack_start(self.badge, False, False, 0)
        text.pack_start(title_row, False, False, 0)
        self.peer_line = gtk_label("", selectable=True)
        text.pack_start(self.peer_line, False, False, 0)
        head.pack_start(text, True, True, 0)
        box.pack_start(head, False, False, 0)
        box.pack_start(Gtk.Separator(), False, False, 0)

        mesh_frame = Gtk.Frame(label=" Mesh Network & Cryptography ")
        grid = Gtk.Grid(column_spacing=12, row_spacing=6, border_width=8)
        grid.attach(gtk_label("Mesh Network:"), 0, 0, 1, 1)
        chooser_row = Gtk.Box(orientation=Gtk.Orientation.HORIZONTAL, spacing=6)
        self.mesh_combo = Gtk.ComboBoxText()
        self.mesh_combo.connect("changed", self._on_mesh_chosen)
        chooser_row.pack_start(self.mesh_combo, False, False, 0)
        self.new_button = gtk_button("_New...", "list-add")
        self.new_button.connect("clicked", lambda *_: self.create_mesh())
        self.rename_button = gtk_button("R_ename...", "document-edit")
        self.rename_button.connect("clicked", lambda *_: self.rename_mesh())
        self.delete_button = gtk_button("_Delete...", "edit-delete")
        self.delete_button.connect("clicked", lambda *_: self.delete_mesh())
        for b in (self.new_button, self.rename_button, self.delete_button):
            chooser_row.pack_start(b, False, False, 0)
        grid.attach(chooser_row, 1, 0, 1, 1)
        grid.attach(gtk_label("Encryption:"), 0, 1, 1, 1)
        grid.attach(gtk_label('<span foreground="#10b981"><b>🔒 ChaCha20-Poly1305 AEAD</b></span>'
                              " (isolated 256-bit symmetric key)"), 1, 1, 1, 1)
        grid.attach(gtk_label("Transport Security:"), 0, 2, 1, 1)
        grid.attach(gtk_label("Mutual mTLS (Ed25519 identity certificates)"), 1, 2, 1, 1)
        grid.attach(gtk_label("Storage Vault:"), 0, 3, 1, 1)
        self.vault_label = gtk_label("", selectable=True, wrap=True)
        grid.attach(self.vault_label, 1, 3, 1, 1)
        mesh_frame.add(grid)
        box.pack_start(mesh_frame, False, False, 0)

        pair_frame = Gtk.Frame(label=" Instant Device Pairing ")
        pair_row = Gtk.Box(orientation=Gtk.Orientation.HORIZONTAL, spacing=12, border_width=8)
        self.qr_thumb = Gtk.Image()
        self.qr_thumb.set_size_request(92, 92)
        pair_row.pack_start(self.qr_thumb, False, False, 0)
        pair_text = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=6)
        self.pair_line = gtk_label("", wrap=True)
        pair_text.pack_start(self.pair_line, False, False, 0)
        self.pin_line = gtk_label("", selectable=True)
        pair_text.pack_start(self.pin_line, False, False, 0)
        pair_buttons = Gtk.Box(orientation=Gtk.Orientation.HORIZONTAL, spacing=6)
        for label, icon, handler in (("Copy _PIN", "edit-copy", lambda *_: self.copy_pin()),
                                     ("Pa_ir Device...", "network-wireless", lambda *_: self.pair_device()),
                                     ("_Join Mesh...", "insert-link", lambda *_: self.join_mesh())):
            b = gtk_button(label, icon)
            b.connect("clicked", handler)
            pair_buttons.pack_start(b, False, False, 0)
        pair_text.pack_start(pair_buttons, False, False, 0)
        pair_row.pack_start(pair_text, True, True, 0)
        pair_frame.add(pair_row)
        box.pack_start(pair_frame, False, False, 0)

        self.roster_frame = Gtk.Frame(label=" Paired Peers Roster (0) ")
        self.stack = Gtk.Stack()
        roster_page = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=6, border_width=6)
        self.store = Gtk.ListStore(str, GdkPixbuf.Pixbuf, str, str, str, bool, str)
        self.tree = Gtk.TreeView(model=self.store)
        self._add_columns()
        self.tree.connect("row-activated", lambda *_: self.revoke_selected())
        self.tree.connect("key-press-event", self._on_tree_key)
        self.tree.connect("button-press-event", self._on_tree_button)
        self.tree.get_selection().connect("changed", lambda *_: self._update_revoke_button())
        scroll = Gtk.ScrolledWindow()
        scroll.set_shadow_type(Gtk.ShadowType.IN)
        scroll.set_min_content_height(140)
        scroll.add(self.tree)
        roster_page.pack_start(scroll, True, True, 0)
        roster_buttons = Gtk.Box(orientation=Gtk.Orientation.HORIZONTAL, spacing=6)
        self.revoke_button = gtk_button("Revoke / Unpair Peer...", "edit-delete",
                                        "Revoke mutual mTLS trust and rotate mesh encryption key for selected peer",
                                        mnemonic=False)
        self.revoke_button.connect("clicked", lambda *_: self.revoke_selected())
        revoke_all = gtk_button("Revoke All...", "dialog-warning",
                                "Revoke mutual trust for all peers and rotate mesh key", mnemonic=False)
        revoke_all.connect("clicked", lambda *_: self.revoke_all())
        roster_buttons.pack_start(self.revoke_button, False, False, 0)
        roster_buttons.pack_start(revoke_all, False, False, 0)
        roster_page.pack_start(roster_buttons, False, False, 0)
        self.stack.add_named(roster_page, "roster")

        empty_page = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=8, border_width=12)
        empty_page.set_valign(Gtk.Align.CENTER)
        self.empty_label = gtk_label("", xalign=0.5, wrap=True)
        self.empty_label.set_justify(Gtk.Justification.CENTER)
        empty_page.pack_start(self.empty_label, False, False, 0)
        empty_buttons = Gtk.Box(orientation=Gtk.Orientation.HORIZONTAL, spacing=6)
        empty_buttons.set_halign(Gtk.Align.CENTER)
        join = gtk_button("Join Mesh (with PIN)...", "insert-link", mnemonic=False)
        join.connect("clicked", lambda *_: self.join_mesh())
        share = gtk_button("Share / Pair Device...", "network-wireless", mnemonic=False)
        share.connect("clicked", lambda *_: self.pair_device())
        empty_buttons.pack_start(join, False, False, 0)
        empty_buttons.pack_start(share, False, False, 0)
        empty_page.pack_start(empty_buttons, False, False, 0)
        self.stack.add_named(empty_page, "empty")
        # A stack shows only a page that is itself shown.
        roster_page.show_all()
        empty_page.show_all()
        self.roster_frame.add(self.stack)
        box.pack_start(self.roster_frame, True, True, 0)

        bottom = Gtk.Box(orientation=Gtk.Orientation.HORIZONTAL, spacing=6)
        refresh = gtk_button("_Refresh", "view-refresh")
        refresh.connect("clicked", lambda *_: self.refresh(probe=True))
        dashboard = gtk_button("_Web Dashboard", "applications-internet")
        dashboard.connect("clicked", lambda *_: launch_web_dashboard(self.binary))
        close = gtk_button("✕ Cl_ose", "window-close")
        close.get_style_context().add_class("suggested-action")
        close.connect("clicked", lambda *_: self.close())
        bottom.pack_start(refresh, False, False, 0)
        bottom.pack_start(dashboard, False, False, 0)
        bottom.pack_end(close, False, False, 0)
        box.pack_end(bottom, False, False, 0)

    def _add_columns(self):
        def text_column(title, col, width, expand=False, markup=False):
            renderer = Gtk.CellRendererText()
            column = Gtk.TreeViewColumn(title)
            column.pack_start(renderer, True)
            column.add_attribute(renderer, "markup" if markup else "text", col)
            column.set_min_width(width)
            column.set_resizable(True)
            column.set_expand(expand)
            column.set_sort_column_id(col)
            return column, renderer

        id_column = Gtk.TreeViewColumn("Peer ID")
        image = Gtk.CellRendererPixbuf()
        id_column.pack_start(image, False)
        id_column.add_attribute(image, "pixbuf", ST_IMAGE)
        id_text = Gtk.CellRendererText()
        id_column.pack_start(id_text, True)
        id_column.add_attribute(id_text, "text", ST_DISPLAY)
        id_column.set_min_width(145)
        id_column.set_resizable(True)
        id_column.set_sort_column_id(ST_ID)
        self.tree.append_column(id_column)
        for title, col, width, expand in (("Platform", ST_PLATFORM, 105, False), ("Endpoint", ST_ENDPOINT, 120, False)):
            self.tree.append_column(text_column(title, col, width, expand)[0])
        trust_column = Gtk.TreeViewColumn("Trust")
        trust_text = Gtk.CellRendererText()
        trust_column.pack_start(trust_text, True)
        trust_column.set_cell_data_func(trust_text, lambda _c, cell, model, it, _d: cell.set_property(
            "markup", TRUSTED_MARKUP if model[it][ST_TRUST] else UNTRUSTED_MARKUP))
        trust_column.set_min_width(85)
        trust_column.set_resizable(True)
        trust_column.set_sort_column_id(ST_TRUST)
        self.tree.append_column(trust_column)
        self.tree.append_column(text_column("Fingerprint", ST_FINGERPRINT, 135, True)[0])

        def by_text(col):
            return lambda model, a, b, _d: _cmp(text_sort_key(model[a][col]), text_sort_key(model[b][col]))
        self.store.set_sort_func(ST_ID, by_text(ST_ID))
        self.store.set_sort_func(ST_PLATFORM, by_text(ST_PLATFORM))
        self.store.set_sort_func(ST_FINGERPRINT, by_text(ST_FINGERPRINT))
        self.store.set_sort_func(ST_TRUST, lambda model, a, b, _d: _cmp(
            text_sort_key("✓ Trusted" if model[a][ST_TRUST] else "Untrusted"),
            text_sort_key("✓ Trusted" if model[b][ST_TRUST] else "Untrusted")))
        self.store.set_sort_func(ST_ENDPOINT, lambda model, a, b, _d: _cmp(
            endpoint_sort_key(model[a][ST_ENDPOINT]), endpoint_sort_key(model[b][ST_ENDPOINT])))
        self.store.set_sort_column_id(ST_ID, Gtk.SortType.ASCENDING)

    # -- texts -------------------------------------------------------------
    def _write_status_lines(self):
        self.vault_label.set_markup(f"<b>{self.clips}</b> clips ({self.pinned} pinned)  •  "
                                    f"<tt>{markup_escape(self.vault_path)}</tt>")
        self.pin_line.set_markup(f'Verification PIN: <span font_family="monospace" weight="bold" size="larger" '
                                 f'foreground="#38bdf8">{markup_escape(self.pin)}</span> (strictly numeric)')
        if self.svg:
            pixbuf = load_pixbuf_from_svg(self.svg, 92, 92)
            if pixbuf is not None:
                self.qr_thumb.set_from_pixbuf(pixbuf)
        if self.uri:
            self.qr_thumb.set_tooltip_text(f"Pairing URL: {self.uri}")
        self._write_mesh_lines()

    def _write_mesh_lines(self):
        mesh = markup_escape(self.mesh)
        self.pair_line.set_markup(f"Pair mobile companion or desktop peer with <b>{mesh}</b>")
        self.empty_label.set_markup(f"<b>No paired peers on the '<i>{mesh}</i>' network yet.</b>\n\n"
                                    "Click <b>Join Mesh...</b> above to connect using a PIN from another machine,\n"
                                    "or <b>Pair Device...</b> to share this machine's pairing code and QR.")

    def _write_badge(self):
        if self.mesh.lower() == self.active.lower():
            self.badge.set_markup('<span foreground="#6ee7b7" background="#065f46">  ● Active Network  </span>')
        else:
            self.badge.set_markup('<span foreground="#9ca3af" background="#374151">  ○ Standby Network  </span>')
        self.peer_line.set_markup(f"Peer ID: <tt>{markup_escape(self.node_id)}</tt>  •  "
                                  f"Active Mesh: <b>{markup_escape(self.active)}</b>")

    # -- meshes ------------------------------------------------------------
    def _mesh_names(self):
        meshes = read_meshes_file().get("meshes")
        names = []
        if isinstance(meshes, list):
            names = [m["name"] for m in meshes if isinstance(m, dict) and isinstance(m.get("name"), str)]
        if not any(n.lower() == "default" for n in names):
            names.insert(0, "default")
        return names

    def rebuild_mesh_chooser(self):
        self.active = read_active_mesh()
        self.rebuilding = True
        try:
            self.mesh_combo.remove_all()
            names = self._mesh_names()
            selected = 0
            for i, name in enumerate(names):
                label = f"{name} (Active)" if name.lower() == self.active.lower() else name
                self.mesh_combo.append(name, label)
                if name.lower() == self.mesh.lower():
                    selected = i
            self.mesh_combo.set_active(selected)
        finally:
            self.rebuilding = False
        editable = self.mesh.lower() != "default"
        self.rename_button.set_sensitive(editable)
        self.delete_button.set_sensitive(editable)
        self._write_badge()

    def switch_shown_mesh(self, name):
        self.mesh = name
        self.window.set_title(f"QuillFern Status — Mesh: {name}")
        self._write_mesh_lines()
        self.rebuild_mesh_chooser()
        self.refresh(probe=True)

    def _on_mesh_chosen(self, combo):
        if self.rebuilding:
            return
        name = combo.get_active_id()
        if not name or name.lower() == self.mesh.lower():
            return
        run_command([self.binary, "mesh", "switch", name], 3)
        self.switch_shown_mesh(name)

    def create_mesh(self):
        if run_create_mesh_dialog(self.binary, self.window):
            self.switch_shown_mesh(read_active_mesh())

    def rename_mesh(self):
        if run_rename_mesh_dialog(self.binary, self.mesh, self.window):
            self.switch_shown_mesh(read_active_mesh())

    def delete_mesh(self):
        if run_delete_mesh_dialog(self.binary, self.mesh, self.window):
            self.switch_shown_mesh("default")

    # -- roster ------------------------------------------------------------
    def selected_peer(self):
        model, it = self.tree.get_selection().get_selected()
        return (model[it][ST_ID], model.get_path(it).get_indices()[0]) if it is not None else (None, None)

    def _update_revoke_button(self):
        self.revoke_button.set_sensitive(self.selected_peer()[0] is not None)

    def fill_roster(self, preferred_id=None, fallback_pos=None):
        wanted = preferred_id or self.selected_peer()[0]
        vadj = self.tree.get_vadjustment()
        scroll = vadj.get_value() if vadj else 0
        rows = {r[0]: r for r in status_roster_rows(self.roster)}
        it = self.store.get_iter_first()
        while it is not None:
            pid = self.store[it][ST_ID]
            if pid not in rows:
                if not self.store.remove(it):
                    it = None
                continue
            self._set_row(it, rows.pop(pid))
            it = self.store.iter_next(it)
        for row in rows.values():
            self._set_row(self.store.append(), row)
        n = len(self.store)
        self.roster_frame.set_label(f" Paired Peers Roster ({n}) ")
        self.stack.set_visible_child_name("roster" if n > 0 else "empty")
        target = None
        if n:
            for i, r in enumerate(self.store):
                if wanted is not None and r[ST_ID] == wanted:
                    target = i
                    break
            if target is None and fallback_pos is not None:
                target = min(max(0, fallback_pos), n - 1)
        if target is not None:
            path = Gtk.TreePath.new_from_indices([target])
            self.tree.get_selection().select_path(path)
            self.tree.set_cursor(path, None, False)
            self.tree.scroll_to_cell(path, None, False, 0, 0)
        elif vadj:
            vadj.set_value(min(scroll, max(0, vadj.get_upper() - vadj.get_page_size())))
        self._update_revoke_button()

    def _set_row(self, it, row):
        pid, windows, display, label, endpoint, trusted, fingerprint = row
        image = get_windows_4squares_pixbuf(16) if windows else None
        values = {ST_ID: pid, ST_IMAGE: image, ST_DISPLAY: display, ST_PLATFORM: label, ST_ENDPOINT: endpoint,
                  ST_TRUST: trusted, ST_FINGERPRINT: fingerprint}
        for col, value in values.items():
            if self.store[it][col] != value:
                self.store.set_value(it, col, value)

    def reload_roster(self):
        _local, self.roster, _revoked = _load_mesh_peer_registry_py(self.mesh, self.binary)

    def start_probe(self):
        if self.probing:
            return
        self.probing = True
        mesh = self.mesh

        def work():
            try:
                run_mesh_command(self.binary, mesh, ["sync", "--json"], 5)
                run_mesh_command(self.binary, mesh, ["peers", "--json"], 4)
            finally:
                GLib.idle_add(done)

        def done():
            self.probing = False
            if not self._closed and self.mesh.lower() == mesh.lower():
                self.reload_roster()
                self.fill_roster()
            return False

        threading.Thread(target=work, daemon=True).start()

    def refresh(self, probe=False, new_pin=False):
        self.reload_roster()
        self.fill_roster()
        if probe:
            self.start_probe()
        self._read_status(2, new_pin)
        self._write_status_lines()

    def _auto_refresh(self):
        if self._closed:
            return False
        try:
            self.refresh(probe=False)
        except Exception:
            pass
        return True

    def copy_pin(self):
        gtk_copy_text(self.pin)
        send_desktop_notification("QuillFern", f"PIN {self.pin} copied")

    def pair_device(self):
        run_pair_info_dialog(self.window, self.binary, self.mesh)
        self.refresh()

    def join_mesh(self):
        run_join_mesh_dialog(self.binary, self.mesh, self.window)
        self.refresh()

    def revoke_selected(self):
        peer, pos = self.selected_peer()
        if peer is None:
            gtk_message(self.window, Gtk.MessageType.INFO, Gtk.ButtonsType.OK,
                        "Please select a peer from the roster to revoke.")
            return
        detail = (f"Are you sure you want to revoke and unpair peer '{peer}' from mesh '{self.mesh}'?\n\n"
                  "This will remove mutual mTLS trust, signal the peer to unpair, and rotate the 256-bit "
                  "ChaCha20-Poly1305 mesh encryption key.")
        if not gtk_confirm(self.window, f"Revoke mesh access for '{peer}'?", detail):
            return
        try:
            res = run_mesh_command(self.binary, self.mesh, ["revoke", peer], 20)
            if res.error is not None:
                raise RuntimeError(res.error)
            if res.returncode == 0:
                send_desktop_notification("QuillFern", f"Revoked peer '{peer}' on mesh '{self.mesh}'")
            else:
                err = res.stderr_text() or res.stdout_text() or "Revocation failed"
                send_desktop_notification("QuillFern", f"Error: {err}")
        except Exception as e:
            send_desktop_notification("QuillFern", f"Revocation error: {e}")
        self.reload_roster()
        self.fill_roster(fallback_pos=pos)
        self.tree.grab_focus()

    def revoke_all(self):
        detail = (f"Are you sure you want to revoke and unpair ALL peers on mesh '{self.mesh}'?\n\n"
                  "All paired peers will lose access and the 256-bit mesh key will be rotated.")
        if not gtk_confirm(self.window, f"Revoke ALL peers on mesh '{self.mesh}'?", detail):
            return
        try:
            res = run_mesh_command(self.binary, self.mesh, ["revoke", "--all"], 20)
            if res.error is not None:
                raise RuntimeError(res.error)
            if res.returncode == 0:
                send_desktop_notification("QuillFern", f"Revoked all peers on mesh '{self.mesh}'")
            else:
                err = res.stderr_text() or res.stdout_text() or "Revocation failed"
                send_desktop_notification("QuillFern", f"Error: {err}")
        except Exception as e:
            send_desktop_notification("QuillFern", f"Revocation error: {e}")
        self.reload_roster()
        self.fill_roster()

    def _on_tree_key(self, _tree, event):
        if event.keyval in (Gdk.KEY_Delete, Gdk.KEY_KP_Delete):
            self.revoke_selected()
            return True
        return False

    def _on_tree_button(self, tree, event):
        if event.type != Gdk.EventType.BUTTON_PRESS or event.button != 3:
            return False
        hit = tree.get_path_at_pos(int(event.x), int(event.y))
        if hit is not None:
            tree.get_selection().select_path(hit[0])
            tree.set_cursor(hit[0], None, False)
        menu = Gtk.Menu()
        for label, handler in (("🗑 Revoke / Unpair Peer...", self.revoke_selected),
                               ("⚠️ Revoke All Peers...", self.revoke_all)):
            item = Gtk.MenuItem(label=label)
            item.connect("activate", lambda *_a, h=handler: GLib.idle_add(lambda: h() and False))
            menu.append(item)
        menu.show_all()
        menu.attach_to_widget(tree, None)
        menu.popup_at_pointer(event)
        return True

    def on_closing(self):
        if self._refresh_timer:
            GLib.source_remove(self._refresh_timer)
            self._refresh_timer = None


def _cmp(a, b):
    return (a > b) - (a < b)


def run_status_dialog(binary_path, target_mesh, parent=None):
    GtkStatusWindow(binary_path, target_mesh, parent).run()
    return True
