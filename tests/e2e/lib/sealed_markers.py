"""A clip's MIME list as it travels to a peer, written from docs/vault.md
("Sealed markers on the wire") alone: the content and name entries go as
one "x-qf-sealed:" entry, sealed under the mesh key and bound to the clip id."""
import base64
import os
import struct

from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

SEALED = "x-qf-sealed:"
KINDS = ("x-qf-plain-b64:", "x-qf-files:", "x-qf-file:", "x-qf-source:", SEALED)


def aad(clip_id):
    return b"quillfern/x-qf-sealed/v1\0" + clip_id.encode()


def seal(mimes, clip_id, key, plaintext=None):
    """The wire list; `plaintext` replaces the sealed content (for bad records)."""
    body, wire, first = b"\x01", [], None
    for i, e in enumerate(mimes):
        if e.startswith(KINDS):
            if first is None:
                first = len(wire)
            raw = e.encode()
            body += struct.pack(">II", i, len(raw)) + raw
        else:
            wire.append(e)
    if first is None:
        return list(mimes)
    nonce = os.urandom(12)
    sealed = nonce + ChaCha20Poly1305(key).encrypt(nonce, body if plaintext is None else plaintext, aad(clip_id))
    wire.insert(first, SEALED + base64.b64encode(sealed).decode())
    return wire


def open_list(wire, clip_id, key):
    """The list as its sender holds it (raises on anything that does not open)."""
    at = [i for i, e in enumerate(wire) if e.startswith(SEALED)]
    if not at:
        return list(wire)
    assert len(at) == 1, wire
    raw = base64.b64decode(wire[at[0]][len(SEALED):], validate=True)
    body = ChaCha20Poly1305(key).decrypt(raw[:12], raw[12:], aad(clip_id))
    out = wire[:at[0]] + wire[at[0] + 1:]
    assert body[0] == 1
    pos = 1
    while pos < len(body):
        index, size = struct.unpack(">II", body[pos:pos + 8])
        out.insert(index, body[pos + 8:pos + 8 + size].decode())
        pos += 8 + size
    return out
