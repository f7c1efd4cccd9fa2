"""The clip commands on one device, run as a user types them: copy, cut,
paste, pin, unpin, delete, clear, status and version, from arguments, pipes,
files, the clipboard and the selection (Xvfb with xclip)."""
import glob
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from qfenv import QF_BINARY, Node, Xvfb  # noqa: E402
import planted_home  # noqa: E402

BUILD = os.environ.get("QF_BUILD_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "build")
IPC_ENTRY = os.path.join(BUILD, "tests", "test_ipc_server")

failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        failures.append(what)


def index(node, mesh="default"):
    path = node.path("vault", f"index-{mesh}.json")
    if not os.path.exists(path):
        return []
    with open(path) as f:
        clips = json.load(f)["clips"]
    return sorted(clips.values(), key=lambda c: (c["timestamp_ms"], c["clip_id"]), reverse=True)


def od(data):
    return subprocess.run(["od", "-c"], input=data, capture_output=True).stdout.decode()


def copy_and_paste(node):
    r = node.run()  # stdin is /dev/null: not a terminal, nothing piped
    check(r.returncode == 1 and r.stderr == "Error: Clipboard payload is empty.\n".encode(),
          "empty piped copy without a display fails with the exact line")
    check(index(node) == [], "  ... and stores nothing")

    r = node.run("copy", "--verbose", "x")
    check(r.returncode == 0 and re.fullmatch(
        r"✓ Copied 1 bytes \(text/plain\) to QuillFern \[default\] \([0-9a-f-]{8}\)\.\n", r.stderr.decode()),
        "copy --verbose x prints the success line")
    r = node.run(input=b"abc")
    check(r.returncode == 0 and r.stderr == b"" and r.stdout == b"", "piped copy is silent")
    check(len(index(node)) == 2, "  ... and adds one clip")

    png = b"\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR\x00\x00\x00\x05\x00\x00\x00\x07\x08\x06\x00\x00\x00\x00\x00\x00\x00"
    r = node.run(input=png)
    newest = index(node)[0]
    check(r.returncode == 0 and newest["mime_types"][0] == "image/png" and "x-qf-dims:5×7" in newest["mime_types"],
          "piped PNG is stored as image/png with its dimensions")

    r = node.run(input=b"a\r\nb\rc")
    cases = [(["paste", "--normalize", "--crlf"], b"a\nb\nc\r\n"),
             (["paste", "--raw"], b"a\r\nb\rc"),
             (["paste", "1", "--crlf"], b"a\r\nb\r\nc\r\n")]
    for args, want in cases:
        r = node.run(*args)
        check(r.returncode == 0 and od(r.stdout) == od(want), " ".join(args) + " gives " + repr(want))
    r = node.run("1", "--lf")  # a bare number is a paste
    check(r.stdout == b"a\nb\nc\n", "quillfern 1 --lf pastes the newest clip")

    r = node.run("--mesh", "empty", "paste")
    check(r.returncode == 1 and
          r.stderr == b"Error: Clipboard vault [empty] is empty or requested clip not found.\n",
          "paste from an empty mesh fails with the exact line")


def which_forms_speak(node):
    """The help of -q says which forms print the success line, and they are
    the ones that do."""
    r = node.run("copy", "--help")
    check(b"  -q, --quiet                      Suppress status output (the success line shows only with --file or "
          b"--verbose)\n" in r.stdout, "copy --help says which forms print the success line")
    work = tempfile.mkdtemp(prefix="qf-e2e-speak-")
    try:
        note = os.path.join(work, "note.txt")
        with open(note, "w") as f:
            f.write("a note")
        for args, stdin, speaks in ((["copy", "t1"], None, False), (["copy", "-v", "t2"], None, True),
                                    (["copy", "-f", note], None, True), (["copy", "-q", "-f", note], None, False),
                                    (["copy", "-q", "-v", "t3"], None, False), ([], b"piped", False),
                                    (["cut", "t4"], None, False), (["cut", "-v", "t5"], None, True)):
            r = node.run(*args, input=stdin)
            said = r.stderr.decode()
            check(r.returncode == 0 and (said.startswith("✓ ") if speaks else said == ""),
                  f"{' '.join(args) or 'piped input'} {'prints' if speaks else 'does not print'} the success line")
    finally:
        shutil.rmtree(work, ignore_errors=True)


def files_and_cut(node):
    with open(node.path("config.json"), "w") as f:
        json.dump({"max_inline_clip_mb": 1}, f)
    work = tempfile.mkdtemp(prefix="qf-e2e-files-")
    try:
        big = os.path.join(work, "big.bin")
        with open(big, "wb") as f:
            f.write(b"z" * (1048576 + 1))
        r = node.run("copy", "-f", big)
        newest = index(node)[0]
        check(r.returncode == 0 and newest["mime_types"][0] == "application/x-quillfern-files",
              "a file one byte over the inline limit is stored as a manifest")
        r = node.run("paste", "--raw")
        check(r.stdout.startswith(b"QFMETA1\n1048577\n"), "  ... whose payload is a QFMETA1 manifest")
        r = node.run("cut", "-f", big)
        check(r.returncode == 0 and not os.path.exists(big), "cut of the same file removes it")
        r = node.run("paste", "--raw")
        check(r.stdout == b"z" * 1048577, "  ... and stores it whole")

        many = os.path.join(work, "many")
        os.makedirs(many)
        for i in range(129):
            open(os.path.join(many, f"f{i}"), "w").close()
        count = len(index(node))
        r = node.run("cut", "-f", many)
        check(r.returncode == 1 and len(os.listdir(many)) == 129 and len(index(node)) == count,
              "cut of 129 files fails and deletes nothing")
    finally:
        shutil.rmtree(work, ignore_errors=True)
        os.remove(node.path("config.json"))


def paste_at_terminal(node):
    png = b"\x89PNG\r\n\x1a\n" + b"\x00" * 24
    node.run(input=png)
    clip_id = index(node)[0]["clip_id"]
    work = tempfile.mkdtemp(prefix="qf-e2e-tty-")
    try:
        env = dict(node.env)
        env["TERM"] = "dumb"
        cmd = f"{QF_BINARY} paste </dev/null"
        outs = []
        for _ in range(2):
            r = subprocess.run(["script", "-qec", cmd, "/dev/null"], cwd=work, env=env, capture_output=True)
            outs.append(r.stdout.decode(errors="replace"))
        short = re.sub(r"[^A-Za-z0-9-]", "", clip_id)[:12]
        first = f"./quillfern-{short}.png"
        check(f"[QuillFern] Saved file to {first}" in outs[0] and os.path.exists(os.path.join(work, first)),
              "a PNG pasted at a terminal is saved as " + first)
        check(os.path.exists(os.path.join(work, f"quillfern-{short} (1).png")),
              "  ... and a second paste does not overwrite it")
    finally:
        shutil.rmtree(work, ignore_errors=True)


def at_terminal(node, args, cwd):
    """Runs quillfern with standard output on a terminal (script's pty)."""
    cmd = " ".join(shlex.quote(a) for a in node.argv(*args)) + " </dev/null"
    return subprocess.run(["script", "-qec", cmd, "/dev/null"], cwd=cwd, env={**node.env, "TERM": "dumb"},
                          capture_output=True, timeout=60)


def file_clip_paste_replaces_nothing():
    """As a user who is not root: a file clip (a manifest from copy -f, a
    bundle from cut -f) pasted into their folder, at a terminal and with
    --out, leaves the folder's mode, its files and a planted link alone; the
    clip's entries arrive under new names."""
    node = Node("keep", user="qftest")
    try:
        src = os.path.join(node.root, "src")
        for kind in ("copy", "cut"):
            planted_home.make_sources(src, "qftest")
            r = node.run(kind, "-f", *planted_home.CLIP_SELECTION, cwd=src)
            check(r.returncode == 0 and index(node)[0]["mime_types"][0] == "application/x-quillfern-files",
                  f"qftest's {kind} -f of .bashrc, docs and notes.txt makes a file clip")
            for route in ("terminal", "--out"):
                home = os.path.join(node.root, kind + "-home" + route)
                outside = os.path.join(node.root, kind + "-outside" + route)
                planted_home.plant(home, outside, "qftest")
                if route == "--out":
                    r = node.run("paste", "--out", home)
                else:
                    r = at_terminal(node, ["paste"], home)
                found = planted_home.problems(home, outside)
                check(r.returncode == 0 and not found,
                      f"paste ({route}) of the {kind} clip into a 0755 folder replaces nothing: {found}")
    finally:
        node.cleanup()


def file_clip_unpack_failures(node):
    """A file clip that cannot be unpacked fails with its reason; its raw
    container is never saved as a file."""
    with open(node.path("config.json"), "w") as f:
        json.dump({"max_inline_clip_mb": 1}, f)
    work = tempfile.mkdtemp(prefix="qf-e2e-unpack-")
    try:
        big = os.path.join(work, "big.bin")
        with open(big, "wb") as f:
            f.write(b"z" * (1048576 + 1))
        node.run("copy", "-f", big)
        os.remove(big)
        out = os.path.join(work, "out")
        os.makedirs(out)
        r = node.run("paste", "--out", out)
        check(r.returncode == 1 and b"no longer exists on this device: " + big.encode() in r.stderr
              and os.listdir(out) == [], "paste of a manifest whose file is gone fails with the path")
        r = at_terminal(node, ["paste"], work)
        check(r.returncode == 1 and b"no longer exists" in r.stdout and not glob.glob(os.path.join(work, "*.bin")),
              "  ... and at a terminal too, saving no .bin")
        node.run("copy", "--mime", "application/x-quillfern-files", input=b"QFFILES1\x05\x00\x00\x00broken")
        r = node.run("paste", "--out", out)
        check(r.returncode == 1 and b"Invalid QuillFern file bundle payload" in r.stderr and os.listdir(out) == [],
              "paste of a damaged bundle fails with the reason")
        r = node.run("paste")
        check(r.returncode == 1 and r.stdout == b"", "  ... and piped, prints nothing")
    finally:
        shutil.rmtree(work, ignore_errors=True)
        os.remove(node.path("config.json"))


def paste_where_the_files_are(node):
    """A manifest clip pasted into the folder that holds its files lists them
    and leaves them whole (they were copied onto themselves and emptied)."""
    work = tempfile.mkdtemp(prefix="qf-e2e-same-")
    try:
        for name in ("a.txt", "b.txt"):
            with open(os.path.join(work, name), "w") as f:
                f.write("data " + name)
        node.run("copy", "-f", "a.txt", "b.txt", cwd=work)
        r = node.run("paste", "--out", ".", cwd=work)
        check(r.returncode == 0 and r.stdout == b"./a.txt\n./b.txt\n" and sorted(os.listdir(work)) == ["a.txt", "b.txt"]
              and open(os.path.join(work, "a.txt")).read() == "data a.txt",
              "paste of a manifest clip where its files are lists them and leaves them whole")
    finally:
        shutil.rmtree(work, ignore_errors=True)


def paste_out_streams(node):
    """--out naming a device, FIFO or socket writes into it; --raw honours --out."""
    node.run("copy", "streamed")
    work = tempfile.mkdtemp(prefix="qf-e2e-stream-")
    try:
        null = os.path.join(work, "null")  # a null device of our own: the real one is never at stake
        try:
            os.mknod(null, 0o20666, os.makedev(1, 3))
            os.chmod(null, 0o666)
            os.symlink(null, os.path.join(work, "null-link"))
            devices = ("null", "null-link")
        except OSError as e:
            print(f"SKIP: no device node of our own ({e.strerror})")
            devices = ()
        for name in devices:
            r = node.run("paste", "1", "--out", os.path.join(work, name))
            st = os.stat(null)
            check(r.returncode == 0 and (st.st_mode & 0o170000) == 0o020000 and (st.st_mode & 0o777) == 0o666,
                  f"paste --out {name} leaves the character device as it was")
        fifo = os.path.join(work, "fifo")
        os.mkfifo(fifo)
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        r = node.run("paste", "1", "--out", fifo)
        got = os.read(reader, 100)
        os.close(reader)
        check(r.returncode == 0 and got == b"streamed" and os.path.exists(fifo) and
              (os.stat(fifo).st_mode & 0o170000) == 0o010000, "paste --out FIFO writes into the FIFO")
        f = os.path.join(work, "raw.txt")
        r = node.run("paste", "--raw", "--out", f)
        check(r.returncode == 0 and os.path.exists(f) and open(f, "rb").read() == b"streamed",
              "paste --raw --out f writes f")
    finally:
        shutil.rmtree(work, ignore_errors=True)


def deep_tree_copy(node):
    """copy -f and cut -f of a folder 800 levels deep: no crash on the
    worker's stack, and the clip pastes back whole."""
    work = tempfile.mkdtemp(prefix="qf-e2e-deep-")
    try:
        for kind in ("copy", "cut"):
            p = os.path.join(work, "deep")
            for _ in range(800):
                p = os.path.join(p, "d")
            os.makedirs(p)
            with open(os.path.join(p, "leaf"), "w") as f:
                f.write("leaf")
            r = node.run(kind, "-f", os.path.join(work, "deep"))
            check(r.returncode == 0, f"{kind} -f of an 800-level folder succeeds: " + r.stderr.decode()[-200:])
            out = os.path.join(work, "out-" + kind)
            r = node.run("paste", "--out", out)
            check(r.returncode == 0 and os.path.exists(os.path.join(out, os.path.relpath(p, work), "leaf")),
                  "  ... and pastes back whole")
            shutil.rmtree(os.path.join(work, "deep"), ignore_errors=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def pin_delete_clear(node):
    node.run("clear", "--all", "--yes")
    for t in ("one", "two", "three"):
        node.run("copy", t)
    r = node.run("pin")
    check(r.stderr == "✓ Pinned clip 1 permanently to vault [default].\n".encode(), "pin pins the newest clip")
    r = node.run("pin", "99")
    check(r.returncode == 1 and r.stderr == b"Error: Clip '99' not found in vault [default].\n", "pin 99 fails")
    r = node.run("unpin", "1")
    check(r.returncode == 0 and r.stderr == "✓ Unpinned clip 1 in vault [default].\n".encode(), "unpin")
    r = node.run("delete", "1", "zz")
    check(r.returncode == 0 and r.stderr == ("✓ Deleted 1 clip(s) from vault [default].\n"
                                             "Error: Clip(s) not found in vault [default]: zz\n").encode(),
          "delete 1 zz reports both and exits 0")
    r = node.run("clear", "--all", input=b"YES\n")
    check(r.stderr == ("Clear 2 all (both unpinned and pinned) clip(s) from vault [default]? [y/N] "
                       "✓ Cleared 2 clip(s) from vault [default].\n").encode(), "clear --all after YES")
    node.run("copy", "again")
    r = node.run("clear", input=b"n\n")
    check(r.stdout == b"Aborted.\n" and len(index(node)) == 1, "clear answered n is aborted")


def status_and_version(node):
    r = node.run("status")
    lines = r.stdout.decode().split("\n")
    check(r.returncode == 0 and len(lines) == 9 and lines[8] == "" and
          lines[3] == "  Engine Status:    Direct Encrypted Vault (daemon offline)" and
          lines[4] == "  Mesh Security:    ChaCha20-Poly1305 (mesh key)", "status offline: 8 lines")
    r = node.run("status", "--json")
    j = json.loads(r.stdout)
    check(j["status"] == "offline_vault" and j["mesh_security"] == "ChaCha20Poly1305" and
          list(j) == sorted(j) and len(j) == 19, "status --json keys")
    r = node.run("version")
    check(r.stdout.decode().startswith("QuillFern v0.13.0\n") and "Platform: linux " in r.stdout.decode(),
          "version banner")

    if not os.path.exists(IPC_ENTRY):
        print("SKIP: status online needs the IPC server test entry")
        return
    env = dict(node.env)
    env["QF_IPC_TEST_SERVE"] = "1"
    os.makedirs(node.runtime_dir, mode=0o700, exist_ok=True)
    server = subprocess.Popen([IPC_ENTRY, "--gtest_filter=IpcServerEntry.Serve"], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.time() + 10
        while time.time() < deadline and server.stdout.readline().strip() != "ready":
            pass
        r = node.run("status")
        check("  Engine Status:    Active (daemon)" in r.stdout.decode(), "status online shows the daemon's engine")
        r = node.run("status", "--json")
        check(json.loads(r.stdout)["status"] == "online", "  ... and the JSON says online")
    finally:
        server.kill()
        server.wait()


def soon(pred, limit=20):
    """Polls `pred` until it holds or `limit` seconds have passed."""
    deadline = time.time() + limit
    while not pred() and time.time() < deadline:
        time.sleep(0.05)


def with_display(node):
    if not shutil.which("Xvfb") or not shutil.which("xclip"):
        print("SKIP: Xvfb and xclip needed")
        return
    # The clipboard is written only when QUILLFERN_CONFIG_DIR is not set:
    # isolate through HOME and XDG_CONFIG_HOME instead.
    work = tempfile.mkdtemp(prefix="qf-e2e-x-")
    with Xvfb(first=210) as x:
        env = {"DISPLAY": x.display}
        unset = ("QUILLFERN_CONFIG_DIR",)

        def run(*args, **kw):
            return node.run(*args, env=env, unset=unset, **kw)

        def clip(sel="clipboard", target=None):
            args = ["xclip", "-selection", sel, "-o"] + (["-t", target] if target else [])
            return subprocess.run(args, env={"DISPLAY": x.display, "PATH": os.environ["PATH"]},
                                  capture_output=True, timeout=5).stdout

        try:
            f = os.path.join(work, "a b.txt")
            with open(f, "w") as fh:
                fh.write("file text")
            r = run("copy", "-f", f)
            check(r.returncode == 0, "copy -f 'a b.txt' under a display")
            run("paste", "1")
            # The tools' background owners take the selections a moment later.
            soon(lambda: clip() == b"file text" and clip("primary") == b"file text")
            check(clip() == b"file text" and clip("primary") == b"file text",
                  "paste puts the text on the clipboard and the primary selection")
            cfg = os.path.join(node.home, ".config", "quillfern")
            before = len(glob.glob(os.path.join(cfg, "vault", "blobs", "*")))
            r = run("copy", "--from-clipboard", "-q")
            after = len(glob.glob(os.path.join(cfg, "vault", "blobs", "*")))
            check(r.returncode == 0 and before == after, "copy --from-clipboard -q stores an own copy not again")

            d = os.path.join(work, "dir")
            os.makedirs(d)
            with open(os.path.join(d, "in.txt"), "w") as fh:
                fh.write("inside")
            r = run("cut", "-f", d)
            check(r.returncode == 0 and not os.path.exists(d), "cut -f dir removes the directory")
            run("paste")
            soon(lambda: b"x-special/gnome-copied-files" in clip(target="TARGETS"))
            check(b"x-special/gnome-copied-files" in clip(target="TARGETS"),
                  "the pasted directory is offered as x-special/gnome-copied-files")

            # Sensitive content is skipped, or stored on request without the
            # plain-text companion that would carry it in clear.
            def index_entries():
                with open(os.path.join(cfg, "vault", "index-default.json")) as fh:
                    return json.load(fh)["clips"].values()

            subprocess.run(["xclip", "-selection", "clipboard", "-i"], input=b"hunter2-secret",
                           env={"DISPLAY": x.display, "PATH": os.environ["PATH"]}, timeout=5)
            soon(lambda: clip() == b"hunter2-secret")
            secret = {"QUILLFERN_TEST_SENSITIVE_CLIPBOARD": "1"}
            count = len(list(index_entries()))
            r = node.run("copy", "--from-clipboard", env={**env, **secret}, unset=unset)
            check(r.returncode == 0 and len(list(index_entries())) == count, "sensitive clipboard content is skipped")
            r = node.run("copy", "--from-clipboard", "--allow-sensitive", env={**env, **secret}, unset=unset)
            kept = [e for e in index_entries() if e["payload_size_bytes"] == len(b"hunter2-secret")]
            check(r.returncode == 0 and len(kept) == 1
                  and not any(m.startswith("x-qf-plain-b64:") for m in kept[0]["mime_types"]),
                  "sensitive content kept on request has no plain-text companion")
        finally:
            shutil.rmtree(work, ignore_errors=True)


def main():
    node = Node("clipcmds")
    try:
        copy_and_paste(node)
        which_forms_speak(node)
        files_and_cut(node)
        paste_at_terminal(node)
        file_clip_unpack_failures(node)
        paste_where_the_files_are(node)
        paste_out_streams(node)
        deep_tree_copy(node)
        pin_delete_clear(node)
        status_and_version(node)
        with_display(node)
    finally:
        node.cleanup()
    file_clip_paste_replaces_nothing()
    if failures:
        print(f"{len(failures)} check(s) failed")
        sys.exit(1)


if __name__ == "__main__":
    main()
