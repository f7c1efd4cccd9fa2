"""The update trigger from other machines: a trusted peer's stored address
is let in, an unknown one gets the not-found answer.

Three network namespaces on a private bridge (no uplink): the daemon on
10.78.14.2, the trusted peer on .3, a stranger on .4.
"""
import json
import os
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import qfenv  # noqa: E402

BIN = qfenv.QF_BINARY
NET = "10.78.14"
PREFIX = "qf14"
NOT_FOUND = b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"


NODES = {f"n{i}": i for i in (2, 3, 4)}


def make_bridge():
    qfenv.make_bridge(PREFIX, NET, NODES, default_route=False)


def drop_bridge():
    qfenv.drop_bridge(PREFIX, NODES)


def post_from(ns, port):
    code = (f"import socket;s=socket.create_connection(('{NET}.2',{port}),timeout=10);"
            "s.sendall(b'POST /api/mesh/update HTTP/1.1\\r\\nContent-Length: 2\\r\\n\\r\\n{}');"
            "import sys;d=b''\nwhile True:\n c=s.recv(65536)\n if not c: break\n d+=c\nsys.stdout.buffer.write(d)")
    r = subprocess.run(["ip", "netns", "exec", ns, "/usr/bin/python3", "-c", code], capture_output=True, timeout=30)
    return r.stdout


class TriggerFromPeers(unittest.TestCase):
    def setUp(self):
        drop_bridge()
        make_bridge()
        self.node = qfenv.Node("bridge")
        os.makedirs(self.node.config_dir)
        peers = {"peers": {"desk-ann-fern": {"peer_id": "desk-ann-fern", "host": f"{NET}.3", "port": 5288,
                                             "cert_fingerprint": "", "is_trusted": True, "paired_at_ms": 1,
                                             "verified_host": f"{NET}.3"}},
                 "revoked": []}
        with open(self.node.path("peers-default.json"), "w") as f:
            json.dump(peers, f)
        # Each self-update request the daemon takes writes one line.
        self.node.env["QUILLFERN_TRACE_SELF_UPDATE"] = "1"
        self.err = os.path.join(self.node.root, "daemon.err")
        with open(self.err, "wb") as err:
            self.daemon = subprocess.Popen(["ip", "netns", "exec", f"{PREFIX}-n2", BIN, "daemon", "-p", "6010"],
                                           env=self.node.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                           stderr=err)
        deadline = time.time() + 60
        while not os.path.exists(self.node.socket) and time.time() < deadline:
            time.sleep(0.05)

    def tearDown(self):
        self.daemon.send_signal(signal.SIGTERM)
        self.daemon.wait(timeout=10)
        drop_bridge()
        self.node.cleanup()

    def count(self):
        with open(self.err, "rb") as f:
            return f.read().count(b"self-update request")

    def test_trusted_peer_and_stranger(self):
        ok = post_from(f"{PREFIX}-n3", 6010)
        self.assertTrue(ok.startswith(b"HTTP/1.1 200 OK\r\n"), ok)
        self.assertTrue(ok.endswith(b'{"ok":true,"action":"self_update_triggered"}'))
        self.assertEqual(post_from(f"{PREFIX}-n4", 6010), NOT_FOUND)
        time.sleep(0.3)
        self.assertEqual(self.count(), 1)
        # The peers file was not replaced by an empty peers.json beside it.
        with open(self.node.path("peers-default.json")) as f:
            self.assertIn("desk-ann-fern", f.read())


if __name__ == "__main__":
    unittest.main(verbosity=2)
