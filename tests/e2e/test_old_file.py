"""What an update left behind, the launcher's own path with ".old", is
removed at start when it can be; when it cannot, the launcher goes on."""
import os
import stat

from harness import case_folder, host_links, records
from harness.case_base import RECORD_TIMEOUT, LauncherCase, ready_script
from harness.launcher_run import wait_exit
from harness.wine_prefix import run_program

OLD = "QuorvaneInstaller.exe.old"
FILE_ATTRIBUTE_READONLY = 0x1
# Names of the user's own that Windows would take for OLD, and that Wine
# gives back as OLD once it has followed a host link there.
LOOK_ALIKES = {"case": "QuorvaneInstaller.exe.OLD", "dot": OLD + ".", "space": OLD + " "}


class OldFileTest(LauncherCase):
    def test_read_only_old_file_is_removed_before_the_backend_starts(self):
        folder = self.new_case("old-read-only")
        path = case_folder.case_file(folder, OLD)
        with open(path, "wb") as f:
            f.write(b"MZ the previous launcher")
        os.chmod(path, stat.S_IRUSR | stat.S_IRGRP | stat.S_IROTH)
        self.assertTrue(self.attributes(folder, OLD) & FILE_ATTRIBUTE_READONLY,
                        "Wine does not see the file as read-only")
        self.run_ready(folder, "old-read-only", ["attrs " + OLD])
        backend = case_folder.interpreter_record(folder, "py")
        self.assertEqual(backend["attrs_" + OLD], "absent")
        self.assert_exists(path, False)

    def test_old_directory_that_is_not_empty_stays(self):
        folder = self.new_case("old-directory")
        inner = os.path.join(case_folder.case_file(folder, OLD), "kept.txt")
        os.makedirs(os.path.dirname(inner))
        with open(inner, "w") as f:
            f.write("kept")
        self.run_ready(folder, "old-directory", [])
        self.assert_exists(inner, True)

    def test_an_old_entry_that_is_a_host_link_changes_nothing_outside(self):
        for kind in host_links.KINDS:
            with self.subTest(kind):
                folder = self.new_case("old-" + kind)
                outside = case_folder.case_file(folder, "outside")
                host_links.make_outside(outside)
                before = host_links.snapshot(outside)
                host_links.make_link(case_folder.case_file(folder, OLD), kind, outside)
                self.run_ready(folder, "old-" + kind, [])
                self.assertEqual(host_links.snapshot(outside), before)

    def test_an_old_link_to_a_look_alike_leaves_the_users_file(self):
        for twin, name in LOOK_ALIKES.items():
            with self.subTest(twin):
                folder = self.new_case("old-twin-" + twin)
                users = case_folder.case_file(folder, name)
                with open(users, "w") as f:
                    f.write("the user's\n")
                os.symlink(name, case_folder.case_file(folder, OLD))
                self.run_ready(folder, "old-twin-" + twin, [])
                self.assert_exists(users)
                with open(users) as f:
                    self.assertEqual(f.read(), "the user's\n")

    def test_an_old_file_named_in_another_case_than_the_started_path_goes(self):
        folder = self.new_case("old-other-case")
        path = case_folder.case_file(folder, OLD)
        with open(path, "wb") as f:
            f.write(b"MZ the previous launcher")
        folder.launcher_windows = folder.windows + "\\quorvaneinstaller.EXE"
        self.run_ready(folder, "old-other-case", [])
        self.assert_exists(path, False)

    def run_ready(self, folder, name, before):
        self.add_interpreter(folder, "py", ready_script(before=before))
        browser_record = self.install_browser()
        run = self.start(folder, name)
        shown = records.wait_for_key(browser_record, "profile_written", RECORD_TIMEOUT)
        case_folder.touch(folder, "go")
        self.assertEqual(wait_exit(run), 0)
        self.assertIsNotNone(shown, "the browser stand-in was not started")

    def attributes(self, folder, name):
        """The file's attributes as a Windows program sees them."""
        probe = self.new_probe_folder()
        self.add_interpreter(probe, "python", ["attrs ..\\" + os.path.basename(folder.path)
                                               + "\\" + name])
        log = os.path.join(self.session.artefacts, "attributes-probe.log")
        self.assertEqual(run_program(self.session.prefix, probe.windows + "\\python.exe",
                                     [], log), 0)
        value = list(case_folder.interpreter_record(probe, "python").items())
        found = [v for k, v in value if k.startswith("attrs_")]
        self.assertNotEqual(found, ["absent"])
        return int(found[0], 16)

    def new_probe_folder(self):
        return case_folder.make_case_folder(self.session.prefix, "attributes-probe",
                                            self.session.launcher_exe)
