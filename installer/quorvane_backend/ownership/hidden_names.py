"""Names of the hidden entries an install keeps beside its destination.

`.<name>.staging-<hex>` holds a copy being made, `.<name>.old-<hex>` the
earlier install while the new one moves in, `.<name>.trash-<hex>` what is
being deleted and `.<name>.lock` marks the installer at work. A name of this
form alone proves nothing: an entry counts as ours only when it is a real
folder (not a link or junction) whose origin file names this product and the
same random id as its name (see origin.py).
"""

import os
import re
import secrets
from pathlib import Path

from ..fs import door, names, nolinks
from . import origin

_FLAGS = re.IGNORECASE if os.name == "nt" else 0


def lock_path(dest):
    dest = Path(dest)
    return dest.parent / ("." + dest.name + ".lock")


def new_token():
    return secrets.token_hex(4)


def path_for(dest, kind, token):
    dest = Path(dest)
    return dest.parent / ("." + dest.name + "." + kind + "-" + token)


def new_path(dest, kind):
    return path_for(dest, kind, new_token())


_SUFFIX = re.compile(r"(staging|old|trash)-([0-9a-f]{8})")
_SUFFIX_UPPER = re.compile(r"(STAGING|OLD|TRASH)-([0-9A-F]{8})")


def parse(name, dest_name):
    """(kind, token) when name has the form of one of ours for dest_name, else None.

    The whole name compares as the file system compares names (names.fold).
    """
    key = names.fold
    prefix = "." + dest_name + "."
    if len(name) <= len(prefix) or key(name[:len(prefix)]) != key(prefix):
        return None
    m = (_SUFFIX_UPPER if names.FOLDS_CASE else _SUFFIX).fullmatch(key(name[len(prefix):]))
    return (m.group(1).lower(), m.group(2).lower()) if m else None


def kind_of(name, dest_name):
    """'staging', 'old' or 'trash' when name has the form of one of ours, else None."""
    found = parse(name, dest_name)
    return found[0] if found else None


# Wider than the names we make (earlier versions used eight of [0-9a-z_]), so
# that nothing resembling them is ever chosen or shown.
_LOOSE = r"(staging-[0-9a-z_]{8}|(old|trash)-[0-9a-f]{8})"
_INTERNAL = re.compile(r"\..+\.(%s|lock)" % _LOOSE, _FLAGS | re.DOTALL)


def is_internal(path):
    """True when the path is, or lies in, one of our hidden entries."""
    return any(_INTERNAL.fullmatch(part) for part in Path(str(path)).parts)


def mentions_internal(text):
    """True when a message names one of our hidden entries anywhere in it."""
    return bool(re.search(r"\.[^\\/]+\.(%s|lock)" % _LOOSE, str(text), _FLAGS))


def candidates(dest):
    """Entries beside dest whose names have our form, as {kind: [paths]}."""
    dest = Path(dest)
    found = {}
    try:
        names = os.listdir(dest.parent)
    except (OSError, ValueError):
        return found
    for name in sorted(names):
        kind = kind_of(name, dest.name)
        if kind:
            found.setdefault(kind, []).append(dest.parent / name)
    return found


def ours(dest, log=None):
    """Our hidden folders beside dest, proven by their origin file, as {kind: [paths]}.

    Each list is in the order the folders were made, oldest first. Entries
    with our names that are links or carry no origin of ours are left alone
    and logged.
    """
    log = log or (lambda message: None)
    dest = Path(dest)
    found = {}
    for kind, paths in candidates(dest).items():
        for path in paths:
            st = nolinks.lstat(path)
            if st is None:
                continue
            if nolinks.is_link(st):
                log("Left alone %s: a link with a name the installer uses." % path)
                continue
            token = parse(path.name, dest.name)[1]
            mark = origin.read(path) if nolinks.real_dir(path) else None
            if mark is None or mark[0].lower() != token:
                log("Left alone %s: nothing shows the installer made it." % path)
                continue
            found.setdefault(kind, []).append((mark[1], path))
    return {kind: [p for _, p in sorted(items)] for kind, items in found.items()}


def next_seq(dest):
    """One above the sequence number of every folder of ours beside dest."""
    top = 0
    for paths in ours(dest).values():
        for path in paths:
            mark = origin.read(path)
            if mark:
                top = max(top, mark[1])
    return top + 1


def claim(path, dest):
    """Writes the origin file into a hidden folder of ours just made, before anything else."""
    path = Path(path)
    origin.write(path, parse(path.name, Path(dest).name)[1], next_seq(dest))


def make(dest, kind):
    """Creates a new hidden folder of ours, its origin file first inside; returns its path."""
    path = new_path(dest, kind)
    os.mkdir(path, 0o700)
    claim(path, dest)
    return path


def mark_aside(folder, dest, token):
    """Writes the origin, with id token, into `folder` about to be renamed to a hidden name."""
    origin.discard(folder)  # a stray one a kill left
    origin.write(folder, token, next_seq(dest))


def root(path, dest):
    """The door's root for one of our hidden folders beside dest: proven by its origin."""
    path = Path(path)
    found = parse(path.name, Path(dest).name)
    if found is None:
        raise ValueError("%s is not a name of ours" % path)
    return door.Root(path, door.OURS, origin.proof(found[1]))


def around(dest):
    """The door's root for our own entries directly beside dest."""
    return door.Root(Path(dest).parent, door.BESIDE)
