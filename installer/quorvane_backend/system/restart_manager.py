"""Which programs hold some files, as Windows' Restart Manager names them.

The four calls go through `Calls`, the DLL's functions as ctypes gives
them; the tests put a model of the documented behaviour in its place. The
session is always ended, whatever happened in between.
"""

import ctypes
from ctypes import wintypes

CCH_RM_SESSION_KEY = 32  # hex digits of a GUID
CCH_RM_MAX_APP_NAME = 255
CCH_RM_MAX_SVC_NAME = 63

ERROR_SUCCESS = 0
ERROR_MORE_DATA = 234

# Each registration is a costly write of the manager's state: files go in
# batches, not one by one, and not all at once either, so that no one
# array is huge.
BATCH = 1000
# The list can grow between the call that sizes it and the one that fills
# it (a program starts); after that many rounds the answer is "unknown".
ROUNDS = 5


class FILETIME(ctypes.Structure):
    _fields_ = [("dwLowDateTime", wintypes.DWORD), ("dwHighDateTime", wintypes.DWORD)]


class RM_UNIQUE_PROCESS(ctypes.Structure):
    _fields_ = [("dwProcessId", wintypes.DWORD), ("ProcessStartTime", FILETIME)]


class RM_PROCESS_INFO(ctypes.Structure):
    _fields_ = [("Process", RM_UNIQUE_PROCESS),
                ("strAppName", ctypes.c_wchar * (CCH_RM_MAX_APP_NAME + 1)),
                ("strServiceShortName", ctypes.c_wchar * (CCH_RM_MAX_SVC_NAME + 1)),
                ("ApplicationType", ctypes.c_int),
                ("AppStatus", wintypes.ULONG),
                ("TSSessionId", wintypes.DWORD),
                ("bRestartable", wintypes.BOOL)]


class Failed(Exception):
    """A call answered with an error: which call, and its code."""

    def __init__(self, call, code):
        super().__init__("%s failed with error %d" % (call, code))
        self.call = call
        self.code = code


def _declare(dll):
    pointer_dword = ctypes.POINTER(wintypes.DWORD)
    pointer_uint = ctypes.POINTER(wintypes.UINT)
    dll.RmStartSession.argtypes = [pointer_dword, wintypes.DWORD, ctypes.c_wchar_p]
    dll.RmRegisterResources.argtypes = [
        wintypes.DWORD, wintypes.UINT, ctypes.POINTER(ctypes.c_wchar_p), wintypes.UINT,
        ctypes.POINTER(RM_UNIQUE_PROCESS), wintypes.UINT, ctypes.POINTER(ctypes.c_wchar_p)]
    dll.RmGetList.argtypes = [wintypes.DWORD, pointer_uint, pointer_uint,
                              ctypes.POINTER(RM_PROCESS_INFO), pointer_dword]
    dll.RmEndSession.argtypes = [wintypes.DWORD]
    for name in ("RmStartSession", "RmRegisterResources", "RmGetList", "RmEndSession"):
        getattr(dll, name).restype = wintypes.DWORD
    return dll


def system_calls():
    """rstrtmgr.dll's functions; only on Windows."""
    return _declare(ctypes.WinDLL("rstrtmgr", use_last_error=True))


def holders(paths, calls=None):
    """[(pid, name)] of the programs that hold any of `paths` (full paths of
    files, never folders: the manager refuses a folder). Raises Failed."""
    paths = [str(p) for p in paths]
    if not paths:
        return []
    calls = calls or system_calls()
    handle = wintypes.DWORD(0)
    key = ctypes.create_unicode_buffer(CCH_RM_SESSION_KEY + 1)
    code = calls.RmStartSession(ctypes.pointer(handle), 0, key)
    if code != ERROR_SUCCESS:
        raise Failed("RmStartSession", code)
    try:
        for start in range(0, len(paths), BATCH):
            batch = paths[start:start + BATCH]
            names = (ctypes.c_wchar_p * len(batch))(*batch)
            code = calls.RmRegisterResources(handle.value, len(batch), names, 0, None, 0, None)
            if code != ERROR_SUCCESS:
                raise Failed("RmRegisterResources", code)
        return _listed(calls, handle.value)
    finally:
        calls.RmEndSession(handle.value)


def _listed(calls, handle):
    needed = wintypes.UINT(0)
    reasons = wintypes.DWORD(0)
    capacity = 0
    for _ in range(ROUNDS):
        count = wintypes.UINT(capacity)
        array = (RM_PROCESS_INFO * capacity)() if capacity else None
        code = calls.RmGetList(handle, ctypes.pointer(needed), ctypes.pointer(count),
                               array, ctypes.pointer(reasons))
        if code == ERROR_SUCCESS:
            filled = min(count.value, capacity)
            return sorted({(array[i].Process.dwProcessId, array[i].strAppName)
                           for i in range(filled)})
        if code != ERROR_MORE_DATA:
            raise Failed("RmGetList", code)
        # Room for what is needed now, and for a few more that may start.
        capacity = needed.value + 4
    raise Failed("RmGetList", ERROR_MORE_DATA)
