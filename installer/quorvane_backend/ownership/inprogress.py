"""A per-user record of the folders an install is going on in.

An install records its destination here before its first write beside it,
and the record goes once nothing of ours is left there. A killed install
thus leaves its folder on record, and the next start recovers beside it
even when the user never picks that folder again. One small file per
destination, each written whole (a temporary file, then os.replace), so two
installers never lose each other's entries; nothing here is followed
through a link.
"""

import hashlib
import json
import os
import secrets

from .. import product
from ..fs import nolinks
from . import marker

FOLDER = "in-progress"
MAX_SIZE = 64 * 1024


def _folder():
    return os.path.join(product.state_dir(), FOLDER)


def file_name(dest):
    """The name of dest's record: the same for every spelling the file system takes as one."""
    text = marker.key(os.path.normpath(str(dest)))
    return hashlib.sha256(text.encode("utf-8", "surrogatepass")).hexdigest()[:32] + ".json"


def ensure_folder(folder=None):
    """The per-user folder of one kind of record, made if missing, never through a link."""
    folder = folder or _folder()
    for path in (os.path.dirname(folder), folder):
        if nolinks.lstat(path) is None:
            os.makedirs(path, 0o700, exist_ok=True)
        if not nolinks.real_dir(path):
            raise OSError("%s is not a folder of the installer's own" % path)
    return folder


def write_whole(folder, name, data):
    """Puts one record file in place at once: a temporary file, then os.replace."""
    final = os.path.join(folder, name)
    temp = os.path.join(folder, ".%s.%s.tmp" % (name, secrets.token_hex(4)))
    nolinks.create_file(temp, json.dumps(data).encode("utf-8", "surrogatepass"), 0o600)
    try:
        os.replace(temp, final)  # replaces a link at that name, never follows it
    except OSError:
        nolinks.remove_entry(temp)
        raise


def record(dest, planned=()):
    """Notes that an install into dest is going on; raises OSError if it cannot.

    planned names a folder about to be made beside dest: made empty and killed
    before its origin file, it can be known as ours only from here.
    """
    folder = ensure_folder()
    # Names a killed run planned and left stay until recovery has looked at them.
    beside_dest = os.path.dirname(os.path.abspath(str(dest)))
    earlier = [n for n in planned_names(dest)
               if n not in planned and os.path.lexists(os.path.join(beside_dest, n))]
    write_whole(folder, file_name(dest), {"destination": str(dest),
                                          "planned": earlier + list(planned)})


def path_of(dest):
    """The record's file for dest."""
    return os.path.join(_folder(), file_name(dest))


def forget(dest):
    """Drops dest from the record; fine when it was never there."""
    try:
        nolinks.remove_entry(os.path.join(_folder(), file_name(dest)))
    except (OSError, ValueError):
        pass


def _read(path):
    raw = nolinks.read_regular(path, MAX_SIZE)
    try:
        data = json.loads(raw) if raw is not None else None
    except (ValueError, RecursionError):
        return None
    return data if isinstance(data, dict) else None


def planned_names(dest):
    """The names of folders the install into dest was about to make."""
    data = _read(os.path.join(_folder(), file_name(dest))) or {}
    names = data.get("planned")
    return [n for n in names if isinstance(n, str)] if isinstance(names, list) else []


def recorded():
    """The destinations on record, as absolute path strings."""
    folder = _folder()
    if not nolinks.real_dir(folder):
        return []
    try:
        names = sorted(os.listdir(folder))
    except OSError:
        return []
    found = []
    for name in names:
        if not name.endswith(".json") or name.startswith("."):
            continue
        dest = (_read(os.path.join(folder, name)) or {}).get("destination")
        if isinstance(dest, str) and os.path.isabs(dest) and "\x00" not in dest:
            found.append(dest)
    return found
