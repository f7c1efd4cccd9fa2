"""The daemon's side of self-update: the manifest it serves (HTTP and
PullPayload, MACs per mesh key), one run for triggers that come together, the
install and the re-execution in place, elevation only through the user's
service manager, triggers only from a pinned peer over TLS or this node's own
user on loopback, and a forged mDNS record that gets its forger nothing but a
failed handshake.

Runs in network, pid and mount namespaces of its own with a private tmpfs on
/tmp (private_tmp); each daemon runs a stripped copy of quillfern from a
temporary folder with its own HOME, configuration and runtime folders.
"""
import hashlib
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import private_tmp  # noqa: E402

private_tmp.enter("QF_UPDATE_DAEMON_NS", __file__)

import qfenv  # noqa: E402  (network set-up, stubs)
import update_fixtures as fx  # noqa: E402
from sync_peer import ScriptedPeer  # noqa: E402
from tls_identity import Identity  # noqa: E402

import grpc  # noqa: E402

SRC = os.environ.get("QF_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
_, pb = qfenv.compile_proto(SRC)
wait_for = qfenv.wait_for
PORT = 6000
PEER = ("127.0.0.2", 6001)
TRIGGER = b"POST /api/mesh/update HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}"


def http(raw, port=PORT, host="127.0.0.1", source=None):
    s = socket.create_connection((host, port), timeout=30, source_address=(source, 0) if source else None)
    s.sendall(raw)
    data = b""
    while True:
        c = s.recv(65536)
        if not c:
            break
        data += c
    s.close()
    return data


def exe_inode(pid):
    """The inode of the image pid runs, or None while it has none: when a
    thread other than the leader calls execve, the old leader lingers as a
    zombie under the pid, without an image, until the exec completes."""
    try:
        return os.stat(f"/proc/{pid}/exe").st_ino
    except FileNotFoundError:
        return None


def mesh_tag(mesh):
    return hashlib.sha256(mesh.encode()).hexdigest()[:12]


def mdns_record(node_id, mesh, ipv4, port, version):
    """A node record packet as daemons announce it."""
    text = f"qf1={node_id}|{mesh_tag(mesh)}|{ipv4}|{port}|{version}".encode()
    rdata = bytes([len(text)]) + text
    name = b"".join(bytes([len(l)]) + l for l in b"_quillfern._tcp.local".split(b".")) + b"\0"
    head = (0).to_bytes(2, "big") + (0x8400).to_bytes(2, "big") + (0).to_bytes(2, "big") + (1).to_bytes(2, "big") + \
        b"\0\0\0\0"
    return head + name + (16).to_bytes(2, "big") + (0x8001).to_bytes(2, "big") + (120).to_bytes(4, "big") + \
        len(rdata).to_bytes(2, "big") + rdata


class DaemonNode:
    def __init__(self, base, name):
        self.root = tempfile.mkdtemp(prefix=f"updd-{name}-", dir="/tmp")
        self.home = os.path.join(self.root, "home")
        self.config = os.path.join(self.home, ".config", "quillfern")
        self.run_dir = os.path.join(self.root, "run")
        self.bin = os.path.join(self.root, "bin")
        self.log = os.path.join(self.root, "tools.log")
        self.app = os.path.join(self.root, "app")
        self.empty = os.path.join(self.root, "empty")
        for d in (self.home, self.config, self.run_dir, self.bin, self.app, self.empty):
            os.makedirs(d, exist_ok=True)
        self.exe = os.path.join(self.app, "quillfern")
        shutil.copy2(base, self.exe)
        self.key = fx.write_key(self.config)
        self.identity = Identity(f"updd-{name}-node").install(self.config)
        self.env = {
            "PATH": self.bin + os.pathsep + os.environ["PATH"],
            "HOME": self.home,
            "LANG": "C.UTF-8",
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "QUILLFERN_CONFIG_DIR": self.config,
            "QUILLFERN_RUNTIME_DIR": self.run_dir,
            "QUILLFERN_IPC_SOCKET": os.path.join(self.run_dir, "daemon.sock"),
            "QUILLFERN_REPO_DIR": self.empty,
            "QUILLFERN_TRACE_SELF_UPDATE": "1",
            "DBUS_SYSTEM_BUS_ADDRESS": os.environ["DBUS_SYSTEM_BUS_ADDRESS"],
        }
        self.proc = None
        self.err = os.path.join(self.root, "daemon.err")

    def tool(self, name, body="exit 0"):
        return fx.fake_tool(self.bin, name, self.log, body)

    def start(self):
        with open(self.err, "ab") as err:
            self.proc = subprocess.Popen([self.exe, "daemon", "-p", str(PORT)], env=self.env, cwd=self.empty,
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
        wait_for(lambda: qfenv.port_open(PORT) or self.proc.poll() is not None, what="daemon port")
        self.assertAlive()

    def assertAlive(self):
        if self.proc.poll() is not None:
            raise AssertionError("daemon ended: " + self.stderr())

    def stderr(self):
        with open(self.err, "rb") as f:
            return f.read().decode(errors="replace")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)


class UpdateDaemon(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.base = fx.stripped_copy(qfenv.QF_BINARY, "/tmp/quillfern-stripped")
        # Addresses that stand for other machines (a loopback address would
        # be this user's own, which a run may ask anyway).
        for a in ("10.99.0.2", "10.99.0.3"):
            subprocess.run(["ip", "addr", "add", f"{a}/32", "dev", "lo"], check=True)

    def setUp(self):
        self.nodes, self.peers = [], []

    def tearDown(self):
        for n in self.nodes:
            n.stop()
            fx.rmtree(n.root)
        for p in self.peers:
            p.close()

    def node(self, name="d"):
        n = DaemonNode(self.base, name)
        self.nodes.append(n)
        return n

    def peer(self, node, host, identity, port=PEER[1]):
        """A peer at host serving TLS with `identity`, accepting `node`'s key."""
        p = ScriptedPeer(pb, port, host=host, identity=identity, trusted_pems=[node.identity.cert_pem])
        self.peers.append(p)
        return p

    def paired(self, node, host, verified_host=None):
        """desk-ann-fern, paired with `node` (its certificate pinned there)."""
        ident = Identity("desk-ann-fern")
        entry = fx.trusted(ident.node_id, host, PEER[1], fingerprint=ident.fingerprint)
        if verified_host:
            entry["verified_host"] = verified_host
        fx.write_peers(node.config, [entry])
        return ident

    def run_manifest_requests(self, peer):
        """The update run's manifest requests (the version poll asks without a platform)."""
        return [e for e in peer.requests()
                if e[:3] == ("grpc", "PullPayload", "__binary__:manifest:linux-x64")
                or (e[0] == "http" and e[2].startswith("/api/binaries/manifest?platform="))]

    def test_served_manifest(self):
        n = self.node()
        fx.write_key(n.config, "work", os.urandom(32))
        with open(os.path.join(n.config, "meshes.json"), "w") as f:
            json.dump({"active_mesh": "default", "meshes": [
                {"name": "default", "mesh_id": "00000000-0000-0000-0000-000000000000", "created_at_ms": 0},
                {"name": "work", "mesh_id": "11111111-1111-1111-1111-111111111111", "created_at_ms": 0}]}, f)
        n.start()
        raw = subprocess.run(["curl", "-s", f"http://127.0.0.1:{PORT}/api/binaries/manifest?platform=linux-amd64"],
                             capture_output=True, check=True).stdout
        doc = json.loads(raw, object_pairs_hook=lambda pairs: pairs)
        self.assertEqual([k for k, _ in doc], ["version", "platform", "timestamp_ms", "binaries"])
        m = json.loads(raw)
        self.assertEqual((m["version"], m["platform"]), ("0.13.0", "linux-x64"))
        self.assertNotIn(b" ", raw)
        entry = m["binaries"]["quillfern"]
        sha = subprocess.run(["sha256sum", n.exe], capture_output=True, check=True, text=True).stdout.split()[0]
        self.assertEqual((entry["size"], entry["sha256"]), (os.stat(n.exe).st_size, sha))
        keys = {"default": n.key}
        with open(os.path.join(n.config, "vault", "vault-work.key"), "rb") as f:
            keys["work"] = f.read()
        self.assertEqual(sorted(entry["macs"]), sorted(fx.manifest_key(k)[1] for k in keys.values()))
        for k in keys.values():
            self.assertEqual(entry["macs"][fx.manifest_key(k)[1]],
                             fx.entry_mac(k, "0.13.0", "linux-x64", "quillfern", entry["size"], entry["sha256"]))
        # The same manifest over PullPayload, over TLS (this user on loopback);
        # plain HTTP/2 is pairing's alone.
        request = pb.PayloadRequest(clip_id="__binary__:manifest:linux-x64")

        def pull(ch):
            call = ch.unary_stream("/quillfern.v1.ClipboardMesh/PullPayload",
                                   request_serializer=pb.PayloadRequest.SerializeToString,
                                   response_deserializer=pb.PayloadChunk.FromString)
            return b"".join(c.chunk_ciphertext for c in call(request, timeout=30))

        with grpc.insecure_channel(f"127.0.0.1:{PORT}") as ch:
            with self.assertRaises(grpc.RpcError) as refused:
                pull(ch)
            self.assertEqual((refused.exception.code(), refused.exception.details()),
                             (grpc.StatusCode.PERMISSION_DENIED, "Untrusted or revoked peer"))
        pem = n.identity.cert_pem.encode()
        creds = grpc.ssl_channel_credentials(root_certificates=pem, private_key=n.identity.key_pem.encode(),
                                             certificate_chain=pem)
        with grpc.secure_channel(f"127.0.0.1:{PORT}", creds,
                                 options=[("grpc.ssl_target_name_override", n.identity.node_id)]) as ch:
            body = pull(ch)
        pulled = json.loads(body)
        for d in (m, pulled):
            d.pop("timestamp_ms")
        self.assertEqual(pulled, m)

    def test_two_triggers_make_one_run_that_reexecutes_in_place(self):
        n = self.node()
        # The peer was verified at 127.0.0.2; its stored host is elsewhere
        # (where nothing answers): the run finds it by its pin at the other.
        ident = self.paired(n, "127.0.0.9", verified_host=PEER[0])
        # A checkout beside it: the daemon never pulls or builds one.
        repo = os.path.join(n.root, "repo")
        os.makedirs(os.path.join(repo, ".git"))
        with open(os.path.join(repo, "CMakeLists.txt"), "w") as f:
            f.write("project(quillfern VERSION 0.14.0)\n")
        n.env["QUILLFERN_REPO_DIR"] = repo
        for tool in ("git", "cmake", "make"):
            n.tool(tool)
        new_build = fx.stripped_copy(qfenv.QF_BINARY, os.path.join(n.root, "new-build"), patch_version="0.14.0")
        with open(new_build, "rb") as f:
            served = f.read()
        peer = self.peer(n, PEER[0], ident)
        peer.binaries["quillfern"] = served
        peer.manifest = fx.manifest("0.14.0", "linux-x64", {"quillfern": served}, [n.key])
        n.start()
        pid = n.proc.pid
        # The plain trigger answers this user on loopback only: from another
        # address of this machine it is not found, and nothing starts.
        refused = http(TRIGGER, host="10.99.0.2", source="10.99.0.2")
        self.assertTrue(refused.startswith(b"HTTP/1.1 404"), refused[:100])
        old_inode = os.stat(n.exe).st_ino
        answers = []
        threads = [threading.Thread(target=lambda: answers.append(http(TRIGGER))) for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(len(answers), 2)
        for a in answers:
            self.assertTrue(a.endswith(b'{"ok":true,"action":"self_update_triggered"}'), a)
        # Once the run has the manifest, the peer offers nothing newer: the
        # re-executed daemon (still 0.13.0 inside) must not update again.
        wait_for(lambda: self.run_manifest_requests(peer), what="the run's manifest request")
        peer.manifest = fx.manifest("0.13.0", "linux-x64", {"quillfern": fx.elf(4096)}, [n.key])
        wait_for(lambda: exe_inode(pid) not in (None, old_inode), timeout=120, what="re-execution")
        self.assertEqual(os.readlink(f"/proc/{pid}/exe"), n.exe)
        self.assertEqual(os.stat(f"/proc/{pid}/exe").st_ino, os.stat(n.exe).st_ino)
        # The new image is the process's before the kernel has laid out its
        # arguments: for that moment its command line reads empty.
        def cmdline():
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                return f.read()
        wait_for(cmdline, what="the new image's command line")
        self.assertEqual(cmdline().split(b"\0")[1:-1], [b"daemon", b"-p", str(PORT).encode()])
        wait_for(lambda: qfenv.port_open(PORT), what="the new daemon's port")
        n.assertAlive()
        self.assertEqual(n.proc.pid, pid)
        with open(n.exe, "rb") as f:
            self.assertEqual(f.read(), served)
        err = n.stderr()
        self.assertEqual(len(self.run_manifest_requests(peer)), 1, "one run")
        trace = [l for l in err.splitlines() if "self-update request" in l]
        self.assertGreaterEqual(len(trace), 2)
        self.assertTrue(any("dropped" in l for l in trace), trace)
        self.assertIn("Receiving QuillFern v0.14.0 (linux-x64) from mesh peer 127.0.0.2:6001...", err)
        self.assertIn(f"✓ Updated 'quillfern' (v0.14.0) at {n.exe}", err)
        self.assertEqual(fx.logged(n.log), [], "no git, no build")
        # The new image answers as before.
        manifest = http(b"GET /api/binaries/manifest HTTP/1.1\r\n\r\n")
        self.assertTrue(manifest.startswith(b"HTTP/1.1 200 OK"), manifest[:100])
        self.assertIn(fx.sha256(served).encode(), manifest)

    def test_daemon_elevates_only_through_the_service_manager(self):
        n = self.node()
        ident = self.paired(n, PEER[0])
        served = fx.elf(8192)
        peer = self.peer(n, PEER[0], ident)
        peer.binaries["quillfern"] = served
        peer.manifest = fx.manifest("0.14.0", "linux-x64", {"quillfern": served}, [n.key])
        for tool in ("systemd-run", "sudo", "pkexec"):
            n.tool(tool, "exit 1")
        n.env["DISPLAY"] = ":99"
        subprocess.run(["mount", "--bind", n.app, n.app], check=True)
        subprocess.run(["mount", "-o", "remount,ro,bind", n.app], check=True)
        try:
            n.start()
            # The paired peer triggers over TLS with its key, from an address
            # that is not loopback; the run then asks that peer, by its id.
            folder = os.path.join(n.root, "peer-tls")
            cert, key = ident.write_files(folder)
            r = subprocess.run(["curl", "-sS", "--http1.1", "-X", "POST", "-d", "{}",
                                "--cacert", os.path.join(n.config, "certs", "tls-cert.pem"),
                                "--cert", cert, "--key", key,
                                "--interface", "10.99.0.2", "--resolve", f"{n.identity.node_id}:{PORT}:10.99.0.2",
                                "-H", f"x-quillfern-node-id: {ident.node_id}",
                                f"https://{n.identity.node_id}:{PORT}/api/mesh/update"],
                               capture_output=True, timeout=60)
            self.assertEqual(r.stdout, b'{"ok":true,"action":"self_update_triggered"}', (r.returncode, r.stderr))
            warning = f"⚠️  Update from {PEER[0]}:{PEER[1]} failed: Could not install binary to any expected destination path"
            wait_for(lambda: warning in n.stderr(), timeout=60, what="the failed installation")
            self.assertEqual([c[:4] for c in fx.logged(n.log)], [["systemd-run", "--user", "--collect", "--wait"]])
            n.assertAlive()
        finally:
            n.stop()
            subprocess.run(["umount", n.app], check=True)

    def test_forged_mdns_record_gets_the_forger_nothing(self):
        n = self.node()
        verified_at, forged_at = "10.99.0.2", "10.99.0.3"
        ident = self.paired(n, verified_at)
        served = fx.elf(8192)
        verified = self.peer(n, verified_at, ident)
        verified.binaries["quillfern"] = served
        verified.manifest = fx.manifest("0.14.0", "linux-x64", {"quillfern": served}, [])  # never installable
        # The forger names the peer's id and holds a key of its own.
        spoofer = self.peer(n, forged_at, Identity("desk-ann-fern"))
        spoofer.binaries["quillfern"] = served
        spoofer.manifest = fx.manifest("0.14.0", "linux-x64", {"quillfern": served}, [n.key])
        n.start()
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.sendto(mdns_record("desk-ann-fern", "default", forged_at, PEER[1], "0.14.0"), ("127.0.0.1", 5289))
        s.close()
        wait_for(lambda: "self-update request 1 from 'desk-ann-fern'" in n.stderr(), what="the record's request")
        wait_for(lambda: self.run_manifest_requests(verified), what="the check at the verified host")
        wait_for(lambda: f"⚠️  Update from {verified_at}:{PEER[1]} failed" in n.stderr(), what="the run's end")
        # Not one request reached the forger, nor a finished handshake.
        self.assertEqual((spoofer.requests(), spoofer.tls_handshakes), ([], 0))
        with open(n.exe, "rb") as f:
            self.assertNotEqual(f.read(), served)


if __name__ == "__main__":
    unittest.main()
