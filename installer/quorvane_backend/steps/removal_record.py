"""The per-user record of a begun removal (`uninstalling/` in the state folder):
the destination, what the install wrote outside it, the folders it made (in
it, and above it with their identity) and the uninstaller's own files. Read
back, it may be stale or forged: only its plain relative names are taken,
folders above only as [levels up, device, file id] of numbers, and one of
another shape is set aside."""

import json
import os

from .. import product
from ..fs import door, nolinks
from ..ownership import inprogress, marker

FOLDER = "uninstalling"
MAX_SIZE = 16 * 1024 * 1024


def _folder():
    return os.path.join(product.state_dir(), FOLDER)


def _record_path(dest):
    return os.path.join(_folder(), inprogress.file_name(dest))


def write(plan):
    folder = inprogress.ensure_folder(_folder())
    inprogress.write_whole(folder, inprogress.file_name(plan.dest), {
        "destination": plan.dest, "setup": plan.setup, "folders": plan.folders,
        "uninstaller": plan.uninstaller, "parents": plan.parents})


def _shaped(data):
    """The record when it has the shape begin() writes; else None."""
    if (not isinstance(data, dict) or not isinstance(data.get("destination"), str)
            or not os.path.isabs(data["destination"]) or "\x00" in data["destination"]):
        return None
    if data.get("setup") is not None and not isinstance(data["setup"], dict):
        return None
    for name in ("folders", "uninstaller"):
        found = data.get(name)
        if not isinstance(found, list) or not all(
                isinstance(rel, str) and _plain(rel) for rel in found):
            return None
    # The folders above dest: as numbers only, each proven again before it goes.
    data["parents"] = marker.clean_parent_list(data.get("parents"))
    return data


def _read(path, dest, log):
    """The record at path when it has our shape; one that has not is set aside, said once."""
    if nolinks.lstat(path) is None:
        return None
    raw = nolinks.read_regular(path, MAX_SIZE)
    try:
        data = json.loads(raw) if raw is not None else None
    except (ValueError, RecursionError, UnicodeDecodeError):
        data = None
    found = _shaped(data)
    if found is None:
        inprogress.set_aside(FOLDER + "/" + os.path.basename(path), log)
        return None
    return found if dest is None or found["destination"] == str(dest) else None


def pending(dest, log=None):
    """The record of a removal of dest that has begun, or None. A claim, not a proof."""
    return _read(_record_path(dest), dest, log)


def all_pending(log=None):
    """The destinations whose removal has begun and not ended."""
    folder = _folder()
    if not nolinks.real_dir(folder):
        return []
    found = []
    for name in sorted(os.listdir(folder)):
        if name.endswith(".json") and not name.startswith("."):
            data = _read(os.path.join(folder, name), None, log)
            if data is not None:
                found.append(data["destination"])
    return found


def end(dest):
    door.remove_file(inprogress.state_root(), FOLDER + "/" + inprogress.file_name(dest),
                     door.Regular())


def tidy_state(folders=(FOLDER, inprogress.FOLDER)):
    """Removes the installer's per-user folders once nothing is left in them."""
    root = inprogress.state_root()
    for name in folders:
        door.remove_folder(root, name)
    door.remove_folder(root)


def _plain(rel):
    return all(door.name_problem(part) is None for part in rel.split("/"))
