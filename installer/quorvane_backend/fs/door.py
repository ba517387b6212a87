"""The one door through which the installer deletes, moves aside or replaces anything.

Nothing read from a file (a marker, a record, a journal) decides alone what
goes. Each call names a root the operation itself may touch (the
destination, a hidden folder of ours beside it, a shortcut folder, the
per-user state folder, a folder a run made) and a plain relative path
below it, and brings a proof that the entry is ours. The door reaches the
entry from the root by descriptor, one name at a time, never through a
link, and checks the proof on the entry it then holds, just before it acts:

- Listed: a regular file the destination's marker lists (changed or not);
- Hash: a regular file that still holds exactly what we wrote;
- Identity: the very file we made (device and inode);
- Regular: any regular file, only in the state folder or a folder of ours;
- a folder of ours carries our origin file with the matching id, read
  again on every call, and loses it only together with the folder.

Anything else stays, and Kept says why in plain words. On Windows, which
has no descriptor-relative calls, each step is looked at by name first,
and any reparse point counts as a link.

Only the standard library: the detached clean-up runs this file's source.
"""

import errno
import hashlib
import json
import os
import secrets
import stat

DESTINATION = "destination"  # the folder installed into or uninstalled
OURS = "ours"                # a hidden folder of ours, proven by its origin file
SHORTCUTS = "shortcuts"      # a folder the product's shortcuts or icon go into
STATE = "state"              # the installer's per-user state folder
MADE = "made"                # a folder a run noted, then made: only removed empty
BESIDE = "beside"            # the folder holding a destination: our own entries only

WINDOWS = os.name == "nt"
REPARSE_POINT = getattr(stat, "FILE_ATTRIBUTE_REPARSE_POINT", 0x400)
_DIRECTORY_ATTR = getattr(stat, "FILE_ATTRIBUTE_DIRECTORY", 0x10)
_READONLY_ATTR = getattr(stat, "FILE_ATTRIBUTE_READONLY", 0x1)
_NOFOLLOW = getattr(os, "O_NOFOLLOW", 0)
_DIR_FLAGS = os.O_RDONLY | getattr(os, "O_DIRECTORY", 0) | _NOFOLLOW
_READ_FLAGS = (os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | _NOFOLLOW
               | getattr(os, "O_BINARY", 0))
_O_PATH = getattr(os, "O_PATH", 0)
BY_FD = (not WINDOWS and bool(_NOFOLLOW) and os.scandir in os.supports_fd
         and os.unlink in os.supports_dir_fd and os.rmdir in os.supports_dir_fd
         and os.open in os.supports_dir_fd and os.rename in os.supports_dir_fd
         and os.stat in os.supports_dir_fd)
MAX_HASHED = 16 * 1024 * 1024  # no file we write outside the destination is bigger
_ORIGIN_MAX = 4096
_DEVICES = {"CON", "PRN", "AUX", "NUL"} | {"COM%d" % i for i in range(1, 10)} | {
    "LPT%d" % i for i in range(1, 10)}


class Kept(OSError):
    """The door left an entry alone: nothing proves it ours, or it is not where it may act."""

    def __init__(self, path, why):
        # No errno: no system call failed, and the reason is said in our own words.
        super().__init__(why)
        self.path = str(path)
        self.why = why

    def __str__(self):
        return "%s was left as it is: %s" % (self.path, self.why)


# Proofs. Each is checked on the entry the door holds, at the moment it acts.

class Listed:
    """A regular file the destination's marker lists: ours, changed or not."""
    allowed = (DESTINATION, OURS)


class Regular:
    """Any regular file: only where everything is ours anyway."""
    allowed = (STATE, OURS)


class Hash:
    """A regular file that still holds exactly the bytes whose sha256 this is."""
    allowed = (DESTINATION, OURS, SHORTCUTS, STATE)

    def __init__(self, sha256):
        self.sha256 = sha256 if isinstance(sha256, str) else ""


class Identity:
    """The very entry we made: its device and inode."""
    allowed = (DESTINATION, OURS, SHORTCUTS, STATE, BESIDE, MADE)

    def __init__(self, dev, ino):
        self.id = (dev, ino)

    @classmethod
    def of(cls, st):
        return cls(st.st_dev, st.st_ino)


class Origin:
    """A folder of ours: its origin file names our product and the id its name ends in."""

    def __init__(self, name, product, token):
        self.name, self.product, self.token = name, product, str(token).lower()

    def matches(self, data):
        try:
            found = json.loads(data)
        except (ValueError, UnicodeDecodeError, RecursionError):
            return False
        return (isinstance(found, dict) and found.get("product") == self.product
                and isinstance(found.get("id"), str) and found["id"].lower() == self.token)


class Root:
    """A folder an operation may touch, named by the operation itself, never by a record.

    origin: for kind OURS, the proof the folder must carry on every call.
    """

    def __init__(self, path, kind, origin=None):
        self.path = os.path.abspath(str(path))
        self.kind = kind
        self.origin = origin
        if kind == OURS and origin is None:
            raise ValueError("a folder of ours is known only by its origin")

    def __repr__(self):
        return "Root(%r, %r)" % (self.path, self.kind)

    def show(self, rel=""):
        return os.path.join(self.path, *rel.split("/")) if rel else self.path


# Names and links.

def is_link(st):
    """A symlink, and on Windows every reparse point (junctions too)."""
    return stat.S_ISLNK(st.st_mode) or bool(
        getattr(st, "st_file_attributes", 0) & REPARSE_POINT)


def _lstat(path, dir_fd=None):
    try:
        return os.stat(path, dir_fd=dir_fd, follow_symlinks=False) if dir_fd is not None \
            else os.lstat(path)
    except (OSError, ValueError):
        return None


def name_problem(part, windows=WINDOWS):
    """Why part cannot be one name of a path below a root, or None."""
    if not isinstance(part, str) or part in ("", ".", "..") or "/" in part or "\x00" in part:
        return "not a plain name"
    if windows:
        # NTFS drops trailing dots and spaces and reads ':' as a stream: such a
        # name would reach another entry than the one it spells.
        if "\\" in part or ":" in part or part[-1] in ". ":
            return "a name Windows would read as another"
        if part.split(".")[0].rstrip(" ").upper() in _DEVICES:
            return "a name Windows keeps for devices"
    return None


def parts_of(rel, windows=WINDOWS):
    """rel ('a/b/c') as its names; ValueError unless each is a plain name."""
    if rel == "":
        return []
    if not isinstance(rel, str):
        raise ValueError("a relative path must be text")
    parts = rel.split("/")
    for part in parts:
        why = name_problem(part, windows)
        if why:
            raise ValueError("%r is %s" % (rel, why))
    return parts


def _check_proof(root, proof):
    if isinstance(proof, Origin) or root.kind not in getattr(proof, "allowed", ()):
        raise ValueError("%s cannot prove an entry ours in a %s folder"
                         % (type(proof).__name__, root.kind))


# Reaching an entry. By descriptor where the system has it, else by name.

def _unlock_dir(name, dir_fd):
    """Lets us into a folder of ours that has no read or search permission."""
    if not _O_PATH or not os.path.isdir("/proc/self/fd"):
        raise PermissionError(errno.EACCES, "cannot open", name)
    fd = os.open(name, _O_PATH | _NOFOLLOW | getattr(os, "O_DIRECTORY", 0), dir_fd=dir_fd)
    try:
        # The descriptor pins the entry itself: chmod through it follows no link.
        os.chmod("/proc/self/fd/%d" % fd, 0o700)
    finally:
        os.close(fd)


def _open_dir(name, dir_fd=None, unlock=False, follow=False):
    flags = _DIR_FLAGS & ~_NOFOLLOW if follow else _DIR_FLAGS
    try:
        return os.open(name, flags, dir_fd=dir_fd)
    except PermissionError:
        if not unlock:
            raise
        _unlock_dir(name, dir_fd)
        return os.open(name, flags, dir_fd=dir_fd)


# The user's own folders may be reached through a link of theirs (a linked home,
# ~/.local/share kept elsewhere); ours, and the destination, only as themselves.
_FOLLOWED = (BESIDE, SHORTCUTS)


def _read_at(name, dir_fd, limit):
    """(bytes, stat) of a regular file of at most limit bytes, opened without following."""
    fd = os.open(name, _READ_FLAGS, dir_fd=dir_fd)
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode) or st.st_size > limit:
            return None, st
        chunks, size = [], 0
        while size <= limit:
            block = os.read(fd, 1 << 16)
            if not block:
                break
            chunks.append(block)
            size += len(block)
        return (b"".join(chunks) if size <= limit else None), st
    finally:
        os.close(fd)


class _Place:
    """The folder holding an entry, reached from a root one checked step at a time.

    make: the folders on the way are made as needed (in a folder of ours only).
    """

    def __init__(self, root, parts, make=False):
        self.ops = ops = _steps()
        self.root, self.parts, self.where = root, parts, None
        if not parts:
            # The root itself: reached from the folder holding it.
            self.name = os.path.basename(root.path)
            self.where = ops.parent(root.path)
            return
        self.name = parts[-1]
        where = ops.open_top(root.path, follow=root.kind in _FOLLOWED)
        try:
            if root.origin is not None:
                _prove_origin(ops, where, root)
            for part in parts[:-1]:
                if make:
                    try:
                        ops.mkdir(where, part, 0o700)
                    except FileExistsError:
                        pass
                inner = ops.enter(where, part)
                ops.close(where)
                where = inner
        except BaseException:
            ops.close(where)
            raise
        self.where = where

    def shown(self):
        return self.root.show("/".join(self.parts))

    def lstat(self, name=None):
        return self.ops.lstat(self.where, name or self.name)

    def read(self, limit, name=None):
        try:
            return self.ops.read(self.where, name or self.name, limit)
        except OSError:
            return None, None

    def unlink(self, st, name=None):
        self.ops.unlink(self.where, name or self.name, st)

    def rmdir(self):
        self.ops.rmdir(self.where, self.name)

    def rename(self, to, name=None):
        """Moves the entry into the folder of the place `to`, as `name` or the name it holds."""
        self.ops.rename(self.where, self.name, to.where, name or to.name)

    def close(self):
        if self.where is not None:
            self.ops.close(self.where)
            self.where = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _prove_origin(ops, where, root):
    proof = root.origin
    try:
        data, _ = ops.read(where, proof.name, _ORIGIN_MAX)
    except OSError:
        data = None
    if data is None or not proof.matches(data):
        raise Kept(root.path, "nothing in it shows the installer made it")


def _unlink_by_name(path, st):
    attrs = getattr(st, "st_file_attributes", 0)
    if is_link(st) and (attrs & _DIRECTORY_ATTR or stat.S_ISDIR(st.st_mode)):
        os.rmdir(path)  # a directory link or junction goes as itself, never into its target
        return
    if attrs & _READONLY_ATTR:
        _writable(path)
    os.unlink(path)


def _writable(path):
    """Clears Windows' read-only attribute of the entry itself."""
    if os.chmod in os.supports_follow_symlinks:
        os.chmod(path, stat.S_IWRITE | stat.S_IREAD, follow_symlinks=False)
    else:
        os.chmod(path, stat.S_IWRITE | stat.S_IREAD)


def _same(a, b):
    return a is not None and b is not None and (a.st_dev, a.st_ino) == (b.st_dev, b.st_ino)


def _ours(place, st, proof):
    """None when st, the entry place names, passes proof; else why not, in plain words."""
    if isinstance(proof, Identity):
        return None if (st.st_dev, st.st_ino) == proof.id else "it is not the one we made"
    if is_link(st):
        return "it is a link"
    if not stat.S_ISREG(st.st_mode):
        return "it is not a plain file"
    if isinstance(proof, Hash):
        data, held = place.read(MAX_HASHED)
        if data is None or not _same(held, st):
            return "it is not a small plain file"
        if hashlib.sha256(data).hexdigest() != proof.sha256:
            return "it was changed since the installer wrote it"
    return None


# What the door does.

def remove_file(root, rel, proof):
    """Deletes the file at rel below root once proof holds on it; True when nothing is there.

    Raises Kept when it is not provably ours (it stays), OSError when the
    system would not delete it (held by a program).
    """
    _check_proof(root, proof)
    parts = parts_of(rel)
    if not parts:
        raise ValueError("a file below the root must be named")
    try:
        place = _Place(root, parts)
    except FileNotFoundError:
        return True
    except OSError as e:
        raise Kept(root.show(rel), "a link or no folder on the way") from e
    with place:
        st = place.lstat()
        if st is None:
            return True
        why = _ours(place, st, proof)
        if why:
            raise Kept(place.shown(), why)
        if not _same(place.lstat(), st):
            raise Kept(place.shown(), "it was replaced while being looked at")
        place.unlink(st)
    return True


def remove_folder(root, rel=""):
    """Removes the empty folder at rel below root (the root itself for ""); True when gone.

    An rmdir only: a folder that holds anything, or a link, stays (False).
    """
    if root.kind == BESIDE or (root.kind == OURS and not rel):
        raise ValueError("a folder beside the destination goes only by remove_tree")
    try:
        place = _Place(root, parts_of(rel))
    except FileNotFoundError:
        return True
    except OSError:
        return False
    with place:
        st = place.lstat()
        if st is None:
            return True
        if is_link(st) or not stat.S_ISDIR(st.st_mode):
            return False
        try:
            place.rmdir()
        except FileNotFoundError:
            return True
        except OSError:
            return False
    return True


def remove_tree(root):
    """Deletes a folder of ours (kind OURS) with all it holds; links inside go as links.

    Its origin file is read again first and goes last, with the folder
    itself: whatever a kill or a held file leaves still shows it is ours.
    Never raises but Kept; True once the folder is gone.
    """
    if root.kind != OURS:
        raise ValueError("only a folder of ours goes whole")
    st = _lstat(root.path)
    if st is None:
        return True
    if is_link(st) or not stat.S_ISDIR(st.st_mode):
        raise Kept(root.path, "it is a link, not a folder of the installer's")
    _remove_tree(_steps(), root)
    return _lstat(root.path) is None


def _add_mode(fd):
    try:
        mode = stat.S_IMODE(os.fstat(fd).st_mode)
        if mode & stat.S_IRWXU != stat.S_IRWXU:
            os.chmod(fd, mode | stat.S_IRWXU)
    except OSError:
        pass


def _writable_dir(path):
    if WINDOWS:
        st = _lstat(path)
        if st is not None and not is_link(st) and (
                getattr(st, "st_file_attributes", 0) & _READONLY_ATTR):
            try:
                _writable(path)
            except OSError:
                pass
        return
    try:
        fd = _open_dir(path, unlock=True)
    except OSError:
        return
    _add_mode(fd)
    os.close(fd)


# Each step of the door, taken one of two ways: the two sets have the same
# names. `where` is the folder a step starts from: a descriptor, or a path.
# open_top and enter pass no link (open_top a link at the root itself only
# with follow, for the user's own folders); with unlock, a folder of ours
# without permissions is opened all the same (by name nothing is opened).

class _ByDescriptor:
    """Each step relative to a folder held open: what is held cannot be swapped."""

    @staticmethod
    def open_top(path, follow=False, unlock=False):
        return _open_dir(path, unlock=unlock, follow=follow)

    @staticmethod
    def enter(where, name, unlock=False):
        return _open_dir(name, where, unlock)

    unlock = staticmethod(_add_mode)
    identity = staticmethod(os.fstat)

    @staticmethod
    def parent(path):
        return os.open(os.path.dirname(path), os.O_RDONLY | getattr(os, "O_DIRECTORY", 0))

    close = staticmethod(os.close)

    @staticmethod
    def look(where, entry):
        # The listing tells a folder from the rest: only a folder needs a look of its own.
        return entry.stat(follow_symlinks=False) if entry.is_dir(follow_symlinks=False) else None

    @staticmethod
    def lstat(where, name):
        return _lstat(name, where)

    @staticmethod
    def read(where, name, limit):
        return _read_at(name, where, limit)

    @staticmethod
    def create(where, name, flags, mode):
        return os.open(name, flags, mode, dir_fd=where)

    @staticmethod
    def mkdir(where, name, mode):
        os.mkdir(name, mode, dir_fd=where)

    @staticmethod
    def link(where, name, to_where, to_name):
        os.link(name, to_name, src_dir_fd=where, dst_dir_fd=to_where, follow_symlinks=False)

    @staticmethod
    def rename(where, name, to_where, to_name):
        os.rename(name, to_name, src_dir_fd=where, dst_dir_fd=to_where)

    @staticmethod
    def replace(where, name, to_where, to_name):
        os.replace(name, to_name, src_dir_fd=where, dst_dir_fd=to_where)

    @staticmethod
    def unlink(where, name, st=None):
        os.unlink(name, dir_fd=where)

    @staticmethod
    def rmdir(where, name):
        os.rmdir(name, dir_fd=where)


class _ByName:
    """The same steps by path, each folder looked at first and any reparse point a link."""

    @staticmethod
    def open_top(path, follow=False, unlock=False):
        try:
            st = os.stat(path) if follow else os.lstat(path)
        except (OSError, ValueError):
            st = None
        return _ByName._folder(path, st)

    @staticmethod
    def enter(where, name, unlock=False):
        path = os.path.join(where, name)
        return _ByName._folder(path, _lstat(path))

    @staticmethod
    def _folder(path, st):
        if st is None or is_link(st) or not stat.S_ISDIR(st.st_mode):
            raise Kept(path, "a link or no folder on the way")
        return path

    unlock = staticmethod(_writable_dir)
    identity = staticmethod(_lstat)
    parent = staticmethod(os.path.dirname)

    @staticmethod
    def close(where):
        pass

    @staticmethod
    def look(where, entry):
        return os.lstat(entry.path)

    @staticmethod
    def lstat(where, name):
        return _lstat(os.path.join(where, name))

    @staticmethod
    def read(where, name, limit):
        return _read_at(os.path.join(where, name), None, limit)

    @staticmethod
    def create(where, name, flags, mode):
        return os.open(os.path.join(where, name), flags, mode)

    @staticmethod
    def mkdir(where, name, mode):
        os.mkdir(os.path.join(where, name), mode)

    @staticmethod
    def link(where, name, to_where, to_name):
        os.link(os.path.join(where, name), os.path.join(to_where, to_name))

    @staticmethod
    def rename(where, name, to_where, to_name):
        os.rename(os.path.join(where, name), os.path.join(to_where, to_name))

    @staticmethod
    def replace(where, name, to_where, to_name):
        os.replace(os.path.join(where, name), os.path.join(to_where, to_name))

    @staticmethod
    def unlink(where, name, st=None):
        path = os.path.join(where, name)
        _unlink_by_name(path, os.lstat(path) if st is None else st)

    @staticmethod
    def rmdir(where, name):
        os.rmdir(os.path.join(where, name))


def _steps():
    return _ByDescriptor if BY_FD else _ByName


def _remove_tree(ops, root):
    last = root.origin.name
    try:
        top = ops.open_top(root.path, unlock=True)
    except OSError:
        return
    try:
        _prove_origin(ops, top, root)
        ops.unlock(top)
        held = ops.identity(top)
        _empty(ops, top, last)
        try:
            names = os.listdir(top)
            if [_key(n) for n in names] != [_key(last)]:
                return
            parent = ops.parent(root.path)
        except OSError:
            return
        try:
            name = os.path.basename(root.path)
            if not _same(ops.lstat(parent, name), held):
                return
            # The origin goes with the folder: a kill between the two leaves an
            # empty folder, which the record names until it is gone.
            ops.unlink(top, names[0])
            ops.rmdir(parent, name)
        except OSError:
            pass
        finally:
            ops.close(parent)
    finally:
        ops.close(top)


def _empty(ops, top, last):
    """Empties the folder at top, but for `last` directly in it; a stack, any depth."""
    stack = [(top, None, None)]  # the folders entered: each with its name and look
    stuck = set()                # folders that could not be emptied, as (dev, inode)
    while stack:
        where, name, seen = stack[-1]
        child = None
        try:
            with os.scandir(where) as it:
                for entry in it:
                    if len(stack) == 1 and _key(entry.name) == _key(last):
                        continue
                    try:
                        st = ops.look(where, entry)
                        if st is None or is_link(st) or not stat.S_ISDIR(st.st_mode):
                            ops.unlink(where, entry.name, st)  # a link goes as the link
                        elif (st.st_dev, st.st_ino) not in stuck:
                            inner = ops.enter(where, entry.name, unlock=True)
                            ops.unlock(inner)
                            child = (inner, entry.name, st)
                            break
                    except OSError:
                        continue
        except OSError:
            pass
        if child is not None:
            stack.append(child)
            continue
        stack.pop()
        if stack:
            try:
                ops.rmdir(stack[-1][0], name)
            except OSError:
                stuck.add((seen.st_dev, seen.st_ino))
            ops.close(where)


def _key(name):
    # NTFS compares names through its one-to-one upper-case table.
    if not WINDOWS:
        return name
    return "".join(c.upper() if len(c.upper()) == 1 else c for c in name)


def move_file(root, rel, trash, to=None, proof=None):
    """Moves the file at rel below root into trash (a folder of ours) at `to` (rel).

    True once moved, False when no such file is there (or a link is on the
    way); raises Kept when it fails its proof, OSError when the system
    refuses (held; EXDEV across file systems).
    """
    proof = proof or Listed()
    _check_proof(root, proof)
    if trash.kind != OURS:
        raise ValueError("files move only into a folder of ours")
    parts = parts_of(rel)
    to_parts = parts_of(to if to is not None else rel)
    if not parts or not to_parts:
        raise ValueError("a file below the root must be named")
    try:
        place = _Place(root, parts)
    except OSError:
        return False
    with place:
        st = place.lstat()
        if st is None:
            return False
        why = _ours(place, st, proof)
        if why:
            if isinstance(proof, Listed):
                return False  # not there as the file the marker lists: not ours
            raise Kept(place.shown(), why)
        with _Place(trash, to_parts, make=True) as target:
            if not _same(place.lstat(), st):
                return False
            try:
                place.rename(target)
            except FileNotFoundError:
                return False
    return True


def rename(src, src_rel, dst, dst_rel, proof=None):
    """Moves one entry as it is (a link as the link) from below src to below dst.

    A folder beside the destination moves only with its origin proof
    (Origin) or Identity; nothing is put where something already is.
    Returns True once moved, False when nothing is at src_rel.
    """
    sparts, dparts = parts_of(src_rel), parts_of(dst_rel)
    if not sparts or not dparts:
        raise ValueError("an entry below the root must be named")
    if src.kind == BESIDE and not isinstance(proof, (Origin, Identity)):
        raise ValueError("an entry beside the destination moves only with proof")
    if src.kind in (SHORTCUTS, MADE) or dst.kind in (SHORTCUTS, MADE):
        raise ValueError("nothing is moved into or out of that folder")
    try:
        here = _Place(src, sparts)
    except FileNotFoundError:
        return False
    except OSError as e:
        raise Kept(src.show(src_rel), "a link or no folder on the way") from e
    with here:
        st = here.lstat()
        if st is None:
            return False
        if isinstance(proof, Origin):
            if is_link(st) or not stat.S_ISDIR(st.st_mode):
                raise Kept(here.shown(), "it is a link, not a folder of the installer's")
            inner = Root(here.shown(), OURS, proof)
            try:
                where = here.ops.enter(here.where, here.name)
            except FileNotFoundError:
                return False
            try:
                _prove_origin(here.ops, where, inner)
                if not _same(here.ops.identity(where), st):
                    raise Kept(here.shown(), "it was replaced while being looked at")
            finally:
                here.ops.close(where)
        elif isinstance(proof, Identity) and (st.st_dev, st.st_ino) != proof.id:
            raise Kept(here.shown(), "it is not the one we made")
        try:
            there = _Place(dst, dparts)
        except OSError as e:
            raise Kept(dst.show(dst_rel), "a link or no folder on the way") from e
        with there:
            if there.lstat() is not None:
                raise FileExistsError(errno.EEXIST, "something is there", there.shown())
            here.rename(there)
    return True


def write_file(root, rel, data, mode=0o644, replaces=None):
    """Puts data at rel below root in one step: made new, or over an entry proven ours.

    Something else at that name (the user's own file, a link, a folder)
    stays, and Kept says so. Returns the sha256 of what was written.
    """
    if root.kind in (BESIDE, MADE):
        raise ValueError("no file is written there")
    if replaces is not None:
        _check_proof(root, replaces)
    parts = parts_of(rel)
    if not parts:
        raise ValueError("a file below the root must be named")
    try:
        place = _Place(root, parts)
    except OSError as e:
        raise Kept(root.show(rel), "a link or no folder on the way") from e
    with place:
        temp = _temp_name(parts[-1])
        made = _create(place, temp, data, mode)
        try:
            st = place.lstat()
            if st is not None:
                why = "it is not the installer's" if replaces is None else \
                    _ours(place, st, replaces)
                if why:
                    raise Kept(place.shown(), why)
            if st is None and _link_new(place, temp):
                pass  # in place, and nothing that came meanwhile was replaced
            else:
                if st is not None and not _same(place.lstat(), st):
                    raise Kept(place.shown(), "it was replaced while being looked at")
                place.ops.replace(place.where, temp, place.where, place.name)
                made = None
        finally:
            if made is not None:
                _drop_temp(place, temp, made)
    return hashlib.sha256(data).hexdigest()


def _temp_name(name, token=None):
    return ".%s.%s.tmp" % (name[:64], token or secrets.token_hex(4))


def remove_temps(root, rel, proof):
    """Removes what a write of rel that a kill cut short left beside it: its temporary
    files, those that pass proof (the bytes that write was putting there). Returns how many."""
    parts = parts_of(rel)
    if not parts:
        raise ValueError("a file below the root must be named")
    folder = "/".join(parts[:-1])
    head, tail = _temp_name(parts[-1], "\0").split("\0")
    try:
        names = os.listdir(root.show(folder))
    except OSError:
        return 0
    gone = 0
    for name in names:
        token = name[len(head):-len(tail)] if name.startswith(head) and name.endswith(tail) else ""
        if len(token) == 8 and all(c in "0123456789abcdef" for c in token):
            try:
                remove_file(root, (folder + "/" if folder else "") + name, proof)
                gone += 1
            except (Kept, ValueError):
                pass
            except OSError:
                pass
    return gone


def _create(place, name, data, mode):
    flags = (os.O_WRONLY | os.O_CREAT | os.O_EXCL | _NOFOLLOW | getattr(os, "O_BINARY", 0))
    fd = place.ops.create(place.where, name, flags, mode)
    try:
        st = os.fstat(fd)
        try:
            view = memoryview(data)
            while view:
                view = view[os.write(fd, view):]
            if not WINDOWS:
                os.chmod(fd, mode)  # whatever the umask took away
        except BaseException:
            _drop_temp(place, name, st)
            raise
        return st
    finally:
        os.close(fd)


def _link_new(place, temp):
    """A hard link at the final name: made only if nothing is there yet."""
    try:
        place.ops.link(place.where, temp, place.where, place.name)
    except FileExistsError:
        raise Kept(place.shown(), "something came to that name meanwhile")
    except (OSError, NotImplementedError, TypeError):
        return False  # a file system without hard links: a rename, after one more look
    return True


def _drop_temp(place, name, st):
    try:
        now = place.lstat(name)
        if _same(now, st):
            place.unlink(now, name)
    except OSError:
        pass


def set_aside(root, rel, label="damaged"):
    """Renames a file we cannot read as ours to a name of its own beside it; returns that.

    Only in the state folder: a damaged record is kept for a person, out of
    the way, never deleted.
    """
    if root.kind != STATE:
        raise ValueError("only records are set aside")
    parts = parts_of(rel)
    new = "%s.%s-%s" % (parts[-1], label, secrets.token_hex(4))
    place = _Place(root, parts)
    with place:
        st = place.lstat()
        if st is None:
            return None
        place.rename(place, new)
    return "/".join(parts[:-1] + [new])
