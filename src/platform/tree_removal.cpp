#include "platform/tree_removal.h"

#include <vector>

#include "platform/file_ops.h"
#include "platform/paths.h"

namespace {

// FileDispositionInfoEx and its flags: not in every system's headers, and
// missing from older systems and from Wine, which refuse the class.
constexpr FILE_INFO_BY_HANDLE_CLASS kDispositionInfoEx =
    static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
// Delete, with the name gone at once, and a read-only mark no obstacle.
constexpr DWORD kDeleteIgnoringReadOnly = 0x1 | 0x2 | 0x10;
struct DispositionEx {
  DWORD flags;
};

// Listing a directory's names is reading its data.
constexpr DWORD kOpenAccess = DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES |
                              FILE_WRITE_ATTRIBUTES | SYNCHRONIZE;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// What one removal carries from entry to entry.
struct Walk {
  std::vector<WCHAR> final_path = std::vector<WCHAR>(MAX_PATH, 0);
  bool no_disposition_ex = false;
  DWORD first_error = 0;
  // The serial number of the volume the tree's folder is on.
  bool volume_known = false;
  ULONGLONG volume = 0;
  // The length of the first path the system gave no final path for; longer
  // ones are not asked, as each asking costs much on so deep a path.
  size_t final_path_fails_from = 0;
};

void KeepFirst(Walk* walk, DWORD error) {
  if (walk->first_error == 0) walk->first_error = error;
}

enum class Found { kNothing, kFailed, kElsewhere, kDirectory, kOther };

// What the walk needs to know of an open entry.
struct EntryInfo {
  DWORD attributes;
  DWORD links;
};

// Two small queries: under Wine GetFileInformationByHandle costs
// milliseconds, as it asks the volume too.
bool QueryEntry(HANDLE handle, EntryInfo* info, DWORD* error) {
  FILE_BASIC_INFO basic = {};
  FILE_STANDARD_INFO standard = {};
  if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof(basic)) ||
      !GetFileInformationByHandleEx(handle, FileStandardInfo, &standard,
                                    sizeof(standard))) {
    *error = GetLastError();
    return false;
  }
  info->attributes = basic.FileAttributes;
  info->links = standard.NumberOfLinks;
  return true;
}

bool StartsWith(const WideString& text, const WideString& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The "\\?\" form of `path`, in which the system takes each name as it is
// and no length limit applies: a listed name ending in a dot or a space
// would otherwise be trimmed into another name, and a deep tree would
// outgrow the plain form. `path` itself is resolved as usual first. Comes
// back unchanged when it cannot be resolved.
WideString Verbatim(const WideString& path) {
  if (StartsWith(path, WIDE("\\\\?\\")) || StartsWith(path, WIDE("\\\\.\\"))) {
    return path;
  }
  const DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return path;
  WideString full(needed, 0);
  const DWORD length = GetFullPathNameW(path.c_str(), needed, &full[0], nullptr);
  if (length == 0 || length >= needed) return path;
  full.resize(length);
  // Device names such as "con" resolve to a device path; leave those be.
  if (StartsWith(full, WIDE("\\\\?\\")) || StartsWith(full, WIDE("\\\\.\\"))) {
    return path;
  }
  while (full.size() > 3 && IsPathSeparator(full.back())) full.pop_back();
  if (StartsWith(full, WIDE("\\\\"))) return WIDE("\\\\?\\UNC\\") + full.substr(2);
  if (full.size() >= 3 && full[1] == ':' && IsPathSeparator(full[2])) {
    return WIDE("\\\\?\\") + full;
  }
  return path;
}

// `path` without the verbatim prefix, a share as "\\server\share".
WideString Plain(const WideString& path) {
  if (StartsWith(path, WIDE("\\\\?\\UNC\\"))) return WIDE("\\") + path.substr(7);
  if (StartsWith(path, WIDE("\\\\?\\"))) return path.substr(4);
  return path;
}

// Wine's final paths drop a trailing dot or space from each name, which
// Windows keeps; the names compare without them.
WideString WithoutTrailingDots(const WideString& path) {
  WideString trimmed;
  trimmed.reserve(path.size());
  for (size_t at = 0; at <= path.size(); ++at) {
    if (at == path.size() || IsPathSeparator(path[at])) {
      while (!trimmed.empty() && (trimmed.back() == '.' || trimmed.back() == ' ') &&
             trimmed.size() > 1 && !IsPathSeparator(trimmed[trimmed.size() - 2])) {
        trimmed.pop_back();
      }
      if (at < path.size()) trimmed += '\\';
    } else {
      trimmed += path[at];
    }
  }
  return trimmed;
}

// Names compare as the file system does: case-blind, ordinal.
bool SamePath(const WideString& a, const WideString& b) {
  const WideString plain_a = WithoutTrailingDots(Plain(a));
  const WideString plain_b = WithoutTrailingDots(Plain(b));
  return CompareStringOrdinal(plain_a.c_str(), static_cast<int>(plain_a.size()),
                              plain_b.c_str(), static_cast<int>(plain_b.size()),
                              TRUE) == CSTR_EQUAL;
}

// The path of the open entry on its volume, drive left out, for where the
// final path cannot be had: Wine gives none longer than MAX_PATH.
bool VolumePath(HANDLE handle, WideString* path, DWORD* error) {
  std::vector<BYTE> buffer(sizeof(FILE_NAME_INFO) + 32768 * sizeof(WCHAR));
  if (!GetFileInformationByHandleEx(handle, FileNameInfo, buffer.data(),
                                    static_cast<DWORD>(buffer.size()))) {
    *error = GetLastError();
    return false;
  }
  const FILE_NAME_INFO* name = reinterpret_cast<const FILE_NAME_INFO*>(buffer.data());
  path->assign(name->FileName, name->FileNameLength / sizeof(WCHAR));
  return true;
}

// `path` without its verbatim prefix and drive: "\folder\name".
WideString OnVolume(const WideString& path) {
  const WideString plain = Plain(path);
  return plain.size() >= 2 && plain[1] == ':' ? plain.substr(2) : plain;
}

// Where the system says the open entry lies.
bool FinalPath(Walk* walk, HANDLE handle, WideString* path, DWORD* error) {
  for (int tries = 0; tries < 3; ++tries) {
    std::vector<WCHAR>& buffer = walk->final_path;
    const DWORD size = static_cast<DWORD>(buffer.size());
    const DWORD length = GetFinalPathNameByHandleW(
        handle, buffer.data(), size, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) {
      *error = GetLastError();
      return false;
    }
    if (length < size) {
      path->assign(buffer.data(), length);
      return true;
    }
    buffer.assign(length, 0);  // the size it needs, terminator included
  }
  *error = ERROR_INSUFFICIENT_BUFFER;
  return false;
}

// The serial number of the volume the open entry is on.
bool VolumeOf(HANDLE handle, ULONGLONG* volume) {
  FILE_ID_INFO id = {};
  if (!GetFileInformationByHandleEx(handle, FileIdInfo, &id, sizeof(id))) return false;
  *volume = id.VolumeSerialNumber;
  return true;
}

// Whether the open entry lies at `path` itself.
bool LiesAt(Walk* walk, HANDLE handle, const WideString& path, DWORD* error) {
  WideString found_path;
  if (walk->final_path_fails_from == 0 || path.size() < walk->final_path_fails_from) {
    if (FinalPath(walk, handle, &found_path, error)) return SamePath(found_path, path);
    if (*error != ERROR_MORE_DATA) return false;
    walk->final_path_fails_from = path.size();
  }
  *error = 0;
  ULONGLONG volume = 0;
  return walk->volume_known && VolumeOf(handle, &volume) && volume == walk->volume &&
         VolumePath(handle, &found_path, error) &&
         SamePath(found_path, OnVolume(path));
}

// Opens the entry at `path` itself and checks that it lies there. On
// kDirectory and kOther `handle` is open and `info` describes the entry.
Found OpenChecked(Walk* walk, const WideString& path, HANDLE* handle,
                  EntryInfo* info, DWORD* error) {
  *error = 0;
  *handle = CreateFileW(path.c_str(), kOpenAccess, kShareAll, nullptr,
                        OPEN_EXISTING,
                        FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                        nullptr);
  if (*handle == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (IsAbsentError(code)) return Found::kNothing;
    *error = code;
    return Found::kFailed;
  }
  Found found = Found::kFailed;
  if (!LiesAt(walk, *handle, path, error)) {
    if (*error == 0) {
      *error = kLeadsElsewhereError;
      found = Found::kElsewhere;
    }
  } else if (QueryEntry(*handle, info, error)) {
    const DWORD attributes = info->attributes;
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
                   !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)
               ? Found::kDirectory
               : Found::kOther;
  }
  CloseHandle(*handle);
  *handle = INVALID_HANDLE_VALUE;
  return found;
}

bool SetAttributes(HANDLE handle, DWORD attributes) {
  FILE_BASIC_INFO basic = {};  // zero times: left as they are
  basic.FileAttributes = attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
  return SetFileInformationByHandle(handle, FileBasicInfo, &basic,
                                    sizeof(basic)) != FALSE;
}

// Marks the checked entry for deletion; it goes when `handle` closes.
bool DeleteThrough(Walk* walk, HANDLE handle, const EntryInfo& info,
                   DWORD* error) {
  if (!walk->no_disposition_ex) {
    DispositionEx extended = {kDeleteIgnoringReadOnly};
    if (SetFileInformationByHandle(handle, kDispositionInfoEx, &extended,
                                   sizeof(extended))) {
      return true;
    }
    const DWORD code = GetLastError();
    if (code != ERROR_INVALID_PARAMETER && code != ERROR_NOT_SUPPORTED &&
        code != ERROR_INVALID_FUNCTION) {
      *error = code;
      return false;
    }
    walk->no_disposition_ex = true;
  }
  const DWORD attributes = info.attributes;
  const bool read_only = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  if (read_only) {
    // The mark belongs to the file, not to this name of it: cleared here,
    // it would stay cleared for the file's other names.
    if (info.links > 1) {
      *error = ERROR_ACCESS_DENIED;
      return false;
    }
    if (!SetAttributes(handle, attributes & ~DWORD{FILE_ATTRIBUTE_READONLY})) {
      *error = GetLastError();
      return false;
    }
  }
  FILE_DISPOSITION_INFO disposition = {};
  disposition.DeleteFile = TRUE;
  if (SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                 sizeof(disposition))) {
    return true;
  }
  *error = GetLastError();
  if (read_only) SetAttributes(handle, attributes);
  return false;
}

// Removes the entry at `path`, a directory only when empty. True when
// nothing is left there.
bool RemoveOne(Walk* walk, const WideString& path, DWORD* error) {
  HANDLE handle = INVALID_HANDLE_VALUE;
  EntryInfo info;
  const Found found = OpenChecked(walk, path, &handle, &info, error);
  if (found == Found::kNothing) return true;
  if (found != Found::kDirectory && found != Found::kOther) return false;
  const bool marked = DeleteThrough(walk, handle, info, error);
  CloseHandle(handle);
  return marked;
}

// The names in the open directory, "." and ".." left out. Read through
// the handle that was checked: a search by path would open the directory
// anew, which the held handle's delete access refuses.
std::vector<WideString> ListNames(Walk* walk, HANDLE directory) {
  std::vector<WideString> names;
  std::vector<LONGLONG> buffer(8192);  // 64 KiB, aligned for the records
  FILE_INFO_BY_HANDLE_CLASS kind = FileFullDirectoryRestartInfo;
  while (GetFileInformationByHandleEx(directory, kind, buffer.data(),
                                      static_cast<DWORD>(buffer.size() * sizeof(LONGLONG)))) {
    kind = FileFullDirectoryInfo;
    const BYTE* at = reinterpret_cast<const BYTE*>(buffer.data());
    for (;;) {
      const FILE_FULL_DIR_INFO* entry = reinterpret_cast<const FILE_FULL_DIR_INFO*>(at);
      const WideString name(entry->FileName, entry->FileNameLength / sizeof(WCHAR));
      if (name != WIDE(".") && name != WIDE("..")) names.push_back(name);
      if (entry->NextEntryOffset == 0) break;
      at += entry->NextEntryOffset;
    }
  }
  const DWORD code = GetLastError();
  if (code != ERROR_NO_MORE_FILES) KeepFirst(walk, code);
  return names;
}

// The path of the entry at `path` as the system names it: the final path
// of the folder it lies in, which is taken as the caller gave it, links
// and all, and the entry's own name as listed there. False with `error` 0
// when nothing is there.
bool MeantPath(Walk* walk, const WideString& path, WideString* meant,
               DWORD* error) {
  *error = 0;
  const WideString verbatim = Verbatim(path);
  const WideString folder = ParentPath(verbatim);
  if (folder.empty() || folder.size() >= verbatim.size()) {
    *error = ERROR_INVALID_NAME;  // a root, or a name with no folder
    return false;
  }
  WIN32_FIND_DATAW entry;
  HANDLE search = FindFirstFileExW(verbatim.c_str(), FindExInfoBasic, &entry,
                                   FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (!IsAbsentError(code)) *error = code;
    return false;
  }
  FindClose(search);
  HANDLE opened = CreateFileW(folder.c_str(), FILE_READ_ATTRIBUTES, kShareAll,
                              nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (opened == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (!IsAbsentError(code)) *error = code;
    return false;
  }
  WideString folder_path;
  const bool known = FinalPath(walk, opened, &folder_path, error);
  walk->volume_known = VolumeOf(opened, &walk->volume);
  CloseHandle(opened);
  if (!known) return false;
  *meant = JoinPath(folder_path, entry.cFileName);
  return true;
}

// A directory being emptied, held open from its check until its own
// removal, so nothing can take its place in between.
struct Level {
  size_t path_length;  // of the directory's path
  HANDLE handle;
  EntryInfo info;
  std::vector<WideString> names;
  size_t next;
};

}  // namespace

bool RemoveCheckedEntry(const WideString& path, DWORD* error) {
  Walk walk;
  WideString meant;
  if (!MeantPath(&walk, path, &meant, error)) return *error == 0;
  return RemoveOne(&walk, meant, error);
}

bool RemoveCheckedTree(const WideString& path, DWORD* error) {
  Walk walk;
  WideString at;
  if (!MeantPath(&walk, path, &at, error)) return *error == 0;
  HANDLE handle = INVALID_HANDLE_VALUE;
  EntryInfo info;
  const Found top = OpenChecked(&walk, at, &handle, &info, error);
  if (top == Found::kNothing) return true;
  if (top == Found::kOther) {
    const bool marked = DeleteThrough(&walk, handle, info, error);
    CloseHandle(handle);
    return marked;
  }
  if (top != Found::kDirectory) return false;

  // One level per directory being emptied, the deepest last: the path of
  // the entry at hand grows and shrinks in `at`.
  std::vector<Level> levels;
  levels.push_back({at.size(), handle, info, ListNames(&walk, handle), 0});
  while (!levels.empty()) {
    Level& level = levels.back();
    at.resize(level.path_length);
    if (level.next == level.names.size()) {
      DWORD own_error = 0;
      if (!DeleteThrough(&walk, level.handle, level.info, &own_error)) {
        KeepFirst(&walk, own_error);
      }
      CloseHandle(level.handle);
      levels.pop_back();
      continue;
    }
    at = JoinPath(at, level.names[level.next++]);
    DWORD entry_error = 0;
    const Found found = OpenChecked(&walk, at, &handle, &info, &entry_error);
    if (found == Found::kDirectory) {
      levels.push_back({at.size(), handle, info, ListNames(&walk, handle), 0});
    } else if (found == Found::kOther) {
      if (!DeleteThrough(&walk, handle, info, &entry_error)) {
        KeepFirst(&walk, entry_error);
      }
      CloseHandle(handle);
    } else if (found != Found::kNothing) {
      KeepFirst(&walk, entry_error);
    }
  }
  *error = walk.first_error;
  return walk.first_error == 0;
}
