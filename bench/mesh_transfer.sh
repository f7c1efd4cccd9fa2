#!/bin/bash
# A file clip copied on A and pasted with `paste --out DIR` on B, over a bare
# veth bridge (namespaces A and B named per run, daemons on 7301, each the
# other's trusted peer with the other's certificate pinned, so the paste's
# pulls run over mutual TLS 1.3): the clip reaches B by A's push, and B's
# paste fetches the file from A's daemon. Beside it in the same run, the
# anchors: curl over HTTPS (TLS 1.3, a client certificate too, as peers
# present theirs) of the same file from `openssl s_server -WWW` on A, to
# /dev/null and into a folder of B (`-o DIR/big.bin`, what `paste --out` does
# with the file). `openssl s_server` is the anchor rather than a python
# server: it sent the file about a third faster here (python's
# http.server behind ssl: 390-650 MB/s; s_server 500-730 MB/s). curl to
# /dev/null is timed by its own clock and, as paste is, as the whole command
# (entering the namespace, /usr/bin/time, start-up and exit). Printed per run
# and as medians: time, MiB/s, the ratios to curl's rates, `paste`'s peak
# RSS and CPU time (user and system, per run), A's daemon peak over its idle
# RSS (VmHWM, reset before each run), and the machine's load.
# Then, also per run, A's own paste of the same clip from its vault
# (`paste --out FILE`, "local"): a clip of up to 16 MiB (the default inline
# limit) is one sealed blob there, opened whole, where a larger one is a
# manifest of the file itself. B pastes into a folder (`--out DIR`), or into
# a file named in it with OUT=file (`--out DIR/big.bin`), as curl -o does.
#   bench/mesh_transfer.sh [path/to/quillfern] [MiB] [runs]
#   (default build-release/quillfern, 256, 3). PERF=1 records A's daemon
#   during the first paste (perf-transfer-a.data here); PERF_PASTE=1 records
#   that paste itself (perf-transfer-b.data; its RSS then includes perf's);
#   PASTE_WRAP="strace -f -tt -o paste.trace" runs the first paste under that.
# Hold the shared test lock: flock -o /tmp/qf-ctest.lock timeout 900 bench/mesh_transfer.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
default_bin=$root/build-release/quillfern
[ -x "$default_bin" ] || default_bin=$root/build/quillfern
bin=$(realpath "${1:-$default_bin}")
exec /usr/bin/python3 - "$bin" "${2:-256}" "${3:-3}" "$root/bench" <<'PY'
import hashlib, json, os, shutil, signal, subprocess, sys, time
sys.path.insert(0, sys.argv[4])
from mesh_lib import Mesh, IPS, load, median
from tls_identity import Identity

BIN, MIB, RUNS = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
PERF = os.environ.get("PERF") == "1"
PERF_PASTE = os.environ.get("PERF_PASTE") == "1"
WRAP = os.environ.get("PASTE_WRAP", "")
OUT_FILE = os.environ.get("OUT") == "file"
m = Mesh(BIN, "qfbtr")


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


try:
    m.start("a")
    m.start("b")
    share = os.path.join(m.tmp, "share")
    os.makedirs(share)
    big = os.path.join(share, "big.bin")
    with open(big, "wb") as f:
        for _ in range(MIB):
            f.write(os.urandom(1 << 20))
    want = hashlib.sha256(open(big, "rb").read()).hexdigest()
    # The HTTPS anchor: its own certificate, which curl trusts alone, and
    # curl's, which the server demands, as a peer's is.
    anchor_cert, anchor_key = Identity("anchor-a").write_files(os.path.join(m.tmp, "anchor-server"))
    curl_cert, curl_key = Identity("anchor-b").write_files(os.path.join(m.tmp, "anchor-client"))
    https = m.popen("a", ["openssl", "s_server", "-quiet", "-WWW", "-tls1_3", "-accept", f"{IPS['a']}:8731",
                          "-cert", anchor_cert, "-key", anchor_key, "-Verify", "1", "-CAfile", curl_cert],
                    cwd=share, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    curl = ["curl", "-s", "--fail", "--tlsv1.3", "--cacert", anchor_cert, "--cert", curl_cert, "--key", curl_key,
            "--resolve", f"anchor-a:8731:{IPS['a']}"]
    url = "https://anchor-a:8731/big.bin"
    deadline = time.time() + 30
    # Until it answers (a whole download).
    while subprocess.run(["ip", "netns", "exec", m.ns("b"), *curl, "-o", "/dev/null", url]).returncode:
        if https.poll() is not None or time.time() > deadline:
            sys.exit("the HTTPS anchor did not answer")
        time.sleep(0.1)
    a_pid = m.daemon_pid("a")
    time.sleep(2)
    idle_kib = status_kib(a_pid, "VmRSS")
    ours, anchor, whole, to_file, rss, cpu, a_peak, loads = [], [], [], [], [], [], [], [load()]
    local, local_rss = [], []
    print(f"{MIB} MiB file clip, A -> B over TLS on a veth bridge, anchor curl over HTTPS ({os.path.basename(BIN)}, {os.cpu_count()} cores); "
          f"A's daemon idle: {idle_kib / 1024:.1f} MiB RSS, {status_kib(a_pid, 'Threads')} threads")
    for r in range(RUNS):
        # Copying the same file again makes no new clip: each run copies a
        # file of its own, named alike, with other first bytes.
        if r:
            own = os.path.join(share, f"run-{r}")
            os.makedirs(own)
            shutil.copyfile(os.path.join(share, "big.bin"), os.path.join(own, "big.bin"))
            big = os.path.join(own, "big.bin")
            with open(big, "r+b") as f:
                f.write(os.urandom(16))
            want = hashlib.sha256(open(big, "rb").read()).hexdigest()
        # Each run writes about 1 GiB (curl's file, the received file, the
        # pasted copy): written back before the next, or by the fourth run
        # the kernel's write-back throttles every writer in the middle of
        # its timing.
        os.sync()
        # Timed twice: curl's own transfer time, and the whole command as
        # paste is timed (namespace entry, /usr/bin/time, start-up, exit).
        t = time.perf_counter()
        out = subprocess.run(["ip", "netns", "exec", m.ns("b"), "/usr/bin/time", "-f", "%M", *curl, "-o",
                              "/dev/null", "-w", "%{time_total}", url], capture_output=True, check=True)
        whole.append(time.perf_counter() - t)
        anchor.append(float(out.stdout))
        # The same work as `paste --out DIR`: the file kept in a folder.
        kept = os.path.join(m.tmp, f"curl-{r}")
        os.makedirs(kept)
        out = subprocess.run(["ip", "netns", "exec", m.ns("b"), *curl, "-o", os.path.join(kept, "big.bin"), "-w",
                              "%{time_total}", url], capture_output=True, check=True)
        to_file.append(float(out.stdout))
        before = m.clip_count("b")
        m.run("a", "copy", "-f", big)
        deadline = time.time() + 60
        while m.clip_count("b") == before:
            if time.time() > deadline:
                sys.exit("the clip never reached B")
            time.sleep(0.05)
        dest = os.path.join(m.tmp, f"out-{r}")
        os.makedirs(dest)
        with open(f"/proc/{a_pid}/clear_refs", "w") as f:
            f.write("5")
        perf = None
        if PERF and r == 0:
            perf = subprocess.Popen(["perf", "record", "-F", "999", "-g", "-p", str(a_pid), "-o",
                                     "perf-transfer-a.data"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(0.5)
        t = time.perf_counter()
        recorder = ["perf", "record", "-F", "999", "-g", "-o", "perf-transfer-b.data", "--"] \
            if PERF_PASTE and r == 0 else []
        if WRAP and r == 0:
            recorder = WRAP.split()
        target = os.path.join(dest, "big.bin") if OUT_FILE else dest
        res = subprocess.run(["ip", "netns", "exec", m.ns("b"), "/usr/bin/time", "-f", "%U %S %M", *recorder, BIN, "paste",
                              "--out", target], env=m.envs["b"], capture_output=True)
        took = time.perf_counter() - t
        if perf:
            perf.send_signal(signal.SIGINT)
            perf.wait()
        if res.returncode != 0:
            # What B held when it failed: its clips as its index lists them.
            with open(m.index("b")) as f:
                clips = json.load(f).get("clips", {})
            listed = "\n".join(f"  {k}: {json.dumps(v)[:300]}" for k, v in clips.items())
            sys.exit(f"paste failed after {took:.2f} s (B had {before} clips before the copy):\n"
                     f"{res.stderr.decode()[-2000:]}\nB's index:\n{listed}")
        got = os.path.join(dest, "big.bin")
        if hashlib.sha256(open(got, "rb").read()).hexdigest() != want:
            sys.exit("the pasted file differs")
        ours.append(took)
        user, system, peak = res.stderr.decode().strip().splitlines()[-1].split()
        rss.append(int(peak) / 1024)
        cpu.append(float(user) + float(system))
        a_peak.append((status_kib(a_pid, "VmHWM") - idle_kib) / 1024)
        loads.append(load())
        # A's own paste of the clip it holds, into a file.
        mine = os.path.join(m.tmp, f"local-{r}")
        os.makedirs(mine)
        t = time.perf_counter()
        res = subprocess.run(["ip", "netns", "exec", m.ns("a"), "/usr/bin/time", "-f", "%M", BIN, "paste", "--out",
                              os.path.join(mine, "big.bin")], env=m.envs["a"], capture_output=True)
        local.append(time.perf_counter() - t)
        if res.returncode != 0:
            sys.exit(f"A's own paste failed:\n{res.stderr.decode()[-2000:]}")
        if hashlib.sha256(open(os.path.join(mine, "big.bin"), "rb").read()).hexdigest() != want:
            sys.exit("A's own paste gave other bytes")
        local_rss.append(int(res.stderr.decode().strip().splitlines()[-1]) / 1024)
        shutil.rmtree(mine)
        # Each run's files are dropped before the next (the curl copy, the
        # paste's copy, B's received file, A's copy of the source): on this
        # kind of VM, page-cache pages the guest has not used lately cost ten
        # times as much to fill (512 MiB written: 0.07 s when the pages were
        # freed a moment before, 0.6-0.7 s after 1.5 GiB more was kept), so a
        # run that keeps its predecessors' gigabyte pays for them.
        shutil.rmtree(kept)
        shutil.rmtree(dest)
        if r:
            shutil.rmtree(own)
        for folder, _, names in os.walk(os.path.join(m.tmp, "b")):
            for name in names:
                if name == "big.bin":
                    os.remove(os.path.join(folder, name))
        print(f"run {r + 1}: paste {took:6.2f} s {MIB / took:7.1f} MiB/s   curl {anchor[-1]:5.2f} s "
              f"{MIB / anchor[-1]:7.1f} MiB/s (whole command {whole[-1]:5.2f} s {MIB / whole[-1]:7.1f} MiB/s)   curl -o DIR {to_file[-1]:5.2f} s {MIB / to_file[-1]:7.1f} MiB/s   paste peak {rss[-1]:5.1f} MiB, CPU {cpu[-1]:4.2f} s   A's daemon +{a_peak[-1]:5.1f} MiB   local paste {local[-1]:5.2f} s {MIB / local[-1]:7.1f} MiB/s peak {local_rss[-1]:5.1f} MiB")
    o, a, w, k = median(ours), median(anchor), median(whole), median(to_file)
    print(f"median: paste {MIB / o:.1f} MiB/s, curl (HTTPS) {MIB / a:.1f} MiB/s, paste at {100 * a / o:.1f} % of curl's rate; "
          f"curl's whole command {MIB / w:.1f} MiB/s, paste at {100 * w / o:.1f} % of its rate; "
          f"curl -o DIR {MIB / k:.1f} MiB/s, paste at {100 * k / o:.1f} % of its rate; "
          f"paste peak {max(rss):.1f} MiB; A's daemon peak +{max(a_peak):.1f} MiB; "
          f"A's local paste {MIB / median(local):.1f} MiB/s, at {100 * k / median(local):.1f} % of curl -o DIR's rate, "
          f"peak {max(local_rss):.1f} MiB; loads {' '.join(loads)}")
finally:
    m.close()
PY
