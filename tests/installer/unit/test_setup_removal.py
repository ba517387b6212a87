"""What the uninstall removes outside the folder: the entry and the record only
while they name this install's folder, compared as the system compares names."""

import tempfile
import unittest
from pathlib import Path
from unittest import mock

import support  # noqa: F401 (puts the backend on the path)

from quorvane_backend.fs import names
from quorvane_backend.system import entry, setup_removal
from support import ENTRY_KEY, World

SETUP = {"entry": "HKEY_CURRENT_USER\\" + ENTRY_KEY, "shortcuts": []}


class NamesThisFolderTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.tmp = Path(tmp.name)

    def test_the_entry_goes_only_when_it_names_this_folder_by_the_windows_rule(self):
        dest = r"C:\Users\Ann\AppData\Local\Programs\Quorvane"
        cases = [  # (InstallLocation, removed)
            (dest, True),
            (r"c:\users\ann\appdata\local\programs\QUORVANE", True),
            (dest + "\\", True),
            ("C:/Users/Ann/AppData/Local/Programs/Quorvane", True),
            (r"C:\Users\Ann\AppData\Local\Programs\.\Quorvane", True),
            (dest + "2", False),
            (dest + r"\bin", False),
            (r"C:\Users\Ann\AppData\Local\Programs", False),
            (r"D:\Users\Ann\AppData\Local\Programs\Quorvane", False),
            # One character to one, as NTFS's upper-case table: ß is not "ss".
            (r"C:\Users\Ann\AppData\Local\Programs\Maße", False, r"C:\Users\Ann\AppData"
             r"\Local\Programs\MASSE"),
            (r"C:\Users\Ann\AppData\Local\Programs\maße", True, r"C:\Users\Ann\AppData"
             r"\Local\Programs\MAßE"),
            (None, False),
        ]
        for i, (where, removed, *other) in enumerate(cases):
            with self.subTest(where=where), mock.patch.object(names, "FOLDS_CASE", True):
                world = World(self.tmp / str(i), windows=True)
                registry = entry.Registry(world.winreg)
                found = entry.values(where or dest, 2)
                if where is None:
                    del found["InstallLocation"]
                registry.write(ENTRY_KEY, found)
                setup_removal.remove(SETUP, other[0] if other else dest, world.context)
                self.assertEqual(registry.read(ENTRY_KEY) is None, removed)

    def test_the_record_goes_only_when_it_names_this_folder(self):
        dest = "/home/ann/apps/Quorvane"
        cases = [(dest, True), (dest + "/", True), ("/home/ann//apps/./Quorvane", True),
                 # Names differ in case here: another folder.
                 ("/home/ann/apps/quorvane", False),
                 (dest + "2", False), ("/home/ann/apps", False), ("apps/Quorvane", False)]
        for i, (where, removed) in enumerate(cases):
            with self.subTest(where=where):
                world = World(self.tmp / str(i), windows=False)
                world.record.parent.mkdir(parents=True, exist_ok=True)
                world.record.write_bytes(entry.record_bytes(where, entry.values(where, 2), []))
                self.addCleanup(world.record.unlink, missing_ok=True)
                setup_removal.remove(SETUP, dest, world.context)
                self.assertEqual(not world.record.exists(), removed)


if __name__ == "__main__":
    unittest.main()
