"""Argument rewriting and dispatch, run as a user types them: piped text
becomes copy, a clip number becomes paste, quillfern:// URIs become pair or
mesh join, and an error with a cause is reported with its chain."""
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from qfenv import Node  # noqa: E402

failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        failures.append(what)


def clips(node, mesh="default"):
    path = node.path("vault", f"index-{mesh}.json")
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return list(json.load(f)["clips"].values())


def main():
    node = Node("dispatch")
    try:
        # Piped text with an option first: copy -q.
        r = node.run("-q", input="piped one")
        check(r.returncode == 0 and r.stderr == b"" and len(clips(node)) == 1, "piped -q is copy -q")

        # Only the whole word --mesh is left alone, so --mesh=work is copied too,
        # with "status" as the text.
        r = node.run("--mesh=work", "status", input="ignored")
        texts = [c for c in clips(node, "work")]
        check(r.returncode == 0 and len(texts) == 1, "piped --mesh=work status is copy --mesh=work status")

        # Piped text and --help: help, not a copy.
        r = node.run("--help", input="x")
        check(r.returncode == 0 and b"Usage:" in r.stdout, "piped --help prints help")

        # A clip number with blanks around it pastes that clip.
        r = node.run(" 1 ")
        check(r.returncode == 0 and r.stdout.startswith(b"piped one"), "' 1 ' pastes clip 1")
        r = node.run("#1")
        check(r.returncode == 0 and r.stdout.startswith(b"piped one"), "'#1' pastes clip 1")

        # URIs: pairing forms go to pair, any other to mesh join; scheme and names in any case.
        r = node.run("quillfern://join?host=h&pin=123456", "extra")
        check(r.returncode == 1 and b"accepted pairing PIN 123456 (port 5288)" in r.stderr,
              "a URI with pin= goes to pair")
        # A pairing link after `tray` (what the desktop runs for a clicked
        # link) only fills the join dialog: no pairing without confirmation.
        r = node.run("tray", "quillfern://pair?x=1", unset=("DISPLAY", "WAYLAND_DISPLAY"))
        check(r.returncode == 0 and b"Pairing PIN" not in r.stderr, "tray followed by a pairing URI does not pair")
        r = node.run("quillfern://x?mesh=../../etc")
        check(r.returncode == 1 and b"Invalid mesh name" in r.stderr
              and not os.path.exists(node.path("peers-..", "..", "etc.json")), "mesh join refuses a path as a mesh name")
        r = node.run("QUILLFERN://Join?MESH=lab")
        check(r.returncode == 0 and b"Joined mesh network 'lab'" in r.stderr, "an upper-case scheme is rewritten too")

        # Standard input closed reads as empty piped input.
        r = node.run(stdin=open(os.devnull, "rb"))
        check(r.returncode == 1 and r.stderr == b"Error: Clipboard payload is empty.\n",
              "empty piped input: the empty-payload error")

        # An error with one cause: message, empty line, "Caused by:", the cause indented by four.
        r = node.run("copy", "-f", "/nonexistent/file")
        lines = r.stderr.decode().split("\n")
        check(r.returncode == 1 and lines[0].startswith("Error: ") and lines[1] == ""
              and lines[2] == "Caused by:" and lines[3].startswith("    No such file"), "error report with a cause")

        # Any subcommand creates meshes.json first.
        fresh = Node("fresh")
        try:
            fresh.run("version")
            check(os.path.exists(fresh.path("meshes.json")), "meshes.json is created before the arm runs")
        finally:
            fresh.cleanup()

        # Arguments that are not UTF-8 never reach a command.
        r = node.run(b"copy".decode(), os.fsdecode(b"\xff"))
        check(r.returncode == 2 and len(clips(node)) == 1, "an argument that is not UTF-8 runs nothing")
    finally:
        node.cleanup()
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
