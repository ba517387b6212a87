"""File-system steps that work on an entry itself, never through a link.

Whatever we remove, move, chmod or write may have been swapped for a link
by someone else: a symlink, or on Windows any reparse point (a junction
needs no privilege to make). Such an entry is handled as the link it is:
removed as a link, never walked into, never changed through.
"""

import os
import stat

REPARSE_POINT = getattr(stat, "FILE_ATTRIBUTE_REPARSE_POINT", 0x400)
_DIRECTORY_ATTR = getattr(stat, "FILE_ATTRIBUTE_DIRECTORY", 0x10)
_READONLY_ATTR = getattr(stat, "FILE_ATTRIBUTE_READONLY", 0x1)
NOFOLLOW = getattr(os, "O_NOFOLLOW", 0)
_DIR_FLAGS = os.O_RDONLY | getattr(os, "O_DIRECTORY", 0) | NOFOLLOW
_O_PATH = getattr(os, "O_PATH", 0)
# Walking by descriptor keeps every step inside the folder we opened, even if
# a name on the way is swapped for a link meanwhile.
_BY_FD = (os.name != "nt" and bool(NOFOLLOW) and os.scandir in os.supports_fd
          and os.unlink in os.supports_dir_fd and os.rmdir in os.supports_dir_fd
          and os.open in os.supports_dir_fd)


def is_link(st):
    """True for a symlink, and on Windows for every reparse point (junctions too)."""
    return stat.S_ISLNK(st.st_mode) or bool(
        getattr(st, "st_file_attributes", 0) & REPARSE_POINT)


def lstat(path):
    """os.lstat, or None when there is nothing there (or it cannot be looked at)."""
    try:
        return os.lstat(path)
    except (OSError, ValueError):
        return None


def real_dir(path):
    """A folder itself, not a link or a Windows junction to one somewhere else."""
    st = lstat(path)
    return st is not None and not is_link(st) and stat.S_ISDIR(st.st_mode)


def open_dir(path, dir_fd=None):
    """A descriptor of the folder itself; raises OSError for a link or anything else."""
    return os.open(path, _DIR_FLAGS, dir_fd=dir_fd)


def add_mode(fd, bits):
    """Adds mode bits through an open descriptor; returns the mode it had."""
    mode = stat.S_IMODE(os.fstat(fd).st_mode)
    if mode & bits != bits:
        os.chmod(fd, mode | bits)
    return mode


def _unlock_dir(name, dir_fd):
    """Lets us into a folder of ours that has no read or search permission."""
    if not _O_PATH or not os.path.isdir("/proc/self/fd"):
        raise PermissionError("cannot open %s" % name)
    fd = os.open(name, _O_PATH | NOFOLLOW | getattr(os, "O_DIRECTORY", 0), dir_fd=dir_fd)
    try:
        # The descriptor pins the entry itself: chmod through it follows no link.
        os.chmod("/proc/self/fd/%d" % fd, 0o700)
    finally:
        os.close(fd)


def _open_child(name, dir_fd):
    try:
        return open_dir(name, dir_fd)
    except PermissionError:
        _unlock_dir(name, dir_fd)
        return open_dir(name, dir_fd)


def remove_tree(path, last=None):
    """Deletes a folder of ours and everything in it; links inside go as links.

    `last` names an entry directly inside that is removed only once all else
    has gone, so a folder that still holds anything still holds it. Never
    raises; returns True once the folder is gone. A link at path itself is
    left alone: only its owner's caller can say whether it may go.
    """
    st = lstat(path)
    if st is None:
        return True
    if is_link(st) or not stat.S_ISDIR(st.st_mode):
        return False
    if _BY_FD:
        _remove_by_fd(path, last)
    else:
        _remove_by_path(path, last)
    return lstat(path) is None


def _remove_by_fd(path, last):
    try:
        top = _open_child(path, None)
    except OSError:
        return
    stack = [(top, None)]  # open folders, each with its name in the one below
    stuck = set()          # folders that could not be emptied, as (dev, inode)
    try:
        add_mode(top, stat.S_IRWXU)
    except OSError:
        pass
    while stack:
        fd, name = stack[-1]
        child = None
        try:
            with os.scandir(fd) as it:
                for entry in it:
                    if len(stack) == 1 and entry.name == last:
                        continue
                    try:
                        if not entry.is_dir(follow_symlinks=False):
                            os.unlink(entry.name, dir_fd=fd)
                            continue
                        st = entry.stat(follow_symlinks=False)
                        if (st.st_dev, st.st_ino) in stuck:
                            continue
                        cfd = _open_child(entry.name, fd)
                        try:
                            add_mode(cfd, stat.S_IRWXU)
                        except OSError:
                            pass
                        child = (cfd, entry.name)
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
                os.rmdir(name, dir_fd=stack[-1][0])
            except OSError:
                st = os.fstat(fd)
                stuck.add((st.st_dev, st.st_ino))
        elif last is not None:
            try:
                if os.listdir(fd) == [last]:  # what could not go still shows it is ours
                    os.unlink(last, dir_fd=fd)
            except OSError:
                pass
        os.close(fd)
    try:
        os.rmdir(path)
    except OSError:
        pass


def _remove_entry(path, st):
    attrs = getattr(st, "st_file_attributes", 0)
    if is_link(st):
        # A directory link or junction on Windows goes with rmdir, never into its target.
        if attrs & _DIRECTORY_ATTR or stat.S_ISDIR(st.st_mode):
            os.rmdir(path)
        else:
            os.unlink(path)
        return
    if attrs & _READONLY_ATTR:
        make_writable_file(path)
    os.unlink(path)


def make_writable_file(path):
    """Clears Windows' read-only attribute of the entry itself (checked not a link)."""
    if os.chmod in os.supports_follow_symlinks:
        os.chmod(path, stat.S_IWRITE | stat.S_IREAD, follow_symlinks=False)
    else:
        # Before Python 3.13 os.chmod on Windows acts on the entry itself.
        os.chmod(path, stat.S_IWRITE | stat.S_IREAD)


def _writable_dir(path):
    if os.name == "nt":
        st = lstat(path)
        if st is not None and not is_link(st) and (
                getattr(st, "st_file_attributes", 0) & _READONLY_ATTR):
            try:
                make_writable_file(path)
            except OSError:
                pass
        return
    try:
        fd = _open_child(path, None)
    except OSError:
        return
    try:
        add_mode(fd, stat.S_IRWXU)
    except OSError:
        pass
    finally:
        os.close(fd)


def _remove_by_path(path, last):
    """The same walk by names, where the platform has no descriptor-relative calls."""
    stack = [path]
    stuck = set()
    _writable_dir(path)
    while stack:
        folder = stack[-1]
        child = None
        try:
            with os.scandir(folder) as it:
                for entry in it:
                    if len(stack) == 1 and entry.name == last:
                        continue
                    try:
                        st = os.lstat(entry.path)
                        if is_link(st) or not stat.S_ISDIR(st.st_mode):
                            _remove_entry(entry.path, st)
                        elif entry.path not in stuck:
                            child = entry.path
                            break
                    except OSError:
                        continue
        except OSError:
            pass
        if child is not None:
            _writable_dir(child)
            stack.append(child)
            continue
        stack.pop()
        if stack:
            try:
                os.rmdir(folder)
            except OSError:
                stuck.add(folder)
        elif last is not None:
            st = lstat(os.path.join(folder, last))
            try:
                if st is not None and os.listdir(folder) == [last]:
                    _remove_entry(os.path.join(folder, last), st)
            except OSError:
                pass
    try:
        os.rmdir(path)
    except OSError:
        pass


_READ_FLAGS = (os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | NOFOLLOW
               | getattr(os, "O_BINARY", 0))


def read_regular(path, limit):
    """The bytes of a regular file of at most limit bytes, else None.

    A FIFO, a device, a link or a bigger file in its place must not hang
    or flood the reader.
    """
    st = lstat(path)
    if st is None or is_link(st) or not stat.S_ISREG(st.st_mode) or st.st_size > limit:
        return None
    try:
        fd = os.open(path, _READ_FLAGS)
    except (OSError, ValueError):
        return None
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode) or st.st_size > limit:
            return None
        data = bytearray()
        while len(data) <= limit:
            block = os.read(fd, max(65536, st.st_size - len(data) + 1))
            if not block:
                break
            data += block
        return bytes(data) if len(data) <= limit else None
    except OSError:
        return None
    finally:
        os.close(fd)


def create_file(path, data, mode=0o644):
    """Writes a new file; fails if anything, a link included, is at path already."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | NOFOLLOW
                 | getattr(os, "O_BINARY", 0), mode)
    try:
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
    finally:
        os.close(fd)


def remove_entry(path):
    """Removes one file or link itself (never a link's target); True once nothing is there."""
    st = lstat(path)
    if st is None:
        return True
    if stat.S_ISDIR(st.st_mode) and not is_link(st):
        return False
    _remove_entry(path, st)
    return True
