"""The install's steps outside its folder: shortcuts, the Apps & features
entry and the per-user record.

They run before the new files move into place. Before touching anything a
journal in the installer's per-user folder notes what was there, so that a
failure, Cancel or kill puts it back: at once, or at the next start. Once
the destination's marker names this run's id the steps count as done and
the journal goes.
"""

import base64
import glob
import json
import os
import secrets
import sys

from .. import product
from ..fs import userfiles
from ..ownership import marker
from . import entry, shortcuts
from ..ownership.lock import Busy, DestinationLock

JOURNAL_GLOB = "journal-*.json"
# Tests set this to stop the process after a named step, as a kill would.
after_step = None


class Context:
    """Where the steps write; tests pass a fake environment and registry."""

    def __init__(self, environ=None, platform=None, registry=None):
        self.environ = os.environ if environ is None else environ
        self.platform = sys.platform if platform is None else platform
        # Given as passed: only the real environment asks the shell for its folders.
        self.folders = shortcuts.Folders(environ, platform)
        if registry is None and self.platform.startswith("win"):
            try:
                registry = entry.Registry()
            except ImportError:  # a Python without winreg: the record still serves
                registry = None
        self.registry = registry

    def state_dir(self):
        return product.state_dir(self.environ, self.platform)


def _step(name):
    if after_step:
        after_step(name)


def _encode(data):
    return None if data is None else base64.b64encode(data).decode("ascii")


def _decode(text):
    return None if text is None else base64.b64decode(text)


def _values(found):
    """Values in one comparable, JSON-safe form (bytes as {"base64": ...})."""
    if found is None:
        return None
    return {name: [kind, {"base64": _encode(value)} if isinstance(value, bytes) else value]
            for name, (kind, value) in found.items()}


def _from_values(found):
    return {name: (kind, _decode(value["base64"]) if isinstance(value, dict) else value)
            for name, (kind, value) in found.items()}


class Run:
    """One install's steps, journaled."""

    def __init__(self, dest, context, log):
        self.dest = str(dest)
        self.context = context
        self.log = log
        self.id = secrets.token_hex(8)
        self.entries = []
        self.made = []
        self.written = []  # [{"kind", "path", "sha256"}] for the marker
        self.entry_key = None
        self.journal = os.path.join(context.state_dir(), "journal-%s.json" % self.id)

    @classmethod
    def load(cls, path, context, log):
        data = json.loads(userfiles.read(path))
        run = cls(data["dest"], context, log)
        run.id, run.entries, run.made, run.journal = (
            data["id"], data["entries"], data["made"], path)
        return run

    def _save(self):
        data = json.dumps({"id": self.id, "dest": self.dest, "entries": self.entries,
                           "made": self.made}).encode("utf-8")
        userfiles.write(self.journal, data, 0o600)

    def begin(self):
        self.made += userfiles.make_folders(self.context.state_dir())
        self._save()

    def _folders_for(self, path):
        # Noted before they are made, so a kill in between leaves none unknown.
        missing = userfiles.missing_folders(os.path.dirname(path))
        if missing:
            self.made += missing
            self._save()
            userfiles.make_folders(os.path.dirname(path), missing)

    def put_file(self, kind, path, data, mode):
        before = userfiles.read(path)
        self.entries.append({"kind": "file", "path": path, "before": _encode(before),
                             "wrote": userfiles.digest(data)})
        self._save()
        self._folders_for(path)
        userfiles.write(path, data, mode)
        self.written.append({"kind": kind, "path": path, "sha256": userfiles.digest(data)})
        _step(kind)

    def remove_file(self, path, sha256):
        """Removes an earlier install's file, if it is still as that install wrote it."""
        try:
            before = userfiles.read(path)
        except userfiles.NotOurs:
            return
        if before is None or userfiles.digest(before) != sha256:
            return
        self.entries.append({"kind": "file", "path": path, "before": _encode(before),
                             "wrote": None})
        self._save()
        os.unlink(path)

    def put_entry(self, path, found):
        registry = self.context.registry
        self.entries.append({"kind": "registry", "path": path,
                             "before": _values(registry.read(path)), "wrote": _values(found)})
        self._save()
        registry.write(path, found)
        self.entry_key = path
        _step("entry")

    def marker(self):
        return {"id": self.id, "shortcuts": [w for w in self.written if w["kind"] != "record"],
                "record": next((w for w in self.written if w["kind"] == "record"), None),
                "entry": (entry.ROOT_NAME + "\\" + self.entry_key) if self.entry_key else None}

    def settle(self):
        """Done when the destination's marker names this run; otherwise undone."""
        found = marker.read(self.dest)
        setup = found.get("setup") if found else None
        if isinstance(setup, dict) and setup.get("id") == self.id:
            self._drop_journal()
        else:
            self.undo()

    def undo(self):
        ok = True
        for item in reversed(self.entries):
            try:
                if item["kind"] == "file":
                    ok &= self._undo_file(item)
                else:
                    ok &= self._undo_entry(item)
            except (OSError, ValueError) as e:
                ok = False
                self.log("Could not undo the change to %s: %s" % (item["path"], e))
        if ok:
            self._drop_journal()
            userfiles.remove_empty(self.made)
        return ok

    def _undo_file(self, item):
        try:
            now = userfiles.read(item["path"])
        except userfiles.NotOurs:
            return True  # something else took the name since: not ours to touch
        now_digest = None if now is None else userfiles.digest(now)
        before = _decode(item["before"])
        if now_digest != item["wrote"]:
            return True  # never written, or changed since: leave it be
        if before is None:
            os.unlink(item["path"])
        else:
            userfiles.write(item["path"], before)
        return True

    def _undo_entry(self, item):
        registry = self.context.registry
        if registry is None:
            return False
        now = _values(registry.read(item["path"]))
        before = item["before"]
        if now is None:
            if before is None:
                return True
            now = {}
        # A write cut short leaves some of ours and some of before: still ours.
        if any(value not in (item["wrote"].get(name), (before or {}).get(name))
               for name, value in now.items()):
            return True  # changed by someone else since: leave it be
        if before is None:
            registry.delete(item["path"])
        else:
            registry.write(item["path"], _from_values(before))
        return True

    def _drop_journal(self):
        try:
            os.unlink(self.journal)
        except FileNotFoundError:
            pass


def apply(dest, payload_dir, options=None, log=None, context=None, uninstall=None):
    """Writes the shortcuts, the entry and the record for an install into dest.

    options: {"start_menu": bool, "desktop": bool}; uninstall: the entry's
    commands that start the uninstaller (entry.values). The caller holds dest's
    lock, writes run.marker() into the new marker and calls run.settle()
    once the files are in place or have been given up.
    """
    options = options or {}
    context = context or Context()
    log = log or (lambda message: None)
    run = Run(dest, context, log)
    run.begin()
    try:
        items = shortcuts.plan(dest, payload_dir, options.get("start_menu", True),
                               options.get("desktop", False), context.folders)
        if items is None:
            log("The payload has no %s; no shortcuts made."
                % product.main_program(context.platform))
            items = []
        for kind, path, data, mode in items:
            if kind == "desktop" and not os.path.isdir(os.path.dirname(path)):
                log("No desktop folder at %s; no desktop shortcut made." % os.path.dirname(path))
                continue
            try:
                run.put_file(kind, path, data, mode)
            except userfiles.NotOurs:
                log("%s is in the way of the shortcut; it was left as it is." % path)
        _remove_earlier(run, dest, {w["path"] for w in run.written})
        found = entry.values(dest, entry.estimated_size(payload_dir), uninstall=uninstall)
        if context.registry is not None:
            run.put_entry(entry.key_path(), found)
        run.put_file("record", entry.record_path(context.environ, context.platform),
                     entry.record_bytes(dest, found, [w["path"] for w in run.written]), 0o600)
    except BaseException:
        run.undo()
        raise
    return run


def _remove_earlier(run, dest, keep):
    earlier = marker.read(dest)
    setup = earlier.get("setup") if earlier else None
    if not isinstance(setup, dict) or not isinstance(setup.get("shortcuts"), list):
        return
    for item in setup["shortcuts"]:
        if (isinstance(item, dict) and isinstance(item.get("path"), str)
                and os.path.isabs(item["path"]) and item["path"] not in keep
                and isinstance(item.get("sha256"), str)):
            run.remove_file(item["path"], item["sha256"])


def recover(log=None, context=None):
    """Settles the journals that runs which have ended left; skips a run still at work."""
    context = context or Context()
    log = log or (lambda message: None)
    for path in sorted(glob.glob(os.path.join(glob.escape(context.state_dir()), JOURNAL_GLOB))):
        try:
            run = Run.load(path, context, log)
        except (OSError, ValueError, KeyError, TypeError) as e:
            log("Could not read %s: %s" % (path, e))
            continue
        try:
            if not os.path.isdir(os.path.dirname(run.dest)):
                run.settle()  # nothing can be installing there
                continue
            with DestinationLock(run.dest):
                run.settle()
        except Busy:
            continue
        except OSError as e:
            log("Could not settle the interrupted install into %s: %s" % (run.dest, e))


def earlier_install(context=None):
    """{"location", "version"} of the install the next run should offer, or None."""
    context = context or Context()
    candidates = []
    if context.registry is not None:
        try:
            found = context.registry.read(entry.key_path())
        except OSError:
            found = None
        where = (found or {}).get("InstallLocation")
        if where and where[0] == "REG_SZ" and isinstance(where[1], str):
            candidates.append(where[1])
    try:
        data = userfiles.read(entry.record_path(context.environ, context.platform))
    except (OSError, userfiles.NotOurs):
        data = None
    record = entry.parse_record(data) if data else None
    if record:
        candidates.append(record["location"])
    for location in candidates:
        if not os.path.isabs(location):
            continue
        found = marker.read(location)
        if found is not None:
            version = found.get("version")
            return {"location": location,
                    "version": version if isinstance(version, str) else ""}
    return None
