"""`quillfern daemon` on one port: its files, the HTTP/1.1 front end beside
gRPC, the update trigger's senders and the desktop web engine behind it.

Runs inside a network namespace of its own (qfenv), with the node's config,
runtime and socket paths set: no takeover, no unit migration.
"""
import json
import os
import signal
import socket
import stat
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "lib"))
import qfenv  # noqa: E402  (re-runs this suite under unshare --net: the daemons stay off the host network)
from tls_identity import Identity  # noqa: E402

wait_for = qfenv.wait_for
port_open = qfenv.port_open
HERE = os.path.dirname(os.path.abspath(__file__))
# The daemons run from a copy of the built program without its symbols. The
# daemon serves the build it runs from (the manifest hashes it, ranges and
# whole downloads read it): the Debug build's 223 MB took longer to hash
# than a test waits on a loaded machine; the copy is 17 MB, the same program.
BIN = None


def setUpModule():
    global BIN
    folder = tempfile.mkdtemp(prefix="qf-daemon-build-")
    BIN = os.path.join(folder, "quillfern")
    subprocess.run(["strip", "-o", BIN, qfenv.QF_BINARY], check=True)


def tearDownModule():
    shutil.rmtree(os.path.dirname(BIN), ignore_errors=True)


def http(port, raw, timeout=10.0, pieces=None, user=None):
    """Sends raw bytes (or pieces with pauses), returns everything answered."""
    if user:
        code = ("import socket,sys;s=socket.create_connection(('127.0.0.1',%d));s.sendall(sys.stdin.buffer.read());"
                "s.shutdown(socket.SHUT_WR);d=b''\nwhile True:\n c=s.recv(65536)\n if not c: break\n d+=c\n"
                "sys.stdout.buffer.write(d)" % port)
        r = subprocess.run(["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups", "/usr/bin/python3",
                            "-c", code], input=raw, capture_output=True, timeout=timeout)
        return r.stdout
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    for p in (pieces or [raw]):
        s.sendall(p)
        if pieces:
            time.sleep(0.15)
    data = b""
    while True:
        c = s.recv(65536)
        if not c:
            break
        data += c
    s.close()
    return data


def stop_engines(log_dir):
    """Ends the fake engines this test started, by their ids."""
    try:
        with open(os.path.join(log_dir, "pids")) as f:
            pids = [int(x) for x in f.read().split()]
    except OSError:
        return
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


class Daemon:
    def __init__(self, node, args, env=None):
        self.node = node
        self.err_path = os.path.join(node.root, "daemon.err")
        e = dict(node.env)
        e.update(env or {})
        with open(self.err_path, "ab") as err:
            # Suites that import this class run the build itself.
            self.proc = subprocess.Popen([BIN or qfenv.QF_BINARY, "daemon", *args], env=e, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=err)

    def port(self):
        def read():
            try:
                with open(self.node.path("node.json")) as f:
                    return json.load(f)["listen_port"]
            except (OSError, ValueError, KeyError):
                return None
        return wait_for(read, what="node.json")

    def ready(self, port):
        wait_for(lambda: port_open(port) or self.proc.poll() is not None, what="daemon port")
        if self.proc.poll() is not None:
            raise AssertionError("daemon ended: " + self.stderr())
        wait_for(lambda: os.path.exists(self.node.socket), what="IPC socket")

    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode(errors="replace")

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        self.proc.wait(timeout=10)


class DaemonBasics(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.node = qfenv.Node("daemon")
        # A fake engine is installed, so a start would show in its log.
        cls.engine_log = os.path.join(cls.node.root, "engine")
        os.makedirs(cls.engine_log)
        bindir = os.path.join(cls.node.home, ".local", "bin")
        os.makedirs(bindir)
        wrapper = os.path.join(bindir, "quillfern-desktop")
        with open(wrapper, "w") as f:
            f.write(f"#!/bin/bash\nexec -a quillfern-desktop /usr/bin/python3 {HERE}/lib/fake_engine.py \"$@\"\n")
        os.chmod(wrapper, 0o755)
        cls.node.env["FAKE_ENGINE_LOG"] = cls.engine_log
        # Each self-update request the daemon takes writes one line.
        cls.node.env["QUILLFERN_TRACE_SELF_UPDATE"] = "1"
        cls.daemon = Daemon(cls.node, ["-p", "6000"])
        cls.daemon.ready(6000)

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        stop_engines(cls.engine_log)
        cls.node.cleanup()

    def test_node_record_and_status(self):
        with open(self.node.path("node.json")) as f:
            text = f.read()
        rec = json.loads(text)
        self.assertEqual(list(rec), ["node_id", "listen_address", "listen_port", "default_engine", "vault_dir"])
        self.assertEqual(rec["listen_port"], 6000)
        with open(self.node.path("config.json")) as f:
            self.assertEqual(rec["node_id"], json.load(f)["local_peer_id"])
        out = self.node.run("status").stdout.decode()
        self.assertIn("  Engine Status:    Active (daemon)\n", out)

    def test_discovery_reply_from_the_running_daemon(self):
        with open(self.node.path("config.json")) as f:
            node_id = json.load(f)["local_peer_id"]
        want = json.dumps({"node_id": node_id, "port": 6000, "version": "0.13.0"}, separators=(",", ":")).encode()
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(2.0)
            # The responder may still be binding right after start: ask again until it answers.
            deadline = time.time() + 60
            while True:
                s.sendto(b"QUILLFERN_SYNC_NOW from a test", ("127.0.0.1", 5289))
                try:
                    data, _ = s.recvfrom(2048)
                    break
                except socket.timeout:
                    self.assertLess(time.time(), deadline, "no discovery reply")
            self.assertEqual(data, want)

    def test_identity_files_read_by_openssl(self):
        certs = self.node.path("certs")
        self.assertEqual(stat.S_IMODE(os.stat(certs).st_mode), 0o700)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(certs, "key.pem")).st_mode), 0o600)
        key = os.path.join(certs, "key.pem")
        text = subprocess.run(["openssl", "pkey", "-in", key, "-noout", "-text"], capture_output=True, check=True)
        self.assertIn(b"ED25519", text.stdout)
        der = subprocess.run(["openssl", "pkey", "-in", key, "-pubout", "-outform", "DER"], capture_output=True,
                             check=True).stdout
        with open(os.path.join(certs, "cert.pem")) as f:
            b64 = "".join(l for l in f.read().splitlines() if not l.startswith("-----"))
        import base64
        content = base64.b64decode(b64)
        with open(self.node.path("node.json")) as f:
            node_id = json.load(f)["node_id"]
        self.assertEqual(content[:23 + len(node_id) + 1], b"QUILLFERN-X509-ED25519:" + node_id.encode() + b":")
        self.assertEqual(content[-96:-64], der[-32:])

    def test_manifest_get_head_and_lower_case(self):
        get = http(6000, b"GET /api/binaries/manifest HTTP/1.1\r\nHost: x\r\n\r\n")
        head, _, body = get.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"), head)
        manifest = json.loads(body)
        self.assertEqual(list(manifest), ["version", "platform", "timestamp_ms", "binaries"])
        self.assertEqual(manifest["binaries"]["quillfern"]["size"], os.path.getsize(BIN))
        self.assertIn(b"Content-Length: %d\r\n" % len(body), head)
        h = http(6000, b"HEAD /api/binaries/manifest HTTP/1.1\r\n\r\n")
        self.assertTrue(h.endswith(b"\r\n\r\n"))
        self.assertIn(b"Content-Length: %d\r\n" % len(body), h)
        lower = http(6000, b"get /api/binaries/manifest HTTP/1.1\r\n\r\n")
        self.assertTrue(lower.startswith(b"HTTP/1.1 200 OK"))
        via_curl = subprocess.run(["curl", "-s", "http://127.0.0.1:6000/api/binaries/manifest?platform=linux-arm64"],
                                  capture_output=True, check=True).stdout
        self.assertEqual(json.loads(via_curl)["platform"], "linux-arm64")

    def test_ranges_and_not_found(self):
        got = subprocess.run(["curl", "-s", "http://127.0.0.1:6000/api/binaries/quillfern?offset=+5&length=10"],
                             capture_output=True, check=True).stdout
        dd = subprocess.run(["dd", f"if={BIN}", "bs=1", "skip=5", "count=10"], capture_output=True, check=True).stdout
        self.assertEqual(got, dd)
        self.assertEqual(len(got), 10)
        import hashlib
        whole = subprocess.run(["curl", "-s", "http://127.0.0.1:6000/api/binaries/quillfern"], capture_output=True,
                               check=True).stdout
        with open(BIN, "rb") as f:
            self.assertEqual(hashlib.sha256(whole).digest(), hashlib.sha256(f.read()).digest())
        nf = http(6000, b"GET /api/binaries/quillfern?platform=win-x64 HTTP/1.1\r\n\r\n")
        self.assertEqual(nf, b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        self.assertEqual(len(nf), 64)
        past = http(6000, b"GET /api/binaries/quillfern?offset=999999999999 HTTP/1.1\r\n\r\n")
        self.assertIn(b"Content-Length: 0\r\n", past)

    def test_grpc_on_the_same_port(self):
        import grpc
        with open(self.node.path("node.json")) as f:
            node_id = json.load(f)["node_id"]
        node_cert = self.node.path("certs", "tls-cert.pem")
        # A certificate no peers file pins: over TLS this node's own user on
        # loopback is served as itself, whatever key it shows.
        cert, key = Identity("own-user-tool").write_files(os.path.join(self.node.root, "own-tls"))
        request = b"\x0a\x07default"

        def sync(channel):
            call = channel.unary_unary("/quillfern.v1.ClipboardMesh/SyncClips", request_serializer=lambda b: b,
                                       response_deserializer=lambda b: b)
            try:
                call(request, timeout=10)
                return 0, ""
            except grpc.RpcError as e:
                return e.code().value[0], e.details()
        with open(node_cert, "rb") as f, open(key, "rb") as k, open(cert, "rb") as c:
            creds = grpc.ssl_channel_credentials(root_certificates=f.read(), private_key=k.read(),
                                                 certificate_chain=c.read())
        with grpc.secure_channel("127.0.0.1:6000", creds,
                                 options=[("grpc.ssl_target_name_override", node_id)]) as ch:
            self.assertEqual(sync(ch), (0, ""))
        # Plain HTTP/2 on the same port serves pairing only, to anyone.
        with grpc.insecure_channel("127.0.0.1:6000") as ch:
            self.assertEqual(sync(ch), (7, "Untrusted or revoked peer"))
        # curl's HTTP/2, a one-byte-field request message: over TLS with the
        # node's certificate as the only one it accepts, then with prior
        # knowledge on plain TCP.
        msg = b"\x00\x00\x00\x00\x09" + request
        grpc_head = ["-H", "content-type: application/grpc", "-H", "te: trailers", "--data-binary", "@-"]
        r = subprocess.run(["curl", "-s", "-i", "--http2", "--cacert", node_cert, "--cert", cert, "--key", key,
                            "--resolve", f"{node_id}:6000:127.0.0.1", *grpc_head,
                            f"https://{node_id}:6000/quillfern.v1.ClipboardMesh/SyncClips"],
                           input=msg, capture_output=True, check=True)
        self.assertIn(b"grpc-status: 0", r.stdout)
        r = subprocess.run(["curl", "-s", "-i", "--http2-prior-knowledge", *grpc_head,
                            "http://127.0.0.1:6000/quillfern.v1.ClipboardMesh/SyncClips"],
                           input=msg, capture_output=True, check=True)
        self.assertIn(b"grpc-status: 7", r.stdout)

    def test_update_trigger_senders(self):
        before = self.daemon.stderr().count("self-update request")
        ok = http(6000, b"POST /api/mesh/update HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}")
        body = b'{"ok":true,"action":"self_update_triggered"}'
        self.assertTrue(ok.startswith(b"HTTP/1.1 200 OK\r\n"), ok)
        self.assertTrue(ok.endswith(b"\r\n\r\n" + body))
        self.assertEqual(len(body), 44)
        wait_for(lambda: self.daemon.stderr().count("self-update request") == before + 1, what="one counted call")
        # Another local user connects from loopback too, but its socket is not ours.
        other = http(6000, b"POST /api/mesh/update HTTP/1.1\r\n\r\n", user="qftest")
        self.assertEqual(other, b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        time.sleep(0.3)
        self.assertEqual(self.daemon.stderr().count("self-update request"), before + 1)

    def test_head_limits_and_unread_bodies(self):
        # No end of head within 8 KiB: closed without an answer.
        try:
            answer = http(6000, b"GET /" + b"a" * 9000 + b" HTTP/1.1\r\n")
        except ConnectionResetError:  # closed with the client's bytes unread
            answer = b""
        self.assertEqual(answer, b"")
        # An answer given without reading a large body still arrives whole.
        got = http(6000, b"GET /api/binaries/quillfern?platform=win-x64 HTTP/1.1\r\nContent-Length: 60000\r\n\r\n"
                   + b"x" * 60000)
        self.assertEqual(got, b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")

    def test_connect_and_close_gets_nothing(self):
        s = socket.create_connection(("127.0.0.1", 6000))
        s.close()
        s = socket.create_connection(("127.0.0.1", 6000))
        s.shutdown(socket.SHUT_WR)
        self.assertEqual(s.recv(100), b"")
        s.close()
        time.sleep(0.5)
        self.assertFalse(os.path.exists(os.path.join(self.engine_log, "starts")))


class EngineProxy(unittest.TestCase):
    def setUp(self):
        self.node = qfenv.Node("proxy")
        self.log = os.path.join(self.node.root, "engine")
        os.makedirs(self.log)
        self.node.env["FAKE_ENGINE_LOG"] = self.log

    def tearDown(self):
        self.daemon.stop()
        stop_engines(self.log)
        self.node.cleanup()

    def install_engine(self):
        bindir = os.path.join(self.node.home, ".local", "bin")
        os.makedirs(bindir)
        wrapper = os.path.join(bindir, "quillfern-desktop")
        with open(wrapper, "w") as f:
            f.write(f"#!/bin/bash\nexec -a quillfern-desktop /usr/bin/python3 {HERE}/lib/fake_engine.py \"$@\"\n")
        os.chmod(wrapper, 0o755)

    def test_forwarding_and_one_start(self):
        self.install_engine()
        self.daemon = Daemon(self.node, ["-p", "6001"])
        self.daemon.ready(6001)
        answers = [None, None]

        def ask(i):
            answers[i] = http(6001, b"GET /ui/%d HTTP/1.1\r\nHost: x\r\n\r\n" % i, timeout=20)
        threads = [threading.Thread(target=ask, args=(i,)) for i in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        # On a loaded machine the engine may come up after the launcher's
        # wait (the two then get the 502); it is started once all the same.
        for a in answers:
            self.assertTrue(a.endswith(b"engine says hi") or a.startswith(b"HTTP/1.1 502 "), a)
        wait_for(lambda: port_open(5287), what="engine up")
        with open(os.path.join(self.log, "starts")) as f:
            self.assertEqual(f.read(), "--port 5287 --no-browser\n")
        # Split over three segments; the client's own lines go, ours come.
        got = http(6001, None, pieces=[b"GET /split HTTP/1.1\r\nHo", b"st: x\r\nconnection: keep-alive\r\n",
                                       b"X-FORWARDED-FOR: 6.6.6.6\r\nAccept: */*\r\n\r\n"])
        self.assertTrue(got.endswith(b"engine says hi"), got)
        with open(os.path.join(self.log, "requests"), "rb") as f:
            last = f.read().split(b"----\n")[-2]
        self.assertEqual(last, b"GET /split HTTP/1.1\r\nHost: x\r\nAccept: */*\r\nX-Forwarded-For: 127.0.0.1\r\n"
                               b"Connection: close\r\n\r\n")
        with open(self.node.path("dashboard.port")) as f:
            self.assertEqual(f.read(), "5287")

    def test_no_engine_program(self):
        self.daemon = Daemon(self.node, ["-p", "6002"])
        self.daemon.ready(6002)
        got = http(6002, b"GET / HTTP/1.1\r\n\r\n", timeout=20)
        body = b"QuillFern Desktop Web Engine is starting or unavailable."
        self.assertEqual(len(body), 56)
        self.assertTrue(got.startswith(b"HTTP/1.1 502 Bad Gateway\r\n"), got)
        self.assertTrue(got.endswith(b"\r\n\r\n" + body))


class PortChoiceAndRestart(unittest.TestCase):
    def setUp(self):
        self.node = qfenv.Node("ports")

    def tearDown(self):
        self.node.cleanup()

    def test_low_port_gets_a_system_port(self):
        d = Daemon(self.node, ["-p", "80"])
        # node.json holds defaults (5288) for a moment when it is first made;
        # the daemon's own port is there once the IPC server runs.
        wait_for(lambda: os.path.exists(self.node.socket), what="IPC socket")
        port = d.port()
        self.assertNotEqual(port, 80)
        d.ready(port)
        self.assertTrue(http(port, b"GET /api/binaries/manifest HTTP/1.1\r\n\r\n").startswith(b"HTTP/1.1 200"))
        d.stop()

    def test_tcp_port_taken(self):
        blocker = socket.socket()
        blocker.bind(("0.0.0.0", 6003))
        blocker.listen(1)
        r = self.node.run("daemon", "-p", "6003", timeout=30)
        blocker.close()
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"Error: Address already in use", r.stderr)

    def test_start_after_sigkill(self):
        d = Daemon(self.node, ["-p", "6004"])
        d.ready(6004)
        d.stop(signal.SIGKILL)
        self.assertTrue(os.path.exists(self.node.socket))
        d = Daemon(self.node, ["-p", "6004"])
        d.ready(6004)
        wait_for(lambda: b"Active (daemon)" in self.node.run("status").stdout, what="IPC answers")
        d.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
