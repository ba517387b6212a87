"""The folder picker's API: what it lists, what it makes, and what it refuses."""

import json
import os
import tempfile
import time
import unittest
from pathlib import Path

import support
from quorvane_backend import product
from quorvane_backend.fs import names
from quorvane_backend.web import folder_picker
from quorvane_backend.web.folder_picker import FolderError


def tree(root):
    return sorted(p.relative_to(root).as_posix() for p in Path(root).rglob("*"))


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
        before = tree(self.root)
        for name in ["..", "../escaped", "a/b", "/abs", "", "New folder"]:
            with self.subTest(name=name):
                with self.assertRaises(FolderError):
                    folder_picker.create(str(parent), name)
                self.assertEqual(tree(self.root), before)
        with self.assertRaisesRegex(FolderError, "does not exist"):
            folder_picker.create(str(self.root / "missing"), "x")
        self.assertFalse((self.root / "missing").exists())


class FolderApiTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.root = Path(cls.tmp.name)
        cls.b = support.Backend(home=cls.root)
        cls.b.wait_ready()

    @classmethod
    def tearDownClass(cls):
        cls.b.stop()
        cls.tmp.cleanup()

    def test_lists_and_creates_for_the_page(self):
        status, places = self.b.api("POST", "/api/folders", {"path": None})
        self.assertEqual(status, 200)
        self.assertIn(str(self.root), [f["path"] for f in places["folders"]])
        status, data = self.b.api("POST", "/api/folders/new",
                                  {"parent": str(self.root), "name": "made"})
        self.assertEqual(status, 201)
        self.assertEqual((data["path"], data["target"]),
                         (str(self.root / "made"), str(self.root / "made")))
        status, data = self.b.api("POST", "/api/folders", {"path": str(self.root)})
        self.assertIn("made", [f["name"] for f in data["folders"]])
        for body in [{"parent": str(self.root), "name": "../out"},
                     {"parent": str(self.root), "name": {"x": 1}},
                     {"parent": "relative", "name": "x"}]:
            with self.subTest(body=body):
                status, data = self.b.api("POST", "/api/folders/new", body)
                self.assertEqual(status, 400)
                self.assertIn("error", data)
        self.assertEqual(tree(self.root), ["made"])

    def test_guarded_like_every_other_change(self):
        port = self.b.port
        target = {"parent": str(self.root), "name": "by-stranger"}
        for headers in [{},                                          # no secret
                        {"X-Quorvane-Token": self.b.token},           # no Origin
                        {"X-Quorvane-Token": self.b.token, "Origin": "http://evil.example"},
                        {"X-Quorvane-Token": self.b.token, "Origin": "http://127.0.0.1:%d" % port,
                         "Sec-Fetch-Site": "cross-site"}]:
            for path, body in [("/api/folders/new", target),
                               ("/api/folders", {"path": str(self.root)})]:
                with self.subTest(path=path, headers=headers):
                    status, data = self.b.request("POST", path, headers, body)
                    self.assertEqual(status, 403)
                    self.assertNotIn(str(self.root).encode(), data)
        self.assertFalse((self.root / "by-stranger").exists())

    def test_favicon_without_a_refusal_in_the_log(self):
        status, body = self.b.request("GET", "/favicon.ico")
        self.assertEqual((status, body), (204, b""))
        status, icon = self.b.request("GET", "/favicon.ico?token=" + self.b.token)
        self.assertEqual(status, 200)
        self.assertEqual(icon[:4], b"\0\0\1\0", "an .ico file")
        status, _ = self.b.request("GET", "/favicon.ico", host="evil.example:%d" % self.b.port)
        self.assertEqual(status, 403)
        # Only the request for another host was worth a line.
        self.b.wait_output("wrong Host")
        self.assertEqual(self.b.output().count("/favicon.ico"), 1, self.b.output())


if __name__ == "__main__":
    unittest.main()
