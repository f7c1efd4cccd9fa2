"""A stand-in for the daemons of a LAN on the discovery port: binds 5289,
joins 239.255.82.88, and answers every probe with the replies listed in the
JSON file argv[1] (re-read for each probe): [{"from": "<address>",
"text": "<payload>"} or {"from": …, "hex": "<bytes>"}], each sent from a
socket bound to its "from" address. Logs "<destination> <payload hex>" of
every datagram it receives to argv[2], touches argv[3] once listening, and
ends at the datagram "STOP" (or after 120 s)."""
import json
import pathlib
import socket
import struct
import sys
import time

IP_PKTINFO = getattr(socket, "IP_PKTINFO", 8)

replies_file, log_file, ready = sys.argv[1:4]
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
sock.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
sock.bind(("0.0.0.0", 5289))
sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                struct.pack("4s4s", socket.inet_aton("239.255.82.88"), socket.inet_aton("0.0.0.0")))
pathlib.Path(ready).touch()
deadline = time.monotonic() + 120
while time.monotonic() < deadline:
    sock.settimeout(max(0.01, deadline - time.monotonic()))
    try:
        data, anc, _, sender = sock.recvmsg(2048, 256)
    except socket.timeout:
        break
    dest = "?"
    for level, kind, value in anc:
        if level == socket.IPPROTO_IP and kind == IP_PKTINFO:
            dest = socket.inet_ntoa(value[8:12])
    with open(log_file, "a") as log:
        log.write(f"{dest} {data.hex()}\n")
    if data == b"STOP":
        break
    for reply in json.loads(pathlib.Path(replies_file).read_text() or "[]"):
        payload = bytes.fromhex(reply["hex"]) if "hex" in reply else reply["text"].encode()
        out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        out.bind((reply["from"], 0))
        out.sendto(payload, sender)
        out.close()
