"""Damaged state files, run as a user meets them: a config.json that does not
parse keeps the device's peer id (and one with a repeated window key parses),
a meshes.json that does not parse makes every mesh subcommand and every
command that stores or sends a clip fail without writing a fresh registry or
a clip, a damaged hooks.json or peers file is said once per command, a damaged
vault index is counted as empty and left alone, and errors about config.json,
meshes.json and --out name the path."""
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from qfenv import Node  # noqa: E402

failures = []

REPEATED_WINDOW = ('{"local_peer_id":"desk-me-nova","theme":"dark",'
                   '"window_geometry":{"history":{"x":1},"history":{"x":2}}}')
TRUNCATED = '{"local_peer_id":"desk-me-nova","theme":"dark","window_geometry":{"history":{"x":1},"hi'


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        failures.append(what)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def peer_id_kept(node):
    for text, what in ((REPEATED_WINDOW, "a window key given twice"), (TRUNCATED, "a truncated config.json")):
        write(node.path("config.json"), text)
        r = node.run("mesh", "status", "-j")
        got = json.loads(r.stdout)["local_peer_id"] if r.returncode == 0 else None
        check(got == "desk-me-nova", f"{what}: mesh status keeps the peer id ({got})")
        r = node.run("status")
        check(r.returncode == 0 and b"desk-me-nova" in r.stdout, f"{what}: status shows the same id")
        check(read(node.path("config.json")) == text.encode(), f"{what}: config.json left as it was")
    write(node.path("config.json"), REPEATED_WINDOW)
    r = node.run("config", "-j", "--mru-limit", "7")
    saved = json.loads(read(node.path("config.json")))
    check(r.returncode == 0 and saved.get("theme") == "dark" and saved.get("local_peer_id") == "desk-me-nova"
          and saved.get("window_geometry", {}).get("history", {}).get("x") == 2 and saved.get("mru_limit") == 7,
          "a config change keeps the theme, the id and the later window entry")


def unparsable_registry(node):
    node.run("mesh", "create", "work")
    broken = '{"active_mesh": "work", "meshes": [{"name": "work"'
    write(node.path("meshes.json"), broken)
    want = f'Error: Failed to parse "{node.path("meshes.json")}"'.encode()
    for args in (["mesh", "list"], ["mesh", "list", "-j"], ["mesh", "status"], ["mesh", "create", "other"],
                 ["mesh", "switch", "default"], ["mesh", "delete", "work"], ["mesh", "rename", "work", "office"],
                 ["mesh", "join", "quillfern://x?mesh=joined"]):
        r = node.run(*args)
        check(r.returncode == 1 and r.stdout == b"" and r.stderr.startswith(want),
              f"{' '.join(args)} on an unparsable meshes.json fails naming it")
    check(read(node.path("meshes.json")) == broken.encode(), "meshes.json left as it was")
    check(not [n for n in os.listdir(node.config_dir) if n.startswith("meshes.json.corrupt")],
          "no fresh registry was saved over it")
    os.remove(node.path("meshes.json"))


def vault_files(node):
    out = {}
    for base, _, names in os.walk(node.path("vault")):
        for n in names:
            out[os.path.join(base, n)] = read(os.path.join(base, n))
    return out


def clips_wait_for_a_readable_registry(node):
    """meshes.json cut short while "work" is the active mesh: a command that
    would store or send a clip stops with the parse error and changes no
    vault; reads go on with the default mesh."""
    node.run("mesh", "create", "work")
    node.run("mesh", "switch", "work")
    node.run("copy", "kept in work")
    good = read(node.path("meshes.json"))
    write(node.path("meshes.json"), good[:len(good) // 2].decode())
    source = os.path.join(node.root, "note.txt")
    write(source, "a file")
    before = vault_files(node)
    want = f'Error: Failed to parse "{node.path("meshes.json")}"'.encode()
    for args, stdin in ((["copy", "x"], None), (["copy", "-f", source], None), ([], b"piped"), (["cut", "y"], None),
                        (["pin", "1"], None), (["delete", "1"], None), (["history", "clear", "--yes"], None),
                        (["sync"], None)):
        r = node.run(*args, input=stdin)
        check(r.returncode == 1 and r.stderr.startswith(want),
              f"{' '.join(args) or 'piped input'} on a damaged meshes.json fails naming it ({r.stderr[:80]!r})")
    check(vault_files(node) == before, "no vault changed")
    check(os.path.exists(source), "the file is where it was")
    r = node.run("history", "--no-sync", "--json")
    check(r.returncode == 0 and json.loads(r.stdout) == [], "a read still shows the default mesh")
    write(node.path("meshes.json"), good.decode())
    node.run("mesh", "switch", "default")


def unreadable(stderr):
    return [line for line in stderr.decode().splitlines() if line.startswith("⚠️  ")]


def damaged_hooks_file(node):
    """hooks.json cut short: `hook list` fails with the parse error, and a copy
    says once that the file cannot be read and hooks are off."""
    path = node.path("hooks.json")
    write(path, '{"version": 1, "hooks": [')
    want = f"Error: Failed to parse hooks config at {path}".encode()
    for args in (["hook", "list"], ["hook", "list", "--json"], ["hook", "test", "x"], ["hook", "disable", "r"]):
        r = node.run(*args)
        check(r.returncode == 1 and r.stdout == b"" and r.stderr.startswith(want),
              f"{' '.join(args)} on a damaged hooks.json fails with the parse error")
    r = node.run("copy", "[AGY] a copy")
    said = unreadable(r.stderr)
    check(r.returncode == 0 and len(said) == 1 and said[0].startswith(f"⚠️  Failed to parse hooks config at {path}: ")
          and said[0].endswith("; event hooks are off."), f"a copy says the hooks are off, once ({said})")
    check(read(path) == b'{"version": 1, "hooks": [', "hooks.json left as it was")
    os.remove(path)


def damaged_peers_file(node):
    """peers-default.json cut short: every command that shows or uses the
    peers says once that the file cannot be read and its peers are left out."""
    path = node.path("peers-default.json")
    write(path, '{"peers": {"desk-ann-nova": {"peer_id": "desk-ann-nova"')
    for args in (["mesh", "status"], ["peers"], ["status"], ["sync"]):
        r = node.run(*args)
        said = unreadable(r.stderr)
        check(r.returncode == 0 and len(said) == 1 and said[0].startswith(f'⚠️  Failed to parse "{path}": ')
              and said[0].endswith("; its peers are left out."), f"{' '.join(args)} says the peers are left out ({said})")
    os.remove(path)


def damaged_index(node):
    r = node.run("copy", "one")
    index = node.path("vault", "index-default.json")
    check(r.returncode == 0 and os.path.exists(index), "a clip is stored")
    write(index, '{"clips": {')
    r = node.run("mesh", "status", "-j")
    check(r.returncode == 0 and json.loads(r.stdout)["vault_clips"] == 0, "a damaged index counts as no clips")
    check(read(index) == b'{"clips": {', "the damaged index is left as it was")
    os.remove(index)


def errors_name_the_path(node):
    cfg = node.path("config.json")
    os.remove(cfg)
    os.mkdir(cfg)
    r = node.run("config", "--theme", "dark")
    check(r.returncode == 1 and f'Error: Failed to read "{cfg}"'.encode() in r.stderr,
          "a config.json that cannot be read is named")
    os.rmdir(cfg)
    node.run("copy", "two")
    target = node.path("config.json", "out.txt")
    r = node.run("paste", "1", "--out", target)
    check(r.returncode == 1 and f'Error: Failed to write "{target}"'.encode() in r.stderr,
          "a --out that cannot be written is named")


def main():
    node = Node("state-files")
    try:
        node.run("version")
        peer_id_kept(node)
        unparsable_registry(node)
        clips_wait_for_a_readable_registry(node)
        damaged_hooks_file(node)
        damaged_peers_file(node)
        damaged_index(node)
        errors_name_the_path(node)
    finally:
        node.cleanup()
    if failures:
        print(f"{len(failures)} failure(s)")
        sys.exit(1)


if __name__ == "__main__":
    main()
