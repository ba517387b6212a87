"""Shortcuts to the main program: the Start menu and, if asked, the desktop.

On Windows the shortcut is a shell link (.lnk) written here byte by byte
from the documented binary format. Shell's own writer (IShellLinkW through
COM) is out of reach of the standard library without a large ctypes vtable
layer, and the scripted way (PowerShell's WScript.Shell) takes seconds to
start and is blocked where PowerShell runs in constrained language mode; the
format itself is small, stable and read the same by every Windows version.

Elsewhere the menu entry is a freedesktop .desktop file, its icon put into
the user's icon theme (hicolor).
"""

import ntpath
import os
import struct
import sys

from .. import product

# [MS-SHLLINK]
_HEADER_SIZE = 0x4C
_LINK_CLSID = bytes.fromhex("0114020000000000c000000000000046")
HAS_LINK_INFO = 0x02
HAS_NAME = 0x04
HAS_WORKING_DIR = 0x10
HAS_ARGUMENTS = 0x20
HAS_ICON_LOCATION = 0x40
IS_UNICODE = 0x80
_FILE_ATTRIBUTE_ARCHIVE = 0x20
_SW_SHOWNORMAL = 1
_VOLUME_ID_AND_LOCAL_BASE_PATH = 0x1
_DRIVE_FIXED = 3
_LINK_INFO_HEADER_SIZE = 0x24  # with the Unicode path offsets


# Known folders a user may have moved (OneDrive moves the desktop).
FOLDERID_DESKTOP = "B4BFCC3A-DB2C-424C-B029-7FE99A87C641"
FOLDERID_PROGRAMS = "A77F5D77-2E2B-44C3-A6A2-ABA601054A51"


def windows_known_folder(folder_id):
    """The shell's own answer for a known folder, or None where it cannot be asked."""
    try:
        import ctypes
        import uuid
        shell32, ole32 = ctypes.windll.shell32, ctypes.windll.ole32
    except (ImportError, AttributeError, OSError):
        return None
    guid = (ctypes.c_ubyte * 16).from_buffer_copy(uuid.UUID(folder_id).bytes_le)
    found = ctypes.c_wchar_p()
    try:
        if shell32.SHGetKnownFolderPath(ctypes.byref(guid), 0, None,
                                        ctypes.byref(found)) != 0:
            return None
        return found.value or None
    except (OSError, ValueError):
        return None
    finally:
        if found:
            ole32.CoTaskMemFree(found)


class Folders:
    """Where shortcuts go: on Windows the shell's known folders, else (and
    in tests, which pass their own environment) from the environment."""

    def __init__(self, environ=None, platform=None, known=None):
        self.environ = os.environ if environ is None else environ
        self.platform = sys.platform if platform is None else platform
        if known is None:
            real = environ is None and self.platform == sys.platform
            known = windows_known_folder if real else (lambda folder_id: None)
        self.known = known

    @property
    def windows(self):
        return self.platform.startswith("win")

    def _home(self):
        return self.environ.get("USERPROFILE" if self.windows else "HOME") \
            or os.path.expanduser("~")

    def start_menu_programs(self):
        if self.windows and self.known(FOLDERID_PROGRAMS):
            return self.known(FOLDERID_PROGRAMS)
        roaming = self.environ.get("APPDATA") or os.path.join(
            self._home(), "AppData", "Roaming")
        return os.path.join(roaming, "Microsoft", "Windows", "Start Menu", "Programs")

    def desktop(self):
        if self.windows and self.known(FOLDERID_DESKTOP):
            return self.known(FOLDERID_DESKTOP)
        if not self.windows and os.path.isabs(self.environ.get("XDG_DESKTOP_DIR", "")):
            return self.environ["XDG_DESKTOP_DIR"]
        return os.path.join(self._home(), "Desktop")

    def data_home(self):
        data = self.environ.get("XDG_DATA_HOME")
        if not data or not os.path.isabs(data):
            data = os.path.join(self._home(), ".local", "share")
        return data

    def applications(self):
        return os.path.join(self.data_home(), "applications")

    def icons(self, icon):
        kind = "scalable" if icon.lower().endswith(".svg") else "48x48"
        return os.path.join(self.data_home(), "icons", "hicolor", kind, "apps")


def _ansi(text):
    # The system's code page, as the format wants; the Unicode copy beside it
    # carries what that page lacks, for readers that take it (Wine does not).
    try:
        return text.encode("mbcs", "replace")
    except LookupError:
        return text.encode("cp1252", "replace")


def _link_info(target):
    volume = struct.pack("<IIII", 0x11, _DRIVE_FIXED, 0, 0x10) + b"\0"
    local = _ansi(target) + b"\0"
    suffix = b"\0"
    local_w = target.encode("utf-16-le") + b"\0\0"
    suffix_w = b"\0\0"
    volume_at = _LINK_INFO_HEADER_SIZE
    local_at = volume_at + len(volume)
    suffix_at = local_at + len(local)
    local_w_at = suffix_at + len(suffix)
    suffix_w_at = local_w_at + len(local_w)
    size = suffix_w_at + len(suffix_w)
    return struct.pack("<IIIIIIIII", size, _LINK_INFO_HEADER_SIZE,
                       _VOLUME_ID_AND_LOCAL_BASE_PATH, volume_at, local_at, 0,
                       suffix_at, local_w_at, suffix_w_at) \
        + volume + local + suffix + local_w + suffix_w


def _string(text):
    units = text.encode("utf-16-le")
    if len(units) // 2 > 0xFFFF:
        raise ValueError("shortcut text too long")
    return struct.pack("<H", len(units) // 2) + units


def link_bytes(target, working_dir="", arguments="", icon="", icon_index=0,
               description="", target_size=0):
    """A shell link to the absolute Windows path target."""
    if not ntpath.isabs(target) or target.startswith("\\\\"):
        raise ValueError("a shortcut's target must be a full path on a drive: %r" % target)
    flags = HAS_LINK_INFO | IS_UNICODE
    strings = b""
    # StringData comes in this order: name, relative path, working dir, arguments, icon.
    for flag, text in ((HAS_NAME, description), (HAS_WORKING_DIR, working_dir),
                       (HAS_ARGUMENTS, arguments), (HAS_ICON_LOCATION, icon)):
        if text:
            if "\0" in text:
                raise ValueError("a shortcut's text cannot hold a NUL")
            flags |= flag
            strings += _string(text)
    header = struct.pack("<I16sIIQQQIiIHHII", _HEADER_SIZE, _LINK_CLSID, flags,
                         _FILE_ATTRIBUTE_ARCHIVE, 0, 0, 0, min(target_size, 0xFFFFFFFF),
                         icon_index if icon else 0, _SW_SHOWNORMAL, 0, 0, 0, 0)
    assert len(header) == _HEADER_SIZE
    return header + _link_info(target) + strings + struct.pack("<I", 0)


def _desktop_string(text):
    """A value of type string or localestring: one line, backslash escapes."""
    return (text.replace("\\", "\\\\").replace("\n", "\\n").replace("\t", "\\t")
            .replace("\r", "\\r"))


def _exec_argument(text):
    # Quoted as the Exec key wants, then escaped as every string value is.
    quoted = '"%s"' % "".join("\\" + c if c in '"`$\\' else c for c in text)
    return _desktop_string(quoted.replace("%", "%%"))


def desktop_entry(program, working_dir, icon_name, name, comment=""):
    # Every key here is in 1.0, the version every validator knows.
    lines = ["[Desktop Entry]", "Type=Application", "Version=1.0",
             "Name=" + _desktop_string(name)]
    if comment:
        lines.append("Comment=" + _desktop_string(comment))
    lines += ["Exec=" + _exec_argument(program), "Path=" + _desktop_string(working_dir),
              "Icon=" + _desktop_string(icon_name), "Terminal=false",
              "Categories=Utility;"]
    return ("\n".join(lines) + "\n").encode("utf-8")


def with_icon(data, icon):
    """A desktop entry naming another icon (a theme name, or a full path)."""
    lines = data.decode("utf-8").split("\n")
    return "\n".join("Icon=" + _desktop_string(icon) if line.startswith("Icon=") else line
                     for line in lines).encode("utf-8")


def our_name(name, windows):
    """True for a name the shortcuts or the icon get (a second install's: "-2" and on)."""
    if windows:
        stems, exts = [product.SHORTCUT_NAME], [".lnk"]
    else:
        stems = [product.PRODUCT_ID, product.ICON_NAME]
        exts = [".desktop"] + ([os.path.splitext(product.ICON)[1].lower()] if product.ICON else [])
    stem, ext = os.path.splitext(name)
    if ext.lower() not in exts:
        return False
    base, _, n = stem.rpartition("-")
    if n.isdigit() and 2 <= int(n) < 10 and str(int(n)) == n:
        stem = base
    return any(stem.lower() == s.lower() for s in stems)


def _payload_size(payload_dir, rel):
    try:
        return os.path.getsize(os.path.join(payload_dir, *rel.split("/")))
    except OSError:
        return 0


def _file_name(name):
    """The shortcut's name as one file name that Windows and others accept."""
    if (not name or name != name.strip() or name.endswith(".")
            or any(c in '\\/:*?"<>|' or ord(c) < 32 for c in name)):
        raise ValueError("SHORTCUT_NAME %r cannot be a file name: use letters, digits, "
                         "spaces and simple punctuation" % name)
    return name


def _in_payload(payload_dir, rel):
    return os.path.isfile(os.path.join(payload_dir, *rel.split("/")))


def plan(dest, payload_dir, start_menu=True, desktop=False, folders=None):
    """The files the shortcuts are: [(kind, path, bytes, mode)].

    None when the payload lacks the main program: no shortcut may lead nowhere.
    """
    folders = folders or Folders()
    dest = str(dest)
    items = []
    if not (start_menu or desktop):
        return items
    if not _in_payload(payload_dir, product.main_program(folders.platform)):
        return None
    if folders.windows:
        target = ntpath.join(dest, *product.MAIN_PROGRAM_WINDOWS.split("/"))
        icon = ntpath.join(dest, *product.windows_icon().split("/"))
        data = link_bytes(target, working_dir=ntpath.dirname(target),
                          arguments=product.SHORTCUT_ARGUMENTS, icon=icon,
                          description=product.SHORTCUT_DESCRIPTION,
                          target_size=_payload_size(payload_dir, product.MAIN_PROGRAM_WINDOWS))
        name = _file_name(product.SHORTCUT_NAME) + ".lnk"
        if start_menu:
            items.append(("start-menu", os.path.join(folders.start_menu_programs(), name),
                          data, 0o644))
        if desktop:
            items.append(("desktop", os.path.join(folders.desktop(), name), data, 0o644))
        return items
    program = os.path.join(dest, *product.MAIN_PROGRAM_OTHER.split("/"))
    data = desktop_entry(program, os.path.dirname(program), product.ICON_NAME,
                         product.SHORTCUT_NAME, product.SHORTCUT_DESCRIPTION)
    name = product.PRODUCT_ID + ".desktop"
    if product.ICON and _in_payload(payload_dir, product.ICON):
        with open(os.path.join(payload_dir, *product.ICON.split("/")), "rb") as f:
            icon = f.read()
        ext = os.path.splitext(product.ICON)[1].lower()
        items.append(("icon", os.path.join(folders.icons(product.ICON),
                                           product.ICON_NAME + ext), icon, 0o644))
    if start_menu:
        items.append(("start-menu", os.path.join(folders.applications(), name), data, 0o644))
    if desktop:
        # File managers start a desktop file there only when it is executable.
        items.append(("desktop", os.path.join(folders.desktop(), name), data, 0o755))
    return items
