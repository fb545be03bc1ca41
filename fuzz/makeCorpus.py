#!/usr/bin/env python3
"""Writes the seed corpus of the frame reader's fuzz target: real link frames
built around the MiniSEED records kept with the project, and the other packet
types a recorder sends. Run from anywhere; it rewrites fuzz/corpus/."""

import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "..", "shared", "data", "mseed")
OUT = os.path.join(HERE, "corpus")
RECORDER = 0x01000001
HUB = 0x00000001
TIME = 734140800  # 2023-04-07 00:00:00 UTC, in seconds since 2000


def check(data):
    c = 0
    for b in data:
        c ^= b
        c = ((c >> 8) | (c << 24)) & 0xFFFFFFFF
    return c


def frame(ptype, seq, payload=b"", sender=RECORDER, length=None):
    n = len(payload) if length is None else length
    head = struct.pack("<BBHIIIB", 0x55, ptype, n, sender, HUB, TIME, seq)
    body = head + payload
    return body + struct.pack("<I", check(body))


def records(name, count):
    with open(os.path.join(DATA, name), "rb") as f:
        data = f.read()
    return [data[i * 512:(i + 1) * 512] for i in range(min(count, len(data) // 512))]


def main():
    os.makedirs(OUT, exist_ok=True)
    for old in os.listdir(OUT):
        os.remove(os.path.join(OUT, old))
    seeds = {}
    files = sorted(f for f in os.listdir(DATA) if f.endswith(".mseed"))
    for name in files:
        stem = name.split(".512")[0]
        seeds["minseed-" + stem] = frame(0x88, 1, records(name, 1)[0])
    cola = records("IU.COLA.00.LHZ.steim2.512.mseed", 3)
    seeds["minseed-stream-3"] = b"".join(frame(0x88, i, r) for i, r in enumerate(cola))
    seeds["filpart-record"] = frame(0x87, 4, struct.pack("<H", 1) + cola[0])
    seeds["filpart-end"] = frame(0x87, 5, struct.pack("<H", 2))
    seeds["trigger"] = frame(0x81, 6, struct.pack("<IIBBBB", TIME, 123456, 7, 0, 0, 4))
    seeds["startsf"] = frame(0x89, 7, struct.pack("<II", 1234, 0xDEADBEEF) + b"settings.ss")
    seeds["command-nil"] = frame(0x8A, 8, b"nil")
    seeds["command-setting"] = frame(0x8A, 9, b"gain=4")
    seeds["reqfile"] = frame(0x86, 10, b"/settings.ss")
    seeds["rspfnam"] = frame(0x85, 11, b"/data/2023/04/07/0000.ms")
    seeds["flash"] = frame(0x8B, 12, struct.pack("<II", 3, 0x01020304) + b"image")
    seeds["ack-nack"] = frame(0xFF, 13) + frame(0xFE, 14)
    seeds["identify-linkin"] = frame(0xFB, 0) + frame(0xFD, 0)
    seeds["garbage-then-frame"] = b"\x00\x00" + frame(0x8A, 15, b"status")
    bad = bytearray(frame(0x88, 16, cola[1]))
    bad[100] ^= 1
    seeds["bad-check-then-resend"] = bytes(bad) + frame(0x88, 16, cola[1])
    for label, data in seeds.items():
        with open(os.path.join(OUT, label), "wb") as f:
            f.write(data)
    print("%d seeds in %s" % (len(seeds), OUT), file=sys.stderr)


if __name__ == "__main__":
    main()
