"""Mesh trust as an attacker on the same LAN meets it: real daemons in named
namespaces on a private bridge, python3-grpcio callers (over TLS with a
certificate of their own, or plain) and stand-ins for peers
(tests/e2e/lib/sync_peer.py, forger.py). Every peer is its key: entries pin
the certificate pairing exchanged, and an address grants nothing.

- A spoofed node record moves a trusted peer's `host` to the attacker: pushes
  and `revoke`'s controls go there, and the attacker's listener sees a TLS
  handshake fail and nothing else; the pinned peer still gets the new key.
  A record naming another entry's address and port moves nothing and costs
  no entry.
- A pinned peer's controls (a delete, a rekey) are served from any address;
  a host at a pinned peer's address without its key gets status 7 for every
  call and changes nothing.
- What peers send is stored only under the mesh's current key, never under a
  reserved id or the id of another mesh's clip; a local delete of a stored
  reserved id sends nothing; a refused request writes no peers file.

Namespaces "<prefix>-<n>" (the prefix names this run) on 10.79.22.0/24: A
(.2) and B (.3) run daemons on 7302, X (.4) is the attacker, W (.5) a peer
trusted only in "work".
"""
import contextlib
import hashlib
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import forged_mdns  # noqa: E402
import qfenv  # noqa: E402
from tls_identity import Identity  # noqa: E402

from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305  # noqa: E402

BIN = qfenv.QF_BINARY
HERE = os.path.dirname(os.path.abspath(__file__))
LIB = os.path.join(HERE, "lib")
SRC = os.environ.get("QF_SOURCE_DIR", os.path.dirname(os.path.dirname(HERE)))
PREFIX, NET = f"qt{os.getpid() % 100000}", "10.79.22"
NODES = {"a": 2, "b": 3, "x": 4, "w": 5}
IP = {n: f"{NET}.{o}" for n, o in NODES.items()}
PORT = 7302
ATTACKER_PORT = 6000
SVC = "/quillfern.v1.ClipboardMesh/"
A_ID, B_ID, ONYX_ID, PHONE_ID, WORK_ID = ("laptop-ann-otter", "desk-bob-heron", "vm-user-onyx", "phone-kim-vole",
                                          "tab-work-lynx")
DEFAULT_TAG = hashlib.sha256(b"default").hexdigest()[:12]
# Every device's key, made up front so that each side's pin is known.
ID = {i: Identity(i) for i in (A_ID, B_ID, ONYX_ID, PHONE_ID, WORK_ID, "vm-linux-onyx")}


PB_DIR, pb = qfenv.compile_proto(SRC)


def netns(name):
    return ["ip", "netns", "exec", f"{PREFIX}-{name}"]


def entry(pid, host, verified=True, platform="linux-x64", port=PORT):
    e = {"peer_id": pid, "host": host, "port": port, "cert_fingerprint": ID[pid].fingerprint, "is_trusted": True,
         "paired_at_ms": 1700000000000, "platform": platform, "version": "0.13.0"}
    if verified:
        e["verified_host"], e["verified_port"] = host, port
    return e


class Device:
    """One node in its namespace, its files written as pairing would."""

    def __init__(self, name, node_id, keys, peers):
        self.name, self.ns, self.node_id = name, f"{PREFIX}-{name}", node_id
        self.node = qfenv.Node(f"trust-{name}")
        self.node.env["QUILLFERN_TRACE_SELF_UPDATE"] = "1"
        self.proc = None
        os.makedirs(self.node.path("vault"), mode=0o700)
        ID[node_id].install(self.node.config_dir)
        with open(self.node.path("config.json"), "w") as f:
            json.dump({"local_peer_id": node_id}, f)
        with open(self.node.path("meshes.json"), "w") as f:
            json.dump({"active_mesh": "default", "meshes": [
                {"name": m, "mesh_id": str(uuid.uuid5(uuid.NAMESPACE_DNS, m)), "created_at_ms": i + 1}
                for i, m in enumerate(keys)]}, f)
        for mesh, key in keys.items():
            with open(os.open(self.node.path("vault", f"vault-{mesh}.key"), os.O_WRONLY | os.O_CREAT, 0o600),
                      "wb") as f:
                f.write(key)
        for mesh, listed in peers.items():
            self.write_peers(mesh, listed)

    def write_peers(self, mesh, listed):
        with open(self.node.path(f"peers-{mesh}.json"), "w") as f:
            json.dump({"peers": {e["peer_id"]: e for e in listed}, "revoked": []}, f)

    def peers(self, mesh="default"):
        with open(self.node.path(f"peers-{mesh}.json")) as f:
            return json.load(f)["peers"]

    def err(self):
        with open(os.path.join(self.node.root, "daemon.err"), "rb") as f:
            return f.read().decode(errors="replace")

    def key(self, mesh="default"):
        with open(self.node.path("vault", f"vault-{mesh}.key"), "rb") as f:
            return f.read()

    def run(self, *args, timeout=60):
        return subprocess.run(netns(self.name) + [BIN, *args], env=self.node.env, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=timeout)

    def ok(self, *args):
        r = self.run(*args)
        if r.returncode != 0:
            raise AssertionError(f"{args}: {r.stderr.decode()}")
        return r

    def history(self, mesh="default"):
        return json.loads(self.ok("--mesh", mesh, "history", "--no-sync", "--json").stdout or b"[]")

    def start(self):
        with open(os.path.join(self.node.root, "daemon.err"), "ab") as err:
            self.proc = subprocess.Popen(netns(self.name) + [BIN, "daemon", "-p", str(PORT)], env=self.node.env,
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
        probe = f"import socket;socket.create_connection(('{IP[self.name]}',{PORT}),timeout=0.3)"
        qfenv.wait_for(lambda: self.proc.poll() is not None or subprocess.run(
            netns(self.name) + ["/usr/bin/python3", "-c", probe], capture_output=True).returncode == 0,
            what=f"{self.name}'s daemon")
        if self.proc.poll() is not None:
            raise AssertionError(f"{self.name}'s daemon ended")
        qfenv.wait_for(lambda: os.path.exists(self.node.socket), what="IPC socket")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.node.cleanup()

    def files(self, *names):
        """Bytes and modification time of the named files of the config dir
        and of every vault file but locks."""
        out = {}
        paths = [self.node.path(n) for n in names]
        for base, _, found in os.walk(self.node.path("vault")):
            paths += [os.path.join(base, n) for n in found if not n.endswith(".lock")]
        for p in paths:
            if os.path.exists(p):
                with open(p, "rb") as f:
                    out[p] = (f.read(), os.stat(p).st_mtime_ns)
        return out


# The scripted peer of tests/e2e/lib/sync_peer.py in a namespace of its own,
# appending every request it gets to a log file as one JSON line.
RUNNER = r'''
import json, sys, time
sys.path[:0] = [sys.argv[1], sys.argv[2]]
from quillfern.v1 import clipboard_mesh_pb2 as pb
import sync_peer
log = sys.argv[5]
class Logged(sync_peer.ScriptedPeer):
    def record(self, *entry):
        super().record(*entry)
        with open(log, "a") as f:
            f.write(json.dumps(entry, default=lambda o: o.decode("latin-1") if isinstance(o, bytes) else str(o)) + "\n")
import tls_identity
class Held:
    """The device's certificate and key as written (its pinned fingerprint)."""
    write_files = tls_identity.Identity.write_files
ident = Held()
with open(sys.argv[6]) as f:
    ident.cert_pem = f.read()
with open(sys.argv[7]) as f:
    ident.key_pem = f.read()
with open(sys.argv[8]) as f:
    trusted = [f.read()]
Logged(pb, int(sys.argv[4]), host=sys.argv[3], identity=ident, trusted_pems=trusted)
print("ready", flush=True)
time.sleep(3600)
'''


class Listener:
    """The scripted peer serving TLS as `node_id` (its key) to callers that
    present `trusting`'s certificate."""

    def __init__(self, name, port, node_id, trusting):
        fd, self.log = tempfile.mkstemp(prefix=f"qf-trust-{name}-")
        os.close(fd)
        self.keydir = tempfile.mkdtemp(prefix=f"qf-trust-{name}-key-")
        cert, key = ID[node_id].write_files(self.keydir)
        self.proc = subprocess.Popen(netns(name) + ["/usr/bin/python3", "-c", RUNNER, PB_DIR, LIB, IP[name], str(port),
                                                    self.log, cert, key,
                                                    trusting.node.path("certs", "tls-cert.pem")],
                                     stdout=subprocess.PIPE, env=dict(os.environ))
        if self.proc.stdout.readline().strip() != b"ready":
            raise AssertionError(f"scripted peer in {name} did not start")

    def entries(self):
        with open(self.log) as f:
            return [json.loads(line) for line in f if line.strip()]

    def text(self):
        with open(self.log) as f:
            return f.read()

    def close(self):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()
        os.unlink(self.log)
        shutil.rmtree(self.keydir, ignore_errors=True)


class Forger(forged_mdns.Forger):
    """A host in `name` with a key of its own listening on `port`: one log
    entry per connection."""

    def __init__(self, name, port, node_id):
        fd, log = tempfile.mkstemp(prefix=f"qf-trust-forger-{name}-")
        os.close(fd)
        self.keydir = tempfile.mkdtemp(prefix=f"qf-trust-{name}-forger-")
        cert, key = Identity(node_id).write_files(self.keydir)
        super().__init__(netns(name), IP[name], port, log, cert, key)

    def close(self):
        super().close()
        os.unlink(self.log)
        shutil.rmtree(self.keydir, ignore_errors=True)


KEYS_DIR = tempfile.mkdtemp(prefix="qf-trust-keys-")


def tls_env(node_id, server):
    """mesh_peer.py's environment for a caller presenting `node_id`'s key to
    the daemon of Device `server`."""
    cert, key = ID[node_id].write_files(os.path.join(KEYS_DIR, node_id))
    return {"QF_TLS_CERT": cert, "QF_TLS_KEY": key, "QF_TLS_ROOT": server.node.path("certs", "tls-cert.pem"),
            "QF_TLS_NAME": server.node_id}


def call(via, method, request, md=(), key=None, server=None):
    """One ClipboardMesh call from a namespace to A: (code, details, answers).
    With `key` (a device id of ID) the call goes over TLS presenting that
    device's certificate to `server` (the Device of A); else plain HTTP/2."""
    argv = netns(via) + ["/usr/bin/python3", os.path.join(LIB, "mesh_peer.py"), f"{IP['a']}:{PORT}", SVC + method,
                         request.SerializeToString().hex(), json.dumps(list(md))]
    if method == "PullPayload":
        argv.append("stream")
    env = dict(os.environ, PYTHONPATH=PB_DIR)
    if key:
        env.update(tls_env(key, server))
    r = subprocess.run(argv, capture_output=True, timeout=60, env=env)
    if r.returncode != 0:
        raise AssertionError(r.stderr.decode())
    o = json.loads(r.stdout)
    return o["code"], o["details"], [bytes.fromhex(a) for a in o["answers"]]


def sealed_announcement(text, key, clip_id=None, origin=B_ID):
    nonce = os.urandom(12)
    sealed = ChaCha20Poly1305(key).encrypt(nonce, text, None)
    meta = pb.ClipMetadata(clip_id=clip_id or str(uuid.uuid4()), origin_node_id=origin,
                           timestamp_ms=int(time.time() * 1000), mime_types=["text/plain"],
                           payload_size_bytes=len(text), nonce=nonce, ttl_seconds=86400)
    return pb.ClipAnnouncement(metadata=meta, preview_ciphertext=sealed[:-16], auth_tag=sealed[-16:])


def announce(via, msg, server, node_id=B_ID, key=None):
    """AnnounceClip naming `node_id`, presenting `key`'s certificate (by
    default that of the id it names)."""
    code, details, answers = call(via, "AnnounceClip", msg, [("x-quillfern-node-id", node_id)], key=key or node_id,
                                  server=server)
    if code != 0:
        raise AssertionError(f"AnnounceClip: {code} {details}")
    ack = pb.ClipAck()
    ack.ParseFromString(answers[0])
    return ack.accepted, ack.rejection_reason


def node_record(node_id, ip, port):
    return forged_mdns.node_record(node_id, ip, port, version="0.13.0", tag=DEFAULT_TAG)


def send_record(via, datagram):
    forged_mdns.send_record(netns(via), IP["a"], datagram)


def setUpModule():
    qfenv.make_bridge(PREFIX, NET, NODES, default_route=True)


def tearDownModule():
    qfenv.drop_bridge(PREFIX, NODES)
    shutil.rmtree(KEYS_DIR, ignore_errors=True)


class SpoofedRecord(unittest.TestCase):
    """A and B paired; vm-user-onyx pinned at W's address; in X a forger with
    a key of its own."""

    @classmethod
    def setUpClass(cls):
        key = os.urandom(32)
        cls.a = Device("a", A_ID, {"default": key},
                       {"default": [entry(B_ID, IP["b"]), entry(ONYX_ID, IP["w"])]})
        cls.b = Device("b", B_ID, {"default": key}, {"default": [entry(A_ID, IP["a"])]})
        cls.forger = Forger("x", ATTACKER_PORT, B_ID)
        cls.a.start()
        cls.b.start()

    @classmethod
    def tearDownClass(cls):
        cls.a.stop()
        cls.b.stop()
        cls.forger.close()

    def listed(self):
        r = self.a.ok("peers", "--json")
        return {p["peer_id"]: (p["host"], p["port"]) for p in json.loads(r.stdout)}

    def test_1_record_naming_another_entrys_address_moves_nothing(self):
        send_record("x", node_record(B_ID, IP["w"], PORT))
        self.assertEqual(self.listed(), {B_ID: (IP["b"], PORT), ONYX_ID: (IP["w"], PORT)})
        stored = self.a.peers()
        self.assertEqual(set(stored), {B_ID, ONYX_ID})
        self.assertEqual((stored[B_ID]["host"], stored[B_ID]["port"]), (IP["b"], PORT))

    def assert_forger_got_nothing(self):
        for c in self.forger.connections():
            # Nothing (a reachability probe), or a TLS ClientHello and then
            # a handshake that failed at A's pin.
            self.assertTrue(c["first"] == "" or c["first"].startswith("1603"), c)
            self.assertEqual((c["handshake"], c["data"]), (False, ""), c)

    def test_2_a_moved_host_sees_only_failed_handshakes_and_the_pinned_peer_gets_the_key(self):
        send_record("x", node_record(B_ID, IP["x"], ATTACKER_PORT))
        moved = self.a.peers()[B_ID]
        self.assertEqual((moved["host"], moved["port"]), (IP["x"], ATTACKER_PORT))
        # Pushes follow `host`, as the record asked. B's own calls to A (its
        # sync loop) move `host` back to B's real address, as any pinned
        # peer's call does: the record is sent again when that happened
        # meanwhile. A push that failed marks the host away for a while: the
        # next copy forgets that mark first.
        for attempt in range(3):
            with contextlib.suppress(FileNotFoundError):
                os.unlink(self.a.node.path("away-peers.json"))
            now = self.a.peers()[B_ID]
            if (now["host"], now["port"]) != (IP["x"], ATTACKER_PORT):
                send_record("x", node_record(B_ID, IP["x"], ATTACKER_PORT))
            self.a.ok("copy", f"pushed after the spoof {attempt}")
            with contextlib.suppress(AssertionError):
                qfenv.wait_for(lambda: [c for c in self.forger.connections() if c["first"]], timeout=20,
                               what="a TLS connection to the moved host")
                break
        else:
            self.fail(f"A never called the moved host; A lists B as {self.a.peers()[B_ID]}")
        self.assert_forger_got_nothing()
        old = self.a.key()
        revoked = self.a.ok("revoke", ONYX_ID)
        new = self.a.key()
        self.assertNotEqual(new, old)
        # The pinned peer took the new key, wherever it was reached.
        try:
            qfenv.wait_for(lambda: self.b.key() == new, timeout=20, what="B's new key")
        except AssertionError:
            raise AssertionError(f"B never took the new key; revoke said {revoked.stderr.decode()!r}; "
                                 f"A lists B as {self.a.peers()[B_ID]}; the forger saw {self.forger.connections()}; "
                                 f"B said {self.b.err()!r}")
        self.assert_forger_got_nothing()


class Injections(unittest.TestCase):
    """A alone with a recording stand-in for B (B's key) at B's address; the
    phone pinned at X's address (revoked in k3), the work-only peer at W."""

    @classmethod
    def setUpClass(cls):
        cls.keys = {"default": os.urandom(32), "work": os.urandom(32)}
        cls.a = Device("a", A_ID, cls.keys, {
            "default": [entry(B_ID, IP["b"]), entry(PHONE_ID, IP["x"], platform="android")],
            "work": [entry(WORK_ID, IP["w"])],
            # A mesh the loop never visits: a load would clean this file up
            # (the platform its id names) and write it back.
            "ghost": [entry("vm-linux-onyx", "10.79.22.9", platform="")]})
        cls.b = Listener("b", PORT, B_ID, cls.a)
        cls.a.start()
        # The daemon's first sync cycle (100 ms after its start) prepares the
        # vault of every mesh it syncs; the snapshots below must not race it.
        qfenv.wait_for(lambda: os.path.exists(cls.a.node.path("vault", "index-work.json")),
                       what="A's first sync cycle")

    @classmethod
    def tearDownClass(cls):
        cls.a.stop()
        cls.b.close()

    def peer_files(self):
        return ("peers.json", "peers-default.json", "peers-work.json", "peers-ghost.json")

    def revoke(self, clip_id, via, key=None, node_id=B_ID):
        """RevokeClip naming `node_id`: (code, details, purged)."""
        code, details, answers = call(via, "RevokeClip", pb.ClipRevocation(clip_id=clip_id, origin_node_id=node_id),
                                      [("x-quillfern-node-id", node_id)], key=key, server=self.a)
        ack = pb.RevocationAck()
        if answers:
            ack.ParseFromString(answers[0])
        return code, details, ack.purged

    def test_k1_controls_follow_the_key_not_the_address(self):
        self.a.ok("copy", "deleted by B from elsewhere")
        cid = self.a.history()[0]["clip_id"]
        # A host at the phone's address (X) without the phone's key: every
        # call naming the phone is refused on its headers, over TLS with a
        # key of its own and over plain HTTP/2; nothing changes.
        ID["impostor-of-phone"] = Identity(PHONE_ID)
        before = self.a.files(*self.peer_files())
        rekey = "__control__:rekey:" + os.urandom(32).hex() + "@default"
        for key in ("impostor-of-phone", None):
            for clip_id in (cid, rekey, "__control__:update", f"__control__:unpair:{B_ID}@default"):
                with self.subTest(key=key, clip_id=clip_id[:20]):
                    self.assertEqual(self.revoke(clip_id, "x", key=key, node_id=PHONE_ID),
                                     (7, "Untrusted or revoked peer", False))
        self.assertEqual(self.a.files(*self.peer_files()), before)
        self.assertEqual(self.a.history()[0]["clip_id"], cid)
        self.assertNotIn("self-update request", self.a.err())
        # B's key from W's address (not B's): its delete and its rekey are served.
        self.assertEqual(self.revoke(cid, "w", key=B_ID), (0, "", True))
        self.assertNotIn(cid, [c["clip_id"] for c in self.a.history()])
        new = os.urandom(32)
        self.assertEqual(self.revoke(f"__control__:rekey:{new.hex()}@default", "w", key=B_ID)[::2], (0, True))
        self.assertEqual(self.a.key(), new)

    def test_k3_revoked_device_with_the_old_key_is_refused(self):
        old = self.a.key()
        self.a.ok("revoke", PHONE_ID)
        self.assertNotEqual(self.a.key(), old)
        before = self.a.files(*self.peer_files())
        msg = sealed_announcement(b"INJECTED-by-revoked-C", old)
        # The revoked phone, with its own key, from its own address: naming
        # itself or B, refused on the headers.
        for named in (PHONE_ID, B_ID):
            with self.subTest(named=named):
                code, details, _ = call("x", "AnnounceClip", msg, [("x-quillfern-node-id", named)], key=PHONE_ID,
                                        server=self.a)
                self.assertEqual((code, details), (7, "Untrusted or revoked peer"))
        # Bytes sealed under the old key, even from a pinned peer, open under nothing.
        accepted, why = announce("x", msg, self.a)
        self.assertEqual((accepted, why),
                         (False, f"Clip {msg.metadata.clip_id} does not open under this mesh's key; not stored"))
        self.assertEqual(self.a.files(*self.peer_files()), before)
        self.assertNotIn(msg.metadata.clip_id, [c["clip_id"] for c in self.a.history()])

    def test_k4_control_id_is_no_clip_and_its_delete_sends_nothing(self):
        key = self.a.key()
        control = "__control__:rekey:" + os.urandom(32).hex() + "@default"
        before = self.a.files(*self.peer_files())
        accepted, why = announce("x", sealed_announcement(b"not a clip", key, clip_id=control), self.a)
        self.assertEqual((accepted, why), (False, "Reserved clip id; not stored"))
        self.assertEqual(self.a.files(*self.peer_files()), before)

        # One that an older build stored: deleting it tells nobody anything.
        index_path = self.a.node.path("vault", "index-default.json")
        with open(index_path) as f:
            index = json.load(f)
        nonce = os.urandom(12)
        index["clips"][control] = {"clip_id": control, "origin_node_id": B_ID, "timestamp_ms": int(time.time() * 1000),
                                   "mime_types": ["text/plain"], "payload_size_bytes": 10, "is_pinned": False,
                                   "ttl_seconds": 86400, "nonce": list(nonce)}
        with open(self.a.node.path("vault", "blobs", control + ".bin"), "wb") as f:
            f.write(ChaCha20Poly1305(key).encrypt(nonce, b"not a clip", None))
        with open(index_path, "w") as f:
            json.dump(index, f, indent=2)
        sent = len(self.b.entries())
        self.a.ok("delete", control)
        self.assertNotIn(control, [c["clip_id"] for c in self.a.history()])
        told = [e for e in self.b.entries()[sent:] if e[:2] == ["grpc", "RevokeClip"] or e[1] == "DELETE"]
        self.assertEqual(told, [])
        self.assertNotIn(control.split(":")[2], self.b.text())

    def test_k6_a_work_peer_cannot_take_a_default_clips_id(self):
        self.a.ok("copy", "default clip kept whole")
        cid = self.a.history()[0]["clip_id"]
        blob = self.a.node.path("vault", "blobs", cid + ".bin")
        self.assertEqual(self.a.history("work"), [])  # work's vault exists, as the loop makes it
        before = self.a.files(*self.peer_files())
        accepted, why = announce("w", sealed_announcement(b"work's bytes", self.keys["work"], clip_id=cid,
                                                          origin=WORK_ID + "@work"), self.a, node_id=WORK_ID)
        self.assertEqual((accepted, why), (False, f"Clip {cid} is held by another mesh; not stored"))
        self.assertEqual(self.a.files(*self.peer_files()), before)
        self.assertNotIn(cid, [c["clip_id"] for c in self.a.history("work")])
        self.assertEqual(self.a.ok("paste", cid).stdout.rstrip(b"\n"), b"default clip kept whole")
        self.assertTrue(os.path.exists(blob))

    def test_k5_refused_requests_write_no_peers_file(self):
        stranger = [("x-quillfern-node-id", "desk-cal-wren")]
        ghost = self.a.node.path("peers-ghost.json")
        with open(ghost, "rb") as f:
            ghost_bytes = f.read()
        ghost_mtime = os.stat(ghost).st_mtime_ns
        ID["desk-cal-wren"] = Identity("desk-cal-wren")
        for mesh in ("ghost", "nomesh"):
            # Plain HTTP/2 and TLS with a key nobody pinned.
            for key in (None, "desk-cal-wren"):
                with self.subTest(mesh=mesh, key=key):
                    kw = {"key": key, "server": self.a}
                    self.assertEqual(call("x", "SyncClips", pb.SyncRequest(mesh=mesh), stranger, **kw)[:2],
                                     (7, "Untrusted or revoked peer"))
                    self.assertEqual(call("x", "PullPayload", pb.PayloadRequest(clip_id="c1@" + mesh), stranger,
                                          **kw)[:2], (7, "Untrusted or revoked peer"))
                    # Refused on its headers, before its body is read.
                    msg = sealed_announcement(b"x", os.urandom(32), origin="desk-cal-wren@" + mesh)
                    self.assertEqual(call("x", "AnnounceClip", msg, stranger, **kw)[:2],
                                     (7, "Untrusted or revoked peer"))
                    code, _, answers = call("x", "RevokeClip", pb.ClipRevocation(
                        clip_id="c1@" + mesh, origin_node_id="desk-cal-wren"), **kw)
                    self.assertEqual((code, answers), (7, []))
        with open(ghost, "rb") as f:
            self.assertEqual(f.read(), ghost_bytes)
        self.assertEqual(os.stat(ghost).st_mtime_ns, ghost_mtime)
        self.assertFalse(os.path.exists(self.a.node.path("peers-nomesh.json")))


if __name__ == "__main__":
    unittest.main(verbosity=2)
