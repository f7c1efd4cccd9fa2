"""The Bluetooth relay on UDP 5290 of a running daemon: status records,
frames sealed by python3-cryptography sent whole and in chunks, and the
relay's absence when the Bluetooth transport is off at start.

Runs in the suite's own network namespace (qfenv), with a veth end holding
10.77.9.1 as the node's LAN address. No adapter exists here, so the relay is
the only Bluetooth service the daemon starts.
"""
import hashlib
import json
import os
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "lib"))
import qfenv  # noqa: E402  (private namespace, stub tools, no system bus)
sys.path.insert(0, os.path.dirname(__file__))
from daemon import Daemon  # noqa: E402

from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305  # noqa: E402

PORT = 7301
RELAY = ("127.0.0.1", 5290)
wait_for = qfenv.wait_for

for cmd in ("ip link add v0 type veth peer name v1", "ip addr add 10.77.9.1/24 dev v0", "ip link set v0 up",
            "ip link set v1 up", "ip route add default dev v0"):
    subprocess.run(cmd.split(), check=True)


def mesh_tag(name):
    return hashlib.sha256(name.strip().lower().encode()).digest()[:6]


def udp(src_port=0):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", src_port))
    return s


def ask(datagram, wait=1.0):
    """The one answer to a datagram, or None within `wait`."""
    with udp() as s:
        s.settimeout(wait)
        s.sendto(datagram, RELAY)
        try:
            return s.recv(65535)
        except socket.timeout:
            return None


def chunk(index, total, data):
    return b"QBFC" + index.to_bytes(2, "big") + total.to_bytes(2, "big") + data


class Relay(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.node = qfenv.Node("relay")
        cls.stub_log = os.path.join(cls.node.root, "stubs.log")
        cls.daemon = Daemon(cls.node, ["-p", str(PORT)], env={"QF_STUB_LOG": cls.stub_log})
        cls.daemon.ready(PORT)
        wait_for(lambda: ask(b"QBF1", 0.5), what="the relay")
        with open(cls.node.path("config.json")) as f:
            cls.node_id = json.load(f)["local_peer_id"]
        with open(cls.node.path("vault", "vault-default.key"), "rb") as f:
            cls.key = f.read()

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        cls.node.cleanup()

    def frame(self, clip_id, text="hi"):
        env = {"clip_id": clip_id, "origin_peer_id": "phone-7", "mime_type": "text/plain",
               "created_at_ms": int(time.time() * 1000), "is_pinned": False, "payload": list(text.encode())}
        nonce = os.urandom(12)
        return b"QFBF" + mesh_tag("default") + nonce + ChaCha20Poly1305(self.key).encrypt(
            nonce, json.dumps(env).encode(), None)

    def history_ids(self):
        r = self.node.run("history", "--no-sync", "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        return [c["clip_id"] for c in json.loads(r.stdout)]

    def wait_clip(self, clip_id):
        wait_for(lambda: clip_id in self.history_ids(), timeout=20, what=clip_id)

    def test_status_record(self):
        node = hashlib.sha256(self.node_id.strip().encode()).digest()[:6]
        want = bytes([0x51, 0x46, 0x01, 0x06]) + bytes.fromhex("37a8eec1ce19") + node + bytes(
            [10, 77, 9, 1]) + bytes([0x1c, 0x85, 0x00, 0xc0])
        self.assertEqual(ask(b"QBF1"), want)
        self.assertEqual(ask(b"QBF1" + want), want)
        self.assertIsNone(ask(b"QBF1" + want[:23]))
        self.assertIsNone(ask(b"QBF1" + want + b"x"))
        with open(self.node.path("pairing.json"), "w") as f:
            json.dump({"pin": "482913", "mesh": "default", "created_at_ms": int(time.time() * 1000),
                       "failed_attempts": 0}, f)
        try:
            self.assertEqual(ask(b"QBF1")[3], 0x07, "a live PIN")
        finally:
            os.unlink(self.node.path("pairing.json"))

    def test_frames_whole_and_in_chunks(self):
        with udp() as s:
            s.sendto(self.frame("relay-whole"), RELAY)
        self.wait_clip("relay-whole")

        f = self.frame("relay-chunked")
        third = len(f) // 3
        with udp() as s:
            for c in (chunk(2, 3, f[2 * third:]), chunk(0, 3, f[:third]), chunk(1, 3, f[third:2 * third])):
                s.sendto(c, RELAY)
        self.wait_clip("relay-chunked")

        # Totals 3, 3, 2 drop the set; index 2 of 2 and total 513 are ignored;
        # the next frame from the same socket then joins on its own.
        bad, nxt = self.frame("relay-inconsistent"), self.frame("relay-after")
        with udp() as s:
            for c in (chunk(0, 3, bad[:10]), chunk(1, 3, bad[10:20]), chunk(1, 2, bad[20:]), chunk(2, 2, b"x"),
                      chunk(0, 513, b"x"), chunk(1, 2, nxt[40:]), chunk(0, 2, nxt[:40])):
                s.sendto(c, RELAY)
        self.wait_clip("relay-after")
        self.assertNotIn("relay-inconsistent", self.history_ids())

    def test_no_tool_reached_without_an_adapter(self):
        # No hci0 here: no sdptool run, nobody dialled.
        self.assertFalse(os.path.exists(self.stub_log))


class RelayOff(unittest.TestCase):
    def test_transport_off_at_start_means_nothing_on_5290(self):
        # After the Relay class: its daemon has ended and 5290 is free again.
        node = qfenv.Node("relay-off")
        try:
            os.makedirs(node.config_dir, mode=0o700)
            with open(node.path("config.json"), "w") as f:
                json.dump({"enable_ble_transport": False}, f)
            d = Daemon(node, ["-p", str(PORT)])
            try:
                d.ready(PORT)
                self.assertIsNone(ask(b"QBF1"))
                for addr in ("0.0.0.0", "127.0.0.1"):
                    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                        s.bind((addr, 5290))  # free: the daemon holds no relay socket
                with open(node.path("config.json")) as f:
                    self.assertIs(json.load(f)["enable_ble_transport"], False)
            finally:
                d.stop()
        finally:
            node.cleanup()


if __name__ == "__main__":
    unittest.main()
