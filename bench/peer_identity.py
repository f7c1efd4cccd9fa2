#!/usr/bin/python3
"""peer_identity.py DIR NODE_ID [--node]: a fresh node identity, its
fingerprint on stdout for the other side's peers entry (a trusted peer is
known by that pin). For a bench's python peer: DIR/tls-cert.pem and
DIR/key.pem. With --node, DIR is a node's configuration folder and gets the
identity files its daemon would have made (certs/), so both sides' pins are
known before either starts."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e", "lib"))
from tls_identity import Identity  # noqa: E402

identity = Identity(sys.argv[2])
if sys.argv[3:] == ["--node"]:
    identity.install(sys.argv[1])
else:
    identity.write_files(sys.argv[1])
print(identity.fingerprint)
