"""One installer per destination: a second one is told plainly and writes
nothing, the lock file is never followed nor trusted when replaced, and no
message names our hidden folders."""

import os
import signal
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path
from unittest import mock

import support
from quorvane_backend import messages
from quorvane_backend.install import install
from quorvane_backend.ownership import hidden_names
from quorvane_backend.steps import recovery
from quorvane_backend.web import job

HOLD_LOCK = r"""
import sys, time
sys.path.insert(0, sys.argv[2])
from quorvane_backend.ownership.lock import DestinationLock
DestinationLock(sys.argv[1]).acquire()
print("held", flush=True)
time.sleep(60)
"""


class LockTest(unittest.TestCase):
    def setUp(self):
        self.root = support.scratch(self)
        self.dest = self.root / "Quorvane"

    def hold_lock(self):
        holder = subprocess.Popen([sys.executable, "-c", HOLD_LOCK, str(self.dest),
                                   str(support.INSTALLER)], stdout=subprocess.PIPE,
                                  stdin=subprocess.DEVNULL)
        self.addCleanup(holder.wait)
        self.addCleanup(holder.kill)
        self.assertEqual(holder.stdout.readline(), b"held\n")
        holder.stdout.close()
        return holder

    def test_second_installer_is_told_plainly_and_writes_nothing(self):
        holder = self.hold_lock()
        debris = hidden_names.make(self.dest, "staging")
        support.write_tree(debris, {"half.txt": b"the running one's"})
        before = sorted(os.listdir(self.root))
        for attempt in (install.precheck, lambda d: install.Installer(
                support.PAYLOAD, d).run()):
            with self.assertRaises(install.InstallError) as cm:
                attempt(str(self.dest))
            message = str(cm.exception)
            self.assertIn("Another installer is already installing into %s." % self.dest,
                          message)
            self.assertNotIn(".lock", message)
        recovery.recover(self.dest)
        self.assertEqual(sorted(os.listdir(self.root)), before,
                         "the running installer's files were touched")

        # Once its holder is gone, the lock left behind is stale.
        holder.send_signal(signal.SIGKILL)
        holder.wait()
        self.assertTrue(hidden_names.lock_path(self.dest).exists())
        install.Installer(support.PAYLOAD, str(self.dest)).run()
        self.assertEqual(sorted(os.listdir(self.root)), ["Quorvane"])

    def test_a_link_in_the_locks_place_is_never_followed(self):
        victim = self.root / "victim.txt"
        victim.write_bytes(b"a file of the user's")
        hidden_names.lock_path(self.dest).symlink_to(victim)
        with self.assertRaises(install.InstallError):
            install.Installer(support.PAYLOAD, str(self.dest)).run()
        self.assertEqual(victim.read_bytes(), b"a file of the user's")
        self.assertFalse(self.dest.exists())

    def test_a_lock_file_replaced_before_it_was_locked_is_not_trusted(self):
        # The holder releases (deletes) the file between our open and our lock:
        # the open file is no longer the one others will lock.
        from quorvane_backend.ownership import lock
        real_open = os.open
        opened = []

        def open_then_released(path, *args, **kwargs):
            fd = real_open(path, *args, **kwargs)
            opened.append(path)
            if len(opened) == 1:
                os.remove(path)
            return fd
        first = lock.DestinationLock(self.dest)
        with mock.patch.object(lock.os, "open", open_then_released):
            first.acquire()
        self.addCleanup(first.release)
        self.assertEqual(len(opened), 2, "the lock was taken on the file that went away")
        with self.assertRaises(lock.HeldByOther):
            lock.DestinationLock(self.dest).acquire()

    @unittest.skipIf(os.name == "nt", "Windows cannot delete a file another process holds")
    def test_releasing_leaves_no_moment_for_two_holders(self):
        # Another installer tries just as the lock file is being removed.
        from quorvane_backend.ownership import lock
        first = lock.DestinationLock(self.dest).acquire()
        contenders = []
        real_remove = lock._remove

        def remove(path, identity):
            try:
                contenders.append(lock.DestinationLock(self.dest).acquire())
            except lock.HeldByOther:
                pass
            real_remove(path, identity)
        with mock.patch.object(lock, "_remove", remove):
            first.release()
        for holder in contenders:
            self.addCleanup(holder.release)
            with self.assertRaises(lock.HeldByOther, msg="two installers hold the destination"):
                lock.DestinationLock(self.dest).acquire()

    def test_releasing_leaves_a_later_holders_lock_file_alone(self):
        # Someone deleted the held lock file, and a second installer made its own.
        from quorvane_backend.ownership import lock
        first = lock.DestinationLock(self.dest).acquire()
        os.remove(hidden_names.lock_path(self.dest))
        second = lock.DestinationLock(self.dest).acquire()
        self.addCleanup(second.release)
        first.release()
        with self.assertRaises(lock.HeldByOther):
            lock.DestinationLock(self.dest).acquire()

    def test_two_backends_one_destination(self):
        # Slow enough that the second asks while the first still installs,
        # on a busy machine too.
        first = support.Backend("--file-delay", str(support.bound(1.0)))
        second = support.Backend()
        for b in (first, second):
            self.addCleanup(b.stop)
            b.wait_ready()
        body = {"destination": str(self.dest)}
        self.assertEqual(first.api("POST", "/api/install", body)[0], 202)
        # Copying: the lock is held. The run is said running before it takes it.
        first.wait_state(lambda state: state["phase"] == "running" and state["file"],
                         "its first file")
        status, data = second.api("POST", "/api/install", body)
        self.assertEqual(status, 400)
        self.assertEqual(data["error"], messages.busy_message(self.dest))
        self.assertEqual(first.wait_phase(("done", "error"))["phase"], "done")
        # Now free: the second replaces the first's install.
        self.assertEqual(second.api("POST", "/api/install", body)[0], 202)
        self.assertEqual(second.wait_phase(("done", "error"))["phase"], "done")
        self.assertEqual(sorted(os.listdir(self.root)), ["Quorvane"])


class InternalNamesTest(unittest.TestCase):
    def test_errors_name_the_destination_not_our_hidden_folders(self):
        dest = Path("/data/Quorvane")
        for hidden in ["/data/.Quorvane.staging-0123abcd/bin/tool",
                       "/data/.Quorvane.old-0123abcd", "/data/.Quorvane.trash-89abcdef",
                       "/data/.Quorvane.lock"]:
            for code in (13, 28, 5, 36):
                with self.subTest(path=hidden, errno=code):
                    message = messages.describe_os_error(
                        OSError(code, os.strerror(code), hidden), dest)
                    self.assertIn(str(dest), message)
                    self.assertNotRegex(message, r"\.(staging|old|trash)-|\.lock")

    def test_unexpected_failures_hide_them_too(self):
        j = job.Job(support.PAYLOAD)
        with tempfile.TemporaryDirectory() as tmp:
            def boom(self):
                raise RuntimeError("odd state in %s/.Quorvane.staging-0123abcd/x" % tmp)
            with mock.patch.object(install.Installer, "run", boom), \
                    self.assertLogs("quorvane", "ERROR"):
                j.start(str(Path(tmp, "Quorvane")))
                j.stop()
        state = j.state.snapshot()
        self.assertEqual(state["phase"], "error")
        self.assertEqual((state["message"], state["detail"]),
                         ("The installation failed unexpectedly; nothing was changed. Try "
                          "again, or choose another folder.", "RuntimeError"))


class LockFileTest(unittest.TestCase):
    """What stands at the lock's name is never written to, and a stale lock of
    ours is taken over."""

    def setUp(self):
        self.root = support.scratch(self)
        self.parent = self.root / "apps"
        self.dest = self.parent / "Quorvane"
        self.parent.mkdir()

    def test_the_lock_never_writes_into_what_stands_at_its_name(self):
        lock_path = hidden_names.lock_path(self.dest)
        thesis = self.root / "thesis.txt"
        user_file = self.root / "user-file"

        def hard_link():
            thesis.write_bytes(b"x" * 600)
            os.link(thesis, lock_path)

        def of_another_user():
            lock_path.write_bytes(b"")
            os.chown(lock_path, 65534, 65534)

        cases = [
            ("a hard link to the user's file", hard_link, "other names"),
            ("a link to a file", lambda: (user_file.write_bytes(b"mine"),
                                          lock_path.symlink_to(user_file)), "a link"),
            ("a dangling link", lambda: lock_path.symlink_to(self.root / "nowhere"), "a link"),
            ("a folder", lambda: lock_path.mkdir(), "a folder"),
            ("a FIFO", lambda: os.mkfifo(lock_path), "other than a file"),
            ("a file of the user's", lambda: lock_path.write_bytes(b"my notes\n"),
             "not the installer's"),
        ]
        if os.geteuid() == 0:
            cases.append(("a file of another user", of_another_user, "another user"))
        for what, make, why in cases:
            with self.subTest(what):
                make()
                before = support.snapshot(self.root)
                for attempt in (install.precheck, lambda d: install.Installer(
                        support.PAYLOAD, d).run()):
                    if attempt is install.precheck and "the installer's" in why:
                        continue  # a regular file of ours is told apart only under the lock
                    with self.assertRaises(install.InstallError) as cm:
                        attempt(str(self.dest))
                    message = str(cm.exception)
                    self.assertIn("cannot lock %s" % self.dest, message)
                    self.assertIn(why, message)
                    self.assertIn(str(lock_path), message, "the user must know what to move")
                self.assertEqual(support.snapshot(self.root), before)
                self.assertFalse(install.held_by_other(self.dest))
                for p in (lock_path, thesis, user_file):
                    if p.is_dir() and not p.is_symlink():
                        p.rmdir()
                    elif os.path.lexists(p):
                        p.unlink()

    def test_a_stale_lock_of_ours_is_taken_over(self):
        lock_path = hidden_names.lock_path(self.dest)
        # Left by a kill: empty (before the pid), this version's, an earlier version's.
        for left in (b"", b"\0quorvane-lock 4242\n", b"\x004242\n"):
            with self.subTest(left=left):
                lock_path.write_bytes(left)
                install.Installer(support.PAYLOAD, str(self.dest)).run()
                self.assertFalse(os.path.lexists(lock_path))
                self.assertEqual(support.leftovers(self.parent), [])


if __name__ == "__main__":
    unittest.main()
