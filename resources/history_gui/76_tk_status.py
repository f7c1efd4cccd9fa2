

# ---------------------------------------------------------------------------
# Tk status window
# ---------------------------------------------------------------------------

TK_ROSTER_COLUMNS = (("peer", "Peer ID", 140), ("platform", "Platform", 105), ("endpoint", "Endpoint", 125),
                     ("trust", "Trust", 85), ("fingerprint", "Fingerprint", 115))


def tk_roster_rows(peers):
    """(bare id, windows image?, display id, platform label, endpoint, trust, fingerprint) per peer."""
    rows = []
    for pinfo in peers:
        if not isinstance(pinfo, dict) or not pinfo.get("peer_id"):
            continue
        pid = str(pinfo["peer_id"])
        icon, platform, _v, label = _infer_peer_platform_and_icon(pid, pinfo)
        windows = platform.lower().startswith("win")
        trusted = pinfo.get("is_trusted", pinfo.get("trusted", True)) is not False
        fp = pinfo.get("cert_fingerprint_sha256") or pinfo.get("cert_fingerprint") or "-"
        rows.append((pid, windows, pid if windows else tk_text(f"{icon} {pid}", pid), label, peer_endpoint(pinfo),
                     "✓ Trusted" if trusted else "Untrusted", short_fingerprint(fp, 16, 16)))
    return rows


class TkStatusWindow(TkWindow):
    def __init__(self, binary_path, target_mesh, parent=None):
        self.binary = binary_path
        self.mesh = target_mesh or "default"
        self.sort_column, self.sort_reverse = "peer", False
        self.svg = ""
        super().__init__(f"QuillFern Status — Mesh: {self.mesh}", "status", parent)
        status = run_json_object(self.binary, self.mesh, ["status", "--json"], 4) or {}
        meshes = run_json_list(self.binary, None, ["mesh", "list", "--json"], 3) or []
        peers = run_json_list(self.binary, self.mesh, ["peers", "--json"], 3)
        entry = next((m for m in meshes if isinstance(m, dict) and m.get("name") == self.mesh), None)
        mesh_id = str((entry or {}).get("mesh_id") or ZERO_MESH_ID)
        active = True if entry is None else entry.get("is_active") is True
        node = status.get("node_id") or status.get("peer_id") or "local-node"
        self.pin = str(status.get("pairing_pin") or "------")
        count = len(peers) if peers is not None else pref_int(status, "known_peers", 0)

        tk = self.tk
        body = self.frame(self.win)
        body.pack(fill="both", expand=True, padx=12, pady=10)
        head = self.frame(body)
        head.pack(fill="x")
        self.label(head, "QuillFern Network Status", bold=True, size=14).pack(side="left")
        if active:
            badge = tk.Label(head, text=" ● Active Network ", fg="#6ee7b7", bg="#065f46")
        else:
            badge = tk.Label(head, text=" ○ Standby Network ", fg="#d1d5db", bg="#374151")
        badge.pack(side="right")
        self.label(body, f"Target Mesh: {self.mesh}  •  Node ID: {node}", muted=True).pack(anchor="w", pady=(2, 6))

        topo = self.frame(body, " Network Topology & Cryptography ")
        topo.pack(fill="x")
        self.label(topo, "Mesh Identifier:").grid(row=0, column=0, sticky="w")
        self.label(topo, mesh_id, font=("TkFixedFont", 10)).grid(row=0, column=1, sticky="w")
        self.copy_id_button = self.button(topo, "📋", lambda: self._copy(mesh_id, self.copy_id_button, "✓", 1200),
                                          fallback="Copy")
        self.copy_id_button.grid(row=0, column=2, sticky="w")
        self.label(topo, "Encryption:").grid(row=1, column=0, sticky="w")
        self.label(topo, "🔒 ChaCha20-Poly1305 AEAD (isolated 256-bit symmetric key)").grid(row=1, column=1,
                                                                                         columnspan=2, sticky="w")
        self.label(topo, "Transport Security:").grid(row=2, column=0, sticky="w")
        self.label(topo, "Mutual mTLS (Ed25519 identity certificates)").grid(row=2, column=1, columnspan=2,
                                                                             sticky="w")
        self.label(topo, "Storage Vault:").grid(row=3, column=0, sticky="w")
        self.vault_label = self.label(topo, "")
        self.vault_label.grid(row=3, column=1, columnspan=2, sticky="w")
        self._write_vault(status)

        pairing = self.frame(body, " Instant Device Pairing ")
        pairing.pack(fill="x", pady=6)
        self.canvas = tk.Canvas(pairing, width=92, height=92, bg=self.palette["bg"], highlightthickness=0)
        self.canvas.pack(side="left")
        side = self.frame(pairing)
        side.pack(side="left", fill="x", expand=True, padx=8)
        self.label(side, f"Pair mobile companion or tablet with {self.mesh}").pack(anchor="w")
        self.pin_label = self.label(side, f"Verification PIN: {self.pin} (strictly numeric)",
                                    fg=self.palette["accent"])
        self.pin_label.pack(anchor="w")
        row = self.frame(side)
        row.pack(anchor="w")
        self.button(row, "🔍 Enlarge QR & Details...", self.open_pair).pack(side="left")
        self.copy_pin_button = self.button(row, "📋 Copy PIN",
                                           lambda: self._copy(self.pin, self.copy_pin_button, "✓ PIN Copied!", 1500))
        self.copy_pin_button.pack(side="left", padx=4)
        self._draw_qr(status.get("pairing_qr_svg"))

        self.roster_frame = self.frame(body, f" Paired Peers Roster ({count}) ")
        self.roster_frame.pack(fill="both", expand=True)
        self.list_box = self.frame(self.roster_frame)
        self.tree = self.ttk.Treeview(self.list_box, columns=[c for c, _, _ in TK_ROSTER_COLUMNS], height=4)
        self.tree.column("#0", width=26, stretch=False)
        for cid, title, width in TK_ROSTER_COLUMNS:
            self.tree.heading(cid, text=title, command=lambda c=cid: self.sort_by(c))
            self.tree.column(cid, width=width)
        self.tree.pack(fill="both", expand=True)
        self.tree.bind("<Double-1>", lambda _e: self.revoke_selected())
        self.tree.bind("<Delete>", lambda _e: self.revoke_selected())
        buttons = self.frame(self.list_box)
        buttons.pack(fill="x")
        self.button(buttons, "🗑 Revoke / Unpair Peer...", self.revoke_selected,
                    fg=self.palette["error"]).pack(side="left")
        self.button(buttons, "⚠️ Revoke All...", self.revoke_all).pack(side="left", padx=4)
        self.empty_label = self.label(self.roster_frame,
                                      f"No paired peers on the '{self.mesh}' network yet.\n\n"
                                      "Click 'Join Mesh...' below to connect using a PIN,\n"
                                      "or 'Pair Device...' to share this machine's pairing code and QR.")
        self._win_image = None
        self.fill(tk_roster_rows(peers) if peers is not None else None)

        bar = tk_dismiss_bar(self, body)
        bar.pack(fill="x", side="bottom", pady=(6, 0))
        self.button(bar, "🔄 Refresh", lambda: self.refresh(new_pin=True)).pack(side="left")
        self.button(bar, "🌐 Web Dashboard", lambda: launch_web_dashboard(self.binary)).pack(side="left", padx=4)
        self.button(bar, "🔗 Join Mesh...", self.open_join).pack(side="left")
        self.button(bar, "🔗 Pair Device...", self.open_pair).pack(side="left", padx=4)
        self._timer = self.win.after(2500, self._auto_refresh)

    def _write_vault(self, status):
        path = status.get("vault_path") or "~/.config/quillfern/vault"
        self.vault_label.configure(text=f"{pref_int(status, 'vault_clips', 0)} clips "
                                        f"({pref_int(status, 'vault_pinned', 0)} pinned)  •  {path}")

    def _draw_qr(self, svg):
        svg = svg if isinstance(svg, str) else ""
        if svg != self.svg or not self.canvas.find_all():
            self.svg = svg
            draw_svg_qr_on_tk_canvas(self.canvas, svg, 92)

    def _copy(self, text, button, flash, ms):
        self.win.clipboard_clear()
        self.win.clipboard_append(text)
        old = button.cget("text")
        tk_set_text(button, flash)
        self.win.after(ms, lambda: button.winfo_exists() and button.configure(text=old))

    def _windows_image(self):
        if self._win_image is None:
            img = self.tk.PhotoImage(width=14, height=14)
            for x0, y0 in ((1, 1), (8, 1), (1, 8), (8, 8)):
                img.put("#00a4ef", to=(x0, y0, x0 + 5, y0 + 5))
            self._win_image = img
        return self._win_image

    def _sort_key(self, values, column):
        pid, _w, _display, label, endpoint, trust, fingerprint = values
        if column == "peer":
            return text_sort_key(pid.lower())
        if column == "endpoint":
            return endpoint_sort_key(endpoint)
        return text_sort_key({"platform": label, "trust": trust, "fingerprint": fingerprint}[column].lower())

    def sort_by(self, column):
        if self.sort_column == column:
            self.sort_reverse = not self.sort_reverse
        else:
            self.sort_column, self.sort_reverse = column, False
        self.fill(self.rows)

    def selected_peer(self):
        sel = self.tree.selection()
        if not sel:
            return None, None
        return sel[0], self.tree.index(sel[0])

    def fill(self, rows, fallback_pos=None):
        if rows is None:
            _local, active, _revoked = _load_mesh_peer_registry_py(self.mesh, self.binary)
            rows = tk_roster_rows(active.values())
        keep, _ = self.selected_peer()
        self.rows = sorted(rows, key=lambda r: self._sort_key(r, self.sort_column), reverse=self.sort_reverse)
        self.tree.delete(*self.tree.get_children())
        for values in self.rows:
            pid, windows, display, label, endpoint, trust, fingerprint = values
            kwargs = {"image": self._windows_image()} if windows else {}
            self.tree.insert("", "end", iid=pid, values=(display, label, endpoint, trust, fingerprint), **kwargs)
        for cid, title, _w in TK_ROSTER_COLUMNS:
            mark = (" ▼" if self.sort_reverse else " ▲") if cid == self.sort_column else ""
            self.tree.heading(cid, text=title + mark)
        self.roster_frame.configure(text=f" Paired Peers Roster ({len(self.rows)}) ")
        if self.rows:
            self.empty_label.pack_forget()
            self.list_box.pack(fill="both", expand=True)
            target = keep if keep and self.tree.exists(keep) else None
            if target is None and fallback_pos is not None:
                target = self.tree.get_children()[min(max(0, fallback_pos), len(self.rows) - 1)]
            if target is not None:
                self.tree.selection_set(target)
                self.tree.focus(target)
                self.tree.see(target)
        else:
            self.list_box.pack_forget()
            self.empty_label.pack(fill="both", expand=True)

    def refresh(self, new_pin=False):
        self.fill(None)
        args = ["status", "--json"] + (["--new-pin"] if new_pin else [])
        status = run_json_object(self.binary, self.mesh, args, 2)
        if status:
            self._write_vault(status)
            if status.get("pairing_pin"):
                self.pin = str(status["pairing_pin"])
                tk_set_text(self.pin_label, f"Verification PIN: {self.pin} (strictly numeric)")
            self._draw_qr(status.get("pairing_qr_svg"))

    def _auto_refresh(self):
        if getattr(self, "_closed", False):
            return
        try:
            self.refresh()
        except Exception:
            pass
        self._timer = self.win.after(2500, self._auto_refresh)

    def open_pair(self):
        run_tk_pair_dialog(self.binary, self.mesh, self.win)
        self.refresh()

    def open_join(self):
        run_tk_join_mesh_dialog(self.binary, self.mesh, self.win)
        self.refresh()

    def revoke_selected(self):
        _, _, messagebox = _tk_modules()
        peer, pos = self.selected_peer()
        if peer is None:
            messagebox.showinfo("Revoke Peer", "Please select a peer from the roster to revoke.", parent=self.win)
            return
        if not messagebox.askyesno("Revoke Peer Access",
                                   f"Are you sure you want to revoke and unpair peer '{peer}' from mesh "
                                   f"'{self.mesh}'?\n\nMutual trust will be removed, the peer will be notified to "
                                   "unpair, and the 256-bit mesh key will be rotated.", parent=self.win):
            return
        run_mesh_command(self.binary, self.mesh, ["revoke", peer], 20)
        self.fill(None, fallback_pos=pos)
        self.tree.focus_set()

    def revoke_all(self):
        _, _, messagebox = _tk_modules()
        if not messagebox.askyesno("Revoke All Peers",
                                   f"Are you sure you want to revoke and unpair ALL peers on mesh '{self.mesh}'?\n\n"
                                   "All paired peers will lose access and the 256-bit mesh key will be rotated.",
                                   parent=self.win):
            return
        run_mesh_command(self.binary, self.mesh, ["revoke", "--all"], 20)
        self.fill(None)

    def on_closing(self):
        try:
            self.win.after_cancel(self._timer)
        except Exception:
            pass
        self.result = True


def run_tk_status_dialog(binary_path, target_mesh, parent=None):
    TkStatusWindow(binary_path, target_mesh, parent).run()
    return True
