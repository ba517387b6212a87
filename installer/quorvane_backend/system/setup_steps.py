"""The install's steps outside its folder: shortcuts, the Apps & features
entry and the per-user record.

They run before the new files move into place. Before touching anything a
journal in the installer's per-user folder notes what was there, so that a
failure, Cancel or kill puts it back: at once, or at the next start. Once
the destination's marker names this run's id the steps count as done and
the journal goes.
"""

import base64
import binascii
import glob
import json
import ntpath
import os
import re
import secrets
import sys

from .. import product
from ..fs import door, userfiles
from ..fs.names import fold
from ..ownership import marker
from . import entry, shortcuts
from ..ownership.lock import HeldByOther, DestinationLock

JOURNAL_GLOB = "journal-*.json"
_JOURNAL = re.compile(r"journal-[0-9a-f]{16}\.json")
_FIRST_JOURNAL = re.compile(r"\.(journal-[0-9a-f]{16}\.json)\.[0-9a-f]{8}\.tmp")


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

    def state_root(self):
        return door.Root(self.state_dir(), door.STATE)

    def _trusted(self):
        """The folders this product writes into outside its own: from the system, not a file."""
        f = self.folders
        found = [(f.start_menu_programs(), door.SHORTCUTS), (f.desktop(), door.SHORTCUTS),
                 (self.state_dir(), door.STATE)]
        if not f.windows:
            found.append((f.applications(), door.SHORTCUTS))
            if product.ICON:
                found.append((f.icons(product.ICON), door.SHORTCUTS))
        return found

    def root_for(self, path):
        """(door root, name) for a file directly in one of those folders, else None."""
        if not isinstance(path, str) or not os.path.isabs(path):
            return None
        paths = ntpath if self.folders.windows else os.path
        folder, name = paths.split(paths.normpath(path))
        norm = paths.normpath
        for trusted, kind in self._trusted():
            if fold(norm(trusted)) != fold(folder):
                continue
            ours = (shortcuts.our_name(name, self.folders.windows) if kind == door.SHORTCUTS
                    else name == entry.RECORD_FILE or _JOURNAL.fullmatch(name))
            return (door.Root(trusted, kind), name) if ours else None
        return None

    def may_hold(self, folder):
        """True for a folder those lie in, or one of their parents: made by us, it may go empty."""
        paths = ntpath if self.folders.windows else os.path
        if not isinstance(folder, str) or not paths.isabs(folder):
            return False
        k = fold(paths.normpath(folder))
        for trusted, _ in self._trusted():
            t = paths.normpath(trusted)
            while True:
                if fold(t) == k:
                    return True
                up = paths.dirname(t)
                if up == t:
                    break
                t = up
        return False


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


_SHORTCUT_KINDS = ("start-menu", "desktop", "icon")


def _shaped_journal(data):
    """The journal when it has the shape _save writes, else None."""
    if not isinstance(data, dict) or not isinstance(data.get("id"), str) or not isinstance(
            data.get("dest"), str) or not os.path.isabs(data["dest"]):
        return None
    if not isinstance(data.get("entries"), list) or not isinstance(data.get("made"), list):
        return None
    for item in data["entries"]:
        if (not isinstance(item, dict) or item.get("kind") not in ("file", "registry")
                or not isinstance(item.get("path"), str)):
            return None
        if item["kind"] == "file" and not all(
                item.get(k) is None or isinstance(item.get(k), str) for k in ("before", "wrote")):
            return None
        if item["kind"] == "registry" and not all(
                item.get(k) is None or isinstance(item.get(k), dict) for k in ("before", "wrote")):
            return None
    if not all(isinstance(f, str) and os.path.isabs(f) for f in data["made"]):
        return None
    return data


class JournaledSteps:
    """One install's steps, journaled."""

    def __init__(self, dest, context, log, after_step=None):
        self.dest = str(dest)
        self.context = context
        self.log = log
        self.id = secrets.token_hex(8)
        self.entries = []
        self.made = []
        self.written = []  # [{"kind", "path", "sha256"}] for the marker
        self.entry_key = None
        self.journal = os.path.join(context.state_dir(), "journal-%s.json" % self.id)
        self._journal_sha = None
        self.after_step = after_step

    def _step(self, name):
        if self.after_step:
            self.after_step(name)

    @classmethod
    def load(cls, path, context, log):
        """The run a journal describes; ValueError for one of the wrong shape."""
        try:
            data = _shaped_journal(json.loads(userfiles.read(path)))
        except (ValueError, UnicodeDecodeError, RecursionError, TypeError):
            data = None
        if data is None:
            raise ValueError("not a journal of the installer's")
        run = cls(data["dest"], context, log)
        run.id, run.entries, run.made, run.journal = (
            data["id"], data["entries"], data["made"], path)
        return run

    def _save(self):
        data = json.dumps({"id": self.id, "dest": self.dest, "entries": self.entries,
                           "made": self.made}).encode("utf-8")
        self._journal_sha = userfiles.write(self.context.state_root(),
                                            os.path.basename(self.journal), data, 0o600,
                                            door.Regular())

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

    def put_file(self, kind, path, data, mode, earlier=None):
        """Writes one file outside the destination; returns the path it went to, or None.

        earlier: the sha256 an earlier install into this destination wrote at
        path, when it did. Only that file, unchanged, is replaced; the user's
        own file, an edited one or another install's stays, and for a
        shortcut another name is taken.
        """
        found = self.context.root_for(path)
        if found is None:
            raise ValueError("%s is not in a folder the installer writes into" % path)
        root, name = found
        if kind == "record":
            return self._put_record(root, name, path, data, mode)
        for candidate in _names(name):
            target = os.path.join(os.path.dirname(path), candidate)
            try:
                before = userfiles.read(target)
            except userfiles.NotOurs:
                continue  # a link or folder of someone's: not ours to touch
            if before is not None and candidate == name and earlier is not None \
                    and userfiles.digest(before) != earlier:
                self.log("%s was changed since the installer wrote it; it was kept as it "
                         "is, and no new %s shortcut made." % (target, kind))
                # Still on the marker as we wrote it: the uninstall finds it changed, and says so.
                self.written.append({"kind": kind, "path": path, "sha256": earlier})
                return None
            if before is not None and (candidate != name or earlier is None
                                       or userfiles.digest(before) != earlier):
                continue  # the user's own file, or another install's
            self._write(kind, root, candidate, target, before, data, mode)
            if candidate != name:
                self.log("%s is not the installer's; the shortcut was made as %s instead."
                         % (path, target))
            return target
        self.log("No free name for the shortcut beside %s; none was made." % path)
        return None

    def _put_record(self, root, name, path, data, mode):
        try:
            before = userfiles.read(path)
        except userfiles.NotOurs:
            before = None
            self._set_aside(root, name)
        self._write("record", root, name, path, before, data, mode, door.Regular())
        return path

    def _set_aside(self, root, name):
        try:
            new = door.set_aside(root, name)
        except (OSError, ValueError) as e:
            raise door.Kept(os.path.join(root.path, name), "it cannot be moved aside: %s" % e)
        if new:
            self.log("Set aside %s, which is not a record the installer can read, as %s."
                     % (os.path.join(root.path, name), os.path.join(root.path, new)))

    def _write(self, kind, root, name, path, before, data, mode, replaces=None):
        self.entries.append({"kind": "file", "path": path, "before": _encode(before),
                             "wrote": userfiles.digest(data)})
        self._save()
        self._folders_for(path)
        if replaces is None and before is not None:
            replaces = door.Hash(userfiles.digest(before))
        userfiles.write(root, name, data, mode, replaces)
        self.written.append({"kind": kind, "path": path, "sha256": userfiles.digest(data)})
        self._step(kind)

    def remove_file(self, path, sha256):
        """Removes an earlier install's file, if it is still as that install wrote it."""
        found = self.context.root_for(path)
        if found is None:
            self.log("Left alone %s: not in a folder the installer writes into." % path)
            return
        try:
            before = userfiles.read(path)
        except userfiles.NotOurs:
            return
        if before is None or userfiles.digest(before) != sha256:
            return
        self.entries.append({"kind": "file", "path": path, "before": _encode(before),
                             "wrote": None})
        self._save()
        try:
            door.remove_file(found[0], found[1], door.Hash(sha256))
        except door.Kept as e:
            self.log(str(e))

    def put_entry(self, path, found):
        registry = self.context.registry
        self.entries.append({"kind": "registry", "path": path,
                             "before": _values(registry.read(path)), "wrote": _values(found)})
        self._save()
        registry.write(path, found)
        self.entry_key = path
        self._step("entry")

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
            except (OSError, ValueError, binascii.Error) as e:
                ok = False
                self.log("Could not undo the change to %s: %s" % (item["path"], e))
        if ok:
            self._drop_journal()
            userfiles.remove_empty([f for f in self.made if self.context.may_hold(f)])
        return ok

    def _undo_file(self, item):
        found = self.context.root_for(item["path"])
        if found is None:
            self.log("Left alone %s: not in a folder the installer writes into." % item["path"])
            return True
        try:
            now = userfiles.read(item["path"])
        except userfiles.NotOurs:
            return True  # something else took the name since: not ours to touch
        now_digest = None if now is None else userfiles.digest(now)
        before = _decode(item["before"])
        # A write a kill cut short leaves its temporary file: ours by what it holds.
        for sha256 in (item["wrote"], before is not None and userfiles.digest(before)):
            if sha256:
                door.remove_temps(found[0], found[1], door.Hash(sha256))
        if now_digest != item["wrote"]:
            return True  # never written, or changed since: leave it be
        if before is None:
            door.remove_file(found[0], found[1], door.Hash(item["wrote"]))
        else:
            userfiles.write(found[0], found[1], before, 0o644, door.Hash(item["wrote"]))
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
        if any(value not in ((item["wrote"] or {}).get(name), (before or {}).get(name))
               for name, value in now.items()):
            return True  # changed by someone else since: leave it be
        if before is None:
            registry.delete(item["path"])
        else:
            registry.write(item["path"], _from_values(before))
        return True

    def _drop_journal(self):
        name = os.path.basename(self.journal)
        try:
            door.remove_file(self.context.state_root(), name, door.Regular())
            door.remove_temps(self.context.state_root(), name, door.Regular())
        except OSError as e:
            self.log("Could not remove %s: %s" % (self.journal, e))


def _names(name):
    """name, then the names a shortcut takes when that one is someone else's."""
    stem, ext = os.path.splitext(name)
    yield name
    for n in range(2, 10):
        yield "%s-%d%s" % (stem, n, ext)


def apply(dest, payload_dir, options=None, log=None, context=None, uninstall=None,
          after_step=None):
    """Writes the shortcuts, the entry and the record for an install into dest.

    options: {"start_menu": bool, "desktop": bool}; uninstall: the entry's
    commands that start the uninstaller (entry.values). The caller holds dest's
    lock, writes run.marker() into the new marker and calls run.settle()
    once the files are in place or have been given up. after_step(name), when
    given, is called after each step (tests stop there, as a kill would).
    """
    options = options or {}
    context = context or Context()
    log = log or (lambda message: None)
    run = JournaledSteps(dest, context, log, after_step)
    run.begin()
    try:
        earlier = _earlier_shortcuts(dest)
        items = shortcuts.plan(dest, payload_dir, options.get("start_menu", True),
                               options.get("desktop", False), context.folders)
        if items is None:
            log("The payload has no %s; no shortcuts made."
                % product.main_program(context.platform))
            items = []
        icon_name = None
        for kind, path, data, mode in items:
            if kind == "desktop" and not os.path.isdir(os.path.dirname(path)):
                log("No desktop folder at %s; no desktop shortcut made." % os.path.dirname(path))
                continue
            if kind != "icon" and icon_name is not None:
                data = shortcuts.with_icon(data, icon_name)
            went = run.put_file(kind, path, data, mode, earlier.get(path))
            if kind == "icon" and went != path:
                # Its theme name is someone else's: the entries name the icon we did write,
                # or the one inside the install.
                icon_name = os.path.splitext(os.path.basename(went))[0] if went else \
                    os.path.join(str(dest), *product.ICON.split("/"))
        _remove_earlier(run, earlier, {w["path"] for w in run.written})
        found = entry.values(dest, entry.estimated_size(payload_dir), uninstall=uninstall)
        if context.registry is not None:
            run.put_entry(entry.key_path(), found)
        run.put_file("record", entry.record_path(context.environ, context.platform),
                     entry.record_bytes(dest, found, [w["path"] for w in run.written]), 0o600)
    except BaseException:
        run.undo()
        raise
    return run


def _earlier_shortcuts(dest):
    """{path: sha256} of what the install now in dest wrote outside it, by its marker."""
    earlier = marker.read(dest)
    setup = earlier.get("setup") if earlier else None
    items = setup.get("shortcuts") if isinstance(setup, dict) else None
    if not isinstance(items, list):
        return {}
    return {item["path"]: item["sha256"] for item in items
            if isinstance(item, dict) and isinstance(item.get("path"), str)
            and os.path.isabs(item["path"]) and isinstance(item.get("sha256"), str)}


def _remove_earlier(run, earlier, keep):
    for path, sha256 in earlier.items():
        if path not in keep:
            run.remove_file(path, sha256)


def recover(log=None, context=None):
    """Settles the journals that runs which have ended left; skips a run still at work."""
    context = context or Context()
    log = log or (lambda message: None)
    for path in sorted(glob.glob(os.path.join(glob.escape(context.state_dir()), JOURNAL_GLOB))):
        try:
            run = JournaledSteps.load(path, context, log)
        except (OSError, ValueError) as e:
            # Set aside under a name of its own, said once; the others are still settled.
            log("Could not read %s: %s." % (path, e))
            try:
                new = door.set_aside(context.state_root(), os.path.basename(path))
                if new:
                    log("It was set aside as %s." % os.path.join(context.state_dir(), new))
            except (OSError, ValueError):
                pass
            continue
        try:
            if not os.path.isdir(os.path.dirname(run.dest)):
                run.settle()  # nothing can be installing there
                continue
            with DestinationLock(run.dest):
                run.settle()
        except HeldByOther:
            continue
        except Exception as e:  # one journal must not end the settling of the others
            log("Could not settle the interrupted install into %s: %s" % (run.dest, e))
    _sweep_first_journals(context)


def _sweep_first_journals(context):
    """A run killed while it wrote its first journal left only that write's temporary file."""
    try:
        names = os.listdir(context.state_dir())
    except OSError:
        return
    for name in names:
        found = _FIRST_JOURNAL.fullmatch(name)
        if found and not os.path.lexists(os.path.join(context.state_dir(), found.group(1))):
            door.remove_temps(context.state_root(), found.group(1), door.Regular())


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
        # What the page shows; it also leaves the marker read for the folder step.
        found = marker.read_again(location)
        if found is not None:
            version = found.get("version")
            return {"location": location,
                    "version": version if isinstance(version, str) else ""}
    return None
