

# ---------------------------------------------------------------------------
# Tk helpers: the windows of the Tk path (no PyGObject, or macOS)
# ---------------------------------------------------------------------------

def _tk_modules():
    import tkinter
    from tkinter import ttk, messagebox
    return tkinter, ttk, messagebox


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
        lbl = self.tk.Label(master, text=text, bg=master["bg"],
                            fg=fg or (self.palette["muted"] if muted else self.palette["fg"]), font=fnt,
                            justify="left", anchor="w")
        if wrap:
            lbl.configure(wraplength=wrap)
        return lbl

    def button(self, master, text, command, kind=None, width=None):
        bg, fg = self.palette["card"], self.palette["fg"]
        if kind == "primary":
            bg, fg = TK_PRIMARY, "#ffffff"
        elif kind == "destructive":
            bg, fg = TK_DESTRUCTIVE, "#ffffff"
        b = self.tk.Button(master, text=text, command=command, bg=bg, fg=fg, activebackground=bg,
                           activeforeground=fg, relief="flat", padx=10, pady=4)
        if width:
            b.configure(width=width)
        return b

    def frame(self, master, text=None):
        if text is None:
            return self.tk.Frame(master, bg=self.palette["bg"])
        return self.tk.LabelFrame(master, text=text, bg=self.palette["bg"], fg=self.palette["fg"], padx=8, pady=6)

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
