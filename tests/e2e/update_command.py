"""`quillfern update` as a user runs it: the mesh run against a scripted peer
(manifest, ranges, resume, MAC and digest refusals), the places an update
installs to, elevation through argv-logging stand-ins, the unit migration and
the companion restart, the remote trigger, the phone app and the source
build.

Runs in network, pid and mount namespaces of its own with a private tmpfs on
/tmp (private_tmp); every node has a temporary HOME and runs a stripped copy
of quillfern from a temporary folder (installing replaces the running file).
Extra addresses 10.99.0.x on the namespace's loopback stand for peers that
were paired there, each serving TLS with the certificate its entry pins. A
peer on 127.0.0.1 with no entry stands for the node's own daemon: it serves
with the node's own certificate, as only that is accepted there.
"""
import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import private_tmp  # noqa: E402

private_tmp.enter("QF_UPDATE_CMD_NS", __file__)

import qfenv  # noqa: E402  (network set-up, stubs)
import update_fixtures as fx  # noqa: E402
from sync_peer import PongResponder, ScriptedPeer  # noqa: E402
from tls_identity import Identity  # noqa: E402

SRC = os.environ.get("QF_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
_, pb = qfenv.compile_proto(SRC)
wait_for = qfenv.wait_for
PEER_ADDRS = ["10.99.0.1", "10.99.0.2", "10.99.0.3"]
OLD_UNIT = ("[Unit]\nDescription=QuillFern clipboard daemon\n\n[Service]\nType=simple\n"
            "ExecStart=%h/.local/bin/quillfern daemon\nRestart=on-failure\nProtectHome=read-only\n"
            "ReadWritePaths=%h/.config/quillfern /tmp\n\n[Install]\nWantedBy=default.target\n")


class UpdateNode:
    """One device: HOME, configuration and runtime folders, a stripped
    quillfern in app/, stand-in tools in bin/ logging to tools.log."""

    def __init__(self, base, name, exe_dir=None, user=None):
        self.root = tempfile.mkdtemp(prefix=f"upd-{name}-", dir="/tmp")
        os.chmod(self.root, 0o755)
        self.home = os.path.join(self.root, "home")
        self.config = os.path.join(self.home, ".config", "quillfern")
        self.run_dir = os.path.join(self.root, "run")
        self.bin = os.path.join(self.root, "bin")
        self.log = os.path.join(self.root, "tools.log")
        self.empty = os.path.join(self.root, "empty")
        for d in (self.home, self.config, self.run_dir, self.bin, self.empty):
            os.makedirs(d, exist_ok=True)
        exe_dir = exe_dir or os.path.join(self.root, "app")
        os.makedirs(exe_dir, exist_ok=True)
        self.exe = os.path.join(exe_dir, "quillfern")
        shutil.copy2(base, self.exe)
        self.key = fx.write_key(self.config)
        # Its certificate, known up front: the own-daemon stand-in serves it.
        self.identity = Identity(f"upd-{name}-node").install(self.config)
        self.user = user
        self.env = {
            "PATH": self.bin + os.pathsep + os.environ["PATH"],
            "HOME": self.home,
            "LANG": "C.UTF-8",
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "QUILLFERN_CONFIG_DIR": self.config,
            "QUILLFERN_RUNTIME_DIR": self.run_dir,
            "QUILLFERN_IPC_SOCKET": os.path.join(self.run_dir, "daemon.sock"),
            # No checkout: the suite's own source tree must not be found.
            "QUILLFERN_REPO_DIR": self.empty,
            "DBUS_SYSTEM_BUS_ADDRESS": os.environ["DBUS_SYSTEM_BUS_ADDRESS"],
        }
        if user:
            qfenv.ensure_user(user)
            open(self.log, "w").close()
            subprocess.run(["chown", "-R", f"{user}:", self.home, self.run_dir, self.empty, self.bin, self.log],
                           check=True)

    def local_bin(self, name="quillfern"):
        return os.path.join(self.home, ".local", "bin", name)

    def install_local_copy(self):
        os.makedirs(os.path.dirname(self.local_bin()), exist_ok=True)
        shutil.copy2(self.exe, self.local_bin())

    def tool(self, name, body="exit 0"):
        return fx.fake_tool(self.bin, name, self.log, body)

    def calls(self, name=None):
        return [c for c in fx.logged(self.log) if name is None or c[0] == name]

    def run(self, *args, env=None, unset=(), exe=None, timeout=120):
        e = dict(self.env)
        e.update(env or {})
        for k in unset:
            e.pop(k, None)
        argv = [exe or self.exe, *args]
        if self.user:
            argv = qfenv.as_user(argv, self.user)
        return subprocess.run(argv, env=e, cwd=self.empty, stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=timeout)

    def staging(self):
        return os.path.join(self.config, "staging")

    def part(self, data):
        return os.path.join(self.staging(), f"quillfern-linux-x64-{fx.sha256(data)[:16]}.part")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def lines(r):
    return r.stderr.decode(errors="replace").splitlines()


class UpdateCommand(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for a in PEER_ADDRS:
            subprocess.run(["ip", "addr", "add", f"{a}/32", "dev", "lo"], check=True)
        cls.base = fx.stripped_copy(qfenv.QF_BINARY, "/tmp/quillfern-stripped")
        cls.peers = []
        cls.nodes = []

    def tearDown(self):
        for p in self.peers:
            p.close()
        self.peers.clear()
        for n in self.nodes:
            fx.rmtree(n.root)
        self.nodes.clear()

    def node(self, name="n", **kw):
        n = UpdateNode(self.base, name, **kw)
        self.nodes.append(n)
        return n

    def peer(self, node, host="127.0.0.1", port=6001, http_only=True, identity=None):
        """A peer serving TLS to `node` with `identity`'s certificate (by
        default the node's own: its daemon on loopback)."""
        p = ScriptedPeer(pb, port, host=host, identity=identity or node.identity,
                         trusted_pems=[node.identity.cert_pem])
        if http_only:
            p.grpc_mode = "http-only"
        self.peers.append(p)
        return p

    def offering(self, node, data, version="0.14.0", platform="linux-amd64", host="127.0.0.1", **kw):
        p = self.peer(node, host=host)
        p.binaries["quillfern"] = data
        p.manifest = fx.manifest(version, platform, {"quillfern": data}, [node.key], **kw)
        return p

    def range_requests(self, peer):
        return [e for e in peer.requests() if e[0] == "http" and e[2].startswith("/api/binaries/quillfern")]

    # ---- the mesh run

    def test_remote_without_peers_touches_nothing_local(self):
        n = self.node()
        before = read(n.exe)
        r = n.run("update", "--remote")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(lines(r), ["Broadcasting remote self-update command ('__control__:update') to paired mesh peers...",
                                    "✓ Sent remote update trigger to 0 online peer(s)."])
        self.assertEqual(read(n.exe), before)
        self.assertFalse(os.path.exists(os.path.join(n.home, ".local")))
        self.assertFalse(os.path.exists(n.staging()))

    def test_nothing_newer(self):
        n = self.node()
        self.offering(n, fx.elf(4096), version="0.13.0")
        r = n.run("update", "--host", "127.0.0.1:6001")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(lines(r), ["Checking for distributed QuillFern update across mesh [default]...",
                                    "✓ QuillFern is already up-to-date (v0.13.0)."])

    def test_verified_update_resumes_its_part_file(self):
        n = self.node()
        n.install_local_copy()
        served = fx.elf(2621440)
        peer = self.offering(n, served)
        os.makedirs(n.staging(), mode=0o700)
        with open(n.part(served), "wb") as f:
            f.write(served[:2097152])
        r = n.run("update", "--host", "127.0.0.1:6001")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(lines(r), [
            "Checking for distributed QuillFern update across mesh [default]...",
            "Receiving QuillFern v0.14.0 (linux-x64) from mesh peer 127.0.0.1:6001...",
            f"✓ Updated 'quillfern' (v0.14.0) at {n.exe}",
            "✓ QuillFern binary update complete: installed latest version."])
        ranges = self.range_requests(peer)
        self.assertTrue(ranges)
        self.assertEqual(ranges[0][2], "/api/binaries/quillfern?platform=linux-x64&offset=2097152&length=524288")
        for path in (n.exe, n.local_bin()):
            self.assertEqual(read(path), served, path)
            self.assertEqual(fx.mode(path), 0o755)
        self.assertFalse(os.path.exists(n.part(served)))

    def test_refused_builds_leave_both_copies(self):
        data = fx.elf(300000)
        flipped = ("1" if fx.sha256(data)[0] != "1" else "2") + fx.sha256(data)[1:]
        other_key = os.urandom(32)
        cases = [
            ("no macs", {"keys": []}, "The manifest entry 'quillfern' is not signed with the key of mesh 'default'"),
            ("another mesh's key", {"keys": [other_key]},
             "The manifest entry 'quillfern' is not signed with the key of mesh 'default'"),
            ("flipped digit", {"overrides": {"quillfern": {"sha256": flipped}}},
             f"Downloaded 'quillfern' failed SHA-256 verification: got {fx.sha256(data)}, expected {flipped}"),
            ("empty sha", {"overrides": {"quillfern": {"sha256": ""}}},
             "The manifest entry 'quillfern' carries no valid SHA-256 digest"),
            ("size 0", {"overrides": {"quillfern": {"size": 0}}}, "The manifest entry 'quillfern' has no size"),
        ]
        for what, kw, error in cases:
            with self.subTest(what):
                n = self.node()
                n.install_local_copy()
                before = read(n.exe)
                keys = kw.pop("keys", [n.key])
                p = self.peer(n)
                p.binaries["quillfern"] = data
                p.manifest = fx.manifest("0.14.0", "linux-amd64", {"quillfern": data}, keys, **kw)
                r = n.run("update", "--host", "127.0.0.1:6001")
                p.close()
                self.peers.remove(p)
                self.assertEqual(r.returncode, 1, r.stderr)
                err = lines(r)
                self.assertIn(f"⚠️  Update from 127.0.0.1:6001 failed: {error}", err)
                self.assertEqual(err[-1], "Error: Mesh binary update failed: A newer build (v0.14.0) was offered "
                                          f"but could not be installed: {error}")
                self.assertEqual(read(n.exe), before)
                self.assertEqual(read(n.local_bin()), before)
                if what == "flipped digit":
                    self.assertEqual(os.listdir(n.staging()), [], "the .part is removed")
                else:
                    self.assertFalse(os.path.exists(n.staging()), "nothing downloaded")

    def test_interrupted_download_keeps_and_resumes_its_part(self):
        n = self.node()
        served = fx.elf(2621440)
        peer = self.offering(n, served)
        peer.range_fault = "empty"
        os.makedirs(n.staging(), mode=0o700)
        with open(n.part(served), "wb") as f:
            f.write(served[:2097152])
        started = time.monotonic()
        r = n.run("update", "--host", "127.0.0.1:6001")
        ended = time.monotonic()
        self.assertEqual(r.returncode, 1, r.stderr)
        error = (f"Interrupted downloading 'quillfern' from 127.0.0.1:6001 at offset 2097152/2621440 "
                 f"(resumable .part preserved at {json.dumps(n.part(served))})")
        self.assertIn(f"⚠️  Update from 127.0.0.1:6001 failed: {error}", lines(r))
        self.assertEqual(os.path.getsize(n.part(served)), 2097152)
        # Three attempts at the range, 250, 500 and 750 ms apart (at least).
        with peer.lock:
            stamps = [t for e, t in zip(peer.log, peer.stamps)
                      if e[0] == "http" and e[2] == "/api/binaries/quillfern?platform=linux-x64&offset=2097152&length=524288"]
        self.assertEqual(len(stamps), 3)
        self.assertGreaterEqual(stamps[1] - stamps[0], 0.25)
        self.assertGreaterEqual(stamps[2] - stamps[1], 0.5)
        self.assertGreaterEqual(ended - stamps[2], 0.75)
        self.assertGreater(stamps[0], started)
        # The next run picks up where the part file ends.
        peer.range_fault = None
        peer.reset()
        r = n.run("update", "--host", "127.0.0.1:6001")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.range_requests(peer)[0][2],
                         "/api/binaries/quillfern?platform=linux-x64&offset=2097152&length=524288")
        self.assertEqual(read(n.exe), served)

    def test_short_ranges_still_complete(self):
        n = self.node()
        served = fx.elf(2621440)
        peer = self.offering(n, served)
        peer.range_fault = "short"
        r = n.run("update", "--host", "127.0.0.1:6001")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(read(n.exe), served)
        self.assertGreater(len([e for e in self.range_requests(peer) if "platform=" in e[2]]), 3)

    # ---- where an update goes

    def test_a_linked_copy_is_replaced_once(self):
        n = self.node()
        os.makedirs(os.path.dirname(n.local_bin()))
        os.symlink(n.exe, n.local_bin())
        served = fx.elf(8192)
        self.offering(n, served)
        r = n.run("update", "--host", "127.0.0.1:6001")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual([l for l in lines(r) if l.startswith("✓ Updated")], [f"✓ Updated 'quillfern' (v0.14.0) at {n.exe}"])
        self.assertTrue(os.path.islink(n.local_bin()))
        self.assertEqual(read(n.local_bin()), served)

    def test_a_mounted_image_is_left_alone(self):
        mount = tempfile.mkdtemp(prefix=".mount_x", dir="/tmp")
        n = self.node(exe_dir=mount)
        n.install_local_copy()
        beside = os.path.join(mount, "quillfern-desktop")
        with open(beside, "wb") as f:
            f.write(fx.elf(4096))
        before, companion_before = read(n.exe), read(beside)
        served, companion = fx.elf(8192), fx.elf(6000, b"\x02")
        p = self.peer(n)
        p.binaries.update({"quillfern": served, "quillfern-desktop": companion})
        p.manifest = fx.manifest("0.14.0", "linux-x64", {"quillfern": served, "quillfern-desktop": companion}, [n.key])
        r = n.run("update", "--host", "127.0.0.1:6001")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(f"✓ Updated 'quillfern' (v0.14.0) at {n.local_bin()}", lines(r))
        self.assertEqual(read(n.exe), before)
        self.assertEqual(read(beside), companion_before)
        self.assertEqual(read(n.local_bin()), served)
        fx.rmtree(mount)

    def verified_peer(self, n, addr, data, version="0.14.0"):
        ident = Identity("desk-ann-fern")
        fx.write_peers(n.config, [fx.trusted("desk-ann-fern", addr, 6001, fingerprint=ident.fingerprint)])
        if n.user:
            subprocess.run(["chown", f"{n.user}:", os.path.join(n.config, "peers-default.json")], check=True)
        p = self.peer(n, host=addr, identity=ident)
        p.binaries["quillfern"] = data
        p.manifest = fx.manifest(version, "linux-x64", {"quillfern": data}, [n.key])
        return p

    def test_elevation_when_the_user_cannot_write(self):
        # The running copy lies in a folder of root's that qftest may run
        # but not write: the only destination needs the elevated script.
        system = tempfile.mkdtemp(prefix="sys-", dir="/tmp")
        os.chmod(system, 0o755)
        n = self.node(exe_dir=system, user="qftest")
        served = fx.elf(8192)
        self.verified_peer(n, PEER_ADDRS[0], served)
        stat_log = os.path.join(n.bin, "stage-modes")
        n.tool("systemd-run", f'stat -c "%a %U" "$(dirname "$8")" /tmp >> {stat_log}; exit 0')
        n.tool("sudo", "exit 1")
        n.tool("pkexec", "exit 1")
        r = n.run("update", "--host", PEER_ADDRS[0] + ":6001")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(f"✓ Updated 'quillfern' (v0.14.0, elevated) at {n.exe}", lines(r))
        calls = n.calls()
        self.assertEqual(len(calls), 1, calls)
        argv = calls[0]
        self.assertEqual(argv[:7], ["systemd-run", "--user", "--collect", "--wait", "/bin/sh", "-ec", argv[6]])
        self.assertIn('install -m 0600 "$stage" "$dest.new"', argv[6])
        stage, dest, sha = argv[8:11]
        self.assertEqual(argv[7], "--")
        self.assertEqual((dest, sha), (n.exe, fx.sha256(served)))
        self.assertEqual(os.path.dirname(os.path.dirname(stage)), n.staging())
        self.assertRegex(os.path.basename(stage), r"^quillfern-ota-stage-\d+-\d+-0\.bin$")
        with open(stat_log) as f:
            self.assertEqual(f.read().split("\n")[:2], ["700 qftest", "1777 root"])
        self.assertFalse(os.path.exists(os.path.dirname(stage)), "the request's stage folder is gone")

        # Every method refusing: QUILLFERN_NO_PKEXEC (empty) leaves only the
        # service manager and sudo -n, even in a graphical session.
        open(n.log, "w").close()
        n.tool("systemd-run", "exit 1")
        r = n.run("update", "--host", PEER_ADDRS[0] + ":6001", env={"QUILLFERN_NO_PKEXEC": "", "DISPLAY": ":99"})
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual([c[:3] for c in n.calls()], [["systemd-run", "--user", "--collect"], ["sudo", "-n", "/bin/sh"]])
        self.assertIn(f"⚠️  Update from {PEER_ADDRS[0]}:6001 failed: Could not install binary to any expected "
                      "destination path", lines(r))
        fx.rmtree(system)

    def test_read_only_destination_is_elevated(self):
        n = self.node()
        folder = os.path.dirname(n.exe)
        subprocess.run(["mount", "--bind", folder, folder], check=True)
        subprocess.run(["mount", "-o", "remount,ro,bind", folder], check=True)
        try:
            served = fx.elf(8192)
            self.verified_peer(n, PEER_ADDRS[0], served)
            n.tool("systemd-run")
            r = n.run("update", "--host", PEER_ADDRS[0] + ":6001")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn(f"✓ Updated 'quillfern' (v0.14.0, elevated) at {n.exe}", lines(r))
            self.assertEqual(n.calls()[0][9], n.exe)
        finally:
            subprocess.run(["umount", folder], check=True)

    # ---- restarts

    def test_restart_migrates_the_unit_and_restarts_the_companion(self):
        n = self.node()
        n.install_local_copy()  # what the unit runs
        served = fx.elf(8192)
        self.offering(n, served)
        unit_dir = os.path.join(n.home, ".config", "systemd", "user")
        os.makedirs(unit_dir)
        unit = os.path.join(unit_dir, "quillfern.service")
        with open(unit, "w") as f:
            f.write(OLD_UNIT)
        n.tool("systemctl")
        # A companion that ignores SIGTERM, and the installed one that is
        # started in its place (logging its arguments).
        engine_dir = os.path.join(n.root, "engine")
        os.makedirs(engine_dir)
        running = shutil.copy("/usr/bin/sleep", os.path.join(engine_dir, "quillfern-desktop"))
        companion = subprocess.Popen([running, "600"], preexec_fn=lambda: signal.signal(signal.SIGTERM, signal.SIG_IGN))
        starts = os.path.join(n.root, "engine-starts")
        installed = os.path.join(os.path.dirname(n.exe), "quillfern-desktop")
        with open(installed, "w") as f:
            f.write(f'#!/bin/sh\necho "$@" >> {starts}\n' + "#" * 2000 + "\n")
        os.chmod(installed, 0o755)
        with open(os.path.join(n.config, "dashboard.port"), "w") as f:
            f.write(" 6001\n")
        # Something answers the daemon's socket, so the restart starts no daemon.
        pong = PongResponder(os.path.join(n.run_dir, "daemon.sock"))
        try:
            r = n.run("update", "--host", "127.0.0.1:6001", unset=("QUILLFERN_CONFIG_DIR", "QUILLFERN_IPC_SOCKET"))
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(lines(r)[-1], "✓ QuillFern binary update complete: installed latest version.")
            companion.wait(timeout=10)
            self.assertEqual(companion.returncode, -signal.SIGKILL)
            wait_for(lambda: os.path.exists(starts), what="companion restart")
            with open(starts) as f:
                self.assertEqual(f.read(), "--port 6001 --no-browser\n")
            with open(unit) as f:
                self.assertEqual(f.read(), OLD_UNIT.replace("ProtectHome=read-only", "ProtectHome=false").replace(
                    "ReadWritePaths=%h/.config/quillfern /tmp",
                    "ReadWritePaths=-%h/.config/quillfern -%h/.local -%h/.cache /tmp"))
            verify = subprocess.run(["systemd-analyze", "verify", unit], capture_output=True, env={"HOME": n.home,
                                    "PATH": os.environ["PATH"]})
            self.assertEqual((verify.returncode, verify.stdout, verify.stderr), (0, b"", b""))
            systemctl = [c[1:] for c in n.calls("systemctl")]
            self.assertEqual(systemctl[0], ["--user", "daemon-reload"])
            self.assertIn(["--user", "restart", "quillfern"], systemctl)

            # A unit without the read-only home is left as it is.
            with open(unit, "w") as f:
                f.write(OLD_UNIT.replace("ProtectHome=read-only\n", ""))
            os.unlink(n.log)
            shutil.copy2(self.base, n.exe)  # the served "build" does not run
            newer = fx.elf(9000)
            self.peers[-1].binaries["quillfern"] = newer
            self.peers[-1].manifest = fx.manifest("0.14.1", "linux-x64", {"quillfern": newer}, [n.key])
            r = n.run("update", "--host", "127.0.0.1:6001", unset=("QUILLFERN_CONFIG_DIR", "QUILLFERN_IPC_SOCKET"))
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(unit) as f:
                self.assertEqual(f.read(), OLD_UNIT.replace("ProtectHome=read-only\n", ""))
            self.assertNotIn(["--user", "daemon-reload"], [c[1:] for c in n.calls("systemctl")])
        finally:
            pong.close()
            if companion.poll() is None:
                companion.kill()

    # ---- triggers, phones and source builds

    def test_remote_trigger_and_broadcast_follow_the_host(self):
        n = self.node()
        idents = [Identity("desk-a"), Identity("desk-b")]
        peers = [self.peer(n, host=a, http_only=False, identity=i) for a, i in zip(PEER_ADDRS[1:], idents)]
        fx.write_peers(n.config, [fx.trusted(i.node_id, a, 6001, fingerprint=i.fingerprint)
                                  for a, i in zip(PEER_ADDRS[1:], idents)])
        r = n.run("update", "--remote", "--host", PEER_ADDRS[2])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(lines(r)[1], "✓ Sent remote update trigger to 1 online peer(s).")
        triggered = [[e for e in p.requests() if e[:2] == ("grpc", "RevokeClip")] for p in peers]
        self.assertEqual(triggered, [[], [("grpc", "RevokeClip", "__control__:update")]])
        # The broadcast after a local update leaves out the peer it came from.
        for p in peers:
            p.reset()
        peers[0].manifest = fx.manifest("0.13.0", "linux-x64", {"quillfern": fx.elf(4096)}, [n.key])
        r = n.run("update", "--host", PEER_ADDRS[1] + ":6001")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(lines(r)[-2:], ["✓ QuillFern is already up-to-date (v0.13.0).",
                                         "✓ Broadcast update signal to 1 online peer(s) in mesh [default]."])
        self.assertEqual([[e for e in p.requests() if e[:2] == ("grpc", "RevokeClip")] for p in peers],
                         [[], [("grpc", "RevokeClip", "__control__:update")]])
        # A host that is no verified peer of the mesh is never asked.
        r = n.run("update", "--host", "10.99.0.9:6001")
        self.assertEqual(r.returncode, 1)
        self.assertIn("Refusing to update from 10.99.0.9:6001", lines(r)[-1])
        # Another key at desk-b's address is sent nothing: its handshake fails.
        peers[1].close()
        self.peers.remove(peers[1])
        impostor = self.peer(n, host=PEER_ADDRS[2], http_only=False, identity=Identity("desk-b"))
        r = n.run("update", "--remote", "--host", PEER_ADDRS[2])
        self.assertIn("✓ Sent remote update trigger to 0 online peer(s).", lines(r), r.stderr)
        self.assertEqual((impostor.requests(), impostor.tls_handshakes), ([], 0))

    def test_phone_app_goes_to_every_ready_device(self):
        n = self.node()
        repo = os.path.join(n.root, "repo")
        os.makedirs(os.path.join(repo, "dist", "mobile"))
        apk = os.path.join(repo, "dist", "mobile", "quillfern-android.apk")
        with open(apk, "wb") as f:
            f.write(b"PK\x03\x04" + b"\0" * 2000)
        n.tool("adb", 'if [ "$1" = devices ]; then printf "List of devices attached\\nR58M\\tdevice\\n'
                      'emulator-5554\\tunauthorized\\n10.0.0.9:5555\\tdevice\\n"; fi; exit 0')
        r = n.run("update", "--remote", "--repo", repo)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(lines(r)[2:], ["✓ Deployed Android APK (v0.13.0) to connected adb device 'R58M'.",
                                        "✓ Deployed Android APK (v0.13.0) to connected adb device '10.0.0.9:5555'."])
        self.assertEqual(n.calls("adb"), [["adb", "devices"], ["adb", "-s", "R58M", "install", "-r", "-g", apk],
                                          ["adb", "-s", "10.0.0.9:5555", "install", "-r", "-g", apk]])

    def test_source_build_from_a_checkout(self):
        n = self.node()
        n.install_local_copy()
        repo = os.path.join(n.root, "repo")
        os.makedirs(os.path.join(repo, ".git"))
        with open(os.path.join(repo, "CMakeLists.txt"), "w") as f:
            f.write("cmake_minimum_required(VERSION 3.25)\nproject(quillfern VERSION 0.13.1 LANGUAGES CXX)\n")
        built = fx.elf(5000)
        with open(os.path.join(n.root, "built"), "wb") as f:
            f.write(built)
        n.tool("git", f"pwd >> {n.root}/git-cwd")
        n.tool("cmake", f'if [ "$1" = -S ]; then mkdir -p "$4"; else cp {n.root}/built "$2/quillfern"; fi')
        r = n.run("update", env={"QUILLFERN_BUILD_SOURCE": "", "QUILLFERN_REPO_DIR": repo})
        self.assertEqual(r.returncode, 0, r.stderr)
        out = repo + "/build-release"
        self.assertEqual(n.calls(), [["git", "pull", "--ff-only"],
                                     ["cmake", "-S", repo, "-B", out, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release"],
                                     ["cmake", "--build", out, "--target", "quillfern"]])
        with open(os.path.join(n.root, "git-cwd")) as f:
            self.assertEqual(f.read().strip(), repo)
        self.assertEqual(lines(r), [f"Updating QuillFern from local source repository in {json.dumps(repo)}...",
                                    'Building release binary with "cmake"...',
                                    f"✓ Updated installed binary at {n.local_bin()}",
                                    "✓ Local source build update complete."])
        self.assertEqual(read(n.local_bin()), built)
        # A failing pull ends the command before any build.
        os.unlink(n.log)
        n.tool("git", "exit 3")
        r = n.run("update", env={"QUILLFERN_BUILD_SOURCE": "", "QUILLFERN_REPO_DIR": repo})
        self.assertEqual(r.returncode, 1)
        self.assertEqual(lines(r)[-1], f"Error: 'git pull --ff-only' failed in {json.dumps(repo)}")
        self.assertEqual([c[0] for c in n.calls()], ["git"])


if __name__ == "__main__":
    unittest.main()
