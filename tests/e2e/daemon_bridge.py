"""The update trigger from other machines: a trusted peer proven by the
certificate pinned for it is let in from any address; a key nobody pinned,
or one pinned for another id, is refused; plain HTTP from a peer's address
gets the not-found answer.

Three network namespaces on a private bridge (no uplink), named per run: the
daemon on 10.78.14.2, the trusted peer on .3, a stranger on .4.
"""
import json
import os
import signal
import subprocess
import sys
import tempfile
import shutil
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import qfenv  # noqa: E402
from tls_identity import Identity  # noqa: E402

BIN = qfenv.QF_BINARY
NET = "10.78.14"
PREFIX = f"qf14b{os.getpid() % 100000}"
PORT = 6010
NODE_ID, PEER_ID, OTHER_ID, STRANGER_ID = "desk-ann-kestrel", "desk-ann-fern", "tablet-ann-robin", "desk-cal-wren"
NOT_FOUND = b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
FORBIDDEN = b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
TRIGGERED = b'{"ok":true,"action":"self_update_triggered"}'


NODES = {f"n{i}": i for i in (2, 3, 4)}

# The POST, sent plain or over TLS (argv: address port [root name [cert key]]),
# with everything answered written out; an empty answer when no handshake.
POST = r"""
import socket, ssl, sys
host, port, *tls = sys.argv[1:]
s = socket.create_connection((host, int(port)), timeout=10)
if tls:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.load_verify_locations(tls[0])
    ctx.set_alpn_protocols(["http/1.1"])
    if len(tls) > 2:
        ctx.load_cert_chain(tls[2], tls[3])
    s = ctx.wrap_socket(s, server_hostname=tls[1])
head = b"POST /api/mesh/update HTTP/1.1\r\nContent-Length: 2\r\n"
if len(tls) > 2:
    head += b"x-quillfern-node-id: " + tls[4].encode() + b"\r\n"
d = b""
try:
    s.sendall(head + b"\r\n{}")
    while True:
        c = s.recv(65536)
        if not c:
            break
        d += c
except (ssl.SSLError, OSError):
    pass
sys.stdout.buffer.write(d)
"""


class TriggerFromPeers(unittest.TestCase):
    def setUp(self):
        qfenv.drop_bridge(PREFIX, NODES)
        qfenv.make_bridge(PREFIX, NET, NODES, default_route=False)
        self.addCleanup(qfenv.drop_bridge, PREFIX, NODES)
        self.keys = tempfile.mkdtemp(prefix="qf-bridge-keys-")
        self.addCleanup(shutil.rmtree, self.keys, True)
        self.ids = {i: Identity(i) for i in (NODE_ID, PEER_ID, OTHER_ID, STRANGER_ID)}
        self.files = {i: ident.write_files(os.path.join(self.keys, i)) for i, ident in self.ids.items()}
        self.node = qfenv.Node("bridge")
        self.addCleanup(self.node.cleanup)
        os.makedirs(self.node.config_dir)
        with open(self.node.path("config.json"), "w") as f:
            json.dump({"local_peer_id": NODE_ID}, f)
        self.ids[NODE_ID].install(self.node.config_dir)

        def entry(pid, host, port):
            return {"peer_id": pid, "host": host, "port": port, "cert_fingerprint": self.ids[pid].fingerprint,
                    "is_trusted": True, "paired_at_ms": 1, "verified_host": host}

        peers = {"peers": {PEER_ID: entry(PEER_ID, f"{NET}.3", 5288), OTHER_ID: entry(OTHER_ID, f"{NET}.3", 5290)},
                 "revoked": []}
        with open(self.node.path("peers-default.json"), "w") as f:
            json.dump(peers, f)
        # Each self-update request the daemon takes writes one line.
        self.node.env["QUILLFERN_TRACE_SELF_UPDATE"] = "1"
        self.err = os.path.join(self.node.root, "daemon.err")
        with open(self.err, "wb") as err:
            self.daemon = subprocess.Popen(["ip", "netns", "exec", f"{PREFIX}-n2", BIN, "daemon", "-p", str(PORT)],
                                           env=self.node.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                           stderr=err)
        self.addCleanup(self.stop)
        qfenv.wait_for(lambda: os.path.exists(self.node.socket) or self.daemon.poll() is not None, 60, "the daemon")
        self.assertIsNone(self.daemon.poll(), self.stderr())

    def stop(self):
        self.daemon.send_signal(signal.SIGTERM)
        try:
            self.daemon.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.daemon.kill()
            self.daemon.wait()

    def stderr(self):
        with open(self.err, "rb") as f:
            return f.read().decode(errors="replace")

    def post_from(self, n, key_of=None, naming=None, tls=True):
        """The POST from namespace n: plain, over TLS without a certificate
        (key_of None), or presenting `key_of`'s certificate and naming
        `naming` (its own id unless told)."""
        argv = [f"{NET}.2", str(PORT)]
        if tls:
            argv += [self.files[NODE_ID][0], NODE_ID]
            if key_of:
                argv += [*self.files[key_of], naming or key_of]
        r = subprocess.run(["ip", "netns", "exec", f"{PREFIX}-n{n}", "/usr/bin/python3", "-c", POST, *argv],
                           capture_output=True, timeout=30)
        return r.stdout

    def count(self):
        return self.stderr().count("self-update request")

    def test_pinned_key_from_any_address_and_everyone_else(self):
        refused = [
            ("plain from the peer's address", 3, None, None, False, NOT_FOUND),
            ("plain from a stranger naming nobody", 4, None, None, False, NOT_FOUND),
            ("TLS without a certificate", 3, None, None, True, b""),
            ("a key nobody pinned", 4, STRANGER_ID, None, True, FORBIDDEN),
            ("a key nobody pinned naming the peer", 4, STRANGER_ID, PEER_ID, True, FORBIDDEN),
            ("a key pinned for another id naming the peer", 3, OTHER_ID, PEER_ID, True, FORBIDDEN),
        ]
        for what, n, key_of, naming, tls, want in refused:
            with self.subTest(what):
                self.assertEqual(self.post_from(n, key_of, naming, tls), want)
        self.assertEqual(self.count(), 0)
        # The peer's key is the authority, at its address or another; the
        # run is asked of that peer, by its id.
        for k, n in enumerate((3, 4), 1):
            with self.subTest(from_ns=n):
                ok = self.post_from(n, PEER_ID)
                self.assertTrue(ok.startswith(b"HTTP/1.1 200 OK\r\n"), ok)
                self.assertTrue(ok.endswith(TRIGGERED), ok)
                qfenv.wait_for(lambda: self.count() == k, 30, "one self-update request")
                self.assertIn(f"self-update request {k} from '{PEER_ID}'", self.stderr())
        # The peers file was not replaced by an empty peers.json beside it.
        with open(self.node.path("peers-default.json")) as f:
            self.assertIn(PEER_ID, f.read())


if __name__ == "__main__":
    unittest.main(verbosity=2)
