"""Removes what an install wrote outside its folder: shortcuts, the entry, the record.

Each is removed only while it still is ours: a shortcut file in one of the
product's shortcut folders that still holds exactly what the install wrote
(one the user edited stays, and is named), the Apps & features entry and the
per-user record only while they name this destination. Repeatable: a kill in
between and the next run does the rest.
"""

import ntpath
import os

from ..fs import door, userfiles
from ..fs.names import fold
from . import entry, setup_steps


def _same(a, b):
    """The same folder: by identity while both are there (a link on the way to either
    is the user's), else by name."""
    try:
        if os.path.samestat(os.stat(str(a)), os.stat(str(b))):
            return True
    except (OSError, ValueError):
        pass
    norm = ntpath.normpath if "\\" in str(a) or "\\" in str(b) else os.path.normpath
    return fold(norm(str(a))) == fold(norm(str(b)))


def shortcut_paths(setup):
    items = (setup or {}).get("shortcuts")
    if not isinstance(items, list):
        return []
    return [item["path"] for item in items
            if isinstance(item, dict) and isinstance(item.get("path"), str)
            and os.path.isabs(item["path"])]


def kind_of(path):
    """A shortcut is a .lnk or .desktop file; the rest the install wrote is the menu's icon."""
    return "shortcut" if path.lower().endswith((".lnk", ".desktop")) else "icon"


def entry_name(setup, context=None):
    """The entry's key as Settings knows it, or "" when the install made none."""
    found = (setup or {}).get("entry")
    return found if isinstance(found, str) else ""


def recorded_location(context=None):
    """Where the per-user record (or the entry) says the product is, or None."""
    earlier = setup_steps.earlier_install(context)
    return earlier["location"] if earlier else None


def _shortcuts(setup):
    items = (setup or {}).get("shortcuts")
    return [item for item in items if isinstance(item, dict)
            and isinstance(item.get("path"), str) and os.path.isabs(item["path"])] \
        if isinstance(items, list) else []


def remove(setup, dest, context=None, log=None):
    """Removes what the install wrote outside dest; returns the shortcuts kept, with why."""
    log = log or (lambda message: None)
    context = context or setup_steps.Context()
    kept = []
    for item in _shortcuts(setup):
        path = item["path"]
        found = context.root_for(path)
        try:
            if found is None:
                raise door.Kept(path, "it is not in a folder the installer puts shortcuts in")
            if userfiles.read(path) is None:
                continue
            door.remove_file(found[0], found[1], door.Hash(item.get("sha256")))
            log("Removed the %s %s." % (kind_of(path), path))
        except door.Kept as e:
            kept.append(path)
            log("Kept %s: %s." % (path, e.why))
        except OSError as e:
            kept.append(path)
            log("Kept %s: %s." % (path, e.strerror or e))
    if setup.get("entry") and context.registry is not None:
        found = context.registry.read(entry.key_path())
        where = (found or {}).get("InstallLocation")
        if where and _same(where[1], dest):
            context.registry.delete(entry.key_path())
            log("Removed the Apps & features entry.")
    path = entry.record_path(context.environ, context.platform)
    try:
        data = userfiles.read(path)
    except userfiles.NotOurs:
        data = None
    record = entry.parse_record(data) if data else None
    if record and _same(record["location"], dest):
        try:
            door.remove_file(context.state_root(), entry.RECORD_FILE,
                             door.Hash(userfiles.digest(data)))
            log("Removed the record of the install.")
        except OSError:
            pass  # written anew meanwhile: another install's now
    return kept
