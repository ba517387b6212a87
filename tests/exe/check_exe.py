#!/usr/bin/env python3
"""Checks the built launcher exe itself: a 64-bit GUI program that imports
only system DLLs, is at most 160 KiB, loads user32, shell32 and ole32 only when first called
(delay-loaded, so none of what they bring loads at start), and carries one
application icon (256, 128, 64, 48, 32 and 16 pixels, 32 bits per pixel,
each a DIB or a PNG) and no other resource.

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
SYSTEM_DLLS = {"kernel32.dll", "user32.dll", "shell32.dll", "ole32.dll",
               "msvcrt.dll"}
DELAY_LOADED = {"user32.dll", "shell32.dll", "ole32.dll"}
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
PNG_RGBA = 6
DELAY_ATTRIBUTE_RVA = 1
MOST_BYTES = 160 * 1024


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
        self.image_base = struct.unpack_from("<Q", data, optional + 24)[0]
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
        return list(self.imports())

    def imports(self):
        """{DLL name: [function names]} of the load-time import table."""
        rva, _ = self.directories[1]
        table, at = {}, self.offset(rva)
        while True:
            descriptor = struct.unpack_from("<IIIII", self.data, at)
            if not any(descriptor):
                return table
            functions, lookup = [], self.offset(descriptor[0] or descriptor[4])
            while True:
                entry = struct.unpack_from("<Q", self.data, lookup)[0]
                if entry == 0:
                    break
                if not entry >> 63:  # by name, not by ordinal
                    functions.append(self.c_string((entry & 0x7FFFFFFF) + 2))
                lookup += 8
            table[self.c_string(descriptor[3])] = functions
            at += 20

    def delay_imported_dlls(self):
        if len(self.directories) <= 13 or self.directories[13][0] == 0:
            return []
        rva, size = self.directories[13]
        names, at = [], self.offset(rva)
        for _ in range(size // 32):
            descriptor = struct.unpack_from("<IIIIIIII", self.data, at)
            if not any(descriptor):
                break
            attributes, name = descriptor[0], descriptor[1]
            # Old-style descriptors hold addresses, not RVAs.
            if not attributes & DELAY_ATTRIBUTE_RVA:
                name -= self.image_base
            names.append(self.c_string(name))
            at += 32
        return names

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


def image_format(image):
    """(width, height, bits per pixel) of one icon frame. A DIB counts its
    mask rows in its height; a PNG must be 8-bit RGBA to count as 32 bits."""
    if image.startswith(PNG_SIGNATURE):
        if image[12:16] != b"IHDR":
            return None
        width, height, depth, colour = struct.unpack_from(">IIBB", image, 16)
        return (width, height, 32 if (depth, colour) == (8, PNG_RGBA) else depth)
    width, height, _, bits = struct.unpack_from("<iiHH", image, 4)
    return (width, height // 2, bits)


class BuiltLauncher(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(EXE, "rb") as f:
            cls.pe = Pe(f.read())

    def test_is_a_64_bit_gui_program(self):
        self.assertEqual(self.pe.machine, IMAGE_FILE_MACHINE_AMD64)
        self.assertEqual(self.pe.magic, PE32_PLUS)
        self.assertEqual(self.pe.subsystem, SUBSYSTEM_WINDOWS_GUI)

    def test_is_small(self):
        self.assertLessEqual(len(self.pe.data), MOST_BYTES)

    def test_imports_only_system_dlls(self):
        dlls = {name.lower() for name in self.pe.imported_dlls()}
        self.assertLessEqual(dlls, SYSTEM_DLLS)
        self.assertIn("kernel32.dll", dlls)

    def test_can_limit_the_dll_search(self):
        kernel32 = {name.lower(): functions for name, functions in self.pe.imports().items()}
        self.assertIn("SetDefaultDllDirectories", kernel32["kernel32.dll"])

    def test_delay_loads_the_dialog_shell_and_com_dlls(self):
        delayed = [name.lower() for name in self.pe.delay_imported_dlls()]
        self.assertEqual(sorted(delayed), sorted(DELAY_LOADED))
        dlls = {name.lower() for name in self.pe.imported_dlls()}
        self.assertEqual(dlls & DELAY_LOADED, set(), "also imported at load time")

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
            side = width or 256
            self.assertEqual(width, height)
            self.assertEqual(image_format(image), (side, side, 32), f"{side}-pixel frame")
            sizes.append(side)
        self.assertEqual(sorted(sizes, reverse=True), [256, 128, 64, 48, 32, 16])


if __name__ == "__main__":
    EXE = sys.argv.pop(1)
    unittest.main(verbosity=2)
