"""Kill-safe twice: a kill during the recovery of an earlier kill leaves nothing of ours
for good. After the next complete run only the install is there: nothing of ours
beside the destination, no origin file inside it, no record left waiting."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

import support
from quorvane_backend import product
from quorvane_backend.install import install
from quorvane_backend.ownership import hidden_names
from support import NEW, OURS, USERS, kill_install_at
from support import KILLED as KILLED_UNINSTALL, PREPARE, STEPS, Home, tree

# Runs a recovery (or an uninstall) and ends the process just before its n-th
# change to the file system (0: never), as a kill at that instant would.
# Prints each change's kind, so the caller knows what there is to hit.
KILL_AT_CHANGE = r"""
import json, os, sys
sys.path.insert(0, sys.argv[1])
what, n, dest = sys.argv[2], int(sys.argv[3]), sys.argv[4]
done = []

def seam(kind, real):
    def change(*args, **kwargs):
        done.append(kind)
        if len(done) == n:
            os._exit(9)
        return real(*args, **kwargs)
    return change

for kind in ("rename", "replace", "unlink", "rmdir", "mkdir", "link"):
    setattr(os, kind, seam(kind, getattr(os, kind)))
real_open = os.open
create = seam("create", real_open)
os.open = lambda path, flags, *a, **k: (create if flags & os.O_CREAT else real_open)(
    path, flags, *a, **k)
if what == "recover":
    from quorvane_backend.steps import recovery
    recovery.recover(dest)
else:
    from quorvane_backend.uninstall import uninstall
    uninstall.run(dest)
sys.stdout.write(json.dumps(done))
"""

FIRST_KILLS = ("before-origin", "copying", "rename-1", "rename-2", "rename-3", "rename-4",
               "rename-5", "removing")


def sample(kinds, most=7):
    """The changes to kill at: the first of each kind, the last, and evenly between."""
    picked = {len(kinds)}
    for i, kind in enumerate(kinds):
        if kind not in kinds[:i]:
            picked.add(i + 1)
    step = max(1, len(kinds) // most)
    picked.update(range(1, len(kinds) + 1, step))
    return sorted(picked)


def run_killed_at(what, n, dest, env=None):
    p = subprocess.run([sys.executable, "-c", KILL_AT_CHANGE, str(support.INSTALLER), what,
                        str(n), str(dest)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       stdin=subprocess.DEVNULL, timeout=support.RUN, env=env, text=True)
    return p


def nothing_of_ours_inside(test, dest):
    test.assertFalse(os.path.lexists(os.path.join(dest, product.ORIGIN_FILE)),
                     "an origin file inside the destination")


class KilledRecoveryTest(unittest.TestCase):
    def setUp(self):
        self.root = support.scratch(self)
        self.payload = self.root / "payload"
        support.write_tree(self.payload, NEW)
        self.parent = self.root / "apps"
        self.dest = self.parent / "Quorvane"

    def test_a_kill_in_the_recovery_after_a_killed_update_leaves_nothing_for_good(self):
        updated = dict(NEW, **USERS)
        tried = 0
        for first in FIRST_KILLS:
            self.fresh(first)
            p = run_killed_at("recover", 0, self.dest)
            self.assertEqual(p.returncode, 0, p.stdout)
            points = sample(json.loads(p.stdout))
            for n in points:
                with self.subTest(first=first, second=n):
                    self.fresh(first)
                    p = run_killed_at("recover", n, self.dest)
                    self.assertEqual(p.returncode, 9, (n, p.stdout))
                    tried += 1
                    # The next complete run: an install, which recovers first.
                    install.Installer(self.payload, str(self.dest)).run()
                    self.assertEqual(support.contents(self.dest), updated)
                    self.assertEqual(support.leftovers(self.parent), [])
                    nothing_of_ours_inside(self, self.dest)
                    self.assertEqual(hidden_names.ours(self.dest), {})
        self.assertGreater(tried, len(FIRST_KILLS))

    def fresh(self, first):
        if self.parent.exists():
            shutil.rmtree(self.parent)
        support.earlier_install(self.dest, OURS, USERS)
        kill_install_at(first, self.payload, self.dest)


class KilledUninstallTwiceTest(unittest.TestCase):
    def test_a_kill_in_the_finishing_run_after_a_killed_uninstall_leaves_nothing(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        root = Path(tmp.name)
        user = Home(root)
        dest = root / "apps" / "Quorvane"
        users = {"notes.txt": b"mine"}

        def fresh(first):
            shutil.rmtree(dest, ignore_errors=True)
            p = user.python(PREPARE, dest)
            self.assertEqual(p.returncode, 0, p.stdout)
            support.write_tree(dest, users)
            p = user.python(KILLED_UNINSTALL, first, dest)
            self.assertEqual(p.returncode, 9, p.stdout)

        # Killed at every second step of the removal; the run that finishes it killed again.
        for first in STEPS[1::2]:
            fresh(first)
            p = run_killed_at("uninstall", 0, dest, user.env)
            self.assertEqual(p.returncode, 0, p.stdout)
            for n in sample(json.loads(p.stdout), most=4):
                with self.subTest(first=first, second=n):
                    fresh(first)
                    p = run_killed_at("uninstall", n, dest, user.env)
                    self.assertEqual(p.returncode, 9, (n, p.stdout))
                    code, lines = user.backend(support.BACKEND, "--uninstall", "--unattended",
                                               "--destination", str(dest))
                    self.assertIn(code, (0, 2), lines)  # 2: nothing was left to do
                    self.assertEqual(tree(dest), users)
                    self.assertEqual(support.leftovers(dest.parent), [])
                    nothing_of_ours_inside(self, dest)
                    self.assertFalse(user.menu.exists())
                    self.assertFalse(user.record.exists())
                    self.assertEqual(list(user.state.glob("uninstalling/*")), [])


if __name__ == "__main__":
    unittest.main()


# Installs with shortcuts and ends the process just before its n-th putting of a
# written file in place (a link or a replace), as a kill at that instant would.
KILL_AT_PUT = r"""
import os, sys
sys.path.insert(0, sys.argv[1])
from quorvane_backend.cli import unattended_install
n, dest = int(sys.argv[2]), sys.argv[3]
done = []

def seam(real):
    def put(*args, **kwargs):
        done.append(1)
        if len(done) == n:
            os._exit(9)
        return real(*args, **kwargs)
    return put

os.link, os.replace = seam(os.link), seam(os.replace)
code = unattended_install.run(dest, start_menu=True, desktop=True)
sys.stdout.write("puts %d\n" % len(done))
sys.exit(code)
"""


class KilledWritesTest(unittest.TestCase):
    def test_a_write_cut_short_leaves_no_temporary_file_for_good(self):
        def fresh():
            tmp = tempfile.TemporaryDirectory()
            self.addCleanup(tmp.cleanup)
            root = Path(tmp.name)
            user = Home(root)
            (user.home / "Desktop").mkdir()
            return root, user, root / "apps" / "Quorvane"
        root, user, dest = fresh()
        p = user.python(KILL_AT_PUT, 0, dest)
        self.assertEqual(p.returncode, 0, p.stdout)
        puts = int(p.stdout.split("puts ")[-1])
        self.assertGreater(puts, 4)
        for n in range(1, puts + 1):
            with self.subTest(killed_at_put=n):
                root, user, dest = fresh()
                p = user.python(KILL_AT_PUT, n, dest)
                self.assertEqual(p.returncode, 9, p.stdout)
                p = user.python(PREPARE, dest)  # the next complete run
                self.assertEqual(p.returncode, 0, p.stdout)
                temps = [str(t.relative_to(root)) for t in root.rglob("*.tmp")]
                self.assertEqual(temps, [])
                self.assertEqual(support.leftovers(dest.parent), [])
                self.assertTrue(user.menu.exists())
