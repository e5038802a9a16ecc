#!/usr/bin/env python3
"""A second implementation of the export file, for cross-checks.

  cross_check.py decrypt FILE PASSWORD   checks FILE's header and layout, prints the decrypted payload
  cross_check.py make FILE PASSWORD      writes FILE with two lanes and a 32-byte salt (version 2)

Built on Python's json, argon2-cffi and cryptography, and written from the
file format's description alone, so that a wrong associated data, parameter
order or layout on our side cannot agree with it by sharing the mistake.
Exits with 77 when a module is missing.
"""
import base64
import binascii
import json
import os
import sys

try:
    from argon2.low_level import Type, hash_secret_raw
    from cryptography.exceptions import InvalidTag
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
except ImportError as e:
    print(f"missing Python module: {e.name}", file=sys.stderr)
    sys.exit(77)

MAKE_PAYLOAD = {
    "createdBy": "cross-check",
    "createdAt": 1700000000,
    "plants": [
        {"name": "Zweitanlage „Nord“", "wgConfig": "[Interface]\n", "vncHost": "10.1.2.3", "vncPort": 5901,
         "vncPassword": "vnc-pw", "cameras": [{"id": "c", "name": "Tor", "vendor": "axis", "host": "10.1.2.4",
                                               "port": 80, "username": "u", "password": "cam-pw",
                                               "hasPassword": False}]},
        ["Array-Form", "wg", "10.1.2.5", 5900],
    ],
}


def strict_b64(text):
    raw = base64.b64decode(text, validate=True)
    if base64.b64encode(raw).decode() != text:
        raise ValueError(f"not canonical Base64: {text!r}")
    return raw


def aad(c):
    k, ci = c["kdf"], c["cipher"]
    fields = [c["format"], c["version"], k["alg"], k["m"], k["t"], k["p"], k["salt"], ci["alg"], ci["nonce"]]
    return "|".join(str(f) for f in fields).encode()


def derive(password, salt, m, t, p):
    return hash_secret_raw(password.encode(), salt, time_cost=t, memory_cost=m, parallelism=p, hash_len=32,
                           type=Type.ID, version=19)


def decrypt(path, password):
    text = open(path, encoding="utf-8").read()
    c = json.loads(text)
    if json.dumps(c, indent=2, ensure_ascii=False) != text:
        sys.exit("layout differs from two-space indentation without a final line break")
    if list(c) != ["format", "version", "kdf", "cipher", "data"] or list(c["kdf"]) != ["alg", "m", "t", "p", "salt"] \
            or list(c["cipher"]) != ["alg", "nonce"]:
        sys.exit(f"members out of order: {list(c)}")
    expected = ("vantiro-export", 3, "argon2id", 65536, 3, 1, "aes-256-gcm")
    got = (c["format"], c["version"], c["kdf"]["alg"], c["kdf"]["m"], c["kdf"]["t"], c["kdf"]["p"], c["cipher"]["alg"])
    if got != expected:
        sys.exit(f"header {got} is not {expected}")
    salt, nonce = strict_b64(c["kdf"]["salt"]), strict_b64(c["cipher"]["nonce"])
    if len(salt) != 16 or len(nonce) != 12:
        sys.exit(f"salt of {len(salt)} bytes, nonce of {len(nonce)}")
    key = derive(password, salt, c["kdf"]["m"], c["kdf"]["t"], c["kdf"]["p"])
    plain = AESGCM(key).decrypt(nonce, strict_b64(c["data"]), aad(c))
    payload = json.loads(plain)
    if json.dumps(payload, separators=(",", ":"), ensure_ascii=False).encode() != plain:
        sys.exit("payload is not compact")
    sys.stdout.buffer.write(plain)


def make(path, password):
    salt, nonce = os.urandom(32), os.urandom(12)
    c = {"format": "vantiro-export", "version": 2,
         "kdf": {"alg": "argon2id", "m": 8192, "t": 2, "p": 2, "salt": base64.b64encode(salt).decode()},
         "cipher": {"alg": "aes-256-gcm", "nonce": base64.b64encode(nonce).decode()}}
    key = derive(password, salt, 8192, 2, 2)
    plain = json.dumps(MAKE_PAYLOAD, ensure_ascii=False).encode()
    c["data"] = base64.b64encode(AESGCM(key).encrypt(nonce, plain, aad(c))).decode()
    with open(path, "w", encoding="utf-8") as f:
        json.dump(c, f, indent=1)


if __name__ == "__main__":
    if len(sys.argv) != 4 or sys.argv[1] not in ("decrypt", "make"):
        sys.exit(__doc__)
    try:
        (decrypt if sys.argv[1] == "decrypt" else make)(sys.argv[2], sys.argv[3])
    except (ValueError, KeyError, binascii.Error, InvalidTag) as e:
        sys.exit(f"{type(e).__name__}: {e}")
