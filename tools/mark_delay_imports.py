#!/usr/bin/env python3
"""Points the PE header's delay-import directory at the delay-load
descriptors that dlltool's import libraries put into the exe. GNU ld links
the descriptors but leaves that directory empty, so nothing reading the
header (tests/exe/check_exe.py, Windows' own tools) would see which DLLs
load late. The descriptors' addresses come from the link's map file.

    python3 tools/mark_delay_imports.py EXE MAP
"""
import re
import struct
import sys

DESCRIPTOR = re.compile(r"^\s+0x([0-9a-f]+)\s+__DELAY_IMPORT_DESCRIPTOR_\S+$", re.M)
IMAGE_BASE = re.compile(r"^\s+0x([0-9a-f]+)\s+__image_base__ = ", re.M)
DESCRIPTOR_SIZE = 32
DELAY_IMPORT = 13


def main(argv):
    if len(argv) != 3:
        sys.exit(__doc__.strip())
    exe, map_path = argv[1], argv[2]
    with open(map_path) as f:
        text = f.read()
    addresses = sorted(int(a, 16) for a in DESCRIPTOR.findall(text))
    if not addresses:
        sys.exit(f"{map_path}: no delay-load descriptors")
    bases = IMAGE_BASE.findall(text)
    with open(exe, "r+b") as f:
        data = bytearray(f.read())
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        optional = pe + 24
        image_base = struct.unpack_from("<Q", data, optional + 24)[0]
        if bases and int(bases[0], 16) != image_base:
            sys.exit(f"{map_path} is not the map of {exe}")
        for before, after in zip(addresses, addresses[1:]):
            if after - before != DESCRIPTOR_SIZE:
                sys.exit("the delay-load descriptors are not one table")
        count = struct.unpack_from("<I", data, optional + 108)[0]
        if count <= DELAY_IMPORT:
            sys.exit(f"{exe}: no room for a delay-import directory")
        struct.pack_into("<II", data, optional + 112 + 8 * DELAY_IMPORT,
                         addresses[0] - image_base, DESCRIPTOR_SIZE * len(addresses))
        f.seek(0)
        f.write(data)


if __name__ == "__main__":
    main(sys.argv)
