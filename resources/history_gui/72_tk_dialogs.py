

# ---------------------------------------------------------------------------
# Tk pairing, join, mesh, clear-history and About dialogs
# ---------------------------------------------------------------------------

class TkPairWindow(TkWindow):
    def __init__(self, binary_path, target_mesh, parent=None):
        self.binary = binary_path
        self.mesh = target_mesh or "default"
        self.pin, self.svg = "------", ""
        super().__init__(f"Pair Device — Mesh: {self.mesh}", "pair", parent)
        body = self.frame(self.win)
        body.pack(fill="both", expand=True, padx=12, pady=10)
        self.label(body, "Zero-Trust Device Pairing", bold=True, size=14).pack(anchor="w")
        self.label(body, f"Target Mesh: {self.mesh}  •  Isolated Vault", muted=True).pack(anchor="w", pady=(0, 8))
        qr_frame = self.frame(body, " Instant QR Code Pairing ")
        qr_frame.pack(fill="x")
        self.canvas = self.tk.Canvas(qr_frame, width=190, height=190, bg=self.palette["bg"], highlightthickness=0)
        self.canvas.pack()
        self.label(qr_frame, "Scan with mobile camera or Vazederid URU to pair instantly", muted=True).pack()
        pin_frame = self.frame(body, " 6-Digit Verification PIN (Numeric Only) ")
        pin_frame.pack(fill="x", pady=8)
        row = self.frame(pin_frame)
        row.pack(fill="x")
        self.pin_label = self.label(row, self.pin, fg=self.palette["accent"], font=("TkFixedFont", 20, "bold"))
        self.pin_label.pack(side="left")
        self.copy_pin_button = self.button(row, "📋 Copy PIN", lambda: self._copy(self.pin, self.copy_pin_button))
        self.copy_pin_button.pack(side="right")
        self.label(pin_frame, "Or run on second workstation:", muted=True).pack(anchor="w")
        cmd_row = self.frame(pin_frame)
        cmd_row.pack(fill="x")
        self.cmd_var = self.tk.StringVar(value=f"quillfern --mesh {self.mesh} pair ------")
        cmd = self.entry(cmd_row)
        cmd.configure(textvariable=self.cmd_var, state="readonly")
        cmd.pack(side="left", fill="x", expand=True)
        self.copy_cmd_button = self.button(cmd_row, "📋 Copy", lambda: self._copy(self.cmd_var.get(),
                                                                                 self.copy_cmd_button))
        self.copy_cmd_button.pack(side="right")
        bar = tk_dismiss_bar(self, body)
        bar.pack(fill="x", side="bottom")
        self.new_pin_button = self.button(bar, "🔄 New PIN", self.new_pin)
        self.new_pin_button.pack(side="left")
        self.button(bar, "🔗 Join Mesh with PIN...",
                    lambda: run_tk_join_mesh_dialog(self.binary, self.mesh, self.win)).pack(side="left", padx=4)
        self.button(bar, "🌐 Open Web Dashboard", lambda: launch_web_dashboard(self.binary)).pack(side="left")
        self.load(False)

    def load(self, new_pin):
        args = ["status", "--json"] + (["--new-pin"] if new_pin else [])
        data = run_json_object(self.binary, self.mesh, args, 4) or {}
        self.pin = str(data.get("pairing_pin") or "------")
        self.svg = str(data.get("pairing_qr_svg") or "")
        self.pin_label.configure(text=self.pin)
        self.cmd_var.set(pairing_command_text(self.mesh, self.pin))
        draw_svg_qr_on_tk_canvas(self.canvas, self.svg, 190)

    def new_pin(self):
        self.load(True)
        self._flash(self.new_pin_button, "✓ Updated!", 1200)

    def _copy(self, text, button):
        self.win.clipboard_clear()
        self.win.clipboard_append(text)
        self._flash(button, "✓ Copied!", 1500)

    def _flash(self, button, text, ms):
        old = button.cget("text")
        tk_set_text(button, text)
        self.win.after(ms, lambda: button.winfo_exists() and button.configure(text=old))


def run_tk_pair_dialog(binary_path, target_mesh, parent=None):
    TkPairWindow(binary_path, target_mesh, parent).run()


class TkJoinMeshDialog(TkWindow):
    def __init__(self, binary_path, target_mesh="default", parent=None, join_uri=None):
        self.binary = binary_path
        self.mesh = target_mesh or "default"
        self.found_host, self.found_mesh = "", ""
        self._rewriting = False
        super().__init__("Join Existing Mesh Network", "join_mesh", parent)
        body = self.frame(self.win)
        body.pack(fill="both", expand=True, padx=14, pady=10)
        self.label(body, "Join Existing Mesh Network", bold=True, size=14).pack(anchor="w")
        self.label(body, "Connect with a 6-digit PIN to synchronize vault clips and peer trust.", muted=True,
                   wrap=400).pack(anchor="w", pady=(0, 8))
        self.label(body, "Pairing Verification PIN (6 digits):", bold=True).pack(anchor="w")
        self.pin_var = self.tk.StringVar()
        self.pin_entry = self.entry(body)
        self.pin_entry.configure(textvariable=self.pin_var)
        self.pin_entry.pack(fill="x")
        self.pin_entry.bind("<Return>", lambda _e: self.join())
        adv = self.frame(body, " Advanced: Remote Host / Mesh Name ")
        adv.pack(fill="x", pady=8)
        self.label(adv, "Remote Peer IP / Host (optional, for cross-subnet):").pack(anchor="w")
        self.host_var = self.tk.StringVar()
        host = self.entry(adv)
        host.configure(textvariable=self.host_var)
        host.pack(fill="x")
        self.label(adv, "Mesh Name (leave blank to adopt peer's mesh):").pack(anchor="w")
        self.mesh_var = self.tk.StringVar(value="" if self.mesh == "default" else self.mesh)
        mesh = self.entry(adv)
        mesh.configure(textvariable=self.mesh_var)
        mesh.pack(fill="x")
        self.status = self.label(body, "", fg=self.palette["error"], wrap=400)
        self.status.pack(anchor="w")
        bar = self.frame(body)
        bar.pack(fill="x", side="bottom")
        self.button(bar, "🔗 Join Mesh", self.join, kind="primary").pack(side="right")
        self.button(bar, "✕ Cancel", self.close).pack(side="right", padx=4)
        self.pin_var.trace_add("write", lambda *_: self._on_pin_changed())
        if join_uri:
            self.pin_var.set(join_uri)
        self.pin_entry.focus_set()

    def _on_pin_changed(self):
        if self._rewriting:
            return
        text = self.pin_var.get()
        joining = join_link_mesh(text)
        if joining is not None:
            self.status.configure(text=join_link_hint(joining), fg=self.palette["accent"])
            return
        if not link_has_pin(text):
            return
        pin, host, mesh = parse_pin_field(text)
        self.found_host, self.found_mesh = host, mesh
        self._rewriting = True
        try:
            self.pin_var.set(pin)
        finally:
            self._rewriting = False
        if not self.host_var.get().strip() and host:
            self.host_var.set(host)
        if not self.mesh_var.get().strip() and mesh:
            self.mesh_var.set(mesh)

    def command(self):
        # A mesh link (no PIN) does what it says once the user confirms it.
        if join_link_mesh(self.pin_var.get()) is not None:
            return [self.binary, "mesh", "join", self.pin_var.get().strip()]
        pin, host, mesh = parse_pin_field(self.pin_var.get())
        host = self.host_var.get().strip() or host or self.found_host
        mesh = self.mesh_var.get().strip() or mesh or self.found_mesh
        if not pin:
            return None
        argv = [self.binary] + (["--mesh", mesh] if mesh else []) + ["pair", pin]
        if host:
            argv += ["--host", host]
        return argv

    def join(self):
        argv = self.command()
        if argv is None:
            self.status.configure(text="Please enter a 6-digit verification PIN.", fg=self.palette["error"])
            return
        self.status.configure(text="Connecting to peer and synchronizing vault...", fg=self.palette["accent"])
        self.win.update_idletasks()
        res = run_command(argv, 15)
        if res.error is not None:
            self.status.configure(text=f"Error: {res.error}", fg=self.palette["error"])
            return
        if res.returncode == 0:
            self.result = True
            notice, headline, _detail = joined_texts(argv, res)
            send_desktop_notification("QuillFern", notice)
            _, _, messagebox = _tk_modules()
            messagebox.showinfo("Mesh Joined", headline, parent=self.win)
            self.close()
            return
        err = res.stderr_text() or res.stdout_text() or "Discovery timed out."
        self.status.configure(text=f"{join_failure_label(argv)} {err}", fg=self.palette["error"])


def run_tk_join_mesh_dialog(binary_path, target_mesh="default", parent=None, join_uri=None):
    return TkJoinMeshDialog(binary_path, target_mesh, parent, join_uri).run()


class TkSimpleDialog(TkWindow):
    """Title, texts, an optional entry and buttons at the bottom right."""

    def __init__(self, title, key, parent, heading, text=None, entry_text=None, wrap=None):
        super().__init__(title, key, parent)
        self.body = self.frame(self.win)
        self.body.pack(fill="both", expand=True, padx=12, pady=10)
        self.label(self.body, heading, bold=True, wrap=wrap or 380).pack(anchor="w")
        if text:
            self.label(self.body, text, muted=True, wrap=wrap or 380).pack(anchor="w", pady=(2, 6))
        self.entry_widget = None
        if entry_text is not None:
            self.entry_widget = self.entry(self.body)
            self.entry_widget.insert(0, entry_text)
            self.entry_widget.pack(fill="x")
            self.entry_widget.focus_set()
            self.entry_widget.select_range(0, "end")
            self.entry_widget.bind("<Return>", lambda _e: self.accept())
        self.bar = self.frame(self.body)
        self.bar.pack(fill="x", side="bottom")

    def accept(self):
        self.close()


class TkCreateMeshDialog(TkSimpleDialog):
    def __init__(self, binary_path, parent=None):
        self.binary = binary_path
        super().__init__("Create New Mesh Network", "create_mesh", parent, "Enter name for the new mesh network:",
                         "Examples: work, mobile, lab, team", "")
        self.button(self.bar, "➕ Create Mesh", self.accept, kind="primary").pack(side="right")
        self.button(self.bar, "✕ Cancel", self.close).pack(side="right", padx=4)

    def accept(self):
        name = self.entry_widget.get().strip().lower()
        if name and run_command([self.binary, "mesh", "create", name], None).ok:
            run_command([self.binary, "mesh", "switch", name], None)
            send_desktop_notification("QuillFern", f"Switched to mesh '{name}'")
            self.result = True
        self.close()


class TkRenameMeshDialog(TkSimpleDialog):
    def __init__(self, binary_path, mesh, parent=None):
        self.binary, self.mesh = binary_path, mesh
        super().__init__(f"Rename Mesh: {mesh}", "rename_mesh", parent,
                         f"Enter new name for mesh network '{mesh}':",
                         "Encrypted vault key, clips, and paired peers will be preserved.", mesh)
        self.button(self.bar, "✎ Rename Mesh", self.accept, kind="primary").pack(side="right")
        self.button(self.bar, "✕ Cancel", self.close).pack(side="right", padx=4)

    def accept(self):
        new = self.entry_widget.get().strip().lower()
        if new and new != self.mesh.lower() and run_command([self.binary, "mesh", "rename", self.mesh, new], None).ok:
            send_desktop_notification("QuillFern", f"Renamed mesh '{self.mesh}' to '{new}'")
            self.result = True
        self.close()


class TkDeleteMeshDialog(TkSimpleDialog):
    def __init__(self, binary_path, mesh, parent=None):
        self.binary, self.mesh = binary_path, mesh
        super().__init__(f"Delete Mesh: {mesh}", "delete_mesh", parent,
                         f"Are you sure you want to delete mesh network '{mesh}'?",
                         "All encrypted clips and keys for this mesh will be permanently removed. The active mesh "
                         "will revert to 'default'.", wrap=390)
        self.button(self.bar, "🗑 Delete Mesh", self.accept, kind="destructive").pack(side="right")
        self.button(self.bar, "✕ Cancel", self.close).pack(side="right", padx=4)

    def accept(self):
        if run_command([self.binary, "mesh", "delete", self.mesh], None).ok:
            send_desktop_notification("QuillFern", f"Mesh '{self.mesh}' deleted")
            self.result = True
        self.close()


class TkClearDialog(TkSimpleDialog):
    def __init__(self, binary_path, mesh, parent=None):
        self.binary, self.mesh = binary_path, mesh
        super().__init__(f"Clear History [{mesh}]", "clear", parent, f"Clear clipboard history for mesh '{mesh}'?")
        self.choice = self.tk.StringVar(value="unpinned")
        for value, text in (("unpinned", "Clear unpinned clips only (Recommended)"),
                            ("all", "Clear ALL clips (including pinned)")):
            self.radio(self.body, text, value, self.choice).pack(anchor="w")
        self.button(self.bar, "🧹 Clear History", self.accept, kind="destructive").pack(side="right")
        self.button(self.bar, "✕ Cancel", self.close).pack(side="right", padx=4)

    def accept(self):
        flag = "--all" if self.choice.get() == "all" else "--unpinned"
        if run_mesh_command(self.binary, self.mesh, ["history", "clear", flag, "-y"], None).ok:
            send_desktop_notification("QuillFern", f"Cleared history in '{self.mesh}'")
            self.result = True
        else:
            send_desktop_notification("QuillFern", "Could not clear history")
        self.close()


def run_tk_create_mesh_dialog(binary_path, parent=None):
    return TkCreateMeshDialog(binary_path, parent).run()


def run_tk_rename_mesh_dialog(binary_path, target_mesh, parent=None):
    mesh = target_mesh or "default"
    if mesh.strip().lower() == "default":
        send_desktop_notification("QuillFern", "Default mesh cannot be renamed")
        return False
    return TkRenameMeshDialog(binary_path, mesh, parent).run()


def run_tk_delete_mesh_dialog(binary_path, target_mesh, parent=None):
    mesh = target_mesh or "default"
    if mesh.strip().lower() == "default":
        send_desktop_notification("QuillFern", "Default mesh cannot be deleted")
        return False
    return TkDeleteMeshDialog(binary_path, mesh, parent).run()


def run_tk_clear_dialog(binary_path, target_mesh, parent=None):
    return TkClearDialog(binary_path, target_mesh or "default", parent).run()


class TkAboutDialog(TkWindow):
    def __init__(self, parent=None):
        super().__init__("About QuillFern", "about", parent)
        body = self.frame(self.win)
        body.pack(fill="both", expand=True, padx=14, pady=12)
        self.label(body, "QuillFern", bold=True, size=16).pack()
        self.label(body, f"Version {os.environ.get('QF_VERSION') or APP_VERSION}", muted=True).pack()
        self.label(body, ABOUT_COMMENTS, wrap=400).pack(pady=8)
        self.label(body, ABOUT_RIGHTS, muted=True).pack()
        bar = tk_dismiss_bar(self, body)
        bar.pack(fill="x", side="bottom")
        self.button(bar, f"🌐 {ABOUT_SITE_LABEL}", lambda: launch_web_dashboard()).pack(side="left")
        self.result = True


def run_tk_about_dialog(parent=None):
    TkAboutDialog(parent).run()
    return True
