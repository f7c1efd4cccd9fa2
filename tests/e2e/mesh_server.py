"""The ClipboardMesh service as peers meet it: python3-grpcio callers in
network namespaces of their own on a private bridge (a trusted peer at its
stored address, a stranger, a revoked peer), and other local users on
loopback. Peers prove themselves by the certificate pinned for them: every
caller but pairing's speaks TLS with an identity of its own (the trusted
peer's pinned one, a stranger's nobody pinned, a revoked one, one pinned for
another id), or plain HTTP/2. The daemon runs headless in the suite's own
namespace with an identity made here, so its certificate is known up front.
"""
import base64
import concurrent.futures
import hashlib
import json
import os
import shutil
import struct
import tempfile
import time
import uuid
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "lib"))
import qfenv  # noqa: E402
from daemon import Daemon, wait_for  # noqa: E402
import cpace  # noqa: E402
import remote_placeholder  # noqa: E402
import sealed_markers  # noqa: E402
from tls_identity import Identity  # noqa: E402

from cryptography.exceptions import InvalidTag  # noqa: E402
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.environ.get("QF_SOURCE_DIR", os.path.dirname(os.path.dirname(HERE)))
PEER = os.path.join(HERE, "lib", "mesh_peer.py")
PORT = 6000
TARGET = f"10.77.0.1:{PORT}"
SVC = "/quillfern.v1.ClipboardMesh/"
UNTRUSTED = (7, "Untrusted or revoked peer")

NODE_ID = "desk-ann-kestrel"
TRUSTED_ID, TRUSTED_IP = "laptop-ann-otter", "10.77.0.2"
STRANGER_ID, STRANGER_IP = "desk-cal-wren", "10.77.0.3"
REVOKED_ID, REVOKED_IP = "phone-bob-heron", "10.77.0.4"
# Pinned and trusted, on a mesh of its own: its key names it, not the trusted peer.
OTHER_ID = "tablet-ann-robin"
LOCAL_USER_ID = "desk-qftest-moth"

NODE, TRUSTED, STRANGER, REVOKED, OTHER, LOCAL_USER = (
    Identity(i) for i in (NODE_ID, TRUSTED_ID, STRANGER_ID, REVOKED_ID, OTHER_ID, LOCAL_USER_ID))
# A TLS call that presents no certificate at all.
NO_CERT = "no certificate"


PB_DIR, pb = qfenv.compile_proto(SRC)


class Host:
    """A network namespace on the suite's bridge, held open by a sleeper."""

    def __init__(self, n):
        self.ip = f"10.77.0.{n}"
        self.proc = subprocess.Popen(["unshare", "--net", "--", "sleep", "3600"])
        pid = self.proc.pid
        wait_for(lambda: os.readlink(f"/proc/{pid}/ns/net") != os.readlink("/proc/self/ns/net"), what="netns")
        sh = ["nsenter", f"--net=/proc/{pid}/ns/net", "--"]
        subprocess.run(["ip", "link", "add", f"qv{n}", "type", "veth", "peer", "name", "e0", "netns", str(pid)],
                       check=True)
        subprocess.run(["ip", "link", "set", f"qv{n}", "master", "qfbr0", "up"], check=True)
        for cmd in (["ip", "addr", "add", f"{self.ip}/24", "dev", "e0"], ["ip", "link", "set", "e0", "up"],
                    ["ip", "link", "set", "lo", "up"]):
            subprocess.run(sh + cmd, check=True)
        self.prefix = sh

    def close(self):
        self.proc.kill()
        self.proc.wait()


class KeyFiles:
    """The identities' files where callers (another local user too) read
    them, and the daemon's certificate, the only one a caller accepts."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="qf-mesh-server-keys-")
        os.chmod(self.dir, 0o755)
        self.files = {}
        for ident in (NODE, TRUSTED, STRANGER, REVOKED, OTHER, LOCAL_USER):
            self.files[ident.node_id] = ident.write_files(os.path.join(self.dir, ident.node_id))
            os.chmod(os.path.join(self.dir, ident.node_id), 0o755)
        shutil.chown(self.files[LOCAL_USER_ID][1], "qftest", "qftest")
        self.node_cert = self.files[NODE_ID][0]

    def env(self, ident):
        if ident is None:
            return {}
        tls = {"QF_TLS_ROOT": self.node_cert, "QF_TLS_NAME": NODE_ID}
        if ident != NO_CERT:
            tls["QF_TLS_CERT"], tls["QF_TLS_KEY"] = self.files[ident.node_id]
        return tls

    def curl_tls(self, ident):
        """curl's arguments for HTTPS to the daemon as `ident`."""
        cert, key = self.files[ident.node_id]
        return ["--http1.1", "--cacert", self.node_cert, "--cert", cert, "--key", key,
                "--resolve", f"{NODE_ID}:{PORT}:10.77.0.1", "-H", f"x-quillfern-node-id: {ident.node_id}"]

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


KEYS = None


def call(method, request, md=(), via=None, stream=False, take=None, target=TARGET, ident=TRUSTED):
    """One call from a host (or as a user on loopback) presenting `ident`'s
    certificate over TLS (None: plain HTTP/2; NO_CERT: TLS without one):
    (code, details, metadata dict, answers)."""
    argv = ["/usr/bin/python3", PEER, target, SVC + method, request.SerializeToString().hex(), json.dumps(list(md))]
    if stream:
        argv += ["stream"] + ([str(take)] if take else [])
    if isinstance(via, Host):
        argv = via.prefix + argv
    elif isinstance(via, str):
        argv = qfenv.as_user(argv, via)
    env = dict(os.environ, PYTHONPATH=PB_DIR, **KEYS.env(ident))
    r = subprocess.run(argv, capture_output=True, timeout=60, env=env)
    if r.returncode != 0:
        raise AssertionError(r.stderr.decode())
    o = json.loads(r.stdout)
    return o["code"], o["details"], dict((k, v) for k, v in o["metadata"]), [bytes.fromhex(a) for a in o["answers"]]


def parse(cls, raw):
    m = cls()
    m.ParseFromString(raw)
    return m


def peer_entry(ident, host, trusted=True, verified=None):
    e = {"peer_id": ident.node_id, "host": host, "port": 5288, "cert_fingerprint": ident.fingerprint,
         "is_trusted": trusted, "paired_at_ms": 1700000000000, "platform": "linux-x64", "version": "0.13.0"}
    if verified:
        e["verified_host"] = verified
    return e


class MeshServer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        subprocess.run(["ip", "link", "add", "qfbr0", "type", "bridge"], check=True)
        subprocess.run(["ip", "addr", "add", "10.77.0.1/24", "dev", "qfbr0"], check=True)
        subprocess.run(["ip", "link", "set", "qfbr0", "up"], check=True)
        cls.trusted, cls.stranger, cls.revoked = Host(2), Host(3), Host(4)
        qfenv.ensure_user("qftest")
        global KEYS
        KEYS = KeyFiles()
        cls.node = qfenv.Node("mesh-server")
        os.makedirs(cls.node.config_dir, exist_ok=True)
        with open(cls.node.path("config.json"), "w") as f:
            json.dump({"local_peer_id": NODE_ID}, f)
        NODE.install(cls.node.config_dir)
        cls.write_peers()
        with open(cls.node.path("peers-side.json"), "w") as f:
            json.dump({"peers": {OTHER_ID: peer_entry(OTHER, REVOKED_IP, verified=REVOKED_IP)}, "revoked": []}, f)
        # The sender of a clip or a removal is left out of the pass-on, so
        # nothing reaches the network: the daemon counts each hand-off.
        cls.daemon = Daemon(cls.node, ["-p", str(PORT)], env={"QUILLFERN_TRACE_PEER_HANDOFF": "1",
                                                                 "QUILLFERN_TRACE_SELF_UPDATE": "1"})
        cls.daemon.ready(PORT)

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        for h in (cls.trusted, cls.stranger, cls.revoked):
            h.close()
        subprocess.run(["ip", "link", "del", "qfbr0"], check=False)
        cls.node.cleanup()
        KEYS.close()

    @classmethod
    def write_peers(cls, mesh="default", extra=None):
        # The revoked peer's entry still pins its key: the revocation is what refuses it.
        peers = {TRUSTED_ID: peer_entry(TRUSTED, TRUSTED_IP, verified=TRUSTED_IP),
                 REVOKED_ID: peer_entry(REVOKED, REVOKED_IP, verified=REVOKED_IP)}
        peers.update(extra or {})
        with open(cls.node.path(f"peers-{mesh}.json"), "w") as f:
            json.dump({"peers": peers, "revoked": [REVOKED_ID]}, f)

    def key(self, mesh="default"):
        with open(self.node.path("vault", f"vault-{mesh}.key"), "rb") as f:
            return f.read()

    def opened(self, clip):
        """A clip of a SyncClips answer opened: its payload, or the magic of a
        placeholder (a large clip sent to a desktop, or held here as one)."""
        sealed = clip.preview_ciphertext + clip.auth_tag
        if remote_placeholder.opens(self.key(), clip.metadata.nonce, sealed):
            return remote_placeholder.MAGIC
        return ChaCha20Poly1305(self.key()).decrypt(clip.metadata.nonce, sealed, None)

    def copy(self, data, *args):
        r = self.node.run("copy", *args, input=data)
        self.assertEqual(r.returncode, 0, r.stderr)

    def history(self):
        r = self.node.run("history", "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        return json.loads(r.stdout)

    def md(self, node_id=TRUSTED_ID, **extra):
        m = [("x-quillfern-node-id", node_id), ("x-quillfern-platform", "linux-x64"),
             ("x-quillfern-version", "0.13.0")]
        m += [(k.replace("_", "-"), v) for k, v in extra.items()]
        return m

    # Trust: who is served at all, by the key a caller proves.
    def test_refused_callers(self):
        loopback = f"127.0.0.1:{PORT}"
        cases = [
            ("stranger with a key nobody pinned", self.stranger, STRANGER, self.md(STRANGER_ID), TARGET),
            ("stranger's key naming the trusted id", self.stranger, STRANGER, self.md(), TARGET),
            ("revoked peer with its pinned key", self.revoked, REVOKED, self.md(REVOKED_ID), TARGET),
            ("a key pinned for another id naming the trusted id", self.trusted, OTHER, self.md(), TARGET),
            ("the trusted key naming another pinned id", self.trusted, TRUSTED, self.md(OTHER_ID), TARGET),
            ("the trusted key naming no id", self.trusted, TRUSTED, [], TARGET),
            ("the trusted id on plain HTTP/2", self.trusted, None, self.md(), TARGET),
            ("another local user without id", "qftest", LOCAL_USER, [], loopback),
            ("another local user naming the trusted id", "qftest", LOCAL_USER, self.md(), loopback),
            ("this user on plain HTTP/2", None, None, [], loopback),
        ]
        for what, via, ident, md, target in cases:
            with self.subTest(what):
                code, details, _, _ = call("SyncClips", pb.SyncRequest(mesh="default"), md, via=via, target=target,
                                           ident=ident)
                self.assertEqual((code, details), UNTRUSTED)
                code, details, _, _ = call("PullPayload", pb.PayloadRequest(clip_id="x"), md, via=via,
                                           stream=True, target=target, ident=ident)
                self.assertEqual((code, details), UNTRUSTED)
        # No certificate over TLS: no handshake, so no call at all.
        code, _, _, answers = call("SyncClips", pb.SyncRequest(mesh="default"), self.md(), via=self.trusted,
                                   ident=NO_CERT)
        self.assertEqual((code, answers), (14, []))

    def test_own_user_on_loopback_and_the_pinned_key_from_anywhere_are_served(self):
        code, details, _, _ = call("SyncClips", pb.SyncRequest(mesh="default"), [], target=f"127.0.0.1:{PORT}",
                                   ident=NODE)
        self.assertEqual((code, details), (0, ""))
        # The key, not the address: the trusted peer's key from the stranger's address.
        code, details, _, _ = call("SyncClips", pb.SyncRequest(mesh="default"), self.md(), via=self.stranger)
        self.assertEqual((code, details), (0, ""))

    # SyncClips for the trusted peer.
    def test_sync_lists_clips_newest_first_that_open(self):
        self.copy(b"first sync clip")
        self.copy(b"second sync clip")
        code, details, md, answers = call("SyncClips", pb.SyncRequest(mesh="default"), self.md(), via=self.trusted)
        self.assertEqual((code, details), (0, ""))
        self.assertEqual(md["x-quillfern-platform"], "linux-x64")
        self.assertEqual(md["x-quillfern-version"], "0.13.0")
        resp = parse(pb.SyncResponse, answers[0])
        texts = [self.opened(c) for c in resp.clips]
        self.assertLess(texts.index(b"second sync clip"), texts.index(b"first sync clip"))
        prefixes = md["x-quillfern-have-prefixes"].split(",")
        self.assertEqual(prefixes[:len(resp.clips)], [c.metadata.clip_id[:8].lower() for c in resp.clips])
        self.assertIn(TRUSTED_ID, [p.peer_id for p in resp.peers])
        # What the caller says it holds goes as metadata only, now and in a
        # later call without the header.
        held = resp.clips[0].metadata.clip_id
        for extra in ({"x_quillfern_have_prefixes": held[:8]}, {}):
            _, _, _, answers = call("SyncClips", pb.SyncRequest(mesh="default"), self.md(**extra), via=self.trusted)
            again = {c.metadata.clip_id: c for c in parse(pb.SyncResponse, answers[0]).clips}
            self.assertEqual(again[held].preview_ciphertext, b"")
            self.assertNotEqual(again[resp.clips[1].metadata.clip_id].preview_ciphertext, b"")
        call("SyncClips", pb.SyncRequest(mesh="default"), self.md(x_quillfern_force_sync="1"), via=self.trusted)

    def test_large_binary_clip_goes_as_placeholder_to_desktops_whole_to_phones(self):
        data = b"\x89PNG\r\n\x1a\n" + os.urandom(200 * 1024)
        self.copy(data)
        newest = self.history()[0]
        cid = newest["id"] if "id" in newest else newest["clip_id"]
        aead = ChaCha20Poly1305(self.key())
        for platform, whole in (("linux-x64", False), ("ANDROID", True)):
            md = [("x-quillfern-node-id", TRUSTED_ID), ("x-quillfern-platform", platform),
                  ("x-quillfern-force-sync", "true")]
            code, _, _, answers = call("SyncClips", pb.SyncRequest(mesh="default"), md, via=self.trusted)
            self.assertEqual(code, 0)
            clip = {c.metadata.clip_id: c for c in parse(pb.SyncResponse, answers[0]).clips}[cid]
            self.assertEqual(clip.metadata.payload_size_bytes, len(data))
            sealed = clip.preview_ciphertext + clip.auth_tag
            if whole:
                self.assertEqual(aead.decrypt(clip.metadata.nonce, sealed, None), data)
                continue
            # Under its own key: the mesh key seals the clip's blob with this nonce.
            self.assertTrue(remote_placeholder.opens(self.key(), clip.metadata.nonce, sealed))
            with self.assertRaises(InvalidTag):
                aead.decrypt(clip.metadata.nonce, sealed, None)

    # PullPayload.
    def pull(self, clip_id, md=None, via=None, take=None, offset=0, ident=TRUSTED):
        code, details, _, answers = call("PullPayload", pb.PayloadRequest(clip_id=clip_id, chunk_offset=offset),
                                         md if md is not None else self.md(), via=via or self.trusted, stream=True,
                                         take=take, ident=ident)
        return code, details, [parse(pb.PayloadChunk, a) for a in answers]

    def test_pull_of_a_clip_comes_as_its_stored_envelope_in_chunks(self):
        self.copy(b"p" * (200 * 1024))
        entry = self.history()[0]
        cid = entry.get("id") or entry.get("clip_id")
        with open(self.node.path("vault", "blobs", cid + ".bin"), "rb") as f:
            blob = f.read()
        code, details, chunks = self.pull(cid + "@default")
        self.assertEqual((code, details), (0, ""))
        n = len(blob) + 20
        self.assertEqual(len(chunks), -(-n // 65536))
        self.assertEqual([c.chunk_index for c in chunks], list(range(len(chunks))))
        self.assertTrue(all(c.total_chunks == len(chunks) and c.clip_id == cid for c in chunks))
        joined = b"".join(c.chunk_ciphertext for c in chunks)
        self.assertEqual(joined[:8], b"QFPULL01")
        self.assertEqual(ChaCha20Poly1305(self.key()).decrypt(joined[8:20], joined[20:], None), b"p" * (200 * 1024))
        self.assertEqual(joined[20:], blob)
        # The manifest of an ordinary clip is the synthetic one, sealed.
        _, _, chunks = self.pull(cid + ":manifest")
        env = b"".join(c.chunk_ciphertext for c in chunks)
        plain = ChaCha20Poly1305(self.key()).decrypt(env[8:20], env[20:], None)
        self.assertEqual(plain, f"QFMETA1\n{200 * 1024}\n{200 * 1024}\t__blob__\t__blob__\n".encode())
        # A caller that goes away after one chunk leaves a daemon that serves on.
        code, _, chunks = self.pull(cid, take=1)
        self.assertEqual((code, len(chunks)), (0, 1))
        code, _, chunks = self.pull(cid)
        self.assertEqual(code, 0)
        for bad in (cid + ":chunk:1:0:10", "no-such-clip", cid + ":chunk:x:0:1"):
            with self.subTest(bad):
                self.assertEqual(self.pull(bad)[:2], (5, "Clip not found in vault"))

    def daemon_status(self, field):
        with open(f"/proc/{self.daemon.proc.pid}/status") as f:
            return next(int(line.split()[1]) * 1024 for line in f if line.startswith(field))

    def test_pull_is_read_from_the_blob_as_the_caller_takes_it(self):
        size = 16 << 20
        self.copy(os.urandom(size))
        cid = self.history()[0]["clip_id"]
        self.addCleanup(self.node.run, "delete", cid)  # the other tests' answers stay small
        blob_path = os.path.realpath(self.node.path("vault", "blobs", cid + ".bin"))
        fd_dir = f"/proc/{self.daemon.proc.pid}/fd"

        def blob_open():
            names = []
            for fd in os.listdir(fd_dir):
                try:
                    names.append(os.readlink(os.path.join(fd_dir, fd)))
                except OSError:
                    pass
            return blob_path in names

        # A caller gone after one chunk of many: the stream and its file go.
        code, _, chunks = self.pull(cid, take=1)
        self.assertEqual((code, len(chunks), chunks[0].total_chunks), (0, 1, -(-(size + 36) // 65536)))
        wait_for(lambda: not blob_open(), what="the dropped stream's blob closed")
        # A whole pull never holds the clip: the daemon's peak stays far below its size.
        with open(f"/proc/{self.daemon.proc.pid}/clear_refs", "w") as f:
            f.write("5")
        before = self.daemon_status("VmRSS:")
        code, _, chunks = self.pull(cid)
        peak = self.daemon_status("VmHWM:")
        self.assertEqual(code, 0)
        with open(blob_path, "rb") as f:
            blob = f.read()
        joined = b"".join(c.chunk_ciphertext for c in chunks)
        self.assertEqual((joined[:8], joined[20:]), (b"QFPULL01", blob))
        self.assertLess(peak - before, size // 2)

    def test_pull_of_binary_range(self):
        code, _, chunks = self.pull("__binary__:quillfern:chunk:5:10")
        self.assertEqual(code, 0)
        with open(qfenv.QF_BINARY, "rb") as f:
            exe = f.read()
        self.assertEqual(b"".join(c.chunk_ciphertext for c in chunks), exe[5:15])
        # The whole binary from an offset, read from the file as it goes.
        code, _, chunks = self.pull("__binary__:quillfern", offset=len(exe) - 100000)
        self.assertEqual((code, [c.total_chunks for c in chunks]), (0, [2, 2]))
        self.assertEqual(b"".join(c.chunk_ciphertext for c in chunks), exe[-100000:])
        code, _, chunks = self.pull("__binary__:quillfern", offset=len(exe) + 5)
        self.assertEqual((code, len(chunks), chunks[0].chunk_ciphertext, chunks[0].total_chunks), (0, 1, b"", 1))

    def test_http_pulls_of_manifests_and_ranges_are_answered_by_the_front_end(self):
        data = os.urandom(300 * 1024)
        self.copy(data)
        cid = self.history()[0]["clip_id"]

        def get(host, path, ident=TRUSTED):
            url = [f"http://10.77.0.1:{PORT}{path}"] if ident is None else [*KEYS.curl_tls(ident),
                                                                            f"https://{NODE_ID}:{PORT}{path}"]
            r = subprocess.run(host.prefix + ["curl", "-s", "-o", "-", "-w", "\n%{http_code}", *url],
                               capture_output=True, timeout=30)
            body, _, status = r.stdout.rpartition(b"\n")
            return status.decode(), body

        def opened(env):
            self.assertEqual(env[:8], b"QFPULL01")
            return ChaCha20Poly1305(self.key()).decrypt(env[8:20], env[20:], None)

        status, env = get(self.trusted, f"/api/mesh/pull-manifest/{cid}?mesh=default")
        self.assertEqual(status, "200")
        self.assertEqual(opened(env), f"QFMETA1\n{len(data)}\n{len(data)}\t__blob__\t__blob__\n".encode())
        # Ranges across chunk boundaries and to the end, the same bytes as PullPayload's.
        for off, length in ((10, 100), (65000, 140000), (len(data) - 7, 4096)):
            with self.subTest(off=off, length=length):
                status, env = get(self.trusted, f"/api/mesh/pull-chunk/{cid}?mesh=default&file=0&offset={off}"
                                                f"&length={length}")
                self.assertEqual(status, "200")
                self.assertEqual(opened(env), data[off:off + length])
                _, _, chunks = self.pull(f"{cid}:chunk:0:{off}:{length}")
                self.assertEqual(len(b"".join(c.chunk_ciphertext for c in chunks)), len(env))
        # A caller whose key nobody pinned, and any plain request, is refused
        # before anything is looked up.
        for host, ident in ((self.stranger, STRANGER), (self.revoked, REVOKED), (self.trusted, None)):
            with self.subTest(refused=ident.node_id if ident else "plain"):
                self.assertEqual(get(host, f"/api/mesh/pull-manifest/{cid}?mesh=default", ident), ("403", b""))
        # What PullPayload refuses, or a request that does not parse, goes on to the web engine
        # (none here: 502), never a 200.
        for path in ("/api/mesh/pull-manifest/no-such-clip", f"/api/mesh/pull-chunk/{cid}?file=0&offset=0",
                     f"/api/mesh/pull-manifest/{cid}%2", "/api/mesh/pull-manifest/__binary__%3Aquillfern"):
            with self.subTest(path=path):
                self.assertEqual(get(self.trusted, path)[0], "502")

    # AnnounceClip.
    def announcement(self, text, key=None, clip_id=None, origin=TRUSTED_ID):
        nonce = os.urandom(12)
        sealed = ChaCha20Poly1305(key or self.key()).encrypt(nonce, text, None)
        meta = pb.ClipMetadata(clip_id=clip_id or str(uuid.uuid4()), origin_node_id=origin,
                               timestamp_ms=int(time.time() * 1000), mime_types=["text/plain"],
                               payload_size_bytes=len(text), nonce=nonce, ttl_seconds=86400)
        return pb.ClipAnnouncement(metadata=meta, preview_ciphertext=sealed[:-16], auth_tag=sealed[-16:])

    def announce(self, msg, via=None, md=None, ident=TRUSTED):
        code, details, _, answers = call("AnnounceClip", msg, md if md is not None else self.md(),
                                         via=via or self.trusted, ident=ident)
        return code, details, (parse(pb.ClipAck, answers[0]) if answers else None)

    def peers_bytes(self):
        with open(self.node.path("peers-default.json"), "rb") as f:
            return f.read()

    def test_announce_refusals(self):
        # A caller that no peers file trusts is refused on its headers, before
        # its body is read, whatever the body holds.
        for msg in (pb.ClipAnnouncement(preview_ciphertext=b"x"),
                    self.announcement(b"from a stranger", origin=STRANGER_ID)):
            code, details, _ = self.announce(msg, via=self.stranger, md=self.md(STRANGER_ID), ident=STRANGER)
            self.assertEqual((code, details), UNTRUSTED)
        # A known caller gets the handler's answers: its clip's mesh decides.
        code, details, _ = self.announce(pb.ClipAnnouncement(preview_ciphertext=b"x"))
        self.assertEqual((code, details), (3, "Missing clip metadata"))
        code, _, a = self.announce(self.announcement(b"into another mesh", origin=f"{TRUSTED_ID}@elsewhere"))
        self.assertEqual((code, a.accepted, a.rejection_reason),
                         (0, False, f"Peer '{TRUSTED_ID}' is not trusted on mesh 'elsewhere'"))

        before = self.peers_bytes()
        msg = self.announcement(b"sealed with another key", key=os.urandom(32))
        cid = msg.metadata.clip_id
        code, _, a = self.announce(msg, md=self.md(x_quillfern_endpoint="10.77.0.9:7000"))
        self.assertEqual((code, a.accepted, a.rejection_reason),
                         (0, False, f"Clip {cid} does not open under this mesh's key; not stored"))
        self.assertNotIn(cid, [c["clip_id"] for c in self.history()])
        self.assertEqual(self.peers_bytes(), before)

        self.copy(b"soon deleted")
        gone = self.history()[0]["clip_id"]
        self.assertEqual(self.node.run("delete", gone).returncode, 0)
        code, _, a = self.announce(self.announcement(b"soon deleted", clip_id=gone))
        self.assertEqual((code, a.accepted, a.rejection_reason), (0, False, "Clip has been deleted (tombstoned)"))

    def test_clip_text_and_names_travel_sealed(self):
        secret = "after-revoke-secret-7391"
        self.copy(secret.encode())
        stored = self.history()[0]
        self.assertIn("x-qf-plain-b64:" + base64.b64encode(secret.encode()).decode(), stored["mime_types"])
        # SyncClips: the text's marker goes sealed, whole or metadata only.
        for extra in ({"x_quillfern_force_sync": "1"}, {"x_quillfern_have_prefixes": stored["clip_id"][:8]}):
            _, _, _, answers = call("SyncClips", pb.SyncRequest(mesh="default"), self.md(**extra), via=self.trusted)
            for needle in (secret.encode(), base64.b64encode(secret.encode())):
                self.assertNotIn(needle, answers[0])
            clip = {c.metadata.clip_id: c for c in parse(pb.SyncResponse, answers[0]).clips}[stored["clip_id"]]
            wire = list(clip.metadata.mime_types)
            self.assertEqual(wire[0], "text/plain")
            self.assertTrue(wire[1].startswith("x-qf-sealed:"), wire)
            self.assertEqual(sealed_markers.open_list(wire, stored["clip_id"], self.key()), stored["mime_types"])
        call("SyncClips", pb.SyncRequest(mesh="default"), self.md(x_quillfern_force_sync="1"), via=self.trusted)

        # AnnounceClip: what a peer sealed is stored in its place and order.
        held = ["text/html", "x-qf-source:Mail", "text/plain", "x-qf-plain-b64:" + base64.b64encode(b"hi").decode()]
        msg = self.announcement(b"<b>hi</b>")
        cid = msg.metadata.clip_id
        del msg.metadata.mime_types[:]
        msg.metadata.mime_types.extend(sealed_markers.seal(held, cid, self.key()))
        code, _, a = self.announce(msg)
        self.assertEqual((code, a.accepted), (0, True))
        listed = {c["clip_id"]: c for c in self.history()}[cid]
        self.assertEqual(listed["mime_types"], held)
        self.assertEqual(listed["preview"], "hi")
        # A sealed entry that does not open refuses the clip.
        for what, wire, clip_id in (
                ("another key", sealed_markers.seal(held, "x", os.urandom(32)), "x"),
                ("another clip's entry", sealed_markers.seal(held, "y", self.key()), "z"),
                ("out of place", sealed_markers.seal(held, "w", self.key(), plaintext=b"\x01" + struct.pack(
                    ">II", 3, 14) + b"x-qf-source:Mx"), "w")):
            bad = self.announcement(b"<b>no</b>", clip_id=str(uuid.uuid4()))
            del bad.metadata.mime_types[:]
            bad.metadata.mime_types.extend(sealed_markers.seal(held, bad.metadata.clip_id, self.key()))
            bad.metadata.mime_types[1] = wire[1]
            if what != "another clip's entry":
                bad.metadata.clip_id = clip_id
            code, details, _ = self.announce(bad)
            self.assertEqual(code, 13, what)
            self.assertTrue(details.startswith("Vault save error: Sealed markers refused: "), details)
            self.assertNotIn(bad.metadata.clip_id, [c["clip_id"] for c in self.history()])

    def test_announce_stores_ingests_and_is_remembered(self):
        fan_outs = self.daemon.stderr().count("quillfern: fan-out ")
        msg = self.announcement(b"from the trusted peer")
        cid = msg.metadata.clip_id
        code, _, a = self.announce(msg)
        self.assertEqual((code, a.accepted, a.rejection_reason, a.clip_id), (0, True, "", cid))
        listed = {c["clip_id"]: c for c in self.history()}
        self.assertEqual(listed[cid]["origin_peer_id"], TRUSTED_ID)
        wait_for(lambda: self.daemon.stderr().count("quillfern: fan-out ") == fan_outs + 1, what="one fan-out")
        # Announced again: known, no second intake.
        self.assertTrue(self.announce(msg)[2].accepted)
        time.sleep(0.3)
        self.assertEqual(self.daemon.stderr().count("quillfern: fan-out "), fan_outs + 1)
        # The clips a peer announced go back to it as metadata only.
        _, _, _, answers = call("SyncClips", pb.SyncRequest(mesh="default"), self.md(), via=self.trusted)
        clips = {c.metadata.clip_id: c for c in parse(pb.SyncResponse, answers[0]).clips}
        self.assertEqual(clips[cid].preview_ciphertext, b"")
        call("SyncClips", pb.SyncRequest(mesh="default"), self.md(x_quillfern_force_sync="1"), via=self.trusted)

    def test_update_control_id_needs_the_pinned_key(self):
        before = self.daemon.stderr().count("self-update request")
        peers = self.peers_bytes()
        ctl = pb.ClipAnnouncement(metadata=pb.ClipMetadata(clip_id="__control__:update", origin_node_id=TRUSTED_ID))
        # A stranger naming the trusted id (as after a spoofed discovery
        # reply), with its own key or none: refused on its headers.
        for ident in (STRANGER, None):
            with self.subTest(ident=ident and ident.node_id):
                self.assertEqual(self.announce(ctl, via=self.stranger, ident=ident), (*UNTRUSTED, None))
        self.assertEqual(self.peers_bytes(), peers)
        # The trusted peer's key is the authority, from whatever address.
        code, _, a = self.announce(ctl, via=self.stranger)
        self.assertEqual((code, a.accepted), (0, True))
        wait_for(lambda: self.daemon.stderr().count("self-update request") == before + 1, what="one update")

    # RevokeClip and its control ids.
    def revoke(self, clip_id, via=None, origin=TRUSTED_ID, ident=TRUSTED):
        code, details, _, answers = call("RevokeClip", pb.ClipRevocation(clip_id=clip_id, origin_node_id=origin,
                                                                          revoked_at_ms=1), self.md(origin),
                                         via=via or self.trusted, ident=ident)
        return code, details, (parse(pb.RevocationAck, answers[0]).purged if answers else None)

    def work_mesh(self):
        if not os.path.exists(self.node.path("peers-work.json")):
            r = self.node.run("mesh", "create", "work")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.write_peers("work")

    def vault_files(self):
        out = {}
        for root, _, files in os.walk(self.node.config_dir):
            for f in files:
                if f.endswith(".lock"):
                    continue
                with open(os.path.join(root, f), "rb") as fh:
                    out[os.path.relpath(os.path.join(root, f), self.node.config_dir)] = fh.read()
        return out

    def test_remote_delete_takes_the_exact_id(self):
        self.work_mesh()
        r = self.node.run("--mesh", "work", "copy", "delete me remotely")
        self.assertEqual(r.returncode, 0, r.stderr)
        cid = json.loads(self.node.run("--mesh", "work", "history", "--json").stdout)[0]["clip_id"]
        notices = self.daemon.stderr().count("peer update notice")
        for ref in ("1", cid[:8], "+1"):
            with self.subTest(ref):
                self.assertEqual(self.revoke(ref + "@work"), (0, "", False))
        self.assertEqual(self.revoke(cid.upper() + "@work"), (0, "", True))
        with open(self.node.path("vault", "index-work.json")) as f:
            index = json.load(f)
        self.assertIn(cid, json.dumps(index.get("tombstones", index)))
        self.assertNotIn(cid, [c["clip_id"] for c in json.loads(
            self.node.run("--mesh", "work", "history", "--json").stdout)])
        wait_for(lambda: self.daemon.stderr().count("peer update notice") == notices + 1, what="one follow-up")

    def test_forger_at_the_peers_address_gets_no_control_request_through(self):
        self.work_mesh()
        self.node.run("--mesh", "work", "copy", "kept whatever the spoofer asks")
        # A discovery reply moved the trusted peer's host to the spoofer.
        with open(self.node.path("peers-work.json")) as f:
            peers = json.load(f)
        peers["peers"][TRUSTED_ID]["host"] = STRANGER_IP
        with open(self.node.path("peers-work.json"), "w") as f:
            json.dump(peers, f)
        cid = json.loads(self.node.run("--mesh", "work", "history", "--json").stdout)[0]["clip_id"]
        before = self.vault_files()
        updates = self.daemon.stderr().count("self-update request")
        for ask in ("__control__:rekey:" + "ab" * 32 + "@work", f"__control__:unpair:{TRUSTED_ID}@work",
                    "__control__:update", cid + "@work"):
            for ident in (STRANGER, None):
                with self.subTest(ask, ident=ident and ident.node_id):
                    self.assertEqual(self.revoke(ask, via=self.stranger, ident=ident), (*UNTRUSTED, None))
        self.assertEqual(self.vault_files(), before)
        self.assertEqual(self.daemon.stderr().count("self-update request"), updates)
        self.write_peers("work")

    def test_rekey_and_unpair_by_the_pinned_key(self):
        self.work_mesh()
        for i in range(3):
            self.node.run("--mesh", "work", "copy", f"rekeyed clip {i}")
        _, _, _, answers = call("SyncClips", pb.SyncRequest(mesh="work"), self.md(x_quillfern_force_sync="1"),
                                via=self.trusted)
        old_nonces = {c.metadata.clip_id: c.metadata.nonce for c in parse(pb.SyncResponse, answers[0]).clips}
        new_key = os.urandom(32)
        self.assertEqual(self.revoke("__control__:rekey:" + new_key.hex() + "@WORK"), (0, "", True))
        self.assertEqual(self.key("work"), new_key)
        aead = ChaCha20Poly1305(new_key)
        _, _, _, answers = call("SyncClips", pb.SyncRequest(mesh="work"), self.md(x_quillfern_force_sync="1"),
                                via=self.trusted)
        clips = parse(pb.SyncResponse, answers[0]).clips
        self.assertGreaterEqual(len(clips), 3)
        for c in clips:
            self.assertNotEqual(c.metadata.nonce, old_nonces[c.metadata.clip_id])
            aead.decrypt(c.metadata.nonce, c.preview_ciphertext + c.auth_tag, None)
        self.assertFalse([f for f in os.listdir(self.node.path("vault", "blobs")) if ".rot." in f])
        # Unpair: "1" is no peer; the exact id revokes, asked from any address.
        self.assertEqual(self.revoke("__control__:unpair:1@work"), (0, "", False))
        self.assertEqual(self.revoke(f"__control__:unpair:{TRUSTED_ID}@work", via=self.stranger), (0, "", True))
        with open(self.node.path("peers-work.json")) as f:
            peers = json.load(f)
        self.assertNotIn(TRUSTED_ID, peers["peers"])
        self.assertIn(TRUSTED_ID, peers["revoked"])
        os.unlink(self.node.path("peers-work.json"))
        self.write_peers("work")

    # Pairing.
    def live_pin(self, mesh, pin="482913"):
        with open(self.node.path("pairing.json"), "w") as f:
            json.dump({"pin": pin, "mesh": mesh, "created_at_ms": int(time.time() * 1000), "failed_attempts": 0}, f)
        return int(pin)

    def initiate(self, candidate_id, password, friendly="QuillFern linux (x)", via=None, **fields):
        """InitiatePairing with a share of `password`: (answer, scalar, share)."""
        scalar = cpace.random_scalar()
        share = cpace.share(password, scalar)
        req = pb.PairingRequest(candidate_node_id=candidate_id, friendly_name=friendly, cpace_share=share,
                                platform="linux-x64", version="0.13.0", **fields)
        code, _, _, answers = call("InitiatePairing", req, [], via=via or self.stranger, ident=None)
        self.assertEqual(code, 0)
        return parse(pb.PairingResponse, answers[0]), scalar, share, req

    def keys_for(self, resp, scalar, share, req):
        return cpace.session_keys(scalar, share, resp.cpace_share, req.candidate_node_id, resp.host_node_id,
                                  resp.session_token, share, req.friendly_name, resp.cpace_share,
                                  resp.host_friendly_name)

    def confirm(self, token, tag, via=None, sealed_fingerprint=b""):
        code, _, _, answers = call("ConfirmPairing", pb.PairingConfirmation(
            session_token=token, cpace_tag=tag, sealed_fingerprint=sealed_fingerprint), [], via=via or self.stranger,
            ident=None)
        self.assertEqual(code, 0)
        return parse(pb.PairingAck, answers[0])

    def test_pairing_tags_are_counted_once_each(self):
        self.work_mesh()
        pin = self.live_pin("work")
        before = self.vault_files()
        # A first step checks nothing and writes nothing; one without a
        # share, or from a candidate with this host's id, is refused.
        starts = [self.initiate("desk-dan-finch", "%06d" % ((pin + i) % 1000000)) for i in range(1, 21)]
        self.assertTrue(all(r.accepted and len(r.cpace_share) == 32 for r, *_ in starts))
        host_id = starts[0][0].host_node_id
        no_share = call("InitiatePairing", pb.PairingRequest(candidate_node_id="x", pin_challenge=pin), [],
                        via=self.stranger, ident=None)[3][0]
        self.assertEqual(parse(pb.PairingResponse, no_share).host_friendly_name,
                         "Pairing request carries no key share")
        twin, *_ = self.initiate(host_id, str(pin))
        self.assertFalse(twin.accepted)
        self.assertEqual(twin.host_friendly_name, f"Candidate has this device's own node id '{host_id}'")
        self.assertEqual(self.vault_files(), before)
        self.assertEqual(self.confirm("session-" + "0" * 32, b"x" * 32).error_message,
                         "Pairing session expired or unknown")
        # Twenty wrong tags at once: each is counted, two mismatches and the
        # one that used up the PIN; the others find no PIN left.
        tags = [(r.session_token, self.keys_for(r, *rest)[1]) for r, *rest in starts]
        with concurrent.futures.ThreadPoolExecutor(20) as pool:
            acks = list(pool.map(lambda t: self.confirm(*t), tags))
        texts = sorted(a.error_message for a in acks)
        self.assertFalse(any(a.success or a.sealed_mesh_key or a.cpace_tag for a in acks))
        self.assertEqual(texts.count("PIN mismatch"), 2, texts)
        self.assertEqual(texts.count("Too many failed attempts; PIN invalidated"), 1, texts)
        self.assertEqual(texts.count("Pairing PIN expired or inactive"), 17, texts)
        self.assertFalse(os.path.exists(self.node.path("pairing.json")))

    def test_pairing_answers_the_pins_mesh(self):
        self.work_mesh()
        pin = self.live_pin("work")
        cert = "-----candidate certificate-----"
        resp, scalar, share, req = self.initiate(
            "desk-eve-lark", str(pin), "QuillFern desk (x)|meshexplicit=1|mesh=default|port=6001",
            certificate_der=cert)
        self.assertTrue(resp.accepted)
        self.assertRegex(resp.session_token, "^session-[0-9a-f]{32}$")
        with open(self.node.path("peers-work.json")) as f:
            self.assertNotIn("desk-eve-lark", json.load(f)["peers"], "recorded before the tag")
        _, tag, host_tag, seal_key = self.keys_for(resp, scalar, share, req)
        # What is pinned is the fingerprint sealed under the session key, never
        # a certificate sent in clear.
        fingerprint = "sha256:" + hashlib.sha256(b"the candidate's certificate").hexdigest()
        ack = self.confirm(resp.session_token, tag,
                           sealed_fingerprint=cpace.seal_fingerprint(seal_key, "candidate", fingerprint))
        self.assertEqual((ack.success, ack.assigned_mesh_id, ack.cpace_tag), (True, "mesh:work", host_tag))
        self.assertEqual(cpace.open_mesh_key(seal_key, ack.sealed_mesh_key, "work"), self.key("work"))
        with open(self.node.path("certs", "tls-cert.pem")) as f:
            self.assertEqual(cpace.open_fingerprint(seal_key, "host", ack.sealed_fingerprint),
                             cpace.pem_fingerprint(f.read()))
        key_hex = self.key("work").hex()
        for text in (resp.certificate_der, resp.session_token, resp.host_friendly_name, ack.assigned_mesh_id):
            self.assertNotIn(key_hex, text)
        with open(self.node.path("peers-work.json")) as f:
            e = json.load(f)["peers"]["desk-eve-lark"]
        self.assertEqual((e["is_trusted"], e["host"], e["port"], e["verified_host"]), (True, STRANGER_IP, 6001,
                                                                                         STRANGER_IP))
        self.assertEqual(e["cert_fingerprint"], fingerprint)
        # The PIN stays live for further candidates; a session is used once.
        with open(self.node.path("pairing.json")) as f:
            self.assertEqual(json.load(f)["failed_attempts"], 0)
        self.assertEqual(self.confirm(resp.session_token, tag).error_message, "Pairing session expired or unknown")
        os.unlink(self.node.path("pairing.json"))
        self.write_peers("work")

    def test_http_update_trigger_needs_the_pinned_key(self):
        self.work_mesh()
        with open(self.node.path("peers-work.json")) as f:
            peers = json.load(f)
        peers["peers"][TRUSTED_ID]["host"] = STRANGER_IP  # moved by a spoofed discovery reply
        with open(self.node.path("peers-work.json"), "w") as f:
            json.dump(peers, f)
        before = self.daemon.stderr().count("self-update request")

        def post(host, ident):
            url = [f"http://10.77.0.1:{PORT}/api/mesh/update"] if ident is None else [
                *KEYS.curl_tls(ident), f"https://{NODE_ID}:{PORT}/api/mesh/update"]
            r = subprocess.run(host.prefix + ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST",
                                              "--data", "{}", *url], capture_output=True, timeout=30)
            return r.stdout.decode()

        # Over TLS a key nobody pinned is refused before anything else; on
        # plain HTTP only this node's own user on loopback may ask, so a
        # peer there gets the not-found answer, wherever it is.
        for host, ident, status in ((self.stranger, STRANGER, "403"), (self.revoked, REVOKED, "403"),
                                    (self.stranger, None, "404"), (self.trusted, None, "404")):
            with self.subTest(host=host.ip, ident=ident and ident.node_id):
                self.assertEqual(post(host, ident), status)
        self.assertEqual(post(self.trusted, TRUSTED), "200")
        wait_for(lambda: self.daemon.stderr().count("self-update request") == before + 1, what="one update")
        self.write_peers("work")

if __name__ == "__main__":
    unittest.main()
