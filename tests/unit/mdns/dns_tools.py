"""DNS packets built and read by libraries nobody here wrote, for the mDNS
codec tests. `build` prints "<case> <hex>" lines; `read <hex>` prints the
TXT texts (strings joined) that zeroconf and dnspython both read from a
packet, one per line, and fails when the two disagree."""
import sys

import dns.message
import dns.name
import dns.rdataclass
import dns.rdatatype
import dns.rrset
from zeroconf import DNSIncoming, DNSOutgoing, DNSPointer, DNSService, DNSText, const

SVC = "_QuillFern._TCP.local."
INST = "MyHost._QuillFern._TCP.local."


def txt_rdata(*strings):
    return b"".join(bytes([len(s)]) + s for s in strings)


def zeroconf_response(answers):
    out = DNSOutgoing(const._FLAGS_QR_RESPONSE | const._FLAGS_AA)
    for a in answers:
        out.add_answer_at_time(a, 0)
    (packet,) = out.packets()
    return packet


def build():
    ptr = DNSPointer(SVC, const._TYPE_PTR, const._CLASS_IN, 120, INST)
    srv = DNSService(INST, const._TYPE_SRV, const._CLASS_IN, 120, 0, 0, 5288, "myhost.local.")
    ours = DNSText(INST, const._TYPE_TXT, const._CLASS_IN | const._CLASS_UNIQUE, 120,
                   txt_rdata(b"qf1=node-a|0123456789ab|10.0.0.7|5288|0.13.0"))
    yield "ptr_first", zeroconf_response([ptr, srv, ours])
    split = DNSText(INST, const._TYPE_TXT, const._CLASS_IN, 120,
                    txt_rdata(b"qf1=node-b|0123456789ab|", b"10.0.0.8|6000|0.14.0"))
    yield "split_strings", zeroconf_response([ptr, split])
    other = DNSText("x._other._tcp.local.", const._TYPE_TXT, const._CLASS_IN, 120,
                    txt_rdata(b"qf1=wrong|0123456789ab|10.0.0.9|5288|0.13.0"))
    later = DNSText(INST, const._TYPE_TXT, const._CLASS_IN, 120,
                    txt_rdata(b"path=/", b"qf1=node-c|0123456789ab|10.0.0.10|5289|0.13.0"))
    yield "foreign_first", zeroconf_response([other, later])
    # dnspython: a question section, then the answer owned by the question's
    # name (compressed to a pointer at it).
    msg = dns.message.make_response(dns.message.make_query(INST, dns.rdatatype.TXT))
    msg.answer.append(dns.rrset.from_text(INST, 120, "IN", "TXT", '"qf1=node-d|0123456789ab|10.0.0.11|7000|0.13.1"'))
    yield "dnspython_question", msg.to_wire()


def strings_of(rdata):
    out, at = [], 0
    while at < len(rdata):
        out.append(rdata[at + 1:at + 1 + rdata[at]])
        at += 1 + rdata[at]
    return out


def read(hexed):
    wire = bytes.fromhex(hexed)
    by_dnspython = [b"".join(rd.strings) for rrset in dns.message.from_wire(wire).answer
                    if rrset.rdtype == dns.rdatatype.TXT for rd in rrset]
    by_zeroconf = [b"".join(strings_of(r.text)) for r in DNSIncoming(wire).answers
                   if r.type == const._TYPE_TXT]
    if by_dnspython != by_zeroconf:
        print("disagree:", by_dnspython, by_zeroconf)
        return 1
    print("\n".join(t.decode() for t in by_dnspython))
    return 0


if __name__ == "__main__":
    if sys.argv[1] == "build":
        for case, packet in build():
            print(case, packet.hex())
    else:
        sys.exit(read(sys.argv[2]))
