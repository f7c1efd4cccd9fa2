"""Peers are their keys: what an attacker on the same LAN gets from a real
daemon when it holds addresses and ids but no pinned certificate.

One daemon A (a stripped copy of quillfern it may replace, so that an update
would show) in a namespace of its own on a private bridge; its mesh "default"
pins the certificates of two devices that are offline: desk-bob-heron (B,
whose address the attacker takes) and phone-kim-vole. Python callers and
listeners in the other namespaces:

- B's address taken: a rekey and then update triggers (gRPC plain and over
  TLS with another key, HTTP/1.1 plain and over TLS) while the attacker
  serves a build whose manifest is MAC'd under the mesh's real key: key
  file, keyring, vault and installed binary byte-identical, no run started.
- A stranger's replay of sealed bytes A holds, as a new clip and as a known
  clip with its pin flag set: nothing stored, the pin unchanged.
- A caller naming B's id without B's certificate, with four 200 MiB
  AnnounceClip bodies at once (plain HTTP/2, and TLS with its own key): the
  daemon's peak RSS grows by less than 16 MiB (a bound, not a timing).
- A forged mDNS record moving B's address to the forger: pushes, rounds, a
  file pull, an update check and the sync loop reach it, and its listener
  sees TLS ClientHellos whose handshakes fail, nothing else.

Namespaces "<prefix>-<n>", the prefix naming this run, on 10.79.42.0/24: A
(.2), B's address (.3, the attacker), X (.5, stranger and forger).
"""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import forged_mdns  # noqa: E402
import qfenv  # noqa: E402
import remote_placeholder  # noqa: E402
import update_fixtures as fx  # noqa: E402
from tls_identity import Identity  # noqa: E402

from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
LIB = os.path.join(HERE, "lib")
SRC = os.environ.get("QF_SOURCE_DIR", os.path.dirname(os.path.dirname(HERE)))
HOSTILE = os.path.join(SRC, "tests", "unit", "rpc", "peers", "hostile_h2.py")
PREFIX, NET = f"pk{os.getpid() % 100000}", "10.79.42"
NODES = {"a": 2, "b": 3, "x": 5}
IP = {n: f"{NET}.{o}" for n, o in NODES.items()}
PORT = 7302
SVC = "/quillfern.v1.ClipboardMesh/"
A_ID, B_ID, PHONE_ID = "laptop-ann-otter", "desk-bob-heron", "phone-kim-vole"
UNTRUSTED = (7, "Untrusted or revoked peer")
DEFAULT_TAG = hashlib.sha256(b"default").hexdigest()[:12]

PB_DIR, pb = qfenv.compile_proto(SRC)
WORK = tempfile.mkdtemp(prefix="qf-peer-keys-")
# The devices A pinned, and keys of the same names that nobody pinned.
PINNED = {i: Identity(i) for i in (A_ID, B_ID, PHONE_ID)}
FORGED = {i: Identity(i) for i in (B_ID, "desk-cal-wren")}


def netns(name):
    return ["ip", "netns", "exec", f"{PREFIX}-{name}"]


def key_files(ident, tag):
    return ident.write_files(os.path.join(WORK, f"keys-{tag}-{ident.node_id}"))


class DaemonA(qfenv.NamespaceNode):
    """A's daemon runs a stripped copy of quillfern it may replace."""

    def __init__(self):
        super().__init__("peer-keys-a", f"{PREFIX}-a", A_ID, PORT)
        self.exe = fx.stripped_copy(qfenv.QF_BINARY, os.path.join(self.root, "quillfern"))
        self.env["QUILLFERN_TRACE_SELF_UPDATE"] = "1"
        self.mesh_key = fx.write_key(self.config_dir)
        PINNED[A_ID].install(self.config_dir)
        with open(self.path("meshes.json"), "w") as f:
            json.dump({"active_mesh": "default", "meshes": [
                {"name": "default", "mesh_id": str(uuid.uuid5(uuid.NAMESPACE_DNS, "default")), "created_at_ms": 1}]}, f)
        fx.write_peers(self.config_dir, [fx.trusted(i, IP["b"] if i == B_ID else "10.79.42.9", PORT,
                                                    fingerprint=PINNED[i].fingerprint) for i in (B_ID, PHONE_ID)])

    def argv(self, *args):
        return ["ip", "netns", "exec", self.ns, self.exe, *args]

    def ok(self, *args, **kw):
        r = self.run(*args, **kw)
        if r.returncode != 0:
            raise AssertionError(f"{args}: {r.stderr.decode()}")
        return r

    def err(self):
        with open(os.path.join(self.root, "daemon.err"), "rb") as f:
            return f.read().decode(errors="replace")

    def history(self):
        return json.loads(self.ok("history", "--no-sync", "--json").stdout or b"[]")

    def index(self):
        with open(self.path("vault", "index-default.json")) as f:
            return json.load(f)["clips"]

    def files(self):
        """Bytes of every file of the vault but locks, of the peers file and
        of the executable, with the image the daemon runs."""
        out = {}
        paths = [self.exe, self.path("peers-default.json"), os.path.join(self.home, ".local", "bin", "quillfern")]
        for base, _, found in os.walk(self.path("vault")):
            paths += [os.path.join(base, n) for n in found if not n.endswith(".lock")]
        for p in paths:
            if os.path.exists(p):
                with open(p, "rb") as f:
                    out[p] = f.read()
        out["running image"] = os.stat(f"/proc/{self.daemon.pid}/exe").st_ino
        return out

    def status(self, field):
        with open(f"/proc/{self.daemon.pid}/status") as f:
            for line in f:
                if line.startswith(field):
                    return int(line.split()[1]) / 1024
        raise AssertionError(f"no {field}")


def tls_env(ident, tag, server):
    cert, key = key_files(ident, tag)
    return {"QF_TLS_CERT": cert, "QF_TLS_KEY": key, "QF_TLS_ROOT": server.path("certs", "tls-cert.pem"),
            "QF_TLS_NAME": A_ID}


def call(via, method, request, named, server, ident=None):
    """One ClipboardMesh call to A naming `named`: plain HTTP/2, or TLS
    presenting `ident` (an Identity nobody pinned). (code, details)."""
    argv = netns(via) + ["/usr/bin/python3", os.path.join(LIB, "mesh_peer.py"), f"{IP['a']}:{PORT}", SVC + method,
                         request.SerializeToString().hex(), json.dumps([["x-quillfern-node-id", named]])]
    env = dict(os.environ, PYTHONPATH=PB_DIR)
    if ident:
        env.update(tls_env(ident, "forged", server))
    r = subprocess.run(argv, capture_output=True, timeout=60, env=env)
    if r.returncode != 0:
        raise AssertionError(r.stderr.decode())
    o = json.loads(r.stdout)
    return o["code"], o["details"]


def http_status(via, method, path, server, named=B_ID, ident=None):
    """The status of one HTTP/1.1 request to A's port: plain, or over TLS
    presenting `ident`."""
    if ident is None:
        code = ("import socket,sys;s=socket.create_connection((sys.argv[1],int(sys.argv[2])),timeout=30);"
                "s.sendall(sys.argv[3].encode());print(s.recv(64).split(b' ')[1].decode())")
        raw = f"{method} {path} HTTP/1.1\r\nHost: a\r\nx-quillfern-node-id: {named}\r\nContent-Length: 2\r\n\r\n{{}}"
        r = subprocess.run(netns(via) + ["/usr/bin/python3", "-c", code, IP["a"], str(PORT), raw],
                           capture_output=True, timeout=60, check=True)
        return int(r.stdout)
    cert, key = key_files(ident, "forged")
    r = subprocess.run(netns(via) + ["curl", "-s", "--http1.1", "-o", "/dev/null", "-w", "%{http_code}", "-X", method,
                                     "-d", "{}", "--cacert", server.path("certs", "tls-cert.pem"),
                                     "--cert", cert, "--key", key,
                                     "--resolve", f"{A_ID}:{PORT}:{IP['a']}", "-H", f"x-quillfern-node-id: {named}",
                                     f"https://{A_ID}:{PORT}{path}"], capture_output=True, timeout=60)
    return int(r.stdout or b"0")


# The scripted peer of tests/e2e/lib/sync_peer.py serving TLS with a key of
# its own, offering a build; every request is appended to a log file.
ATTACKER = r'''
import json, sys, time
sys.path[:0] = [sys.argv[1], sys.argv[2]]
from quillfern.v1 import clipboard_mesh_pb2 as pb
import sync_peer
log, cert, key, manifest, build = sys.argv[5:10]
class Held:
    write_files = __import__("tls_identity").Identity.write_files
ident = Held()
ident.cert_pem, ident.key_pem = open(cert).read(), open(key).read()
class Logged(sync_peer.ScriptedPeer):
    def record(self, *entry):
        super().record(*entry)
        with open(log, "a") as f:
            f.write(json.dumps(entry, default=str) + "\n")
p = Logged(pb, int(sys.argv[4]), host=sys.argv[3], identity=ident)
p.manifest = open(manifest, "rb").read()
p.binaries["quillfern"] = open(build, "rb").read()
print("ready", flush=True)
while True:
    time.sleep(0.5)
    with open(log + ".handshakes", "w") as f:
        f.write(str(p.tls_handshakes))
'''


class Attacker:
    """In `ns`: a listener with a key of its own offering `build` under
    `manifest`, on A's port."""

    def __init__(self, ns, ident, manifest, build):
        self.log = os.path.join(WORK, f"attacker-{ns}.log")
        open(self.log, "w").close()
        paths = []
        for name, data in (("manifest", manifest), ("build", build)):
            paths.append(os.path.join(WORK, f"attacker-{name}"))
            with open(paths[-1], "wb") as f:
                f.write(data)
        cert, key = key_files(ident, "attacker")
        self.proc = subprocess.Popen(netns(ns) + ["/usr/bin/python3", "-c", ATTACKER, PB_DIR, LIB, IP[ns], str(PORT),
                                                  self.log, cert, key, *paths], stdout=subprocess.PIPE)
        if self.proc.stdout.readline().strip() != b"ready":
            raise AssertionError("the attacker's listener did not start")

    def requests(self):
        with open(self.log) as f:
            return [line for line in f if line.strip()]

    def handshakes(self):
        try:
            with open(self.log + ".handshakes") as f:
                return int(f.read() or 0)
        except FileNotFoundError:
            return 0

    def close(self):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()


def start_forger(ns, ident):
    """A listener in `ns` holding `ident`'s key: one log entry per connection."""
    cert, key = key_files(ident, "forger")
    return forged_mdns.Forger(netns(ns), IP[ns], PORT, os.path.join(WORK, f"forger-{ns}.log"), cert, key)


def node_record(node_id, ip, port):
    return forged_mdns.node_record(node_id, ip, port, version="0.14.0", tag=DEFAULT_TAG)


def send_record(via, datagram):
    forged_mdns.send_record(netns(via), IP["a"], datagram)


def setUpModule():
    qfenv.make_bridge(PREFIX, NET, NODES, default_route=True)


def tearDownModule():
    qfenv.drop_bridge(PREFIX, NODES)
    shutil.rmtree(WORK, ignore_errors=True)


class PeerKeys(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.a = DaemonA()
        cls.a.start_daemon()
        for text in ("first clip", "second clip"):
            cls.a.ok("copy", text)

    @classmethod
    def tearDownClass(cls):
        cls.a.stop_daemon()
        cls.a.cleanup()

    def assertNoRun(self, checks_allowed=False):
        """No update started (or, with `checks_allowed`, none downloaded or
        installed anything)."""
        err = self.a.err()
        lines = ("Receiving QuillFern", "Updated 'quillfern'") + (() if checks_allowed else ("self-update request",))
        for line in lines:
            self.assertNotIn(line, err)

    def test_1_an_address_without_the_key_can_neither_rekey_nor_update(self):
        # The attacker at B's address (B is offline) serves a build that A
        # would install: its manifest carries the MAC of the mesh's real key
        # as well as of the key it tries to hand over.
        theirs = os.urandom(32)
        build = fx.elf(65536)
        manifest = fx.manifest("0.14.0", "linux-x64", {"quillfern": build}, [self.a.mesh_key, theirs])
        attacker = Attacker("b", FORGED[B_ID], manifest, build)
        self.addCleanup(attacker.close)
        before = self.a.files()
        rekey = pb.ClipRevocation(clip_id=f"__control__:rekey:{theirs.hex()}@default", origin_node_id=B_ID)
        update = pb.ClipRevocation(clip_id="__control__:update", origin_node_id=B_ID)
        announced = pb.ClipAnnouncement(metadata=pb.ClipMetadata(clip_id="__control__:update", origin_node_id=B_ID))
        for ident in (None, FORGED[B_ID]):
            with self.subTest(tls=bool(ident)):
                self.assertEqual(call("b", "RevokeClip", rekey, B_ID, self.a, ident), UNTRUSTED)
                self.assertEqual(call("b", "RevokeClip", update, B_ID, self.a, ident), UNTRUSTED)
                self.assertEqual(call("b", "AnnounceClip", announced, B_ID, self.a, ident), UNTRUSTED)
        # The front end's triggers: plain from B's address (not this user on
        # loopback) is not found; over TLS another key is forbidden.
        for method, path in (("POST", "/api/mesh/update"), ("DELETE", "/api/clips/__control__:update")):
            with self.subTest(path=path):
                self.assertEqual(http_status("b", method, path, self.a), 404)
                self.assertEqual(http_status("b", method, path, self.a, ident=FORGED[B_ID]), 403)
        # A's own calls to B's address (its sync loop) meet the attacker's
        # key: no handshake completes, nothing is asked.
        sync = self.a.run("sync")
        self.assertIn(f"Peer '{B_ID}' at {IP['b']}:{PORT} presented another key", sync.stderr.decode())
        self.assertEqual(self.a.files(), before)
        self.assertEqual((attacker.requests(), attacker.handshakes()), ([], 0))
        self.assertNoRun()
        self.assertEqual(self.a.ok("paste").stdout.rstrip(b"\n"), b"second clip")

    def test_3_a_strangers_replay_is_not_stored(self):
        index = self.a.index()
        known = next(c for c in index.values() if not c["is_pinned"])
        with open(self.a.path("vault", "blobs", known["clip_id"] + ".bin"), "rb") as f:
            sealed = f.read()
        # The bytes open under the mesh key: a real clip's, as once captured.
        ChaCha20Poly1305(self.a.mesh_key).decrypt(bytes(known["nonce"]), sealed, None)
        before, history = self.a.files(), self.a.history()

        def replay(clip_id, pinned):
            meta = pb.ClipMetadata(clip_id=clip_id, origin_node_id=B_ID, timestamp_ms=int(time.time() * 1000) + 60000,
                                   mime_types=["text/html"], payload_size_bytes=len(sealed) - 16,
                                   nonce=bytes(known["nonce"]), is_pinned=pinned, ttl_seconds=0)
            return pb.ClipAnnouncement(metadata=meta, preview_ciphertext=sealed[:-16], auth_tag=sealed[-16:])

        for clip_id, pinned in ((str(uuid.uuid4()), False), (known["clip_id"], True)):
            for ident in (None, FORGED["desk-cal-wren"], FORGED[B_ID]):
                with self.subTest(known=clip_id == known["clip_id"], tls=bool(ident)):
                    self.assertEqual(call("x", "AnnounceClip", replay(clip_id, pinned), B_ID, self.a, ident),
                                     UNTRUSTED)
        self.assertEqual(self.a.files(), before)
        self.assertEqual(self.a.history(), history)
        self.assertFalse(self.a.index()[known["clip_id"]]["is_pinned"])

    def test_6_a_named_id_without_its_key_costs_headers_only(self):
        pid = self.a.daemon.pid
        self.assertEqual(os.readlink(f"/proc/{pid}/exe"), self.a.exe)
        for ident in (None, FORGED[B_ID]):
            with self.subTest(tls=bool(ident)):
                env = dict(os.environ, QF_H2_HOST=IP["a"])
                if ident:
                    cert, key = key_files(ident, "forged")
                    env.update(QF_TLS_CERT=cert, QF_TLS_KEY=key)
                with open(f"/proc/{pid}/clear_refs", "w") as f:
                    f.write("5")
                idle = self.a.status("VmHWM:")
                p = subprocess.Popen(netns("x") + ["/usr/bin/python3", HOSTILE, str(PORT), "bodies", "4",
                                                   str(200 << 20), B_ID], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, env=env, text=True)
                sent = p.stdout.readline().strip()
                out, _ = p.communicate("", timeout=600)
                stats = json.loads(out.strip().splitlines()[-1])
                peak = self.a.status("VmHWM:")
                self.assertEqual(sent, "sent 4")
                # Every stream ended by the daemon's answer on its headers,
                # with at most what the first windows let through read.
                self.assertEqual(stats["answered"] + stats["refused"], 4, stats)
                self.assertLess(stats["body_sent"], 4 << 20, stats)
                self.assertLess(peak - idle, 16, f"VmHWM {idle:.1f} -> {peak:.1f} MiB")

    def test_7_a_forged_record_gets_the_forger_failed_handshakes_only(self):
        forger = start_forger("x", FORGED[B_ID])
        self.addCleanup(forger.close)
        # A clip of B's that A holds as a placeholder: pasting it pulls from B.
        nonce = os.urandom(12)
        remote = str(uuid.uuid4())
        with open(self.a.path("vault", "blobs", remote + ".bin"), "wb") as f:
            f.write(remote_placeholder.seal(self.a.mesh_key, nonce))
        index_path = self.a.path("vault", "index-default.json")
        with open(index_path) as f:
            index = json.load(f)
        index["clips"][remote] = {"clip_id": remote, "origin_node_id": B_ID, "timestamp_ms": 1700000000000,
                                  "mime_types": ["text/plain"], "payload_size_bytes": 4 << 20, "is_pinned": False,
                                  "ttl_seconds": 0, "nonce": list(nonce)}
        with open(index_path, "w") as f:
            json.dump(index, f)
        send_record("x", node_record(B_ID, IP["x"], PORT))
        with open(self.a.path("peers-default.json")) as f:
            moved = json.load(f)["peers"][B_ID]
        self.assertEqual((moved["host"], moved["port"]), (IP["x"], PORT))
        before = self.a.files()
        # A push, a round, a file pull and an update check, besides the
        # loop's rounds and the check the record's newer version starts.
        self.a.ok("copy", "pushed to the forged address")
        outcomes = {"sync": self.a.run("sync"), "paste": self.a.run("paste", remote),
                    "update": self.a.run("update", "--host", B_ID)}
        for what, r in outcomes.items():
            with self.subTest(what):
                self.assertNotEqual(r.returncode, 0, r.stderr)
        self.assertIn(f"Peer '{B_ID}' at {IP['x']}:{PORT} presented another key", outcomes["sync"].stderr.decode())
        qfenv.wait_for(lambda: len([c for c in forger.connections() if c["first"]]) >= 3, timeout=30,
                       what="A's calls at the forged address")
        for c in forger.connections():
            # Nothing (a reachability probe), or a TLS ClientHello and then a
            # handshake that failed at A's pin.
            self.assertTrue(c["first"] == "" or c["first"].startswith("1603"), c)
            self.assertEqual((c["handshake"], c["data"]), (False, ""), c)
        self.assertNoRun(checks_allowed=True)
        after = self.a.files()
        self.assertEqual(after[self.a.exe], before[self.a.exe])
        self.assertEqual(after["running image"], before["running image"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
