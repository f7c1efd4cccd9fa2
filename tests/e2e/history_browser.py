"""The terminal history browser in an 80x24 tmux pane: the status line, Up,
the Delete key, Enter pasting the chosen clip after the screen is restored,
SIGTERM leaving the terminal sane, and clip text that cannot steer the
terminal."""
import os
import shlex
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from qfenv import Node, QF_BINARY  # noqa: E402
import planted_home  # noqa: E402


class Tmux:
    def __init__(self, root):
        self.sock = os.path.join(root, "tmux.sock")

    def cmd(self, *args, check=True):
        return subprocess.run(["tmux", "-S", self.sock, *args], capture_output=True, text=True, check=check,
                              timeout=20)

    def start(self, name, command, env):
        exports = " ".join(f"{k}={shlex.quote(v)}" for k, v in env.items())
        self.cmd("new-session", "-d", "-s", name, "-x", "80", "-y", "24",
                 f"env -i {exports} TERM=xterm-256color bash -c {shlex.quote(command)}")

    def screen(self, name):
        return self.cmd("capture-pane", "-p", "-t", name).stdout

    def wait_for(self, name, text, timeout=15):
        deadline = time.time() + timeout
        while time.time() < deadline:
            s = self.screen(name)
            if text in s:
                return s
            time.sleep(0.1)
        raise AssertionError(f"{text!r} never showed; screen:\n{self.screen(name)}")

    def keys(self, name, *keys):
        self.cmd("send-keys", "-t", name, *keys)

    def alternate_on(self, name):
        return self.cmd("display-message", "-p", "-t", name, "#{alternate_on}").stdout.strip()

    def kill(self):
        self.cmd("kill-server", check=False)


def children_of(ppid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = open(f"/proc/{entry}/stat").read()
        except OSError:
            continue
        # The fields after the parenthesised command name: state, ppid, ...
        if int(stat.rsplit(")", 1)[1].split()[1]) == ppid:
            found.append(int(entry))
    return found


def pick_file_clip_as_a_user():
    """The browser's pick of a file clip, as a user who is not root, in a
    0755 folder holding names the clip carries and a planted link: nothing
    there is replaced or followed, the folder keeps its mode."""
    node = Node("browser-files", user="qftest")
    tmux = Tmux(node.root)
    try:
        src = os.path.join(node.root, "src")
        planted_home.make_sources(src, "qftest")
        r = node.run("cut", "-f", *planted_home.CLIP_SELECTION, cwd=src)  # a bundle
        assert r.returncode == 0, r.stderr
        home, outside = os.path.join(node.root, "home"), os.path.join(node.root, "outside")
        planted_home.plant(home, outside, "qftest")
        browse = " ".join(shlex.quote(a) for a in node.argv("history", "-i", "--no-sync"))
        env = dict(node.env)
        env.pop("CI", None)
        tmux.start("files", f"cd {shlex.quote(home)} && {browse}; echo EXIT=$?; sleep 60", env)
        tmux.wait_for("files", "Clip 1 of 1 (0 pinned)")
        tmux.keys("files", "Enter")
        tmux.wait_for("files", "EXIT=0")
        found = planted_home.problems(home, outside)
        assert not found, found
    finally:
        tmux.kill()
        node.cleanup()


def main():
    pick_file_clip_as_a_user()
    node = Node("browser")
    tmux = Tmux(node.root)
    try:
        for i in range(1, 13):
            r = node.run("copy", f"clip number {i}")
            assert r.returncode == 0, r.stderr
        env = dict(node.env)
        env.pop("CI", None)
        def run(marks):
            return (f"{shlex.quote(QF_BINARY)} history --no-sync; echo EXIT=$?; stty -a > {shlex.quote(marks)}; "
                    "sleep 60")

        tmux.start("pick", run(os.path.join(node.root, "stty-pick")), env)
        s = tmux.wait_for("pick", "Clip 1 of 12 (0 pinned) │ Page 1/1 │ Per Page: 16")
        assert "QuillFern Clipboard Vault — Mesh: default" in s, s
        assert tmux.alternate_on("pick") == "1"
        tmux.keys("pick", "Up")
        tmux.wait_for("pick", "Clip 12 of 12 (0 pinned)")
        tmux.keys("pick", "DC")  # the Delete key: ESC [ 3 ~
        tmux.wait_for("pick", "Clip 11 of 11 (0 pinned)")
        tmux.keys("pick", "Enter")
        s = tmux.wait_for("pick", "EXIT=0")
        assert tmux.alternate_on("pick") == "0"
        # The oldest clip was deleted; the highlight moved to the new last row.
        assert "clip number 2\nEXIT=0" in s, s
        r = node.run("history", "--no-sync", "--json")
        assert r.stdout.count(b'"clip_id"') == 11

        marks = os.path.join(node.root, "stty-term")
        tmux.start("term", run(marks), env)
        tmux.wait_for("term", "Clip 1 of 11 (0 pinned)")
        pane_pid = tmux.cmd("display-message", "-p", "-t", "term", "#{pane_pid}").stdout.strip()
        pids = children_of(int(pane_pid))
        assert pids, "browser process not found"
        os.kill(pids[0], signal.SIGTERM)
        tmux.wait_for("term", "EXIT=143")
        assert tmux.alternate_on("term") == "0"
        deadline = time.time() + 10
        while time.time() < deadline and not os.path.exists(marks):
            time.sleep(0.1)
        time.sleep(0.2)
        stty = open(marks).read().split()
        for flag in ("icanon", "echo", "isig", "opost"):
            assert flag in stty and "-" + flag not in stty, (flag, stty)

        # A clip that would retitle the window and clear the screen is drawn
        # as text: the title stays, the frame above the row stays.
        r = node.run("copy", "evil \x1b]0;owned\x07 \x1b[2J \u009b2J end")
        assert r.returncode == 0, r.stderr
        tmux.start("hostile", run(os.path.join(node.root, "stty-hostile")), env)
        s = tmux.wait_for("hostile", "Clip 1 of 12 (0 pinned)")
        assert "QuillFern Clipboard Vault — Mesh: default" in s, s
        assert "│ evil \ufffd]0;owned\ufffd \ufffd[2J \ufffd2J end" in s, s
        title = tmux.cmd("display-message", "-p", "-t", "hostile", "#{pane_title}").stdout
        assert "owned" not in title, title
        tmux.keys("hostile", "q")
        tmux.wait_for("hostile", "EXIT=0")
    finally:
        tmux.kill()
        node.cleanup()
    print("ok")


if __name__ == "__main__":
    main()
