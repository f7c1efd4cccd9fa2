"""Listens on 224.0.0.251:5353 like any mDNS responder would, until two
seconds after the second datagram (at most 30 s), and prints one line per
datagram: its hex and the TXT text of its first answer as dnspython and
zeroconf read it ("-" when they disagree or find none). Touches argv[1]
once it has joined the group."""
import pathlib
import socket
import struct
import sys
import time

import dns.message
import dns.rdatatype
from zeroconf import DNSIncoming, const


def txt_of(wire):
    try:
        by_dnspython = [b"".join(rd.strings) for rrset in dns.message.from_wire(wire).answer
                        if rrset.rdtype == dns.rdatatype.TXT for rd in rrset]
        by_zeroconf = []
        for r in DNSIncoming(wire).answers:
            if r.type == const._TYPE_TXT:
                raw, at, parts = r.text, 0, []
                while at < len(raw):
                    parts.append(raw[at + 1:at + 1 + raw[at]])
                    at += 1 + raw[at]
                by_zeroconf.append(b"".join(parts))
    except Exception as e:  # a packet either library refuses
        return "-" + type(e).__name__
    return by_dnspython[0].decode() if by_dnspython and by_dnspython == by_zeroconf else "-"


sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
sock.bind(("0.0.0.0", 5353))
sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                struct.pack("4s4s", socket.inet_aton("224.0.0.251"), socket.inet_aton("0.0.0.0")))
pathlib.Path(sys.argv[1]).touch()
deadline = time.monotonic() + 30
seen = 0
while time.monotonic() < deadline:
    sock.settimeout(max(0.01, deadline - time.monotonic()))
    try:
        wire, _ = sock.recvfrom(2048)
    except socket.timeout:
        break
    seen += 1
    print(wire.hex(), txt_of(wire), flush=True)
    if seen == 2:
        deadline = min(deadline, time.monotonic() + 2)
