"""config as a user runs it: the fixed order of the confirmation lines,
normalised values, a refused theme that saves nothing, and the prompt that
guards the password-manager exclusion at a terminal."""
import json
import os
import pty
import select
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from qfenv import Node, QF_BINARY  # noqa: E402


def run_at_terminal(node, args, answer):
    """Runs with standard input and error on a pseudo-terminal, answers the
    prompt once it shows, and returns everything the terminal saw."""
    master, slave = pty.openpty()
    p = subprocess.Popen([QF_BINARY, *args], stdin=slave, stdout=subprocess.PIPE, stderr=slave, env=node.env)
    os.close(slave)
    seen = b""
    deadline = time.time() + 20
    answered = False
    while time.time() < deadline:
        r, _, _ = select.select([master], [], [], 0.2)
        if r:
            try:
                chunk = os.read(master, 4096)
            except OSError:
                break
            if not chunk:
                break
            seen += chunk
        if not answered and b"[y/N]: " in seen:
            os.write(master, answer)
            answered = True
        if p.poll() is not None and not r:
            break
    out = p.stdout.read()
    p.wait(timeout=10)
    os.close(master)
    return p.returncode, out, seen


def main():
    node = Node("config")
    try:
        r = node.run("config")
        assert r.stdout.decode().startswith("QuillFern Preferences:\n  MRU Limit: 10\n"), r.stdout

        r = node.run("config", "--max-inline-clip-mb", "6", "--theme", "Dark", "--pairing-timeout-mins", "0")
        assert r.returncode == 0, r.stderr
        assert r.stderr.decode() == ("✓ Set pairing PIN / QR timeout to 1 minutes.\n"
                                     "✓ Set theme to 'dark'.\n"
                                     "✓ Set max inline clip size to 8 MB.\n"), r.stderr
        r = node.run("config", "-j")
        stored = json.loads(r.stdout)
        assert (stored["pairing_timeout_mins"], stored["theme"], stored["max_inline_clip_mb"]) == (1, "dark", 8)

        before = open(node.path("config.json"), "rb").read()
        r = node.run("config", "--mru-limit", "20", "--theme", "nope")
        assert r.returncode == 1
        # Nothing was saved, so nothing is reported as set.
        assert r.stderr.decode() == ("Error: Invalid theme 'nope'. Choose 'auto', 'light', 'sepia', 'solarized', "
                                     "or 'dark'.\n"), r.stderr
        assert open(node.path("config.json"), "rb").read() == before

        # At a terminal the exclusion change asks first; "n" changes nothing.
        code, _, seen = run_at_terminal(node, ["config", "--exclude-password-managers", "false", "--theme", "light"],
                                        b"n\n")
        assert code == 0, seen
        assert b"Proceed? [y/N]: " in seen and b"Cancelled." in seen, seen
        assert open(node.path("config.json"), "rb").read() == before

        code, _, seen = run_at_terminal(node, ["config", "--exclude-password-managers", "false"], b"yes\n")
        assert code == 0 and "⚠️  Disabled password manager exclusion.".encode() in seen, seen
        assert json.load(open(node.path("config.json")))["exclude_password_managers"] is False
    finally:
        node.cleanup()
    setters_report_only_what_was_saved()
    print("ok")


# Every option that changes config.json, each alone; the last two also
# purge or warn before the save.
SETTERS = [["--mru-limit", "20"], ["--status-timeout", "9"], ["--pairing-timeout-mins", "5"],
           ["--theme", "sepia"], ["--pin-icon", "star"], ["--multiselect", "true"],
           ["--strip-rich-in-terminals", "true"], ["--max-inline-clip-mb", "32"],
           ["--show-details-pane", "true"], ["--desktop-notifications", "false"],
           ["--exclude-password-managers", "false", "--duration", "5", "--yes"],
           ["--exclude-password-managers", "false", "--yes"],
           ["--exclude-password-managers", "true", "--yes"]]


def setters_report_only_what_was_saved():
    """As another user whose config.json lock belongs to root, every save
    fails: no setter may claim success."""
    node = Node("config-locked", user="qftest")
    try:
        r = node.run("config", "--theme", "dark")
        assert r.returncode == 0, r.stderr
        lock = node.path("config.json.lock")
        if os.path.exists(lock):
            os.unlink(lock)
        os.close(os.open(lock, os.O_WRONLY | os.O_CREAT, 0o600))  # root's
        before = open(node.path("config.json"), "rb").read()
        for args in SETTERS:
            r = node.run("config", *args)
            err = r.stderr.decode()
            assert r.returncode == 1, (args, err)
            assert err.startswith("Error: ") and "✓" not in err and "⚠️" not in err, (args, err)
            assert open(node.path("config.json"), "rb").read() == before, args
    finally:
        node.cleanup()


if __name__ == "__main__":
    main()
