"""X11 client for the hotkey listener's tests (python3-xlib).

  xclient.py grab <keysym name> <modifier mask>
      grabs that key on the root window (as another program holding a
      hotkey would), prints "ready" and stays until killed; when another
      client holds it already, prints "busy" and exits 1.
  xclient.py press <combo>[@<ms>] ...
      presses each combo ("ctrl+super+c", "Caps_Lock"); with @<ms> the
      server delays its first key by that long after the previous event,
      so the presses' own times are that far apart however busy we are.
"""
import sys
import time

from Xlib import X, XK, display
from Xlib.ext import xtest

NAMES = {"ctrl": "Control_L", "super": "Super_L", "alt": "Alt_L", "shift": "Shift_L"}


def keycode(d, name):
    sym = XK.string_to_keysym(NAMES.get(name, name))
    code = d.keysym_to_keycode(sym)
    if not code:
        sys.exit(f"no keycode for {name}")
    return code


def main():
    d = display.Display()
    if sys.argv[1] == "grab":
        root = d.screen().root
        # The server refuses a grab someone else holds only through an error
        # that arrives later (BadAccess); without a handler it is merely
        # printed and we would claim a grab we do not have.
        refused = []
        root.grab_key(keycode(d, sys.argv[2]), int(sys.argv[3], 0), True, X.GrabModeAsync, X.GrabModeAsync,
                      onerror=lambda *a: refused.append(1))
        d.sync()
        if refused:
            print("busy", flush=True)
            sys.exit(1)
        print("ready", flush=True)
        while True:
            time.sleep(60)
    for spec in sys.argv[2:]:
        combo, _, delay = spec.partition("@")
        codes = [keycode(d, k) for k in combo.split("+")]
        first = int(delay or 0)
        for i, c in enumerate(codes):
            xtest.fake_input(d, X.KeyPress, c, time=first if i == 0 else X.CurrentTime)
        for c in reversed(codes):
            xtest.fake_input(d, X.KeyRelease, c)
    d.sync()


if __name__ == "__main__":
    main()
