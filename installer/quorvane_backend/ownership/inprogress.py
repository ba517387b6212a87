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

from .. import product
from ..fs import door, nolinks
from ..fs.names import fold

FOLDER = "in-progress"
MAX_SIZE = 64 * 1024


def _folder():
    return os.path.join(product.state_dir(), FOLDER)


def file_name(dest):
    """The name of dest's record: the same for every spelling the file system takes as one."""
    text = fold(os.path.normpath(str(dest)))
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


def state_root():
    """The door's root for the installer's own per-user folder."""
    return door.Root(product.state_dir(), door.STATE)


def write_whole(folder, name, data):
    """Puts one record file of the state folder in place at once (the door's write)."""
    rel = os.path.basename(folder) + "/" + name
    try:
        door.write_file(state_root(), rel, json.dumps(data).encode("utf-8", "surrogatepass"),
                        0o600, replaces=door.Regular())
    except door.Kept:
        # Not a plain file at our record's name: set aside, and ours written after all.
        set_aside(rel)
        door.write_file(state_root(), rel, json.dumps(data).encode("utf-8", "surrogatepass"),
                        0o600, replaces=door.Regular())


def set_aside(rel, log=None):
    """Moves a record we cannot read as ours out of the way, under a name of its own."""
    try:
        new = door.set_aside(state_root(), rel)
    except (OSError, ValueError):
        return
    if new and log:
        log("Set aside %s, which is not a record the installer can read, as %s."
            % (os.path.join(product.state_dir(), *rel.split("/")),
               os.path.join(product.state_dir(), *new.split("/"))))


def record(dest, planned=()):
    """Notes that an install into dest is going on; raises OSError if it cannot.

    planned names a folder about to be made beside dest: made empty and killed
    before its origin file, it can be known as ours only from here.
    """
    folder = ensure_folder()
    # Names a killed run planned and left stay until recovery has looked at them:
    # under any of our kinds, since a folder renamed to another keeps its id.
    beside_dest = os.path.dirname(os.path.abspath(str(dest)))
    try:
        there = {n.rsplit("-", 1)[-1] for n in os.listdir(beside_dest)}
    except OSError:
        there = set()
    earlier = [n for n in planned_names(dest)
               if n not in planned and n.rsplit("-", 1)[-1] in there]
    write_whole(folder, file_name(dest), {"destination": str(dest),
                                          "planned": earlier + list(planned)})


def planned_left(dest):
    """True while a folder a run planned beside dest is still there, ours or not yet proven."""
    tokens = planned_tokens(dest)
    if not tokens:
        return False
    beside_dest = os.path.dirname(os.path.abspath(str(dest)))
    try:
        names = os.listdir(beside_dest)
    except OSError:
        return False
    prefix = fold("." + os.path.basename(os.path.abspath(str(dest))) + ".")
    return any(fold(n).startswith(prefix) and fold(n).rsplit("-", 1)[-1].lower()
               in tokens for n in names)


def path_of(dest):
    """The record's file for dest."""
    return os.path.join(_folder(), file_name(dest))


def forget(dest):
    """Drops dest from the record; fine when it was never there."""
    try:
        door.remove_file(state_root(), FOLDER + "/" + file_name(dest), door.Regular())
    except (OSError, ValueError):
        pass


def _shaped(data):
    """The record when it has the shape we write: an absolute destination, names planned."""
    if not isinstance(data, dict):
        return None
    dest, planned = data.get("destination"), data.get("planned", [])
    if (not isinstance(dest, str) or not os.path.isabs(dest) or "\x00" in dest
            or not isinstance(planned, list) or len(planned) > 64
            or not all(isinstance(n, str) and door.name_problem(n) is None for n in planned)):
        return None
    return data


def _read(path, log=None):
    """The record at path, or None; one of the wrong shape is set aside, said once."""
    st = nolinks.lstat(path)
    if st is None:
        return None
    raw = nolinks.read_regular(path, MAX_SIZE)
    try:
        data = _shaped(json.loads(raw)) if raw is not None else None
    except (ValueError, RecursionError):
        data = None
    if data is None:
        set_aside(FOLDER + "/" + os.path.basename(path), log)
    return data


def planned_names(dest):
    """The names of folders the install into dest was about to make."""
    return list((_read(os.path.join(_folder(), file_name(dest))) or {}).get("planned", []))


def planned_tokens(dest):
    """The ids those names end in: a folder renamed to another kind keeps its id."""
    tokens = set()
    for name in planned_names(dest):
        tail = name.rsplit("-", 1)[-1]
        if len(tail) == 8:
            tokens.add(fold(tail).lower())
    return tokens


def recorded(log=None):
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
        dest = (_read(os.path.join(folder, name), log) or {}).get("destination")
        if dest:
            found.append(dest)
    return found
