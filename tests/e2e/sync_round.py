"""Sync rounds as `history --sync` and `paste` run them, against scripted
peers on loopback in the suite's own network namespace: a python3-grpcio
ClipboardMesh peer that also serves the HTTP interface on the same port (over
TLS, each side's certificate pinned by the other, as pairing leaves them), an
HTTP-only peer, and a silent one. A stand-in answers the IPC pings, so no
daemon (and no daemon sync loop) runs beside the commands.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "lib"))
import qfenv  # noqa: E402
import remote_placeholder  # noqa: E402
from sync_peer import PongResponder, ScriptedPeer, SilentPeer  # noqa: E402
from tls_identity import Identity  # noqa: E402

from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.environ.get("QF_SOURCE_DIR", os.path.dirname(os.path.dirname(HERE)))
PEER_PORT, SILENT_PORT = 7301, 7302
# An address on an empty bridge: nothing there ever answers, not even
# the TCP handshake.
SILENT_HOST = "10.79.0.2"
KEY = bytes(range(32))
NODE_ID, PEER_ID = "desk-wren", "laptop-a"
NODE_IDENTITY, PEER_IDENTITY = Identity(NODE_ID), Identity(PEER_ID)


_, pb = qfenv.compile_proto(SRC)


def seal(plain, nonce=None):
    nonce = nonce or os.urandom(12)
    return nonce, ChaCha20Poly1305(KEY).encrypt(nonce, plain, None)


def peer_entry(pid, port, host="127.0.0.1", fingerprint=PEER_IDENTITY.fingerprint):
    # The silent peers never get as far as a handshake: any pin will do.
    return {"peer_id": pid, "host": host, "port": port, "cert_fingerprint": fingerprint, "is_trusted": True,
            "paired_at_ms": 1700000000000, "platform": "linux-x64", "version": "0.13.0",
            "verified_host": host}


class SyncRound(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.node = qfenv.Node("sync-round")
        os.makedirs(cls.node.config_dir)
        with open(cls.node.path("config.json"), "w") as f:
            json.dump({"local_peer_id": NODE_ID}, f)
        NODE_IDENTITY.install(cls.node.config_dir)
        cls.pong = PongResponder(cls.node.socket)
        cls.peer = ScriptedPeer(pb, PEER_PORT, identity=PEER_IDENTITY, trusted_pems=[NODE_IDENTITY.cert_pem])

    @classmethod
    def tearDownClass(cls):
        cls.peer.close()
        cls.pong.close()
        cls.node.cleanup()

    def setUp(self):
        shutil.rmtree(self.node.path("vault"), ignore_errors=True)
        os.makedirs(self.node.path("vault", "blobs"), mode=0o700)
        fd = os.open(self.node.path("vault", "vault-default.key"), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        os.write(fd, KEY)
        os.close(fd)
        self.write_peers({PEER_ID: peer_entry(PEER_ID, PEER_PORT)})
        self.local = {}
        p = self.peer
        p.reset()
        p.grpc_mode = "ok"
        p.sync_response = pb.SyncResponse()
        p.response_md = [("x-quillfern-platform", "linux-x64"), ("x-quillfern-version", "0.13.0")]
        p.pull_scripts = {}
        p.http_routes = {}

    # ---- B's files
    def write_peers(self, peers):
        with open(self.node.path("peers-default.json"), "w") as f:
            json.dump({"peers": peers, "revoked": []}, f)

    def add_local(self, clip_id, blob, nonce, mime="text/plain", ts=1000, size=None):
        """A clip in B's vault, its blob written as given."""
        if blob is not None:
            path = self.node.path("vault", "blobs", clip_id + ".bin")
            with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "wb") as f:
                f.write(blob)
        self.local[clip_id] = {"clip_id": clip_id, "origin_node_id": "desk-wren", "timestamp_ms": ts,
                               "mime_types": [mime], "payload_size_bytes": size if size is not None else 3,
                               "is_pinned": False, "ttl_seconds": 86400, "nonce": list(nonce)}
        with open(self.node.path("vault", "index-default.json"), "w") as f:
            json.dump({"clips": self.local, "tombstones": {}}, f)

    def stored(self):
        try:
            with open(self.node.path("vault", "index-default.json")) as f:
                return set(json.load(f)["clips"])
        except FileNotFoundError:
            return set()

    def history_sync(self):
        r = self.node.run("history", "--sync", "--json")
        self.assertEqual(r.returncode, 0, r.stderr)

    def grpc_calls(self, method):
        return [e for e in self.peer.requests() if e[0] == "grpc" and e[1] == method]

    def http_requests(self):
        return [(e[1], e[2]) for e in self.peer.requests() if e[0] == "http"]

    def announcement(self, clip_id, plain, ts, size=None, short=False):
        nonce, sealed = seal(plain)
        md = pb.ClipMetadata(clip_id=clip_id, origin_node_id="laptop-a", timestamp_ms=ts, mime_types=["text/plain"],
                             payload_size_bytes=size if size is not None else len(plain), nonce=nonce)
        if short:
            return pb.ClipAnnouncement(metadata=md, preview_ciphertext=sealed[:4]), sealed
        return pb.ClipAnnouncement(metadata=md, preview_ciphertext=sealed[:-16], auth_tag=sealed[-16:]), sealed

    # ---- the gRPC peer
    def test_request_metadata_in_order_none_then_the_750_smallest_prefixes(self):
        self.history_sync()
        calls = self.grpc_calls("SyncClips")
        self.assertEqual(len(calls), 1)
        self.assertEqual(calls[0][2], [("x-quillfern-have-prefixes", "none"),
                                       ("x-quillfern-endpoint", "127.0.0.1:5288"),
                                       ("x-quillfern-node-id", "desk-wren"),
                                       ("x-quillfern-platform", "linux-x64"),
                                       ("x-quillfern-version", "0.13.0")])
        self.peer.reset()
        ids = [f"{i:08x}-0000-4000-8000-000000000000" for i in range(800)]
        for n, clip_id in enumerate(reversed(ids)):
            self.add_local(clip_id, None, bytes(12), ts=n + 1)
        self.history_sync()
        md = dict(self.grpc_calls("SyncClips")[0][2])
        self.assertEqual(md["x-quillfern-have-prefixes"], ",".join(i[:8] for i in ids[:750]))

    def test_permission_denied_ends_the_round_unimplemented_falls_back(self):
        self.peer.grpc_mode = "permission"
        self.history_sync()
        self.assertEqual(len(self.grpc_calls("SyncClips")), 1)
        self.assertEqual(self.http_requests(), [])
        self.peer.reset()
        self.peer.grpc_mode = "unimplemented"
        self.history_sync()
        self.assertEqual(self.http_requests()[:3], [("GET", "/api/peers?mesh=default&probe=false"),
                                                    ("GET", "/api/mesh/sync?mesh=default"),
                                                    ("GET", "/api/clips?mesh=default")])

    def test_pulls_take_whole_streams_only(self):
        clips, chunks = [], {}
        for name in ("three", "zero", "broken-404", "broken-blob"):
            a, sealed = self.announcement(name, bytes([65 + len(name)]) * 40000, 100, short=True)
            clips.append(a)
            chunks[name] = (sealed[:15000], sealed[15000:30000], sealed[30000:], sealed)
        self.peer.sync_response = pb.SyncResponse(clips=clips)
        s = self.peer.pull_scripts
        a, b, c, whole = chunks["three"]
        s["three"] = [("chunk", a, 0, 3), ("chunk", b, 1, 3), ("chunk", c, 2, 3), ("chunk", b"junk", 3, 3)]
        a, b, c, whole = chunks["zero"]
        s["zero"] = [("chunk", a, 0, 0), ("chunk", b, 0, 0), ("chunk", c, 0, 0)]
        for name in ("broken-404", "broken-blob"):
            s[name] = [("chunk", chunks[name][0], 0, 3), ("abort",)]
        self.peer.http_routes["/api/blob/broken-blob"] = (200, chunks["broken-blob"][3])
        self.history_sync()
        self.assertEqual(self.stored(), {"three", "zero", "broken-blob"})
        gets = [p for m, p in self.http_requests() if m == "GET"]
        self.assertEqual(sorted(gets), ["/api/blob/broken-404", "/api/blob/broken-blob"])
        r = self.node.run("paste", "three")
        self.assertEqual(r.stdout, bytes([70]) * 40000 + b"\n")
        with open(self.node.path("vault", "blobs", "zero.bin"), "rb") as f:
            self.assertEqual(f.read(), chunks["zero"][3])

    def test_large_images_go_as_placeholders_to_desktops_and_whole_to_phones(self):
        sizes = {"png-70000": 70000, "png-65552": 65552, "png-65553": 65553}
        for n, (clip_id, size) in enumerate(sizes.items()):
            nonce, sealed = seal(b"\x89PNG" + bytes(size - 16 - 4))
            self.add_local(clip_id, sealed, nonce, mime="image/png", ts=100 + n, size=size - 16)
        self.history_sync()
        sent = {a.metadata.clip_id: a for a in self.peer.announced}
        self.assertEqual({k: len(a.preview_ciphertext) + len(a.auth_tag) for k, a in sent.items()},
                         {"png-70000": 24, "png-65552": 65552, "png-65553": 24})
        placeholder = sent["png-70000"]
        self.assertTrue(remote_placeholder.opens(KEY, placeholder.metadata.nonce,
                                                 placeholder.preview_ciphertext + placeholder.auth_tag))
        self.peer.reset()
        self.peer.response_md = [("x-quillfern-platform", "android-14"), ("x-quillfern-version", "0.13.0")]
        self.history_sync()
        sent = {a.metadata.clip_id: a for a in self.peer.announced}
        self.assertEqual(len(sent["png-70000"].preview_ciphertext) + len(sent["png-70000"].auth_tag), 70000)

    # ---- the HTTP-only peer
    def test_http_only_peer(self):
        self.peer.grpc_mode = "http-only"
        nonce, sealed = seal(b"from the http peer")
        item = {"clip_id": "from-http", "origin_node_id": "laptop-a", "timestamp_ms": 500,
                "mime_types": ["text/plain"], "payload_size_bytes": 18,
                "nonce": nonce.hex(), "ciphertext_base64": __import__("base64").b64encode(sealed[:-16]).decode(),
                "auth_tag_base64": __import__("base64").b64encode(sealed[-16:]).decode()}
        self.peer.http_routes["/api/peers?mesh=default&probe=false"] = (200, b"[]")
        self.peer.http_routes["/api/mesh/sync?mesh=default"] = (200, json.dumps([item]).encode())
        lnonce, lsealed = seal(b"mine")
        self.add_local("mine-1", lsealed, lnonce, ts=100)
        self.add_local("mine-2", lsealed, lnonce, ts=200)
        self.history_sync()
        reqs = self.http_requests()
        self.assertEqual(reqs, [("GET", "/api/peers?mesh=default&probe=false"), ("GET", "/api/mesh/sync?mesh=default"),
                                ("POST", "/api/mesh/announce"), ("POST", "/api/mesh/announce")])
        bodies = [e[3].decode() for e in self.peer.requests() if e[0] == "http" and e[1] == "POST"]
        for body in bodies:
            self.assertEqual(list(json.loads(body)), ["clip_id", "origin_node_id", "mesh", "timestamp_ms",
                                                      "mime_types", "payload_size_bytes", "is_pinned",
                                                      "ttl_seconds", "nonce_base64", "ciphertext_base64",
                                                      "auth_tag_base64", "nonce", "encrypted_payload_base64"])
            self.assertRegex(body, r'^\{"clip_id":"mine-[12]",\S*"nonce":"[0-9a-f]{24}","encrypted_payload_base64":""\}$')
        # Announcements of one round go out side by side: each clip once, in no set order.
        self.assertEqual(sorted(json.loads(b)["clip_id"] for b in bodies), ["mine-1", "mine-2"])
        self.assertIn("from-http", self.stored())
        r = self.node.run("paste", "from-http")
        self.assertEqual(r.stdout, b"from the http peer\n")

    def test_a_bare_clip_listing_and_answers_that_are_not_lists(self):
        self.peer.grpc_mode = "http-only"
        nonce, sealed = seal(b"x")
        for i in range(20):
            self.add_local(f"c{i:02d}", sealed, nonce, ts=1000 + i)
        self.add_local("a", sealed, nonce, ts=5000)
        self.add_local("b", sealed, nonce, ts=5001)
        self.peer.http_routes["/api/clips?mesh=default"] = (200, b'[{"clip_id":"a"},{"clipId":"b"},{"size":1}]')
        self.history_sync()
        posts = [json.loads(e[3]) for e in self.peer.requests() if e[0] == "http" and e[1] == "POST"]
        self.assertLessEqual(len(posts), 15)
        self.assertGreater(len(posts), 0)
        self.assertFalse({p["clip_id"] for p in posts} & {"a", "b"})

        self.peer.reset()
        self.peer.http_routes = {"/api/mesh/sync?mesh=default": (200, b"{}")}
        self.history_sync()
        self.assertEqual(self.http_requests(), [("GET", "/api/peers?mesh=default&probe=false"),
                                                ("GET", "/api/mesh/sync?mesh=default")])

    def test_a_peer_list_with_port_70000_is_not_used(self):
        self.peer.grpc_mode = "http-only"
        before = open(self.node.path("peers-default.json")).read()
        self.peer.http_routes["/api/peers?mesh=default&probe=false"] = (
            200, b'[{"peer_id":"good","host":"10.1.1.1","port":5288},{"peer_id":"bad","host":"10.1.1.2","port":70000}]')
        self.peer.http_routes["/api/mesh/sync?mesh=default"] = (200, b"[]")
        self.history_sync()
        with open(self.node.path("peers-default.json")) as f:
            peers = json.load(f)["peers"]
        self.assertEqual(set(peers), {"laptop-a"}, before)

    # ---- the brief pull's deadline
    def test_a_brief_pull_with_a_silent_peer_returns_at_its_deadline(self):
        def timed_paste():
            start = time.monotonic()
            r = self.node.run("paste", "missing-clip")
            return time.monotonic() - start, r
        self.write_peers({})
        base = min(timed_paste()[0] for _ in range(3))
        # A peer that takes the connection and never answers ends the round
        # itself when its answer time-out (1 s) runs out.
        silent = SilentPeer(SILENT_PORT)
        try:
            self.write_peers({"laptop-silent": peer_entry("laptop-silent", SILENT_PORT)})
            took, _ = timed_paste()
        finally:
            silent.close()
        self.assertGreater(took - base, 0.9, (took, base))
        self.assertLess(took - base, 1.6, (took, base))
        # One that never completes the handshake outlasts the budget (800 ms
        # to connect, then the HTTP fallback): the pull is cut at 800 + 450 ms.
        subprocess.run(["ip", "link", "add", "qfsilent0", "type", "bridge"], check=True)
        try:
            subprocess.run(["ip", "addr", "add", "10.79.0.1/24", "dev", "qfsilent0"], check=True)
            subprocess.run(["ip", "link", "set", "qfsilent0", "up"], check=True)
            self.write_peers({"laptop-silent": peer_entry("laptop-silent", SILENT_PORT, SILENT_HOST)})
            took, _ = timed_paste()
        finally:
            subprocess.run(["ip", "link", "del", "qfsilent0"], check=False)
        # "About 1250 ms": the round may give up a little before the cut.
        self.assertGreater(took - base, 0.9, (took, base))
        self.assertLess(took - base, 1.9, (took, base))


if __name__ == "__main__":
    unittest.main()
