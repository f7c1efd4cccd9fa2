"""The remote placeholder "QFREMOT1" as peers send it, written from
docs/vault.md ("The remote placeholder") alone: sealed with the nonce of the
clip it stands for, under a key derived from the mesh key for placeholders
only (libsodium's crypto_kdf_derive_from_key: subkey id 1, context
"QFREMOT1"), never under the mesh key that seals the clip's blob."""
import hashlib

from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

MAGIC = b"QFREMOT1"


def placeholder_key(mesh_key):
    return hashlib.blake2b(b"", digest_size=32, key=mesh_key, salt=(1).to_bytes(8, "little"),
                           person=MAGIC).digest()


def seal(mesh_key, nonce):
    """The 24 bytes a peer sends (and stores) for the clip of `nonce`."""
    return ChaCha20Poly1305(placeholder_key(mesh_key)).encrypt(nonce, MAGIC, None)


def seal_as_earlier_builds(mesh_key, nonce):
    """The form earlier builds sent and stored: under the mesh key itself."""
    return ChaCha20Poly1305(mesh_key).encrypt(nonce, MAGIC, None)


def opens(mesh_key, nonce, sealed):
    """Whether `sealed` is the placeholder of the clip of `nonce`."""
    try:
        return ChaCha20Poly1305(placeholder_key(mesh_key)).decrypt(nonce, sealed, None) == MAGIC
    except Exception:
        return False
