"""A Bluetooth peer written apart from QuillFern (python3-cryptography):
opens and seals clip frames, and sends relay datagrams.

  open KEYFILE        stdin: frame as hex  -> stdout: the envelope JSON
  seal KEYFILE MESH   stdin: envelope JSON -> stdout: frame as hex
  send PORT [--from SRC] [--reply] HEX...
                      one UDP datagram per argument to 127.0.0.1:PORT from
                      one socket (bound to port SRC when given); with
                      "--reply", waits 1 s for one answer and prints it as
                      hex (nothing when none came)
"""
import hashlib
import os
import socket
import sys

from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305


def mesh_tag(name):
    return hashlib.sha256(name.strip().lower().encode()).digest()[:6]


def main():
    mode = sys.argv[1]
    if mode == "open":
        key = open(sys.argv[2], "rb").read()
        frame = bytes.fromhex(sys.stdin.read().strip())
        assert frame[:4] == b"QFBF"
        plain = ChaCha20Poly1305(key).decrypt(frame[10:22], frame[22:], None)
        sys.stdout.write(frame[4:10].hex() + "\n" + plain.decode())
    elif mode == "seal":
        key = open(sys.argv[2], "rb").read()
        nonce = os.urandom(12)
        sealed = ChaCha20Poly1305(key).encrypt(nonce, sys.stdin.buffer.read(), None)
        sys.stdout.write((b"QFBF" + mesh_tag(sys.argv[3]) + nonce + sealed).hex())
    elif mode == "send":
        args = sys.argv[3:]
        src = 0
        if args[:1] == ["--from"]:
            src, args = int(args[1]), args[2:]
        reply = args[:1] == ["--reply"]
        if reply:
            args = args[1:]
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", src))
        for h in args:
            s.sendto(bytes.fromhex(h), ("127.0.0.1", int(sys.argv[2])))
        if reply:
            s.settimeout(1.0)
            try:
                sys.stdout.write(s.recv(65535).hex())
            except socket.timeout:
                pass
    else:
        sys.exit("unknown mode")


main()
