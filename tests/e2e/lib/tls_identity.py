"""The TLS identity of a node as quillfern keeps it in certs/: key.pem
(PKCS#8 Ed25519), cert.pem (the pseudo-certificate), tls-cert.pem (X.509 of
the same key, what peers pin). Tests make one for a python peer, or write one
into a node's configuration before its daemon starts, so both sides' pins are
known up front."""
import base64
import datetime
import hashlib
import os
import re

from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.x509.oid import NameOID


def _pem(label, data):
    b64 = base64.b64encode(data).decode()
    lines = [b64[i:i + 64] for i in range(0, len(b64), 64)]
    return f"-----BEGIN {label}-----\n" + "".join(l + "\n" for l in lines) + f"-----END {label}-----\n"


def fingerprint_of(cert_pem):
    cert = x509.load_pem_x509_certificate(cert_pem.encode() if isinstance(cert_pem, str) else cert_pem)
    return "sha256:" + hashlib.sha256(cert.public_bytes(serialization.Encoding.DER)).hexdigest()


class Identity:
    def __init__(self, node_id, key=None):
        self.node_id = node_id
        self.key = key or Ed25519PrivateKey.generate()
        self.key_pem = self.key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                              serialization.NoEncryption()).decode()
        pk = self.key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        content = b"QUILLFERN-X509-ED25519:" + node_id.encode() + b":" + pk
        self.pseudo_pem = _pem("CERTIFICATE", content + self.key.sign(content))
        name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, node_id)])
        builder = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
                   .public_key(self.key.public_key()).serial_number(x509.random_serial_number())
                   .not_valid_before(datetime.datetime(2000, 1, 1))
                   .not_valid_after(datetime.datetime(9999, 12, 31, 23, 59, 59))
                   .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True))
        if re.fullmatch(r"[A-Za-z0-9.-]{1,253}", node_id):
            builder = builder.add_extension(x509.SubjectAlternativeName([x509.DNSName(node_id)]), critical=False)
        self.cert_pem = builder.sign(self.key, None).public_bytes(serialization.Encoding.PEM).decode()
        self.fingerprint = fingerprint_of(self.cert_pem)

    def write_files(self, directory):
        """key.pem and tls-cert.pem (for a python peer's TLS) in `directory`;
        returns (cert path, key path)."""
        os.makedirs(directory, exist_ok=True)
        cert, key = os.path.join(directory, "tls-cert.pem"), os.path.join(directory, "key.pem")
        with open(cert, "w") as f:
            f.write(self.cert_pem)
        with open(key, "w") as f:
            f.write(self.key_pem)
        os.chmod(key, 0o600)
        return cert, key

    def install(self, config_dir):
        """The node's own identity files, as its daemon would have made them."""
        certs = os.path.join(config_dir, "certs")
        os.makedirs(certs, mode=0o700, exist_ok=True)
        self.write_files(certs)
        with open(os.path.join(certs, "cert.pem"), "w") as f:
            f.write(self.pseudo_pem)
        return self


def node_fingerprint(config_dir):
    with open(os.path.join(config_dir, "certs", "tls-cert.pem")) as f:
        return fingerprint_of(f.read())


def pin_local_peer(config_dir, node_id, peer_id, folder, user):
    """A node and one python peer on this machine that know each other's
    keys up front: the node's identity and local id in `config_dir`, its
    peers file trusting `peer_id` at 127.0.0.1 by the peer's certificate,
    and the peer's files in `folder` (its key readable by `user`, who runs
    it: this user on loopback would be served whatever it presented, so the
    pin counts only for another user). Returns mesh_peer.py's QF_TLS_* env."""
    import json
    import pwd
    node_identity = Identity(node_id).install(config_dir)
    with open(os.path.join(config_dir, "config.json"), "w") as f:
        json.dump({"local_peer_id": node_id}, f)
    peer_identity = Identity(peer_id)
    cert, key = peer_identity.write_files(folder)
    root = os.path.join(folder, "node-cert.pem")
    with open(root, "w") as f:
        f.write(node_identity.cert_pem)
    os.chmod(folder, 0o755)
    os.chown(key, pwd.getpwnam(user).pw_uid, -1)
    peer = {"peer_id": peer_id, "host": "127.0.0.1", "port": 5288, "cert_fingerprint": peer_identity.fingerprint,
            "is_trusted": True, "paired_at_ms": 1700000000000, "platform": "linux-x64", "version": "0.13.0",
            "verified_host": "127.0.0.1"}
    with open(os.path.join(config_dir, "peers-default.json"), "w") as f:
        json.dump({"peers": {peer_id: peer}, "revoked": []}, f)
    return {"QF_TLS_CERT": cert, "QF_TLS_KEY": key, "QF_TLS_NAME": node_id, "QF_TLS_ROOT": root}
