"""The per-user record of a begun removal (`uninstalling/` in the state folder):
the destination, what the install wrote outside it, the folders it made and
the uninstaller's own files. Read back, it may be stale or forged: only its
plain relative names are taken."""

import json
import os

from .. import product
from ..fs import nolinks
from ..ownership import inprogress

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
        "uninstaller": plan.uninstaller})


def pending(dest):
    """The record of a removal of dest that has begun, or None."""
    raw = nolinks.read_regular(_record_path(dest), MAX_SIZE)
    try:
        data = json.loads(raw) if raw is not None else None
    except (ValueError, RecursionError):
        return None
    if not isinstance(data, dict) or data.get("destination") != str(dest):
        return None
    for name in ("folders", "uninstaller"):
        found = data.get(name)
        data[name] = [rel for rel in found if isinstance(rel, str) and _plain(rel)] \
            if isinstance(found, list) else []
    return data


def all_pending():
    """The destinations whose removal has begun and not ended."""
    folder = _folder()
    if not nolinks.real_dir(folder):
        return []
    found = []
    for name in sorted(os.listdir(folder)):
        if not name.endswith(".json"):
            continue
        raw = nolinks.read_regular(os.path.join(folder, name), MAX_SIZE)
        try:
            dest = json.loads(raw).get("destination") if raw else None
        except (ValueError, RecursionError, AttributeError):
            dest = None
        if isinstance(dest, str) and os.path.isabs(dest):
            found.append(dest)
    return found


def end(dest):
    nolinks.remove_entry(_record_path(dest))


def tidy_state(folders=(FOLDER, inprogress.FOLDER)):
    """Removes the installer's per-user folders once nothing is left in them."""
    top = product.state_dir()
    for path in [os.path.join(top, name) for name in folders] + [top]:
        if nolinks.real_dir(path):
            try:
                os.rmdir(path)  # only an empty one
            except OSError:
                pass


def _plain(rel):
    return all(part not in ("", ".", "..") for part in rel.split("/")) and "\\" not in rel
