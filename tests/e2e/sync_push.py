"""Two devices of one mesh on a private bridge: what one copies reaches the
other at once, what one deletes goes from the other, and the other's sync
loop wakes when asked.

Namespaces A (10.78.16.2) and B (.3) on a bridge without uplink, each node
with its own configuration, runtime, socket and HOME, one mesh key shared by
both, each naming the other as a trusted peer with its certificate pinned (as
pairing leaves them); daemons on port 7301. A third namespace (.4) holds a
python ClipboardMesh peer, pinned by B and pinning B, that counts B's sync
rounds.
"""
import json
import os
import signal
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import qfenv  # noqa: E402
from tls_identity import Identity  # noqa: E402

BIN = qfenv.QF_BINARY
HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.environ.get("QF_SOURCE_DIR", os.path.dirname(os.path.dirname(HERE)))
NET = "10.78.16"
# Named namespaces are seen by every run on the machine: a run that set up or
# dropped "qf16p-a" took it from another run of this suite. Each run has its own.
PREFIX = f"qf16p{os.getpid()}"
PORT = 7301
IDS = {"a": "laptop-ann-otter", "b": "desk-bob-heron"}
IPS = {"a": f"{NET}.2", "b": f"{NET}.3", "c": f"{NET}.4"}
COUNTER_ID = "tablet-cal-wren"
IDENTITIES = {name: Identity(node_id) for name, node_id in {**IDS, "c": COUNTER_ID}.items()}


NODES = {"a": 2, "b": 3, "c": 4}


def make_bridge():
    qfenv.make_bridge(PREFIX, NET, NODES, default_route=True)


def drop_bridge():
    qfenv.drop_bridge(PREFIX, NODES)


def peer_entry(name):
    return {"peer_id": IDENTITIES[name].node_id, "host": IPS[name], "port": PORT,
            "cert_fingerprint": IDENTITIES[name].fingerprint, "is_trusted": True,
            "paired_at_ms": 1700000000000, "platform": "linux-x64", "version": "0.13.0",
            "verified_host": IPS[name]}


class Device:
    """One node in its namespace: files written directly, as pairing would."""

    def __init__(self, name, keys):
        self.name = name
        self.ns = f"{PREFIX}-{name}"
        self.node = qfenv.Node(f"sync-{name}")
        self.daemon = None
        other = "b" if name == "a" else "a"
        os.makedirs(self.node.path("vault"), mode=0o700)
        with open(self.node.path("config.json"), "w") as f:
            json.dump({"local_peer_id": IDS[name]}, f)
        IDENTITIES[name].install(self.node.config_dir)
        with open(self.node.path("meshes.json"), "w") as f:
            json.dump({"active_mesh": "default", "meshes": [
                {"name": "default", "mesh_id": "7d1c0b9e-5f3a-4e55-9a41-6f1f0b7c2d10", "created_at_ms": 1},
                {"name": "work", "mesh_id": "0b6f9a9e-2c1d-4b7e-8f00-3a5b6c7d8e9f", "created_at_ms": 2}]}, f)
        for mesh, key in keys.items():
            path = self.node.path("vault", f"vault-{mesh}.key")
            with open(os.open(path, os.O_WRONLY | os.O_CREAT, 0o600), "wb") as f:
                f.write(key)
            self.write_peers(mesh, {IDS[other]: peer_entry(other)})

    def write_peers(self, mesh, peers):
        with open(self.node.path(f"peers-{mesh}.json"), "w") as f:
            json.dump({"peers": peers, "revoked": []}, f)

    def peers(self, mesh="default"):
        with open(self.node.path(f"peers-{mesh}.json")) as f:
            return json.load(f)["peers"]

    def run(self, *args, input=None, timeout=60):
        if isinstance(input, str):
            input = input.encode()
        return subprocess.run(["ip", "netns", "exec", self.ns, BIN, *args], env=self.node.env, input=input,
                              stdin=None if input is not None else subprocess.DEVNULL, capture_output=True,
                              timeout=timeout)

    def start(self):
        err = open(os.path.join(self.node.root, "daemon.err"), "ab")
        self.daemon = subprocess.Popen(["ip", "netns", "exec", self.ns, BIN, "daemon", "-p", str(PORT)],
                                       env=self.node.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=err)
        err.close()
        qfenv.wait_for(lambda: self.reachable() or self.daemon.poll() is not None, what=f"{self.name}'s daemon")
        if self.daemon.poll() is not None:
            raise AssertionError(f"{self.name}'s daemon ended")
        qfenv.wait_for(lambda: os.path.exists(self.node.socket), what="IPC socket")

    def reachable(self):
        r = subprocess.run(["ip", "netns", "exec", self.ns, "/usr/bin/python3", "-c",
                            f"import socket;socket.create_connection(('{IPS[self.name]}',{PORT}),timeout=0.3)"],
                           capture_output=True)
        return r.returncode == 0

    def stop(self):
        if self.daemon and self.daemon.poll() is None:
            self.daemon.send_signal(signal.SIGTERM)
            try:
                self.daemon.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.daemon.kill()
                self.daemon.wait()
        self.daemon = None

    def history(self, mesh="default"):
        r = self.run("--mesh", mesh, "history", "--no-sync", "--json")
        if r.returncode != 0:
            raise AssertionError(r.stderr.decode())
        return [c["clip_id"] for c in json.loads(r.stdout or b"[]")]

    def copy(self, text, mesh="default"):
        r = self.run("--mesh", mesh, "copy", text)
        if r.returncode != 0:
            raise AssertionError(r.stderr.decode())
        return self.history(mesh)[0]




# A ClipboardMesh peer (TLS with its own certificate, taking only callers
# that present B's) that answers SyncClips with nothing, 3 s late while the
# file named "hold" exists, and logs one line per call with the id its caller
# names.
COUNTER = r'''
import os, shutil, sys, threading, time
pb_dir, lib, log, hold, host, port, certs, trusted = sys.argv[1:9]
sys.path[:0] = [pb_dir, lib]
from quillfern.v1 import clipboard_mesh_pb2 as pb
from sync_peer import ScriptedPeer

class Files:
    """The peer's identity as the test made it (its pin is in B's peers file)."""
    def write_files(self, directory):
        out = tuple(os.path.join(directory, n) for n in ("tls-cert.pem", "key.pem"))
        for name, dst in zip(("tls-cert.pem", "key.pem"), out):
            shutil.copyfile(os.path.join(certs, name), dst)
        return out

class Counter(ScriptedPeer):
    def record(self, *entry):
        super().record(*entry)
        if entry[:2] != ("grpc", "SyncClips"):
            return
        caller = dict(entry[2]).get("x-quillfern-node-id", "-").split("@")[0]
        with open(log, "a") as f:
            f.write("%f start %s\n" % (time.time(), caller))
        if os.path.exists(hold):
            time.sleep(3)
        with open(log, "a") as f:
            f.write("%f end\n" % time.time())

with open(trusted) as f:
    Counter(pb, int(port), host, identity=Files(), trusted_pems=[f.read()])
threading.Event().wait()
'''


class PushBetweenDevices(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        drop_bridge()  # what a killed run of the same pid left
        make_bridge()
        keys = {"default": os.urandom(32), "work": os.urandom(32)}
        cls.a = Device("a", keys)
        cls.b = Device("b", keys)
        cls.a.start()
        cls.b.start()

    @classmethod
    def tearDownClass(cls):
        for d in (cls.a, cls.b):
            d.stop()
        drop_bridge()
        for d in (cls.a, cls.b):
            d.node.cleanup()

    def test_copy_on_a_is_on_b_at_once(self):
        # The push has its own bound of 3 s; the rest is the two commands'
        # start on a loaded machine (B's loop waits up to 15 s between its
        # cycles, so it is the push that brings the clip this soon).
        cid = self.a.copy("hello")
        qfenv.wait_for(lambda: cid in self.b.history(), timeout=12.0, what="the clip on B")
        r = self.b.run("paste")
        self.assertEqual((r.returncode, r.stdout), (0, b"hello\n"), r.stderr)
        self.assertEqual(self.a.run("paste").stdout, r.stdout)

    def test_delete_on_a_goes_from_b_for_good(self):
        cid = self.a.copy("soon gone everywhere")
        qfenv.wait_for(lambda: cid in self.b.history(), timeout=12.0, what="the clip on B")
        r = self.a.run("delete", cid)
        self.assertEqual(r.returncode, 0, r.stderr)
        qfenv.wait_for(lambda: cid not in self.b.history(), timeout=10, what="the removal on B")
        # B's next cycles (woken at once) bring nothing back.
        for _ in range(2):
            self.sync_now(self.b)
            deadline = time.time() + 3
            while time.time() < deadline:
                self.assertNotIn(cid, self.b.history())
                time.sleep(0.2)

    def test_work_mesh_fan_out_names_the_mesh(self):
        cid = self.a.copy("on the work mesh", mesh="work")
        qfenv.wait_for(lambda: cid in self.b.history("work"), timeout=12.0, what="the clip on B's work mesh")
        self.assertNotIn(cid, self.b.history("default"))
        # B takes "<id>@work" as a removal in its work mesh; a bare id would
        # name its default mesh and remove nothing there.
        r = self.a.run("--mesh", "work", "delete", cid)
        self.assertEqual(r.returncode, 0, r.stderr)
        qfenv.wait_for(lambda: cid not in self.b.history("work"), timeout=10, what="the removal on B's work mesh")

    def sync_now(self, dev, times=1):
        # One process sends them all: a burst, not one process start apiece.
        code = (f"import socket;s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                f"for _ in range({times}): s.sendto(b'QUILLFERN_SYNC_NOW',('{IPS[dev.name]}',5289))")
        subprocess.run(["ip", "netns", "exec", f"{PREFIX}-c", "/usr/bin/python3", "-c", code], check=True)

    def test_clip_copied_while_b_is_down_arrives_in_b_first_cycle(self):
        self.b.stop()
        try:
            cid = self.a.copy("while B was away")
            self.assertNotIn(cid, self.b.history())
            started = time.monotonic()
            self.b.start()
            # The loop's first cycle starts 300 ms after the daemon.
            qfenv.wait_for(lambda: cid in self.b.history(), timeout=8, what="the clip in B's first cycle")
            self.assertLess(time.monotonic() - started, 8)
        finally:
            if self.b.daemon is None:
                self.b.start()

    def test_a_peer_away_or_stalled_is_marked_and_the_loop_delivers(self):
        away_file = self.a.node.path("away-peers.json")

        def marked():
            try:
                with open(away_file) as f:
                    return IDS["b"] in json.load(f)
            except (OSError, ValueError):
                return False

        # Stalled: B's daemon, stopped by SIGSTOP, takes connections and
        # answers nothing. The copy returns and A remembers B as away.
        self.b.daemon.send_signal(signal.SIGSTOP)
        try:
            stalled = self.a.copy("while B was stalled")
            self.assertTrue(marked())
        finally:
            self.b.daemon.send_signal(signal.SIGCONT)
        # Back: the loops deliver the clip, and B's round with A clears the mark.
        qfenv.wait_for(lambda: stalled in self.b.history(), timeout=25, what="the stalled copy on B")
        qfenv.wait_for(lambda: not marked(), timeout=25, what="A's mark of B cleared")

        # Away: B's daemon down. The first copy finds it away; the next one
        # leaves it out and it stays marked.
        self.b.stop()
        try:
            first = self.a.copy("while B was down")
            self.assertTrue(marked())
            second = self.a.copy("also while B was down")
            self.assertTrue(marked())
            self.b.start()
            qfenv.wait_for(lambda: {first, second} <= set(self.b.history()), timeout=10,
                           what="both copies on B after its return")
            qfenv.wait_for(lambda: not marked(), timeout=10, what="A's mark of B cleared")
            # Pushes reach B again. B has just started and caught up, so on a
            # loaded machine the push may need its whole 3 s bound, after two
            # commands' start; B's loop pauses up to 15 s between cycles.
            cid = self.a.copy("B is back")
            qfenv.wait_for(lambda: cid in self.b.history(), timeout=12.0, what="the clip on B")
        finally:
            if self.b.daemon is None:
                self.b.start()

    def test_a_moved_peer_is_found_again_by_the_discovery_probe(self):
        # A knows B at an address where nobody answers any more (B moved).
        real = peer_entry("b")
        moved = dict(real, host=f"{NET}.77", verified_host=f"{NET}.77")
        self.a.write_peers("default", {IDS["b"]: moved})
        try:
            started = time.monotonic()
            cid = self.a.copy("found again")
            qfenv.wait_for(lambda: cid in self.b.history(), timeout=10, what="the clip on B")
            self.assertLess(time.monotonic() - started, 10)
            qfenv.wait_for(lambda: self.a.peers()[IDS["b"]]["host"] == IPS["b"], timeout=5,
                           what="B's new address in A's peers file")
            entry = self.a.peers()[IDS["b"]]
            self.assertEqual(entry["port"], PORT)
            # Where pairing found B is not moved by what anyone on the LAN
            # answers (an answer from the new address proves nothing; B's key
            # does, in the handshake).
            self.assertEqual(entry["verified_host"], f"{NET}.77")
            # B's authority is its key, not that address: a delete B sends from
            # where it is now goes through.
            r = self.b.run("delete", cid)
            self.assertEqual(r.returncode, 0, r.stderr)
            qfenv.wait_for(lambda: cid not in self.a.history(), timeout=10, what="B's removal on A")
        finally:
            self.a.write_peers("default", {IDS["b"]: real})

    def test_sync_now_starts_one_cycle(self):
        pb_dir, _ = qfenv.compile_proto(SRC)
        log = os.path.join(self.b.node.root, "rounds.log")
        hold = os.path.join(self.b.node.root, "hold")
        certs = os.path.join(self.b.node.root, "counter-certs")
        IDENTITIES["c"].write_files(certs)
        counter_err = open(os.path.join(self.b.node.root, "counter.err"), "ab")
        counter = subprocess.Popen(["ip", "netns", "exec", f"{PREFIX}-c", "/usr/bin/python3", "-c", COUNTER, pb_dir,
                                    os.path.join(HERE, "lib"), log, hold, IPS["c"], str(PORT), certs,
                                    self.b.node.path("certs", "tls-cert.pem")], stdout=subprocess.DEVNULL,
                                   stderr=counter_err)
        counter_err.close()
        self.b.write_peers("default", {IDS["a"]: peer_entry("a"), COUNTER_ID: peer_entry("c")})

        def starts():
            try:
                with open(log) as f:
                    # A learns of this peer from B's peer list and may call it
                    # too (the peer takes only B's key): only B's rounds count.
                    return [float(line.split()[0]) for line in f
                            if line.split()[1:] == ["start", IDS["b"]]]
            except FileNotFoundError:
                return []
        try:
            # A quiet wait between cycles lasts about 15 s: a raise cuts it.
            qfenv.wait_for(lambda: len(starts()) >= 1, timeout=30, what="a round with the counting peer")
            time.sleep(0.5)
            before = len(starts())
            self.sync_now(self.b)
            qfenv.wait_for(lambda: len(starts()) > before, timeout=3, what="a cycle at once")
            # Ten raises while a cycle runs (the peer holds its answer 3 s):
            # one more cycle right after it, then the full pause.
            with open(hold, "w"):
                pass
            self.sync_now(self.b)
            qfenv.wait_for(lambda: len(starts()) > before + 1, timeout=3, what="the held round")
            self.sync_now(self.b, 10)
            os.unlink(hold)
            held = len(starts())
            qfenv.wait_for(lambda: len(starts()) > held, timeout=4, what="one cycle after the raises")
            after = len(starts())
            time.sleep(6)
            t0 = starts()[0]
            self.assertEqual(len(starts()), after, ["%.2f" % (x - t0) for x in starts()])
        finally:
            counter.kill()
            counter.wait()
            self.b.write_peers("default", {IDS["a"]: peer_entry("a")})


if __name__ == "__main__":
    unittest.main(verbosity=2)
