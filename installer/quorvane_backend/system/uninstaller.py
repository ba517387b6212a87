"""The uninstaller an install leaves in its folder: the launcher and a backend.

The launcher that started this backend tells us its own path
(QRV_LAUNCHER_EXE), since a download's name is anyone's guess
("QuorvaneInstaller (1).exe"). A copy of it goes to `Uninstall\\`, and this
backend, without the payload, to `Uninstall\\installer\\` beside it, where
the launcher looks; a mode file there makes that backend start as the
uninstaller whatever the launcher passes. Everything is listed in the marker
like any other installed file.
"""

import ntpath
import os
import shlex
import shutil
import stat
import sys

from .. import product
from ..fs import copying, nolinks
from ..fs.names import fold
from ..errors import InstallError, Refused

FOLDER = "Uninstall"
EXE_NAME = "Uninstall.exe"
BACKEND_FOLDER = "installer"
MODE_FILE = "uninstall-mode.json"
BACKEND_PARTS = ("backend.py", "quorvane_backend", "ui")
LAUNCHER_VARIABLE = "QRV_LAUNCHER_EXE"
# A launcher is a few hundred KiB; anything this large is not ours.
MAX_EXE = 64 * 1024 * 1024

EXE_REL = FOLDER + "/" + EXE_NAME
BACKEND_REL = FOLDER + "/" + BACKEND_FOLDER + "/backend.py"
MODE_REL = FOLDER + "/" + BACKEND_FOLDER + "/" + MODE_FILE


def launcher_exe(environ=None):
    """The launcher's own exe when it named one that is a plain file, else None."""
    environ = os.environ if environ is None else environ
    path = environ.get(LAUNCHER_VARIABLE) or ""
    if not path or "\x00" in path or not os.path.isabs(path):
        return None
    if not path.lower().endswith(".exe"):
        return None
    st = nolinks.lstat(path)
    if st is None or nolinks.is_link(st) or not stat.S_ISREG(st.st_mode):
        return None
    return path if st.st_size <= MAX_EXE else None


def backend_files(installer_dir=None):
    """What the backend runs from: backend.py, its package and its page, no caches."""
    top = os.fspath(installer_dir or product.INSTALLER_DIR)
    found = []

    def walk(folder, prefix):
        with os.scandir(folder) as it:
            entries = sorted(it, key=lambda e: e.name)
        for e in entries:
            if e.is_symlink() or e.name == "__pycache__" or e.name.endswith(".pyc"):
                continue
            if e.is_dir():
                walk(e.path, prefix + e.name + "/")
                continue
            st = e.stat(follow_symlinks=False)
            if stat.S_ISREG(st.st_mode):
                found.append(copying.Entry(prefix + e.name, st.st_size, st.st_mode))
    for name in BACKEND_PARTS:
        path = os.path.join(top, name)
        if name.endswith(".py"):
            st = os.stat(path)
            found.append(copying.Entry(name, st.st_size, st.st_mode))
        else:
            walk(path, name + "/")
    return found


def check_payload(files):
    """Refuses a payload with entries where the uninstaller goes, or at a name we keep."""
    key = FOLDER.lower() + "/"
    reserved = {fold(product.MARKER_FILE): product.MARKER_FILE,
                fold(product.ORIGIN_FILE): product.ORIGIN_FILE}
    for f in files:
        if fold(f.rel) in reserved:
            raise Refused("This installer's files hold %s, a name the installer keeps for "
                          "itself. Rename it in the payload." % f.rel)
    for f in files:
        if f.rel.lower().startswith(key) or f.rel.lower() == FOLDER.lower():
            raise InstallError("This installer's files hold their own %s folder, where the "
                               "uninstaller goes. Rename it in the payload." % FOLDER)


def mode_content():
    return ('{"product":"%s","mode":"uninstall"}\n' % product.PRODUCT_ID).encode("ascii")


def copy_into(staging, open_target, check_cancel, installer_dir=None, environ=None):
    """Puts the uninstaller into staging; returns the relative paths it wrote."""
    installer_dir = installer_dir or product.INSTALLER_DIR
    folder = os.path.join(os.fspath(staging), FOLDER)
    backend = os.path.join(folder, BACKEND_FOLDER)
    os.mkdir(folder, 0o777)
    os.mkdir(backend, 0o777)
    files = backend_files(installer_dir)
    copying.copy_tree(files, installer_dir, backend, open_target=open_target,
                      check_cancel=check_cancel, on_progress=lambda fraction, rel: None)
    written = [FOLDER + "/" + BACKEND_FOLDER + "/" + f.rel for f in files]
    with open_target(os.path.join(backend, MODE_FILE)) as target:
        target.write(mode_content())
    written.append(MODE_REL)
    exe = launcher_exe(environ)
    if exe is not None:
        data = nolinks.read_regular(exe, MAX_EXE)
        if data is not None:
            with open_target(os.path.join(folder, EXE_NAME), mode=0o777) as target:
                target.write(data)
            written.append(EXE_REL)
    return written


def uninstall_mode(installer_dir=None):
    """True for the copy an install left: its folder holds the mode file."""
    path = os.path.join(os.fspath(installer_dir or product.INSTALLER_DIR), MODE_FILE)
    return nolinks.read_regular(path, 4096) is not None


def own_destination(installer_dir=None):
    """The install this uninstaller belongs to: two folders up from its backend."""
    return os.path.dirname(os.path.dirname(os.path.abspath(
        os.fspath(installer_dir or product.INSTALLER_DIR))))


def interpreter(executable=None, platform=None, which=shutil.which):
    """The command that runs Python for the quiet uninstall, as a list.

    The interpreter that did the install, unless it is the Microsoft Store's
    (its path changes with each update) or unknown; then the first of the
    launcher's own choices (py -3, python, python3) that is there now.
    """
    executable = sys.executable if executable is None else executable
    platform = sys.platform if platform is None else platform
    if (executable and os.path.isabs(executable) and os.path.isfile(executable)
            and not product.packaged_python(executable)):
        return [executable]
    for command in (["py", "-3"], ["python"], ["python3"]):
        if which(command[0]):
            return command
    return ["py", "-3"] if platform.startswith("win") else ["python3"]


def commands(dest, has_exe, platform=None, python=None):
    """{"UninstallString", "QuietUninstallString"} for an install into dest.

    Only what works: the first needs the launcher's copy, which a backend run
    without a launcher (tests, an administrator's Python) has none of.
    """
    platform = sys.platform if platform is None else platform
    python = python or interpreter(platform=platform)
    if platform.startswith("win"):
        exe = '"%s"' % ntpath.join(str(dest), *EXE_REL.split("/"))
        backend = '"%s"' % ntpath.join(str(dest), *BACKEND_REL.split("/"))
        # A path of the interpreter is quoted; py -3 and python are names.
        run = ['"%s"' % python[0] if ntpath.isabs(python[0]) else python[0]] + python[1:]
        quiet = " ".join(run + ["-B", backend, "--uninstall", "--unattended"])
    else:
        exe = shlex.quote(os.path.join(str(dest), *EXE_REL.split("/")))
        quiet = shlex.join(python + ["-B", os.path.join(str(dest), *BACKEND_REL.split("/")),
                                     "--uninstall", "--unattended"])
    found = {"QuietUninstallString": quiet}
    if has_exe:
        found["UninstallString"] = exe
    return found
