"""Driving GTK windows in this process: the main loop, key and button events
fed through Gtk.main_do_event (synthetic X events reach nothing without a
window manager), and answers to modal dialogs."""
import time

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

# Events handed to GTK keep their window without a reference of their own:
# they are kept alive here so that freeing one never drops the window's.
_SENT = []


def pump(seconds=0.0):
    """Runs the main loop for at least `seconds`, and until it is idle."""
    deadline = time.monotonic() + seconds
    while True:
        while Gtk.events_pending():
            Gtk.main_iteration_do(False)
        if time.monotonic() >= deadline:
            return
        time.sleep(0.01)


def wait_until(pred, timeout=60.0, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        pump()
        value = pred()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError(f"timed out waiting for {what}")


def _keyboard():
    return Gdk.Display.get_default().get_default_seat().get_keyboard()


def send_key(widget, keyval, state=0):
    """A key press (and release) on the toplevel of `widget`."""
    window = widget.get_toplevel().get_window()
    keymap = Gdk.Keymap.get_for_display(Gdk.Display.get_default())
    found, keys = keymap.get_entries_for_keyval(keyval)
    for kind in (Gdk.EventType.KEY_PRESS, Gdk.EventType.KEY_RELEASE):
        ev = Gdk.Event.new(kind)
        ev.key.window = window
        ev.key.send_event = 1
        ev.key.time = Gtk.get_current_event_time()
        ev.key.keyval = keyval
        ev.key.state = Gdk.ModifierType(state)
        if found:
            ev.key.hardware_keycode = keys[0].keycode
        ev.set_device(_keyboard())
        _SENT.append(ev)
        Gtk.main_do_event(ev)
        pump()


def send_click(widget, x, y, button=1, double=False):
    """A button press and release at (x, y) of `widget`'s own window."""
    window = widget.get_bin_window() if hasattr(widget, "get_bin_window") else widget.get_window()
    pointer = Gdk.Display.get_default().get_default_seat().get_pointer()
    kinds = [Gdk.EventType.BUTTON_PRESS] + ([Gdk.EventType._2BUTTON_PRESS] if double else []) + \
        [Gdk.EventType.BUTTON_RELEASE]
    for kind in kinds:
        ev = Gdk.Event.new(kind)
        ev.button.window = window
        ev.button.send_event = 1
        ev.button.time = Gtk.get_current_event_time()
        ev.button.x, ev.button.y = float(x), float(y)
        ev.button.button = button
        ev.set_device(pointer)
        _SENT.append(ev)
        Gtk.main_do_event(ev)
        pump()


def toplevels(kind=Gtk.Window):
    return [w for w in Gtk.Window.list_toplevels() if isinstance(w, kind) and w.get_visible()]


def answer_dialogs(response, kind=None, log=None):
    """Answers every modal dialog of `kind` (a MessageDialog by default) that
    appears while the returned handle is active. Each answered dialog's texts
    go to `log`."""
    kind = kind or Gtk.MessageDialog
    state = {"on": True}

    def check():
        if not state["on"]:
            return False
        for w in toplevels(kind):
            if log is not None:
                log.append((w.get_property("text"), w.get_property("secondary-text")))
            w.response(response)
        return True

    GLib.timeout_add(50, check)
    return state


def stop_answering(handle):
    handle["on"] = False
