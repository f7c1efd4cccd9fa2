"""Pairing across network namespaces on a private bridge (no uplink): A
(10.77.0.2) invites, B (.3) joins by PIN through LAN discovery, C (.4) by
the pairing URI, E (.6) while a rogue host on D (.5) accepts any PIN, G (.7)
over the HTTP fallback of a host on D that knows the PIN, H (.8) has A's own
id, I (.9) has B's. Every node has its own HOME, config, runtime and socket paths and a
daemon on port 7301 (never the default port: a daemon there ends the user's
other daemons). The bridge is captured while PINs are used: no PIN and no
key may cross it in clear. Each side pins the certificate fingerprint the
other sealed; a second device under a paired id is refused on either side."""
import base64
import hashlib
import json
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import cpace  # noqa: E402
import qfenv  # noqa: E402

SRC = os.environ.get("QF_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
NET = "10.77.0"
# Named per run: two runs of the suite on one machine never share a namespace.
PREFIX = f"qf18p{os.getpid()}"
PORT = 7301
IDS = {2: "desk-ann-falcon", 3: "laptop-bob-swift", 4: "tower-cy-orbit", 6: "box-eve-comet", 7: "pad-gus-kite",
       8: "desk-ann-falcon", 9: "laptop-bob-swift"}


NODES = {f"n{i}": i for i in (2, 3, 4, 5, 6, 7, 8, 9)}


def make_bridge():
    qfenv.make_bridge(PREFIX, NET, NODES, default_route=True)


def drop_bridge():
    qfenv.drop_bridge(PREFIX, NODES)


class NsNode(qfenv.NamespaceNode):
    """A node whose commands and daemon run in namespace n<i>."""

    def __init__(self, i):
        super().__init__(f"pair{i}", f"{PREFIX}-n{i}", IDS[i], PORT)
        self.i = i

    def stop(self):
        self.stop_daemon()
        self.cleanup()

    def read(self, *parts):
        with open(self.path(*parts), "rb") as f:
            return f.read()

    def quiet_snapshot(self):
        """The files once nothing writes them any more: the daemon (which
        syncs with the node's peers) is stopped first."""
        self.stop_daemon()
        return self.snapshot()

    def snapshot_without_certs(self):
        """The files, the node's certificate aside: `pair` makes it (when no
        daemon did) before it looks for a host."""
        return {k: v for k, v in self.snapshot().items() if not k.startswith("certs" + os.sep)}

    def snapshot(self):
        out = {}
        for base, _, files in os.walk(self.config_dir):
            for name in files:
                p = os.path.join(base, name)
                with open(p, "rb") as f:
                    out[os.path.relpath(p, self.config_dir)] = f.read()
        return out

    def key_and_peers(self):
        return {name: self.read(name) for name in ("vault/vault-default.key", "peers-default.json")
                if os.path.exists(self.path(name))}

    def entry_as_written(self, peer_id):
        """The default mesh's entry for `peer_id` as its peers file holds it:
        its fields in their order, compact."""
        with open(self.path("peers-default.json")) as f:
            return json.dumps(json.load(f)["peers"][peer_id])

    def failed_attempts(self):
        with open(self.path("pairing.json")) as f:
            return json.load(f)["failed_attempts"]

    def trusted(self):
        """The trusted entries of the default mesh's peers file."""
        with open(self.path("peers-default.json")) as f:
            peers = json.load(f)["peers"]
        return {k: v for k, v in peers.items() if v.get("is_trusted")}

    def fingerprint(self):
        """What peers pin for this node: its certificate's fingerprint."""
        return cpace.pem_fingerprint(self.read("certs", "tls-cert.pem"))


def rogue_host(node_id, key_hex, mesh="default", pin=None):
    """A fallback-only pairing host on D (n5): accepts every PIN, or knows `pin`."""
    argv = ["ip", "netns", "exec", f"{PREFIX}-n5", "/usr/bin/python3",
            os.path.join(SRC, "tests", "e2e", "lib", "rogue_pair_host.py"), node_id, str(PORT), key_hex, mesh]
    if pin:
        argv.append(pin)
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    assert proc.stdout.readline() == b"ready\n"
    return proc


def end(proc):
    proc.kill()
    proc.wait()
    proc.stdout.close()


def varint(n):
    out = b""
    while True:
        out += bytes([(n & 0x7f) | (0x80 if n > 0x7f else 0)])
        n >>= 7
        if not n:
            return out


def no_pin_failure(pin, port=5288):
    return (f"✗ No QuillFern peer on the network accepted pairing PIN {pin} (port {port}).\n"
            "Ensure the remote daemon/tray is running and you entered the active 6-digit PIN from "
            "'quillfern pair'.\n")


class Pairing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        make_bridge()
        # Cleanups run even when the set-up fails half-way: nodes first, then
        # the namespaces.
        cls.addClassCleanup(drop_bridge)
        cls.nodes = {}
        cls.addClassCleanup(lambda: [n.stop() for n in cls.nodes.values()])
        for i in (2, 3):
            cls.nodes[i] = NsNode(i)
            cls.nodes[i].start_daemon()
        a = cls.nodes[2]
        for text in ("alpha", "beta"):
            r = a.run("copy", text)
            assert r.returncode == 0, r.stderr

    def node(self, i, daemon=True):
        if i not in self.nodes:
            self.nodes[i] = NsNode(i)
            if daemon:
                self.nodes[i].start_daemon()
        return self.nodes[i]

    def pin_of_a(self, new=False):
        r = self.nodes[2].run("pair", "--json", *(["--new-pin"] if new else []))
        self.assertEqual(r.returncode, 0, r.stderr)
        return json.loads(r.stdout)["pairing_pin"]

    @staticmethod
    def daemon_log(node):
        try:
            with open(os.path.join(node.root, "daemon.err"), "rb") as f:
                return f.read()[-3000:].decode(errors="replace")
        except OSError:
            return ""

    def capture(self):
        # A datagram from A to B marks the end: once it is in the file, so is
        # every packet before it, however long a loaded machine kept tcpdump
        # from reading (a file that merely stopped growing for a while lost
        # the exchange under load).
        return qfenv.Capture(f"{PREFIX}-br", "any", marker_from=(f"{PREFIX}-n2", f"{NET}.3"))

    def assert_nothing_in_clear(self, cap, pin, key, seen):
        """Neither the PIN nor the key crossed the bridge; `seen` did (so the
        capture holds the exchange)."""
        self.assertTrue(cap.holds(seen), "the capture does not hold the exchange")
        self.assertFalse(cap.holds(pin.encode()), "the PIN crossed the bridge")
        self.assertFalse(cap.holds(b"\x20" + varint(int(pin))), "the PIN crossed the bridge as pin_challenge")
        for form in (key, key.hex().encode(), key.hex().upper().encode(), base64.b64encode(key)):
            self.assertFalse(cap.holds(form), f"the key crossed the bridge as {form[:12]!r}…")

    def test_1_host_side_forms(self):
        a = self.nodes[2]
        r = a.run("pair")
        self.assertEqual(r.returncode, 0, r.stderr)
        text = r.stdout.decode()
        m = re.match(r"QuillFern Sovereign Peer Pairing \(Mesh: default\):\n"
                     r"  Local Peer:   desk-ann-falcon\n"
                     r"  Pin:          (\d{6})  \(⏱ \d\d:\d\d / 10m\)\n"
                     r"  Pairing URL:  http://10\.77\.0\.2:5288/ui\?mesh=default&pin=(\d{6})\n\n", text)
        self.assertTrue(m, text)
        pin = m.group(1)
        self.assertEqual(m.group(2), pin)
        self.assertTrue(text.endswith(f"\nRun 'quillfern pair {pin}' on your second device to link.\n"), text)
        qr = text[m.end():].split("\n\nRun ")[0].split("\n")
        self.assertTrue(all(line.strip() == "" for line in (qr[0], qr[-1])), qr)
        self.assertEqual(len({len(line) for line in qr}), 1)
        self.assertIn("█", text)
        # The same PIN while it lives; --new-pin another.
        again = a.run("pair")
        self.assertIn(f"Pin:          {pin}  ".encode(), again.stdout)
        j = json.loads(a.run("pair", "--json").stdout)
        self.assertEqual(list(j), ["created_at_ms", "mesh", "node_id", "pairing_pin", "pairing_qr_svg",
                                   "pairing_remaining_secs", "pairing_timeout_mins", "pairing_ttl_ms",
                                   "pairing_uri", "pairing_url", "peer_id", "protocol_uri"])
        self.assertEqual(j["pairing_pin"], pin)
        self.assertEqual(j["pairing_url"], f"http://{NET}.2:5288/ui?mesh=default&pin={pin}")
        self.assertEqual(j["pairing_uri"], j["pairing_url"])
        self.assertEqual(j["protocol_uri"],
                         f"quillfern://pair?mesh=default&peer=desk-ann-falcon&pin={pin}&addr=http://{NET}.2:5288")
        svg = a.run("pair", "--svg").stdout
        self.assertTrue(svg.startswith(b"<svg ") and svg.endswith(b"</svg>"))
        decoded = subprocess.run("rsvg-convert | zbarimg --raw -q -", shell=True, input=svg, capture_output=True)
        self.assertEqual(decoded.stdout.decode(), j["pairing_url"] + "\n")
        newer = json.loads(a.run("pair", "--new-pin", "--json").stdout)["pairing_pin"]
        self.assertNotEqual(newer, pin)

    def test_2_wrong_and_short_pins(self):
        a, b = self.nodes[2], self.nodes[3]
        before, host_before = b.snapshot(), a.key_and_peers()
        pin = self.pin_of_a(new=True)
        wrong = "000000" if pin != "000000" else "111111"
        r = b.run("pair", wrong, "--port", str(PORT), timeout=120)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr.decode(), no_pin_failure(wrong, PORT))
        self.assertEqual(b.snapshot(), before)
        self.assertEqual(a.key_and_peers(), host_before)
        # Discovery or the sweep asked A, and only one of them did.
        self.assertEqual(a.failed_attempts(), 1)
        r = b.run("pair", "12345")
        self.assertEqual((r.returncode, r.stderr), (1, b"Error: Pairing PIN must be a 6-digit number (e.g. 398757) "
                                                       b"or a valid pairing URL.\n"))
        self.assertEqual(b.snapshot(), before)

    def test_3_join_by_pin_with_discovery(self):
        a, b = self.nodes[2], self.nodes[3]
        pin = self.pin_of_a()
        # --port: the port B names as its own service port (its daemon is
        # not on the default one), so that A can reach B afterwards.
        with self.capture() as cap:
            r = b.run("pair", pin, "--port", str(PORT), timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assert_nothing_in_clear(cap, pin, a.read("vault", "vault-default.key"), b"laptop-bob-swift")
        err = r.stderr.decode()
        self.assertIn("✓ Synchronized 256-bit ChaCha20-Poly1305 mesh encryption key with 'desk-ann-falcon' on mesh "
                      "'default'.\n", err)
        self.assertIn(f"✓ Discovered & paired with LAN peer 'desk-ann-falcon' ({NET}.2:{PORT}) on mesh 'default' "
                      f"using PIN {pin}.\n", err)
        self.assertEqual(r.stdout.decode(), "Peer trust established (PIN pairing, pinned certificate, shared mesh key). "
                         "Saved to " + b.path("peers-default.json") + "\n")
        self.assertEqual(b.read("vault", "vault-default.key"), a.read("vault", "vault-default.key"))
        trusted = b.trusted()
        self.assertEqual(list(trusted), ["desk-ann-falcon"])
        # Each side pinned the certificate of the other.
        self.assertEqual(trusted["desk-ann-falcon"]["cert_fingerprint"], a.fingerprint())
        self.assertEqual(a.trusted()["laptop-bob-swift"]["cert_fingerprint"], b.fingerprint())
        self.assertEqual(trusted["desk-ann-falcon"]["host"], f"{NET}.2")
        self.assertEqual(trusted["desk-ann-falcon"].get("verified_host"), f"{NET}.2")
        for name, data in b.snapshot().items():
            self.assertNotIn(pin.encode(), data, name)
        # The listing, both forms.
        peers = b.run("peers")
        self.assertEqual(peers.stdout.decode(),
                         "QuillFern Trusted Peers (Mesh: default):\n  Local Peer: laptop-bob-swift\n"
                         "  Remote Peers (1):\n"
                         f"    • 🐧 desk-ann-falcon ({NET}.2:{PORT}) [linux-x64 v0.13.0]\n")
        listed = json.loads(b.run("peers", "--json").stdout)
        self.assertEqual([p["peer_id"] for p in listed], ["desk-ann-falcon"])
        self.assertEqual(listed[0]["cert_fingerprint_sha256"], a.fingerprint())
        self.assertFalse(listed[0]["pair_again"])
        # A knows B too.
        self.assertIn("laptop-bob-swift", a.trusted())
        self.assertIn("✓ Synchronized 2 clipboard history items from 'desk-ann-falcon' on mesh 'default'.\n", err)
        self.assertEqual(b.run("paste").stdout.rstrip(b"\n"), b"beta")
        # A clip copied on B while A's daemon is down (so B's push cannot
        # reach A) comes to A with `sync`.
        a.stop_daemon()
        try:
            self.assertEqual(b.run("copy", "gamma").returncode, 0)
            r = a.run("sync")
            self.assertTrue(r.stderr.decode().startswith("✓ Synchronized mesh 'default': +1 clips, "), r.stderr)
            self.assertEqual(a.run("paste").stdout.rstrip(b"\n"), b"gamma")
        finally:
            a.start_daemon()

    def test_4_join_by_uri(self):
        a, c = self.nodes[2], self.node(4)
        pin = self.pin_of_a()
        uri = f"quillfern://pair?mesh=default&peer=desk-ann-falcon&pin={pin}&addr=http://{NET}.2:9999"
        # The address's port 9999 is ignored: the port is --port.
        with self.capture() as cap:
            r = c.run("pair", uri, "--port", str(PORT), timeout=120)
        # A's daemon was restarted at the end of the previous test and syncs
        # with B at once; a step of that sync which hashed the local build on
        # an I/O worker (seconds under load) left this request unanswered past
        # the candidate's 3 s. A's daemon's log goes with a failure.
        self.assertEqual(r.returncode, 0, f"{r.stderr.decode()}; A's daemon: {self.daemon_log(a)}")
        self.assertIn(f"✓ Discovered & paired with LAN peer 'desk-ann-falcon' ({NET}.2:{PORT})", r.stderr.decode())
        self.assertEqual(c.read("vault", "vault-default.key"), a.read("vault", "vault-default.key"))
        self.assert_nothing_in_clear(cap, pin, a.read("vault", "vault-default.key"), b"tower-cy-orbit")

    def test_5_a_host_that_accepts_every_pin_wins_nothing(self):
        a, e = self.nodes[2], self.node(6)
        rogue_key = "5" * 64
        rogue = rogue_host("rogue-node", rogue_key)
        try:
            # Any PIN: the rogue says yes and cannot prove it; nothing on
            # either side changes (A is asked once and counts it).
            pin = self.pin_of_a(new=True)
            wrong = "111111" if pin != "111111" else "222222"
            before, host_before = e.snapshot(), a.key_and_peers()
            # --port: the daemons listen on PORT, so the sweep reaches A too when
            # its discovery answer comes after the 250 ms window (under load);
            # without it only discovery could find A, and a late answer left A
            # unasked (no attempt counted, no pairing).
            r = e.run("pair", wrong, "--port", str(PORT), timeout=180)
            self.assertEqual((r.returncode, r.stderr.decode()), (1, no_pin_failure(wrong, PORT)))
            self.assertEqual(e.snapshot(), before)
            self.assertEqual(a.key_and_peers(), host_before)
            self.assertEqual(a.failed_attempts(), 1)
            r = e.run("pair", wrong, "--host", f"{NET}.5", "--port", str(PORT), timeout=60)
            self.assertEqual((r.returncode, r.stderr.decode()), (1, no_pin_failure(wrong, PORT)))
            self.assertEqual(e.snapshot(), before)
            # The right PIN with the rogue answering too: only A can prove it.
            with self.capture() as cap:
                r = e.run("pair", pin, "--port", str(PORT), timeout=180)
            self.assertEqual(r.returncode, 0, r.stderr)
            paired = [k for k, v in e.trusted().items() if v.get("cert_fingerprint") == a.fingerprint()]
            self.assertEqual(paired, ["desk-ann-falcon"], e.trusted())
            self.assertEqual(e.read("vault", "vault-default.key"), a.read("vault", "vault-default.key"))
            self.assertEqual(r.stderr.decode().count("✓ Discovered & paired"), 1)
            self.assert_nothing_in_clear(cap, pin, a.read("vault", "vault-default.key"), b"box-eve-comet")
        finally:
            end(rogue)

    def test_6_host_mesh_name_is_checked(self):
        # A host that knows the PIN but names a mesh no file name may carry:
        # nothing is recorded. C syncs with A: its daemon is stopped first, so
        # only the pairing could change its files.
        c = self.node(4)
        rogue = rogue_host("rogue-node", "6" * 64, "../evil", pin="123456")
        try:
            before = c.quiet_snapshot()
            r = c.run("pair", "123456", "--host", f"{NET}.5", "--port", str(PORT), timeout=120)
            self.assertEqual((r.returncode, r.stderr), (1, b"Error: Invalid mesh name '../evil'\n"))
            self.assertEqual(c.snapshot(), before)
        finally:
            end(rogue)

    def test_7_right_pin_over_the_fallback(self):
        g = self.node(7)
        key = bytes(range(32, 64))
        host = rogue_host("fallback-node", key.hex(), pin="246810")
        try:
            with self.capture() as cap:
                r = g.run("pair", "246810", "--host", f"{NET}.5", "--port", str(PORT), timeout=120)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn(f"✓ Discovered & paired with LAN peer 'fallback-node' ({NET}.5:{PORT})", r.stderr.decode())
            self.assertEqual(g.read("vault", "vault-default.key"), key)
            self.assertEqual(list(g.trusted()), ["fallback-node"])
            self.assertEqual(g.trusted()["fallback-node"]["cert_fingerprint"],
                             "sha256:" + hashlib.sha256(b"fallback-node").hexdigest())
            self.assert_nothing_in_clear(cap, "246810", key, b"pad-gus-kite")
        finally:
            end(host)

    def test_8_a_host_with_this_devices_id(self):
        # H was given A's id: the pairing stops before anything is written,
        # and A counts no attempt.
        a, h = self.nodes[2], self.node(8, daemon=False)
        pin = self.pin_of_a(new=True)
        self.assertEqual(h.run("mesh", "list").returncode, 0)  # the files every command makes
        before, host_before = h.snapshot_without_certs(), a.key_and_peers()
        r = h.run("pair", pin, "--host", f"{NET}.2", "--port", str(PORT), timeout=60)
        self.assertEqual((r.returncode, r.stderr.decode()), (
            1, f"Error: The pairing host at {NET}.2 has this device's own node id 'desk-ann-falcon'; give one of "
               "the two devices another id (local_peer_id in config.json) and pair again\n"))
        self.assertEqual(h.snapshot_without_certs(), before)
        self.assertEqual(a.key_and_peers(), host_before)
        self.assertEqual(a.failed_attempts(), 0)

    def test_9_a_second_device_under_a_paired_id(self):
        a, b = self.nodes[2], self.nodes[3]
        # The host refuses: I has B's id, which A pins to B's certificate. A's
        # entry for B stays as it was written (every field, in its order) and
        # no attempt of the PIN is counted; I writes nothing of the pairing.
        i = self.node(9, daemon=False)
        self.assertEqual(i.run("mesh", "list").returncode, 0)
        pin = self.pin_of_a(new=True)
        entry = a.entry_as_written("laptop-bob-swift")
        self.assertEqual(json.loads(entry)["cert_fingerprint"], b.fingerprint())
        before = i.snapshot_without_certs()
        r = i.run("pair", pin, "--host", f"{NET}.2", "--port", str(PORT), timeout=60)
        self.assertEqual((r.returncode, r.stderr.decode()), (
            1, f"Error: Pairing with 'desk-ann-falcon' at {NET}.2 failed: Device 'laptop-bob-swift' is already "
               "paired with 'desk-ann-falcon' under another key; revoke it on 'desk-ann-falcon' first: quillfern "
               "revoke laptop-bob-swift\n"))
        self.assertEqual(i.snapshot_without_certs(), before)
        self.assertEqual(a.entry_as_written("laptop-bob-swift"), entry)
        self.assertEqual(a.failed_attempts(), 0)
        self.assertIn("⚠️  Pairing refused: device 'laptop-bob-swift' is already paired on mesh 'default' under "
                      "another key; revoke it first: quillfern revoke laptop-bob-swift", self.daemon_log(a))
        # The candidate refuses: H has A's id and hosts a PIN; B, which pins
        # A's certificate under that id, keeps every file as it was: its key,
        # its peers file with the entry for A. B's daemon is stopped first, so
        # that only the pairing could write (a running one would also follow
        # H's mDNS record, which names A's id, with the entry's routing host).
        h = self.node(8, daemon=False)
        h.start_daemon()
        r = h.run("pair", "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        pin = json.loads(r.stdout)["pairing_pin"]
        self.assertEqual(b.trusted()["desk-ann-falcon"]["cert_fingerprint"], a.fingerprint())
        before = b.quiet_snapshot()
        try:
            r = b.run("pair", pin, "--host", f"{NET}.8", "--port", str(PORT), timeout=60)
            self.assertEqual((r.returncode, r.stderr.decode()), (
                1, f"Error: 'desk-ann-falcon' is already paired on mesh 'default' under another key, and the pairing "
                   f"host at {NET}.8 presented a different one; if that device was reset or replaced, revoke it "
                   "first: quillfern revoke desk-ann-falcon\n"))
            self.assertEqual(b.snapshot(), before)
        finally:
            b.start_daemon()


if __name__ == "__main__":
    unittest.main(verbosity=2)
