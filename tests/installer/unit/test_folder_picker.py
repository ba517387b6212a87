"""The folder picker: the paths and names it takes, what it lists, what it makes."""

import json
import os
import unittest

import support
from quorvane_backend import product
from quorvane_backend.fs import names
from quorvane_backend.web import folder_picker
from quorvane_backend.web.folder_picker import FolderError


class PathAndNameRulesTest(unittest.TestCase):
    def test_paths_the_picker_accepts(self):
        cases = [
            ("linux", "/home/ann/../bob/./x/", "/home/bob/x"),
            ("linux", "//etc", "/etc"),
            ("linux", "/", "/"),
            ("win32", "C:/Users/Ann/..\\Bob", "C:\\Users\\Bob"),
            ("win32", "d:\\", "d:\\"),
        ]
        for platform, text, expected in cases:
            with self.subTest(text=text):
                self.assertEqual(folder_picker.clean_path(text, platform), expected)

    def test_paths_the_picker_refuses(self):
        cases = [
            ("linux", "relative/dir"), ("linux", ""), ("linux", "   "), ("linux", None),
            ("linux", 42), ("linux", "/tmp/\0x"), ("linux", "/" + "a" * 5000),
            ("win32", "\\\\server\\share\\dir"),   # would make Windows call that machine
            ("win32", "\\\\?\\C:\\x"), ("win32", "\\\\.\\PhysicalDrive0"),
            ("win32", "C:relative"), ("win32", "C:"), ("win32", "\\Users"),
            ("win32", "ab\\cd"), ("win32", "\\\\\\server\\share"),
        ]
        for platform, text in cases:
            with self.subTest(text=text):
                with self.assertRaises(FolderError):
                    folder_picker.clean_path(text, platform)

    def test_new_folder_names(self):
        good = [("linux", "New folder"), ("linux", "a:b"), ("linux", ".config"),
                ("win32", "Programme"), ("win32", "con-fig"), ("win32", "CONSOLE")]
        bad = [("linux", ""), ("linux", " "), ("linux", "."), ("linux", ".."),
               ("linux", "../x"), ("linux", "a/b"), ("linux", "a\\b"), ("linux", "/abs"),
               ("linux", "tab\there"), ("linux", "nl\n"), ("linux", " lead"),
               ("linux", "unit\x1fsep"), ("linux", "del\x7f"),
               ("linux", "trail "), ("linux", "x" * 256), ("linux", None), ("linux", ["a"]),
               ("win32", "a:b"), ("win32", "a*"), ("win32", "what?"), ("win32", "dot."),
               ("win32", "CON"), ("win32", "nul.txt"), ("win32", "Com1"), ("win32", "LPT9.log")]
        for platform, name in good:
            with self.subTest(name=name):
                self.assertIsNone(names.name_problem(name, platform))
        for platform, name in bad:
            with self.subTest(name=name):
                self.assertIsNotNone(names.name_problem(name, platform))

    def test_starting_places(self):
        posix = folder_picker.roots("linux", home="/home/ann")
        self.assertEqual([f["path"] for f in posix["folders"]], ["/home/ann", "/"])
        windows = folder_picker.roots("win32", home="C:\\Users\\Ann", drives=["D:\\", "C:\\"])
        self.assertEqual([f["path"] for f in windows["folders"]],
                         ["C:\\Users\\Ann", "C:\\", "D:\\"])
        self.assertIsNone(windows["target"], "a list of places is no install target")


class ListingTest(unittest.TestCase):
    def setUp(self):
        self.root = support.scratch(self)

    def test_lists_visible_folders_only_in_order(self):
        for name in ["beta", "Alpha", ".hidden", "gamma"]:
            (self.root / name).mkdir()
        (self.root / "file.txt").write_text("x")
        os.symlink(self.root / "gamma", self.root / "link-to-gamma")
        data = folder_picker.listing(str(self.root))
        self.assertEqual([f["name"] for f in data["folders"]],
                         ["Alpha", "beta", "gamma", "link-to-gamma"])
        self.assertEqual(data["folders"][0]["path"], str(self.root / "Alpha"))
        self.assertEqual(data["parent"], str(self.root.parent))
        self.assertEqual(folder_picker.listing("/")["parent"], None)

    def test_where_choosing_a_folder_installs(self):
        empty = self.root / "empty"
        empty.mkdir()
        earlier = self.root / "earlier"
        earlier.mkdir()
        (earlier / product.MARKER_FILE).write_text(
            json.dumps({"product": product.PRODUCT_ID, "files": []}))
        other = self.root / "other"
        other.mkdir()
        (other / "notes.txt").write_text("mine")
        for folder, target in [(empty, empty), (earlier, earlier),
                               (other, other / product.NAME)]:
            with self.subTest(folder=folder.name):
                self.assertEqual(folder_picker.listing(str(folder))["target"], str(target))

    def test_nearest_opens_the_closest_existing_folder(self):
        (self.root / "a").mkdir()
        missing = self.root / "a" / "not" / "yet"
        self.assertEqual(folder_picker.listing(str(missing), nearest=True)["path"],
                         str(self.root / "a"))
        with self.assertRaisesRegex(FolderError, "does not exist"):
            folder_picker.listing(str(missing))
        (self.root / "f").write_text("x")
        with self.assertRaisesRegex(FolderError, "not a folder"):
            folder_picker.listing(str(self.root / "f"))

    def test_new_folder_is_made_only_inside_the_folder_shown(self):
        parent = self.root / "parent"
        parent.mkdir()
        made = folder_picker.create(str(parent), "New folder")
        self.assertEqual(made, str(parent / "New folder"))
        self.assertTrue(os.path.isdir(made))
        before = support.paths(self.root)
        for name in ["..", "../escaped", "a/b", "/abs", "", "New folder"]:
            with self.subTest(name=name):
                with self.assertRaises(FolderError):
                    folder_picker.create(str(parent), name)
                self.assertEqual(support.paths(self.root), before)
        with self.assertRaisesRegex(FolderError, "does not exist"):
            folder_picker.create(str(self.root / "missing"), "x")
        self.assertFalse((self.root / "missing").exists())


if __name__ == "__main__":
    unittest.main()
