"""`paste` typing into the focused window, as a user runs it: an xev window
with the focus of a private Xvfb (displays 360-379), only DISPLAY set.

X test types what the X server's keymap has; a character it cannot type
goes to `xdotool` (the real one, behind a wrapper that logs its argv and
input). Without any display nothing is started.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import qfenv  # noqa: E402

wait_for = qfenv.wait_for


def xev_presses(log):
    """The key names xev saw pressed, in order."""
    out, pending = [], False
    for line in log.splitlines():
        if line.startswith("KeyPress event"):
            pending = True
        elif line.startswith("KeyRelease event"):
            pending = False
        at = line.find("(keysym 0x")
        if pending and at >= 0:
            out.append(line[line.find(", ", at) + 2:line.find(")", at)])
            pending = False
    return out


class Typing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.node = qfenv.Node("typing")
        cls.xvfb = qfenv.Xvfb(first=360).__enter__()
        cls.bin = tempfile.mkdtemp(prefix="qf-typing-bin-")
        cls.log = os.path.join(cls.bin, "log")
        for tool, real in (("xdotool", True), ("wtype", False)):
            with open(os.path.join(cls.bin, tool), "w") as f:
                f.write(f'#!/bin/sh\necho "{tool} $*" >> {cls.log}\n')
                if real:
                    f.write(f'if [ "$1" = type ]; then cat > {cls.bin}/in; echo "stdin:$(cat {cls.bin}/in)" >> {cls.log};'
                            f' exec /usr/bin/xdotool "$@" < {cls.bin}/in; fi\nexec /usr/bin/xdotool "$@"\n')
            os.chmod(os.path.join(cls.bin, tool), 0o755)

    @classmethod
    def tearDownClass(cls):
        cls.xvfb.__exit__(None, None, None)
        cls.node.cleanup()
        shutil.rmtree(cls.bin, ignore_errors=True)

    def setUp(self):
        if os.path.exists(self.log):
            os.unlink(self.log)

    def env(self, display=True):
        e = {"PATH": self.bin + os.pathsep + self.node.env["PATH"], "QUILLFERN_TYPE_DIRECT": "1"}
        if display:
            e["DISPLAY"] = self.xvfb.display
        return e

    def focused_xev(self):
        log = os.path.join(self.node.root, f"xev-{time.monotonic_ns()}.log")
        out = open(log, "w")
        proc = subprocess.Popen(["xev", "-name", "qf-typing-target"], stdout=out, stderr=subprocess.DEVNULL,
                                env=dict(os.environ, DISPLAY=self.xvfb.display))
        self.addCleanup(lambda: (proc.terminate(), proc.wait(), out.close()))
        env = dict(os.environ, DISPLAY=self.xvfb.display)
        wid = subprocess.run(["xdotool", "search", "--sync", "--name", "qf-typing-target"], env=env,
                             capture_output=True, text=True, timeout=30).stdout.split()[0]
        subprocess.run(["xdotool", "windowfocus", "--sync", wid], env=env, check=True, timeout=30)
        def read():
            with open(log) as f:
                return f.read()
        return read

    def paste(self, text, display=True):
        r = self.node.run("copy", text)
        self.assertEqual(r.returncode, 0, r.stderr)
        return self.node.run("paste", "1", env=self.env(display), unset=("WAYLAND_DISPLAY",))

    def log_text(self):
        if not os.path.exists(self.log):
            return ""
        with open(self.log) as f:
            return f.read()

    def typing_runs(self):
        """The typing tools' runs (paste also asks xdotool for the focused window)."""
        return [line for line in self.log_text().splitlines() if line.startswith(("xdotool type", "wtype"))]

    def test_x_test_types_with_shift(self):
        seen = self.focused_xev()
        r = self.paste("Hi!")
        self.assertEqual(r.returncode, 0, r.stderr)
        presses = wait_for(lambda: (lambda p: p if len(p) >= 5 else None)(xev_presses(seen())), what="5 key presses")
        self.assertEqual(presses, ["Shift_L", "H", "i", "Shift_L", "exclam"])
        self.assertEqual(self.typing_runs(), [])

    def test_what_x_test_cannot_type_goes_to_xdotool(self):
        seen = self.focused_xev()
        r = self.paste("ab€")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("xdotool type --clearmodifiers --delay 12 --file -\nstdin:ab€\n", self.log_text())
        presses = xev_presses(seen())
        self.assertEqual(presses[:2], ["a", "b"])  # X test, before it met the €

    def test_no_display_starts_nothing(self):
        r = self.paste("nowhere to go", display=False)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.typing_runs(), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
