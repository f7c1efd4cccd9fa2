"""No PIN, no key, no clip text and no file name crosses the LAN in clear.

Namespaces A (10.79.23.2), B (.3), D (.5) on a bridge without uplink, each
node with its own configuration, runtime, socket and HOME; daemons on port
7301. C (.4) is a peer that speaks only the HTTP/1.1 fallback, over TLS
(tests/e2e/lib/http_fallback_peer.py), pinned by A. The bridge is captured
(tcpdump) while B pairs with A by PIN (discovery) and D by the pairing URI,
both over plain HTTP/2 as pairing is; A's clips go to B by AnnounceClip and
SyncClips and to C by the fallback's records, and C's clip comes to A; B
pulls a file whose payload stayed on A; A revokes D and hands B and C the new
key. The raw bytes are searched for the PINs, both keys, the texts, the file
names and the file's contents, in clear, hex and base64.
"""
import base64
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import qfenv  # noqa: E402
import sealed_markers  # noqa: E402
from tls_identity import Identity  # noqa: E402

BIN = qfenv.QF_BINARY
HERE = os.path.dirname(os.path.abspath(__file__))
# Named per run: two runs of the suite on one machine never share a namespace.
PREFIX, NET = f"qf22w{os.getpid()}", "10.79.23"
PORT = 7301
NODES = {"a": 2, "b": 3, "c": 4, "d": 5}
IDS = {"a": "laptop-ann-otter", "b": "desk-bob-heron", "c": "tablet-cal-wren", "d": "tower-dot-finch"}
IPS = {n: f"{NET}.{o}" for n, o in NODES.items()}

SECRET = "after-revoke-secret-7391"
FILE_NAMES = ("salary-review-8812.pdf", "offer-letter-4471.txt", "medical-note-3306.txt")
PEER_SECRET = "fallback-peer-secret-5521"
# A file too large to travel inline: B holds a placeholder and pulls it.
BIG_NAME = "tax-return-6620.bin"
BIG_MARK = b"big-file-contents-4158;"


def peer_entry(name, fingerprint):
    return {"peer_id": IDS[name], "host": IPS[name], "port": PORT, "cert_fingerprint": fingerprint, "is_trusted": True,
            "paired_at_ms": 1700000000000, "platform": "linux-x64", "version": "0.13.0",
            "verified_host": IPS[name]}


def varint(n):
    out = b""
    while True:
        out += bytes([(n & 0x7f) | (0x80 if n > 0x7f else 0)])
        n >>= 7
        if not n:
            return out


def forms(raw):
    """`raw` as it could cross: itself, in hex (either case) and in base64
    (standard and URL-safe, at every alignment: the cut ends depend on it)."""
    out = {raw, raw.hex().encode(), raw.hex().upper().encode()}
    for encode in (base64.b64encode, base64.urlsafe_b64encode):
        for shift in range(3):
            out.add(encode(b"\0" * shift + raw)[4 if shift else 0:-4])
    return out


class Device:
    """One node in its namespace, its files written as given."""

    def __init__(self, name, key=None, trusts=None, identity=None):
        self.name, self.ns = name, f"{PREFIX}-{name}"
        self.node = qfenv.Node(f"wire-{name}")
        self.daemon = None
        os.makedirs(self.node.path("vault"), mode=0o700)
        with open(self.node.path("config.json"), "w") as f:
            json.dump({"local_peer_id": IDS[name]}, f)
        if identity:
            identity.install(self.node.config_dir)
        if key:
            with open(os.open(self.node.path("vault", "vault-default.key"), os.O_WRONLY | os.O_CREAT, 0o600),
                      "wb") as f:
                f.write(key)
        if trusts:
            with open(self.node.path("peers-default.json"), "w") as f:
                json.dump({"peers": {IDS[t]: peer_entry(t, fp) for t, fp in trusts.items()}, "revoked": []}, f)

    def run(self, *args, timeout=60, cwd=None):
        r = subprocess.run(["ip", "netns", "exec", self.ns, BIN, *args], env=self.node.env,
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout, cwd=cwd)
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

    def key(self):
        with open(self.node.path("vault", "vault-default.key"), "rb") as f:
            return f.read()

    def trusted(self):
        with open(self.node.path("peers-default.json")) as f:
            return {k for k, v in json.load(f)["peers"].items() if v.get("is_trusted")}


class WireSecrets(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        qfenv.make_bridge(PREFIX, NET, NODES, default_route=True)
        # Cleanups run even when the set-up fails half-way, in reverse order.
        cls.addClassCleanup(qfenv.drop_bridge, PREFIX, NODES)
        cls.key = os.urandom(32)
        a_id, c_id = Identity(IDS["a"]), Identity(IDS["c"])
        cls.a = Device("a", cls.key, {"c": c_id.fingerprint}, a_id)
        cls.b = Device("b")
        cls.d = Device("d")
        cls.devices = (cls.a, cls.b, cls.d)
        for dev in cls.devices:
            cls.addClassCleanup(dev.node.cleanup)
            cls.addClassCleanup(dev.stop)
        cls.peer_dir = tempfile.mkdtemp(prefix="qf-fallback-peer-")
        cls.addClassCleanup(shutil.rmtree, cls.peer_dir, True)
        cert, key = c_id.write_files(os.path.join(cls.peer_dir, "tls"))
        a_cert, _ = a_id.write_files(os.path.join(cls.peer_dir, "a"))
        os.unlink(os.path.join(cls.peer_dir, "a", "key.pem"))
        cls.c = subprocess.Popen(["ip", "netns", "exec", f"{PREFIX}-c", "/usr/bin/python3",
                                  os.path.join(HERE, "lib", "http_fallback_peer.py"), IPS["c"], str(PORT),
                                  cls.key.hex(), cls.peer_dir, PEER_SECRET, cert, key, a_cert],
                                 stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        cls.addClassCleanup(cls.end_fallback_peer)
        assert cls.c.stdout.readline() == b"ready\n"
        for dev in cls.devices:
            dev.start()

    @classmethod
    def end_fallback_peer(cls):
        cls.c.kill()
        cls.c.wait()
        cls.c.stdout.close()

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
        # The first announcement of each clip: after the revoke, A's loop may
        # announce it again under the new key.
        out = {}
        with open(path) as f:
            for item in map(json.loads, f):
                out.setdefault(item["clip_id"], item)
        return out

    def pin_of_a(self, new=False):
        return json.loads(self.a.run("pair", "--json", *(["--new-pin"] if new else [])).stdout)["pairing_pin"]

    def test_nothing_secret_crosses_in_clear(self):
        files = os.path.join(self.a.node.root, "files")
        os.makedirs(files)
        for name in FILE_NAMES:
            with open(os.path.join(files, name), "w") as f:
                f.write("contents of " + name)
        big = BIG_MARK * (300000 // len(BIG_MARK))
        with open(os.path.join(files, BIG_NAME), "wb") as f:
            f.write(big)
        with open(os.path.join(self.peer_dir, "own.json")) as f:
            own = json.load(f)
        pulled = os.path.join(self.b.node.root, "pulled")
        os.makedirs(pulled)
        # Two captures back to back, one for the pairings (in clear but for
        # what is sealed) and one for the rest (TLS): together they hold
        # every packet, and the short forms are looked for where they could
        # show at all (three bytes of a PIN's varint would turn up in a few
        # megabytes of ciphertext by chance).
        with qfenv.Capture(f"{PREFIX}-br", "any", marker_from=(self.a.ns, IPS["b"])) as pairing:
            # Pairing: B by the PIN (discovery, then the sweep), D by the URI,
            # each with a PIN of its own.
            pins = [self.pin_of_a(new=True)]
            self.b.run("pair", pins[0], "--port", str(PORT), timeout=120)
            pins.append(self.pin_of_a(new=True))
            self.d.run("pair", f"quillfern://pair?mesh=default&peer={IDS['a']}&pin={pins[1]}&addr=http://{IPS['a']}:5288",
                       "--port", str(PORT), timeout=120)
            self.assertEqual((self.b.key(), self.d.key()), (self.key, self.key))
            qfenv.wait_for(lambda: {IDS["b"], IDS["d"]} <= self.a.trusted(), timeout=20, what="B and D on A")
        with qfenv.Capture(f"{PREFIX}-br", "any", marker_from=(self.a.ns, IPS["b"])) as cap:
            # AnnounceClip pushes to B and D (and C, which falls back to its POST).
            self.a.run("copy", SECRET, "--no-clipboard")
            self.a.run("copy", "-f", os.path.join(files, FILE_NAMES[0]), "--no-clipboard")
            self.a.run("copy", "-f", os.path.join(files, FILE_NAMES[1]), os.path.join(files, FILE_NAMES[2]),
                       "--no-clipboard")
            self.a.run("copy", "-f", os.path.join(files, BIG_NAME), "--no-clipboard")
            # A's daemon's own round with C may already have brought C's clip.
            mine = {cid: clip for cid, clip in self.a.history().items() if cid != own["clip_id"]}
            self.assertEqual(len(mine), 4)
            qfenv.wait_for(lambda: set(mine) <= set(self.b.history()), timeout=30, what="A's clips on B")
            # SyncClips both ways, and A's round with C over the fallback:
            # first its clip list with content, then the id listing.
            self.b.run("sync")
            self.a.run("sync")
            qfenv.wait_for(lambda: own["clip_id"] in self.a.history(), timeout=20, what="C's clip on A")
            open(os.path.join(self.peer_dir, "mode-clips"), "w").close()
            # A round whose SyncClips call outlived its time-out (a loaded
            # machine, C in Python) asks nothing over HTTP: rounds until C has
            # been asked for the listing (over TLS the capture cannot show it;
            # C asks for it only since mode-clips exists, inside the capture).
            last_sync = None

            def listed_by_ids():
                nonlocal last_sync
                last_sync = self.a.run("sync", "--json")
                return self.c_listed()
            qfenv.wait_for(listed_by_ids, timeout=60, what="A's round with C by /api/clips")
            qfenv.wait_for(lambda: set(mine) <= set(self.announced()), timeout=20, what="A's clips at C")
            # The file whose payload stayed on A: B pulls it.
            big_id = next(cid for cid, c in mine.items() if BIG_NAME in c["preview"])
            self.b.run("paste", str(self.b.history()[big_id]["index"]), "--out", pulled, timeout=120)
            # D leaves: A tells it so, and hands B and C the new key.
            started = time.monotonic()
            revoked = self.a.run("revoke", IDS["d"])
            took = time.monotonic() - started
            new_key = self.a.key()
            self.assertNotEqual(new_key, self.key)
            try:
                qfenv.wait_for(lambda: self.b.key() == new_key, timeout=20, what="the new key on B")
            except AssertionError as e:
                raise AssertionError(f"{e}; revoke ({took:.1f} s) said: {revoked.stderr.decode()}; "
                                     f"B's daemon: {self.daemon_log(self.b)}") from None

        with open(os.path.join(pulled, BIG_NAME), "rb") as f:
            self.assertEqual(f.read(), big)
        # The capture holds the exchanges: the pairings (ids travel in clear
        # there) and the peers' connections ...
        for node_id in (IDS["b"], IDS["d"]):
            self.assertTrue(pairing.holds(node_id.encode()), f"{node_id}'s pairing is not in the capture")
        self.assertTrue(pairing.holds(b"PRI * HTTP/2.0"))
        self.assertTrue(self.c_listed(), f"A's last sync: {last_sync.stdout.decode()} {last_sync.stderr.decode()}; "
                                         f"A's daemon: {self.daemon_log(self.a)}")
        # ... and no PIN, no key, no text, no name and no contents in any form.
        for pin in pins:
            for c in (pairing, cap):
                self.assertFalse(c.holds(pin.encode()), f"the PIN {pin} crossed the bridge")
            self.assertFalse(pairing.holds(b"\x20" + varint(int(pin))), "a PIN crossed the bridge as pin_challenge")
        for what, raw in (("the first key", self.key), ("the new key", new_key), ("the clip text", SECRET.encode()),
                          ("C's clip text", PEER_SECRET.encode()), ("the file's contents", BIG_MARK),
                          *((name, name.encode()) for name in (*FILE_NAMES, BIG_NAME))):
            for form in forms(raw):
                for c in (pairing, cap):
                    self.assertFalse(c.holds(form), f"{what} crossed as {form[:16]!r}…")

        # The peers hold what the sender holds: the same lists, the same previews.
        theirs = self.b.history()
        for cid, clip in mine.items():
            self.assertEqual(theirs[cid]["mime_types"], clip["mime_types"])
            self.assertEqual(theirs[cid]["preview"], clip["preview"])
        previews = sorted(c["preview"] for c in mine.values() if BIG_NAME not in c["preview"])
        self.assertEqual(previews, sorted([SECRET, "[ Binary (application/pdf): salary-review-8812.pdf ]",
                                           next(p for p in previews if p.startswith("[ Files: "))]))
        for cid, item in self.announced().items():
            if cid in mine:
                self.assertEqual(sealed_markers.open_list(item["mime_types"], cid, self.key), mine[cid]["mime_types"])
        from_c = self.a.history()[own["clip_id"]]
        self.assertEqual(from_c["mime_types"], own["mime_types"])
        self.assertEqual(from_c["preview"], PEER_SECRET)
        # The revoked device was told to forget A, and the fallback peer
        # handed the new key.
        self.assertNotIn(IDS["d"], self.a.trusted())
        qfenv.wait_for(lambda: IDS["a"] not in self.d.trusted(), timeout=20, what="A gone from D")
        self.assertIn(new_key.hex().encode(), self.c_requests())

    def c_requests(self):
        path = os.path.join(self.peer_dir, "requests.log")
        if not os.path.exists(path):
            return b""
        with open(path, "rb") as f:
            return f.read()

    def c_listed(self):
        return b"GET /api/clips?mesh=default" in self.c_requests()


if __name__ == "__main__":
    unittest.main(verbosity=2)
