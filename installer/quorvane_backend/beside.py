"""Names of the hidden entries an install keeps beside its destination.

`.<name>.staging-<hex>` holds a copy being made, `.<name>.old-<hex>` the
earlier install while the new one moves in, `.<name>.trash-<hex>` what is
being deleted and `.<name>.lock` marks the installer at work. Only names of
exactly this form count as ours, so a user's folder is never mistaken for one.
"""

import os
import re
import secrets
from pathlib import Path

_FLAGS = re.IGNORECASE if os.name == "nt" else 0


def lock_path(dest):
    dest = Path(dest)
    return dest.parent / ("." + dest.name + ".lock")


def new_path(dest, kind):
    dest = Path(dest)
    return dest.parent / ("." + dest.name + "." + kind + "-" + secrets.token_hex(4))


# Earlier versions named staging folders with tempfile's eight letters.
_SUFFIX = r"(staging-[0-9a-z_]{8}|(old|trash)-[0-9a-f]{8})"


def kind_of(name, dest_name):
    """'staging', 'old' or 'trash' when name is one of ours for dest_name, else None."""
    m = re.fullmatch(r"\.%s\.%s" % (re.escape(dest_name), _SUFFIX), name, _FLAGS)
    return m.group(1).split("-")[0].lower() if m else None


_INTERNAL = re.compile(r"\..+\.(%s|lock)" % _SUFFIX, _FLAGS | re.DOTALL)


def is_internal(path):
    """True when the path is, or lies in, one of our hidden entries."""
    return any(_INTERNAL.fullmatch(part) for part in Path(str(path)).parts)


def mentions_internal(text):
    """True when a message names one of our hidden entries anywhere in it."""
    return bool(re.search(r"\.[^\\/]+\.(%s|lock)" % _SUFFIX, str(text), _FLAGS))


def entries(dest):
    """Our hidden entries beside dest, as {kind: [paths]}; empty when there are none."""
    dest = Path(dest)
    found = {}
    try:
        names = os.listdir(dest.parent)
    except OSError:
        return found
    for name in sorted(names):
        kind = kind_of(name, dest.name)
        if kind:
            found.setdefault(kind, []).append(dest.parent / name)
    return found
