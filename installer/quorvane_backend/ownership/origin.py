"""The file that shows a hidden folder beside a destination is ours, and when it was made.

Each staging, old and trash folder gets it before anything else happens to
that folder: our product id, the random id that the folder's name ends in,
and a sequence number one above every other folder of ours beside the same
destination. Recovery touches only folders that carry it, and orders them by
that number, never by times that the disk or the user may change.
"""

import json
import os

from .. import product
from ..fs import nolinks
from . import marker

NAME = product.ORIGIN_FILE
MAX_SIZE = 4096


def content(token, seq):
    return json.dumps({"product": product.PRODUCT_ID, "id": token, "seq": seq},
                      separators=(",", ":")).encode("ascii")


def write(folder, token, seq):
    """Puts the origin file into folder; a stray one left by a kill is replaced."""
    path = os.path.join(folder, NAME)
    nolinks.remove_entry(path)
    nolinks.create_file(path, content(token, seq))


def read(folder):
    """(id, seq) from folder's origin file when it is ours and well formed, else None."""
    data = marker.read_ours(os.path.join(folder, NAME), MAX_SIZE)
    if data is None:
        return None
    token, seq = data.get("id"), data.get("seq")
    if not isinstance(token, str) or type(seq) is not int or seq < 0:
        return None
    return token, seq


def discard(folder):
    """Removes the origin file once the folder has become something else (the destination)."""
    try:
        nolinks.remove_entry(os.path.join(folder, NAME))
    except OSError:
        pass  # a stray origin file inside an install is skipped by every reader
