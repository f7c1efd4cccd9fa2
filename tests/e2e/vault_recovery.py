"""The vault as a user meets it after something went wrong: a lock file left
by a run as root, an index grown to its size cap, a lost key, a damaged or
replaced blob, a FIFO where a state file belongs, and litter of killed
writers. Each case fails with a clear error or recovers; none loses clips
silently or hangs."""
import base64
import hashlib
import json
import os
import pwd
import stat
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from qfenv import QF_BINARY, Node  # noqa: E402

CAP = 134217728
OLD = time.time() - 180  # three minutes: past the one-minute age of litter


def ok(r):
    assert r.returncode == 0, (r.returncode, r.stdout, r.stderr)
    return r


def fails(r, *needles):
    err = r.stderr.decode(errors="replace")
    assert r.returncode == 1, (r.returncode, r.stdout, err)
    for n in needles:
        assert n in err, (n, err)
    return err


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def clips(node):
    return json.loads(ok(node.run("history", "--json", "--no-sync", "--limit", "100000")).stdout)


def blob_path(node, clip_id):
    return node.path("vault", "blobs", clip_id + ".bin")


def run_as_qftest(node, *args):
    cmd = ["setpriv", "--reuid=qftest", "--regid=qftest", "--clear-groups", QF_BINARY, *args]
    return subprocess.run(cmd, env=node.env, capture_output=True, stdin=subprocess.DEVNULL, timeout=60)


def lock_left_by_root(node):
    """A plain user after one `sudo -E quillfern`: every lock file it reaches is root's."""
    try:
        pwd.getpwnam("qftest")
    except KeyError:
        subprocess.run(["useradd", "-M", "qftest"], check=True)
    uid = pwd.getpwnam("qftest").pw_uid
    for d, dirs, files in os.walk(node.root):
        for n in dirs + files:
            os.chown(os.path.join(d, n), uid, uid)
    os.chown(node.root, uid, uid)
    ok(run_as_qftest(node, "copy", "first"))
    ok(run_as_qftest(node, "mesh", "list"))

    for state, command in ((node.path("vault", "index-default.json"), ("copy", "second")),
                           (node.path("meshes.json"), ("mesh", "create", "work"))):
        lock = state + ".lock"
        if os.path.exists(lock):
            os.unlink(lock)
        fd = os.open(lock, os.O_CREAT | os.O_WRONLY, 0o600)  # root's, as sudo leaves it
        os.close(fd)
        before = digest(state)
        fails(run_as_qftest(node, *command), lock, "Permission denied")
        assert digest(state) == before, state  # nothing written unlocked
    assert [c["preview"] for c in clips(node)] == ["first"]


def fake_entry(i, pad):
    return {"clip_id": f"{i:08x}-0000-4000-8000-{i:012x}", "origin_node_id": "host-user-fake",
            "timestamp_ms": 1700000000000 + i, "mime_types": ["text/plain", "x-qf-plain-b64:" + "A" * pad],
            "payload_size_bytes": 10, "is_pinned": False, "ttl_seconds": 86400, "nonce": list(range(12))}


def write_index_of_size(node, size):
    """The seed clip's index padded with clips of nobody to exactly `size`
    bytes, in the program's own pretty form."""
    path = node.path("vault", "index-default.json")
    with open(path) as f:
        text = f.read()
    index = json.loads(text)
    assert json.dumps(index, indent=2) == text  # the writer's form: sizes below hold
    index["clips"] = {k: v for k, v in index["clips"].items() if v["origin_node_id"] != "host-user-fake"}
    text = json.dumps(index, indent=2)
    pad = 16000  # few entries: the file is large, its parse quick
    grown = dict(index, clips=dict(index["clips"]))
    e = fake_entry(0, pad)
    grown["clips"][e["clip_id"]] = e
    one = len(json.dumps(grown, indent=2)) - len(text)
    n = (size - len(text)) // one - 1
    for i in range(n):
        e = fake_entry(i, pad)
        index["clips"][e["clip_id"]] = e
    last = fake_entry(n, 0)
    index["clips"][last["clip_id"]] = last
    last["mime_types"][1] += "A" * (size - len(json.dumps(index, indent=2)))
    text = json.dumps(index, indent=2)
    assert len(text) == size, (len(text), size)
    with open(path, "w") as f:
        f.write(text)
    return path


def full_vault(node):
    # Commands here read and write an index of 128 MiB: a Debug build on a
    # loaded machine takes minutes over them, so each gets that long.
    slow = 400
    ok(node.run("copy", "seed"))
    index = write_index_of_size(node, CAP - 200)
    blobs = sorted(os.listdir(node.path("vault", "blobs")))
    before = digest(index)
    fails(node.run("copy", "one more", timeout=slow), "Vault [default] is full", "delete or clear clips")
    assert digest(index) == before and sorted(os.listdir(node.path("vault", "blobs"))) == blobs

    ok(node.run("delete", "2", timeout=slow))
    ok(node.run("copy", "one more", timeout=slow))
    assert os.path.getsize(index) <= CAP
    # A large index takes new clips through the journal beside it.
    stored = []
    for path in (index, node.path("vault", "index-default\\journal.json")):
        if os.path.exists(path):
            with open(path) as f:
                stored += [e["mime_types"] for e in json.load(f)["clips"].values()]
    assert ["text/plain", "x-qf-plain-b64:" + base64.b64encode(b"one more").decode()] in stored

    # An index over the cap, as an earlier build saved it: the removals read
    # it and shrink it step by step.
    write_index_of_size(node, CAP + 100000)
    fails(node.run("history", "--no-sync", timeout=slow), "exceeds maximum allowed size")
    ok(node.run("delete", "1", timeout=slow))
    ok(node.run("clear", "--all", "--yes", timeout=slow))
    ok(node.run("copy", "after", timeout=slow))
    assert [c["preview"] for c in clips(node)] == ["after"]


def lost_key(node):
    ok(node.run("copy", "alpha"))
    ok(node.run("copy", "beta"))
    key = node.path("vault", "vault-default.key")
    os.unlink(key)
    index = node.path("vault", "index-default.json")
    before = digest(index)
    for command in (("copy", "gamma"), ("1",)):
        fails(node.run(*command), key, "holds 2 clip(s)", "clear --all")
        assert not os.path.exists(key) and digest(index) == before
    # Starting over is the user's choice, and makes a new key.
    ok(node.run("clear", "--all", "--yes"))
    ok(node.run("copy", "delta"))
    assert os.path.getsize(key) == 32
    assert ok(node.run("1")).stdout == b"delta\n"


def damaged_and_replaced_blobs(node):
    ok(node.run("copy", "kept safe"))
    clip_id = clips(node)[0]["clip_id"]
    path = blob_path(node, clip_id)
    size = os.path.getsize(path)
    with open(path, "wb") as f:
        f.write(os.urandom(size))
    fails(node.run("1"), f"Clip '{clip_id}' in vault [default] could not be decrypted")

    # Whatever stands in for the blob is refused at once: never waited on
    # (a FIFO), never read without end (/dev/zero).
    plants = (("a FIFO", lambda p: os.mkfifo(p, 0o600)),
              ("a symbolic link", lambda p: os.symlink("/dev/zero", p)),
              ("a device", lambda p: os.mknod(p, stat.S_IFCHR | 0o600, os.makedev(1, 5))))
    for kind, plant in plants:
        os.unlink(path)
        plant(path)
        fails(node.run("1", timeout=20), f"is {kind}, not a regular file")

    # The same for state files: an index or a preferences file as a FIFO.
    index = node.path("vault", "index-default.json")
    os.rename(index, index + ".real")
    os.mkfifo(index, 0o600)
    fails(node.run("history", "--no-sync", timeout=20), "is a FIFO, not a regular file")
    os.unlink(index)
    os.rename(index + ".real", index)
    prefs = node.path("config.json")
    os.unlink(prefs)
    os.mkfifo(prefs, 0o600)
    r = node.run("copy", "still stored", timeout=20)
    assert r.returncode in (0, 1), r


def litter_swept(node):
    ok(node.run("copy", "first"))
    vault = node.path("vault")
    blobs = node.path("vault", "blobs")
    orphan = "0badc0de-0000-4000-8000-000000000001.bin"

    def plant(directory, name, old):
        p = os.path.join(directory, name)
        with open(p, "wb") as f:
            f.write(b"litter")
        if old:
            os.utime(p, (OLD, OLD))
        return p

    old = [plant(vault, ".index-default.json.0123456789abcdef.tmp", True),
           plant(blobs, orphan, True),
           plant(blobs, "." + orphan + ".fedcba9876543210.tmp", True),
           plant(blobs, "." + orphan + ".tmp.4242." + "ab" * 16, True)]
    young = [plant(vault, ".index-default.json.fedcba9876543210.tmp", False),
             plant(blobs, "0badc0de-0000-4000-8000-000000000002.bin", False)]
    foreign = [plant(vault, "notes.txt", True), plant(blobs, "README", True)]
    ok(node.run("copy", "second"))
    for p in old:
        assert not os.path.exists(p), p
    for p in young + foreign:
        assert os.path.exists(p), p
    assert [ok(node.run(n)).stdout for n in ("1", "2")] == [b"second\n", b"first\n"]

    late = plant(blobs, "0badc0de-0000-4000-8000-000000000003.bin", True)
    ok(node.run("clear", "--all", "--yes"))
    assert not os.path.exists(late)


def main():
    cases = (lock_left_by_root, full_vault, lost_key, damaged_and_replaced_blobs, litter_swept)
    for case in cases:
        node = Node(case.__name__)
        try:
            case(node)
        finally:
            node.cleanup()
    print("ok")


if __name__ == "__main__":
    main()
