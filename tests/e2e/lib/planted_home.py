"""A user's folder holding names that a file clip also carries, and a link
planted there, for checking that a paste of the clip replaces nothing,
follows no link and leaves the folder's mode alone."""
import os
import subprocess

# What the clip carries, as the copy command bundles it from `sources`.
CLIP = {".bashrc": "from the clip", "docs/a.txt": "new text", "notes.txt": "clip notes"}
CLIP_SELECTION = [".bashrc", "docs", "notes.txt"]


def _write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def make_sources(folder, owner):
    for name, text in CLIP.items():
        _write(os.path.join(folder, name), text)
    subprocess.run(["chown", "-R", f"{owner}:", folder], check=True)


def plant(home, outside, owner):
    """A 0755 folder with its own .bashrc and docs/a.txt, and notes.txt a
    link to a file outside it."""
    _write(os.path.join(home, ".bashrc"), "mine")
    _write(os.path.join(home, "docs", "a.txt"), "old text")
    _write(os.path.join(outside, "target"), "keep")
    os.symlink(os.path.join(outside, "target"), os.path.join(home, "notes.txt"))
    subprocess.run(["chown", "-R", f"{owner}:", home, outside], check=True)
    os.chmod(home, 0o755)


def _read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError as e:
        return f"<{e.strerror}>"


def problems(home, outside):
    """What differs from a paste that kept everything and renamed the clip's
    entries; empty when all is well."""
    want = {
        ".bashrc": "mine", "docs/a.txt": "old text", ".bashrc (1)": "from the clip",
        "docs (1)/a.txt": "new text", "notes (1).txt": "clip notes",
    }
    found = []
    mode = os.stat(home).st_mode & 0o7777
    if mode != 0o755:
        found.append(f"folder mode {mode:o}")
    for name, text in want.items():
        got = _read(os.path.join(home, name))
        if got != text:
            found.append(f"{name}: {got!r}")
    if not os.path.islink(os.path.join(home, "notes.txt")):
        found.append("notes.txt is no longer a link")
    if _read(os.path.join(outside, "target")) != "keep":
        found.append("the link's target changed")
    return found
