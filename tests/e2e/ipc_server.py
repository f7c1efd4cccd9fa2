"""The IPC server and client as separate processes: line handling against a
running server, the single-instance lock, socket modes under umask 000, a
socket override in /tmp, the user checks on both ends (setpriv), and a
server at its descriptor limit (watchers that come and go, crowds of idle
clients) that still answers Ping."""

import os
import pwd
import resource
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import time

BUILD = os.environ.get("QF_BUILD_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "build")
ENTRY = os.path.join(BUILD, "tests", "test_ipc_server")
OTHER_USER = "qftest"

failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        failures.append(what)


def base_env(sock, cfg):
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUILLFERN_")}
    env["QUILLFERN_IPC_SOCKET"] = sock
    env["QUILLFERN_CONFIG_DIR"] = cfg
    return env


def start_server(sock, cfg, prefix=(), umask=None, nofile=None):
    env = base_env(sock, cfg)
    env["QF_IPC_TEST_SERVE"] = "1"

    def preexec():
        if umask is not None:
            os.umask(umask)
        if nofile is not None:
            resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))
    p = subprocess.Popen(list(prefix) + [ENTRY, "--gtest_filter=IpcServerEntry.Serve"], env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, preexec_fn=preexec)
    deadline = time.time() + 10
    while time.time() < deadline:
        line = p.stdout.readline()
        if line.strip() == "ready":
            return p
        if not line and p.poll() is not None:
            break
    out = p.stdout.read() + p.stderr.read() if p.poll() is not None else ""
    stop(p)
    raise RuntimeError("server did not start: " + out)


def stop(p):
    if p.poll() is None:
        p.kill()
    p.wait()


def send_with_entry(sock, cfg, line):
    env = base_env(sock, cfg)
    env["QF_IPC_TEST_SEND"] = line
    r = subprocess.run([ENTRY, "--gtest_filter=IpcServerEntry.Send"], env=env, capture_output=True, text=True,
                       timeout=30)
    return r.returncode, r.stdout, r.stderr


class Conn:
    def __init__(self, path):
        self.s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.s.connect(path)
        self.buf = b""

    def send(self, data):
        self.s.sendall(data)

    def line(self, timeout=10):
        self.s.settimeout(timeout)
        while b"\n" not in self.buf:
            chunk = self.s.recv(1 << 20)
            if not chunk:
                rest, self.buf = self.buf, b""
                return rest if rest else None
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return line


def main():
    if not os.path.exists(ENTRY):
        print("skip: " + ENTRY + " not built")
        return 0
    top = tempfile.mkdtemp(prefix="qf-e2e-ipc-")
    os.chmod(top, 0o755)
    procs = []
    try:
        cfg = os.path.join(top, "cfg")
        sock = os.path.join(top, "daemon.sock")
        server = start_server(sock, cfg)
        procs.append(server)

        # One connection, line after line.
        c = Conn(sock)
        c.send(b'{"type":"ping"}\n')
        got = c.line()
        check(got is not None and got.startswith(b'{"type":"Error","payload":{"message":"Malformed request: unknown variant `ping`, expected one of `Ping`, '),
              "lower-case variant answers the decoder message")
        c.send(b'{"payload":null,"type":"Ping"}\n')
        check(c.line() == b'{"type":"Pong"}', "payload null before type is a Ping")
        ping = b'{"type":"Ping"}'
        c.send(b" " * (16777216 - len(ping) - 1) + ping + b"\n")
        check(c.line() == b'{"type":"Pong"}', "a Ping padded to exactly 16 MiB with its line feed is served")
        c.send(b"\n")
        check(c.line().startswith(b'{"type":"Error","payload":{"message":"Malformed request: '), "a blank line is malformed")
        c.send(b'{"type":"Ping"}\n')
        check(c.line() == b'{"type":"Pong"}', "the next line is served after a malformed one")
        c.send(b" " * (16777217 - len(ping) - 1) + ping + b"\n")
        check(c.line() == b'{"type":"Error","payload":{"message":"IPC request exceeded maximum allowed frame size of 16777216 bytes"}}',
              "one byte more gets the frame-size error")
        check(c.line() is None, "then the stream ends")

        c = Conn(sock)
        t0 = time.time()
        check(c.line(timeout=10) is None and 4.5 < time.time() - t0 < 7, "5 s of silence closes the connection")

        # A server with the usual 1024 descriptors: 2,000 watchers that
        # subscribe and leave, then a crowd of clients that never speak.
        # Ping is answered at once after the first and well within the 5 s
        # idle cut during the second.
        lsock = os.path.join(top, "limited.sock")
        limited = start_server(lsock, cfg, nofile=1024)
        procs.append(limited)
        watch = b'{"type":"Watch","payload":{"prefixes":[]}}\n'
        subscribed = 0
        for _ in range(2000):
            w = Conn(lsock)
            w.send(watch)
            try:
                got = w.line(timeout=10)
            except OSError:
                got = None
            w.s.close()
            if got != b'{"type":"WatchSubscribed","payload":{"mesh":"default","disposition":"keep"}}':
                break
            subscribed += 1
        check(subscribed == 2000, "2000 watch connect/close cycles were each subscribed (%d)" % subscribed)
        t0 = time.time()
        p = Conn(lsock)
        p.send(b'{"type":"Ping"}\n')
        try:
            got = p.line(timeout=10)
        except OSError:
            got = None
        took = time.time() - t0
        check(got == b'{"type":"Pong"}' and took < 1, "then a Ping is answered within a second (%.3f s)" % took)
        p.s.close()

        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        want = 3000 + 100
        if soft < want and (hard == resource.RLIM_INFINITY or hard >= want):
            resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
        crowd_size = min(3000, resource.getrlimit(resource.RLIMIT_NOFILE)[0] - 100)
        crowd = []
        try:
            for _ in range(crowd_size):
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(lsock)
                crowd.append(s)
            t0 = time.time()
            p = Conn(lsock)
            p.send(b'{"type":"Ping"}\n')
            try:
                got = p.line(timeout=30)
            except OSError:
                got = None
            took = time.time() - t0
            check(crowd_size > 1100, "the crowd (%d) is larger than the server's descriptors" % crowd_size)
            check(got == b'{"type":"Pong"}' and took < 5, "a Ping behind %d idle clients is answered before the idle cut (%.3f s)" % (crowd_size, took))
            p.s.close()
        finally:
            for s in crowd:
                s.close()

        # A second instance gives up after about a second; the first serves on.
        env = base_env(sock, cfg)
        env["QF_IPC_TEST_SERVE"] = "1"
        t0 = time.time()
        r = subprocess.run([ENTRY, "--gtest_filter=IpcServerEntry.Serve"], env=env, capture_output=True, text=True,
                           timeout=30)
        took = time.time() - t0
        check(r.returncode == 1 and "Error: Another quillfern daemon instance holds exclusive lock on " + os.path.join(top, "daemon.lock") in r.stderr,
              "a second instance is refused by the lock")
        check(0.8 < took < 5, "the second instance gives up after about 1 s (%.2f s)" % took)
        rc, out, err = send_with_entry(sock, cfg, '{"type":"Ping"}')
        check(rc == 0 and out.strip().endswith('{"type":"Pong"}'), "the first instance still answers")

        # umask 000: the socket is still private.
        sock0 = os.path.join(top, "u0", "daemon.sock")
        s0 = start_server(sock0, cfg, umask=0)
        procs.append(s0)
        check(stat.S_IMODE(os.stat(sock0).st_mode) == 0o600, "socket is 0600 under umask 000")
        check(stat.S_IMODE(os.stat(os.path.dirname(sock0)).st_mode) == 0o700, "a directory the server made is 0700")

        # An override in /tmp never changes /tmp itself.
        tmp_mode = stat.S_IMODE(os.stat("/tmp").st_mode)
        tmp_sock = "/tmp/qf-e2e-%d.sock" % os.getpid()
        st = start_server(tmp_sock, cfg)
        procs.append(st)
        check(stat.S_IMODE(os.stat("/tmp").st_mode) == tmp_mode, "/tmp keeps its mode with an override there")
        check(stat.S_IMODE(os.stat(tmp_sock).st_mode) == 0o600, "the /tmp socket is 0600")
        check(stat.S_IMODE(os.stat(tmp_sock[:-5] + ".lock").st_mode) == 0o600, "its lock file is 0600")
        stop(st)
        for p in (tmp_sock, tmp_sock[:-5] + ".lock"):
            if os.path.lexists(p):
                os.unlink(p)

        # A socket path of 108 bytes.
        long_dir = os.path.join(top, "l" * 40)
        os.makedirs(long_dir)
        long_sock = os.path.join(long_dir, "s" * (108 - len(long_dir) - 1))
        env = base_env(long_sock, cfg)
        env["QF_IPC_TEST_SERVE"] = "1"
        r = subprocess.run([ENTRY, "--gtest_filter=IpcServerEntry.Serve"], env=env, capture_output=True, text=True,
                           timeout=30)
        check(r.returncode == 1 and ("Error: Failed to bind IPC socket at " + long_sock) in r.stderr,
              "a 108-byte socket path fails to bind")

        # Users on the other end.
        if os.geteuid() == 0 and shutil.which("useradd"):
            try:
                pwd.getpwnam(OTHER_USER)
            except KeyError:
                subprocess.run(["useradd", "-M", OTHER_USER], capture_output=True)
        try:
            other = pwd.getpwnam(OTHER_USER)
        except KeyError:
            other = None
        if os.geteuid() != 0 or other is None or not shutil.which("setpriv"):
            print("skip: user checks need root and the user " + OTHER_USER)
        else:
            as_other = ["setpriv", "--reuid=%d" % other.pw_uid, "--regid=%d" % other.pw_gid, "--clear-groups"]
            os.chmod(sock, 0o666)
            probe = ("import socket,sys\n"
                     "s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.settimeout(10)\n"
                     "try:\n d=s.recv(100)\nexcept ConnectionResetError:\n d=b''\n"
                     "print(repr(d))\n")
            r = subprocess.run(as_other + ["/usr/bin/python3", "-c", probe, sock], capture_output=True, text=True,
                               timeout=30)
            check(r.stdout.strip() == "b''", "a client of another user is closed without a byte (%s)" % r.stdout.strip())

            odir = os.path.join(top, "other")
            os.mkdir(odir, 0o700)
            os.chown(odir, other.pw_uid, other.pw_gid)
            osock = os.path.join(odir, "daemon.sock")
            ocfg = os.path.join(odir, "cfg")
            so = start_server(osock, ocfg, prefix=as_other)
            procs.append(so)
            rc, out, err = send_with_entry(osock, cfg, '{"type":"Ping"}')
            check(rc == 1 and "Error: Unauthorized IPC peer UID %d (expected 0)" % other.pw_uid in err,
                  "a server of another user is refused by the client")
    finally:
        for p in procs:
            stop(p)
        shutil.rmtree(top, ignore_errors=True)
    if failures:
        print("%d failed" % len(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
