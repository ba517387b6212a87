#!/usr/bin/env python3
"""Points the PE header's delay-import directory at the delay-load
descriptors that dlltool's import libraries put into the exe, and the
all-zero descriptor that the launcher links right after them
(src/platform/delay_load/delay_import_end.c). GNU ld links the descriptors
but leaves that directory empty, so nothing reading the header
(tests/exe/check_exe.py, Windows' own tools) would see which DLLs load late.
The addresses come from the link's map file. Then it writes the header's
checksum anew, as the linker's no longer matches.

    python3 tools/mark_delay_imports.py EXE MAP
"""
import os
import re
import struct
import sys

sys.dont_write_bytecode = True  # no caches in the source tree
from pe_checksum import write_checksum  # noqa: E402

DESCRIPTOR = re.compile(r"^\s+0x([0-9a-f]+)\s+__DELAY_IMPORT_DESCRIPTOR_\S+$", re.M)
TABLE_END = re.compile(r"^\s+0x([0-9a-f]+)\s+qrv_delay_import_end$", re.M)
IMAGE_BASE = re.compile(r"^\s+0x([0-9a-f]+)\s+__image_base__ = ", re.M)
DESCRIPTOR_SIZE = 32
DELAY_IMPORT = 13


def file_offset(data, pe, rva):
    """Where RVA lies in the file, and how many bytes of its section's raw
    data follow it there; None outside every section's raw data."""
    sections, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
    table = pe + 24 + optional_size
    for i in range(sections):
        _, address, raw_size, raw_offset = struct.unpack_from("<IIII", data, table + 40 * i + 8)
        if address <= rva < address + raw_size:
            return raw_offset + rva - address, address + raw_size - rva
    return None


def mark(data, text):
    """Patches DATA (the exe's bytes) after TEXT (its map); returns an
    error message, or None."""
    addresses = sorted(int(a, 16) for a in DESCRIPTOR.findall(text))
    if not addresses:
        return "no delay-load descriptors"
    ends = TABLE_END.findall(text)
    if len(ends) != 1:
        return "no end of the delay-load table (qrv_delay_import_end) in the map"
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    optional = pe + 24
    image_base = struct.unpack_from("<Q", data, optional + 24)[0]
    bases = IMAGE_BASE.findall(text)
    if bases and int(bases[0], 16) != image_base:
        return "the map is not the one of this exe"
    table = addresses + [int(ends[0], 16)]
    for before, after in zip(table, table[1:]):
        if after - before != DESCRIPTOR_SIZE:
            return "the delay-load descriptors and their end are not one table"
    size = DESCRIPTOR_SIZE * len(table)
    place = file_offset(data, pe, table[0] - image_base)
    if place is None or place[1] < size:
        return "the delay-load table does not lie in one section's data"
    end = place[0] + size - DESCRIPTOR_SIZE
    if any(data[end:end + DESCRIPTOR_SIZE]):
        return "the delay-load table's last descriptor is not all zero"
    count = struct.unpack_from("<I", data, optional + 108)[0]
    if count <= DELAY_IMPORT:
        return "no room for a delay-import directory"
    struct.pack_into("<II", data, optional + 112 + 8 * DELAY_IMPORT,
                     table[0] - image_base, size)
    write_checksum(data)
    return None


def main(argv):
    if len(argv) != 3:
        sys.exit(__doc__.strip())
    exe, map_path = argv[1], argv[2]
    with open(map_path) as f:
        text = f.read()
    with open(exe, "rb") as f:
        data = bytearray(f.read())
    error = mark(data, text)
    if error:
        # An exe left unmarked would look built to the next build.
        os.remove(exe)
        sys.exit(f"{exe}: {error}; removed it")
    with open(exe, "r+b") as f:
        f.write(data)


if __name__ == "__main__":
    main(sys.argv)
