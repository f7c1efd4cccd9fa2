"""A key rotation killed part-way heals at the next start: `revoke --all`
re-seals a vault of 300 clips (one of 50 MiB) and is killed with SIGKILL at
moments spread over the rotation by a seeded schedule; after each kill the
next process that opens the vault (`history`) finishes or undoes it, every
clip pastes its original bytes and no ".rot." or ".bak." file is left.

QF_ROTATION_KILLS sets the number of kills (default 8 here, to keep CTest
short on two cores; bench/rotation_kill.sh runs 20)."""
import concurrent.futures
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

KILLS = int(os.environ.get("QF_ROTATION_KILLS", "8"))
SMALL_CLIPS = 299
BIG = 50 << 20


class RotationRecovery(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.node = qfenv.Node("rotation-recovery")
        os.makedirs(cls.node.config_dir)
        with open(cls.node.path("config.json"), "w") as f:
            json.dump({"local_peer_id": "desk-me-lynx", "max_inline_clip_mb": 64}, f)
        rng = random.Random(9)
        cls.contents = []
        for i in range(SMALL_CLIPS):
            cls.contents.append(f"clip {i} {rng.getrandbits(64):016x}\n".encode())
        line = bytes(rng.getrandbits(8) % 26 + 97 for _ in range(99)) + b"\n"
        cls.contents.insert(SMALL_CLIPS // 2, line * (BIG // len(line)) + b"tail\n")
        for data in cls.contents:
            r = cls.node.run("copy", input=data, timeout=120)
            assert r.returncode == 0, r.stderr
        listed = json.loads(cls.node.run("history", "--json", "--limit", "1000").stdout)
        # Newest first in the listing, stored in order here.
        cls.ids = [c["clip_id"] for c in reversed(listed)]
        assert len(cls.ids) == len(cls.contents), len(cls.ids)

    @classmethod
    def tearDownClass(cls):
        cls.node.cleanup()

    def blobs(self):
        return os.listdir(self.node.path("vault", "blobs"))

    def leftovers(self):
        left = [n for n in self.blobs() if ".rot." in n or ".bak." in n]
        left += [n for n in os.listdir(self.node.path("vault")) if n.endswith(".rotating") or ".bak." in n]
        return left

    def mark(self):
        return self.node.path("vault", ".index-default.json.rotating")

    def write_peers(self, n):
        # Its address has no route here: the unpair notice fails at once.
        peer = {"peer_id": f"gone-peer-{n}", "host": "10.99.0.1", "port": 5288, "cert_fingerprint": "",
                "is_trusted": True, "paired_at_ms": 1700000000000, "verified_host": "10.99.0.1"}
        with open(self.node.path("peers-default.json"), "w") as f:
            json.dump({"peers": {peer["peer_id"]: peer}, "revoked": []}, f)

    def expect_every_clip_pastes(self, when):
        def paste(i):
            r = self.node.run("paste", self.ids[i], timeout=300)
            return i, r.returncode, r.stdout, r.stderr

        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            for i, code, out, err in pool.map(paste, range(len(self.ids))):
                self.assertEqual(code, 0, f"{when}: clip {i}: {err.decode(errors='replace')}")
                self.assertTrue(out == self.contents[i], f"{when}: clip {i} pastes other bytes ({len(out)} B)")

    def rotate(self, n, kill_after=None):
        """`revoke --all` of a fresh peer; killed `kill_after` seconds after the
        rotation has marked itself. Whether it was still at work then."""
        self.write_peers(n)
        proc = subprocess.Popen(self.node.argv("revoke", "--all"), env=self.node.env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if kill_after is None:
            _, err = proc.communicate(timeout=300)
            self.assertEqual(proc.returncode, 0, err)
            return False
        # The rotation has begun once it marked itself or wrote its first
        # temporary (what a build without the mark shows first).
        deadline = time.monotonic() + 60
        while proc.poll() is None and not os.path.exists(self.mark()) and \
                not any(".rot." in n for n in self.blobs()):
            self.assertLess(time.monotonic(), deadline, "the rotation never started")
            time.sleep(0.001)
        time.sleep(kill_after)
        running = proc.poll() is None
        proc.send_signal(signal.SIGKILL)
        proc.communicate(timeout=60)
        return running

    def test_killed_rotations_heal_at_the_next_start(self):
        # One whole rotation: how long one takes, and that it leaves nothing.
        start = time.monotonic()
        self.rotate(0)
        span = time.monotonic() - start
        self.assertEqual(self.leftovers(), [])
        self.expect_every_clip_pastes("after a whole rotation")

        rng = random.Random(22)
        interrupted = 0
        for n in range(1, KILLS + 1):
            when = f"kill {n}"
            running = self.rotate(n, kill_after=rng.uniform(0.0, span))
            left = self.leftovers()
            interrupted += bool(left)
            # The restart: the next process that opens the vault.
            r = self.node.run("history", "--json", "--limit", "1")
            self.assertEqual(r.returncode, 0, f"{when}: {r.stderr}")
            self.assertEqual(self.leftovers(), [], f"{when} (killed while running: {running}; left {len(left)})")
            self.expect_every_clip_pastes(when)
        print(f"{interrupted} of {KILLS} kills left a rotation half done (a whole one took {span:.2f} s)",
              file=sys.stderr)
        # The schedule lands inside rotations, not only before or after them.
        self.assertGreater(interrupted, 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
