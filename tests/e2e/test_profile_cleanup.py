"""The profile after the run: removed even when the browser holds a file of
it for a while after the backend ends, given up on within the bound when it
holds on longer, and profiles that earlier launchers left swept away."""
import os
import shutil
import tempfile
import time

from harness import case_folder, host_links, records
from harness.case_base import RECORD_TIMEOUT, WAIT_FOR_GO, LauncherCase, ready_script
from harness.launcher_run import wait_exit
from harness.wine_prefix import start_program, temp_folder, windows_path
from wait_bounds import bound

# The first removal comes 400 ms after the backend ends; the later ones
# fit in 5 s more. Wine adds its own start and end to what the case sees.
REMOVAL_BOUND = 0.4 + 5.0
WINE_SLACK = bound(2.5)
# No Wine process gets an id this high within a test run.
DEAD_PID = 400000000
# Far past MAX_PATH, where Wine gives no final path, and seconds, not
# minutes: Wine resolves each long path anew, so the time grows with the cube
# of the depth. Wine gives every thread 1 MiB of stack at least, whatever
# the exe asks for: the walk made recursive (tr-walk-recursive in
# tools/mutants.json) fits there even on the deepest tree Wine reaches, so
# the native tests, on a smaller stack, prove that the walk keeps it flat.
DEEP_LEVELS = 600
LEFTOVERS, LEFTOVER_FILES = 10, 1500
# What ten leftovers may add to the window's time at most: they took
# about 3 s while the sweep came first.
LEFTOVER_SLACK = bound(0.75)
DEEP_EXIT_TIMEOUT = bound(120)
# Ten leftovers go in about 10 s while the backend runs (15 cores).
SWEEP_TIMEOUT = bound(300)
# A dead launcher's profile of this many files took 28 to 38 s to sweep,
# all of it after the backend's end while the sweep held the exit.
HUGE_FILES = 100000
HUGE_EXIT_BOUND = 0.4 + 2 * WINE_SLACK
# Host names Windows forbids, which Wine shows under names of its own.
MAPPED_FOLDERS = ("q?", "st*r")
MAPPED_FILES = ("pi|pe", "lt<gt>", 'quo"te', "back\\slash", "...")


def wait_until_gone(paths, timeout):
    """True once none of `paths` is there, False when `timeout` s pass."""
    deadline = time.monotonic() + timeout
    while any(os.path.lexists(p) for p in paths):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.1)
    return True


class ProfileCleanupTest(LauncherCase):
    def run_with_held_profile(self, name, hold_ms):
        """Runs until the launcher exits; (the browser's record, the
        backend's, seconds from the backend's end to the launcher's exit,
        the profile's path)."""
        folder = self.new_case(name)
        self.add_interpreter(folder, "py", ready_script())
        browser_record = self.install_browser(hold_ms=hold_ms)
        run = self.start(folder, name)
        seen = records.wait_for_key(browser_record, "backend_pid", RECORD_TIMEOUT)
        self.assertIsNotNone(seen, "the browser stand-in did not take its lock")
        self.assertEqual(seen["lock_held"], "1")
        case_folder.touch(folder, "go")
        ended = time.monotonic()
        code = wait_exit(run)
        took = time.monotonic() - ended
        self.assertEqual(code, 0)
        backend = case_folder.interpreter_record(folder, "py")
        self.assertEqual(seen["backend_pid"], backend["pid"])
        profile = self.unix(self.profile_directory(seen["temp"], backend["parent_pid"]))
        return records.read_record(browser_record), backend, took, profile

    def test_a_profile_held_for_2_s_is_gone_when_the_launcher_exits(self):
        shown, backend, took, profile = self.run_with_held_profile("held-2s", 2000)
        # Checked at once: the launcher itself removed it before exiting.
        self.assert_exists(profile, False)
        held = records.seconds_between(backend, "exit_time", shown, "lock_released_time")
        self.assertGreater(held, 1.9, "the browser let go too early to show anything")
        self.assertGreater(took, held)
        self.assertLess(took, REMOVAL_BOUND + WINE_SLACK)

    def test_a_profile_held_longer_is_left_within_the_bound(self):
        shown, _, took, profile = self.run_with_held_profile("held-long", 12000)
        try:
            self.assertGreater(took, REMOVAL_BOUND - 0.5, "it gave up too soon")
            self.assertLess(took, REMOVAL_BOUND + WINE_SLACK)
            # Only the held file and its folder stay.
            self.assertEqual(os.listdir(profile), ["lockfile"])
            self.assertNotIn("lock_released_time", shown)
        finally:
            shutil.rmtree(profile, ignore_errors=True)

    def test_profiles_of_launchers_that_are_gone_are_swept(self):
        keeper, keeper_process, keeper_record = self.start_keeper()
        keeper_pid = int(keeper_record["pid"])
        temp = self.unix(keeper_record["temp"])
        stale = os.path.join(temp, f"qrv-installer-ui-{DEAD_PID}")
        kept = {
            "live": os.path.join(temp, f"qrv-installer-ui-{keeper_pid}"),
            "not a number": os.path.join(temp, "qrv-installer-ui-12x"),
            "no number": os.path.join(temp, "qrv-installer-ui-"),
            "other prefix": os.path.join(temp, f"qrv-other-{DEAD_PID}"),
        }
        stale_file = os.path.join(temp, f"qrv-installer-ui-{DEAD_PID + 4}")
        try:
            self.make_profile_like(stale)
            for path in kept.values():
                self.make_profile_like(path)
            with open(stale_file, "w") as f:
                f.write("a file, not a profile\n")

            folder = self.new_case("sweep")
            self.add_interpreter(folder, "py", ready_script())
            browser_record = self.install_browser()
            run = self.start(folder, "sweep")
            shown = records.wait_for_key(browser_record, "profile_written", RECORD_TIMEOUT)
            self.assertIsNotNone(shown, "the browser stand-in was not started")
            self.assertEqual(shown["temp"], keeper_record["temp"])
            case_folder.touch(folder, "go")
            self.assertEqual(wait_exit(run), 0)

            self.assert_exists(stale, False)
            for name, path in kept.items():
                with self.subTest(name):
                    self.assert_exists(os.path.join(path, "Default", "Preferences"))
            self.assert_exists(stale_file)
        finally:
            case_folder.touch(keeper, "go")
            keeper_process.wait(timeout=RECORD_TIMEOUT)
            for path in (stale, *kept.values()):
                shutil.rmtree(path, ignore_errors=True)
            if os.path.exists(stale_file):
                os.remove(stale_file)

    def test_links_in_leftover_and_own_profiles_change_nothing_outside(self):
        """Host links of each kind, into drive C and into the host's own
        folders, in a leftover profile and in the launcher's own."""
        folder = self.new_case("links")
        outside_c = case_folder.case_file(folder, "outside")
        outside_z = tempfile.mkdtemp(prefix="outside-", dir=self.session.artefacts)
        stale = os.path.join(temp_folder(self.session.prefix), f"qrv-installer-ui-{DEAD_PID + 12}")
        own = None
        try:
            for outside in (outside_c, outside_z):
                host_links.make_outside(outside)
            before = {o: host_links.snapshot(o) for o in (outside_c, outside_z)}
            self.make_profile_like(stale)
            host_links.make_links(stale, outside_c, "c-")
            host_links.make_links(os.path.join(stale, "Default"), outside_z, "z-")

            self.add_interpreter(folder, "py", ready_script())
            browser_record = self.install_browser()
            run = self.start(folder, "links")
            shown = records.wait_for_key(browser_record, "profile_written", RECORD_TIMEOUT)
            self.assertIsNotNone(shown, "the browser stand-in was not started")
            backend = case_folder.interpreter_record(folder, "py")
            own = self.unix(self.profile_directory(shown["temp"], backend["parent_pid"]))
            host_links.make_links(own, outside_c, "c-")
            host_links.make_links(os.path.join(own, "Default"), outside_z, "z-")
            case_folder.touch(folder, "go")
            self.assertEqual(wait_exit(run), 0)

            for outside, seen in before.items():
                with self.subTest(outside):
                    self.assertEqual(host_links.snapshot(outside), seen)
            # Everything else of both went.
            for profile in (stale, own):
                self.assert_exists(os.path.join(profile, "Default", "Preferences"), False)
            self.assert_exists(os.path.join(stale, "Local State"), False)
        finally:
            for path in (stale, own, outside_z):
                if path:
                    host_links.remove_all(path)

    def test_a_profile_replaced_by_a_link_to_a_look_alike_leaves_the_users_folder(self):
        """The user's folder is named as Windows would take the profile's
        name; Wine gives it back under the profile's name once it has
        followed a host link there."""
        for twin, look_alike in (("case", str.upper), ("dot", lambda n: n + "."),
                                 ("space", lambda n: n + " ")):
            with self.subTest(twin):
                run, own, folder = self.start_with_own_profile("profile-twin-" + twin)
                users = os.path.join(os.path.dirname(own), look_alike(os.path.basename(own)))
                try:
                    host_links.make_outside(users)
                    before = host_links.snapshot(users)
                    host_links.remove_all(own)
                    os.symlink(os.path.basename(users), own)
                    case_folder.touch(folder, "go")
                    self.assertEqual(wait_exit(run), 0)
                    self.assertEqual(host_links.snapshot(users), before)
                finally:
                    host_links.remove_all(own)
                    host_links.remove_all(users)

    def test_names_wine_maps_go_with_the_profile_without_waiting(self):
        """Host names with characters Windows forbids: Wine lists them as
        they are and opens them by their short names."""
        run, own, folder = self.start_with_own_profile("mapped-names")
        try:
            for name in MAPPED_FOLDERS:
                os.mkdir(os.path.join(own, name))
                with open(os.path.join(own, name, "inside"), "w") as f:
                    f.write("x")
            for name in MAPPED_FILES:
                with open(os.path.join(own, name), "w") as f:
                    f.write("x")
            case_folder.touch(folder, "go")
            ended = time.monotonic()
            self.assertEqual(wait_exit(run), 0)
            took = time.monotonic() - ended
            left = os.listdir(own) if os.path.isdir(own) else []
            self.assertEqual(left, [])
            self.assert_exists(own, False)
            self.assertLess(took, 0.4 + WINE_SLACK, "it waited for what could not go")
        finally:
            host_links.remove_all(own)

    def test_past_max_path_a_link_to_the_same_path_on_another_drive_stays(self):
        """Past MAX_PATH Wine gives no final path, only the path on the
        volume: a host link there to the same path on drive D must be told
        apart by its volume."""
        drive_d = tempfile.mkdtemp(prefix="drive-d-", dir=self.session.artefacts)
        letter = os.path.join(self.session.prefix.path, "dosdevices", "d:")
        os.symlink(drive_d, letter)
        run, own, folder = None, None, None
        try:
            run, own, folder = self.start_with_own_profile("past-max-path-drive")
            relative = os.path.relpath(own, self.session.prefix.drive_c)
            deep = os.path.join(relative, *["d" * 40] * 8)
            os.makedirs(os.path.join(self.session.prefix.drive_c, deep))
            users = os.path.join(drive_d, deep, "notes.txt")
            os.makedirs(os.path.dirname(users))
            with open(users, "w") as f:
                f.write("the user's\n")
            link = os.path.join(self.session.prefix.drive_c, deep, "notes.txt")
            self.assertGreater(len(windows_path(self.session.prefix, link)), 260)
            os.symlink(users, link)
            case_folder.touch(folder, "go")
            self.assertEqual(wait_exit(run), 0)
            with open(users) as f:
                self.assertEqual(f.read(), "the user's\n")
            self.assertTrue(os.path.islink(link), "the link itself went")
        finally:
            os.remove(letter)
            if own:
                host_links.remove_all(own)
            host_links.remove_all(drive_d)

    def start_with_own_profile(self, name):
        """A launcher whose browser has written its profile: the run, the
        profile's host path and the case folder."""
        folder = self.new_case(name)
        self.add_interpreter(folder, "py", ready_script())
        browser_record = self.install_browser()
        run = self.start(folder, name)
        shown = records.wait_for_key(browser_record, "profile_written", RECORD_TIMEOUT)
        self.assertIsNotNone(shown, "the browser stand-in was not started")
        backend = case_folder.interpreter_record(folder, "py")
        own = self.unix(self.profile_directory(shown["temp"], backend["parent_pid"]))
        return run, own, folder

    def test_a_leftover_far_past_max_path_goes_after_the_window(self):
        folder = self.new_case("deep")
        stale = os.path.join(temp_folder(self.session.prefix), f"qrv-installer-ui-{DEAD_PID + 16}")
        deep = stale
        try:
            for _ in range(DEEP_LEVELS + 1):
                os.mkdir(deep)
                deep += "/a"
            deep = os.path.dirname(deep)
            leaf = os.path.join(deep, "leaf")
            with open(leaf, "w") as f:
                f.write("x")
            self.add_interpreter(folder, "py",
                                 ready_script(wait_ms=(DEEP_EXIT_TIMEOUT + 60) * 1000))
            browser_record = self.install_browser(
                watch="\\\\?\\" + windows_path(self.session.prefix, leaf))
            run = self.start(folder, "deep")
            shown = records.wait_for_key(browser_record, "profile_written", RECORD_TIMEOUT)
            self.assertIsNotNone(shown, "the browser stand-in was not started")
            self.assertEqual(shown.get("watched_present"), "1",
                             "the leftover's removal began before the window")
            # The sweep stops when the backend ends: it runs until done here.
            self.assertTrue(wait_until_gone([stale], DEEP_EXIT_TIMEOUT),
                            f"{DEEP_LEVELS} levels")
            case_folder.touch(folder, "go")
            self.assertEqual(wait_exit(run), 0)
        finally:
            host_links.remove_all(stale)

    def test_ten_leftovers_do_not_hold_the_window_back(self):
        temp = temp_folder(self.session.prefix)
        leftovers = [os.path.join(temp, f"qrv-installer-ui-{DEAD_PID + 100 + i}")
                     for i in range(LEFTOVERS)]
        try:
            alone = self.window_time("window-alone")
            for leftover in leftovers:
                cache = os.path.join(leftover, "Default", "Cache")
                os.makedirs(cache)
                for i in range(LEFTOVER_FILES):
                    with open(os.path.join(cache, f"f_{i:06d}"), "w") as f:
                        f.write("x")
            crowded = self.window_time(
                "window-crowded",
                lambda: self.assertTrue(wait_until_gone(leftovers, SWEEP_TIMEOUT),
                                        "the sweep did not finish while the backend ran"))
            self.assertLess(crowded, alone + LEFTOVER_SLACK,
                            f"{crowded:.2f} s with leftovers, {alone:.2f} s without")
        finally:
            for leftover in leftovers:
                host_links.remove_all(leftover)

    def test_a_huge_leftover_holds_neither_the_window_nor_the_exit(self):
        """The sweep runs beside the wait for the backend and stops when
        the backend ends; what it leaves, the next launcher meets."""
        huge = os.path.join(temp_folder(self.session.prefix), f"qrv-installer-ui-{DEAD_PID + 200}")
        try:
            alone = self.window_time("huge-alone")
            cache = os.path.join(huge, "Default", "Cache")
            os.makedirs(cache)
            for i in range(HUGE_FILES):
                with open(os.path.join(cache, f"f_{i:06d}"), "w"):
                    pass
            folder = self.new_case("huge-leftover")
            self.add_interpreter(folder, "py", ready_script())
            browser_record = self.install_browser()
            run = self.start(folder, "huge-leftover")
            shown = records.wait_for_key(browser_record, "profile_written", RECORD_TIMEOUT)
            self.assertIsNotNone(shown, "the browser stand-in was not started")
            backend = case_folder.interpreter_record(folder, "py")
            window = records.seconds_between(backend, "ready_time", shown, "start_time")
            # Measured from the go, a little before the backend's end.
            case_folder.touch(folder, "go")
            ended = time.monotonic()
            self.assertEqual(wait_exit(run), 0)
            took = time.monotonic() - ended
            print(f"\n  huge leftover ({HUGE_FILES} files): window {window:.2f} s "
                  f"({alone:.2f} s without), exit {took:.2f} s after the backend's end",
                  flush=True)
            self.assertLess(window, alone + LEFTOVER_SLACK)
            self.assertLess(took, HUGE_EXIT_BOUND, "the sweep held the exit back")
            self.assert_exists(os.path.join(self.unix(self.profile_directory(
                shown["temp"], backend["parent_pid"]))), False)
        finally:
            host_links.remove_all(huge)

    def window_time(self, name, while_running=None):
        """Seconds from the backend's ready line to the browser's start;
        `while_running` is called before the backend is let go."""
        folder = self.new_case(name)
        self.add_interpreter(folder, "py", ready_script(wait_ms=(SWEEP_TIMEOUT + 60) * 1000))
        browser_record = self.install_browser()
        run = self.start(folder, name)
        shown = records.wait_for_key(browser_record, "profile_written", RECORD_TIMEOUT)
        self.assertIsNotNone(shown, "the browser stand-in was not started")
        if while_running is not None:
            while_running()
        case_folder.touch(folder, "go")
        self.assertEqual(wait_exit(run), 0)
        backend = case_folder.interpreter_record(folder, "py")
        return records.seconds_between(backend, "ready_time", shown, "start_time")

    def start_keeper(self):
        """A process that runs through the case: its id marks a profile that
        must stay. Returns its folder, its Wine process and its record, which
        also names the temporary folder that Wine gives every program."""
        keeper = self.new_case("sweep-keeper")
        self.add_interpreter(keeper, "python", [WAIT_FOR_GO, "exit 0"])
        process = start_program(self.session.prefix, keeper.windows + "\\python.exe",
                                [], os.path.join(self.session.artefacts, "sweep-keeper.log"))
        record = records.wait_for_key(case_folder.case_file(keeper, "python.record"),
                                      "temp", RECORD_TIMEOUT)
        self.assertIsNotNone(record, "the keeper did not start")
        return keeper, process, record

    @staticmethod
    def make_profile_like(path):
        """A folder as a browser leaves its profile, a read-only file and a
        deep one among its contents."""
        deep = os.path.join(path, "Default", "Cache", "Cache_Data", "index-dir")
        os.makedirs(deep)
        with open(os.path.join(path, "Default", "Preferences"), "w") as f:
            f.write("{}")
        with open(os.path.join(deep, "the-real-index"), "w") as f:
            f.write("x")
        read_only = os.path.join(path, "Local State")
        with open(read_only, "w") as f:
            f.write("{}")
        os.chmod(read_only, 0o444)
