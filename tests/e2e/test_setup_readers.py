"""What the backend's setup steps write for Windows, checked by Windows'
own readers under Wine: the Start-menu link through the shell's link object
and ShellExecuteW, the Apps & features entry imported by `reg import` and
listed as Settings lists it."""
import os
import shutil
import sys
import tempfile
import unittest

from harness import records, session
from harness.wine_prefix import run_program, unix_path
from wait_bounds import EVENT

INSTALLER = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "installer")
if INSTALLER not in sys.path:
    sys.path.insert(0, INSTALLER)

from quorvane_backend import product  # noqa: E402
from quorvane_backend.system import entry, setup_steps, shortcuts  # noqa: E402

KEY = entry.key_path()
RUN_TIMEOUT = EVENT


def z(path):
    """A Linux path as Wine's programs reach it: through drive Z."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class RegFile:
    """A registry that keeps what the steps write, for a .reg file."""

    def __init__(self):
        self.keys = {}

    def read(self, path):
        found = self.keys.get(path)
        return dict(found) if found is not None else None

    def write(self, path, found):
        self.keys[path] = dict(found)

    def delete(self, path):
        self.keys.pop(path, None)


class SetupReadersTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.session = session.current()
        prefix = cls.session.prefix
        local = cls.session.local_app_data
        cls.profile = local.rsplit("\\", 2)[0]  # C:\users\<name>
        cls.dest = local + "\\Programs\\Quorvane Test"
        cls.environ = {"APPDATA": unix_path(prefix, cls.profile + "\\AppData\\Roaming"),
                       "LOCALAPPDATA": unix_path(prefix, local),
                       "USERPROFILE": unix_path(prefix, cls.profile)}
        os.makedirs(os.path.join(cls.environ["USERPROFILE"], "Desktop"), exist_ok=True)
        # The install's files: the main program is a stand-in that records it ran.
        cls.payload = tempfile.mkdtemp(prefix="qrv-payload-")
        program = os.path.join(cls.payload, *product.MAIN_PROGRAM_WINDOWS.split("/"))
        os.makedirs(os.path.dirname(program))
        shutil.copyfile(cls.session.main_program_exe, program)
        shutil.copytree(cls.payload, unix_path(prefix, cls.dest), dirs_exist_ok=True)
        cls.registry = RegFile()
        context = setup_steps.Context(cls.environ, "win32", cls.registry)
        cls.steps = setup_steps.apply(cls.dest, cls.payload, {"desktop": True}, None, context)
        cls.program = cls.dest + "\\" + product.MAIN_PROGRAM_WINDOWS.replace("/", "\\")

    @classmethod
    def tearDownClass(cls):
        cls.steps.undo()
        shutil.rmtree(cls.payload, ignore_errors=True)

    def work(self, name):
        return os.path.join(self.session.artefacts, name)

    def read_link(self, link):
        record = self.work("link-%s.txt" % link.rsplit("\\", 1)[-1])
        status = run_program(self.session.prefix, self.session.shell_link_exe,
                             ["read", link, z(record)],
                             record + ".log", RUN_TIMEOUT)
        self.assertEqual(status, 0)
        return records.read_record(record)

    def start_menu_link(self):
        return (self.profile + "\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\"
                + product.SHORTCUT_NAME + ".lnk")

    def test_the_shell_reads_the_links_the_steps_wrote(self):
        for link in (self.start_menu_link(),
                     self.profile + "\\Desktop\\" + product.SHORTCUT_NAME + ".lnk"):
            with self.subTest(link=link):
                seen = self.read_link(link)
                self.assertEqual(seen["load_hr"], "0", seen)
                self.assertEqual(seen["target"], self.program)
                self.assertEqual(seen["working_dir"], self.program.rsplit("\\", 1)[0])
                self.assertEqual(seen["arguments"], "")
                self.assertEqual((seen["icon"], seen["icon_index"]), (self.program, "0"))
                self.assertEqual(seen["description"], product.SHORTCUT_DESCRIPTION)

    def test_arguments_and_unusual_names_read_back_whole(self):
        folder = self.dest + "\\odd name (x86) & co"
        cases = [(folder + "\\run it.exe", '--open "a b.txt" %TEMP%', folder + "\\icon.ico", 3),
                 # Wine reads the target from the path in the system's code page.
                 (folder + "\\café\\naïve.exe", "", folder + "\\café.exe", 0)]
        for target, arguments, icon, index in cases:
            with self.subTest(target=target):
                path = unix_path(self.session.prefix, folder + "\\odd.lnk")
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "wb") as f:
                    f.write(shortcuts.link_bytes(target, folder, arguments, icon, index,
                                                 "Say \"hi\"", 4096))
                seen = self.read_link(folder + "\\odd.lnk")
                self.assertEqual(
                    (seen["target"], seen["working_dir"], seen["arguments"], seen["icon"],
                     seen["icon_index"], seen["description"]),
                    (target, folder, arguments, icon, str(index), 'Say "hi"'))

    def test_opening_the_link_starts_the_main_program_in_its_folder(self):
        ran = unix_path(self.session.prefix, self.program[:-len(".exe")] + ".ran")
        if os.path.exists(ran):
            os.remove(ran)
        record = self.work("open.txt")
        status = run_program(self.session.prefix, self.session.shell_link_exe,
                             ["open", self.start_menu_link(), z(record)],
                             record + ".log", RUN_TIMEOUT)
        self.assertEqual(status, 0)
        self.assertGreater(int(records.read_record(record)["shell_execute"], 16), 32)
        started = records.wait_for_key(ran, "ran", RUN_TIMEOUT)
        self.assertIsNotNone(started, "the main program did not start")
        self.assertEqual(started["cwd"].rstrip("\\").lower(),
                         self.program.rsplit("\\", 1)[0].lower())

    def test_the_entry_lists_as_settings_reads_it(self):
        reg = self.work("entry.reg")
        with open(reg, "wb") as f:
            f.write(entry.reg_file(KEY, self.registry.read(KEY)))
        status = run_program(self.session.prefix, "reg", ["import", z(reg)], reg + ".log")
        self.assertEqual(status, 0, open(reg + ".log", errors="replace").read())
        record = self.work("entries.txt")
        status = run_program(self.session.prefix, self.session.uninstall_entries_exe,
                             [z(record)], record + ".log")
        self.assertEqual(status, 0)
        seen = records.read_record(record)
        name = product.PRODUCT_ID + "."
        got = {k[len(name):]: v for k, v in seen.items() if k.startswith(name)}
        size = self.registry.read(KEY)["EstimatedSize"][1]
        self.assertGreater(size, 0)
        self.assertEqual(got, {
            "DisplayName": "REG_SZ:" + product.NAME,
            "DisplayVersion": "REG_SZ:" + product.VERSION,
            "Publisher": "REG_SZ:" + product.PUBLISHER,
            "DisplayIcon": 'REG_SZ:"%s",0' % self.program,
            "InstallLocation": "REG_SZ:" + self.dest,
            "InstallDate": "REG_SZ:" + self.registry.read(KEY)["InstallDate"][1],
            "EstimatedSize": "REG_DWORD:%d" % size,
            "NoModify": "REG_DWORD:1",
            "NoRepair": "REG_DWORD:1",
            "URLInfoAbout": "REG_SZ:" + product.ABOUT_URL,
        })
