"""Links of the host system inside a folder the launcher removes, and the
user's entries outside that they lead to. Wine shows such a link as a plain
entry, and opening it reaches its target: removal must leave both alone."""
import os
import stat

KINDS = ("to-file", "to-folder", "dangling", "hard")


def make_outside(folder):
    """A read-only file, a writable one and an empty folder, as a user's."""
    os.makedirs(folder, exist_ok=True)
    for name, mode in (("read-only.txt", 0o444), ("writable.txt", 0o644)):
        path = os.path.join(folder, name)
        if os.path.exists(path):
            os.chmod(path, 0o644)
        with open(path, "w") as f:
            f.write("the user's " + name + "\n")
        os.chmod(path, mode)
    os.makedirs(os.path.join(folder, "empty"), exist_ok=True)


def snapshot(folder):
    """{relative path: (kind, mode, content)} of everything there."""
    seen = {}
    for top, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(top, name)
            info = os.lstat(path)
            content = None
            if stat.S_ISREG(info.st_mode):
                with open(path, "rb") as f:
                    content = f.read()
            seen[os.path.relpath(path, folder)] = (stat.S_IFMT(info.st_mode),
                                                   stat.S_IMODE(info.st_mode), content)
    return seen


def make_link(path, kind, outside):
    """One link of `kind` at `path`, into `outside`."""
    if kind == "to-file":
        os.symlink(os.path.join(outside, "writable.txt"), path)
    elif kind == "to-folder":
        os.symlink(os.path.join(outside, "empty"), path)
    elif kind == "dangling":
        os.symlink(os.path.join(outside, "nothing-here"), path)
    elif kind == "hard":
        os.link(os.path.join(outside, "read-only.txt"), path)
    else:
        raise ValueError(kind)


def make_links(folder, outside, prefix=""):
    """One link of each kind in `folder`."""
    for kind in KINDS:
        make_link(os.path.join(folder, prefix + kind), kind, outside)


def remove_all(path):
    """Removes `path` without following any link in it, at any depth."""
    if os.path.islink(path) or os.path.isfile(path):
        os.remove(path)
        return
    if not os.path.isdir(path):
        return
    # Deepest first, with a stack of its own: os.walk recurses.
    pending, emptied = [path], []
    while pending:
        folder = pending.pop()
        emptied.append(folder)
        with os.scandir(folder) as entries:
            for entry in entries:
                if entry.is_dir(follow_symlinks=False):
                    pending.append(entry.path)
                else:
                    os.remove(entry.path)
    for folder in reversed(emptied):
        os.rmdir(folder)
