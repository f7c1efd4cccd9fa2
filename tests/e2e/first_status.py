"""The first `status` on a machine where no daemon runs starts one and shows
it: "Active" once it answers, "Starting" while it has not yet, never the
offline vault of a machine without a daemon.

Runs in network, pid and mount namespaces of its own with a private tmpfs on
/tmp, private HOME and XDG dirs and none of the override variables (which
turn the start of a daemon off): the real default paths and ports, with
nothing outside to see or signal. The service manager fails (the qfenv
stub), so the command starts the daemon as a detached process.
"""
import json
import os
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import private_tmp  # noqa: E402

private_tmp.enter("QF_FIRST_STATUS_NS", __file__)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import qfenv  # noqa: E402  (network set-up, systemctl stub)

BIN = qfenv.QF_BINARY


def daemons():
    """The pids of the daemons in this pid namespace (all ours)."""
    out = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if len(argv) >= 2 and argv[0] == BIN.encode() and argv[1] == b"daemon":
            out.append(int(pid))
    return out


class FirstStatus(unittest.TestCase):
    def setUp(self):
        home = "/tmp/home"
        os.makedirs(home, exist_ok=True)
        os.makedirs("/tmp/xdg-run", mode=0o700, exist_ok=True)
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("QUILLFERN_CONFIG_DIR", "QUILLFERN_RUNTIME_DIR", "QUILLFERN_IPC_SOCKET",
                                 "QUILLFERN_SOCKET_PATH", "XDG_CONFIG_HOME")}
        self.env.update(HOME=home, XDG_RUNTIME_DIR="/tmp/xdg-run", LANG="C.UTF-8")

    def tearDown(self):
        for pid in daemons():
            os.kill(pid, signal.SIGKILL)
        qfenv.wait_for(lambda: not daemons(), 30, "the daemons' end")

    def status(self, *args):
        return subprocess.run([BIN, "status", *args], env=self.env, capture_output=True, timeout=60,
                              stdin=subprocess.DEVNULL)

    def test_first_status_shows_the_daemon_it_started(self):
        for args, started in (((), lambda out: b"Engine Status:    Active (daemon)" in out
                                   or b"Engine Status:    Starting (" in out),
                              (("--json",), lambda out: json.loads(out)["status"] in ("online", "starting"))):
            with self.subTest(args=args):
                self.assertEqual(daemons(), [])
                r = self.status(*args)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertTrue(started(r.stdout), r.stdout)
                self.assertNotIn(b"offline", r.stdout)
                # It came up, and the next status finds it.
                qfenv.wait_for(lambda: b"Active (daemon)" in self.status().stdout, 60, "the daemon's answer")
                self.tearDown()


if __name__ == "__main__":
    unittest.main(verbosity=2)
