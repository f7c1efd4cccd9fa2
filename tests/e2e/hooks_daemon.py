"""The clip intake inside the real daemon: clips a python3-grpcio trusted peer
announces, pulls of the daemon's own sync rounds and frames from the
Bluetooth UDP relay run the hook rules with origin "remote" (once each), a
swallowing rule takes an announced clip out again, and `watch` hears the
daemon's events.

Runs in the suite's own network namespace (qfenv) with the node's config,
runtime and socket paths set, so the intake reads hooks.json afresh for
every clip. One scripted peer on loopback is the mesh's trusted peer, pinned
by its certificate: it announces (as a client, over TLS as another local
user, so the pin is what lets it in) and answers the daemon's SyncClips (a
TLS server that takes only this node's certificate).
"""
import json
import os
import pwd
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "lib"))
import qfenv  # noqa: E402  (private network namespace, stub tools, no system bus)
from sync_peer import ScriptedPeer  # noqa: E402
from tls_identity import Identity  # noqa: E402
sys.path.insert(0, HERE)
from daemon import Daemon  # noqa: E402

from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305  # noqa: E402

SRC = os.environ.get("QF_SOURCE_DIR", os.path.dirname(os.path.dirname(HERE)))
MESH_PEER = os.path.join(HERE, "lib", "mesh_peer.py")
PORT, PEER_PORT = 7411, 7412
PEER_ID = "laptop-ann-otter"
NODE_ID = "desk-bob-heron"
KEY = bytes(range(32))
wait_for = qfenv.wait_for


PB_DIR, pb = qfenv.compile_proto(SRC)


def sealed_announcement(text):
    nonce = os.urandom(12)
    sealed = ChaCha20Poly1305(KEY).encrypt(nonce, text.encode(), None)
    meta = pb.ClipMetadata(clip_id=str(uuid.uuid4()), origin_node_id=PEER_ID, timestamp_ms=int(time.time() * 1000),
                           mime_types=["text/plain"], payload_size_bytes=len(text.encode()), nonce=nonce,
                           ttl_seconds=86400)
    return pb.ClipAnnouncement(metadata=meta, preview_ciphertext=sealed[:-16], auth_tag=sealed[-16:])


class DaemonIntake(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.node = qfenv.Node("hooks-daemon")
        cfg = cls.node.config_dir
        os.makedirs(os.path.join(cfg, "vault", "blobs"), mode=0o700)
        fd = os.open(os.path.join(cfg, "vault", "vault-default.key"), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        os.write(fd, KEY)
        os.close(fd)
        # Both keys known up front: the node's, the only server the peer
        # accepts and the only caller it serves, and the peer's, which the
        # node pins.
        node_identity = Identity(NODE_ID).install(cfg)
        with open(os.path.join(cfg, "config.json"), "w") as f:
            json.dump({"local_peer_id": NODE_ID}, f)
        peer_identity = Identity(PEER_ID)
        qfenv.ensure_user("qftest")
        cls.peer_dir = tempfile.mkdtemp(prefix="qf-e2e-peer-tls-")
        cert, key = peer_identity.write_files(cls.peer_dir)
        root = os.path.join(cls.peer_dir, "node-cert.pem")
        with open(root, "w") as f:
            f.write(node_identity.cert_pem)
        os.chmod(cls.peer_dir, 0o755)
        os.chown(key, pwd.getpwnam("qftest").pw_uid, -1)
        os.chmod(PB_DIR, 0o755)
        cls.peer_tls = {"QF_TLS_CERT": cert, "QF_TLS_KEY": key, "QF_TLS_NAME": NODE_ID, "QF_TLS_ROOT": root}
        peer = {"peer_id": PEER_ID, "host": "127.0.0.1", "port": PEER_PORT,
                "cert_fingerprint": peer_identity.fingerprint,
                "is_trusted": True, "paired_at_ms": 1700000000000, "platform": "linux-x64", "version": "0.13.0",
                "verified_host": "127.0.0.1"}
        with open(os.path.join(cfg, "peers-default.json"), "w") as f:
            json.dump({"peers": {PEER_ID: peer}, "revoked": []}, f)
        cls.log = os.path.join(cls.node.root, "hook.log")
        log_rule = {"id": "log", "strip_prefix": False, "action": {
            "type": "exec", "command": f"printf '%s %s\\n' \"$QUILLFERN_ORIGIN\" \"$QUILLFERN_CLIP_ID\" >> {cls.log}"}}
        gone_rule = {"id": "gone", "origins": ["remote"], "match_prefix": "[gone]", "disposition": "swallow",
                     "action": {"type": "exec", "command": "true"}}
        with open(os.path.join(cfg, "hooks.json"), "w") as f:
            json.dump({"hooks": [log_rule, gone_rule]}, f)
        cls.peer = ScriptedPeer(pb, PEER_PORT, identity=peer_identity, trusted_pems=[node_identity.cert_pem])
        cls.daemon = Daemon(cls.node, ["-p", str(PORT)])
        cls.daemon.ready(PORT)

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        cls.peer.close()
        cls.node.cleanup()
        shutil.rmtree(cls.peer_dir, ignore_errors=True)

    # ---- what the node shows
    def logged(self):
        try:
            with open(self.log) as f:
                return [tuple(line.split()) for line in f.read().splitlines()]
        except FileNotFoundError:
            return []

    def index(self):
        with open(self.node.path("vault", "index-default.json")) as f:
            return json.load(f)

    def wait_logged(self, clip_id):
        wait_for(lambda: ("remote", clip_id) in self.logged(), timeout=60, what=f"the hook for {clip_id}")

    def announce(self, text):
        msg = sealed_announcement(text)
        md = [("x-quillfern-node-id", PEER_ID), ("x-quillfern-platform", "linux-x64"),
              ("x-quillfern-version", "0.13.0")]
        r = subprocess.run(qfenv.as_user(["/usr/bin/python3", MESH_PEER, f"127.0.0.1:{PORT}",
                                          "/quillfern.v1.ClipboardMesh/AnnounceClip", msg.SerializeToString().hex(),
                                          json.dumps(md)]),
                           capture_output=True, timeout=60, env=dict(os.environ, PYTHONPATH=PB_DIR, **self.peer_tls))
        self.assertEqual(r.returncode, 0, r.stderr)
        out = json.loads(r.stdout)
        self.assertEqual((out["code"], out["details"]), (0, ""))
        ack = pb.ClipAck()
        ack.ParseFromString(bytes.fromhex(out["answers"][0]))
        self.assertTrue(ack.accepted, ack.rejection_reason)
        return msg.metadata.clip_id

    def watch(self):
        return subprocess.Popen(self.node.argv("watch", "--json"), env=self.node.env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)

    @staticmethod
    def next_line(proc, timeout=30):
        ready, _, _ = select.select([proc.stdout], [], [], timeout)
        return json.loads(proc.stdout.readline()) if ready else None

    def event_for(self, proc, key, value, timeout=30):
        """The next event whose `key` is `value`; events of probe clips that
        arrive late are passed over. Nothing within `timeout`."""
        deadline = time.monotonic() + timeout
        while (left := deadline - time.monotonic()) > 0:
            event = self.next_line(proc, left)
            if event is None:
                return None
            if event[key] == value:
                return event
        return None

    # ---- the tests
    def test_announced_clips_and_the_watch(self):
        w = self.watch()
        try:
            # Subscribed once a copy of ours comes back through the daemon.
            def subscribed():
                self.node.run("copy", f"probe {uuid.uuid4()}")
                line = self.next_line(w, 1)
                return line if line and line["origin"] == "local" else None
            wait_for(subscribed, what="the watch's subscription")

            kept = self.announce("[keep] a note")
            self.wait_logged(kept)
            self.assertIn(kept, self.index()["clips"])
            event = self.event_for(w, "clip_id", kept)
            self.assertEqual((event["origin"], event["disposition"]), ("remote", "keep"))

            gone = self.announce("[gone] a secret")
            self.wait_logged(gone)
            wait_for(lambda: gone in self.index()["tombstones"], what="the swallowed clip's removal")
            self.assertNotIn(gone, self.index()["clips"])
            event = self.event_for(w, "clip_id", gone)
            self.assertEqual(event["disposition"], "swallow")

            # The daemon's event and the poll both see a local copy: reported once.
            self.node.run("copy", "local once")
            self.assertIsNotNone(self.event_for(w, "text", "local once"))
            self.assertIsNone(self.event_for(w, "text", "local once", 1.5))
        finally:
            w.terminate()
            w.wait(timeout=30)
            w.stdout.close()

    def test_a_clip_pulled_by_a_sync_round(self):
        a = sealed_announcement("[sync] pulled")
        clip_id = a.metadata.clip_id
        self.peer.sync_response = pb.SyncResponse(clips=[a])
        try:
            self.wait_logged(clip_id)
            # Two more rounds bring the same clip again: no second run.
            seen = len([e for e in self.peer.requests() if e[1] == "SyncClips"])
            wait_for(lambda: len([e for e in self.peer.requests() if e[1] == "SyncClips"]) >= seen + 2,
                     timeout=90, what="two more sync rounds")
            self.assertEqual(self.logged().count(("remote", clip_id)), 1)
        finally:
            self.peer.sync_response = pb.SyncResponse()

    def frame(self, clip_id, text):
        import hashlib
        env = {"clip_id": clip_id, "origin_peer_id": "phone-7", "mime_type": "text/plain",
               "created_at_ms": int(time.time() * 1000), "is_pinned": False, "payload": list(text.encode())}
        nonce = os.urandom(12)
        tag = hashlib.sha256(b"default").digest()[:6]
        return b"QFBF" + tag + nonce + ChaCha20Poly1305(KEY).encrypt(nonce, json.dumps(env).encode(), None)

    def test_a_clip_from_the_bluetooth_relay(self):
        first, second = f"bt-{uuid.uuid4()}", f"bt-{uuid.uuid4()}"
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            wait_for(lambda: s.sendto(self.frame(first, "[bt] one"), ("127.0.0.1", 5290)) and
                     ("remote", first) in self.logged(), timeout=60, what="the relayed clip's hook")
            for _ in range(3):
                s.sendto(self.frame(first, "[bt] one"), ("127.0.0.1", 5290))
            s.sendto(self.frame(second, "[bt] two"), ("127.0.0.1", 5290))
        self.wait_logged(second)
        self.assertEqual(self.logged().count(("remote", first)), 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
