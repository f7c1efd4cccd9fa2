"""No clip text and no file name crosses the LAN in clear.

Namespaces A (10.79.23.2) and B (.3) on a bridge without uplink, each node
with its own configuration, runtime, socket and HOME, one mesh key, each
trusting the other; daemons on port 7301. C (.4) is a peer that speaks only
the HTTP/1.1 fallback (tests/e2e/lib/http_fallback_peer.py), trusted by A.
The bridge is captured (tcpdump) while A's clips go to B by AnnounceClip and
SyncClips and to C by the fallback's records, and C's clip comes to A; the
raw bytes are searched for the texts, the file names and their base64.
"""
import base64
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import qfenv  # noqa: E402
import sealed_markers  # noqa: E402

BIN = qfenv.QF_BINARY
HERE = os.path.dirname(os.path.abspath(__file__))
PREFIX, NET = "qf22w", "10.79.23"
PORT = 7301
NODES = {"a": 2, "b": 3, "c": 4}
IDS = {"a": "laptop-ann-otter", "b": "desk-bob-heron", "c": "tablet-cal-wren"}
IPS = {n: f"{NET}.{o}" for n, o in NODES.items()}

SECRET = "after-revoke-secret-7391"
FILE_NAMES = ("salary-review-8812.pdf", "offer-letter-4471.txt", "medical-note-3306.txt")
PEER_SECRET = "fallback-peer-secret-5521"


def peer_entry(name):
    return {"peer_id": IDS[name], "host": IPS[name], "port": PORT, "cert_fingerprint": "", "is_trusted": True,
            "paired_at_ms": 1700000000000, "platform": "linux-x64", "version": "0.13.0",
            "verified_host": IPS[name]}


class Device:
    """One node in its namespace, its files written as pairing would."""

    def __init__(self, name, key, trusts):
        self.name, self.ns = name, f"{PREFIX}-{name}"
        self.node = qfenv.Node(f"wire-{name}")
        self.daemon = None
        os.makedirs(self.node.path("vault"), mode=0o700)
        with open(self.node.path("config.json"), "w") as f:
            json.dump({"local_peer_id": IDS[name]}, f)
        with open(os.open(self.node.path("vault", "vault-default.key"), os.O_WRONLY | os.O_CREAT, 0o600), "wb") as f:
            f.write(key)
        with open(self.node.path("peers-default.json"), "w") as f:
            json.dump({"peers": {IDS[t]: peer_entry(t) for t in trusts}, "revoked": []}, f)

    def run(self, *args, timeout=60):
        r = subprocess.run(["ip", "netns", "exec", self.ns, BIN, *args], env=self.node.env,
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
        if r.returncode != 0:
            raise AssertionError(f"{args}: {r.stderr.decode()}")
        return r

    def start(self):
        err = open(os.path.join(self.node.root, "daemon.err"), "ab")
        self.daemon = subprocess.Popen(["ip", "netns", "exec", self.ns, BIN, "daemon", "-p", str(PORT)],
                                       env=self.node.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=err)
        err.close()
        qfenv.wait_for(lambda: os.path.exists(self.node.socket) or self.daemon.poll() is not None,
                       what=f"{self.name}'s daemon")
        if self.daemon.poll() is not None:
            raise AssertionError(f"{self.name}'s daemon ended")

    def stop(self):
        if self.daemon and self.daemon.poll() is None:
            self.daemon.send_signal(signal.SIGTERM)
            try:
                self.daemon.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.daemon.kill()
                self.daemon.wait()

    def history(self):
        listed = json.loads(self.run("history", "--no-sync", "--json").stdout or b"[]")
        return {c["clip_id"]: c for c in listed}


class WireSecrets(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        qfenv.drop_bridge(PREFIX, NODES)
        qfenv.make_bridge(PREFIX, NET, NODES, default_route=True)
        cls.key = os.urandom(32)
        cls.a = Device("a", cls.key, ("b", "c"))
        cls.b = Device("b", cls.key, ("a",))
        cls.peer_dir = tempfile.mkdtemp(prefix="qf-fallback-peer-")
        cls.c = subprocess.Popen(["ip", "netns", "exec", f"{PREFIX}-c", "/usr/bin/python3",
                                  os.path.join(HERE, "lib", "http_fallback_peer.py"), IPS["c"], str(PORT),
                                  cls.key.hex(), cls.peer_dir, PEER_SECRET], stdout=subprocess.PIPE,
                                 stdin=subprocess.DEVNULL)
        assert cls.c.stdout.readline() == b"ready\n"
        cls.a.start()
        cls.b.start()

    @classmethod
    def tearDownClass(cls):
        for d in (cls.a, cls.b):
            d.stop()
        cls.c.kill()
        cls.c.wait()
        cls.c.stdout.close()
        qfenv.drop_bridge(PREFIX, NODES)
        for d in (cls.a, cls.b):
            d.node.cleanup()
        shutil.rmtree(cls.peer_dir, ignore_errors=True)

    @staticmethod
    def daemon_log(device):
        try:
            with open(os.path.join(device.node.root, "daemon.err"), "rb") as f:
                return f.read()[-2000:].decode(errors="replace")
        except OSError:
            return ""

    def announced(self):
        path = os.path.join(self.peer_dir, "announced.jsonl")
        if not os.path.exists(path):
            return {}
        with open(path) as f:
            return {item["clip_id"]: item for item in map(json.loads, f)}

    def test_clip_text_and_file_names_never_cross_in_clear(self):
        files = os.path.join(self.a.node.root, "files")
        os.makedirs(files)
        for name in FILE_NAMES:
            with open(os.path.join(files, name), "w") as f:
                f.write("contents of " + name)
        with open(os.path.join(self.peer_dir, "own.json")) as f:
            own = json.load(f)
        with qfenv.Capture(f"{PREFIX}-br", "any", marker_from=(self.a.ns, IPS["b"])) as cap:
            # AnnounceClip pushes to B (and C, which falls back to its POST).
            self.a.run("copy", SECRET, "--no-clipboard")
            self.a.run("copy", "-f", os.path.join(files, FILE_NAMES[0]), "--no-clipboard")
            self.a.run("copy", "-f", os.path.join(files, FILE_NAMES[1]), os.path.join(files, FILE_NAMES[2]),
                       "--no-clipboard")
            # A's daemon's own round with C may already have brought C's clip.
            mine = {cid: clip for cid, clip in self.a.history().items() if cid != own["clip_id"]}
            self.assertEqual(len(mine), 3)
            qfenv.wait_for(lambda: set(mine) <= set(self.b.history()), timeout=20, what="A's clips on B")
            # SyncClips both ways, and A's round with C over the fallback:
            # first its clip list with content, then the id listing.
            self.b.run("sync")
            self.a.run("sync")
            qfenv.wait_for(lambda: own["clip_id"] in self.a.history(), timeout=20, what="C's clip on A")
            open(os.path.join(self.peer_dir, "mode-clips"), "w").close()
            # A round whose SyncClips call outlived its time-out (a loaded
            # machine, C in Python) asks nothing over HTTP: rounds until the
            # capture itself holds a listing. C's log would not do: it also
            # counts a request of A's daemon sent before the capture began
            # and read by C after.
            last_sync = None

            def listed_by_ids():
                nonlocal last_sync
                last_sync = self.a.run("sync", "--json")
                return cap.seen(b"GET /api/clips?mesh=default")
            qfenv.wait_for(listed_by_ids, timeout=60, what="A's round with C by /api/clips")
            qfenv.wait_for(lambda: set(mine) <= set(self.announced()), timeout=20, what="A's clips at C")

        # The capture holds the exchanges (the clip ids travel in clear) ...
        for cid in [*mine, own["clip_id"]]:
            self.assertTrue(cap.holds(cid.encode()), f"{cid} not in the capture")
        # (What A's last sync said and A's daemon's log make a failure readable.)
        self.assertTrue(cap.holds(b"GET /api/clips?mesh=default"),
                        f"A's last sync: {last_sync.stdout.decode()} {last_sync.stderr.decode()}; "
                        f"A's daemon: {self.daemon_log(self.a)}")
        self.assertTrue(cap.holds(b"POST /api/mesh/announce"))
        # ... and no text or name, in clear or in base64 (at any alignment).
        for secret in (SECRET, PEER_SECRET, *FILE_NAMES):
            raw = secret.encode()
            self.assertFalse(cap.holds(raw), f"{secret} crossed in clear")
            for shift in range(3):
                b64 = base64.b64encode(b"\0" * shift + raw)[4 if shift else 0:-4]
                self.assertFalse(cap.holds(b64), f"{secret} crossed in base64")

        # The peers hold what the sender holds: the same lists, the same previews.
        theirs = self.b.history()
        for cid, clip in mine.items():
            self.assertEqual(theirs[cid]["mime_types"], clip["mime_types"])
            self.assertEqual(theirs[cid]["preview"], clip["preview"])
        previews = sorted(c["preview"] for c in mine.values())
        self.assertEqual(previews, sorted([SECRET, "[ Binary (application/pdf): salary-review-8812.pdf ]",
                                           next(p for p in previews if p.startswith("[ Files: "))]))
        for cid, item in self.announced().items():
            if cid in mine:
                self.assertEqual(sealed_markers.open_list(item["mime_types"], cid, self.key), mine[cid]["mime_types"])
        from_c = self.a.history()[own["clip_id"]]
        self.assertEqual(from_c["mime_types"], own["mime_types"])
        self.assertEqual(from_c["preview"], PEER_SECRET)


if __name__ == "__main__":
    unittest.main(verbosity=2)
