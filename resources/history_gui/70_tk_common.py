

# ---------------------------------------------------------------------------
# Tk helpers: the windows of the Tk path (no PyGObject, or macOS)
# ---------------------------------------------------------------------------

def _tk_modules():
    import tkinter
    from tkinter import ttk, messagebox
    return tkinter, ttk, messagebox


# Tk draws a character that no installed font has as an empty box: the
# emoji of our buttons on a desktop without an emoji font. Fontconfig (which
# Tk's font fallback goes through) says once which characters some font
# has; None while not asked, an empty set when it cannot say (no fc-list:
# then texts keep their symbols).
_TK_GLYPHS = None
TK_FONT_QUERY_SECS = 3


def _parse_fc_charsets(listing):
    ranges = []
    for line in listing.splitlines():
        for part in line.split():
            first, _, last = part.partition("-")
            try:
                ranges.append((int(first, 16), int(last or first, 16)))
            except ValueError:
                continue
    ranges.sort()
    merged = []
    for lo, hi in ranges:
        if merged and lo <= merged[-1][1] + 1:
            merged[-1] = (merged[-1][0], max(merged[-1][1], hi))
        else:
            merged.append((lo, hi))
    return merged


def tk_font_has(char):
    """Whether some installed font draws `char` (True when that cannot be
    known). Only symbols are asked about: letters and punctuation of the
    texts are in every font."""
    global _TK_GLYPHS
    code = ord(char)
    if code < 0x2000:
        return True
    if _TK_GLYPHS is None:
        res = run_command(["fc-list", "--format", "%{charset}\n"], TK_FONT_QUERY_SECS)
        _TK_GLYPHS = _parse_fc_charsets(res.stdout_text()) if res.ok else []
    if not _TK_GLYPHS:
        return True
    lo, hi = 0, len(_TK_GLYPHS)
    while lo < hi:
        mid = (lo + hi) // 2
        if _TK_GLYPHS[mid][1] < code:
            lo = mid + 1
        else:
            hi = mid
    return lo < len(_TK_GLYPHS) and _TK_GLYPHS[lo][0] <= code


# What may follow a symbol as part of it: variation selectors, the joiner,
# skin tones.
_TK_SYMBOL_TAIL = frozenset([0xFE0E, 0xFE0F, 0x200D] + list(range(0x1F3FB, 0x1F400)))


def tk_text(text, fallback=""):
    """`text` without the symbols no font can draw (with the blank after a
    leading one), `fallback` when nothing else is left."""
    text = "" if text is None else str(text)
    out = []
    dropped = False
    i = 0
    while i < len(text):
        c = text[i]
        if tk_font_has(c):
            out.append(c)
            i += 1
            continue
        # The symbol, what belongs to it, and one blank that only spaced it.
        i += 1
        while i < len(text) and (ord(text[i]) in _TK_SYMBOL_TAIL or not tk_font_has(text[i])):
            i += 1
        if i < len(text) and text[i] == " " and (not out or out[-1] in " \n"):
            i += 1
        dropped = True
    result = "".join(out)
    if dropped:
        result = result.rstrip(" ")
    return result if result.strip() or not dropped else fallback


def tk_set_text(widget, text, fallback=""):
    widget.configure(text=tk_text(text, fallback))


class TkWindow:
    """A Tk window: the process's root when there is no parent, else a
    modal child of `parent`."""

    def __init__(self, title, key, parent=None):
        tk, ttk, _ = _tk_modules()
        self.tk, self.ttk = tk, ttk
        self.parent = parent
        self.result = False
        self.win = tk.Tk(className="quillfern") if parent is None else tk.Toplevel(parent)
        self.win.title(title)
        self.palette = tk_palette()
        self.win.configure(bg=self.palette["bg"])
        if parent is not None:
            self.win.transient(parent)
        dw, dh, mw, mh = WINDOW_SIZES[key][1]
        attach_tk_window_geometry(self.win, key, dw, dh, mw, mh, True, parent)
        self.win.protocol("WM_DELETE_WINDOW", self.close)
        # After the subclass has built the content.
        self.win.after_idle(self.fit_to_content)
        self._queue = []
        self._queue_lock = threading.Lock()
        self._poll()

    # Results of worker threads come back through this queue: Tk is only
    # ever called from the interface thread.
    def post(self, fn, *args):
        with self._queue_lock:
            self._queue.append((fn, args))

    def _poll(self):
        with self._queue_lock:
            pending, self._queue = self._queue, []
        for fn, args in pending:
            try:
                fn(*args)
            except Exception:
                pass
        try:
            if self.win.winfo_exists():
                self.win.after(50, self._poll)
        except Exception:
            pass

    def label(self, master, text, bold=False, muted=False, size=None, wrap=None, fg=None, font=None):
        fnt = font or ("TkDefaultFont", size or 10, "bold" if bold else "normal")
        lbl = self.tk.Label(master, text=tk_text(text), bg=master["bg"],
                            fg=fg or (self.palette["muted"] if muted else self.palette["fg"]), font=fnt,
                            justify="left", anchor="w")
        if wrap:
            lbl.configure(wraplength=wrap)
        return lbl

    def button(self, master, text, command, kind=None, width=None, fallback="", fg=None):
        bg, fg = self.palette["card"], fg or self.palette["fg"]
        if kind == "primary":
            bg, fg = TK_PRIMARY, "#ffffff"
        elif kind == "destructive":
            bg, fg = TK_DESTRUCTIVE, "#ffffff"
        b = self.tk.Button(master, text=tk_text(text, fallback), command=command, bg=bg, fg=fg, activebackground=bg,
                           activeforeground=fg, disabledforeground=self.palette["muted"], relief="flat", padx=10,
                           pady=4, highlightbackground=self.palette["bg"], highlightcolor=self.palette["accent"])
        if width:
            b.configure(width=width)
        return b

    def _choice_colours(self):
        # Tk's own colours of the pointer-over state (black text) vanish on
        # the dark palette: every state keeps the palette's.
        p = self.palette
        return {"bg": p["bg"], "fg": p["fg"], "activebackground": p["bg"], "activeforeground": p["fg"],
                "disabledforeground": p["muted"], "selectcolor": p["card"], "highlightbackground": p["bg"],
                "highlightcolor": p["accent"]}

    def check(self, master, text, variable):
        return self.tk.Checkbutton(master, text=tk_text(text), variable=variable, anchor="w", justify="left",
                                   **self._choice_colours())

    def radio(self, master, text, value, variable):
        return self.tk.Radiobutton(master, text=tk_text(text), value=value, variable=variable, anchor="w",
                                   justify="left", **self._choice_colours())

    def frame(self, master, text=None):
        if text is None:
            return self.tk.Frame(master, bg=self.palette["bg"])
        return self.tk.LabelFrame(master, text=tk_text(text), bg=self.palette["bg"], fg=self.palette["fg"], padx=8,
                                  pady=6)

    def fit_to_content(self):
        """Grows the window to what its content asks for (within the
        screen) and keeps it from being made smaller: a window sized for
        other fonts, or saved smaller, cut its buttons' texts short."""
        try:
            if not self.win.winfo_exists():
                return
            self.win.update_idletasks()
            want_w = min(self.win.winfo_reqwidth(), self.win.winfo_screenwidth())
            want_h = min(self.win.winfo_reqheight(), self.win.winfo_screenheight() - 60)
            state = getattr(self.win, "_qf_geometry", None) or {}
            if self.win.winfo_ismapped():
                have_w, have_h = self.win.winfo_width(), self.win.winfo_height()
            else:
                have_w, have_h = state.get("width", 0), state.get("height", 0)
            self.win.minsize(want_w, want_h)
            if have_w < want_w or have_h < want_h:
                self.win.geometry(f"{max(have_w, want_w)}x{max(have_h, want_h)}")
        except Exception:
            pass

    def entry(self, master, width=None):
        e = self.tk.Entry(master, bg=self.palette["card"], fg=self.palette["fg"],
                          insertbackground=self.palette["fg"], relief="flat")
        if width:
            e.configure(width=width)
        return e

    def close(self):
        if getattr(self, "_closed", False):
            return
        self._closed = True
        self.on_closing()
        try:
            save_tk_window_geometry(self.win)
            self.win.destroy()
        except Exception:
            pass

    def on_closing(self):
        """Called once before the window goes."""

    def run(self):
        if self.parent is None:
            self.win.mainloop()
        else:
            try:
                self.win.grab_set()
            except Exception:
                pass
            self.parent.wait_window(self.win)
        return self.result


def tk_dismiss_bar(window, master):
    bar = window.frame(master)
    window.button(bar, _tk_dismiss_label(), window.close).pack(side="right")
    return bar
