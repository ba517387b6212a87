"""A stand-in for rstrtmgr.dll's four calls as their documentation describes
them: at most 64 sessions open at once (ERROR_MAX_SESSIONS_REACHED), the
session key written into a buffer of CCH_RM_SESSION_KEY + 1 characters, a
handle that is not an open session answered with ERROR_INVALID_HANDLE, a
NULL where a value is needed with ERROR_BAD_ARGUMENTS, a folder among the
registered paths refused by RmGetList with ERROR_ACCESS_DENIED, and a list
that does not fit the array with ERROR_MORE_DATA and the count needed.

It takes the Python objects the code passes (ctypes pointers, arrays and
buffers), so everything but the DLL itself is what runs on Windows."""

import ntpath
import os

ERROR_SUCCESS, ERROR_ACCESS_DENIED, ERROR_INVALID_HANDLE = 0, 5, 6
ERROR_BAD_ARGUMENTS, ERROR_MORE_DATA, ERROR_MAX_SESSIONS_REACHED = 160, 234, 353
MAX_SESSIONS = 64
KEY_LENGTH = 32


class FakeRestartManager:
    def __init__(self, held=None):
        # held: {path: [(pid, name)]}: which programs hold which file
        self.held = held or {}
        self.sessions = {}
        self.next_handle = 1
        self.calls = []
        self.before_list = None  # run before each RmGetList: a program starts
        self.fail = {}  # call name: error code it answers with

    def _call(self, name):
        self.calls.append(name)
        return self.fail.get(name)

    def RmStartSession(self, p_handle, flags, key):
        failed = self._call("RmStartSession")
        if failed is not None:
            return failed
        if p_handle is None or key is None or flags != 0:
            return ERROR_BAD_ARGUMENTS
        if len(self.sessions) >= MAX_SESSIONS:
            return ERROR_MAX_SESSIONS_REACHED
        if len(key) < KEY_LENGTH + 1:
            return ERROR_BAD_ARGUMENTS
        handle = self.next_handle
        self.next_handle += 1
        self.sessions[handle] = []
        key.value = "%032x" % handle
        p_handle.contents.value = handle
        return ERROR_SUCCESS

    def RmRegisterResources(self, handle, n_files, files, n_apps, apps, n_services, services):
        failed = self._call("RmRegisterResources")
        if failed is not None:
            return failed
        if handle not in self.sessions:
            return ERROR_INVALID_HANDLE
        if (n_files and files is None) or (n_apps and apps is None) or \
                (n_services and services is None):
            return ERROR_BAD_ARGUMENTS
        self.sessions[handle].extend(files[i] for i in range(n_files))
        return ERROR_SUCCESS

    def RmGetList(self, handle, p_needed, p_count, array, p_reasons):
        failed = self._call("RmGetList")
        if failed is not None:
            return failed
        if handle not in self.sessions:
            return ERROR_INVALID_HANDLE
        if p_needed is None or p_count is None or p_reasons is None:
            return ERROR_BAD_ARGUMENTS
        if self.before_list:
            self.before_list()
        registered = {ntpath.normcase(p) for p in self.sessions[handle]}
        if any(os.path.isdir(p) for p in self.sessions[handle]):
            return ERROR_ACCESS_DENIED
        found = sorted({holder for path, holders in self.held.items()
                        if ntpath.normcase(path) in registered for holder in holders})
        p_needed.contents.value = len(found)
        p_reasons.contents.value = 0
        if p_count.contents.value < len(found):
            return ERROR_MORE_DATA
        if found and array is None:
            return ERROR_BAD_ARGUMENTS
        for i, (pid, name) in enumerate(found):
            array[i].Process.dwProcessId = pid
            array[i].strAppName = name
        p_count.contents.value = len(found)
        return ERROR_SUCCESS

    def RmEndSession(self, handle):
        self._call("RmEndSession")
        if self.sessions.pop(handle, None) is None:
            return ERROR_INVALID_HANDLE
        return ERROR_SUCCESS
