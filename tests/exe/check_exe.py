#!/usr/bin/env python3
"""Checks the built launcher exe itself: a 64-bit GUI program that imports
only system DLLs and carries one application icon (256, 128, 64, 48, 32 and
16 pixels, 32 bits per pixel) and no other resource.

    python3 check_exe.py QuorvaneInstaller.exe
"""
import struct
import sys
import unittest

EXE = None

IMAGE_FILE_MACHINE_AMD64 = 0x8664
PE32_PLUS = 0x20B
SUBSYSTEM_WINDOWS_GUI = 2
RT_ICON, RT_GROUP_ICON = 3, 14
SYSTEM_DLLS = {"kernel32.dll", "user32.dll", "shell32.dll", "msvcrt.dll"}


class Pe:
    """Just enough of a PE reader for the checks below."""

    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise ValueError("no MZ header")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        (self.machine, sections, _, _, _, optional_size, _) = struct.unpack_from(
            "<HHIIIHH", data, pe + 4)
        optional = pe + 24
        self.magic = struct.unpack_from("<H", data, optional)[0]
        self.subsystem = struct.unpack_from("<H", data, optional + 68)[0]
        count = struct.unpack_from("<I", data, optional + 108)[0]
        self.directories = [struct.unpack_from("<II", data, optional + 112 + 8 * i)
                            for i in range(count)]
        self.sections = []
        table = optional + optional_size
        for i in range(sections):
            (_, virtual_size, address, raw_size, raw_offset) = struct.unpack_from(
                "<8sIIII", data, table + 40 * i)
            self.sections.append((address, max(virtual_size, raw_size), raw_offset))

    def offset(self, rva):
        for address, size, raw in self.sections:
            if address <= rva < address + size:
                return raw + rva - address
        raise ValueError("address 0x%x lies in no section" % rva)

    def c_string(self, rva):
        start = self.offset(rva)
        return self.data[start:self.data.index(b"\0", start)].decode("ascii")

    def imported_dlls(self):
        rva, _ = self.directories[1]
        names, at = [], self.offset(rva)
        while True:
            descriptor = struct.unpack_from("<IIIII", self.data, at)
            if not any(descriptor):
                return names
            names.append(self.c_string(descriptor[3]))
            at += 20

    def resources(self):
        """{type: {name: [(language, bytes)]}} of the resource tree."""
        rva, _ = self.directories[2]
        if rva == 0:
            return {}
        base = self.offset(rva)

        def entries(at):
            named, numbered = struct.unpack_from("<HH", self.data, base + at + 12)
            for i in range(named + numbered):
                ident, target = struct.unpack_from("<II", self.data, base + at + 16 + 8 * i)
                yield ident, target

        tree = {}
        for kind, types in entries(0):
            for name, names in entries(types & 0x7FFFFFFF):
                for language, leaf in entries(names & 0x7FFFFFFF):
                    data_rva, size = struct.unpack_from("<II", self.data, base + leaf)
                    start = self.offset(data_rva)
                    tree.setdefault(kind, {}).setdefault(name, []).append(
                        (language, self.data[start:start + size]))
        return tree


class BuiltLauncher(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(EXE, "rb") as f:
            cls.pe = Pe(f.read())

    def test_is_a_64_bit_gui_program(self):
        self.assertEqual(self.pe.machine, IMAGE_FILE_MACHINE_AMD64)
        self.assertEqual(self.pe.magic, PE32_PLUS)
        self.assertEqual(self.pe.subsystem, SUBSYSTEM_WINDOWS_GUI)

    def test_imports_only_system_dlls(self):
        dlls = {name.lower() for name in self.pe.imported_dlls()}
        self.assertLessEqual(dlls, SYSTEM_DLLS)
        self.assertLessEqual({"kernel32.dll", "user32.dll", "shell32.dll"}, dlls)

    def test_carries_one_icon_and_nothing_else(self):
        tree = self.pe.resources()
        self.assertEqual(set(tree), {RT_ICON, RT_GROUP_ICON})
        groups = tree[RT_GROUP_ICON]
        self.assertEqual(len(groups), 1, "one application icon")
        (_, group), = next(iter(groups.values()))
        reserved, kind, count = struct.unpack_from("<HHH", group, 0)
        self.assertEqual((reserved, kind), (0, 1))
        images = tree[RT_ICON]
        self.assertEqual(len(images), count, "no icon image outside the group")
        sizes = []
        for i in range(count):
            (width, height, _, _, _, bits, _, ident) = struct.unpack_from(
                "<BBBBHHIH", group, 6 + 14 * i)
            self.assertEqual(bits, 32)
            self.assertIn(ident, images)
            (_, image), = images[ident]
            header_width, header_height, _, header_bits = struct.unpack_from(
                "<iiHH", image, 4)
            side = width or 256
            self.assertEqual((header_width, header_height, header_bits),
                             (side, 2 * side, 32))
            self.assertEqual(width, height)
            sizes.append(side)
        self.assertEqual(sorted(sizes, reverse=True), [256, 128, 64, 48, 32, 16])


if __name__ == "__main__":
    EXE = sys.argv.pop(1)
    unittest.main(verbosity=2)
