"""The pairing exchange (CPace on ristretto255, SHA-512) written from
docs/pairing.md alone, for test hosts: libsodium through ctypes for the
group, hashlib/hmac for the hashes, python3-cryptography for the sealing."""
import base64
import ctypes
import ctypes.util
import hashlib
import hmac
import os
import struct

from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

_lib = ctypes.CDLL(ctypes.util.find_library("sodium") or "libsodium.so.23")
assert _lib.sodium_init() >= 0

PREFIX = b"QuillFern-CPace-ristretto255-v1/"


def lv(data):
    return struct.pack(">I", len(data)) + data


def b(text):
    return text.encode() if isinstance(text, str) else text


def generator(password):
    digest = hashlib.sha512(lv(PREFIX + b"generator") + lv(b(password))).digest()
    out = ctypes.create_string_buffer(32)
    assert _lib.crypto_core_ristretto255_from_hash(out, digest) == 0
    return out.raw


def random_scalar():
    out = ctypes.create_string_buffer(32)
    _lib.crypto_core_ristretto255_scalar_random(out)
    return out.raw


def reduce_scalar(raw32):
    wide = raw32 + bytes(32)
    out = ctypes.create_string_buffer(32)
    _lib.crypto_core_ristretto255_scalar_reduce(out, wide)
    return out.raw


def mult(scalar, point):
    """scalar * point, or None for the identity or an invalid point."""
    out = ctypes.create_string_buffer(32)
    if _lib.crypto_scalarmult_ristretto255(out, scalar, point) != 0:
        return None
    return out.raw


def share(password, scalar):
    return mult(scalar, generator(password))


def session_keys(scalar, own_share, other_share, candidate_id, host_id, token, candidate_share, candidate_name,
                 host_share, host_name):
    """(isk, candidate_tag, host_tag, seal_key) or None when the other share is unusable."""
    if len(other_share) != 32 or other_share == bytes(32) or other_share == own_share:
        return None
    if _lib.crypto_core_ristretto255_is_valid_point(other_share) != 1:
        return None
    k = mult(scalar, other_share)
    if k is None:
        return None
    isk = hashlib.sha512(lv(PREFIX + b"isk") + lv(b(candidate_id)) + lv(b(host_id)) + lv(b(token)) + lv(k)
                         + lv(candidate_share) + lv(b(candidate_name)) + lv(host_share) + lv(b(host_name))).digest()

    def tag(label):
        msg = lv(PREFIX + label) + lv(candidate_share) + lv(host_share)
        return hmac.new(isk, msg, hashlib.sha512).digest()[:32]

    seal_key = hashlib.sha512(lv(PREFIX + b"mesh-key") + lv(isk)).digest()[:32]
    return isk, tag(b"candidate-tag"), tag(b"host-tag"), seal_key


def mesh_key_aad(mesh):
    return lv(PREFIX + b"mesh-key") + lv(b(mesh))


def seal_mesh_key(seal_key, key, mesh):
    nonce = os.urandom(12)
    return nonce + ChaCha20Poly1305(seal_key).encrypt(nonce, key, mesh_key_aad(mesh))


def open_mesh_key(seal_key, sealed, mesh):
    return ChaCha20Poly1305(seal_key).decrypt(sealed[:12], sealed[12:], mesh_key_aad(mesh))


def fingerprint_aad(role):
    """role: "candidate" or "host", the side whose fingerprint is sealed."""
    return lv(PREFIX + role.encode() + b"-fingerprint")


def seal_fingerprint(seal_key, role, fingerprint):
    nonce = os.urandom(12)
    return nonce + ChaCha20Poly1305(seal_key).encrypt(nonce, b(fingerprint), fingerprint_aad(role))


def open_fingerprint(seal_key, role, sealed):
    """The fingerprint text, or None when it does not open or is not "sha256:" and 64 lower-case hex digits."""
    if len(sealed) != 99:
        return None
    try:
        text = ChaCha20Poly1305(seal_key).decrypt(sealed[:12], sealed[12:], fingerprint_aad(role)).decode()
    except Exception:
        return None
    digits = text[len("sha256:"):]
    if not text.startswith("sha256:") or len(digits) != 64 or any(c not in "0123456789abcdef" for c in digits):
        return None
    return text


def pem_fingerprint(pem):
    """The fingerprint peers pin for a PEM certificate: "sha256:" and the hex of its DER's SHA-256."""
    text = pem.decode() if isinstance(pem, bytes) else pem
    body = text.split("-----BEGIN CERTIFICATE-----")[1].split("-----END CERTIFICATE-----")[0]
    return "sha256:" + hashlib.sha256(base64.b64decode("".join(body.split()))).hexdigest()
