"""history as a user runs it on a pipe: the table, the slice summary, the
JSON keys the history window script reads, search rows numbered by their
place in the vault, and clip or peer text that reaches the terminal (history,
search rows, status) read through cat -v."""
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from qfenv import Node  # noqa: E402


def copy(node, text):
    r = node.run("copy", text)
    assert r.returncode == 0, r.stderr


def main():
    node = Node("history")
    try:
        for t in ("alpha one", "beta two", "gamma three"):
            copy(node, t)

        r = node.run("history", "--no-sync")
        assert r.returncode == 0, r.stderr
        lines = r.stdout.decode().split("\n")
        assert lines[0].startswith("╭──────┬"), lines
        assert lines[1] == "│  #   │ Preview                              │ Created   │  Size  │  Pin  │", lines[1]
        assert lines[3].startswith("│  1   │ gamma three "), lines[3]
        assert lines[5].startswith("│  3   │ alpha one "), lines[5]
        assert lines[-2].startswith("Clips: 3 total (0 pinned) | Mesh: default | Tip: Run 'quillfern <#>' to paste"), lines[-2]

        r = node.run("history", "--no-sync", "--limit", "0")
        assert r.returncode == 0, r.stderr
        last = r.stdout.decode().rstrip("\n").split("\n")[-1]
        assert last.startswith("Clips: 1 of 3 total (0 pinned) | "), last

        r = node.run("history", "--json")
        assert r.returncode == 0, r.stderr
        items = json.loads(r.stdout)
        assert [list(o.keys()) for o in items] == [["clip_id", "index", "is_pinned", "mime_types", "origin_peer_id",
                                                   "payload_size_bytes", "preview", "timestamp_ms"]] * 3, items
        assert [o["index"] for o in items] == [1, 2, 3]
        assert r.stdout.startswith(b'[\n  {\n    "clip_id": '), r.stdout[:40]

        # A search shows the clip's place in the whole vault, so the tip's
        # `quillfern <#>` pastes the row the user sees.
        r = node.run("history", "--no-sync", "--search", "ALPHA")
        assert r.returncode == 0, r.stderr
        out = r.stdout.decode()
        assert "│  3   │ alpha one " in out, out
        assert "Clips: 1 of 3 total (0 pinned)" in out, out
        r = node.run("3")
        assert r.returncode == 0 and r.stdout == b"alpha one\n", (r.stdout, r.stderr)

        r = node.run("history", "--no-sync", "--offset", "7")
        assert r.stdout == b'Clipboard vault [default] is empty. Copy something with: quillfern copy "text"\n', r.stdout
        r = node.run("history", "--no-sync", "--json", "--offset", "7")
        assert r.stdout == b"[]\n", r.stdout

        # Sub-commands behave as the top-level ones.
        r = node.run("history", "pin", "2")
        assert r.returncode == 0, r.stderr
        r = node.run("history", "--no-sync", "--pinned")
        assert "Clips: 1 pinned (of 3 total)" in r.stdout.decode(), r.stdout

        # Clip text that would retitle the window, clear the screen or start
        # a C1 control sequence is shown, not obeyed: read through cat -v as
        # a user would see it, no escape reaches the terminal. Paste stays
        # byte-exact.
        hostile = "evil \x1b]0;owned\x07 \x1b[2J \u009b31m x"
        copy(node, hostile)
        for args in (("history", "--no-sync"), ("history", "--no-sync", "--search", "EVIL")):
            r = node.run(*args)
            assert r.returncode == 0, r.stderr
            shown = subprocess.run(["cat", "-v"], input=r.stdout, capture_output=True, check=True).stdout.decode()
            row = next(line for line in shown.split("\n") if "evil" in line)
            assert "^[" not in shown and "^G" not in shown and "M-BM-^[" not in shown, shown
            assert row.startswith("M-bM-^TM-^B  1   M-bM-^TM-^B evil M-oM-?M-=]0;ownedM-oM-?M-= M-oM-?M-=[2J"), row
            assert "evil \ufffd]0;owned\ufffd \ufffd[2J \ufffd31m x" in r.stdout.decode(), r.stdout
        r = node.run("1")
        assert r.returncode == 0 and r.stdout == (hostile + "\n").encode(), r.stdout

        # status lists transfers whose names come from peers.
        now = int(time.time() * 1000)
        with open(node.path("transfer-state.json"), "w") as fh:
            json.dump({"transfers": [{
                "clip_id": "c1", "direction": "receiving", "peer_id": "peer\x1b[31m", "mesh": "default",
                "file_name": "a\x1b]0;owned\x07.txt", "transferred_bytes": 1, "total_bytes": 10,
                "speed_bytes_per_sec": 0, "started_at_ms": now, "updated_at_ms": now,
                "cancel_requested": False}]}, fh)
        r = node.run("status")
        assert r.returncode == 0, r.stderr
        shown = subprocess.run(["cat", "-v"], input=r.stdout, capture_output=True, check=True).stdout.decode()
        assert "^[" not in shown and "^G" not in shown, shown
        assert "    - Receiving aM-oM-?M-=]0;ownedM-oM-?M-=.txt " in shown, shown
    finally:
        node.cleanup()
    print("ok")


if __name__ == "__main__":
    main()
