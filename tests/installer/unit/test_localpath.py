"""On Windows only folders on a drive letter: the install and the picker refuse
shares and device paths alike, in the same words."""

import sys
import unittest
from unittest import mock

import support  # noqa: F401 (puts the backend on the path)
from quorvane_backend.fs import localpath
from quorvane_backend.install import install
from quorvane_backend.web import folder_picker


class SharePathTest(unittest.TestCase):
    def test_install_and_picker_refuse_shares_and_device_paths_alike(self):
        for text in [r"\\server\share\Quorvane", r"\\?\C:\Quorvane", r"\\.\C:\Quorvane",
                     "//server/share/Quorvane", r"C:relative", r"\Quorvane"]:
            with self.subTest(text=text):
                with self.assertRaises(folder_picker.FolderError) as picker:
                    folder_picker.clean_path(text, "win32")
                with mock.patch.object(sys, "platform", "win32"), \
                        self.assertRaises(install.InstallError) as installing:
                    install.check_destination(text)
                self.assertEqual(str(installing.exception), localpath.ONLY_DRIVES)
                self.assertEqual(str(picker.exception), localpath.ONLY_DRIVES)
        self.assertIsNone(localpath.problem(r"C:\Users\ana\Quorvane", "win32"))
        self.assertIsNone(localpath.problem(r"\\server\share", "linux"))


if __name__ == "__main__":
    unittest.main()
