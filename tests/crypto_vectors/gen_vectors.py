#!/usr/bin/python3
"""Known-answer bytes for the board protocol's cryptography.

Computed with Debian's python3-cryptography, independently of our C++ code, so that a
mistake shared by the CLI and the simulated board cannot pass the tests. The output is
C++ constants; cli/internal/proto/tests/crypto_kat_test.cpp holds a copy of them.

    /usr/bin/python3 tests/crypto_vectors/gen_vectors.py
    /usr/bin/python3 tests/crypto_vectors/gen_vectors.py --check FILE   # CTest

With --check it recomputes the bytes and fails unless FILE holds every constant
exactly as computed, so the test's copy cannot drift from the independent result.
"""

import hashlib
import hmac
import re
import struct
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

# Must equal cli/internal/proto/include/proto/labels.h; the test also checks lengths.
PAIRING_LABEL = b"tapline-pair-key/1"
SESSION_LABEL = b"tapline-session-key/1"
SCREEN_LABEL = b"tapline-screen-session/1"
PAIRING_TAG = b"paired"
HELLO_TAG = b"hello"
SCREEN_WELCOME_TAG = b"screen-welcome"

# Fixed inputs: simple byte runs, easy to recognise in a dump.
CLI_PRIV = bytes(range(0x10, 0x30))
BOARD_PRIV = bytes(range(0x40, 0x60))
CLIENT_ID = bytes(range(0xC0, 0xD0))
BOARD_ID = bytes.fromhex("a1b2c3d46ad5")
CLI_NONCE = bytes(range(0x70, 0x80))
BOARD_NONCE = bytes(range(0x80, 0x90))
OFFER_KEY = bytes(range(0x20, 0x30))
PHONE_NONCE = bytes(range(0x90, 0xA0))


def raw_pub(priv):
    return X25519PrivateKey.from_private_bytes(priv).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def hkdf(secret, salt, info):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=info).derive(secret)


def mac(key, *parts):
    return hmac.new(key, b"".join(parts), hashlib.sha256).digest()[:16]


def seal(key, direction, rtype, counter, plaintext):
    header = bytes([rtype]) + struct.pack("<I", counter)
    iv = bytes([direction]) + bytes(7) + struct.pack("<I", counter)
    enc = Cipher(algorithms.AES(key), modes.GCM(iv)).encryptor()
    enc.authenticate_additional_data(header)
    ct = enc.update(plaintext) + enc.finalize()
    return header + ct + enc.tag[:12]  # GCM tags truncate to their leading bytes


def vectors():
    cli_pub = raw_pub(CLI_PRIV)
    board_pub = raw_pub(BOARD_PRIV)
    shared = X25519PrivateKey.from_private_bytes(CLI_PRIV).exchange(
        X25519PublicKey.from_public_bytes(board_pub))
    shared_b = X25519PrivateKey.from_private_bytes(BOARD_PRIV).exchange(
        X25519PublicKey.from_public_bytes(cli_pub))
    assert shared == shared_b
    pair_key = hkdf(shared, PAIRING_LABEL, cli_pub + board_pub)
    pair_proof = mac(pair_key, PAIRING_TAG, CLIENT_ID)
    hello_proof = mac(pair_key, HELLO_TAG, CLI_NONCE, BOARD_NONCE)
    material = hkdf(pair_key, CLI_NONCE + BOARD_NONCE, SESSION_LABEL)
    c2b, b2c = material[:16], material[16:]
    # First command after Hello: counter 1, kind 'c', "1 stream on".
    rec_cli = seal(c2b, 0x43, 0x10, 1, b"c1 stream on")
    # Its reply: counter 1, kind 'r', "1 ok".
    rec_board = seal(b2c, 0x42, 0x10, 1, b"r1 ok")
    # A video record with counter 7.
    rec_video = seal(b2c, 0x56, 0x11, 7, bytes([0x00, 0x01, 0x05]))
    screen_proof = mac(OFFER_KEY, SCREEN_WELCOME_TAG, CLI_NONCE, PHONE_NONCE)
    screen = hkdf(OFFER_KEY, CLI_NONCE + PHONE_NONCE, SCREEN_LABEL)
    rec_phone = seal(screen[16:], 0x50, 0x10, 1, b"f")

    out = [
        ("kCliPub", cli_pub), ("kBoardPub", board_pub), ("kShared", shared),
        ("kPairKey", pair_key), ("kPairProof", pair_proof), ("kHelloProof", hello_proof),
        ("kC2B", c2b), ("kB2C", b2c), ("kRecordCli", rec_cli), ("kRecordBoard", rec_board),
        ("kRecordVideo", rec_video), ("kScreenProof", screen_proof),
        ("kScreenSend", screen[:16]), ("kScreenRecv", screen[16:]), ("kRecordPhone", rec_phone),
    ]
    return [(name, value.hex()) for name, value in out]


def main(argv):
    computed = vectors()
    if len(argv) == 3 and argv[1] == "--check":
        with open(argv[2], encoding="utf-8") as f:
            held = dict(re.findall(r'std::string_view (k\w+)\s*=\s*"([0-9a-f]*)"', f.read()))
        wrong = [(name, hexed) for name, hexed in computed if held.get(name) != hexed]
        for name, hexed in wrong:
            print(f"{argv[2]}: {name} is {held.get(name)!r}, computed {hexed}")
        print(f"{len(computed) - len(wrong)} passed, {len(wrong)} failed")
        return 1 if wrong else 0
    for name, hexed in computed:
        print(f'constexpr std::string_view {name} = "{hexed}";')
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
