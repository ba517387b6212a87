"""Names compared as the disk does: NTFS's case folding on Windows, exact
elsewhere, for our hidden names and the user's files alike."""

import tempfile
import unittest
from pathlib import Path
from unittest import mock

import support
from quorvane_backend.fs import names
from quorvane_backend.ownership import hidden_names, origin
from quorvane_backend.steps import carry_over


class NameComparisonTest(unittest.TestCase):
    def test_windows_compares_as_ntfs_does(self):
        same = [("README.txt", "readme.TXT"), ("Ärger/ü.txt", "äRGER/Ü.TXT"),
                ("ǅ.txt", "ǆ.txt"), ("straße", "STRAßE")]
        apart = [("Maße.txt", "Masse.txt"), ("ﬁle", "FILE"), ("ß", "SS"), ("İ", "i̇")]
        with mock.patch.object(names, "FOLDS_CASE", True):
            for a, b in same:
                with self.subTest(same=(a, b)):
                    self.assertEqual(names.fold(a), names.fold(b))
            for a, b in apart:
                with self.subTest(apart=(a, b)):
                    self.assertNotEqual(names.fold(a), names.fold(b))
        for a, b in same:
            with self.subTest(elsewhere=(a, b)):
                self.assertNotEqual(names.fold(a), names.fold(b))
        # Our hidden names beside a destination follow the same rule.
        hidden = [(".QUORVANE.STAGING-0123ABCD", "Quorvane", True),
                  (".Maße.old-0123abcd", "Masse", False), (".Masse.old-0123abcd", "MASSE", True)]
        for name, dest, on_windows in hidden:
            with self.subTest(name=name):
                with mock.patch.object(names, "FOLDS_CASE", True):
                    self.assertEqual(hidden_names.parse(name, dest) is not None, on_windows)
                self.assertIsNone(hidden_names.parse(name, dest))

    def test_a_name_ntfs_keeps_apart_is_the_users(self):
        with tempfile.TemporaryDirectory() as tmp:
            old, dest = Path(tmp, ".new.old-0123abcd"), Path(tmp, "new")
            support.earlier_install(old, {"Masse.txt": b"ours", "Docs/guide.txt": b"ours"},
                            {"Maße.txt": b"the user's", "docs/mine.txt": b"the user's"})
            origin.write(old, "0123abcd", 1)
            support.write_tree(dest, {"README.txt": b"v2"})
            with mock.patch.object(names, "FOLDS_CASE", True):
                carry = carry_over.CarryOver(old, dest)
                self.assertTrue(carry.run())
            # "docs" is "Docs" to NTFS: a folder shared with us, so only the user's file came.
            self.assertEqual(support.contents(dest), {"README.txt": b"v2", "Maße.txt": b"the user's",
                                              "docs/mine.txt": b"the user's"})


if __name__ == "__main__":
    unittest.main()
