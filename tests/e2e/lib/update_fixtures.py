"""Pieces the self-update suites share: signed manifests as a peer of the
mesh writes them, executables to serve, stripped copies of quillfern to run
and replace, and argv-logging stand-ins for the tools an update runs.
"""
import hashlib
import hmac
import json
import os
import shutil
import stat
import subprocess

LABEL = b"quillfern binary manifest v1"


def manifest_key(vault_key):
    """K and its id from a mesh's 32-byte vault key."""
    k = hmac.new(vault_key, LABEL, hashlib.sha256).digest()
    return k, hashlib.sha256(k).hexdigest()[:16]


def entry_mac(vault_key, version, platform, name, size, sha):
    k, _ = manifest_key(vault_key)
    msg = f"{version}\n{platform}\n{name}\n{size}\n{sha}".encode()
    return hmac.new(k, msg, hashlib.sha256).hexdigest()


def manifest(version, platform, files, keys=(), overrides=None):
    """Compact manifest JSON bytes. `files` maps names to their bytes; every
    entry gets one MAC per key in `keys`. `overrides` maps a name to fields
    written in place of the computed ones ("size", "sha256", "macs"), the MAC
    computed over what is finally written unless "macs" is given."""
    overrides = overrides or {}
    binaries = {}
    for name, data in files.items():
        entry = {"name": name, "size": len(data), "sha256": hashlib.sha256(data).hexdigest()}
        o = overrides.get(name, {})
        entry.update({k: v for k, v in o.items() if k != "macs"})
        macs = o.get("macs")
        if macs is None:
            macs = {manifest_key(k)[1]: entry_mac(k, version, platform, name, entry["size"], entry["sha256"])
                    for k in keys}
        if macs:
            entry["macs"] = macs
        binaries[name] = entry
    doc = {"version": version, "platform": platform, "timestamp_ms": 1700000000000, "binaries": binaries}
    return json.dumps(doc, separators=(",", ":")).encode()


def elf(size, fill=b"\x01"):
    """An executable-looking file: the ELF magic, then filler."""
    body = b"\x7fELF" + os.urandom(16)
    return body + fill * (size - len(body))


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def stripped_copy(binary, dest, patch_version=None):
    """quillfern without its debug sections (a fraction of the size, the same
    program), optionally carrying another version in its banner bytes."""
    subprocess.run(["strip", "--strip-debug", "-o", dest, binary], check=True)
    if patch_version:
        with open(dest, "rb") as f:
            data = f.read()
        old = b"QuillFern v0.13.0"
        new = b"QuillFern v" + patch_version.encode()
        assert len(new) == len(old) and data.count(old) == 1
        with open(dest, "wb") as f:
            f.write(data.replace(old, new))
    os.chmod(dest, 0o755)
    return dest


def fake_tool(bin_dir, name, log, body="exit 0"):
    """A stand-in on PATH that appends "name argv…" (one line, arguments
    separated by a tab) to `log`, then runs `body`."""
    os.makedirs(bin_dir, exist_ok=True)
    path = os.path.join(bin_dir, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n"
                f'{{ printf "%s" "{name}"; for a in "$@"; do printf "\\t%s" "$a"; done; printf "\\n"; }} >> "{log}"\n'
                f"{body}\n")
    os.chmod(path, 0o755)
    return path


def logged(log):
    """The calls a stand-in logged: lists of argv, the tool's name first."""
    try:
        with open(log) as f:
            return [line.rstrip("\n").split("\t") for line in f if line.strip()]
    except OSError:
        return []


def write_key(config_dir, mesh="default", key=None):
    key = key or os.urandom(32)
    vault = os.path.join(config_dir, "vault")
    os.makedirs(vault, mode=0o700, exist_ok=True)
    with open(os.path.join(vault, f"vault-{mesh}.key"), "wb") as f:
        f.write(key)
    os.chmod(os.path.join(vault, f"vault-{mesh}.key"), 0o600)
    return key


def trusted(pid, host, port, verified=True, fingerprint=""):
    """A trusted entry as pairing leaves it; `fingerprint` is the peer's pinned
    certificate (tls_identity), without which the entry is asked for nothing."""
    e = {"peer_id": pid, "host": host, "port": port, "cert_fingerprint": fingerprint, "is_trusted": True,
         "paired_at_ms": 1700000000000, "platform": "linux-x64", "version": "0.13.0"}
    if verified:
        e["verified_host"] = host
    return e


def write_peers(config_dir, peers, mesh="default"):
    os.makedirs(config_dir, exist_ok=True)
    with open(os.path.join(config_dir, f"peers-{mesh}.json"), "w") as f:
        json.dump({"peers": {p["peer_id"]: p for p in peers}, "revoked": []}, f)


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def rmtree(path):
    shutil.rmtree(path, ignore_errors=True)
