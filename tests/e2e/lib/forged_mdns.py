"""A node record as a forger on the LAN would send it: the mDNS answer that
carries "qf1=<id>|<mesh tag>|<ip>|<port>|<version>", sent straight to a
node's responder (port 5289) from inside a namespace."""
import hashlib
import json
import subprocess

DEFAULT_TAG = hashlib.sha256(b"default").hexdigest()[:12]


def node_record(node_id, ip, port, version="0.13.0", tag=DEFAULT_TAG):
    text = f"qf1={node_id}|{tag}|{ip}|{port}|{version}".encode()
    owner = b"".join(bytes([len(p)]) + p for p in (b"_quillfern", b"_tcp", b"local")) + b"\0"
    rdata = bytes([len(text)]) + text
    return (bytes([0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0]) + owner + bytes([0, 16, 0x80, 1, 0, 0, 0, 120]) +
            len(rdata).to_bytes(2, "big") + rdata)


def send_record(ns_argv, to_ip, datagram):
    """Sends a record to the responder at `to_ip` (run under `ns_argv`, the
    sender's namespace) and waits for its answer, which comes after the
    record was applied."""
    code = ("import socket,sys;s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);s.settimeout(10);"
            f"s.sendto(bytes.fromhex(sys.argv[1]),('{to_ip}',5289));s.recvfrom(2048)")
    subprocess.run(ns_argv + ["/usr/bin/python3", "-c", code, datagram.hex()], check=True, capture_output=True,
                   timeout=30)


class Forger:
    """forger.py (beside this file) listening on `ip`:`port`, started under
    `ns_argv` with the certificate and key given: one log entry per
    connection in `log`."""

    def __init__(self, ns_argv, ip, port, log, cert, key):
        import os
        self.log = log
        open(log, "w").close()
        here = os.path.dirname(os.path.abspath(__file__))
        self.proc = subprocess.Popen(ns_argv + ["/usr/bin/python3", os.path.join(here, "forger.py"), ip, str(port),
                                                log, cert, key], stdout=subprocess.PIPE)
        if self.proc.stdout.readline().strip() != b"ready":
            raise AssertionError(f"the forger's listener on {ip}:{port} did not start")

    def connections(self):
        with open(self.log) as f:
            return [json.loads(line) for line in f if line.strip()]

    def close(self):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()
