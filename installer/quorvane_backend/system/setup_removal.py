"""Removes what an install wrote outside its folder: shortcuts, the entry, the record.

Each is removed only while it still is ours: a shortcut file at the path the
marker names (a plain file, never a link; changed or not, we made it), the
Apps & features entry and the per-user record only while they name this
destination. Repeatable: a kill in between and the next run does the rest.
"""

import ntpath
import os
import stat

from ..fs import nolinks, userfiles
from ..ownership import marker
from . import entry, setup_steps


def _same(a, b):
    norm = ntpath.normpath if "\\" in str(a) or "\\" in str(b) else os.path.normpath
    return marker.key(norm(str(a))) == marker.key(norm(str(b)))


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


def remove(setup, dest, context=None, log=None):
    log = log or (lambda message: None)
    context = context or setup_steps.Context()
    for path in shortcut_paths(setup):
        st = nolinks.lstat(path)
        if st is not None and not nolinks.is_link(st) and stat.S_ISREG(st.st_mode):
            nolinks.remove_entry(path)
            log("Removed the %s %s." % (kind_of(path), path))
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
        nolinks.remove_entry(path)
        log("Removed the record of the install.")
