#!/bin/bash
# Push latency between two devices: `copy` of a small text on A until the
# clip is in B's vault index, over a private bridge (namespaces A and B,
# daemons on 7301, one mesh key, each the other's trusted peer with the
# other's certificate pinned: the push runs over mutual TLS 1.3). Beside it,
# alternating with it, the same `copy` on A with no peer (the command's own
# cost), so the difference is the push. Median and 90th percentile of 40
# copies each, the ratios of the medians to the no-peer copy, and the load.
#   bench/sync_push.sh [path/to/quillfern]   (default build-release/quillfern,
#   else build/quillfern; use a Release build for figures worth comparing)
set -euo pipefail
[ "${QF_BENCH_NETNS:-}" = 1 ] || exec env QF_BENCH_NETNS=1 unshare --net -- bash "$0" "$@"
ip link set lo up
root=$(cd "$(dirname "$0")/.." && pwd)
default_bin=$root/build-release/quillfern
[ -x "$default_bin" ] || default_bin=$root/build/quillfern
bin=$(realpath "${1:-$default_bin}")
exec /usr/bin/python3 - "$bin" "$root" <<'PY'
import json, os, shutil, signal, statistics, subprocess, sys, tempfile, time

BIN = sys.argv[1]
sys.path.insert(0, os.path.join(sys.argv[2], "tests", "e2e", "lib"))
from tls_identity import Identity
NET, PORT, P = "10.78.61", 7301, f"qfbsp{os.getpid()}"
IDS = {"a": "laptop-ann-otter", "b": "desk-bob-heron"}
IPS = {"a": f"{NET}.2", "b": f"{NET}.3"}

def ip(*a):
    subprocess.run(["ip", *a], check=True, capture_output=True)

def drop():
    for n in ("a", "b", "br"):
        subprocess.run(["ip", "netns", "del", f"{P}-{n}"], capture_output=True)

drop()
ip("netns", "add", f"{P}-br")
ip("-n", f"{P}-br", "link", "add", "br0", "type", "bridge")
ip("-n", f"{P}-br", "link", "set", "br0", "up")
for i, n in ((2, "a"), (3, "b")):
    ip("netns", "add", f"{P}-{n}")
    ip("link", "add", "e0", "netns", f"{P}-{n}", "type", "veth", "peer", "name", f"p{i}", "netns", f"{P}-br")
    ip("-n", f"{P}-br", "link", "set", f"p{i}", "master", "br0")
    ip("-n", f"{P}-br", "link", "set", f"p{i}", "up")
    ip("-n", f"{P}-{n}", "addr", "add", f"{NET}.{i}/24", "dev", "e0")
    ip("-n", f"{P}-{n}", "link", "set", "e0", "up")
    ip("-n", f"{P}-{n}", "link", "set", "lo", "up")

tmp = tempfile.mkdtemp(prefix="qf-bench-push-")
key = os.urandom(32)
# Each the other's pinned peer, as pairing leaves them.
identities = {n: Identity(i) for n, i in IDS.items()}
envs, daemons = {}, []

def node(n, with_peer):
    r = os.path.join(tmp, n)
    cfg = os.path.join(r, "cfg")
    os.makedirs(os.path.join(cfg, "vault"), mode=0o700)
    os.makedirs(os.path.join(r, "home"))
    with open(os.path.join(cfg, "config.json"), "w") as f:
        json.dump({"local_peer_id": IDS[n[0]]}, f)
    with open(os.open(os.path.join(cfg, "vault", "vault-default.key"), os.O_WRONLY | os.O_CREAT, 0o600), "wb") as f:
        f.write(key)
    identities[n[0]].install(cfg)
    other = "b" if n[0] == "a" else "a"
    peers = {}
    if with_peer:
        peers[IDS[other]] = {"peer_id": IDS[other], "host": IPS[other], "port": PORT,
                             "cert_fingerprint": identities[other].fingerprint,
                             "is_trusted": True, "paired_at_ms": 1, "verified_host": IPS[other]}
    with open(os.path.join(cfg, "peers-default.json"), "w") as f:
        json.dump({"peers": peers, "revoked": []}, f)
    envs[n] = {"PATH": os.environ["PATH"], "HOME": os.path.join(r, "home"), "LANG": "C.UTF-8",
               "QUILLFERN_CONFIG_DIR": cfg, "QUILLFERN_RUNTIME_DIR": os.path.join(r, "run"),
               "QUILLFERN_IPC_SOCKET": os.path.join(r, "run", "sock")}
    return cfg

def start(n, ns):
    d = subprocess.Popen(["ip", "netns", "exec", ns, BIN, "daemon", "-p", str(PORT)], env=envs[n],
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    daemons.append(d)
    deadline = time.time() + 60
    while not os.path.exists(envs[n]["QUILLFERN_IPC_SOCKET"]):
        if time.time() > deadline:
            sys.exit(f"{n}: daemon did not start")
        time.sleep(0.05)

try:
    node("a", True)
    cfg_b = node("b", True)
    node("alone", False)
    start("a", f"{P}-a")
    start("b", f"{P}-b")
    start("alone", f"{P}-a")  # beside A's, on its own socket; its port is taken: system-assigned
    index_b = os.path.join(cfg_b, "vault", "index-default.json")

    def size_b():
        try:
            return os.stat(index_b).st_size
        except OSError:
            return 0

    def copy(n, text):
        return subprocess.Popen(["ip", "netns", "exec", f"{P}-a", BIN, "copy", text], env=envs[n],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def load():
        with open("/proc/loadavg") as f:
            return f.read().split()[0]

    alone, push, seen, loads = [], [], [], [load()]
    for i in range(40):
        t = time.perf_counter()
        if copy("alone", f"alone {i}").wait() != 0:
            sys.exit("copy failed")
        alone.append((time.perf_counter() - t) * 1000)
        before = size_b()
        t = time.perf_counter()
        proc = copy("a", f"pushed {i}")
        deadline = time.time() + 10
        # B's index grows when the announced clip is committed there.
        while size_b() == before:
            if time.time() > deadline:
                sys.exit(f"clip {i} never reached B")
            time.sleep(0.0005)
        seen.append((time.perf_counter() - t) * 1000)
        if proc.wait() != 0:
            sys.exit("copy failed")
        push.append((time.perf_counter() - t) * 1000)
        if i % 10 == 9:
            loads.append(load())

    def fig(xs):
        xs = sorted(xs)
        return f"median {statistics.median(xs):.1f} ms, p90 {xs[int(len(xs) * 0.9) - 1]:.1f} ms"
    print(f"copy on A, no peer:                 {fig(alone)}")
    print(f"copy on A, pushed to B (to return): {fig(push)}")
    print(f"copy on A until in B's vault index: {fig(seen)}")
    base = statistics.median(alone)
    print(f"median ratios to the no-peer copy: until in B's index {statistics.median(seen) / base:.2f}, "
          f"pushed copy to return {statistics.median(push) / base:.2f}; loads {' '.join(loads)}")
finally:
    for d in daemons:
        d.send_signal(signal.SIGTERM)
    for d in daemons:
        try:
            d.wait(timeout=10)
        except subprocess.TimeoutExpired:
            d.kill()
    drop()
    shutil.rmtree(tmp, ignore_errors=True)
PY
