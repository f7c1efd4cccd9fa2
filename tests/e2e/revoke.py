"""`revoke` against scripted peers on 127.0.0.2 and .3 (in the suite's own
network namespace), each serving TLS with a certificate the node pins and
accepting only the node's own: the lines it prints, the key rotation with
every clip still readable, the notices (the new key only inside TLS, only
to pinned peers), the usage listing, unknown selectors, and a revoke killed
at random points."""
import hashlib
import json
import os
import random
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import qfenv  # noqa: E402
from sync_peer import ScriptedPeer, SilentPeer  # noqa: E402
from tls_identity import Identity  # noqa: E402

SRC = os.environ.get("QF_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
PORT = 7318
LOCAL_ID = "desk-me-lynx"
# The two peers every test has, by address.
PEERS = {"127.0.0.2": "zeta-ann-nova", "127.0.0.3": "alpha-bob-onyx"}


def peer(pid, host, paired, fingerprint):
    # Platform and version as the scripted peers report them: a round has
    # nothing to learn about them.
    return {"peer_id": pid, "host": host, "port": PORT, "cert_fingerprint": fingerprint, "is_trusted": True,
            "paired_at_ms": paired, "platform": "linux-x64", "version": "0.13.0", "verified_host": host}


def control_ids(scripted):
    """The ids of the RevokeClip calls a scripted peer received (its notices)."""
    return [e[2] for e in scripted.requests() if e[:2] == ("grpc", "RevokeClip")]


class Revoke(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        _, cls.pb = qfenv.compile_proto(SRC)
        cls.me = Identity(LOCAL_ID)
        cls.ids = {h: Identity(pid) for h, pid in PEERS.items()}

    def setUp(self):
        self.fakes = {h: self.scripted(h, self.ids[h]) for h in PEERS}
        self.extra = []
        self.node = qfenv.Node("revoke")
        os.makedirs(self.node.config_dir)
        self.me.install(self.node.config_dir)
        with open(self.node.path("config.json"), "w") as f:
            json.dump({"local_peer_id": LOCAL_ID, "max_inline_clip_mb": 32}, f)
        self.write_peers()
        big = os.path.join(self.node.root, "big.bin")
        with open(big, "wb") as f:
            f.write(os.urandom(20 << 20))
        for args in (["copy", "one"], ["copy", "-f", big], ["copy", "three"]):
            r = self.node.run(*args)
            self.assertEqual(r.returncode, 0, r.stderr)
        self.before = self.pastes()
        for f in self.fakes.values():
            f.reset()

    def tearDown(self):
        for f in [*self.fakes.values(), *self.extra]:
            f.close()
        self.node.cleanup()

    def scripted(self, host, identity):
        """A peer serving TLS as `identity`, accepting the node's certificate only."""
        return ScriptedPeer(self.pb, PORT, host, identity=identity, trusted_pems=[self.me.cert_pem])

    def silence(self, host):
        """The peer at `host` takes connections from now on and never answers
        (not even the TLS handshake)."""
        self.fakes[host].close()
        self.fakes[host] = SilentPeer(PORT, host)

    def write_peers(self, extra=()):
        entries = [peer(PEERS[h], h, 10 * (i + 1), self.ids[h].fingerprint) for i, h in enumerate(PEERS)]
        peers = {"peers": {e["peer_id"]: e for e in [*entries, *extra]}, "revoked": []}
        with open(self.node.path("peers-default.json"), "w") as f:
            json.dump(peers, f)

    def pastes(self):
        return [self.node.run("paste", str(i)).stdout for i in (1, 2, 3)]

    def vault(self, name):
        with open(self.node.path("vault", name), "rb") as f:
            return f.read()

    def files(self):
        out = {}
        for base, _, names in os.walk(self.node.config_dir):
            for n in names:
                with open(os.path.join(base, n), "rb") as f:
                    out[os.path.join(base, n)] = f.read()
        return out

    def test_revoke_one_peer(self):
        old_key = self.vault("vault-default.key")
        r = self.node.run("revoke", "zeta-ann-nova")
        self.assertEqual(r.returncode, 0, r.stderr)
        new_key = self.vault("vault-default.key")
        self.assertNotEqual(new_key, old_key)
        digest = hashlib.sha256(new_key).hexdigest()[:12]
        self.assertEqual(r.stderr.decode(),
                         f"✓ Revoked mesh access for peer 'zeta-ann-nova' (127.0.0.2:{PORT}) on mesh 'default'.\n"
                         f"✓ Rotated 256-bit ChaCha20-Poly1305 key ({digest}...) and re-encrypted local vault clips "
                         "for mesh 'default'.\n")
        self.assertEqual(self.vault("vault-default.keyring")[:32], old_key)
        self.assertEqual(self.vault("vault.key"), new_key)
        self.assertEqual(self.pastes(), self.before)
        self.assertEqual(len(self.before[1]), 20 << 20)
        self.assertNotIn(new_key.hex().encode(), r.stdout + r.stderr)
        # The removed peer is told to forget this device, and nothing else;
        # the remaining one who left and the new key. Each of them only over
        # TLS (the scripted peers speak nothing else) to the certificate pinned.
        removed, other = control_ids(self.fakes["127.0.0.2"]), control_ids(self.fakes["127.0.0.3"])
        self.assertEqual(removed, [f"__control__:unpair:{LOCAL_ID}@default"])
        self.assertEqual(other, ["__control__:unpair:zeta-ann-nova@default",
                                 f"__control__:rekey:{new_key.hex()}@default"])
        self.assertGreater(self.fakes["127.0.0.3"].tls_handshakes, 0)

    def test_new_key_goes_only_to_pinned_certificates(self):
        # Beside the two pinned peers: one paired by an earlier build (no
        # pinned certificate) and one whose address answers with another key
        # than the one pinned for it. Neither is given anything; the first is
        # named as having to pair again, the second as not having the key.
        old_build = self.scripted("127.0.0.4", Identity("gamma-cy-ember"))
        impostor = self.scripted("127.0.0.5", Identity("delta-di-fern"))
        self.extra += [old_build, impostor]
        pinned_elsewhere = Identity("delta-di-fern")
        self.write_peers(extra=[peer("gamma-cy-ember", "127.0.0.4", 30, "sha256:paired"),
                                peer("delta-di-fern", "127.0.0.5", 40, pinned_elsewhere.fingerprint)])
        r = self.node.run("revoke", "zeta-ann-nova")
        self.assertEqual(r.returncode, 0, r.stderr)
        new_key = self.vault("vault-default.key")
        lines = r.stderr.decode().splitlines()
        self.assertEqual(lines[0], f"✓ Revoked mesh access for peer 'zeta-ann-nova' (127.0.0.2:{PORT}) on mesh 'default'.")
        self.assertTrue(lines[1].startswith("✓ Rotated 256-bit ChaCha20-Poly1305 key ("), lines)
        self.assertEqual(lines[2:], ["⚠️  Peer 'delta-di-fern' did not take the new key of mesh 'default' (no answer "
                                     "from its pinned certificate within 5 s): it cannot open clips sealed from now "
                                     "on until it is paired again.",
                                     "⚠️  Peer 'gamma-cy-ember' was not given the new key of mesh 'default': it was "
                                     "paired by an earlier build and must pair again."])
        self.assertEqual(control_ids(self.fakes["127.0.0.3"])[-1], f"__control__:rekey:{new_key.hex()}@default")
        for f in (old_build, impostor):
            self.assertEqual((f.tls_handshakes, f.requests()), (0, []))
        self.assertEqual(self.pastes(), self.before)

    def test_silent_peer_costs_bounded_waits_and_is_named(self):
        for host in PEERS:
            self.silence(host)
        start = time.time()
        r = self.node.run("revoke", "zeta-ann-nova")
        self.assertEqual(r.returncode, 0, r.stderr)
        # A second for the removed peer's notice; five for the other one's, which
        # it did not take: it is not waited on again for the new key, and is named.
        self.assertLess(time.time() - start, 1.0 + 5.0 + 2.0)
        self.assertIn("⚠️  Peer 'alpha-bob-onyx' did not take the new key of mesh 'default' (no answer from its pinned certificate within 5 s): "
                      "it cannot open clips sealed from now on until it is paired again.", r.stderr.decode())

    def test_usage_listing_and_unknown_selectors(self):
        before = self.files()
        r = self.node.run("revoke")
        self.assertEqual(r.returncode, 1)
        # Numbered as `revoke N` counts: by peer id, ignoring case.
        self.assertEqual(r.stderr.decode(),
                         "Error: Specify a peer to revoke or pass --all to revoke all peers on mesh 'default'.\n"
                         "Currently paired peers:\n"
                         f"  1. alpha-bob-onyx (127.0.0.3:{PORT})\n"
                         f"  2. zeta-ann-nova (127.0.0.2:{PORT})\n")
        for sel in (["0"], ["--", "-1"], ["+"], ["  "]):
            r = self.node.run("revoke", *sel)
            self.assertEqual(r.returncode, 1, sel)
            if sel != ["  "]:
                self.assertEqual(r.stderr.decode(), f"Error: Peer '{sel[-1]}' not found in mesh 'default'.\n")
        self.assertEqual(self.files(), before)
        r = self.node.run("revoke", "2")
        self.assertEqual(r.returncode, 0)
        self.assertIn("'zeta-ann-nova'", r.stderr.decode())

    def test_killed_revoke_leaves_every_clip_readable(self):
        rng = random.Random(18)
        for _ in range(12):
            self.write_peers()
            proc = subprocess.Popen(self.node.argv("revoke", "--all"), env=self.node.env,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(rng.uniform(0.0, 0.25))
            proc.send_signal(signal.SIGKILL)
            proc.wait()
            self.assertEqual(self.pastes(), self.before)
        # The next run finishes the job and cleans up what a killed one left.
        self.write_peers()
        r = self.node.run("revoke", "--all")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.pastes(), self.before)
        leftovers = [n for n in os.listdir(self.node.path("vault", "blobs")) if ".rot." in n]
        self.assertEqual(leftovers, [])

    def test_sync_names_the_peers_that_did_not_answer(self):
        # The scripted peers answer the rounds; a silent one answers nothing
        # within the round's time.
        r = self.node.run("sync")
        self.assertEqual((r.returncode, r.stderr.decode()),
                         (0, "✓ Synchronized mesh 'default': +0 clips, +0 peers across 2 peer node(s).\n"))
        self.silence("127.0.0.3")
        r = self.node.run("sync")
        self.assertEqual((r.returncode, r.stderr.decode()),
                         (0, f"⚠️  Peer 'alpha-bob-onyx' (127.0.0.3:{PORT}) did not answer.\n"
                             "✓ Synchronized mesh 'default': +0 clips, +0 peers across 1 peer node(s).\n"))
        self.silence("127.0.0.2")
        r = self.node.run("sync")
        self.assertEqual(r.returncode, 1)
        lines = r.stderr.decode().splitlines()
        self.assertEqual(sorted(lines[:2]), [f"⚠️  Peer 'alpha-bob-onyx' (127.0.0.3:{PORT}) did not answer.",
                                             f"⚠️  Peer 'zeta-ann-nova' (127.0.0.2:{PORT}) did not answer."])
        self.assertEqual(lines[2:], ["Error: No peer of mesh 'default' answered; nothing was synchronized."])
        r = self.node.run("sync", "--json")
        self.assertEqual(r.returncode, 1)
        out = json.loads(r.stdout)
        self.assertEqual((out["status"], sorted((p["peer_id"], p["answered"]) for p in out["peers"])),
                         ("failed", [("alpha-bob-onyx", False), ("zeta-ann-nova", False)]))

    def test_sync_without_peers(self):
        os.remove(self.node.path("peers-default.json"))
        r = self.node.run("sync", "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.decode(), '{\n  "mesh": "default",\n  "peers": [],\n  "status": "success",\n'
                                            '  "total_synced_clips": 0,\n  "total_synced_peers": 0\n}\n')
        r = self.node.run("peers", "--json")
        self.assertEqual(r.stdout, b"[]\n")


if __name__ == "__main__":
    unittest.main(verbosity=2)
