#!/bin/bash
# Self-update costs, in network, pid and mount namespaces of their own:
#  - a manifest request (GET /api/binaries/manifest) to a daemon whose three
#    artifacts are 40 MB each, cold (their digests and versions read again:
#    each file touched first) and warm (median of 10 each);
#  - `update --host` downloading, verifying and installing a 64 MiB build
#    from a daemon over gRPC, and over HTTP (through a proxy that turns the
#    HTTP/2 preface away, so the client falls back), median of 3: MB/s of the
#    whole command, its peak RSS and the serving daemon's.
#   bench/update.sh [path/to/quillfern]   (default build-release/quillfern)
set -euo pipefail
[ "${QF_BENCH_NS:-}" = 1 ] || exec env QF_BENCH_NS=1 unshare --net --pid --fork --mount-proc -- bash "$0" "$@"
ip link set lo up
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$(realpath "${1:-$root/build-release/quillfern}")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
/usr/bin/python3 - "$bin" "$tmp" <<'PY'
import hashlib, json, os, resource, shutil, socket, statistics, subprocess, sys, threading, time
bin_path, tmp = sys.argv[1], sys.argv[2]
MB = 1 << 20

def node(name):
    root = os.path.join(tmp, name)
    home = os.path.join(root, "home")
    cfg = os.path.join(home, ".config", "quillfern")
    os.makedirs(os.path.join(cfg, "vault"), mode=0o700)
    for d in ("app", "run", "empty"):
        os.makedirs(os.path.join(root, d))
    env = {"PATH": os.environ["PATH"], "HOME": home, "LANG": "C.UTF-8", "QUILLFERN_CONFIG_DIR": cfg,
           "QUILLFERN_RUNTIME_DIR": os.path.join(root, "run"),
           "QUILLFERN_IPC_SOCKET": os.path.join(root, "run", "sock"),
           "QUILLFERN_REPO_DIR": os.path.join(root, "empty"), "DBUS_SYSTEM_BUS_ADDRESS": "unix:path=/nonexistent"}
    return root, home, cfg, env

def padded_copy(dest, size, version=None):
    subprocess.run(["strip", "--strip-debug", "-o", dest, bin_path], check=True)
    if version:
        with open(dest, "rb") as f:
            data = f.read().replace(b"QuillFern v0.13.0", b"QuillFern v" + version.encode())
        with open(dest, "wb") as f:
            f.write(data)
    os.truncate(dest, size)
    os.chmod(dest, 0o755)

def port_open(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
        return True
    except OSError:
        return False

def start_daemon(root, env, port):
    p = subprocess.Popen([os.path.join(root, "app", "quillfern"), "daemon", "-p", str(port)], env=env,
                         cwd=os.path.join(root, "empty"), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    deadline = time.time() + 30
    while not port_open(port):
        if time.time() > deadline or p.poll() is not None:
            sys.exit("daemon did not start")
        time.sleep(0.05)
    return p

def hwm(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0

def reset_hwm(pid):
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")

def get(port, path):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    data = b""
    while True:
        c = s.recv(1 << 16)
        if not c:
            break
        data += c
    s.close()
    return data

# ---- the manifest of three 40 MB artifacts
root, home, cfg, env = node("manifest")
with open(os.path.join(cfg, "vault", "vault-default.key"), "wb") as f:
    f.write(os.urandom(32))
exe = os.path.join(root, "app", "quillfern")
padded_copy(exe, 40_000_000)
desktop = os.path.join(home, ".local", "bin", "quillfern-desktop")
apk = os.path.join(home, ".config", "quillfern", "binaries", "quillfern-android.apk")
for path, head in ((desktop, b"\x7fELF"), (apk, b"PK\x03\x04")):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(head + os.urandom(40_000_000 - 4))
daemon = start_daemon(root, env, 7400)
cold, warm = [], []
for i in range(10):
    for p in (exe, desktop, apk):
        os.utime(p)
    t = time.monotonic(); body = get(7400, "/api/binaries/manifest?platform=linux-x64"); cold.append(time.monotonic() - t)
    assert b'"quillfern-android.apk"' in body and b'"quillfern-desktop"' in body, body[:300]
for i in range(10):
    t = time.monotonic(); get(7400, "/api/binaries/manifest?platform=linux-x64"); warm.append(time.monotonic() - t)
print(f"manifest, three 40 MB artifacts: cold median {statistics.median(cold)*1000:.0f} ms "
      f"(min {min(cold)*1000:.0f}), warm median {statistics.median(warm)*1000:.1f} ms (min {min(warm)*1000:.1f}); "
      f"daemon peak RSS {hwm(daemon.pid):.1f} MiB")
daemon.kill(); daemon.wait()

# ---- 64 MiB from a daemon
sroot, shome, scfg, senv = node("server")
key = os.urandom(32)
with open(os.path.join(scfg, "vault", "vault-default.key"), "wb") as f:
    f.write(key)
padded_copy(os.path.join(sroot, "app", "quillfern"), 12 * MB)
build = os.path.join(shome, ".local", "bin", "quillfern")
os.makedirs(os.path.dirname(build))
padded_copy(build, 64 * MB, version="0.14.0")
server = start_daemon(sroot, senv, 7401)

def no_h2_proxy(listen, target):
    srv = socket.socket(); srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", listen)); srv.listen(64)
    def pump(a, b):
        try:
            while True:
                d = a.recv(1 << 20)
                if not d:
                    break
                b.sendall(d)
        except OSError:
            pass
        finally:
            try: b.shutdown(socket.SHUT_WR)
            except OSError: pass
    def serve(c):
        head = c.recv(3, socket.MSG_PEEK)
        if head.startswith(b"PRI"):
            c.close(); return
        u = socket.create_connection(("127.0.0.1", target))
        threading.Thread(target=pump, args=(c, u), daemon=True).start()
        pump(u, c)
    def loop():
        while True:
            c, _ = srv.accept()
            threading.Thread(target=serve, args=(c,), daemon=True).start()
    threading.Thread(target=loop, daemon=True).start()
no_h2_proxy(7402, 7401)

def one_update(port, i):
    croot, chome, ccfg, cenv = node(f"client-{port}-{i}")
    with open(os.path.join(ccfg, "vault", "vault-default.key"), "wb") as f:
        f.write(key)
    padded_copy(os.path.join(croot, "app", "quillfern"), 12 * MB)
    reset_hwm(server.pid)
    t = time.monotonic()
    p = subprocess.Popen([os.path.join(croot, "app", "quillfern"), "update", "--host", f"127.0.0.1:{port}"], env=cenv,
                         cwd=os.path.join(croot, "empty"), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE)
    # The time from "Receiving …" to "✓ Updated …": download, verification
    # and installation without the manifest exchange and the restarts.
    marks, err = {}, ""
    for line in iter(p.stderr.readline, b""):
        text = line.decode()
        err += text
        if text.startswith("Receiving"):
            marks["start"] = time.monotonic()
        if text.startswith("✓ Updated"):
            marks["end"] = time.monotonic()
    _, status, usage = os.wait4(p.pid, 0)
    elapsed = time.monotonic() - t
    assert os.waitstatus_to_exitcode(status) == 0 and "binary update complete" in err, err
    shutil.rmtree(croot)
    return elapsed, usage.ru_maxrss / 1024, hwm(server.pid), marks["end"] - marks["start"]

for label, port in (("gRPC", 7401), ("HTTP", 7402)):
    runs = [one_update(port, i) for i in range(3)]
    t = statistics.median(r[0] for r in runs)
    d = statistics.median(r[3] for r in runs)
    print(f"update of 64 MiB over {label}: the command {t:.2f} s; download, verification and installation "
          f"{d:.2f} s = {64 * MB / d / 1e6:.0f} MB/s (median of 3); client peak RSS "
          f"{statistics.median(r[1] for r in runs):.0f} MiB, serving daemon peak RSS "
          f"{statistics.median(r[2] for r in runs):.1f} MiB")
server.kill(); server.wait()
PY
