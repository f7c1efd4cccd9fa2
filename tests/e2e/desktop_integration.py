"""`config --register-hotkeys` and `config --register-desktop` as a user runs
them: the printed reports, on a desktop without a shortcut store and on XFCE
with the real xfconf-query (xfconfd started by a private session bus)."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from desktop_env import SessionBus  # noqa: E402
from qfenv import Node  # noqa: E402

failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        failures.append(what)


def xfconf(env, *args):
    return subprocess.run(["xfconf-query", "-c", "xfce4-keyboard-shortcuts", *args], env=env, capture_output=True,
                          timeout=30).stdout.decode().strip()


def main():
    node = Node("integration")
    program = os.path.join(node.root, "quillfern")
    with open(program, "w") as f:
        f.write("#!/bin/sh\n")
    os.makedirs(node.config_dir)
    with open(node.path("config.json"), "w") as f:
        f.write('{"hotkey_copy": "Super+F5"}\n')
    env = {"APPIMAGE": program, "XDG_DATA_HOME": os.path.join(node.home, ".local", "share"),
           "XDG_CURRENT_DESKTOP": "", "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(node.root, "no-bus")}
    bus = None
    try:
        r = node.run("config", "--register-hotkeys", env=env)
        check(r.returncode == 0 and r.stderr.decode() ==
              "QuillFern Global Hotkeys (X11 In-Process Key Grabber):\n"
              "  ✓ Copy Selection         -> Super+F5\n"
              "  ✓ Cut Selection          -> Ctrl+Super+X\n"
              "  ✓ Paste Latest           -> Ctrl+Super+V\n"
              "  ✓ Quick Menu             -> Ctrl+Super+H\n"
              "  ✓ Full History Dialog    -> Ctrl+Super+Alt+H\n", f"no desktop: the in-process report ({r.stderr!r})")

        with open(node.path("config.json"), "w") as f:
            f.write("{}\n")
        bus = SessionBus(activation=True, env=node.env)
        xenv = dict(node.env, **bus.env())
        subprocess.run(["xfconf-query", "-c", "xfce4-keyboard-shortcuts", "-p", "/commands/custom/<Primary><Super>c",
                        "-n", "-t", "string", "-s", "xterm"], env=xenv, check=True, timeout=30)
        subprocess.run(["xfconf-query", "-c", "xfce4-keyboard-shortcuts", "-p", "/commands/custom/<Super>n",
                        "-n", "-t", "string", "-s", "quillfern-notes.sh"], env=xenv, check=True, timeout=30)
        env.update(bus.env(), XDG_CURRENT_DESKTOP="XFCE")
        r = node.run("config", "--register-hotkeys", env=env)
        lines = r.stderr.decode().splitlines()
        check(r.returncode == 0 and lines[0] == "QuillFern Global Hotkeys (XFCE4 (xfce4-keyboard-shortcuts)):" and
              lines[1] == "  ! Copy Selection         -> Ctrl+Alt+Shift+C (primary Ctrl+Super+C already used by 'xterm')",
              f"XFCE: the taken key is reported with its fallback ({lines[:2]})")
        q = f'"{program}"'
        check([xfconf(xenv, "-p", p) for p in ("/commands/custom/<Primary><Alt><Shift>c", "/commands/custom/<Primary><Super>x",
                                               "/commands/custom/<Primary><Super>v", "/commands/custom/<Primary><Super>h",
                                               "/commands/custom/<Primary><Super><Alt>h")] ==
              [f"{q} copy -s", f"{q} cut -s", f"{q} paste", f"{q} popup --menu", f"{q} popup"],
              "XFCE: the five commands")
        check(xfconf(xenv, "-p", "/commands/custom/<Super>n") == "quillfern-notes.sh",
              "a user's own command that mentions the product stays")

        r = node.run("config", "--register-desktop", env=env)
        text = r.stderr.decode()
        check(r.returncode == 0 and text.startswith("QuillFern Desktop & File Manager Integration:\n"
                                                    f"  ✓ Binary Target      -> {program}\n") and
              text.endswith("  ✓ Meshes Integrated  -> default\n"), "register-desktop: the report")
        check(os.path.exists(os.path.join(node.home, ".local/share/applications/quillfern.desktop")),
              "register-desktop: the application entry")
    finally:
        if bus:
            bus.close()
        node.cleanup()
    if failures:
        print(f"{len(failures)} failure(s)")
        sys.exit(1)


if __name__ == "__main__":
    main()
