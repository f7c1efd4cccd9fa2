

# ---------------------------------------------------------------------------
# Tk history window
# ---------------------------------------------------------------------------

TK_HISTORY_COLUMNS = (("index", "#", 50, "center"), ("preview", "Preview", 450, "w"), ("created", "Created", 110, "w"),
                      ("size", "Size", 90, "e"), ("pin", "Pin", 65, "center"))


def tk_history_sort_key(row, column):
    index = row["index"]
    if column == "preview":
        return (row["preview"].lower(), row["preview"], index)
    if column == "created":
        return (row["timestamp"], index)
    if column == "size":
        return (row["bytes"], index)
    if column == "pin":
        return (row["pinned"], index)
    return (index,)


class TkHistoryWindow(TkWindow):
    def __init__(self, binary_path, mesh="default", status_timeout=5, initial_clips=None, target_window=None):
        self.binary = binary_path
        self.mesh = mesh or "default"
        self.status_timeout = max(1, _as_int(status_timeout, 5))
        self.initial_clips = initial_clips
        self.target_window = target_window
        self.items, self.rows = [], []
        self.generation = 0
        self.loading = False
        self.payload_cache = {}
        self.sort_column, self.sort_reverse = "index", False
        self._status_job = None
        self._image = None
        prefs = load_app_preferences()
        self.details_shown = pref_bool(prefs, "show_history_details_pane", False)
        super().__init__(f"QuillFern History — Mesh: {self.mesh}", "history", parent=None)
        tk, ttk = self.tk, self.ttk
        top = self.frame(self.win)
        top.pack(fill="x", padx=10, pady=(10, 4))
        self.search_var = tk.StringVar()
        self.search = self.entry(top)
        self.search.configure(textvariable=self.search_var)
        self.search.pack(side="left", fill="x", expand=True)
        self.search_var.trace_add("write", lambda *_: self.reload())
        self.mesh_var = tk.StringVar(value=self.mesh)
        self.mesh_combo = ttk.Combobox(top, textvariable=self.mesh_var, state="readonly", width=14)
        self.mesh_combo.bind("<<ComboboxSelected>>", lambda _e: self.choose_mesh(self.mesh_var.get()))
        self.mesh_combo.pack(side="left", padx=4)
        self.peer_var = tk.StringVar(value="All Peers")
        self.peer_combo = ttk.Combobox(top, textvariable=self.peer_var, state="readonly", width=22)
        self.peer_combo.bind("<<ComboboxSelected>>", lambda _e: self.reload())
        self.peer_combo.pack(side="left", padx=4)
        self.details_button = self.button(top, "◧ Details", self.toggle_details)
        self.details_button.pack(side="left", padx=2)
        self.button(top, "⚙ Preferences", self.open_preferences).pack(side="left", padx=2)
        self.button(top, "↻ Refresh", lambda: self.reload(sync=True)).pack(side="left", padx=2)

        # The list can shrink: its columns' widths must not decide the
        # window's width (the rows of buttons do).
        self.paned = tk.PanedWindow(self.win, orient="horizontal", bg=self.palette["bg"], sashwidth=6, width=600)
        self.paned.pack(fill="both", expand=True, padx=10)
        list_frame = self.frame(self.paned)
        self.tree = ttk.Treeview(list_frame, columns=[c for c, _, _, _ in TK_HISTORY_COLUMNS], show="headings")
        for cid, title, width, anchor in TK_HISTORY_COLUMNS:
            self.tree.heading(cid, text=title, command=lambda c=cid: self.sort_by(c))
            self.tree.column(cid, width=width, anchor=anchor)
        scroll = ttk.Scrollbar(list_frame, orient="vertical", command=self.tree.yview)
        self.tree.configure(yscrollcommand=scroll.set)
        self.tree.pack(side="left", fill="both", expand=True)
        scroll.pack(side="right", fill="y")
        self.paned.add(list_frame, minsize=280)
        self.details = self.frame(self.paned, "Clip Details (F3)")
        self.meta = self.label(self.details, "Select a clip to inspect details.", wrap=240)
        self.meta.pack(anchor="w", fill="x")
        self.badge = self.label(self.details, "", bold=True)
        self.badge.pack(anchor="w")
        self.image_label = tk.Label(self.details, bg=self.palette["bg"])
        self.image_label.pack()
        self.text = tk.Text(self.details, wrap="word", width=28, height=10, font=("TkFixedFont", 9),
                            bg=self.palette["card"], fg=self.palette["fg"], relief="flat")
        self.text.pack(fill="both", expand=True)
        self.text.configure(state="disabled")
        copy_row = self.frame(self.details)
        copy_row.pack(fill="x")
        self.button(copy_row, "📋 Copy Raw", self.copy_selected).pack(side="left", fill="x", expand=True)
        self.button(copy_row, "📄 Copy Plain", self.copy_plain).pack(side="left", fill="x", expand=True)
        if self.details_shown:
            self._add_details_pane()

        bottom = self.frame(self.win)
        bottom.pack(fill="x", padx=10, pady=8)
        # The buttons first: a long status line gives way, the buttons never.
        for text, cmd, kind in reversed((("📌 Pin", self.toggle_pin, None), ("🗑 Delete", self.delete_selected, None),
                                         ("🧹 Clear...", self.open_clear, None), ("📋 Copy", self.copy_selected, None),
                                         (_tk_dismiss_label(), self.close, "primary"))):
            self.button(bottom, text, cmd, kind=kind).pack(side="right", padx=2)
        self.status = self.label(bottom, f"Mesh: {self.mesh}")
        self.status.pack(side="left", fill="x", expand=True)
        # A long line (a long mesh name while history still loads) wraps in
        # the room the buttons leave instead of being cut off.
        self.status.bind("<Configure>", lambda e: self.status.configure(wraplength=max(e.width - 4, 80)))
        self._paint_details_button()
        self.apply_selection_mode(prefs)
        self.tree.bind("<<TreeviewSelect>>", lambda _e: self.update_details())
        self.tree.bind("<Double-1>", self._on_double_click)
        self.tree.bind("<Button-1>", self._on_click, add="+")
        for seq, fn in (("<Return>", self.copy_selected), ("<KP_Enter>", self.copy_selected),
                        ("<Delete>", self.delete_selected), ("<BackSpace>", self.delete_selected)):
            self.tree.bind(seq, lambda _e, f=fn: (f(), "break")[1])
        self.win.bind("<Escape>", lambda _e: self.close())
        self.win.bind("<F3>", lambda _e: self.toggle_details())
        for seq in ("<Control-f>", "<Command-f>") if IS_MACOS else ("<Control-f>",):
            self.win.bind(seq, lambda _e: (self.search.focus_set(), self.search.select_range(0, "end")))
        for seq in ("<F5>", "<Control-r>"):
            self.win.bind(seq, lambda _e: self.reload())
        self.load_meshes()
        self.index_mtime = vault_index_mtime(self.mesh)
        self.reload()
        self.tree.focus_set()
        self._watch_job = self.win.after(2000, self._watch)

    # -- state -------------------------------------------------------------
    def apply_selection_mode(self, prefs=None):
        prefs = load_app_preferences() if prefs is None else prefs
        self.tree.configure(selectmode="extended" if pref_bool(prefs, "enable_multiselect", True) else "browse")

    def _paint_details_button(self):
        fg = self.palette["accent"] if self.details_shown else self.palette["fg"]
        self.details_button.configure(fg=fg, activeforeground=fg)

    def load_meshes(self):
        listed = run_json_list(self.binary, None, ["mesh", "list", "--json"], 2)
        names = [m["name"] for m in listed or [] if isinstance(m, dict) and isinstance(m.get("name"), str)]
        self.mesh_combo.configure(values=names or [self.mesh])
        self.mesh_var.set(self.mesh)
        _local, active, _revoked = _load_mesh_peer_registry_py(self.mesh)
        ids = [_local] + list(active.keys())
        self.peer_combo.configure(values=["All Peers"] + ids,
                                  width=min(40, max(22, max(len(i) for i in ids + ["All Peers"]) + 4)))

    def show_status(self, text):
        if self._status_job is not None:
            self.win.after_cancel(self._status_job)
        tk_set_text(self.status, text)
        self._status_job = self.win.after(self.status_timeout * 1000, self.write_count_line)

    def write_count_line(self):
        if self._status_job is not None:
            try:
                self.win.after_cancel(self._status_job)
            except Exception:
                pass
            self._status_job = None
        total = len(self.items)
        pinned = sum(1 for i in self.items if i.get("is_pinned") is True)
        self.status.configure(text=history_count_line(total, pinned, len(self.rows), self.mesh, self.loading))

    # -- loading -----------------------------------------------------------
    def _row(self, item, position, roster):
        pinned = item.get("is_pinned") is True
        origin = history_item_origin(item)
        return {"index": item_index(item, position), "preview": str(item.get("preview") or ""),
                "created": format_age(item.get("timestamp_ms")), "size": format_size(item.get("payload_size_bytes")),
                "pin": "★" if pinned else "○", "timestamp": item_int(item, "timestamp_ms"),
                "bytes": item_int(item, "payload_size_bytes"), "pinned": 1 if pinned else 0,
                "origin": origin, "peer": resolve_canonical_origin_peer_id_py(origin, local_peer_id=roster[0],
                                                                              active_remote_ids=roster[1],
                                                                              revoked_lower=roster[2]),
                "clip_id": item.get("clip_id") or "", "item": item}

    def _visible(self, row):
        peer = self.peer_var.get()
        if peer and peer != "All Peers" and row["peer"] != peer:
            return False
        needle = self.search_var.get().strip().lower()
        return not needle or needle in row["preview"].lower() or needle in row["peer"].lower()

    def reload(self, sync=False):
        self.generation += 1
        generation = self.generation
        keep = self.selected_indices()
        page = mru_page_size()
        if self.initial_clips is not None:
            items = parse_json_list(self.initial_clips) or []
            self.initial_clips = None
        else:
            items, error = fetch_history_page(self.binary, self.mesh, limit=page, timeout=3)
            if items is None:
                self.show_status(f"Error loading clips: {error}")
                return
        self.items = [i for i in items if isinstance(i, dict)]
        self.loading = True
        self._render(keep)
        mesh = self.mesh

        def work():
            rest, _ = fetch_history_page(self.binary, mesh, offset=page, timeout=10)
            self.post(self._append_rest, mesh, generation, rest or [])
            if sync:
                data = run_json_object(self.binary, mesh, ["sync", "--json"], 6)
                if data is not None:
                    self.post(self._synced, mesh, pref_int(data, "total_synced_clips", 0))
        threading.Thread(target=work, daemon=True).start()

    def _render(self, keep=()):
        roster = _roster_parts(self.mesh)
        rows = [self._row(item, pos, roster) for pos, item in enumerate(self.items, 1)]
        self.rows = sorted([r for r in rows if self._visible(r)],
                           key=lambda r: tk_history_sort_key(r, self.sort_column), reverse=self.sort_reverse)
        self.tree.delete(*self.tree.get_children())
        for r in self.rows:
            self.tree.insert("", "end", iid=str(r["index"]),
                             values=(r["index"], r["preview"], r["created"], r["size"], r["pin"]))
        for cid, title, _w, _a in TK_HISTORY_COLUMNS:
            mark = (" ▼" if self.sort_reverse else " ▲") if cid == self.sort_column else ""
            self.tree.heading(cid, text=title + mark)
        wanted = [str(i) for i in keep if self.tree.exists(str(i))]
        if not wanted and self.rows:
            wanted = [self.tree.get_children()[0]]
        if wanted:
            self.tree.selection_set(wanted)
            self.tree.focus(wanted[0])
            self.tree.see(wanted[0])
        self.write_count_line()
        self.update_details()

    def _append_rest(self, mesh, generation, rest):
        if generation != self.generation or mesh != self.mesh:
            return
        loaded = {i.get("clip_id") for i in self.items if i.get("clip_id")}
        for item in rest:
            if isinstance(item, dict) and not (item.get("clip_id") and item.get("clip_id") in loaded):
                if "index" not in item:
                    item = dict(item, index=len(self.items) + 1)
                self.items.append(item)
                loaded.add(item.get("clip_id"))
        self.loading = False
        self._render(self.selected_indices())

    def _synced(self, mesh, synced):
        if mesh == self.mesh and synced > 0:
            self.reload()
            self.show_status(f"✓ Synchronized +{synced} clip(s) from mesh peers")

    def _watch(self):
        if getattr(self, "_closed", False):
            return
        try:
            active = read_active_mesh()
            if active != self.mesh:
                self.mesh = active
                self.win.title(f"QuillFern History — Mesh: {self.mesh}")
                self.peer_var.set("All Peers")
                self.search_var.set("")
                self.load_meshes()
                self.index_mtime = vault_index_mtime(self.mesh)
                self.reload()
            else:
                mtime = vault_index_mtime(self.mesh)
                if mtime > 0 and mtime != self.index_mtime:
                    self.index_mtime = mtime
                    self.reload()
        except Exception:
            pass
        self._watch_job = self.win.after(2000, self._watch)

    def sort_by(self, column):
        if self.sort_column == column:
            self.sort_reverse = not self.sort_reverse
        else:
            self.sort_column, self.sort_reverse = column, False
        self._render(self.selected_indices())

    # -- actions -----------------------------------------------------------
    def selected_indices(self):
        try:
            return [int(i) for i in self.tree.selection()]
        except Exception:
            return []

    def _row_by_index(self, index):
        return next((r for r in self.rows if r["index"] == index), None)

    def copy_selected(self):
        sel = self.selected_indices()
        if not sel:
            return
        run_mesh_command(self.binary, self.mesh, ["paste", "--touch", sel[0]], None)
        self.show_status(f"✓ Copied clip #{sel[0]} to clipboard")

    def copy_plain(self):
        sel = self.selected_indices()
        if not sel:
            return
        row = self._row_by_index(sel[0])
        selector = (row or {}).get("clip_id") or sel[0]
        raw = fetch_clip_raw_bytes(self.binary, self.mesh, selector, 3)
        if not raw:
            self.copy_selected()
            return
        tags = extract_mime_metadata_tags(item_mimes((row or {}).get("item", {})))
        text = strip_html_or_rtf_py(tags["clean_mimes"][0].lower(), raw, tags["plain_b64"]) or raw.decode(
            "utf-8", "replace")
        self.win.clipboard_clear()
        self.win.clipboard_append(text)
        self.show_status(f"✓ Copied plain text of clip #{sel[0]} to clipboard")

    def _on_double_click(self, event):
        if self.tree.identify_region(event.x, event.y) not in ("cell", "tree"):
            return
        sel = self.selected_indices()
        if not sel:
            return
        save_tk_window_geometry(self.win)
        self.win.withdraw()
        argv = mesh_argv(self.binary, self.mesh, "paste", "--touch", sel[0])
        if self.target_window:
            argv += ["--target-window", self.target_window]
        run_command(argv, None)
        self.close()

    def _on_click(self, event):
        if self.tree.identify_region(event.x, event.y) != "cell" or self.tree.identify_column(event.x) != "#5":
            return None
        iid = self.tree.identify_row(event.y)
        if iid:
            self.toggle_pin([int(iid)])
            return "break"
        return None

    def toggle_pin(self, indices=None):
        indices = self.selected_indices() if indices is None else indices
        if not indices:
            return
        message = ""
        for index in indices:
            row = self._row_by_index(index)
            pinned = bool(row and row["pinned"])
            run_mesh_command(self.binary, self.mesh, ["unpin" if pinned else "pin", index], None)
            if index == indices[0]:
                message = f"☆ Unpinned clip #{index}" if pinned else f"★ Pinned clip #{index}"
        self.reload()
        self.show_status(message)

    def delete_selected(self):
        indices = self.selected_indices()
        if not indices:
            return
        run_mesh_command(self.binary, self.mesh, ["delete", *indices], None)
        self.reload()
        self.show_status(f"✓ Deleted clip #{indices[0]}")

    def open_clear(self):
        if run_tk_clear_dialog(self.binary, self.mesh, self.win):
            self.reload()

    def open_preferences(self):
        run_tk_preferences_dialog(self.binary, self.mesh, self.win)
        self.apply_selection_mode()
        self.reload()

    def choose_mesh(self, name):
        if not name or name == self.mesh:
            return
        run_command([self.binary, "mesh", "switch", name], None)
        self.mesh = name
        self.win.title(f"QuillFern History — Mesh: {self.mesh}")
        self.peer_var.set("All Peers")
        self.search_var.set("")
        self.index_mtime = vault_index_mtime(self.mesh)
        self.reload()
        self.show_status(f"✓ Switched active mesh to '{self.mesh}'")

    # -- details pane ------------------------------------------------------
    def _add_details_pane(self):
        # As wide as its own content asks (the two copy buttons side by side).
        self.details.update_idletasks()
        need = self.details.winfo_reqwidth()
        self.paned.add(self.details, minsize=max(200, need), width=max(270, need))

    def toggle_details(self):
        self.details_shown = not self.details_shown
        if self.details_shown:
            self._add_details_pane()
            self.fit_to_content()
        else:
            self.paned.forget(self.details)
        self._paint_details_button()
        save_app_preferences({"show_history_details_pane": self.details_shown})
        self.update_details()

    def _set_text(self, text):
        self.text.configure(state="normal")
        self.text.delete("1.0", "end")
        self.text.insert("1.0", text)
        self.text.configure(state="disabled")

    def update_details(self):
        if not self.details_shown:
            return
        sel = self.selected_indices()
        row = self._row_by_index(sel[0]) if sel else None
        self.image_label.configure(image="")
        self._image = None
        if row is None:
            self.meta.configure(text="Select a clip to inspect details.")
            self.badge.configure(text="")
            self._set_text("")
            return
        item = row["item"]
        mimes = item_mimes(item) or ["text/plain"]
        key = f"{self.mesh}:{row['clip_id'] or row['index']}"
        if key not in self.payload_cache:
            if len(self.payload_cache) >= PAYLOAD_CACHE_SIZE:
                self.payload_cache.clear()
            self.payload_cache[key] = fetch_clip_raw_bytes(self.binary, self.mesh, row["clip_id"] or row["index"], 3)
        raw = self.payload_cache[key]
        model = build_mime_preview_model(raw or None, mimes, item.get("preview") or "", row["bytes"],
                                         origin_is_local(item))
        tags = extract_mime_metadata_tags(mimes)
        lines = [f"Clip #{row['index']} • {row['size']} • {row['created']}", f"Origin: {row['origin']}",
                 f"MIME: {', '.join(tags['clean_mimes'][:3])}"]
        dims = tags["dims"] or model["dims"]
        if dims:
            lines.append(f"Dimensions: {dims} px")
        if tags["filename"] or model["filename"]:
            lines.append(f"File: {tags['filename'] or model['filename']}")
        self.meta.configure(text="\n".join(lines))
        tk_set_text(self.badge, model["badge"])
        data = model["image_bytes"]
        if model["is_image"] and (data.startswith(PNG_SIGNATURE) or data[:6] in (b"GIF87a", b"GIF89a")):
            try:
                image = self.tk.PhotoImage(data=base64.b64encode(data).decode("ascii"))
                factor = max(1, math.ceil(image.width() / 220), math.ceil(image.height() / 200))
                self._image = image.subsample(factor, factor) if factor > 1 else image
                self.image_label.configure(image=self._image)
                self._set_text("")
                return
            except Exception:
                self._image = None
        self._set_text(model["text_preview"])

    def on_closing(self):
        for job in (self._watch_job, self._status_job):
            if job is not None:
                try:
                    self.win.after_cancel(job)
                except Exception:
                    pass


def run_tk_history_window(binary_path, mesh="default", status_timeout=5, initial_clips=None, target_window=None):
    TkHistoryWindow(binary_path, mesh, status_timeout, initial_clips, target_window).run()
    return True
