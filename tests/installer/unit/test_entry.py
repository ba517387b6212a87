"""The Apps & features entry: its values and their quoting, the size, the
entry as a .reg file, the per-user record read back, and the registry's
answers reaching the caller."""

import json
import tempfile
import time
import unittest
from pathlib import Path

import support
from fake_winreg import FakeWinreg
from quorvane_backend import product
from quorvane_backend.system import entry
from support import ENTRY_KEY


class EntryValuesTest(unittest.TestCase):
    def test_values_types_and_quoting(self):
        dest = r"C:\Users\Ann O'Neil\AppData\Local\Programs\Quorvane"
        found = entry.values(dest, 1537, today=time.strptime("2026-03-04", "%Y-%m-%d"))
        self.assertEqual(found, {
            "DisplayName": ("REG_SZ", "Quorvane"),
            "DisplayVersion": ("REG_SZ", "1.0.0"),
            "Publisher": ("REG_SZ", "The Quorvane team"),
            "DisplayIcon": ("REG_SZ", '"%s\\bin\\quorvane.exe",0' % dest),
            "InstallLocation": ("REG_SZ", dest),
            "InstallDate": ("REG_SZ", "20260304"),
            "EstimatedSize": ("REG_DWORD", 1537),
            "NoModify": ("REG_DWORD", 1),
            "NoRepair": ("REG_DWORD", 1),
            "URLInfoAbout": ("REG_SZ", "https://quorvane.example/"),
        })
        self.assertNotIn("UninstallString", found)
        self.assertEqual(entry.values(dest, 2 ** 40)["EstimatedSize"], ("REG_DWORD", 2 ** 32 - 1))

    def test_estimated_size_is_rounded_up_to_kib(self):
        with tempfile.TemporaryDirectory() as tmp:
            support.write_tree(Path(tmp), {"a": b"x" * 1024, "b/c": b"y"})
            self.assertEqual(entry.estimated_size(tmp), 2)

    def test_reg_file_escapes_as_reg_import_reads_it(self):
        data = entry.reg_file(ENTRY_KEY, {"InstallLocation": ("REG_SZ", r'C:\a "b"\c'),
                                    "EstimatedSize": ("REG_DWORD", 0x1F)})
        self.assertEqual(data[:2], b"\xff\xfe")
        self.assertEqual(data.decode("utf-16-le")[1:].split("\r\n"), [
            "Windows Registry Editor Version 5.00", "",
            "[HKEY_CURRENT_USER\\%s]" % ENTRY_KEY,
            '"InstallLocation"="C:\\\\a \\"b\\"\\\\c"',
            '"EstimatedSize"=dword:0000001f', "", ""])
        with self.assertRaises(ValueError):
            entry.reg_file(ENTRY_KEY, {"X": ("REG_SZ", "two\nlines")})


class RecordTest(unittest.TestCase):
    def test_only_a_record_of_ours_with_an_absolute_location_is_read(self):
        ours = entry.record_bytes("/home/u/Programs/Quorvane", {}, [])
        self.assertEqual(entry.parse_record(ours),
                         {"location": "/home/u/Programs/Quorvane", "version": product.VERSION})

        def record(**changes):
            fields = dict(json.loads(ours), **changes)
            return json.dumps({k: v for k, v in fields.items() if v is not None}).encode()
        for name, data in [("another product's", record(product="Other.App")),
                           ("no product", record(product=None)),
                           ("a relative location", record(location="Programs/Quorvane")),
                           ("no location", record(location=None)),
                           ("not an object", b'["Quorvane"]'),
                           ("not JSON", b"{"),
                           ("not text", b"\xff\xfe{")]:
            with self.subTest(name):
                self.assertIsNone(entry.parse_record(data))


class RegistryTest(unittest.TestCase):
    def setUp(self):
        self.winreg = FakeWinreg()
        self.registry = entry.Registry(self.winreg)

    def test_write_read_replace_and_delete(self):
        self.assertIsNone(self.registry.read(ENTRY_KEY))
        self.registry.write(ENTRY_KEY, {"DisplayName": ("REG_SZ", "Q"), "Old": ("REG_SZ", "x")})
        self.registry.write(ENTRY_KEY.upper(), {"DisplayName": ("REG_SZ", "Q2"),
                                          "NoModify": ("REG_DWORD", 1)})
        # Key names ignore case: the second write replaced the first's values.
        self.assertEqual(self.winreg.values_of(ENTRY_KEY),
                         {"DisplayName": (1, "Q2"), "NoModify": (4, 1)})
        self.assertEqual(self.registry.read(ENTRY_KEY),
                         {"DisplayName": ("REG_SZ", "Q2"), "NoModify": ("REG_DWORD", 1)})
        self.registry.delete(ENTRY_KEY)
        self.registry.delete(ENTRY_KEY)  # already gone: nothing to do
        self.assertIsNone(self.registry.read(ENTRY_KEY))

    def test_wrong_types_and_failures_reach_the_caller(self):
        for found, error in (({"EstimatedSize": ("REG_DWORD", "12")}, ValueError),
                             ({"EstimatedSize": ("REG_DWORD", 2 ** 32)}, OverflowError),
                             ({"DisplayName": ("REG_SZ", 5)}, ValueError)):
            with self.subTest(found=found), self.assertRaises(error):
                self.registry.write(ENTRY_KEY, found)


if __name__ == "__main__":
    unittest.main()
