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

bool RemoveTree(const WideString& path, DWORD* error) {
  return RemoveCheckedTree(path, error);
}
