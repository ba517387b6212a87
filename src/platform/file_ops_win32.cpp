// The file-system operations on the real system. Written on the Win32 calls
// rather than std::filesystem, which on this toolchain treats links and
// junctions as plain directories and cannot delete read-only files.
#include "platform/file_ops.h"

#include "platform/paths.h"
#include "platform/tree_removal.h"

namespace {

bool Fail(DWORD* error) {
  *error = GetLastError();
  return false;
}

bool IsLink(DWORD attributes) {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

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

bool NameOnDisk(const WideString& path, WideString* on_disk, DWORD* error) {
  *error = 0;
  const WideString folder = ParentPath(path);
  if (folder.empty() || folder.size() >= path.size()) {
    *error = ERROR_INVALID_NAME;
    return false;
  }
  size_t start = folder.size();
  while (start < path.size() && IsPathSeparator(path[start])) ++start;
  const WideString asked = path.substr(start);
  WIN32_FIND_DATAW entry;
  HANDLE search = FindFirstFileExW(path.c_str(), FindExInfoBasic, &entry,
                                   FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return Fail(error);
  WideString found;
  int answering = 0;
  do {
    const WideString name = entry.cFileName;
    if (name == asked) {
      answering = 1;
      found = name;
      break;
    }
    ++answering;
    found = name;
  } while (FindNextFileW(search, &entry));
  FindClose(search);
  if (answering != 1) {
    *error = ERROR_FILE_NOT_FOUND;
    return false;
  }
  *on_disk = JoinPath(folder, found);
  return true;
}

bool RemoveEntry(const WideString& path, DWORD* error) {
  return RemoveCheckedEntry(path, error);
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

bool RemoveTree(const WideString& path, DWORD* error, const TreeRemoval& how) {
  return RemoveCheckedTree(path, how, error);
}

bool ReadEntryIdentity(const WideString& path, EntryIdentity* identity,
                       DWORD* error) {
  return ReadCheckedIdentity(path, identity, error);
}
