"""Copies into a long history, killed with SIGKILL at random moments: every
copy that said it stored its clip (exit 0) is in the index or the journal
beside it afterwards with its blob, both parse, what the commands list (from
the snapshot beside the index) is exactly what the two hold, and a whole save
afterwards takes every one of them into the index file itself."""
import base64
import json
import os
import random
import signal
import subprocess
import sys
import threading
import time
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from qfenv import Node  # noqa: E402

HELD = 10000
COPIES = int(os.environ.get("QF_KILL_COPIES", "1000"))
WRITERS = 3


def ok(r):
    assert r.returncode == 0, (r.returncode, r.stdout, r.stderr)
    return r


def seed(node, n):
    """n clips cloned from one real one (same key, nonce and blob, linked)."""
    ok(node.run("copy", "seed clip", "-q"))
    vault = node.path("vault")
    path = os.path.join(vault, "index-default.json")
    with open(path) as f:
        index = json.load(f)
    (seed_id, first), = index["clips"].items()
    blob = os.path.join(vault, "blobs", seed_id + ".bin")
    for i in range(1, n):
        cid = str(uuid.uuid4())
        index["clips"][cid] = dict(first, clip_id=cid, timestamp_ms=first["timestamp_ms"] - i)
        os.link(blob, os.path.join(vault, "blobs", cid + ".bin"))
    with open(path + ".tmp", "w") as f:
        json.dump(index, f, indent=2)
    os.replace(path + ".tmp", path)
    ok(node.run("status"))  # the snapshot of this file


JOURNAL = "index-default\\journal.json"


def held_clips(node):
    """The clips of the index with those of its journal that it neither holds
    nor deleted, as every reader takes them."""
    with open(node.path("vault", "index-default.json")) as f:
        index = json.load(f)
    clips = index["clips"]
    try:
        with open(node.path("vault", JOURNAL)) as f:
            journal = json.load(f)["clips"]
    except FileNotFoundError:
        journal = {}
    for key, entry in journal.items():
        if key not in clips and key not in index["tombstones"]:
            clips[key] = entry
    return clips


def text_of(entry):
    for m in entry["mime_types"]:
        if m.startswith("x-qf-plain-b64:"):
            return base64.b64decode(m[len("x-qf-plain-b64:"):]).decode()
    return None


def main():
    node = Node("vault-kill")
    try:
        seed(node, HELD)
        acknowledged, lock = [], threading.Lock()
        running = {}
        counter = iter(range(COPIES))
        done = threading.Event()

        def writer(w):
            while True:
                with lock:
                    i = next(counter, None)
                if i is None:
                    return
                text = f"kill test {w}-{i}"
                p = subprocess.Popen(node.argv("copy", text, "-q"), env=node.env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                with lock:
                    running[p.pid] = p
                _, err = p.communicate(timeout=120)
                with lock:
                    running.pop(p.pid, None)
                if p.returncode == 0:
                    with lock:
                        acknowledged.append(text)
                else:
                    # Only the killer ends a copy here; anything else is a fault.
                    assert p.returncode == -signal.SIGKILL, (p.returncode, err)

        def killer():
            rng = random.Random(44)
            while not done.is_set():
                time.sleep(rng.uniform(0.05, 0.6))
                with lock:
                    victims = list(running.values())
                if victims:
                    try:
                        rng.choice(victims).send_signal(signal.SIGKILL)
                    except ProcessLookupError:
                        pass

        threads = [threading.Thread(target=writer, args=(w,)) for w in range(WRITERS)]
        k = threading.Thread(target=killer)
        k.start()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        done.set()
        k.join()
        killed = COPIES - len(acknowledged)
        assert len(acknowledged) > COPIES // 4 and killed > 20, (len(acknowledged), killed)

        index = held_clips(node)
        stored = {text_of(e): e["clip_id"] for e in index.values()}
        lost = [t for t in acknowledged if t not in stored]
        assert not lost, f"{len(lost)} acknowledged clips lost, e.g. {lost[:3]}"
        for t in acknowledged:
            assert os.path.exists(node.path("vault", "blobs", stored[t] + ".bin")), t

        listed = json.loads(ok(node.run("history", "--json", "--no-sync", "--limit", str(HELD * 2))).stdout)
        assert sorted(c["clip_id"] for c in listed) == sorted(index), (len(listed), len(index))
        status = json.loads(ok(node.run("status", "--json")).stdout)
        assert status["vault_clips"] == len(index), (status["vault_clips"], len(index))
        for t in random.Random(5).sample(acknowledged, 10):
            assert ok(node.run("paste", stored[t], "--raw")).stdout.decode().rstrip("\n") == t
        # A deletion saves the index whole: the journal is folded in and goes.
        gone = stored[acknowledged[0]]
        ok(node.run("delete", gone))
        assert not os.path.exists(node.path("vault", JOURNAL))
        with open(node.path("vault", "index-default.json")) as f:
            alone = json.load(f)["clips"]
        assert sorted(alone) == sorted(set(index) - {gone}), (len(alone), len(index))
        print(f"ok: {len(acknowledged)} acknowledged, {killed} killed, {len(index)} held")
    finally:
        node.cleanup()


if __name__ == "__main__":
    main()
