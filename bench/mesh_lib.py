# Two nodes A and B in network namespaces on a private bridge, each the
# other's trusted peer on one mesh key with the other's certificate pinned,
# as pairing leaves them, for the mesh benches. Nothing leaves the machine:
# the bridge has no uplink.
import json, os, shutil, signal, subprocess, sys, tempfile, time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e", "lib"))
from tls_identity import Identity  # noqa: E402

NET, PORT = "10.78.62", 7301
IDS = {"a": "laptop-ann-otter", "b": "desk-bob-heron"}
IPS = {"a": f"{NET}.2", "b": f"{NET}.3"}


def _ip(*a):
    subprocess.run(["ip", *a], check=True, capture_output=True)


class Mesh:
    def __init__(self, binary, prefix):
        # Namespaces named per run (the pid in the name): two runs on one
        # machine, or a run beside a test suite, never share a namespace.
        self.bin, self.p = binary, f"{prefix}{os.getpid() % 100000}"
        self.tmp = tempfile.mkdtemp(prefix=f"qf-bench-{prefix}-")
        self.key = os.urandom(32)
        self.envs, self.daemons, self.extra = {}, {}, []
        self._counted = {}  # node -> ((size, mtime, inode), count)
        self.identities = {n: Identity(IDS[n]) for n in ("a", "b")}
        self.drop()
        _ip("netns", "add", f"{self.p}-br")
        _ip("-n", f"{self.p}-br", "link", "add", "br0", "type", "bridge")
        _ip("-n", f"{self.p}-br", "link", "set", "br0", "up")
        for i, n in ((2, "a"), (3, "b")):
            _ip("netns", "add", self.ns(n))
            _ip("link", "add", "e0", "netns", self.ns(n), "type", "veth", "peer", "name", f"p{i}", "netns", f"{self.p}-br")
            _ip("-n", f"{self.p}-br", "link", "set", f"p{i}", "master", "br0")
            _ip("-n", f"{self.p}-br", "link", "set", f"p{i}", "up")
            _ip("-n", self.ns(n), "addr", "add", f"{NET}.{i}/24", "dev", "e0")
            _ip("-n", self.ns(n), "link", "set", "e0", "up")
            _ip("-n", self.ns(n), "link", "set", "lo", "up")
        for n in ("a", "b"):
            self.node(n)

    def ns(self, n):
        return f"{self.p}-{n}"

    def drop(self):
        for n in ("a", "b", "br"):
            subprocess.run(["ip", "netns", "del", f"{self.p}-{n}"], capture_output=True)

    def node(self, n):
        r = os.path.join(self.tmp, n)
        cfg = os.path.join(r, "cfg")
        os.makedirs(os.path.join(cfg, "vault"), mode=0o700)
        os.makedirs(os.path.join(r, "home"))
        with open(os.path.join(cfg, "config.json"), "w") as f:
            json.dump({"local_peer_id": IDS[n]}, f)
        with open(os.open(os.path.join(cfg, "vault", "vault-default.key"), os.O_WRONLY | os.O_CREAT, 0o600), "wb") as f:
            f.write(self.key)
        self.identities[n].install(cfg)
        other = "b" if n == "a" else "a"
        peers = {IDS[other]: {"peer_id": IDS[other], "host": IPS[other], "port": PORT,
                              "cert_fingerprint": self.identities[other].fingerprint,
                              "is_trusted": True, "paired_at_ms": 1, "verified_host": IPS[other]}}
        with open(os.path.join(cfg, "peers-default.json"), "w") as f:
            json.dump({"peers": peers, "revoked": []}, f)
        self.envs[n] = {"PATH": os.environ["PATH"], "HOME": os.path.join(r, "home"), "LANG": "C.UTF-8",
                        "QUILLFERN_CONFIG_DIR": cfg, "QUILLFERN_RUNTIME_DIR": os.path.join(r, "run"),
                        "QUILLFERN_IPC_SOCKET": os.path.join(r, "run", "sock")}

    def cfg(self, n):
        return self.envs[n]["QUILLFERN_CONFIG_DIR"]

    def index(self, n):
        return os.path.join(self.cfg(n), "vault", "index-default.json")

    def journal(self, n):
        """Where a large vault keeps its newest clips until they are folded
        into the index."""
        return os.path.join(self.cfg(n), "vault", "index-default\\journal.json")

    def clip_count(self, n):
        # Parsed again only when the files changed: polling a large index every
        # 20 ms would otherwise take a core from the daemons being timed.
        try:
            st = os.stat(self.index(n))
            stamp = (st.st_size, st.st_mtime_ns, st.st_ino)
            try:
                jst = os.stat(self.journal(n))
                stamp += (jst.st_size, jst.st_mtime_ns, jst.st_ino)
            except OSError:
                pass
            seen = self._counted.get(n)
            if seen and seen[0] == stamp:
                return seen[1]
            with open(self.index(n)) as f:
                index = json.load(f)
            clips = set(index.get("clips", {}))
            try:
                with open(self.journal(n)) as f:
                    tombs = index.get("tombstones", {})
                    clips |= {k for k in json.load(f).get("clips", {}) if k not in tombs}
            except OSError:
                pass
            count = len(clips)
            self._counted[n] = (stamp, count)
            return count
        except (OSError, ValueError):
            return 0

    def run(self, n, *args, stdin=None, check=True, **kw):
        return subprocess.run(["ip", "netns", "exec", self.ns(n), self.bin, *args], env=self.envs[n], input=stdin,
                              capture_output=True, check=check, **kw)

    def popen(self, n, argv, **kw):
        p = subprocess.Popen(["ip", "netns", "exec", self.ns(n), *argv], env=self.envs[n], **kw)
        self.extra.append(p)
        return p

    def start(self, n, debug_log=None):
        """debug_log: a file that takes the daemon's debug lines of its sync rounds."""
        sock = self.envs[n]["QUILLFERN_IPC_SOCKET"]
        if os.path.exists(sock):
            os.unlink(sock)
        env, err = self.envs[n], subprocess.DEVNULL
        if debug_log:
            env = dict(env, QUILLFERN_DEBUG="sync")
            err = open(debug_log, "ab")
        d = subprocess.Popen(["ip", "netns", "exec", self.ns(n), self.bin, "daemon", "-p", str(PORT)], env=env,
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
        if debug_log:
            err.close()
        self.daemons[n] = d
        deadline = time.time() + 60
        while not os.path.exists(sock):
            if time.time() > deadline:
                sys.exit(f"{n}: daemon did not start")
            time.sleep(0.01)
        return d

    def daemon_pid(self, n):
        # `ip netns exec` execs the binary: the Popen's pid is the daemon's.
        return self.daemons[n].pid

    def stop(self, n):
        d = self.daemons.pop(n, None)
        if not d:
            return
        d.send_signal(signal.SIGCONT)
        d.send_signal(signal.SIGTERM)
        try:
            d.wait(timeout=10)
        except subprocess.TimeoutExpired:
            d.kill()
            d.wait()

    def wipe_vault(self, n):
        v = os.path.join(self.cfg(n), "vault")
        for name in os.listdir(v):
            if name != "vault-default.key":
                path = os.path.join(v, name)
                shutil.rmtree(path) if os.path.isdir(path) else os.unlink(path)

    def close(self):
        for n in list(self.daemons):
            self.stop(n)
        for p in self.extra:
            if p.poll() is None:
                p.send_signal(signal.SIGCONT)
                p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        self.drop()
        shutil.rmtree(self.tmp, ignore_errors=True)


def load():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def median(xs):
    xs = sorted(xs)
    return xs[len(xs) // 2] if len(xs) % 2 else (xs[len(xs) // 2 - 1] + xs[len(xs) // 2]) / 2
