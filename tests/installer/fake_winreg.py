"""A stand-in for Python's winreg module, as its documentation describes it:
key and value names ignore case, a missing key or value raises
FileNotFoundError, a handle opened without KEY_SET_VALUE cannot write,
values must fit their type, a key with subkeys cannot be deleted, and
EnumValue ends with OSError. Only HKEY_CURRENT_USER is there. With a path
the hive lives in a JSON file, so a killed process's writes stay."""

import json
import os

HKEY_CURRENT_USER = 0x80000001
KEY_QUERY_VALUE, KEY_SET_VALUE, KEY_CREATE_SUB_KEY = 0x1, 0x2, 0x4
KEY_ENUMERATE_SUB_KEYS = 0x8
KEY_READ = 0x20019
KEY_WRITE = 0x20006
KEY_ALL_ACCESS = 0xF003F
REG_SZ, REG_EXPAND_SZ, REG_BINARY, REG_DWORD, REG_MULTI_SZ, REG_QWORD = 1, 2, 3, 4, 7, 11

_ACCESS_DENIED, _INVALID_HANDLE, _NO_MORE_ITEMS = 5, 6, 259


def _error(cls, winerror, text):
    e = cls(winerror, text)
    e.winerror = winerror
    return e


class _Handle:
    def __init__(self, hive, parts, access):
        self.hive, self.parts, self.access = hive, parts, access
        self.closed = False

    def Close(self):
        self.closed = True

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.Close()


class FakeWinreg:
    HKEY_CURRENT_USER = HKEY_CURRENT_USER
    KEY_QUERY_VALUE, KEY_SET_VALUE, KEY_READ, KEY_WRITE, KEY_ALL_ACCESS = (
        KEY_QUERY_VALUE, KEY_SET_VALUE, KEY_READ, KEY_WRITE, KEY_ALL_ACCESS)
    REG_SZ, REG_EXPAND_SZ, REG_BINARY, REG_DWORD, REG_MULTI_SZ, REG_QWORD = (
        REG_SZ, REG_EXPAND_SZ, REG_BINARY, REG_DWORD, REG_MULTI_SZ, REG_QWORD)

    def __init__(self, path=None):
        self.path = path
        self.fail_writes = None  # an OSError to raise on the next SetValueEx

    # A key: {"name": str, "values": {folded: [name, type, data]}, "keys": {folded: key}}
    def _load(self):
        if self.path and os.path.exists(self.path):
            with open(self.path) as f:
                return json.load(f)
        return getattr(self, "_root", None) or {"name": "", "values": {}, "keys": {}}

    def _save(self, root):
        self._root = root
        if self.path:
            with open(self.path + ".tmp", "w") as f:
                json.dump(root, f)
            os.replace(self.path + ".tmp", self.path)

    @staticmethod
    def _split(sub_key):
        return [p for p in sub_key.split("\\") if p]

    def _walk(self, root, parts, create=False):
        node = root
        for part in parts:
            child = node["keys"].get(part.casefold())
            if child is None:
                if not create:
                    raise _error(FileNotFoundError, 2,
                                 "The system cannot find the file specified")
                child = node["keys"][part.casefold()] = {"name": part, "values": {},
                                                          "keys": {}}
            node = child
        return node

    def _resolve(self, key, sub_key=""):
        if isinstance(key, _Handle):
            if key.closed:
                raise _error(OSError, _INVALID_HANDLE, "The handle is invalid")
            return key.parts + self._split(sub_key)
        if key != HKEY_CURRENT_USER:
            raise _error(FileNotFoundError, 2, "only HKEY_CURRENT_USER is faked")
        return self._split(sub_key)

    def OpenKey(self, key, sub_key, reserved=0, access=KEY_READ):
        parts = self._resolve(key, sub_key)
        self._walk(self._load(), parts)
        return _Handle(self, parts, access)

    def CreateKeyEx(self, key, sub_key, reserved=0, access=KEY_WRITE):
        parts = self._resolve(key, sub_key)
        root = self._load()
        self._walk(root, parts, create=True)
        self._save(root)
        return _Handle(self, parts, access)

    def SetValueEx(self, key, value_name, reserved, type, value):
        parts = self._resolve(key)
        if not key.access & KEY_SET_VALUE:
            raise _error(PermissionError, _ACCESS_DENIED, "Access is denied")
        if type in (REG_SZ, REG_EXPAND_SZ):
            if value is not None and not isinstance(value, str):
                raise ValueError("Could not convert the data to the specified type.")
        elif type in (REG_DWORD, REG_QWORD):
            if not isinstance(value, int) or isinstance(value, bool):
                raise ValueError("Could not convert the data to the specified type.")
            if not 0 <= value < 2 ** (32 if type == REG_DWORD else 64):
                raise OverflowError("int too big to convert")
        elif type == REG_BINARY:
            if value is not None and not isinstance(value, (bytes, bytearray)):
                raise TypeError("Objects of type '%s' can not be used as binary registry "
                                "values" % value.__class__.__name__)
            value = None if value is None else {"hex": bytes(value).hex()}
        else:
            raise ValueError("this fake holds REG_SZ, REG_DWORD/QWORD and REG_BINARY only")
        if self.fail_writes is not None:
            raise self.fail_writes
        root = self._load()
        node = self._walk(root, parts)
        node["values"][(value_name or "").casefold()] = [value_name or "", type, value]
        self._save(root)

    def QueryValueEx(self, key, value_name):
        node = self._walk(self._load(), self._resolve(key))
        found = node["values"].get((value_name or "").casefold())
        if found is None:
            raise _error(FileNotFoundError, 2, "The system cannot find the file specified")
        return self._data(found[2]), found[1]

    def EnumValue(self, key, index):
        node = self._walk(self._load(), self._resolve(key))
        items = list(node["values"].values())
        if index >= len(items):
            raise _error(OSError, _NO_MORE_ITEMS, "No more data is available")
        name, type, data = items[index]
        return name, self._data(data), type

    def DeleteValue(self, key, value):
        parts = self._resolve(key)
        if not key.access & KEY_SET_VALUE:
            raise _error(PermissionError, _ACCESS_DENIED, "Access is denied")
        root = self._load()
        node = self._walk(root, parts)
        if node["values"].pop((value or "").casefold(), None) is None:
            raise _error(FileNotFoundError, 2, "The system cannot find the file specified")
        self._save(root)

    def DeleteKey(self, key, sub_key):
        parts = self._resolve(key, sub_key)
        root = self._load()
        node = self._walk(root, parts)
        if node["keys"]:
            raise _error(PermissionError, _ACCESS_DENIED, "Access is denied")
        parent = self._walk(root, parts[:-1])
        del parent["keys"][parts[-1].casefold()]
        self._save(root)

    @staticmethod
    def _data(data):
        return bytes.fromhex(data["hex"]) if isinstance(data, dict) else data

    def CloseKey(self, key):
        key.Close()

    # For tests: the values of one key as {name: (type, data)}, or None.
    def values_of(self, sub_key):
        try:
            node = self._walk(self._load(), self._split(sub_key))
        except FileNotFoundError:
            return None
        return {name: (type, self._data(data))
                for name, type, data in node["values"].values()}
