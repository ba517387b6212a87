// The file-system operations on the real system. Written on the Win32 calls
// rather than std::filesystem, which on this toolchain treats links and
// junctions as plain directories and cannot delete read-only files.
#include "platform/file_ops.h"

#include <cwchar>

#include "platform/paths.h"

namespace {

bool Fail(DWORD* error) {
  *error = GetLastError();
  return false;
}

bool IsLink(DWORD attributes) {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool IsRealDirectory(DWORD attributes) {
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !IsLink(attributes);
}

// The attributes of the entry itself. False when nothing is there (error
// 0) or the query cannot tell (error set).
bool EntryAttributes(const WideString& path, DWORD* attributes, DWORD* error) {
  *attributes = GetFileAttributesW(path.c_str());
  if (*attributes != INVALID_FILE_ATTRIBUTES) return true;
  const DWORD code = GetLastError();
  *error = IsAbsentError(code) ? 0 : code;
  return false;
}

// Keeps the first failure of a walk that goes on after it.
void KeepFirst(DWORD* first, DWORD error) {
  if (*first == 0) *first = error;
}

bool StartsWith(const WideString& text, const WCHAR* prefix) {
  return text.compare(0, wcslen(prefix), prefix) == 0;
}

// The "\\?\" form of `path`, in which the system takes each name as it is
// and no length limit applies: a listed name ending in a dot or a space
// would otherwise be trimmed into another name, and a deep tree would
// outgrow the plain form. `path` itself is resolved as usual first. Comes
// back unchanged when it cannot be resolved.
WideString Verbatim(const WideString& path) {
  if (StartsWith(path, L"\\\\?\\") || StartsWith(path, L"\\\\.\\")) {
    return path;
  }
  const DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return path;
  WideString full(needed, L'\0');
  const DWORD length =
      GetFullPathNameW(path.c_str(), needed, &full[0], nullptr);
  if (length == 0 || length >= needed) return path;
  full.resize(length);
  // Device names such as "con" resolve to a device path; leave those be.
  if (StartsWith(full, L"\\\\?\\") || StartsWith(full, L"\\\\.\\")) {
    return path;
  }
  while (full.size() > 3 && full.back() == L'\\') full.pop_back();
  if (StartsWith(full, L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\') {
    return L"\\\\?\\" + full;
  }
  return path;
}

// The walk of RemoveTree, on a path in verbatim form.
bool RemoveVerbatimTree(const WideString& path, DWORD* error);

}  // namespace

bool PathExists(const WideString& path, DWORD* error) {
  *error = 0;
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return Fail(error);
  if (!IsLink(attributes)) return true;
  // The attributes describe the link; opening it reaches the final target.
  HANDLE target = CreateFileW(
      path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (target == INVALID_HANDLE_VALUE) return Fail(error);
  CloseHandle(target);
  return true;
}

bool RemoveEntry(const WideString& path, DWORD* error) {
  *error = 0;
  DWORD attributes = 0;
  if (!EntryAttributes(path, &attributes, error)) return *error == 0;
  const bool read_only = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  if (read_only &&
      !SetFileAttributesW(path.c_str(),
                          attributes & ~DWORD{FILE_ATTRIBUTE_READONLY})) {
    return Fail(error);
  }
  // A directory link or junction is removed as a directory: that removes
  // the link and leaves its target alone.
  const BOOL removed = (attributes & FILE_ATTRIBUTE_DIRECTORY)
                           ? RemoveDirectoryW(path.c_str())
                           : DeleteFileW(path.c_str());
  if (removed) return true;
  *error = GetLastError();
  if (read_only) SetFileAttributesW(path.c_str(), attributes);
  return false;
}

bool CreateDirectoryTree(const WideString& path, DWORD* error) {
  *error = 0;
  if (path.empty()) {
    *error = ERROR_INVALID_NAME;
    return false;
  }
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return true;
    *error = ERROR_ALREADY_EXISTS;
    return false;
  }
  const WideString parent = ParentPath(path);
  if (!parent.empty() && parent != path && parent.size() > PathRootLength(path)) {
    if (!CreateDirectoryTree(parent, error)) return false;
  }
  if (CreateDirectoryW(path.c_str(), nullptr)) return true;
  const DWORD code = GetLastError();
  // Another process may have made it meanwhile.
  const DWORD now = GetFileAttributesW(path.c_str());
  if (now != INVALID_FILE_ATTRIBUTES && (now & FILE_ATTRIBUTE_DIRECTORY)) {
    return true;
  }
  *error = code;
  return false;
}

bool RemoveTree(const WideString& path, DWORD* error) {
  return RemoveVerbatimTree(Verbatim(path), error);
}

namespace {

bool RemoveVerbatimTree(const WideString& path, DWORD* error) {
  *error = 0;
  DWORD attributes = 0;
  if (!EntryAttributes(path, &attributes, error)) return *error == 0;
  if (!IsRealDirectory(attributes)) return RemoveEntry(path, error);

  DWORD first_error = 0;
  WIN32_FIND_DATAW entry;
  HANDLE search = FindFirstFileW(JoinPath(path, L"*").c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) {
    KeepFirst(&first_error, GetLastError());
  } else {
    do {
      const WideString name = entry.cFileName;
      if (name == L"." || name == L"..") continue;
      const WideString child = JoinPath(path, name);
      DWORD child_error = 0;
      const bool gone = IsRealDirectory(entry.dwFileAttributes)
                            ? RemoveVerbatimTree(child, &child_error)
                            : RemoveEntry(child, &child_error);
      if (!gone) KeepFirst(&first_error, child_error);
    } while (FindNextFileW(search, &entry));
    FindClose(search);
  }
  DWORD self_error = 0;
  if (!RemoveEntry(path, &self_error)) KeepFirst(&first_error, self_error);
  *error = first_error;
  return first_error == 0;
}

}  // namespace
