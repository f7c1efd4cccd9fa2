"""`revoke` against HTTP-only peers on 127.0.0.2 and .3 (in the suite's own
network namespace): the lines it prints, the key rotation with every clip
still readable, the usage listing, unknown selectors, and a revoke killed
at random points."""
import hashlib
import http.server
import json
import os
import random
import signal
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import qfenv  # noqa: E402

PORT = 7318


class Recorder(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        self.server.seen.append((self.command, self.path, body))
        if self.server.silent:
            time.sleep(5)
        try:
            self.send_response(200)
            self.send_header("Content-Length", "2")
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(b"{}")
        except OSError:
            pass  # the client stopped waiting (the silent-peer case)

    do_DELETE = do_POST = do_GET = answer


def fake(host):
    srv = http.server.ThreadingHTTPServer((host, PORT), Recorder)
    srv.seen, srv.silent = [], False
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    return srv


def peer(pid, host, paired):
    return {"peer_id": pid, "host": host, "port": PORT, "cert_fingerprint": "sha256:paired", "is_trusted": True,
            "paired_at_ms": paired, "verified_host": host}


class Revoke(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fakes = {h: fake(h) for h in ("127.0.0.2", "127.0.0.3")}

    @classmethod
    def tearDownClass(cls):
        for f in cls.fakes.values():
            f.shutdown()

    def setUp(self):
        for f in self.fakes.values():
            f.seen.clear()
            f.silent = False
        self.node = qfenv.Node("revoke")
        os.makedirs(self.node.config_dir)
        with open(self.node.path("config.json"), "w") as f:
            json.dump({"local_peer_id": "desk-me-lynx", "max_inline_clip_mb": 32}, f)
        self.write_peers()
        big = os.path.join(self.node.root, "big.bin")
        with open(big, "wb") as f:
            f.write(os.urandom(20 << 20))
        for args in (["copy", "one"], ["copy", "-f", big], ["copy", "three"]):
            r = self.node.run(*args)
            self.assertEqual(r.returncode, 0, r.stderr)
        self.before = self.pastes()

    def tearDown(self):
        self.node.cleanup()

    def write_peers(self):
        peers = {"peers": {"zeta-ann-nova": peer("zeta-ann-nova", "127.0.0.2", 10),
                           "alpha-bob-onyx": peer("alpha-bob-onyx", "127.0.0.3", 20)}, "revoked": []}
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
        removed = [p for (_, p, _) in self.fakes["127.0.0.2"].seen]
        other = [p for (_, p, _) in self.fakes["127.0.0.3"].seen]
        self.assertTrue(any("__control__:unpair:desk-me-lynx@default" in p or "__control__%3Aunpair" in p
                            for p in removed), removed)
        joined = " ".join(other)
        self.assertIn("zeta-ann-nova", joined)
        self.assertIn(new_key.hex(), joined)

    def test_silent_peer_costs_a_second_per_notice(self):
        for f in self.fakes.values():
            f.silent = True
        start = time.time()
        r = self.node.run("revoke", "zeta-ann-nova")
        self.assertEqual(r.returncode, 0, r.stderr)
        # One notice to the removed peer, two to the other one.
        self.assertLess(time.time() - start, 3 * 1.0 + 2.0)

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
        # The HTTP-only fakes answer the fallback's requests; a silent one
        # answers nothing within the round's time.
        r = self.node.run("sync")
        self.assertEqual((r.returncode, r.stderr.decode()),
                         (0, "✓ Synchronized mesh 'default': +0 clips, +0 peers across 2 peer node(s).\n"))
        self.fakes["127.0.0.3"].silent = True
        r = self.node.run("sync")
        self.assertEqual((r.returncode, r.stderr.decode()),
                         (0, f"⚠️  Peer 'alpha-bob-onyx' (127.0.0.3:{PORT}) did not answer.\n"
                             "✓ Synchronized mesh 'default': +0 clips, +0 peers across 1 peer node(s).\n"))
        self.fakes["127.0.0.2"].silent = True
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
