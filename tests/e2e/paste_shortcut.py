"""`paste` run the way a hotkey runs it (no terminal on standard input or
output, DISPLAY set) pastes into the focused X client: it puts the clip on the
clipboard and presses the paste shortcut there, and the client reads the clip
back from the clipboard. A private Xvfb (displays 520-529) and a small Tk
window that logs each paste shortcut with the clipboard text it got.

The clipboard holds older text before each paste, so a shortcut that arrived
before the clip was on the clipboard shows as that older text.
"""
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import qfenv  # noqa: E402

wait_for = qfenv.wait_for

# argv: log path, window title, WM_CLASS class. Each paste shortcut appends
# "<shortcut>\t<clipboard text>\n".
TARGET = r'''
import sys, tkinter
log, title, cls = sys.argv[1:4]
root = tkinter.Tk(className=cls)
root.title(title)
entry = tkinter.Entry(root)
entry.pack()
def pasted(shortcut):
    try:
        text = root.clipboard_get()
    except tkinter.TclError:
        text = "<no clipboard>"
    with open(log, "a") as f:
        f.write(shortcut + "\t" + text + "\n")
    return "break"
entry.bind("<Control-v>", lambda e: pasted("ctrl+v"))
entry.bind("<Control-Shift-V>", lambda e: pasted("ctrl+shift+v"))
root.after(0, entry.focus_force)
root.mainloop()
'''


class PasteShortcut(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.node = qfenv.Node("pasteshortcut")
        cls.xvfb = qfenv.Xvfb(first=520, count=10).__enter__()
        cls.script = os.path.join(cls.node.root, "target.py")
        with open(cls.script, "w") as f:
            f.write(TARGET)

    @classmethod
    def tearDownClass(cls):
        cls.xvfb.__exit__(None, None, None)
        cls.node.cleanup()

    def x_env(self):
        return dict(os.environ, DISPLAY=self.xvfb.display)

    def target(self, title, cls):
        """A Tk window with the keyboard focus; returns a reader of its log."""
        log = os.path.join(self.node.root, f"{title}.log")
        proc = subprocess.Popen(["/usr/bin/python3", self.script, log, title, cls], env=self.x_env(),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (proc.terminate(), proc.wait()))
        wid = subprocess.run(["xdotool", "search", "--sync", "--name", f"^{title}$"], env=self.x_env(),
                             capture_output=True, text=True, timeout=30).stdout.split()[0]
        subprocess.run(["xdotool", "windowfocus", "--sync", wid], env=self.x_env(), check=True, timeout=30)

        def read():
            if not os.path.exists(log):
                return []
            with open(log) as f:
                return [line.rstrip("\n").split("\t", 1) for line in f if line.endswith("\n")]
        return read

    def put_on_clipboard(self, text):
        subprocess.run(["xclip", "-selection", "clipboard", "-i"], input=text.encode(), env=self.x_env(),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=10, check=True)
        wait_for(lambda: subprocess.run(["xclip", "-selection", "clipboard", "-o"], env=self.x_env(),
                                        capture_output=True, timeout=10).stdout == text.encode(),
                 30, "the older text on the clipboard")

    def paste(self, text, *args):
        # The clipboard is written only without QUILLFERN_CONFIG_DIR: the node
        # is isolated through HOME and XDG_CONFIG_HOME instead. Standard input
        # is the null device and standard output a pipe, as under a hotkey.
        env = {"DISPLAY": self.xvfb.display}
        unset = ("QUILLFERN_CONFIG_DIR", "WAYLAND_DISPLAY")
        r = self.node.run("copy", text, "-q", env=env, unset=unset)
        self.assertEqual(r.returncode, 0, r.stderr)
        return self.node.run("paste", "1", *args, env=env, unset=unset)

    def test_shortcut_lands_with_the_clip(self):
        cases = [
            # (window title, WM_CLASS class, shortcut the window must get)
            ("qf-editor", "Qfeditor", "ctrl+v"),
            ("qf-console", "XTerm", "ctrl+shift+v"),
        ]
        for n, (title, cls, shortcut) in enumerate(cases):
            with self.subTest(window=cls):
                seen = self.target(title, cls)
                for i, raw in enumerate((False, True)):
                    before = len(seen())
                    text = f"clip {n}-{i} for {title}"
                    self.put_on_clipboard(f"older text {n}-{i}")
                    r = self.paste(text, *(["--raw"] if raw else []))
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(r.stdout.decode(), text if raw else text + "\n")
                    got = wait_for(lambda: seen()[before:] or None, 30, f"{shortcut} in {title}")
                    self.assertEqual(got, [[shortcut, text]])


if __name__ == "__main__":
    unittest.main(verbosity=2)
