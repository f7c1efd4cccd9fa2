"""Cross-checks our codec with protoc's Python code. Reads lines
"<Message> <hex>" of our encodings on standard input, decodes each with
python-protobuf, re-encodes it and prints "<Message> <hex>" back.
Usage: codec_peer.py <generated-code-dir>."""
import sys

sys.path.insert(0, sys.argv[1])
from quillfern.v1 import clipboard_mesh_pb2 as pb  # noqa: E402

for line in sys.stdin:
    name, _, h = line.strip().partition(" ")
    msg = getattr(pb, name).FromString(bytes.fromhex(h))
    print(name, msg.SerializeToString(deterministic=True).hex(), flush=True)
