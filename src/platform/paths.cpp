#include "platform/paths.h"

namespace {

bool IsDriveLetter(WCHAR c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool HasDriveAt(const WideString& path, size_t at) {
  return path.size() >= at + 2 && IsDriveLetter(path[at]) &&
         path[at + 1] == ':';
}

size_t SkipSeparators(const WideString& path, size_t at) {
  while (at < path.size() && IsPathSeparator(path[at])) ++at;
  return at;
}

size_t SkipElement(const WideString& path, size_t at) {
  while (at < path.size() && !IsPathSeparator(path[at])) ++at;
  return at;
}

// "server\share" starting at `at`: the end of the share name.
size_t SkipServerAndShare(const WideString& path, size_t at) {
  size_t end = SkipElement(path, at);
  if (end == path.size()) return end;
  return SkipElement(path, SkipSeparators(path, end));
}

bool IsDevicePrefix(const WideString& path) {
  return path.size() >= 4 && IsPathSeparator(path[0]) &&
         IsPathSeparator(path[1]) && (path[2] == '?' || path[2] == '.') &&
         IsPathSeparator(path[3]);
}

bool HasUncAt(const WideString& path, size_t at) {
  return path.size() > at + 3 && (path[at] == 'U' || path[at] == 'u') &&
         (path[at + 1] == 'N' || path[at + 1] == 'n') &&
         (path[at + 2] == 'C' || path[at + 2] == 'c') &&
         IsPathSeparator(path[at + 3]);
}

}  // namespace

bool IsPathSeparator(WCHAR c) { return c == '\\' || c == '/'; }

size_t PathRootLength(const WideString& path) {
  if (IsDevicePrefix(path)) {
    if (HasDriveAt(path, 4)) return SkipSeparators(path, 6);
    if (HasUncAt(path, 4)) return SkipServerAndShare(path, 8);
    return 4;
  }
  if (path.size() >= 3 && IsPathSeparator(path[0]) &&
      IsPathSeparator(path[1]) && !IsPathSeparator(path[2])) {
    return SkipServerAndShare(path, 2);
  }
  if (HasDriveAt(path, 0)) return SkipSeparators(path, 2);
  return SkipSeparators(path, 0);
}

WideString ParentPath(const WideString& path) {
  const size_t root = PathRootLength(path);
  size_t end = path.size();
  while (end > root && IsPathSeparator(path[end - 1])) --end;
  while (end > root && !IsPathSeparator(path[end - 1])) --end;
  while (end > root && IsPathSeparator(path[end - 1])) --end;
  return path.substr(0, end);
}

WideString JoinPath(const WideString& directory, const WideString& name) {
  const bool bare_drive = directory.size() == 2 && HasDriveAt(directory, 0);
  if (directory.empty() || bare_drive || IsPathSeparator(directory.back())) {
    return directory + name;
  }
  return directory + WIDE("\\") + name;
}
