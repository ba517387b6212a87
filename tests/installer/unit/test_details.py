"""What the page's progress and "Show details" say a run did: the product's
files by name and count (never the uninstaller's own), what was added, kept
and skipped, and only the newest few items in each state."""

import json
import os
import tempfile
import unittest
from pathlib import Path
from unittest import mock

import support
from quorvane_backend import product
from quorvane_backend.ownership import marker
from quorvane_backend.install import payload
from quorvane_backend.uninstall import uninstall
from quorvane_backend.web import details, job, removal_job, state


def texts(state):
    return [text for _, _, text in state["details"]["items"]]


def kinds(state):
    return {text: kind for _, kind, text in state["details"]["items"]}


class OwnHomeCase(unittest.TestCase):
    def setUp(self):
        # A home of its own: the shortcuts other tests' installs left in the
        # shared one would give ours a numbered name, or none once those run out.
        patch = mock.patch.dict(os.environ, HOME=str(support.scratch(self)))
        patch.start()
        self.addCleanup(patch.stop)


class InstallDetailsTest(OwnHomeCase):

    def install(self, dest, options=None):
        j = job.Job(support.PAYLOAD)
        j.start(str(dest), options=options)
        j._thread.join(60)
        state = j.state.snapshot()
        self.assertEqual(state["phase"], "done", state)
        return state

    def test_each_file_by_name_what_was_added_and_what_was_skipped(self):
        rels = [f.rel for f in payload.list_payload(support.PAYLOAD)]
        self.assertLess(len(rels) + 6, details.SHOWN, "the payload outgrew this test")
        with tempfile.TemporaryDirectory() as tmp:
            state = self.install(Path(tmp, "Quorvane"))
        self.assertEqual(state["count"], [len(rels), len(rels)])
        said = texts(state)
        self.assertEqual([t for t in said if t.startswith("Copied ")],
                         ["Copied " + rel for rel in rels])
        self.assertFalse([t for t in said if "Uninstall/" in t], said)
        self.assertIn("Added the uninstaller", said)
        menu = [t for t in said if t.startswith("Added the menu shortcut ")]
        self.assertEqual(len(menu), 1, said)
        self.assertTrue(menu[0].endswith("quorvane.desktop"), menu)
        self.assertEqual(kinds(state)["No desktop shortcut: not chosen"], details.SKIPPED)
        # Numbered from one, without gaps.
        self.assertEqual([n for n, _, _ in state["details"]["items"]],
                         list(range(1, state["details"]["count"] + 1)))

    def test_an_update_says_which_of_the_users_files_were_kept_under_new_names(self):
        with tempfile.TemporaryDirectory() as tmp:
            dest = Path(tmp, "Quorvane")
            dest.mkdir()
            (dest / product.MARKER_FILE).write_bytes(marker.content([]))
            # The user's own README.txt, where the new version puts its own.
            (dest / "README.txt").write_text("mine")
            state = self.install(dest, {"start_menu": False, "desktop": False})
            kept = [t for t in texts(state) if t.startswith("Kept your file README.txt, now named ")]
            self.assertEqual(len(kept), 1, texts(state))
            self.assertEqual(kinds(state)[kept[0]], details.KEPT)
            now = kept[0].split(", now named ", 1)[1]
            self.assertEqual((dest / now).read_text(), "mine")

    def test_the_state_carries_only_the_newest_items_and_their_count(self):
        clock = support.Clock()
        published = state.PublishedState(clock)
        published.update(phase=state.RUNNING)
        for i in range(5000):
            published.progress(i / 5000, "folder/file%d.txt" % i)
            clock.now += 0.0005
        clock.now += state.PROGRESS_INTERVAL
        snapshot = published.wait_change(None, 0)[1]
        numbers = [n for n, _, _ in snapshot["details"]["items"]]
        self.assertEqual(snapshot["details"]["count"], 4999)
        self.assertEqual(numbers, list(range(5000 - details.SHOWN, 5000)))
        self.assertEqual(texts(snapshot)[-1], "Copied folder/file4998.txt")
        self.assertLess(len(json.dumps(snapshot)), 4096, "a state the page is sent many times")


class RemovalDetailsTest(OwnHomeCase):
    def test_the_uninstall_counts_and_names_the_products_files_not_the_uninstallers(self):
        with tempfile.TemporaryDirectory() as tmp:
            dest = Path(tmp, "Quorvane")
            j = job.Job(support.PAYLOAD)
            j.start(str(dest))
            j._thread.join(60)
            (dest / "notes.txt").write_text("mine")
            # Changed since the install: a file of the product's, and one of the
            # uninstaller's, which the user is not told of.
            (dest / "README.txt").write_text("changed")
            inside = dest / "Uninstall" / "installer" / "quorvane_backend" / "__init__.py"
            os.utime(inside, ns=(0, 0))
            confirmed = uninstall.survey(dest)
            self.assertEqual((confirmed["changed"], confirmed["changedCount"]), (["README.txt"], 1))
            shortcuts = confirmed["shortcuts"]
            self.assertTrue(shortcuts)

            removing = removal_job.RemovalJob(dest)
            names = []
            recorded = removing.state.progress
            removing.state.progress = lambda fraction, name: (names.append((fraction, name)),
                                                               recorded(fraction, name))
            removing.start()
            removing._thread.join(60)
            state = removing.state.snapshot()
            self.assertEqual(state["phase"], "done", state)

        files = confirmed["files"]
        self.assertEqual(state["count"], [files, files])
        shown = [name for _, name in names if name]
        self.assertFalse([n for n in shown if n.startswith("Uninstall/")], shown)
        self.assertEqual(len({n for n in shown if n != "Uninstall"}), files)
        # The bar moves with the files the user counts; the uninstaller is its last step.
        first_own = next(f for f, n in names if n == "Uninstall")
        self.assertGreaterEqual(first_own, files / (files + 2) - 1e-9)
        said = texts(state)
        self.assertEqual(len([t for t in said if t.startswith("Removed ") and
                              not t.startswith("Removed the ")]), files)
        self.assertIn("Removed the uninstaller", said)
        self.assertEqual(kinds(state)["Kept your file notes.txt"], details.KEPT)
        for path in shortcuts:
            word = "shortcut" if path.endswith(".desktop") else "icon"
            self.assertIn("Removed the %s %s" % (word, path), said)


if __name__ == "__main__":
    unittest.main()
