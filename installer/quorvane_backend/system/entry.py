"""The product's entry in Apps & features, and the per-user record of the install.

The entry's values are computed on every system; only Windows writes them,
under HKCU (a per-user install needs no administrator). The record, a small
JSON file in the installer's per-user folder, is kept everywhere: it tells
the next run where the product is, and stands in for the entry elsewhere.
"""

import json
import math
import ntpath
import os
import time

from .. import product

ROOT_NAME = "HKEY_CURRENT_USER"
UNINSTALL_KEY = r"Software\Microsoft\Windows\CurrentVersion\Uninstall"
RECORD_FILE = "install.json"

REG_SZ, REG_DWORD = "REG_SZ", "REG_DWORD"
_MAX_DWORD = 0xFFFFFFFF


def key_path(product_id=None):
    return UNINSTALL_KEY + "\\" + (product_id or product.PRODUCT_ID)


def record_path(environ=None, platform=None):
    return os.path.join(product.state_dir(environ, platform), RECORD_FILE)


def estimated_size(payload_dir):
    """The payload's size in KiB, rounded up, as Apps & features shows it."""
    total = 0
    for root, _, names in os.walk(payload_dir):
        for name in names:
            try:
                total += os.lstat(os.path.join(root, name)).st_size
            except OSError:
                pass
    return min(_MAX_DWORD, math.ceil(total / 1024))


def values(dest, size_kib, today=None, uninstall=None):
    """{name: (type, value)} for the entry; dest is the Windows path installed into.

    uninstall: the commands that start the uninstaller an install leaves,
    {"UninstallString": ..., "QuietUninstallString": ...}, those that work.
    """
    dest = str(dest)
    icon = ntpath.join(dest, *product.windows_icon().split("/"))
    found = {
        "DisplayName": (REG_SZ, product.NAME),
        "DisplayVersion": (REG_SZ, product.VERSION),
        "Publisher": (REG_SZ, product.PUBLISHER),
        "DisplayIcon": (REG_SZ, '"%s",0' % icon),
        "InstallLocation": (REG_SZ, dest),
        "InstallDate": (REG_SZ, time.strftime("%Y%m%d", today or time.localtime())),
        "EstimatedSize": (REG_DWORD, max(0, min(_MAX_DWORD, int(size_kib)))),
        "NoModify": (REG_DWORD, 1),
        "NoRepair": (REG_DWORD, 1),
    }
    if product.ABOUT_URL:
        found["URLInfoAbout"] = (REG_SZ, product.ABOUT_URL)
    for name, command in sorted((uninstall or {}).items()):
        found[name] = (REG_SZ, command)
    return found


class Registry:
    """The entry's key in HKCU through winreg; tests pass a fake module."""

    def __init__(self, winreg=None):
        if winreg is None:
            import winreg  # only on Windows
        self.winreg = winreg

    def _type(self, name):
        return getattr(self.winreg, name)

    def read(self, path):
        """{name: (type name, value)}, or None when the key is missing."""
        w = self.winreg
        try:
            key = w.OpenKey(w.HKEY_CURRENT_USER, path, 0, w.KEY_READ)
        except FileNotFoundError:
            return None
        names = {getattr(w, n): n for n in ("REG_SZ", "REG_EXPAND_SZ", "REG_DWORD",
                                            "REG_QWORD", "REG_MULTI_SZ", "REG_BINARY")}
        found = {}
        with key:
            i = 0
            while True:
                try:
                    name, value, kind = w.EnumValue(key, i)
                except OSError:  # no more values
                    break
                found[name] = (names.get(kind, kind), value)
                i += 1
        return found

    def write(self, path, found):
        """Sets the key to exactly these values."""
        w = self.winreg
        with w.CreateKeyEx(w.HKEY_CURRENT_USER, path, 0,
                           w.KEY_READ | w.KEY_SET_VALUE) as key:
            for name in list(self.read(path) or {}):
                if name not in found:
                    w.DeleteValue(key, name)
            for name, (kind, value) in found.items():
                w.SetValueEx(key, name, 0, self._type(kind) if isinstance(kind, str) else kind,
                             value)

    def delete(self, path):
        w = self.winreg
        try:
            w.DeleteKey(w.HKEY_CURRENT_USER, path)
        except FileNotFoundError:
            pass


def _reg_string(text):
    if any(c in text for c in "\r\n\0"):
        raise ValueError("a registry file cannot hold this value: %r" % text)
    return '"%s"' % text.replace("\\", "\\\\").replace('"', '\\"')


def reg_file(path, found):
    """The values as a .reg file (UTF-16 with BOM), as `reg import` reads it."""
    lines = ["Windows Registry Editor Version 5.00", "",
             "[%s\\%s]" % (ROOT_NAME, path)]
    for name, (kind, value) in found.items():
        if kind == REG_SZ:
            text = _reg_string(value)
        elif kind == REG_DWORD:
            text = "dword:%08x" % value
        else:
            raise ValueError("no .reg form here for %s" % kind)
        lines.append("%s=%s" % (_reg_string(name), text))
    return ("\ufeff" + "\r\n".join(lines) + "\r\n\r\n").encode("utf-16-le")


def record_bytes(dest, found, shortcuts):
    """The per-user record: where the product is, and what the install wrote for it."""
    return json.dumps({
        "product": product.PRODUCT_ID,
        "version": product.VERSION,
        "location": str(dest),
        "entry": {name: [kind, value] for name, (kind, value) in found.items()},
        "shortcuts": list(shortcuts),
    }, indent=2).encode("utf-8")


def parse_record(data):
    """The record's location and version, or None when it is not one of ours."""
    try:
        record = json.loads(data)
    except (ValueError, UnicodeDecodeError, RecursionError):
        return None
    if not isinstance(record, dict) or record.get("product") != product.PRODUCT_ID:
        return None
    location, version = record.get("location"), record.get("version")
    if not isinstance(location, str) or not os.path.isabs(location):
        return None
    return {"location": location, "version": version if isinstance(version, str) else ""}
