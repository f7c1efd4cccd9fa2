"""A lost system bus never ends the daemon.

The daemon's LE beacon registers with a mock BlueZ (python3-dbusmock's bluez5
template) on a private system bus; the bus is then killed under the running
daemon, which must go on answering IPC and gRPC.
"""
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "lib"))
import qfenv  # noqa: E402  (private namespace, stub tools)
sys.path.insert(0, os.path.dirname(__file__))
from daemon import Daemon  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.environ.get("QF_SOURCE_DIR", os.path.dirname(os.path.dirname(HERE)))
MOCK_BLUEZ = os.path.join(SRC, "tests", "unit", "ble_beacon", "mock_bluez.py")
PEER = os.path.join(HERE, "lib", "mesh_peer.py")
PORT = 7311
wait_for = qfenv.wait_for

BUS_CONF = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>system</type><listen>unix:path={socket}</listen><auth>EXTERNAL</auth>
<policy context="default"><allow user="*"/><allow own="*"/>
<allow send_type="method_call"/><allow send_type="signal"/><allow send_type="method_return"/>
<allow send_type="error"/><allow receive_type="method_call"/><allow receive_type="signal"/>
<allow receive_type="method_return"/><allow receive_type="error"/></policy></busconfig>
"""


class LostSystemBus(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qf-lost-bus-")
        sock = os.path.join(self.dir, "system_bus")
        conf = os.path.join(self.dir, "bus.conf")
        with open(conf, "w") as f:
            f.write(BUS_CONF.format(socket=sock))
        out = subprocess.run(["dbus-daemon", f"--config-file={conf}", "--fork", "--print-pid=1"],
                             check=True, capture_output=True, text=True, timeout=30).stdout
        self.bus_pid = int(out.split()[0])
        self.address = "unix:path=" + sock
        self.env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.address)
        self.mock = subprocess.Popen(["/usr/bin/python3", "-m", "dbusmock", "--system", "-t", "bluez5"],
                                     env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.bluez("wait")
        self.bluez("adapter", "hci0", "le")
        self.node = qfenv.Node("lost-bus")
        self.daemon = Daemon(self.node, ["-p", str(PORT)], env={"DBUS_SYSTEM_BUS_ADDRESS": self.address})

    def tearDown(self):
        self.daemon.stop(signal.SIGKILL)
        self.mock.kill()
        self.mock.wait()
        try:
            os.kill(self.bus_pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.node.cleanup()

    def bluez(self, *args):
        return subprocess.run(["/usr/bin/python3", MOCK_BLUEZ, *args], env=self.env, check=True,
                              capture_output=True, text=True, timeout=40).stdout

    def grpc_answers(self):
        # An empty SyncClips from our own user on loopback: any answer of the
        # service will do, only a dead or wedged daemon gives none.
        r = subprocess.run(["/usr/bin/python3", PEER, f"127.0.0.1:{PORT}", "/quillfern.v1.ClipboardMesh/SyncClips",
                            "", "[]"], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        return '"code": 14' not in r.stdout and '"code": 4,' not in r.stdout

    def test_daemon_serves_on_after_the_bus_is_killed(self):
        self.daemon.ready(PORT)
        wait_for(lambda: "RegisterAdvertisement" in self.bluez("calls", "hci0"), what="the beacon's registration")
        self.assertTrue(self.grpc_answers())

        os.kill(self.bus_pid, signal.SIGKILL)
        # The beacon's connection sees the end of the bus at once; give the
        # daemon a moment to fall over if it is going to.
        time.sleep(1.0)
        self.assertIsNone(self.daemon.proc.poll(), self.daemon.stderr())
        status = self.node.run("status")
        self.assertEqual(status.returncode, 0, status.stderr)
        self.assertIn(b"Active (daemon)", status.stdout)
        self.assertTrue(self.grpc_answers())
        self.assertIsNone(self.daemon.proc.poll())
        self.assertNotIn("terminate called", self.daemon.stderr())


if __name__ == "__main__":
    unittest.main()
