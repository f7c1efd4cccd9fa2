

# ---------------------------------------------------------------------------
# GTK helpers shared by the windows
# ---------------------------------------------------------------------------

def gtk_pump_events():
    """Lets pending events run, so what was just changed is drawn."""
    while Gtk.events_pending():
        Gtk.main_iteration_do(False)


def gtk_attach_geometry(window, key, parent=None):
    dw, dh, mw, mh = WINDOW_SIZES[key][0]
    return attach_gtk_window_geometry(window, key, dw, dh, mw, mh, True, parent)


def gtk_label(markup="", xalign=0.0, wrap=False, selectable=False):
    label = Gtk.Label()
    label.set_markup(markup)
    label.set_xalign(xalign)
    if wrap:
        label.set_line_wrap(True)
        label.set_line_wrap_mode(Pango.WrapMode.WORD_CHAR)
    label.set_selectable(selectable)
    if selectable:
        # GTK selects the whole text of a label that gets the focus, and a
        # window gives the focus to its first focusable widget: the status
        # window's peer line and the pairing PIN opened all selected. A
        # selection is the user's to make.
        settings = Gtk.Settings.get_default()
        if settings is not None:
            settings.set_property("gtk-label-select-on-focus", False)
    return label


def gtk_button(label, icon_name=None, tooltip=None, mnemonic=True):
    button = Gtk.Button.new_with_mnemonic(label) if mnemonic else Gtk.Button.new_with_label(label)
    if icon_name:
        set_button_icon(button, icon_name)
    if tooltip:
        button.set_tooltip_text(tooltip)
    return button


def gtk_header(icon_size, title, subtitle_markup):
    """An icon (when one exists) beside a bold title and a small subtitle."""
    row = Gtk.Box(orientation=Gtk.Orientation.HORIZONTAL, spacing=10)
    image = header_image(icon_size)
    if image is not None:
        row.pack_start(image, False, False, 0)
    text = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=2)
    text.pack_start(gtk_label(f"<b><big>{markup_escape(title)}</big></b>"), False, False, 0)
    text.pack_start(gtk_label(subtitle_markup, wrap=True), False, False, 0)
    row.pack_start(text, True, True, 0)
    return row


def gtk_message(parent, message_type, buttons, text, secondary_markup=None):
    """A modal message; returns the response."""
    dialog = Gtk.MessageDialog(transient_for=parent, modal=True, message_type=message_type, buttons=buttons,
                               text=text)
    if secondary_markup is not None:
        dialog.format_secondary_markup(secondary_markup)
    try:
        return dialog.run()
    finally:
        dialog.destroy()


def gtk_confirm(parent, text, detail):
    return gtk_message(parent, Gtk.MessageType.WARNING, Gtk.ButtonsType.YES_NO, text,
                       markup_escape(detail)) == Gtk.ResponseType.YES


class GtkModalWindow:
    """A window that runs its own loop until closed and returns a result;
    modal and transient for `parent` when one is given."""

    def __init__(self, title, key, parent=None, border=12):
        self.parent = parent
        self.result = False
        self._running = False
        self._closed = False
        self.window = Gtk.Window(title=title)
        self.window.set_border_width(border)
        if parent is not None:
            self.window.set_transient_for(parent)
            self.window.set_modal(True)
            self.window.set_destroy_with_parent(True)
        apply_window_icon(self.window)
        gtk_attach_geometry(self.window, key, parent)
        self.window.connect("delete-event", self._on_delete)
        self.window.connect("destroy", self._on_destroy)

    def _on_delete(self, *_):
        self.close()
        return True

    def _on_destroy(self, *_):
        if self._running:
            self._running = False
            Gtk.main_quit()

    def on_closing(self):
        """Called once before the window goes."""

    def close(self):
        if self._closed:
            return
        self._closed = True
        try:
            self.on_closing()
        finally:
            save_gtk_window_geometry(self.window)
            self.window.destroy()

    def run(self):
        self.window.show_all()
        self.after_show()
        if not self._closed:
            self._running = True
            Gtk.main()
        return self.result

    def after_show(self):
        """Hides what starts hidden once everything was shown."""
