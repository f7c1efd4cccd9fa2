"""Paste on one device of what stays on another: a file clip fetched range by
range (pause when the origin goes away, resume, cancel) and a remote
placeholder pulled whole.

Two network namespaces on a private bridge inside the suite's own network:
A (10.77.16.2) runs the daemon on 7301 and holds the clips; B (10.77.16.3)
holds their metadata, written into its vault directly (as a sync round would
store it), and pastes. Each node has its own config, runtime, socket and
HOME; they share one vault key, and each trusts the other in its peers file
with the other's certificate pinned, as pairing leaves them.
"""
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import qfenv  # noqa: E402
import remote_placeholder  # noqa: E402
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305  # noqa: E402
from tls_identity import Identity  # noqa: E402

BIN = qfenv.QF_BINARY
PORT = 7301
A_ID, B_ID = "deska-ann-nova", "deskb-bob-onyx"
MiB = 1048576
# The receiver's range: what fits, with its envelope, in one huge page.
RANGE = 1966080
CANCELLED = "\n[QuillFern] Transfer cancelled by user.\n"


class Host:
    """A network namespace on the suite's bridge, held open by a sleeper."""

    def __init__(self, n):
        self.ip = f"10.77.16.{n}"
        self.proc = subprocess.Popen(["unshare", "--net", "--", "sleep", "3600"])
        pid = self.proc.pid
        qfenv.wait_for(lambda: os.readlink(f"/proc/{pid}/ns/net") != os.readlink("/proc/self/ns/net"),
                       what="netns")
        self.prefix = ["nsenter", f"--net=/proc/{pid}/ns/net", "--"]
        subprocess.run(["ip", "link", "add", f"qv{n}", "type", "veth", "peer", "name", "e0", "netns", str(pid)],
                       check=True)
        subprocess.run(["ip", "link", "set", f"qv{n}", "master", "qfbr16", "up"], check=True)
        for cmd in (["ip", "addr", "add", f"{self.ip}/24", "dev", "e0"], ["ip", "link", "set", "e0", "up"],
                    ["ip", "link", "set", "lo", "up"]):
            subprocess.run(self.prefix + cmd, check=True)

    def can_reach(self, ip, port):
        code = f"import socket; socket.create_connection(('{ip}', {port}), timeout=0.3).close()"
        return subprocess.run(self.prefix + ["/usr/bin/python3", "-c", code], capture_output=True).returncode == 0

    def hears_discovery(self, ip):
        """Whether a discovery probe sent to ip:5289 is answered within 0.3 s."""
        code = ("import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(0.3); "
                f"s.sendto(b'QUILLFERN_DISCOVER', ('{ip}', 5289)); s.recvfrom(1024)")
        return subprocess.run(self.prefix + ["/usr/bin/python3", "-c", code], capture_output=True).returncode == 0

    def close(self):
        self.proc.kill()
        self.proc.wait()


def peer_entry(pid, host, fingerprint):
    return {"peer_id": pid, "host": host, "port": PORT, "cert_fingerprint": fingerprint, "is_trusted": True,
            "paired_at_ms": 1700000000000, "platform": "linux-x64", "version": "0.13.0", "verified_host": host}


class FileTransfer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        subprocess.run(["ip", "link", "add", "qfbr16", "type", "bridge"], check=True)
        subprocess.run(["ip", "link", "set", "qfbr16", "up"], check=True)
        cls.host_a, cls.host_b = Host(2), Host(3)

    @classmethod
    def tearDownClass(cls):
        cls.host_a.close()
        cls.host_b.close()
        subprocess.run(["ip", "link", "del", "qfbr16"], check=False)

    def setUp(self):
        self.a, self.b = qfenv.Node("xfer-a"), qfenv.Node("xfer-b")
        key = os.urandom(32)
        ids = {A_ID: Identity(A_ID), B_ID: Identity(B_ID)}
        for node, me, other, other_ip in ((self.a, A_ID, B_ID, self.host_b.ip),
                                          (self.b, B_ID, A_ID, self.host_a.ip)):
            os.makedirs(node.path("vault", "blobs"), mode=0o700)
            os.chmod(node.config_dir, 0o700)
            with open(node.path("vault", "vault-default.key"), "wb") as f:
                f.write(key)
            os.chmod(node.path("vault", "vault-default.key"), 0o600)
            with open(node.path("config.json"), "w") as f:
                json.dump({"local_peer_id": me, "max_inline_clip_mb": 4}, f)
            ids[me].install(node.config_dir)
            with open(node.path("peers-default.json"), "w") as f:
                json.dump({"peers": {other: peer_entry(other, other_ip, ids[other].fingerprint)}, "revoked": []}, f)
        self.key = key
        self.daemon = None
        self.addCleanup(self.cleanup)

    def cleanup(self):
        self.stop_daemon()
        subprocess.run(self.host_a.prefix + ["tc", "qdisc", "del", "dev", "e0", "root"], capture_output=True)
        self.a.cleanup()
        self.b.cleanup()

    # -- nodes ---------------------------------------------------------------

    def start_daemon(self):
        self.daemon_err = open(os.path.join(self.a.root, "daemon.err"), "ab")
        self.daemon = subprocess.Popen(self.host_a.prefix + [BIN, "daemon", "-p", str(PORT)], env=self.a.env,
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.daemon_err)
        qfenv.wait_for(lambda: self.host_b.can_reach(self.host_a.ip, PORT), what="A's daemon on 7301")

    def stop_daemon(self, sig=signal.SIGTERM):
        if self.daemon and self.daemon.poll() is None:
            self.daemon.send_signal(sig)
            self.daemon.wait(timeout=20)
        if self.daemon:
            self.daemon_err.close()
        self.daemon = None

    def run_on(self, host, node, *args, input=None):
        return subprocess.run(host.prefix + node.argv(*args), env=node.env, input=input, capture_output=True,
                              timeout=300, stdin=None if input is not None else subprocess.DEVNULL)

    def paste_on_b(self, *args):
        """Starts `paste` on B; its standard error goes to a file read while it runs."""
        self.err_path = os.path.join(self.b.root, f"paste-{time.monotonic_ns()}.err")
        err = open(self.err_path, "wb")
        proc = subprocess.Popen(self.host_b.prefix + self.b.argv("paste", *args), env=self.b.env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err)
        err.close()
        return proc

    def stderr_of_paste(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode()

    def index(self, node):
        with open(node.path("vault", "index-default.json")) as f:
            return json.load(f)

    def copy_on_a(self, *args, input=None):
        r = self.run_on(self.host_a, self.a, "copy", *args, input=input)
        self.assertEqual(r.returncode, 0, r.stderr)
        clips = self.index(self.a)["clips"]
        self.assertEqual(len(clips), 1)
        return next(iter(clips.values()))

    def give_b(self, entry, blob):
        """B holds the clip as a round would have stored it."""
        with open(self.b.path("vault", "index-default.json"), "w") as f:
            json.dump({"clips": {entry["clip_id"]: entry}, "tombstones": {}}, f)
        with open(self.b.path("vault", "blobs", entry["clip_id"] + ".bin"), "wb") as f:
            f.write(blob)

    def blob_of(self, node, clip_id):
        with open(node.path("vault", "blobs", clip_id + ".bin"), "rb") as f:
            return f.read()

    def clip_dir_on_b(self, clip_id):
        name = "".join(c for c in clip_id if c.isascii() and (c.isalnum() or c == "-"))[:16] or "clip"
        return os.path.join(self.b.runtime_dir, "files", name)

    # -- the 10 MiB file clip ------------------------------------------------

    def ten_mib_clip(self, mib=10):
        """A 10 MiB file (or `mib`) copied on A (a manifest there: above the
        4 MiB inline limit), B holding that manifest, A's link slowed so a
        range takes a while."""
        src = os.path.join(self.a.root, "big.bin")
        data = os.urandom(mib * MiB)
        with open(src, "wb") as f:
            f.write(data)
        entry = self.copy_on_a("-f", src)
        self.assertEqual(entry["mime_types"][0], "application/x-quillfern-files")
        self.give_b(entry, self.blob_of(self.a, entry["clip_id"]))
        subprocess.run(self.host_a.prefix + ["tc", "qdisc", "add", "dev", "e0", "root", "tbf", "rate", "16mbit",
                                             "burst", "32kbit", "latency", "400ms"], check=True)
        self.start_daemon()
        return entry["clip_id"], hashlib.sha256(data).hexdigest()

    def part_size(self, path):
        try:
            return os.stat(path).st_size
        except FileNotFoundError:
            return -1

    def paste_connections(self):
        """B's TCP connections to A's daemon that are open now (only paste makes any)."""
        r = subprocess.run(self.host_b.prefix + ["ss", "-Htn", "state", "established", "dst",
                                                 f"{self.host_a.ip}:{PORT}"], capture_output=True, text=True)
        return len([line for line in r.stdout.splitlines() if line.strip()])

    def test_pause_resume_and_nothing_more(self):
        """Ranges ride one connection, several at a time; the origin killed
        mid-transfer leaves the file's start in the `.part` (whole ranges) and
        nothing in the --out folder, and the next paste resumes there,
        byte-exact, in both copies."""
        clip_id, digest = self.ten_mib_clip(24)
        part = os.path.join(self.clip_dir_on_b(clip_id), "big.bin.part")
        # The user's copy is written into the --out folder as the ranges come.
        out_dir = os.path.join(self.b.root, "out")
        os.makedirs(out_dir)

        paste = self.paste_on_b("--out", out_dir)
        qfenv.wait_for(lambda: self.part_size(part) > 0, timeout=120, what="the first ranges on B")
        self.assertLessEqual(self.paste_connections(), 1)
        self.stop_daemon(signal.SIGKILL)
        killed = time.monotonic()
        out, _ = paste.communicate(timeout=120)
        waited = time.monotonic() - killed
        err = self.stderr_of_paste()
        kept = os.stat(part).st_size
        self.assertEqual(kept % RANGE, 0)
        self.assertTrue(0 < kept < 24 * MiB, kept)
        self.assertIn(f"\n[QuillFern] Transfer paused at {kept * 100 / (24 * MiB):.1f}% ({kept / MiB:.1f} MB / 24.0 MB)"
                      " — re-run paste to resume.\n", err)
        self.assertEqual(paste.returncode, 1, err)
        self.assertEqual(out, b"")
        self.assertIn("Error: Remote payload is not cached locally yet", err)
        # Five attempts, 350 + 700 + 1050 + 1400 + 1750 ms between them.
        self.assertGreaterEqual(waited, 5.25)
        self.assertEqual(os.listdir(out_dir), [])
        with open(part, "rb") as f:
            head = f.read()
        self.start_daemon()
        paste = self.paste_on_b("--out", out_dir)
        most = 0
        while paste.poll() is None:
            most = max(most, self.paste_connections())
            time.sleep(0.05)
        out, _ = paste.communicate(timeout=300)
        err = self.stderr_of_paste()
        self.assertEqual(paste.returncode, 0, err)
        self.assertLessEqual(most, 1)
        self.assertIn(" [Resumed]", err)
        self.assertIn("\r[QuillFern] Transfer complete: 24.0 MB (1 file)" + " " * 32 + "\n", err)
        self.assertNotIn("Downloading big.bin:   0.0%", err)
        self.assertEqual(out.decode().strip(), os.path.join(out_dir, "big.bin"))
        self.assertEqual(os.listdir(out_dir), ["big.bin"])
        path = os.path.join(self.clip_dir_on_b(clip_id), "big.bin")
        for copy in (os.path.join(out_dir, "big.bin"), path):
            with open(copy, "rb") as f:
                got = f.read()
            self.assertEqual(got[:len(head)], head)
            self.assertEqual(hashlib.sha256(got).hexdigest(), digest)
        self.assertNotEqual(os.stat(path).st_ino, os.stat(os.path.join(out_dir, "big.bin")).st_ino)
        self.assertFalse(os.path.exists(part))

        # The received files are the clip now: nothing is asked of A again,
        # even with A gone.
        self.stop_daemon()
        paste = self.paste_on_b()
        out, _ = paste.communicate(timeout=60)
        err = self.stderr_of_paste()
        self.assertEqual(paste.returncode, 0, err)
        self.assertEqual(out.decode().strip(), path)
        self.assertNotIn("Downloading", err)
        self.assertNotIn("Transfer", err)

    def test_a_stopped_origin_pauses_and_resumes_once_continued(self):
        """SIGSTOP mid-transfer: the connection's keep-alive finds A silent and
        the paste pauses; after SIGCONT the next paste resumes, byte-exact."""
        clip_id, digest = self.ten_mib_clip(24)
        part = os.path.join(self.clip_dir_on_b(clip_id), "big.bin.part")
        paste = self.paste_on_b()
        qfenv.wait_for(lambda: self.part_size(part) > 0, timeout=120, what="the first ranges on B")
        self.daemon.send_signal(signal.SIGSTOP)
        try:
            out, _ = paste.communicate(timeout=120)
        finally:
            self.daemon.send_signal(signal.SIGCONT)
        err = self.stderr_of_paste()
        self.assertEqual(paste.returncode, 1, err)
        self.assertIn("Transfer paused at", err)
        kept = os.stat(part).st_size
        self.assertEqual(kept % RANGE, 0)
        paste = self.paste_on_b()
        out, _ = paste.communicate(timeout=300)
        err = self.stderr_of_paste()
        self.assertEqual(paste.returncode, 0, err)
        self.assertIn(" [Resumed]", err)
        with open(out.decode().strip(), "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).hexdigest(), digest)

    def test_cancel_from_status(self):
        # 24 MiB: with six ranges of 2 MiB in flight, half of it is asked at once.
        clip_id, _ = self.ten_mib_clip(24)
        part = os.path.join(self.clip_dir_on_b(clip_id), "big.bin.part")
        paste = self.paste_on_b()
        qfenv.wait_for(lambda: self.part_size(part) > 0, timeout=120, what="the first ranges on B")
        r = self.run_on(self.host_b, self.b, "status", "--cancel")
        self.assertEqual(r.returncode, 0, r.stderr)
        out, _ = paste.communicate(timeout=120)
        err = self.stderr_of_paste()
        self.assertIn(CANCELLED, err)
        self.assertNotIn("Transfer complete", err)
        self.assertEqual(paste.returncode, 1, err)
        self.assertFalse(os.path.exists(part))
        self.assertFalse(os.path.exists(os.path.join(self.clip_dir_on_b(clip_id), "big.bin")))

    # -- a payload that stayed on A --------------------------------------------

    def png(self):
        body = os.urandom(70000 - 8)
        return b"\x89PNG\r\n\x1a\n" + body

    def placeholder_on_b(self, entry, earlier_build=False):
        """What SyncClips gives B for a payload above 64 KiB: the 24-byte
        sealed "QFREMOT1" (or as an earlier build stored it)."""
        nonce = bytes(entry["nonce"])
        seal = remote_placeholder.seal_as_earlier_builds if earlier_build else remote_placeholder.seal
        sealed = seal(self.key, nonce)
        self.assertEqual(len(sealed), 24)
        self.give_b(entry, sealed)

    def opened_blob_on_b(self, clip_id):
        entry = self.index(self.b)["clips"][clip_id]
        return ChaCha20Poly1305(self.key).decrypt(bytes(entry["nonce"]), self.blob_of(self.b, clip_id), None)

    def test_png_placeholder_is_pulled_whole(self):
        data = self.png()
        entry = self.copy_on_a(input=data)
        self.assertEqual(entry["mime_types"][0], "image/png")
        self.placeholder_on_b(entry)
        self.start_daemon()
        paste = self.paste_on_b()
        out, _ = paste.communicate(timeout=120)
        self.assertEqual(paste.returncode, 0, self.stderr_of_paste())
        self.assertEqual(out, data)
        self.assertEqual(self.opened_blob_on_b(entry["clip_id"]), data)

    def test_a_placeholder_an_earlier_build_stored_is_pulled_whole(self):
        data = self.png()
        entry = self.copy_on_a(input=data)
        self.placeholder_on_b(entry, earlier_build=True)
        self.start_daemon()
        paste = self.paste_on_b()
        out, _ = paste.communicate(timeout=120)
        self.assertEqual(paste.returncode, 0, self.stderr_of_paste())
        self.assertEqual(out, data)
        self.assertEqual(self.opened_blob_on_b(entry["clip_id"]), data)

    def test_a_peer_that_moved_is_found_on_the_lan(self):
        """B knows A at a port nothing serves: paste finds A with the LAN
        probe, pulls from where it answered and saves that port."""
        data = self.png()
        entry = self.copy_on_a(input=data)
        self.placeholder_on_b(entry)
        with open(self.b.path("peers-default.json")) as f:
            reg = json.load(f)
        reg["peers"][A_ID]["port"] = 7399
        with open(self.b.path("peers-default.json"), "w") as f:
            json.dump(reg, f)
        # The probe goes to the broadcast addresses of B's routes, as on a LAN.
        subprocess.run(self.host_b.prefix + ["ip", "route", "add", "default", "dev", "e0"], check=True)
        self.addCleanup(subprocess.run, self.host_b.prefix + ["ip", "route", "del", "default"], capture_output=True)
        self.start_daemon()
        qfenv.wait_for(lambda: self.host_b.hears_discovery(self.host_a.ip), what="A's discovery responder")
        paste = self.paste_on_b()
        out, _ = paste.communicate(timeout=120)
        self.assertEqual(paste.returncode, 0, self.stderr_of_paste())
        self.assertEqual(out, data)
        with open(self.b.path("peers-default.json")) as f:
            peer = json.load(f)["peers"][A_ID]
        self.assertEqual((peer["host"], peer["port"]), (self.host_a.ip, PORT))

    def test_png_file_clip_comes_as_its_own_bytes(self):
        src = os.path.join(self.a.root, "shot.png")
        data = self.png()
        with open(src, "wb") as f:
            f.write(data)
        entry = self.copy_on_a("-f", src)
        self.assertIn("x-qf-file:shot.png", entry["mime_types"])
        self.placeholder_on_b(entry)
        self.start_daemon()
        out_dir = os.path.join(self.b.root, "out") + "/"
        paste = self.paste_on_b("--out", out_dir)
        out, _ = paste.communicate(timeout=120)
        self.assertEqual(paste.returncode, 0, self.stderr_of_paste())
        with open(os.path.join(out_dir, "shot.png"), "rb") as f:
            self.assertEqual(f.read(), data)
        self.assertEqual(self.opened_blob_on_b(entry["clip_id"]), data)
        self.assertFalse(os.path.exists(os.path.join(self.clip_dir_on_b(entry["clip_id"]), "__blob__")))
        # The progress line names the file, not the origin's pseudo-file.
        err = self.stderr_of_paste()
        self.assertIn("Downloading shot.png: 100.0%", err)
        self.assertNotIn("__blob__", err)

    def test_a_file_changed_in_place_is_a_new_clip(self):
        """A file above the inline limit copied again after its contents
        changed (same path, same size) is a new clip, and B pastes the new
        contents, not the file it fetched for the first clip."""
        src = os.path.join(self.a.root, "big.bin")
        self.start_daemon()
        ids, fresh = [], []
        for _ in range(2):
            data = os.urandom(5 * MiB)
            with open(src, "r+b" if os.path.exists(src) else "wb") as f:
                f.write(data)
            r = self.run_on(self.host_a, self.a, "copy", "-f", src)
            self.assertEqual(r.returncode, 0, r.stderr)
            newest = max(self.index(self.a)["clips"].values(), key=lambda c: c["timestamp_ms"])
            self.assertTrue(r.stderr.decode().endswith(f"({newest['clip_id'][:8]}).\n"), r.stderr)
            ids.append(newest["clip_id"])
            self.give_b(newest, self.blob_of(self.a, newest["clip_id"]))
            paste = self.paste_on_b()
            out, _ = paste.communicate(timeout=120)
            self.assertEqual(paste.returncode, 0, self.stderr_of_paste())
            with open(out.decode().strip(), "rb") as f:
                fresh.append(f.read() == data)
        self.assertNotEqual(ids[0], ids[1])
        self.assertEqual(fresh, [True, True])

    # -- the origin never answers ------------------------------------------------

    def test_unfetched_manifest_never_copies_local_files(self):
        """B happens to have a file at the path A's manifest names: paste must
        not hand out B's file as A's clip."""
        src = os.path.join(self.a.root, "notes.txt")
        with open(src, "w") as f:
            f.write("A's notes\n" * 600000)
        entry = self.copy_on_a("-f", src)
        self.give_b(entry, self.blob_of(self.a, entry["clip_id"]))
        shutil.move(src, src + ".gone")
        with open(src, "w") as f:
            f.write("B's own file at the same path\n")
        paste = self.paste_on_b()  # A's daemon is not running
        out, _ = paste.communicate(timeout=120)
        err = self.stderr_of_paste()
        self.assertEqual(paste.returncode, 1, err)
        self.assertEqual(out, b"")
        self.assertIn("Error: Remote payload is not cached locally yet", err)


if __name__ == "__main__":
    unittest.main(verbosity=2)
