#!/usr/bin/env python3
"""The image checksum of a PE file, which every patch of the file must
write anew.

    python3 tools/pe_checksum.py EXE    writes EXE's checksum into its header
"""
import struct
import sys

CHECKSUM_AT = 64  # in the optional header


def checksum_offset(data):
    """Where the checksum lies in the file."""
    if data[:2] != b"MZ":
        raise ValueError("no MZ header")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise ValueError("no PE signature")
    return pe + 24 + CHECKSUM_AT


def pe_checksum(data, at):
    """The file's 16-bit little-endian words added with end-around carry,
    the checksum's own field at AT counted as zero, plus the file's length."""
    padded = bytes(data[:at]) + b"\0\0\0\0" + bytes(data[at + 4:])
    if len(padded) % 2:
        padded += b"\0"
    total = 0
    for (word,) in struct.iter_unpack("<H", padded):
        total += word
        total = (total & 0xFFFF) + (total >> 16)
    return (total + len(data)) & 0xFFFFFFFF


def write_checksum(data):
    """Puts DATA's (a bytearray's) checksum into its header."""
    at = checksum_offset(data)
    struct.pack_into("<I", data, at, pe_checksum(data, at))


def main(argv):
    if len(argv) != 2:
        sys.exit(__doc__.strip())
    with open(argv[1], "rb") as f:
        data = bytearray(f.read())
    try:
        write_checksum(data)
    except ValueError as error:
        sys.exit(f"{argv[1]}: {error}")
    with open(argv[1], "r+b") as f:
        f.write(data)


if __name__ == "__main__":
    main(sys.argv)
