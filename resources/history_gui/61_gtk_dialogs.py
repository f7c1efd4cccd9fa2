

# ---------------------------------------------------------------------------
# GTK pairing and join windows
# ---------------------------------------------------------------------------

def pairing_command_text(mesh, pin):
    if (mesh or "default") == "default":
        return f"quillfern pair {pin}"
    return f"quillfern --mesh {mesh} pair {pin}"


def _link_parameters(text):
    """The parsed link or page URL and its parameters (names lower-cased:
    a browser or a user may write "PIN=" or "Mesh=")."""
    url = text if "://" in text else "http://" + text
    try:
        parsed = urllib.parse.urlparse(url)
        query = urllib.parse.parse_qs(parsed.query, keep_blank_values=True)
    except ValueError:
        return None, {}
    params = {}
    for key, values in query.items():
        params.setdefault(key.lower(), values[0])
    return parsed, params


def link_has_pin(text):
    return "pin" in _link_parameters((text or "").strip())[1]


def join_link_mesh(text):
    """The mesh a quillfern:// link without a PIN invites to ("joined" when
    it names none), or None for anything else."""
    text = (text or "").strip()
    if not text.lower().startswith("quillfern://") or text[12:].lower().startswith("pair"):
        return None
    _parsed, params = _link_parameters(text)
    if "pin" in params:
        return None
    return params.get("mesh") or "joined"


def parse_pin_field(text):
    """(pin, host, mesh) from the join dialog's PIN field, which may hold a
    PIN, a pasted pairing page URL or a quillfern://pair URI."""
    text = (text or "").strip()
    parsed, params = _link_parameters(text)
    if "pin" not in params:
        return text, "", ""
    pin = params["pin"].strip()
    mesh = params.get("mesh", "").strip()
    if parsed.scheme == "quillfern":
        # The URI's host part is the word "pair"; the peer's address is `addr`.
        addr = params.get("addr", "").strip()
        host = ""
        if addr:
            try:
                host = urllib.parse.urlparse(addr if "://" in addr else "http://" + addr).hostname or ""
            except ValueError:
                host = ""
    else:
        host = parsed.hostname or ""
    return pin, host, mesh


def join_link_hint(mesh):
    return f"Link to mesh '{mesh}': Join Mesh switches to it (or enter a PIN to pair)."


def joined_texts(argv, res):
    """(notification, headline, detail) after a successful join or pairing
    run of the join dialogs."""
    detail = res.stderr_text() or res.stdout_text()
    if argv[1:3] == ["mesh", "join"]:
        done = f"✓ Joined mesh '{join_link_mesh(argv[3])}'"
        return done, done, detail
    return "✓ Successfully paired and joined mesh!", "✓ Device trust established and vault synchronized!", detail


def join_failure_label(argv):
    return "Joining failed:" if argv[1:3] == ["mesh", "join"] else "Pairing failed:"


def countdown_colour(remaining):
    if remaining <= 30:
        return "#ef4444"
    if remaining <= 120:
        return "#f59e0b"
    return "#38bdf8"


def countdown_arc_rgb(remaining):
    if remaining <= 30:
        return 0.937, 0.267, 0.267
    if remaining <= 120:
        return 0.961, 0.620, 0.043
    return 0.220, 0.741, 0.973


def format_mm_ss(secs):
    secs = max(0, int(secs))
    return f"{secs // 60:02d}:{secs % 60:02d}"


def _has_cairo():
    """Whether drawing callbacks get a cairo context (python3-gi-cairo)."""
    try:
        import gi
        gi.require_foreign("cairo")
        return True
    except Exception:
        return False


class PairInfoWindow(GtkModalWindow):
    def __init__(self, parent, binary_path, target_mesh):
        self.binary = binary_path
        self.mesh = target_mesh or "default"
        self.pin, self.cmd, self.uri = "", "", ""
        self.remaining, self.total, self.minutes = 600, 600, 10
        super().__init__(f"Pair Device — Mesh: {self.mesh}", "pair", parent)
        box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=10)
        self.window.add(box)
        box.pack_start(gtk_header(40, "Zero-Trust Device Pairing",
                                  f'Target Mesh: <span foreground="#38bdf8"><b>{markup_escape(self.mesh)}</b></span>'
                                  " • Isolated Vault"), False, False, 0)
        box.pack_start(Gtk.Separator(), False, False, 0)

        qr_frame = Gtk.Frame(label=" Instant QR Code Pairing ")
        qr_box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=6, border_width=8)
        self.qr_image = Gtk.Image()
        qr_box.pack_start(self.qr_image, False, False, 0)
        qr_box.pack_start(gtk_label('<small><span foreground="#9ca3af">Scan with mobile camera or Vazederid URU to '
                                    'pair instantly</span></small>', xalign=0.5), False, False, 0)
        qr_frame.add(qr_box)
        box.pack_start(qr_frame, True, True, 0)

        self.pin_frame = Gtk.Frame(label=" 6-Digit Verification PIN (Numeric Only) ")
        pin_box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=6, border_width=8)
        row = Gtk.Box(orientation=Gtk.Orientation.HORIZONTAL, spacing=10)
        self.pin_label = gtk_label("", selectable=True)
        row.pack_start(self.pin_label, False, False, 0)
        self.ring = Gtk.DrawingArea()
        self.ring.set_size_request(22, 22)
        if _has_cairo():
            self.ring.connect("draw", self._draw_ring)
        row.pack_start(self.ring, False, False, 0)
        self.countdown_label = gtk_label("")
        row.pack_start(self.countdown_label, False, False, 0)
        copy_pin = gtk_button("📋 Copy _PIN")
        copy_pin.connect("clicked", lambda *_: self.copy_pin())
        row.pack_end(copy_pin, False, False, 0)
        pin_box.pack_start(row, False, False, 0)
        pin_box.pack_start(gtk_label("<small>Or run on second workstation:</small>"), False, False, 0)
        cmd_row = Gtk.Box(orientation=Gtk.Orientation.HORIZONTAL, spacing=6)
        self.cmd_entry = Gtk.Entry()
        self.cmd_entry.set_editable(False)
        cmd_row.pack_start(self.cmd_entry, True, True, 0)
        copy_cmd = gtk_button("📋 _Copy")
        copy_cmd.connect("clicked", lambda *_: self.copy_command())
        cmd_row.pack_start(copy_cmd, False, False, 0)
        pin_box.pack_start(cmd_row, False, False, 0)
        self.pin_frame.add(pin_box)
        box.pack_start(self.pin_frame, False, False, 0)

        buttons = Gtk.Box(orientation=Gtk.Orientation.HORIZONTAL, spacing=6)
        for label, icon, handler in (("_New PIN", "view-refresh", lambda *_: self.load_data(True)),
                                     ("_Join Mesh with PIN...", "insert-link", lambda *_: self.join()),
                                     ("Open _Web Dashboard", "applications-internet",
                                      lambda *_: launch_web_dashboard(self.binary))):
            b = gtk_button(label, icon)
            b.connect("clicked", handler)
            buttons.pack_start(b, False, False, 0)
        close = gtk_button("✕ Cl_ose", "window-close")
        close.get_style_context().add_class("suggested-action")
        close.connect("clicked", lambda *_: self.close())
        buttons.pack_end(close, False, False, 0)
        box.pack_end(buttons, False, False, 0)

        self.load_data(False)
        self._timer = GLib.timeout_add_seconds(1, self._tick)

    def load_data(self, new_pin=False):
        args = ["pair", "--json"] + (["--new-pin"] if new_pin else [])
        try:
            res = run_mesh_command(self.binary, self.mesh, args, 5)
            if not res.ok:
                raise RuntimeError(res.error or res.stderr_text() or f"exit status {res.returncode}")
            data = parse_json_object(res.stdout)
            if data is None:
                raise ValueError("unreadable pairing answer")
            minutes = pref_int(data, "pairing_timeout_mins", 10) or 10
            minutes = min(99, max(1, minutes))
            lifetime = pref_int(data, "pairing_ttl_ms", 0) or minutes * 60000
            total = max(60, lifetime // 1000)
            remaining = pref_int(data, "pairing_remaining_secs", total)
            if remaining <= 0:
                remaining = total
            self.pin = str(data.get("pairing_pin") or "")
            self.uri = str(data.get("pairing_uri") or "")
            self.cmd = pairing_command_text(self.mesh, self.pin)
            self.minutes, self.total, self.remaining = minutes, total, remaining
            self.pin_frame.set_label(f" 6-Digit Verification PIN (Auto-rotates every {minutes:02d}:00) ")
            self.pin_label.set_markup('<span font_family="monospace" weight="bold" size="22000" '
                                      f'foreground="#38bdf8" letter_spacing="3000">{markup_escape(self.pin)}</span>')
            self.cmd_entry.set_text(self.cmd)
            self._redraw_countdown()
            svg = data.get("pairing_qr_svg")
            if isinstance(svg, str) and svg:
                pixbuf = load_pixbuf_from_svg(svg, 190, 190)
                if pixbuf is not None:
                    self.qr_image.set_from_pixbuf(pixbuf)
                    if self.uri:
                        self.qr_image.set_tooltip_text(f"Pairing URL: {self.uri}")
        except Exception as e:
            print(f"Error fetching pair json: {e}", file=sys.stderr)

    def ring_fraction(self):
        return min(1.0, max(0.0, self.remaining / self.total)) if self.total > 0 else 0.0

    def _redraw_countdown(self):
        text = format_mm_ss(self.remaining)
        self.countdown_label.set_markup(f'<span font_family="monospace" weight="bold" size="11000" '
                                        f'foreground="{countdown_colour(self.remaining)}">{text}</span>')
        tip = f"PIN & QR code auto-rotate in {text} (configured timeout: {self.minutes} min)"
        self.countdown_label.set_tooltip_text(tip)
        self.ring.set_tooltip_text(tip)
        self.ring.queue_draw()

    def _draw_ring(self, _widget, cr):
        cr.set_line_width(2.6)
        cr.set_source_rgba(0.45, 0.50, 0.58, 0.28)
        cr.arc(11, 11, 8.5, 0, 2 * math.pi)
        cr.stroke()
        fraction = self.ring_fraction()
        if fraction > 0:
            cr.set_source_rgb(*countdown_arc_rgb(self.remaining))
            start = -math.pi / 2
            cr.arc(11, 11, 8.5, start, start + 2 * math.pi * fraction)
            cr.stroke()
        return False

    def _tick(self):
        if self._closed:
            return False
        self.remaining -= 1
        if self.remaining <= 0:
            self.load_data(True)
        else:
            self._redraw_countdown()
        return True

    def copy_pin(self):
        gtk_copy_text(self.pin)
        send_desktop_notification("QuillFern", f"PIN {self.pin} copied")

    def copy_command(self):
        gtk_copy_text(self.cmd)
        send_desktop_notification("QuillFern", "Pairing command copied")

    def join(self):
        if run_join_mesh_dialog(self.binary, self.mesh, self.window):
            self.load_data(False)

    def on_closing(self):
        if self._timer:
            GLib.source_remove(self._timer)
            self._timer = None


def run_pair_info_dialog(parent, binary_path, target_mesh):
    PairInfoWindow(parent, binary_path, target_mesh).run()


class JoinMeshDialog(GtkModalWindow):
    def __init__(self, binary_path, target_mesh="default", parent=None, join_uri=None):
        self.binary = binary_path
        self.mesh = target_mesh or "default"
        self.found_host, self.found_mesh = "", ""
        self._rewriting = False
        super().__init__("Join Existing Mesh Network", "join_mesh", parent, border=14)
        box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=10)
        self.window.add(box)
        box.pack_start(gtk_header(36, "Join Existing Mesh Network",
                                  '<small><span foreground="#9ca3af">Connect with a 6-digit PIN to synchronize vault '
                                  'clips and peer trust.</span></small>'), False, False, 0)
        box.pack_start(Gtk.Separator(), False, False, 0)
        box.pack_start(gtk_label("<b>Verification PIN (6 digits):</b>"), False, False, 0)
        self.pin_entry = Gtk.Entry()
        self.pin_entry.set_placeholder_text("e.g. 482915 or pairing URL")
        self.pin_entry.connect("changed", self._on_pin_changed)
        self.pin_entry.connect("activate", lambda *_: self.join())
        box.pack_start(self.pin_entry, False, False, 0)

        self.advanced = Gtk.Expander(label="Advanced: Remote Host / Mesh Name")
        adv = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=6, border_width=6)
        adv.pack_start(gtk_label("Remote Peer IP / Host (optional, for cross-subnet):"), False, False, 0)
        self.host_entry = Gtk.Entry()
        self.host_entry.set_placeholder_text("192.168.1.20 (leave blank for auto-discovery)")
        adv.pack_start(self.host_entry, False, False, 0)
        adv.pack_start(gtk_label("Mesh Name (leave blank to adopt peer's mesh):"), False, False, 0)
        self.mesh_entry = Gtk.Entry()
        self.mesh_entry.set_placeholder_text("inherit from peer (recommended)")
        if self.mesh != "default":
            self.mesh_entry.set_text(self.mesh)
        adv.pack_start(self.mesh_entry, False, False, 0)
        self.advanced.add(adv)
        box.pack_start(self.advanced, False, False, 0)

        status_row = Gtk.Box(orientation=Gtk.Orientation.HORIZONTAL, spacing=6)
        self.status = gtk_label("", wrap=True)
        self.spinner = Gtk.Spinner()
        status_row.pack_start(self.spinner, False, False, 0)
        status_row.pack_start(self.status, True, True, 0)
        box.pack_start(status_row, False, False, 0)

        buttons = Gtk.Box(orientation=Gtk.Orientation.HORIZONTAL, spacing=6)
        self.join_button = gtk_button("Join Mesh", "insert-link", mnemonic=False)
        self.join_button.set_can_default(True)
        self.join_button.connect("clicked", lambda *_: self.join())
        cancel = gtk_button("Cancel", "window-close", mnemonic=False)
        cancel.connect("clicked", lambda *_: self.close())
        buttons.pack_end(self.join_button, False, False, 0)
        buttons.pack_end(cancel, False, False, 0)
        box.pack_end(buttons, False, False, 0)
        self.window.set_default(self.join_button)
        self.pin_entry.grab_focus()
        if join_uri:
            self.pin_entry.set_text(join_uri)

    def after_show(self):
        self.spinner.hide()
        self.pin_entry.grab_focus()

    def _on_pin_changed(self, entry):
        if self._rewriting:
            return
        text = entry.get_text()
        joining = join_link_mesh(text)
        if joining is not None:
            self.status.set_markup(f'<span foreground="#38bdf8">{markup_escape(join_link_hint(joining))}</span>')
            return
        if not link_has_pin(text):
            return
        pin, host, mesh = parse_pin_field(text)
        self.found_host, self.found_mesh = host, mesh
        self._rewriting = True
        try:
            entry.set_text(pin)
        finally:
            self._rewriting = False
        if not self.host_entry.get_text().strip() and host:
            self.host_entry.set_text(host)
        if not self.mesh_entry.get_text().strip() and mesh:
            self.mesh_entry.set_text(mesh)
        self.advanced.set_expanded(True)

    def _show_error(self, label, text):
        self.status.set_markup(f'<span foreground="#f87171"><b>{markup_escape(label)}</b> '
                               f'{markup_escape(text)}</span>')

    def command(self):
        # A mesh link (no PIN) does what it says once the user confirms it.
        if join_link_mesh(self.pin_entry.get_text()) is not None:
            return [self.binary, "mesh", "join", self.pin_entry.get_text().strip()]
        pin, host, mesh = parse_pin_field(self.pin_entry.get_text())
        host = self.host_entry.get_text().strip() or host or self.found_host
        mesh = self.mesh_entry.get_text().strip() or mesh or self.found_mesh
        if not pin:
            return None
        argv = [self.binary] + (["--mesh", mesh] if mesh else []) + ["pair", pin]
        if host:
            argv += ["--host", host]
        return argv

    def join(self):
        argv = self.command()
        if argv is None:
            self._show_error("Error:", "Please enter a 6-digit verification PIN.")
            return
        self.join_button.set_sensitive(False)
        self.pin_entry.set_sensitive(False)
        self.status.set_markup('<span foreground="#38bdf8">Connecting to peer and synchronizing mesh vault...</span>')
        self.spinner.show()
        self.spinner.start()
        gtk_pump_events()
        try:
            res = run_command(argv, 15)
        finally:
            self.spinner.stop()
            self.spinner.hide()
            self.join_button.set_sensitive(True)
            self.pin_entry.set_sensitive(True)
        if res.error is not None:
            self._show_error("Error:", res.error)
            return
        if res.returncode == 0:
            self.result = True
            notice, headline, detail = joined_texts(argv, res)
            send_desktop_notification("QuillFern", notice)
            gtk_message(self.window, Gtk.MessageType.INFO, Gtk.ButtonsType.OK, "Mesh Joined Successfully",
                        f"<b>{markup_escape(headline)}</b>\n\n<small>{markup_escape(detail)}</small>")
            self.close()
            return
        err = res.stderr_text() or res.stdout_text() or "Discovery timed out. Remote peer not found."
        self._show_error(join_failure_label(argv), err)


def run_join_mesh_dialog(binary_path, target_mesh="default", parent=None, join_uri=None):
    return JoinMeshDialog(binary_path, target_mesh, parent, join_uri).run()


# ---------------------------------------------------------------------------
# GTK mesh, clear-history and About dialogs
# ---------------------------------------------------------------------------

def _gtk_small_dialog(title, key, parent):
    dialog = Gtk.Dialog(title=title, transient_for=parent, modal=parent is not None)
    dialog.set_border_width(12)
    if parent is not None:
        dialog.set_destroy_with_parent(True)
    apply_window_icon(dialog)
    gtk_attach_geometry(dialog, key, parent)
    return dialog


def _gtk_finish_dialog(dialog):
    save_gtk_window_geometry(dialog)
    dialog.destroy()
    gtk_pump_events()


def run_create_mesh_dialog(binary_path, parent=None):
    dialog = _gtk_small_dialog("Create New Mesh Network", "create_mesh", parent)
    area = dialog.get_content_area()
    area.set_spacing(8)
    area.pack_start(gtk_label("<b>Enter name for the new mesh network:</b>\n"
                              "<small>Examples: work, mobile, lab, team</small>"), False, False, 0)
    entry = Gtk.Entry()
    entry.set_placeholder_text("mesh name...")
    entry.set_activates_default(True)
    area.pack_start(entry, False, False, 0)
    dialog.add_button("✕ Cancel", Gtk.ResponseType.CANCEL)
    dialog.add_button("➕ Create Mesh", Gtk.ResponseType.OK)
    dialog.set_default_response(Gtk.ResponseType.OK)
    dialog.show_all()
    response = dialog.run()
    name = entry.get_text().strip()
    _gtk_finish_dialog(dialog)
    if response != Gtk.ResponseType.OK or not name:
        return False
    res = run_command([binary_path, "mesh", "create", name], None)
    if res.ok:
        run_command([binary_path, "mesh", "switch", name], None)
        send_desktop_notification("QuillFern", f"Switched to mesh '{name}'")
        return True
    send_desktop_notification("QuillFern", "Could not create mesh")
    return False


def run_rename_mesh_dialog(binary_path, target_mesh, parent=None):
    old = target_mesh or "default"
    if old.strip().lower() == "default":
        send_desktop_notification("QuillFern", "Default mesh cannot be renamed")
        return False
    dialog = _gtk_small_dialog(f"Rename Mesh: {old}", "rename_mesh", parent)
    area = dialog.get_content_area()
    area.set_spacing(8)
    area.pack_start(gtk_label(f"<b>Enter new name for mesh network '<i>{markup_escape(old)}</i>':</b>\n"
                              "<small>Encrypted vault key, clips, and paired peers will be preserved.</small>",
                              wrap=True), False, False, 0)
    entry = Gtk.Entry()
    entry.set_text(old)
    entry.set_placeholder_text("new mesh name...")
    entry.set_activates_default(True)
    area.pack_start(entry, False, False, 0)
    dialog.add_button("✕ Cancel", Gtk.ResponseType.CANCEL)
    dialog.add_button("✎ Rename Mesh", Gtk.ResponseType.OK)
    dialog.set_default_response(Gtk.ResponseType.OK)
    dialog.show_all()
    entry.grab_focus()
    entry.select_region(0, -1)
    response = dialog.run()
    new = entry.get_text().strip().lower()
    _gtk_finish_dialog(dialog)
    if response != Gtk.ResponseType.OK or not new or new == old.lower():
        return False
    if run_command([binary_path, "mesh", "rename", old, new], None).ok:
        send_desktop_notification("QuillFern", f"Renamed mesh '{old}' to '{new}'")
        return True
    send_desktop_notification("QuillFern", "Could not rename mesh")
    return False


def run_delete_mesh_dialog(binary_path, target_mesh, parent=None):
    mesh = target_mesh or "default"
    if mesh.strip().lower() == "default":
        send_desktop_notification("QuillFern", "Default mesh cannot be deleted")
        return False
    dialog = _gtk_small_dialog(f"Delete Mesh: {mesh}", "delete_mesh", parent)
    area = dialog.get_content_area()
    area.pack_start(gtk_label(f"<b>Are you sure you want to delete mesh network '<i>{markup_escape(mesh)}</i>'?</b>\n\n"
                              "All encrypted clips and keys for this mesh will be permanently removed. The active "
                              "mesh will revert to 'default'.", wrap=True), False, False, 0)
    dialog.add_button("✕ Cancel", Gtk.ResponseType.CANCEL)
    delete = dialog.add_button("🗑 Delete Mesh", Gtk.ResponseType.OK)
    delete.get_style_context().add_class("destructive-action")
    dialog.show_all()
    response = dialog.run()
    _gtk_finish_dialog(dialog)
    if response != Gtk.ResponseType.OK:
        return False
    if run_command([binary_path, "mesh", "delete", mesh], None).ok:
        send_desktop_notification("QuillFern", f"Mesh '{mesh}' deleted")
        return True
    send_desktop_notification("QuillFern", "Could not delete mesh")
    return False


def run_clear_dialog(binary_path, target_mesh, parent=None):
    mesh = target_mesh or "default"
    dialog = _gtk_small_dialog(f"Clear History [{mesh}]", "clear", parent)
    area = dialog.get_content_area()
    area.set_spacing(8)
    row = Gtk.Box(orientation=Gtk.Orientation.HORIZONTAL, spacing=10)
    image = header_image(32)
    if image is not None:
        row.pack_start(image, False, False, 0)
    row.pack_start(gtk_label(f"<b>Clear clipboard history for mesh '<i>{markup_escape(mesh)}</i>'?</b>", wrap=True),
                   True, True, 0)
    area.pack_start(row, False, False, 0)
    unpinned = Gtk.RadioButton.new_with_label(None, "Clear unpinned clips only (Recommended)")
    everything = Gtk.RadioButton.new_with_label_from_widget(unpinned, "Clear ALL clips (including pinned)")
    unpinned.set_active(True)
    area.pack_start(unpinned, False, False, 0)
    area.pack_start(everything, False, False, 0)
    dialog.add_button("✕ Cancel", Gtk.ResponseType.CANCEL)
    clear = dialog.add_button("🧹 Clear History", Gtk.ResponseType.OK)
    clear.get_style_context().add_class("destructive-action")
    dialog.show_all()
    response = dialog.run()
    clear_all = everything.get_active()
    _gtk_finish_dialog(dialog)
    if response != Gtk.ResponseType.OK:
        return False
    args = ["history", "clear", "--yes"] + (["--all"] if clear_all else [])
    if run_mesh_command(binary_path, mesh, args, None).ok:
        send_desktop_notification("QuillFern", f"Cleared history for '{mesh}'")
        return True
    send_desktop_notification("QuillFern", "Could not clear history")
    return False


ABOUT_COMMENTS = ("Sovereign, End-to-End Encrypted P2P Clipboard Mesh\n\n"
                  "• ChaCha20-Poly1305 Cryptographic Vault\n"
                  "• Mutual mTLS Sovereign Peer Mesh\n"
                  "• Native OS StatusNotifierItem Applet\n"
                  "• Zero-Trust Local Web Dashboard")
ABOUT_SITE = "http://127.0.0.1:5288/ui"
ABOUT_SITE_LABEL = "Local Web Dashboard"
ABOUT_RIGHTS = "© QuillFern contributors"


def run_about_dialog(parent=None):
    dialog = Gtk.AboutDialog(transient_for=parent, modal=parent is not None)
    dialog.set_program_name("QuillFern")
    dialog.set_version(os.environ.get("QF_VERSION") or APP_VERSION)
    dialog.set_comments(ABOUT_COMMENTS)
    dialog.set_website(ABOUT_SITE)
    dialog.set_website_label(ABOUT_SITE_LABEL)
    dialog.set_copyright(ABOUT_RIGHTS)
    dialog.set_authors(["QuillFern contributors"])
    apply_window_icon(dialog)
    path = resolve_best_icon_file(prefer_128=True)
    if path:
        try:
            dialog.set_logo(GdkPixbuf.Pixbuf.new_from_file_at_scale(path, 96, 96, True))
        except Exception:
            pass
    else:
        dialog.set_logo_icon_name(APP_ICON_NAME)
    gtk_attach_geometry(dialog, "about", parent)
    dialog.show_all()
    dialog.run()
    _gtk_finish_dialog(dialog)
    return True
