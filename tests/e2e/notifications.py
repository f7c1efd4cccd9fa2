"""Desktop notifications as a user sees them: python3-dbusmock's notification
server on a private session bus, an Xvfb for the clipboard.

Notifications stay quiet while the override variables are set, so this runs
without them: in network, pid and mount namespaces of its own with a private
tmpfs on /tmp and a private HOME. A trusted peer (python3-grpcio on loopback,
as another local user, over TLS with the certificate its entry pins)
announces a clip to the daemon; the mock server then "clicks" its actions.
"""
import json
import os
import subprocess
import sys
import time
import unittest
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import private_tmp  # noqa: E402

private_tmp.enter("QF_NOTIFY_NS", __file__)

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "lib"))
import qfenv  # noqa: E402  (loopback up, systemctl stub, no host session bus)

from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305  # noqa: E402
from tls_identity import pin_local_peer  # noqa: E402

SRC = os.environ.get("QF_SOURCE_DIR", os.path.dirname(os.path.dirname(HERE)))
PEER = os.path.join(HERE, "lib", "mesh_peer.py")
NOTIFY_MOCK = os.path.join(SRC, "tests", "common", "notify_mock.py")
BIN = qfenv.QF_BINARY
wait_for = qfenv.wait_for
PORT = 6000
PEER_ID = "laptop-ann-otter"
NODE_ID = "desk-bob-heron"
HOME = "/tmp/home"
CONFIG = os.path.join(HOME, ".config", "quillfern")
ICON = os.path.join(CONFIG, "icons", "quillfern.png")


PB_DIR, pb = qfenv.compile_proto(SRC)


class Notifications(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(CONFIG, mode=0o700)
        xdg = "/tmp/xdg-run"
        os.makedirs(xdg, mode=0o700)
        cls.xvfb = qfenv.Xvfb(first=350, count=10).__enter__()
        out = subprocess.run(["dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1",
                              "--address=unix:path=/tmp/session-bus"], check=True, capture_output=True, text=True,
                             timeout=30).stdout.split()
        cls.bus_pid = int(out[1])
        env = {k: v for k, v in os.environ.items()
               if k not in ("QUILLFERN_CONFIG_DIR", "QUILLFERN_RUNTIME_DIR", "QUILLFERN_IPC_SOCKET",
                            "QUILLFERN_SOCKET_PATH", "XDG_CONFIG_HOME", "QUILLFERN_NO_INJECT", "WAYLAND_DISPLAY")}
        env.update(HOME=HOME, XDG_RUNTIME_DIR=xdg, LANG="C.UTF-8", DISPLAY=cls.xvfb.display,
                   DBUS_SESSION_BUS_ADDRESS="unix:path=/tmp/session-bus")
        cls.env = env
        cls.server = subprocess.Popen(["/usr/bin/python3", "-m", "dbusmock", "--session", "-t", "notification_daemon",
                                       "-p", '{"capabilities": "body actions inline-reply"}'], env=env,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: subprocess.run(["busctl", "--user", "status", "org.freedesktop.Notifications"], env=env,
                                        capture_output=True).returncode == 0, what="the notification server")
        # Both keys known up front: the node's, the only server the peer
        # accepts, and the peer's, which the node pins. The peer runs as
        # another local user, so the pin is what lets it in.
        qfenv.ensure_user("qftest")
        cls.peer_tls = pin_local_peer(CONFIG, NODE_ID, PEER_ID, "/tmp/peer-tls", "qftest")
        os.chmod(PB_DIR, 0o755)
        cls.err = open("/tmp/daemon.err", "wb")
        cls.daemon = subprocess.Popen([BIN, "daemon", "-p", str(PORT)], env=env, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL, stderr=cls.err)
        key_path = os.path.join(CONFIG, "vault", "vault-default.key")
        wait_for(lambda: qfenv.port_open(PORT) and os.path.exists(key_path), what="daemon port and vault key")
        with open(key_path, "rb") as f:
            cls.key = f.read()

    @classmethod
    def tearDownClass(cls):
        cls.daemon.terminate()
        cls.daemon.wait(timeout=30)
        cls.err.close()
        cls.server.terminate()
        cls.server.wait(timeout=30)
        os.kill(cls.bus_pid, 15)
        cls.xvfb.__exit__(None, None, None)

    def mock(self, *args):
        r = subprocess.run(["/usr/bin/python3", NOTIFY_MOCK, *args], env=self.env, capture_output=True, text=True,
                           timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def calls(self):
        return [json.loads(line) for line in self.mock("calls").splitlines()]

    def notified(self):
        return [c for c in self.calls() if c[0] == "Notify"]

    def run_qf(self, *args, env=None):
        return subprocess.run([BIN, *args], env=dict(self.env, **(env or {})), capture_output=True, timeout=60,
                              stdin=subprocess.DEVNULL, cwd=HOME)

    def clipboard(self):
        return subprocess.run(["xclip", "-selection", "clipboard", "-o"], env=self.env, capture_output=True,
                              timeout=10).stdout

    def announce(self, text):
        nonce = os.urandom(12)
        sealed = ChaCha20Poly1305(self.key).encrypt(nonce, text.encode(), None)
        meta = pb.ClipMetadata(clip_id=str(uuid.uuid4()), origin_node_id=PEER_ID,
                               timestamp_ms=int(time.time() * 1000), mime_types=["text/plain"],
                               payload_size_bytes=len(text.encode()), nonce=nonce, ttl_seconds=86400)
        msg = pb.ClipAnnouncement(metadata=meta, preview_ciphertext=sealed[:-16], auth_tag=sealed[-16:])
        md = [("x-quillfern-node-id", PEER_ID), ("x-quillfern-platform", "linux-x64"),
              ("x-quillfern-version", "0.13.0")]
        r = subprocess.run(qfenv.as_user(["/usr/bin/python3", PEER, f"127.0.0.1:{PORT}",
                                          "/quillfern.v1.ClipboardMesh/AnnounceClip", msg.SerializeToString().hex(),
                                          json.dumps(md)]),
                           capture_output=True, timeout=60, env=dict(self.env, PYTHONPATH=PB_DIR, **self.peer_tls))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(json.loads(r.stdout)["code"], 0, r.stdout)
        return meta.clip_id

    # The mock numbers its notifications from 1 for its whole life, so no
    # test clears its calls: each counts from what was there before.
    def test_1_copy_shows_the_sent_notice(self):
        for name in ("a.txt", "b.png"):
            with open(os.path.join(HOME, name), "wb") as f:
                f.write(b"some notes\n" if name == "a.txt" else b"\x89PNG\r\n\x1a\n" + bytes(64))
        r = self.run_qf("copy", "-f", "a.txt", "b.png")
        self.assertEqual(r.returncode, 0, r.stderr)
        wait_for(lambda: self.notified(), what="the notice")
        calls = self.calls()
        self.assertEqual(calls[0], ["GetCapabilities"])
        # The notice installed the application icon first and shows it.
        with open(ICON, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        self.assertEqual(calls[1], ["Notify", "QuillFern", 0, ICON, "QuillFern",
                                    "Copied [ Files ] to default\na.txt, b.png (2 files)", [],
                                    {"x-QuillFern-Origin": "self"}, 3500])

    def test_2_silenced_by_the_environment_or_the_preferences(self):
        before = len(self.notified())
        for env in ({"QUILLFERN_CONFIG_DIR": ""}, {"QUILLFERN_IPC_SOCKET": ""}):
            r = self.run_qf("copy", "-f", "a.txt", env=env)
            self.assertEqual(r.returncode, 0, r.stderr)
        prefs = os.path.join(CONFIG, "config.json")
        with open(prefs) as f:
            saved = f.read()
        with open(prefs, "w") as f:
            f.write(json.dumps(dict(json.loads(saved), enable_desktop_notifications=False)))
        try:
            r = self.run_qf("copy", "-f", "a.txt")
            self.assertEqual(r.returncode, 0, r.stderr)
        finally:
            with open(prefs, "w") as f:
                f.write(saved)
        # A notice sent after them all arrives alone.
        self.run_qf("copy", "-f", "a.txt")
        wait_for(lambda: len(self.notified()) > before, what="the last notice")
        time.sleep(0.5)
        self.assertEqual([c[5] for c in self.notified()[before:]], ["Copied text to default\nsome notes"])

    def test_3_received_clip_offers_its_actions_and_copy_puts_it_on_the_clipboard(self):
        subprocess.run(["xclip", "-selection", "clipboard", "-i"], input=b"before", env=self.env, timeout=10)
        before = len(self.notified())
        clip_id = self.announce("hello from ann")
        wait_for(lambda: len(self.notified()) > before, what="the clip's notification")
        shown = self.notified()[before]
        self.assertEqual(shown[1:6], ["QuillFern", 0, ICON, "Clip from laptop-ann-otter", "hello from ann"])
        self.assertEqual(shown[6], ["copy", "Copy", "pin", "Pin", "delete", "Delete", "inline-reply", "Reply..."])
        self.assertEqual(shown[7], {"x-QuillFern-Origin": "peer", "x-QuillFern-PeerId": PEER_ID,
                                    "x-QuillFern-Mesh": "default", "x-QuillFern-ClipId": clip_id})
        self.assertEqual(shown[8], 6000)
        notification_id = len(self.notified())  # the mock numbers them from 1
        self.assertEqual(self.clipboard(), b"before")
        self.mock("emit", "ActionInvoked", "us", json.dumps([notification_id, "copy"]))
        wait_for(lambda: self.clipboard() == b"hello from ann", what="the clip on the clipboard")
        self.mock("emit", "NotificationReplied", "us", json.dumps([notification_id, "  see you  "]))
        r = lambda: self.run_qf("history", "--json").stdout  # noqa: E731
        wait_for(lambda: b'"see you"' in r() or b"see you" in r(), what="the reply stored as a clip")
        self.assertIsNone(self.daemon.poll())


if __name__ == "__main__":
    unittest.main(verbosity=2)
