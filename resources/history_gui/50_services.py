

# ---------------------------------------------------------------------------
# Desktop services: theme, icons, notifications, clipboard, dashboard, QR
# ---------------------------------------------------------------------------

# Every text colour reads at 4.5:1 or more against the backgrounds it is
# drawn on (tests/gui/test_tk.py measures it).
TK_PALETTES = {
    True: {"bg": "#181825", "fg": "#cdd6f4", "muted": "#94a3b8", "card": "#242436", "accent": "#38bdf8",
           "error": "#f87171"},
    False: {"bg": "#f2f5f9", "fg": "#0f172a", "muted": "#475569", "card": "#ffffff", "accent": "#0369a1",
            "error": "#b91c1c"},
}
TK_PRIMARY = "#4f46e5"
TK_DESTRUCTIVE = "#dc2626"
ICON_FILES_48 = ("quillfern_icon_dark_48.png", "quillfern_icon_light_48.png", "quillfern_48.png")
ICON_FILES_128 = ("quillfern_icon_dark_128.png", "quillfern_icon_light_128.png", "quillfern_128.png")
APP_ICON_NAME = "quillfern"

_DARK_THEME = None


def _tool_output(argv, timeout=0.1):
    res = run_command(argv, timeout)
    return res.stdout_text() if res.ok else None


def _gtk_prefer_dark(value):
    if not HAS_GTK:
        return
    try:
        settings = Gtk.Settings.get_default()
        if settings is not None:
            settings.set_property("gtk-application-prefer-dark-theme", value)
    except Exception:
        pass


def _detect_dark_theme():
    theme = str(load_app_preferences().get("theme") or "auto").strip().lower()
    if theme in ("dark", "solarized"):
        _gtk_prefer_dark(True)
        return True
    if theme in ("light", "sepia"):
        _gtk_prefer_dark(False)
        return False
    if IS_MACOS:
        res = run_command(["defaults", "read", "-g", "AppleInterfaceStyle"], 0.1)
        return res.ok and "dark" in res.stdout_text().lower()
    if HAS_GTK:
        try:
            settings = Gtk.Settings.get_default()
            if settings is not None:
                if settings.get_property("gtk-application-prefer-dark-theme"):
                    return True
                name = str(settings.get_property("gtk-theme-name") or "").lower()
                if "dark" in name:
                    return True
                if any(w in name for w in ("light", "adwaita", "xfce", "default", "breeze", "arc", "greybird")):
                    return False
            ctx = Gtk.StyleContext()
            for colour in ("theme_bg_color", "theme_base_color"):
                found, rgba = ctx.lookup_color(colour)
                if found:
                    return 0.299 * rgba.red + 0.587 * rgba.green + 0.114 * rgba.blue < 0.5
        except Exception:
            pass
    desktop = (os.environ.get("XDG_CURRENT_DESKTOP") or "").lower()
    if "xfce" in desktop:
        out = _tool_output(["xfconf-query", "-c", "xsettings", "-p", "/Net/ThemeName"])
        if out is not None:
            return "dark" in out.lower()
    elif "kde" in desktop:
        out = _tool_output(["kreadconfig5", "--group", "General", "--key", "ColorScheme"])
        if out is not None:
            return "dark" in out.lower()
    else:
        out = _tool_output(["gsettings", "get", "org.gnome.desktop.interface", "color-scheme"])
        if out is not None:
            if "prefer-dark" in out:
                return True
            if "prefer-light" in out:
                return False
    return False


def is_dark_theme():
    global _DARK_THEME
    if _DARK_THEME is None:
        try:
            _DARK_THEME = _detect_dark_theme()
        except Exception:
            _DARK_THEME = False
    return _DARK_THEME


def tk_palette():
    return TK_PALETTES[bool(is_dark_theme())]


def get_icons_dir():
    here = os.path.dirname(os.path.abspath(__file__))
    candidates = [
        os.path.join(os.path.expanduser("~"), "Source/Repos/quillfern/assets/icons"),
        os.path.join(os.getcwd(), "assets/icons"),
        os.path.normpath(os.path.join(here, "../../../assets/icons")),
        os.path.join(here, "assets/icons"),
        os.path.normpath(os.path.join(here, "../assets")),
    ]
    for c in candidates:
        if os.path.isdir(c):
            return c
    return os.path.join(get_quillfern_config_dir(), "icons")


def _hicolor_icon_path():
    return os.path.join(os.path.expanduser("~"), ".local/share/icons/hicolor/128x128/apps/quillfern.png")


def resolve_best_icon_file(is_dark=None, prefer_128=False):
    if is_dark is None:
        try:
            is_dark = is_dark_theme()
        except Exception:
            is_dark = True
    icons = get_icons_dir()
    variant = "dark" if is_dark else "light"
    names = []
    if prefer_128:
        names += [f"quillfern_icon_{variant}_128.png", "quillfern_128.png"]
    names += [f"quillfern_icon_{variant}_48.png", "quillfern_48.png", f"quillfern_icon_{variant}_128.png",
              "quillfern_128.png", "quillfern.png"]
    candidates = [os.path.join(icons, n) for n in names]
    candidates += [os.path.join(get_quillfern_config_dir(), "icons", "quillfern.png"), _hicolor_icon_path(),
                   os.path.join(os.path.expanduser("~"), ".local/share/pixmaps/quillfern.png")]
    for c in candidates:
        if os.path.isfile(c):
            return c
    return None


def apply_window_icon(win, is_dark=None):
    path = resolve_best_icon_file(is_dark)
    if not HAS_GTK:
        return path
    try:
        if path:
            Gtk.Window.set_default_icon_from_file(path)
            win.set_icon_from_file(path)
        else:
            win.set_icon_name(APP_ICON_NAME)
    except Exception:
        pass
    return path


def header_image(size):
    """The application icon scaled for a window header, or None."""
    path = resolve_best_icon_file()
    if not HAS_GTK or not path:
        return None
    try:
        pixbuf = GdkPixbuf.Pixbuf.new_from_file_at_scale(path, size, size, True)
        return Gtk.Image.new_from_pixbuf(pixbuf)
    except Exception:
        return None


def get_app_icon_path():
    path = resolve_best_icon_file(prefer_128=True)
    if not path:
        return APP_ICON_NAME
    target = _hicolor_icon_path()
    try:
        if not os.path.exists(target) and os.path.abspath(path) != os.path.abspath(target):
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copy2(path, target)
    except Exception:
        pass
    return path


def _icon_theme_has(name):
    try:
        theme = Gtk.IconTheme.get_default()
        return theme is not None and theme.has_icon(name)
    except Exception:
        return False


def set_button_icon(button, icon_name):
    if not HAS_GTK or not _icon_theme_has(icon_name):
        return
    try:
        button.set_image(Gtk.Image.new_from_icon_name(icon_name, Gtk.IconSize.BUTTON))
        button.set_always_show_image(True)
    except Exception:
        pass


def resolve_pin_icon(preferred_style="pin"):
    style = str(preferred_style or "pin").strip().lower() or "pin"
    if style in ("favorite", "heart", "emblem-favorite"):
        candidates = ["emblem-favorite", "emblem-favorite-symbolic", "bookmark-new"]
    elif style in ("star", "starred"):
        candidates = ["starred", "starred-symbolic", "emblem-favorite"]
    else:
        candidates = ["view-pin-symbolic", "xapp-pin-symbolic", "window-pin-symbolic", "pin", "stock_pin",
                      "emblem-favorite"]
    if HAS_GTK:
        for c in candidates:
            if _icon_theme_has(c):
                return c
    return candidates[0]


def send_desktop_notification(title, message):
    try:
        if not pref_bool(load_app_preferences(), "enable_desktop_notifications", True):
            return
        if IS_MACOS:
            script = ('display notification (system attribute "QUILLFERN_NOTIFY_BODY") '
                      'with title (system attribute "QUILLFERN_NOTIFY_TITLE")')
            spawn_detached(["osascript", "-e", script],
                           {"QUILLFERN_NOTIFY_BODY": str(message), "QUILLFERN_NOTIFY_TITLE": str(title)})
            return
        if not HAS_GTK:
            return
        proxy = Gio.DBusProxy.new_for_bus_sync(
            Gio.BusType.SESSION,
            Gio.DBusProxyFlags.DO_NOT_LOAD_PROPERTIES | Gio.DBusProxyFlags.DO_NOT_CONNECT_SIGNALS,
            None, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
            "org.freedesktop.Notifications", None)
        args = GLib.Variant("(susssasa{sv}i)", ("QuillFern", 0, get_app_icon_path(), str(title), str(message), [],
                                                {"x-QuillFern-Origin": GLib.Variant("s", "self")}, 4000))
        proxy.call_sync("Notify", args, Gio.DBusCallFlags.NONE, 2000, None)
    except Exception:
        pass


def _pipe_to_tool(argv, data, timeout=3.0):
    try:
        proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                close_fds=True)
    except OSError:
        return False
    try:
        proc.stdin.write(data)
    except OSError:
        pass
    try:
        proc.stdin.close()
    except OSError:
        pass
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        # Clipboard tools that stay to serve the selection keep running.
        threading.Thread(target=proc.wait, daemon=True).start()
    return True


def copy_text_to_system_clipboard(text):
    data = str(text).encode("utf-8")
    try:
        if IS_MACOS:
            _pipe_to_tool(["pbcopy"], data)
        elif os.environ.get("WAYLAND_DISPLAY") and shutil.which("wl-copy"):
            _pipe_to_tool(["wl-copy"], data)
            _pipe_to_tool(["wl-copy", "--primary"], data)
        elif shutil.which("xclip"):
            _pipe_to_tool(["xclip", "-selection", "clipboard"], data)
    except Exception:
        pass


def gtk_copy_text(text):
    """Text onto the clipboard from a GTK window."""
    if os.environ.get("WAYLAND_DISPLAY") and shutil.which("wl-copy"):
        copy_text_to_system_clipboard(text)
        return
    try:
        clipboard = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD)
        clipboard.set_text(str(text), -1)
        clipboard.store()
    except Exception:
        copy_text_to_system_clipboard(text)


def is_dashboard_http_active(port):
    try:
        with socket.create_connection(("127.0.0.1", int(port)), timeout=0.2) as s:
            s.settimeout(0.2)
            s.sendall(b"HEAD /ui HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")
            return s.recv(16).startswith(b"HTTP")
    except Exception:
        return False


def _dashboard_port_from_file():
    try:
        raw = read_state_bytes(os.path.join(get_quillfern_config_dir(), "dashboard.port"), 64)
        port = int(raw.decode().strip()) if raw else 0
    except Exception:
        return None
    return port if 1024 <= port <= 65535 else None


def _find_active_dashboard_port():
    if is_dashboard_http_active(5288):
        return 5288
    port = _dashboard_port_from_file()
    if port is not None and is_dashboard_http_active(port):
        return port
    return None


def get_active_dashboard_port(default_port=5288):
    port = _find_active_dashboard_port()
    return default_port if port is None else port


def launch_web_dashboard(binary_path=None):
    port = _find_active_dashboard_port()
    if port is None:
        here = os.path.dirname(os.path.abspath(__file__))
        for c in (os.path.normpath(os.path.join(here, "../../../../dist/bundle/quillfern-desktop")),
                  os.path.join(os.path.expanduser("~"), ".local/bin/quillfern-desktop"),
                  "/usr/local/bin/quillfern-desktop", "/usr/bin/quillfern-desktop"):
            if os.path.isfile(c) and os.access(c, os.X_OK):
                spawn_detached([c, "--no-browser"])
                for _ in range(30):
                    time.sleep(0.1)
                    port = _find_active_dashboard_port()
                    if port is not None:
                        break
                break
    url = f"http://127.0.0.1:{port or 5288}/ui"
    try:
        import webbrowser
        opened = webbrowser.open(url)
    except Exception:
        opened = False
    send_desktop_notification("QuillFern", "Opening Web Dashboard" if opened else "Could not open browser")


def load_pixbuf_from_svg(svg_str, width=200, height=200):
    if not HAS_GTK or not svg_str:
        return None
    try:
        loader = GdkPixbuf.PixbufLoader.new_with_type("svg")
        loader.set_size(width, height)
        loader.write(svg_str.encode("utf-8"))
        loader.close()
        return loader.get_pixbuf()
    except Exception as e:
        print(f"Error loading SVG to pixbuf: {e}", file=sys.stderr)
        return None


_SVG_VIEWBOX = re.compile(r'viewBox="0\s+0\s+(\d+(?:\.\d+)?)')
_SVG_MODULE = re.compile(r'<rect\s+x="(\d+)"\s+y="(\d+)"\s+width="(\d+)"\s+height="(\d+)"\s+'
                         r'fill="(#0f172a|#000000)"')


def draw_svg_qr_on_tk_canvas(canvas, svg_text, target_size):
    canvas.delete("all")
    canvas.create_rectangle(2, 2, target_size - 2, target_size - 2, fill="#ffffff", outline="#cbd5e1", width=1)
    if not svg_text:
        return
    m = _SVG_VIEWBOX.search(svg_text)
    side = float(m.group(1)) if m else 296.0
    scale = target_size / side if side > 0 else 1.0
    for x, y, w, h, _ in _SVG_MODULE.findall(svg_text):
        x0, y0 = int(x) * scale, int(y) * scale
        canvas.create_rectangle(x0, y0, x0 + int(w) * scale, y0 + int(h) * scale, fill="#0f172a", width=0)
    badge = target_size * 0.22
    c = target_size / 2
    canvas.create_rectangle(c - badge / 2, c - badge / 2, c + badge / 2, c + badge / 2, fill="#0b1120",
                            outline="#00e5ff", width=2)
    r = badge * 0.14
    canvas.create_oval(c - r, c - r, c + r, c + r, fill="#ec4899", outline="#ffffff", width=1)


def _tk_dismiss_label():
    if IS_MACOS:
        return "✓ Done"
    if IS_WINDOWS:
        return "✓ OK"
    return "✕ Close"
