"""The shortcuts as other programs' own checks read them: the menu file
through Debian's desktop-file-validate, the .lnk through lnkinfo, a parser
written apart from ours (Wine's shell reads it too, in the e2e suite)."""

import ntpath
import os
import re
import subprocess
import unittest
from unittest import mock

import support  # noqa: F401  (puts the installer on the path)
from quorvane_backend import product
from quorvane_backend.system import shortcuts

PAYLOAD = {"bin/quorvane.exe": b"MZ" + b"x" * 2000, "bin/quorvane": b"#!/bin/sh\n",
           "share/quorvane.svg": b"<svg/>"}
TIMEOUT = 30


def run(*command):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          env=dict(os.environ, LC_ALL="C.UTF-8"), timeout=TIMEOUT)


class Case(unittest.TestCase):
    def setUp(self):
        self.tmp = support.scratch(self)
        self.payload = self.tmp / "payload"
        for rel, data in PAYLOAD.items():
            (self.payload / rel).parent.mkdir(parents=True, exist_ok=True)
            (self.payload / rel).write_bytes(data)

    def planned(self, environ, platform, dest):
        folders = shortcuts.Folders(environ, platform)
        return shortcuts.plan(dest, str(self.payload), True, True, folders)


class DesktopFileTest(Case):
    def validate(self, data):
        path = self.tmp / (product.PRODUCT_ID + ".desktop")
        path.write_bytes(data)
        result = run("desktop-file-validate", str(path))
        self.assertEqual((result.returncode, result.stdout.decode()), (0, ""), data.decode())

    def test_the_installed_menu_file_passes(self):
        items = self.planned({"HOME": str(self.tmp / "home")}, "linux", "/opt/Quorvane")
        files = [data for kind, _, data, _ in items if kind in ("start-menu", "desktop")]
        self.assertEqual(len(files), 2)
        for data in files:
            self.validate(data)

    def test_unusual_folders_and_names_pass(self):
        cases = [("/home/zoë/Programme/日本/quorvane", "Quorvane", "Starts it"),
                 ('/opt/a "b" $HOME `x`/100%/run', "Q & co", "Line\none\ttab"),
                 ("/opt/back\\slash/run", "Back\\slash", "")]
        for program, name, comment in cases:
            with self.subTest(program=program):
                self.validate(shortcuts.desktop_entry(program, os.path.dirname(program),
                                                      "quorvane", name, comment))


class LinkTest(Case):
    def read(self, data):
        path = self.tmp / "link.lnk"
        path.write_bytes(data)
        result = run("lnkinfo", str(path))
        self.assertEqual(result.returncode, 0, result.stdout.decode(errors="replace"))
        fields = {}
        for line in result.stdout.decode("utf-8").splitlines():
            found = re.match(r"\t([A-Za-z ]+?)\s*: (.*)$", line)
            if found:
                fields[found.group(1)] = found.group(2)
        return fields

    def test_the_installed_link_reads_back(self):
        dest = "C:\\Users\\Zoë\\AppData\\Local\\Programs\\Quorvane"
        environ = {"APPDATA": str(self.tmp / "Roaming"), "USERPROFILE": str(self.tmp)}
        items = self.planned(environ, "win32", dest)
        self.assertEqual([kind for kind, *_ in items], ["start-menu", "desktop"])
        program = dest + "\\" + product.MAIN_PROGRAM_WINDOWS.replace("/", "\\")
        seen = self.read(items[0][2])
        self.assertEqual(
            (seen["Local path"], seen["Working directory"], seen["Icon location"],
             seen["Icon index"], seen["Description"], seen["File size"]),
            (program, program.rsplit("\\", 1)[0], program, "0",
             product.SHORTCUT_DESCRIPTION, "2002 bytes"))

    def test_unusual_paths_and_arguments_read_back_whole(self):
        cases = [("C:\\Programme\\Zoë & co (x86)\\日本\\run it.exe",
                  '--open "ä b.txt" %TEMP% 日本', "C:\\Icons\\café.ico", 3, 'Say "hi"'),
                 ("D:\\a\\b.exe", "", "", 0, ""),
                 ("C:\\" + "deep\\" * 40 + "x.exe", "-" * 300, "C:\\x.exe", 1, "long")]
        for target, arguments, icon, index, description in cases:
            with self.subTest(target=target):
                folder = target.rsplit("\\", 1)[0]
                seen = self.read(shortcuts.link_bytes(target, folder, arguments, icon,
                                                      index, description, 4096))
                want = {"Local path": target, "Working directory": folder,
                        "File size": "4096 bytes",
                        "Command line arguments": arguments or None,
                        "Icon location": icon or None,
                        "Icon index": str(index) if icon else "0",
                        "Description": description or None}
                self.assertEqual({k: seen.get(k) for k in want}, want)


class FoldersTest(unittest.TestCase):
    def test_the_shells_known_folders_win_over_the_environment(self):
        env = {"APPDATA": r"C:\U\AppData\Roaming", "USERPROFILE": r"C:\U"}
        programs = r"C:\U\AppData\Roaming\Microsoft\Windows\Start Menu\Programs"
        moved = {shortcuts.FOLDERID_DESKTOP: r"C:\U\OneDrive\Desktop"}
        both = dict(moved, **{shortcuts.FOLDERID_PROGRAMS: r"D:\Menu\Programs"})
        # what the shell answers, the desktop, the Start menu's programs
        cases = [(None, r"C:\U\Desktop", programs),
                 (moved.get, r"C:\U\OneDrive\Desktop", programs),
                 (both.get, r"C:\U\OneDrive\Desktop", r"D:\Menu\Programs")]
        for known, desktop, start in cases:
            with self.subTest(known=known), mock.patch("os.path", ntpath):
                folders = shortcuts.Folders(env, "win32", known)
                self.assertEqual((folders.desktop(), folders.start_menu_programs()),
                                 (desktop, start))


    def test_a_relative_desktop_folder_from_the_environment_is_not_taken(self):
        for given, desktop in (("/home/ann/Schreibtisch", "/home/ann/Schreibtisch"),
                               ("Schreibtisch", "/home/ann/Desktop"), ("", "/home/ann/Desktop")):
            with self.subTest(given=given):
                folders = shortcuts.Folders({"HOME": "/home/ann", "XDG_DESKTOP_DIR": given},
                                            "linux")
                self.assertEqual(folders.desktop(), desktop)


if __name__ == "__main__":
    unittest.main()
