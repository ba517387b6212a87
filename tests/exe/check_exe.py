#!/usr/bin/env python3
"""Checks the built launcher exe itself: a 64-bit GUI program that imports
only system DLLs, is at most 160 KiB without its signature, loads user32,
shell32 and ole32 only when first called (delay-loaded, so none of what they
bring loads at start, in a table that ends as readers expect), has the
checksum of its bytes in its header, and carries one
application icon (256, 128, 64, 48, 32 and 16 pixels, 32 bits per pixel,
each a DIB or a PNG) and no other resource.

    python3 check_exe.py QuorvaneInstaller.exe
"""
import re
import shutil
import struct
import subprocess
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
        self.checksum_at = optional + 64
        self.directories_at = optional + 112
        self.image_base = struct.unpack_from("<Q", data, optional + 24)[0]
        self.subsystem = struct.unpack_from("<H", data, optional + 68)[0]
        count = struct.unpack_from("<I", data, optional + 108)[0]
        self.directories = [struct.unpack_from("<II", data, self.directories_at + 8 * i)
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

    def delay_descriptors(self):
        """The delay-import descriptors, read as the loader and most tools
        do: from the directory's start to the first all-zero one. Raises
        if none ends the table within the directory's size."""
        if len(self.directories) <= 13 or self.directories[13][0] == 0:
            return []
        rva, size = self.directories[13]
        descriptors, at = [], self.offset(rva)
        for _ in range(size // 32):
            descriptor = struct.unpack_from("<IIIIIIII", self.data, at)
            if not any(descriptor):
                if size != 32 * (len(descriptors) + 1):
                    raise ValueError("the delay-import directory's size is not"
                                     " that of its table up to the all-zero end")
                return descriptors
            descriptors.append(descriptor)
            at += 32
        raise ValueError("no all-zero descriptor ends the delay-import table")

    def delay_imported_dlls(self):
        names = []
        for descriptor in self.delay_descriptors():
            attributes, name = descriptor[0], descriptor[1]
            # Old-style descriptors hold addresses, not RVAs.
            if not attributes & DELAY_ATTRIBUTE_RVA:
                name -= self.image_base
            names.append(self.c_string(name))
        return names

    def image_size(self):
        """The file's bytes less a signature: the certificate table, which
        lies at the file's end (its directory entry holds a file offset)."""
        offset, size = self.directories[4] if len(self.directories) > 4 else (0, 0)
        return offset if size else len(self.data)

    def stored_checksum(self):
        return struct.unpack_from("<I", self.data, self.checksum_at)[0]

    def computed_checksum(self):
        """The PE image checksum, summed a dword at a time: the carries out
        of each 32-bit sum go back in, then the halves fold into 16 bits."""
        data = bytearray(self.data)
        data[self.checksum_at:self.checksum_at + 4] = bytes(4)
        data += bytes(-len(data) % 4)
        total = 0
        for (dword,) in struct.iter_unpack("<I", data):
            total += dword
            total = (total & 0xFFFFFFFF) + (total >> 32)
        total = (total & 0xFFFF) + (total >> 16)
        total = (total + (total >> 16)) & 0xFFFF
        return total + len(self.data)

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
        # A signature adds its certificate table; the limit is the image's.
        self.assertLessEqual(self.pe.image_size(), MOST_BYTES)

    def test_checksum_is_the_one_of_the_file(self):
        self.assertEqual(hex(self.pe.stored_checksum()), hex(self.pe.computed_checksum()))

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

    def test_delay_import_table_ends_within_its_directory(self):
        self.assertEqual(len(self.pe.delay_descriptors()), len(DELAY_LOADED))
        rva, size = self.pe.directories[13]
        end = self.pe.offset(rva) + size - 32
        self.assertEqual(self.pe.data[end:end + 32], bytes(32))

    def test_a_common_reader_sees_the_same_delay_imports(self):
        reader = shutil.which("llvm-readobj") or shutil.which("llvm-readobj-14")
        self.assertIsNotNone(reader, "llvm-readobj missing: install llvm-14")
        listing = subprocess.run([reader, "--coff-imports", EXE], capture_output=True,
                                 text=True, check=True).stdout
        delayed = re.findall(r"^DelayImport \{\n\s+Name: (\S+)$", listing, re.M)
        self.assertEqual(sorted(name.lower() for name in delayed), sorted(DELAY_LOADED))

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


class ReaderCatchesMalformedExes(unittest.TestCase):
    """The checks above on copies of the built exe, each spoilt one way."""

    @classmethod
    def setUpClass(cls):
        with open(EXE, "rb") as f:
            cls.data = f.read()
        cls.directory_at = Pe(cls.data).directories_at + 8 * 13

    def spoilt(self, at, value):
        data = bytearray(self.data)
        struct.pack_into("<I", data, at, value)
        return Pe(bytes(data))

    def flipped(self, at):
        data = bytearray(self.data)
        data[at] ^= 1
        return Pe(bytes(data))

    def test_a_table_without_its_end_is_an_error(self):
        _, size = struct.unpack_from("<II", self.data, self.directory_at)
        for name, size in (("end left out", size - 32), ("past the end", size + 32)):
            with self.subTest(name), self.assertRaises(ValueError):
                self.spoilt(self.directory_at + 4, size).delay_descriptors()
        rva, size = Pe(self.data).directories[13]
        end = Pe(self.data).offset(rva) + size - 32
        with self.subTest("end not zero"), self.assertRaises(ValueError):
            self.spoilt(end + 4, 1).delay_descriptors()

    def test_a_changed_byte_changes_the_checksum(self):
        for at in (0x40, len(self.data) // 2, Pe(self.data).image_size() - 1):
            with self.subTest(at=at):
                changed = self.flipped(at)
                self.assertNotEqual(changed.stored_checksum(), changed.computed_checksum())


if __name__ == "__main__":
    EXE = sys.argv.pop(1)
    unittest.main(verbosity=2)
