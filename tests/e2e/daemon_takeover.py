"""A daemon on the default port takes over from older ones.

Runs in network, pid and mount namespaces of its own, with a private tmpfs
on /tmp and private HOME and XDG dirs, and none of the override variables:
the real default-port behaviour, with nothing outside to see or signal.
Stand-ins for other processes are /bin/bash copied under the names to
match, running a script named "daemon".
"""
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import private_tmp  # noqa: E402

private_tmp.enter("QF_TAKEOVER_NS", __file__)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import qfenv  # noqa: E402  (network set-up, systemctl stub)

BIN = qfenv.QF_BINARY
wait_for = qfenv.wait_for
port_open = qfenv.port_open
STUBS = "/tmp/stubs"




class Takeover(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(STUBS, exist_ok=True)
        os.chmod(STUBS, 0o755)
        for name in ("quillfern", "quillfern-dev"):
            shutil.copy("/bin/bash", os.path.join(STUBS, name))
        for script in ("daemon", "tray"):
            with open(os.path.join(STUBS, script), "w") as f:
                f.write('[ -n "$IGNORE_TERM" ] && trap "" TERM\nwhile :; do sleep 0.05; done\n')
            os.chmod(os.path.join(STUBS, script), 0o755)
        home = "/tmp/home"
        os.makedirs(home, exist_ok=True)
        xdg = "/tmp/xdg-run"
        os.makedirs(xdg, mode=0o700, exist_ok=True)
        env = {k: v for k, v in os.environ.items()
               if k not in ("QUILLFERN_CONFIG_DIR", "QUILLFERN_RUNTIME_DIR", "QUILLFERN_IPC_SOCKET",
                            "QUILLFERN_SOCKET_PATH", "XDG_CONFIG_HOME")}
        env.update(HOME=home, XDG_RUNTIME_DIR=xdg, LANG="C.UTF-8")
        # The desktop web engine: our fake behind the wrapper the daemon finds.
        cls.engine_log = "/tmp/engine-log"
        os.makedirs(cls.engine_log, exist_ok=True)
        env["FAKE_ENGINE_LOG"] = cls.engine_log
        bindir = os.path.join(home, ".local", "bin")
        os.makedirs(bindir, exist_ok=True)
        cls.wrapper = os.path.join(bindir, "quillfern-desktop")
        fake = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib", "fake_engine.py")
        with open(cls.wrapper, "w") as f:
            f.write(f'#!/bin/bash\nexec -a quillfern-desktop /usr/bin/python3 {fake} "$@"\n')
        os.chmod(cls.wrapper, 0o755)
        # An older unit that mounted the home directory read-only.
        unit_dir = os.path.join(home, ".config", "systemd", "user")
        os.makedirs(unit_dir, exist_ok=True)
        cls.unit = os.path.join(unit_dir, "quillfern.service")
        with open(cls.unit, "w") as f:
            f.write("[Service]\nProtectHome=read-only\nReadWritePaths=%h/.config/quillfern /tmp\n")
        cls.env = env

    def stub(self, argv, user=None, ignore_term=False):
        env = dict(self.env)
        if ignore_term:
            env["IGNORE_TERM"] = "1"
        prefix = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups"] if user else []
        return subprocess.Popen(prefix + argv, cwd=STUBS, env=env, stdin=subprocess.DEVNULL)

    def daemon(self):
        return subprocess.Popen([BIN, "daemon"], env=self.env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def ipc_answers(self):
        r = subprocess.run([BIN, "status"], env=self.env, capture_output=True, timeout=30)
        return b"Active (daemon)" in r.stdout

    def test_takeover(self):
        q = os.path.join(STUBS, "quillfern")
        ended = [self.stub([q, "daemon"]), self.stub([q, "daemon", "--port", "5288"]),
                 self.stub([q, "daemon"], ignore_term=True)]
        kept = [self.stub([q, "daemon", "-p", "7000"]), self.stub([q, "daemon", "--port="]),
                self.stub([q, "tray"]), self.stub([os.path.join(STUBS, "quillfern-dev"), "daemon"]),
                self.stub([q, "daemon"], user="qftest")]
        # An engine of another version already runs: its answer to the
        # manifest request lacks "version":"0.13.0".
        old_engine = subprocess.Popen([self.wrapper, "--port", "5287", "--no-browser"], env=self.env)
        wait_for(lambda: port_open(5287), what="old engine")
        time.sleep(0.3)
        first = self.daemon()
        try:
            wait_for(lambda: port_open(5288), what="first daemon on 5288")
            for p in ended:
                wait_for(lambda: p.poll() is not None, what=f"end of {p.args}")
            self.assertEqual(ended[0].returncode, -signal.SIGTERM)
            self.assertEqual(ended[2].returncode, -signal.SIGKILL)  # ignored TERM: killed after the checks
            for p in kept:
                self.assertIsNone(p.poll(), p.args)
            wait_for(self.ipc_answers, what="first daemon's IPC")
            with open(self.unit) as f:
                self.assertEqual(f.read(), "[Service]\nProtectHome=false\n"
                                           "ReadWritePaths=-%h/.config/quillfern -%h/.local -%h/.cache /tmp\n")
            wait_for(lambda: old_engine.poll() is not None, what="end of the old engine")
            with open(os.path.join(self.engine_log, "starts")) as f:
                wait_for(lambda: f.seek(0) == 0 and f.read().count("--port 5287 --no-browser") == 2,
                         what="a new engine start")

            second = self.daemon()
            try:
                wait_for(lambda: first.poll() is not None, what="end of the first daemon")
                wait_for(lambda: port_open(5288), what="second daemon on 5288")
                wait_for(self.ipc_answers, what="second daemon's IPC")
                self.assertIsNone(second.poll())
            finally:
                second.kill()
                second.wait()
        finally:
            if first.poll() is None:
                first.kill()
            first.wait()
            with open(os.path.join(self.engine_log, "pids")) as f:
                engine_pids = f.read().split()
            for pid in engine_pids:
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except ProcessLookupError:
                    pass
            old_engine.wait()
            for p in ended + kept:
                if p.poll() is None:
                    p.kill()
                p.wait()


if __name__ == "__main__":
    unittest.main(verbosity=2)
