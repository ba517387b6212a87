"""What a chosen folder means, before anything is installed there.

Answers the folder step: where the files will really go (a folder of other
files gets a new product folder inside it, whether typed or picked), which
earlier install is there, the space needed and free, and anything that
would stop the install, in plain words, with the system's own words kept
apart as a detail. Install itself asks the same questions again.
"""

import errno
import os
import shutil
import sys
import threading
from pathlib import Path

from .. import messages, product
from ..fs import door, names
from ..ownership import hidden_names, marker
from . import install, payload

MAX_TEXT = 4096
# Files take whole clusters on disk; 4 KiB is the usual cluster of NTFS and ext4.
CLUSTER = 4096
_UNITS = ("KB", "MB", "GB", "TB", "PB")


class SurveyError(Exception):
    """The request itself is malformed (not a path given as text)."""


def format_size(size):
    """A size as Windows shows it: base 1024, three digits, cut rather than rounded."""
    if size < 1024:
        return "1 byte" if size == 1 else "%d bytes" % size
    value = float(size)
    for unit in _UNITS:
        value /= 1024
        if value < 1000 or unit == _UNITS[-1]:
            break
    for decimals in (2, 1, 0):
        if value < 10 ** (3 - decimals) or decimals == 0:
            scale = 10 ** decimals
            cut = int(value * scale + 1e-9) / scale
            return "%.*f %s" % (decimals, cut, unit)


def version_key(text):
    """The numbers of a dotted version, or None when it is not one."""
    if not isinstance(text, str) or not text:
        return None
    parts = text.strip().split(".")
    if not all(p.isdigit() for p in parts):
        return None
    numbers = [int(p) for p in parts]
    while len(numbers) > 1 and numbers[-1] == 0:
        numbers.pop()
    return tuple(numbers)


def relation(installed, ours=None):
    """'update', 'same', 'older' (ours is older than what is there) or 'unknown'."""
    a, b = version_key(installed), version_key(ours or product.VERSION)
    if a is None or b is None:
        return "unknown"
    return "update" if a < b else "same" if a == b else "older"


def earlier_text(found):
    name, ours = product.NAME, product.VERSION
    version, kind = found["version"], found["relation"]
    if kind == "update":
        return ("%s %s is installed in this folder. It will be updated to %s; files you "
                "added there are kept." % (name, version, ours))
    if kind == "same":
        return ("%s %s is already installed in this folder. It will be installed again "
                "(repaired); files you added there are kept." % (name, version))
    if kind == "older":
        return ("A newer version, %s %s, is installed in this folder. Installing %s "
                "would replace it with an older version; you will be asked first."
                % (name, version, ours))
    return ("An earlier install of %s is in this folder (its version is not known). It "
            "will be replaced; files you added there are kept." % name)


_measured = {}  # payload folder: its size, measured once a run
_measuring = threading.Lock()


def payload_size(payload_dir):
    """The space the installed files take: each file, and the marker, in whole clusters.

    Measured once a run (the payload does not change while the installer runs):
    listing 200,000 files takes more than a second, and every keystroke asks."""
    where = os.path.realpath(payload_dir)
    with _measuring:
        if where not in _measured:
            files = payload.list_payload(payload_dir)
            _measured[where] = CLUSTER + sum(
                -(-entry.size // CLUSTER) * CLUSTER for entry in files)
        return _measured[where]


def measure_soon(payload_dir):
    """Measures the payload in the background, so the folder step finds it done."""
    def measure():
        try:
            payload_size(payload_dir)
        except Exception:  # the folder step says what is wrong when it asks
            pass
    threading.Thread(target=measure, name="payload-size", daemon=True).start()


def _foreign(path):
    """A real folder holding entries, none of them an install of ours."""
    try:
        return (not path.is_symlink() and path.is_dir() and install.has_entries(path)
                and not install.is_earlier_install(path))
    except OSError:
        return False


def resolve(text, payload_dir=None):
    """(destination, moved): a folder of other files gets the product's own folder
    inside it. Raises InstallError when even that cannot be used."""
    try:
        return install.precheck(text, payload_dir), False
    except install.InstallError:
        typed = text.strip() if isinstance(text, str) and "\x00" not in text else ""
        here = Path(os.path.expanduser(typed))
        if not typed or not here.is_absolute() or not _foreign(Path(os.path.abspath(here))):
            raise
        here = Path(os.path.abspath(here))
    return install.precheck(str(here / product.NAME), payload_dir), True


class Problem(Exception):
    def __init__(self, message, detail=None):
        super().__init__(message)
        self.detail = detail


def _system_words(err):
    """The system's own words for err, with the file they are about."""
    if not isinstance(err, OSError):
        return str(err)
    words = err.strerror or str(err)
    return "%s (%s)" % (words, err.filename) if err.filename else words


def _nearest(dest):
    """The nearest folder that exists on the way to dest, and the names below it
    that the install will create."""
    missing = []
    here = dest
    while not os.path.lexists(here):
        if here.parent == here:
            raise Problem("The drive %s does not exist on this computer. Choose a folder "
                          "on a drive that does." % here)
        missing.insert(0, here.name)
        here = here.parent
    if not here.is_dir():
        raise Problem("%s is a file, so the folder %s cannot be made inside it. Choose "
                      "another folder." % (here, dest))
    return here, missing


def _check_names(dest, missing, platform):
    windows = (platform or sys.platform).startswith("win")
    for name in missing:
        why = names.name_problem(name, "win32" if windows else "linux")
        if why is None and len(name.encode("utf-8")) > names.MAX_NAME and not windows:
            why = "That name is too long."
        if why:
            raise Problem("The folder %s cannot be made: the name %s cannot be used. %s "
                          "Choose another name." % (dest, name, why))


def _probe(dest, base, missing):
    """Whether the system lets the install make its folders in base, found out without
    making any of the user's names: a folder made here could vanish from under a user
    who makes the same one meanwhile."""
    err = _posix_refusal(dest, base) if os.name != "nt" and hasattr(os, "statvfs") else \
        _trial_refusal(dest, base)
    if err is None:
        return
    if err.errno == errno.EROFS:
        why = "%s is on a drive that cannot be written to." % base
    elif err.errno in (errno.EACCES, errno.EPERM):
        why = "You may not create folders in %s." % base
    elif err.errno in (errno.ENOSPC, getattr(errno, "EDQUOT", errno.ENOSPC)):
        why = "The drive of %s is full." % base
    else:
        why = "The system does not allow new folders in %s." % base
    raise Problem("%s cannot be installed into %s. %s Choose a folder in your own "
                  "user folder instead." % (product.NAME, dest, why), _system_words(err))


def _posix_refusal(dest, base):
    try:
        found = os.statvfs(base)
    except OSError as e:
        return e
    if found.f_flag & getattr(os, "ST_RDONLY", 1):
        return OSError(errno.EROFS, os.strerror(errno.EROFS), str(base))
    if found.f_blocks == 0:
        # A file system of the kernel's (/proc, /sys): its modes say nothing; only a try
        # tells, under a name of ours.
        return _trial_refusal(dest, base)
    if not os.access(base, os.W_OK | os.X_OK):
        return OSError(errno.EACCES, os.strerror(errno.EACCES), str(base))
    return None


def _trial_refusal(dest, base):
    """Windows' rights are not in the modes: try, under a name of ours that no one else uses."""
    trial = Path(base) / hidden_names.new_path(dest, "staging").name
    try:
        os.mkdir(trial)
    except FileExistsError:
        return None
    except OSError as e:
        return e
    door.remove_folder(door.Root(trial, door.MADE))
    return None


def _why_not_writable(text, message, answer):
    """The install's check says only that a folder may not be written to: find out
    why (a read-only drive, no permission), in plain words with the system's apart."""
    try:
        dest = Path(os.path.abspath(os.path.expanduser(text.strip())))
        if message != messages.not_writable_message(dest):
            return
        base, missing = _nearest(dest)
        _probe(dest, base, missing)
    except Problem as e:
        answer.update(problem=str(e), detail=e.detail)
    except (OSError, ValueError, AttributeError):
        pass


def survey(text, payload_dir=None, platform=None, disk_usage=shutil.disk_usage,
           where_only=False):
    """Everything the folder step shows for the folder named by text; with
    where_only just where the files would go (the picker asks as the
    highlight moves, and need not try a folder each time)."""
    if text is not None and not isinstance(text, str):
        raise SurveyError("The destination must be a folder path, given as text.")
    if text is not None and len(text) > MAX_TEXT:
        raise SurveyError("That destination is too long to be a folder path.")
    payload_dir = payload_dir or product.PAYLOAD_DIR
    needed = payload_size(payload_dir)
    answer = {"typed": (text or "").strip(), "destination": None, "moved": False,
              "earlier": None, "needed": needed, "neededText": format_size(needed),
              "free": None, "freeText": None, "problem": None, "detail": None,
              "confirm": None}
    try:
        dest, moved = resolve(text, payload_dir)
        answer.update(destination=str(dest), moved=moved)
        found = marker.read_again(dest)
        if found is not None:
            version = found.get("version") if isinstance(found.get("version"), str) else None
            earlier = {"version": version, "relation": relation(version)}
            earlier["text"] = earlier_text(earlier)
            answer["earlier"] = earlier
            if earlier["relation"] == "older":
                answer["confirm"] = ("Replace %s %s with the older version %s?"
                                     % (product.NAME, version, product.VERSION))
        if where_only:
            return answer
        base, missing = _nearest(dest)
        _check_names(dest, missing, platform)
        _probe(dest, base, missing)
        free = disk_usage(str(base)).free
        answer.update(free=free, freeText=format_size(free))
        if free < needed:
            raise Problem("There is not enough free space for %s on the drive of %s: "
                          "it needs %s, and %s are free. Free some space, or choose a "
                          "folder on another drive." % (product.NAME, dest,
                                                        format_size(needed),
                                                        format_size(free)))
    except Problem as e:
        answer.update(problem=str(e), detail=e.detail)
    except install.InstallError as e:
        cause = e.__cause__
        plain = str(e)
        if isinstance(cause, OSError) and cause.errno == errno.ENAMETOOLONG:
            plain = ("The path %s is too long for this drive. Choose a shorter folder name."
                     % (text or "").strip())
        answer.update(problem=plain, detail=e.detail or (
            _system_words(cause) if isinstance(cause, OSError) else None))
        _why_not_writable(text, str(e), answer)
    except OSError as e:
        answer.update(problem="The folder %s cannot be checked. Choose another folder."
                      % (answer["destination"] or answer["typed"]),
                      detail=_system_words(e))
    return answer


def for_install(text, payload_dir=None, replace_newer=False):
    """The folder to install into, exactly as named (the page sends the survey's
    destination), and the survey behind it; InstallError when the folder step
    would have refused it."""
    dest = install.precheck(text, payload_dir)
    answer = survey(str(dest), payload_dir)
    if answer["problem"]:
        raise install.InstallError(answer["problem"])
    if answer["confirm"] and not replace_newer:
        raise install.InstallError(answer["earlier"]["text"])
    return dest, answer
