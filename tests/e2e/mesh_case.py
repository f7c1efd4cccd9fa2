"""A mesh typed in another letter case is the same mesh: A (10.78.29.2) and
B (.3) pair with `pair --mesh Work` and `pair --mesh DEFAULT`, then copy,
delete and sync typed as "DEFAULT", "Work" and "WORK" reach the peer that
pairing recorded. Each node has its own HOME, config, runtime and socket
paths and a daemon on port 7301, in namespaces on a bridge without uplink,
named per run. Pairing pins each node's certificate on the other: every
call after it goes over TLS to that key."""
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import qfenv  # noqa: E402

NET = "10.78.29"
PREFIX = f"qf29m{os.getpid() % 100000}"
PORT = 7301
IDS = {2: "desk-ann-falcon", 3: "laptop-bob-swift"}
NODES = {"n2": 2, "n3": 3}


class NsNode(qfenv.NamespaceNode):
    def __init__(self, i):
        super().__init__(f"meshcase{i}", f"{PREFIX}-n{i}", IDS[i], PORT)
        self.i = i

    def ok(self, *args):
        r = self.run(*args)
        if r.returncode != 0:
            raise AssertionError(f"{args}: {r.stderr.decode()}")
        return r

    def history(self, mesh):
        r = self.ok("--mesh", mesh, "history", "--no-sync", "--json")
        return [c["clip_id"] for c in json.loads(r.stdout or b"[]")]

    def copy(self, text, mesh):
        self.ok("--mesh", mesh, "copy", text)
        return self.history(mesh)[0]


class MeshCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        qfenv.drop_bridge(PREFIX, NODES)
        qfenv.make_bridge(PREFIX, NET, NODES, default_route=True)
        cls.a, cls.b = NsNode(2), NsNode(3)
        for n in (cls.a, cls.b):
            n.start_daemon()
        for typed in ("Work", "DEFAULT"):
            r = cls.a.ok("--mesh", typed, "pair", "--json", "--new-pin")
            pin = json.loads(r.stdout)["pairing_pin"]
            cls.b.ok("--mesh", typed, "pair", pin)

    @classmethod
    def tearDownClass(cls):
        for n in (cls.a, cls.b):
            n.stop_daemon()
            n.cleanup()
        qfenv.drop_bridge(PREFIX, NODES)

    def test_pairing_recorded_one_file_per_mesh(self):
        for n, other in ((self.a, 3), (self.b, 2)):
            names = sorted(f for f in os.listdir(n.config_dir) if f.startswith("peers") and f.endswith(".json"))
            self.assertEqual(names, ["peers-default.json", "peers-work.json", "peers.json"])
            for mesh in ("default", "work"):
                with open(n.path(f"peers-{mesh}.json")) as f:
                    self.assertTrue(json.load(f)["peers"][IDS[other]]["is_trusted"])

    def test_copy_and_delete_in_any_case_reach_the_peer(self):
        for typed, stored, other_case in (("DEFAULT", "default", "Default"), ("Work", "work", "WORK")):
            with self.subTest(mesh=typed):
                cid = self.a.copy(f"typed as {typed}", typed)
                qfenv.wait_for(lambda: cid in self.b.history(stored), 15, f"the {typed} clip on B")
                self.assertEqual(self.b.ok("--mesh", other_case, "paste", cid).stdout, f"typed as {typed}\n".encode())
                self.a.ok("--mesh", other_case, "delete", cid)
                qfenv.wait_for(lambda: cid not in self.b.history(stored), 15, f"the {typed} removal on B")
        # Nothing went to a vault of its own under the typed spelling.
        for n in (self.a, self.b):
            for f in os.listdir(n.path("vault")) + os.listdir(n.config_dir):
                self.assertEqual(f, f.lower(), f"a file under the typed spelling on n{n.i}")

    def test_sync_in_any_case_pulls_what_the_peer_holds(self):
        self.b.stop_daemon()
        try:
            ids = {typed: self.a.copy(f"while B was away, {typed}", typed) for typed in ("DEFAULT", "Work")}
            for typed, stored in (("DEFAULT", "default"), ("Work", "work")):
                with self.subTest(mesh=typed):
                    self.assertNotIn(ids[typed], self.b.history(stored))
                    self.b.ok("--mesh", typed.upper(), "sync")
                    self.assertIn(ids[typed], self.b.history(stored))
        finally:
            self.b.start_daemon()


if __name__ == "__main__":
    unittest.main(verbosity=2)
