"""A clip a trusted peer announces, delivered as on a real desktop.

Delivery stays quiet while the override variables are set, so this runs the
daemon without them: in network, pid and mount namespaces of its own, with a
private tmpfs on /tmp (the shared fallback file of own copies lives there)
and private HOME and XDG runtime dirs. The peer is python3-grpcio on loopback
naming a trusted entry of the peers file, over TLS with the certificate that
entry pins. It runs as another local user, so the pin is what lets it in
(this node's own user on loopback would be served as itself).
"""
import hashlib
import json
import os
import socket
import subprocess
import sys
import time
import unittest
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import private_tmp  # noqa: E402

private_tmp.enter("QF_DELIVERY_NS", __file__)

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "lib"))
import qfenv  # noqa: E402  (loopback up, systemctl stub, no host session bus)

from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305  # noqa: E402
from tls_identity import pin_local_peer  # noqa: E402

SRC = os.environ.get("QF_SOURCE_DIR", os.path.dirname(os.path.dirname(HERE)))
PEER = os.path.join(HERE, "lib", "mesh_peer.py")
BIN = qfenv.QF_BINARY
wait_for = qfenv.wait_for
port_open = qfenv.port_open
PORT = 6000
PEER_ID = "laptop-ann-otter"
NODE_ID = "desk-bob-heron"
HOME = "/tmp/home"
CONFIG = os.path.join(HOME, ".config", "quillfern")
FALLBACK = f"/tmp/quillfern-self-copied-{os.getuid()}.txt"



PB_DIR, pb = qfenv.compile_proto(SRC)


def digest(text):
    return hashlib.sha256(text.encode()).hexdigest()


def lines_of(path):
    try:
        with open(path) as f:
            return f.read().split()
    except FileNotFoundError:
        return []


class Delivery(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(CONFIG, mode=0o700)
        xdg = "/tmp/xdg-run"
        os.makedirs(xdg, mode=0o700)
        env = {k: v for k, v in os.environ.items()
               if k not in ("QUILLFERN_CONFIG_DIR", "QUILLFERN_RUNTIME_DIR", "QUILLFERN_IPC_SOCKET",
                            "QUILLFERN_SOCKET_PATH", "XDG_CONFIG_HOME", "QUILLFERN_NO_INJECT")}
        # The daemon counts each pass-on (the sender itself is left out).
        env.update(HOME=HOME, XDG_RUNTIME_DIR=xdg, LANG="C.UTF-8", QUILLFERN_TRACE_PEER_HANDOFF="1")
        cls.env = env
        # Both keys known up front: the node's, which the peer takes as the
        # only server it accepts, and the peer's, which the node pins.
        qfenv.ensure_user("qftest")
        cls.peer_tls = pin_local_peer(CONFIG, NODE_ID, PEER_ID, "/tmp/peer-tls", "qftest")
        os.chmod(PB_DIR, 0o755)
        cls.err = open("/tmp/daemon.err", "wb")
        cls.daemon = subprocess.Popen([BIN, "daemon", "-p", str(PORT)], env=env, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL, stderr=cls.err)
        key_path = os.path.join(CONFIG, "vault", "vault-default.key")

        def ready():
            if cls.daemon.poll() is not None:
                raise AssertionError("daemon ended: " + open("/tmp/daemon.err").read())
            try:
                socket.create_connection(("127.0.0.1", PORT), timeout=0.2).close()
            except OSError:
                return False
            return os.path.exists(key_path)
        wait_for(ready, what="daemon port and vault key")
        with open(key_path, "rb") as f:
            cls.key = f.read()

    @classmethod
    def tearDownClass(cls):
        if cls.daemon.poll() is None:
            cls.daemon.terminate()
        cls.daemon.wait(timeout=30)
        cls.err.close()

    @staticmethod
    def fan_outs():
        with open("/tmp/daemon.err", "rb") as f:
            return f.read().count(b"quillfern: fan-out ")

    def announce(self, text):
        """Announces `text` and waits until its follow-up (delivery, then the
        fan-out) is done."""
        before = self.fan_outs()
        nonce = os.urandom(12)
        sealed = ChaCha20Poly1305(self.key).encrypt(nonce, text.encode(), None)
        meta = pb.ClipMetadata(clip_id=str(uuid.uuid4()), origin_node_id=PEER_ID,
                               timestamp_ms=int(time.time() * 1000), mime_types=["text/plain"],
                               payload_size_bytes=len(text.encode()), nonce=nonce, ttl_seconds=86400)
        msg = pb.ClipAnnouncement(metadata=meta, preview_ciphertext=sealed[:-16], auth_tag=sealed[-16:])
        md = [("x-quillfern-node-id", PEER_ID), ("x-quillfern-platform", "linux-x64"),
              ("x-quillfern-version", "0.13.0")]
        r = subprocess.run(qfenv.as_user(["/usr/bin/python3", PEER, f"127.0.0.1:{PORT}",
                                          "/quillfern.v1.ClipboardMesh/AnnounceClip", msg.SerializeToString().hex(),
                                          json.dumps(md)]),
                           capture_output=True, timeout=60, env=dict(self.env, PYTHONPATH=PB_DIR, **self.peer_tls))
        self.assertEqual(r.returncode, 0, r.stderr)
        out = json.loads(r.stdout)
        self.assertEqual((out["code"], out["details"]), (0, ""))
        ack = pb.ClipAck()
        ack.ParseFromString(bytes.fromhex(out["answers"][0]))
        self.assertTrue(ack.accepted, ack.rejection_reason)
        wait_for(lambda: self.fan_outs() > before, what="the clip's follow-up")

    def test_a_swallowed_clip_is_not_delivered(self):
        # The intake keeps the clip's own forms from the clipboard monitor;
        # only delivery adds the body of a tagged text.
        hashes = os.path.join(CONFIG, "self-copied-hashes.txt")
        rules = os.path.join(CONFIG, "hooks.json")
        with open(rules, "w") as f:
            json.dump({"hooks": [{"id": "gone", "origins": ["remote"], "match_prefix": "[gone]", "strip_prefix": False,
                                  "disposition": "swallow", "action": {"type": "exec", "command": "true"}}]}, f)
        try:
            self.announce("[gone] - hidden words")
            self.assertIn(digest("[gone] - hidden words"), lines_of(hashes))
            self.assertNotIn(digest("hidden words"), lines_of(hashes))
            self.announce("[kept] - shown words")
            self.assertIn(digest("shown words"), lines_of(hashes))
        finally:
            os.unlink(rules)
            # The next test plants its own traps at the shared name.
            os.unlink(FALLBACK)

    def test_tagged_text_is_remembered_and_a_planted_link_is_not_followed(self):
        hashes = os.path.join(CONFIG, "self-copied-hashes.txt")
        # Another user's trap at the shared name: a link to a file of ours,
        # and a dangling one that following would create.
        cases = (("/tmp/victim.txt", "untouched\n", "[memo] - call back", "call back"),
                 ("/tmp/created-through-link", None, "[memo]: ring later", "ring later"))
        for target, content, text, body in cases:
            with self.subTest(target):
                if content is not None:
                    with open(target, "w") as f:
                        f.write(content)
                os.symlink(target, FALLBACK)
                self.announce(text)
                want = {digest(text), digest(body)}
                self.assertLessEqual(want, set(lines_of(hashes)))
                self.assertEqual(os.readlink(FALLBACK), target)
                if content is None:
                    self.assertFalse(os.path.lexists(target))
                else:
                    with open(target) as f:
                        self.assertEqual(f.read(), content)
                os.unlink(FALLBACK)

        # With the trap gone the shared file is made afresh: regular, ours, 0600.
        self.announce("[memo] - call back")
        want = {digest("[memo] - call back"), digest("call back")}
        self.assertLessEqual(want, set(lines_of(hashes)))
        self.assertLessEqual(want, set(lines_of(FALLBACK)))
        st = os.lstat(FALLBACK)
        self.assertEqual((oct(st.st_mode), st.st_uid), (oct(0o100600), os.getuid()))


if __name__ == "__main__":
    unittest.main(verbosity=2)
