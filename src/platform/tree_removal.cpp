#include "platform/tree_removal.h"

#include <cstring>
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
  // The first failure that a later try may not meet, such as a held file.
  DWORD first_passing_error = 0;
  // The serial number of the volume the tree's folder is on.
  bool volume_known = false;
  ULONGLONG volume = 0;
  // The length of the first path the system gave no final path for; longer
  // ones are not asked, as each asking costs much on so deep a path.
  size_t final_path_fails_from = 0;
  const std::atomic<bool>* stop = nullptr;
};

void KeepFirst(Walk* walk, DWORD error) {
  if (walk->first_error == 0) walk->first_error = error;
  // A folder stays full of what stayed in it; the rest never changes.
  const bool lasting = error == kLeadsElsewhereError || error == ERROR_INVALID_NAME ||
                       error == ERROR_DIR_NOT_EMPTY || error == ERROR_OPERATION_ABORTED;
  if (!lasting && walk->first_passing_error == 0) walk->first_passing_error = error;
}

// What a walk that left something reports.
DWORD Outcome(const Walk& walk) {
  if (walk.first_passing_error != 0) return walk.first_passing_error;
  return walk.first_error;
}

bool Stopped(const Walk& walk) {
  return walk.stop != nullptr && walk.stop->load();
}

enum class Found { kNothing, kFailed, kElsewhere, kDirectory, kOther };

// What the folder's listing said of an entry: the handle opened by its
// name must agree with it.
struct Listed {
  WideString name;
  WideString short_name;  // empty when the system gave none
  DWORD attributes = 0;
  bool id_known = false;
  LONGLONG id = 0;
};

// What the walk needs to know of an open entry.
struct EntryInfo {
  DWORD attributes;
  DWORD links;
  bool identity_known;
  EntryIdentity identity;
};

// Small queries: under Wine GetFileInformationByHandle costs milliseconds,
// as it asks the volume for more than the walk needs.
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
  info->identity_known = false;
  return true;
}

// The entry's volume and file ID. Asked only where it proves something the
// final path does not: under Wine it costs more than the rest of a file's
// removal, as the volume is asked each time.
bool QueryIdentity(HANDLE handle, EntryInfo* info, DWORD* error) {
  if (info->identity_known) return true;
  FILE_ID_INFO id = {};
  if (!GetFileInformationByHandleEx(handle, FileIdInfo, &id, sizeof(id))) {
    *error = GetLastError();
    return false;
  }
  info->identity.volume = id.VolumeSerialNumber;
  std::memcpy(info->identity.id, id.FileId.Identifier, sizeof(info->identity.id));
  info->identity_known = true;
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

// `name` without the dots and spaces at its end: the names Wine gives back
// for an open entry lose them.
WideString WithoutTrailingDots(const WideString& name) {
  size_t end = name.size();
  while (end > 0 && (name[end - 1] == '.' || name[end - 1] == ' ')) --end;
  return name.substr(0, end);
}

// `path` with each name as WithoutTrailingDots leaves it, case kept. In
// one pass: a deep path has thousands of names.
WideString Comparable(const WideString& path) {
  const WideString plain = Plain(path);
  WideString out;
  out.reserve(plain.size());
  size_t kept = 0;  // the length up to the current name's last other letter
  for (WCHAR c : plain) {
    if (IsPathSeparator(c)) {
      out.resize(kept);
      out += '\\';
      kept = out.size();
      continue;
    }
    out += c;
    if (c != '.' && c != ' ') kept = out.size();
  }
  out.resize(kept);
  return out;
}

// Where the system names the entry, against the path meant: every name
// exactly, case and all, as on a case-sensitive folder `X`, `x` and `x.`
// are three entries. Only the dots and spaces at a name's end are let go,
// as Wine drops them; NoLookAlikes proves that no other entry hides there.
bool SamePath(const WideString& found, const WideString& meant) {
  return Comparable(found) == Comparable(meant);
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

// Whether the open entry's identity, known, is the one `listed` gave: its
// file ID on the tree's volume. The ID of a 128-bit file system does not
// fit the listing's: there the kind and the exact path prove it, as they
// do for a file.
bool HasListedIdentity(const Walk& walk, const EntryInfo& info, const Listed& listed) {
  if (!listed.id_known) return true;
  if (walk.volume_known && info.identity.volume != walk.volume) return false;
  LONGLONG low = 0;
  std::memcpy(&low, info.identity.id, sizeof(low));
  for (size_t at = sizeof(low); at < sizeof(info.identity.id); ++at) {
    if (info.identity.id[at] != 0) return true;
  }
  return low == listed.id;
}

// Whether the open entry lies at `path` itself. Past the final path's
// reach the volume must be the tree's and the entry the listed one: a host
// link there may lead to a look-alike path on another drive.
bool LiesAt(Walk* walk, HANDLE handle, EntryInfo* info, const Listed& listed,
            const WideString& path, DWORD* error) {
  WideString found_path;
  if (walk->final_path_fails_from == 0 || path.size() < walk->final_path_fails_from) {
    if (FinalPath(walk, handle, &found_path, error)) return SamePath(found_path, path);
    if (*error != ERROR_MORE_DATA) return false;
    walk->final_path_fails_from = path.size();
  }
  *error = 0;
  if (!walk->volume_known || !QueryIdentity(handle, info, error)) return false;
  return info->identity.volume == walk->volume && HasListedIdentity(*walk, *info, listed) &&
         VolumePath(handle, &found_path, error) && SamePath(found_path, OnVolume(path));
}

constexpr DWORD kKindAttributes = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;

// Whether the open entry is the one `listed` describes: the same kind (a
// host link to a folder lists as a link and opens as its target), and for
// a folder, or where the caller knows what it made, the same identity.
bool IsListedEntry(const Walk& walk, HANDLE handle, EntryInfo* info, const Listed& listed,
                   const EntryIdentity* expected, DWORD* error) {
  if ((info->attributes & kKindAttributes) != (listed.attributes & kKindAttributes)) {
    return false;
  }
  const bool folder = (info->attributes & kKindAttributes) == FILE_ATTRIBUTE_DIRECTORY;
  if (!folder && expected == nullptr) return true;
  if (!QueryIdentity(handle, info, error)) return false;
  if (expected != nullptr &&
      (expected->volume != info->identity.volume ||
       std::memcmp(expected->id, info->identity.id, sizeof(expected->id)) != 0)) {
    return false;
  }
  return HasListedIdentity(walk, *info, listed);
}

bool IsNameError(DWORD code) {
  return code == ERROR_INVALID_NAME || code == ERROR_PATH_NOT_FOUND ||
         code == ERROR_FILE_NOT_FOUND;
}

// Opens the entry `listed` in the folder opened as `folder_path` and
// proves it is the one meant at `path`. Wine lists host names with
// characters Windows forbids as they are, and opens them only by the short
// name it lists beside. On kDirectory and kOther `handle` is open, `info`
// describes the entry and `opened_as` holds the path it was opened by.
Found OpenChecked(Walk* walk, const WideString& folder_path, const Listed& listed,
                  const WideString& path, const EntryIdentity* expected,
                  HANDLE* handle, EntryInfo* info, WideString* opened_as,
                  DWORD* error) {
  *error = 0;
  *opened_as = JoinPath(folder_path, listed.name);
  for (int pass = 0;; ++pass) {
    *handle = CreateFileW(opened_as->c_str(), kOpenAccess, kShareAll, nullptr,
                          OPEN_EXISTING,
                          FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                          nullptr);
    if (*handle != INVALID_HANDLE_VALUE) break;
    const DWORD code = GetLastError();
    if (pass == 0 && IsNameError(code) && !listed.short_name.empty() &&
        listed.short_name != listed.name) {
      *opened_as = JoinPath(folder_path, listed.short_name);
      continue;
    }
    if (IsAbsentError(code)) return Found::kNothing;
    *error = code;
    return Found::kFailed;
  }
  Found found = Found::kFailed;
  if (!QueryEntry(*handle, info, error)) {
    // kFailed with the query's error
  } else if (!IsListedEntry(*walk, *handle, info, listed, expected, error) ||
             !LiesAt(walk, *handle, info, listed, path, error)) {
    if (*error == 0) {
      *error = kLeadsElsewhereError;
      found = Found::kElsewhere;
    }
  } else {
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

// The entries of the open directory, "." and ".." left out. Read through
// the handle that was proved: a search by path would open the directory
// anew, which the held handle's delete access refuses.
std::vector<Listed> ListEntries(Walk* walk, HANDLE directory) {
  std::vector<Listed> entries;
  std::vector<LONGLONG> buffer(8192);  // 64 KiB, aligned for the records
  FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
  while (GetFileInformationByHandleEx(directory, kind, buffer.data(),
                                      static_cast<DWORD>(buffer.size() * sizeof(LONGLONG)))) {
    kind = FileIdBothDirectoryInfo;
    const BYTE* at = reinterpret_cast<const BYTE*>(buffer.data());
    for (;;) {
      const FILE_ID_BOTH_DIR_INFO* record = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(at);
      Listed entry;
      entry.name.assign(record->FileName, record->FileNameLength / sizeof(WCHAR));
      const size_t short_units =
          static_cast<unsigned char>(record->ShortNameLength) / sizeof(WCHAR);
      entry.short_name.assign(record->ShortName, short_units < 12 ? short_units : 12);
      entry.attributes = record->FileAttributes;
      entry.id_known = true;
      entry.id = record->FileId.QuadPart;
      if (entry.name != WIDE(".") && entry.name != WIDE("..")) {
        entries.push_back(std::move(entry));
      }
      if (record->NextEntryOffset == 0) break;
      at += record->NextEntryOffset;
    }
  }
  const DWORD code = GetLastError();
  if (code != ERROR_NO_MORE_FILES) KeepFirst(walk, code);
  return entries;
}

// Whether `name` in `folder` is the only entry there that Wine would name
// so: a look-alike with dots or spaces at the end (`x.` beside `x`) comes
// back from Wine under the same name, so a link to it could not be told
// from the entry itself. True when no such entry is there.
bool NoLookAlikeOf(const WideString& folder, const WideString& name) {
  const WideString stem = WithoutTrailingDots(name);
  WIN32_FIND_DATAW entry;
  HANDLE search = FindFirstFileExW(JoinPath(folder, stem + WIDE("*")).c_str(),
                                   FindExInfoBasic, &entry, FindExSearchNameMatch,
                                   nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return IsAbsentError(GetLastError());
  bool alone = true;
  do {
    const WideString listed = entry.cFileName;
    if (listed != name && WithoutTrailingDots(listed) == stem) alone = false;
  } while (alone && FindNextFileW(search, &entry));
  FindClose(search);
  return alone;
}

// The same for every name on `path` from the drive or share down: an entry
// below a look-alike folder would name itself as if below the meant one.
bool NoLookAlikes(const WideString& path) {
  WideString at = path;
  const size_t root = PathRootLength(path);
  while (at.size() > root) {
    const WideString folder = ParentPath(at);
    if (folder.size() >= at.size()) break;
    size_t start = folder.size();
    while (start < at.size() && IsPathSeparator(at[start])) ++start;
    if (!NoLookAlikeOf(folder, at.substr(start))) return false;
    at = folder;
  }
  return true;
}

// The entry at `path` as the system names it: the final path of the
// folder it lies in, which is taken as the caller gave it, links and all,
// and the entry as a search of that folder lists it. False with `error` 0
// when nothing is there.
bool FindMeant(Walk* walk, const WideString& path, WideString* folder_path,
               Listed* listed, DWORD* error) {
  *error = 0;
  const WideString verbatim = Verbatim(path);
  const WideString folder = ParentPath(verbatim);
  if (folder.empty() || folder.size() >= verbatim.size()) {
    *error = ERROR_INVALID_NAME;  // a root, or a name with no folder
    return false;
  }
  // The search ignores case, also in a folder that does not: only the
  // entry of the very name asked is the one meant.
  size_t start = folder.size();
  while (start < verbatim.size() && IsPathSeparator(verbatim[start])) ++start;
  const WideString asked = verbatim.substr(start);
  WIN32_FIND_DATAW entry;
  HANDLE search = FindFirstFileExW(verbatim.c_str(), FindExInfoBasic, &entry,
                                   FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (!IsAbsentError(code)) *error = code;
    return false;
  }
  bool named = false;
  do {
    named = asked == entry.cFileName;
  } while (!named && FindNextFileW(search, &entry));
  FindClose(search);
  if (!named) return false;  // nothing of that very name
  listed->name = entry.cFileName;
  listed->attributes = entry.dwFileAttributes;
  HANDLE opened = CreateFileW(folder.c_str(), FILE_READ_ATTRIBUTES, kShareAll,
                              nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (opened == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (!IsAbsentError(code)) *error = code;
    return false;
  }
  const bool known = FinalPath(walk, opened, folder_path, error);
  walk->volume_known = VolumeOf(opened, &walk->volume);
  CloseHandle(opened);
  if (!known) return false;
  if (!NoLookAlikes(JoinPath(*folder_path, listed->name))) {
    *error = kLeadsElsewhereError;
    return false;
  }
  return true;
}

// A directory being emptied, held open from its proof until its own
// removal, so nothing can take its place in between.
struct Level {
  size_t path_length;    // of the directory's path as meant
  size_t opened_length;  // of the path it was opened by
  HANDLE handle;
  EntryInfo info;
  std::vector<Listed> entries;
  size_t next;
};

}  // namespace

bool RemoveCheckedEntry(const WideString& path, DWORD* error) {
  Walk walk;
  WideString folder;
  Listed listed;
  if (!FindMeant(&walk, path, &folder, &listed, error)) return *error == 0;
  HANDLE handle = INVALID_HANDLE_VALUE;
  EntryInfo info;
  WideString opened_as;
  const Found found = OpenChecked(&walk, folder, listed, JoinPath(folder, listed.name),
                                  nullptr, &handle, &info, &opened_as, error);
  if (found == Found::kNothing) return true;
  if (found != Found::kDirectory && found != Found::kOther) return false;
  const bool marked = DeleteThrough(&walk, handle, info, error);
  CloseHandle(handle);
  return marked;
}

bool ReadCheckedIdentity(const WideString& path, EntryIdentity* identity,
                         DWORD* error) {
  *error = 0;
  HANDLE handle = CreateFileW(Verbatim(path).c_str(), FILE_READ_ATTRIBUTES,
                              kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                              nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    *error = GetLastError();
    return false;
  }
  EntryInfo info;
  const bool known = QueryEntry(handle, &info, error) && QueryIdentity(handle, &info, error);
  CloseHandle(handle);
  if (known) *identity = info.identity;
  return known;
}

bool RemoveCheckedTree(const WideString& path, const TreeRemoval& how,
                       DWORD* error) {
  Walk walk;
  walk.stop = how.stop;
  WideString folder;
  Listed top_listed;
  if (!FindMeant(&walk, path, &folder, &top_listed, error)) return *error == 0;
  WideString at = JoinPath(folder, top_listed.name);
  HANDLE handle = INVALID_HANDLE_VALUE;
  EntryInfo info;
  WideString opened_as;
  const Found top = OpenChecked(&walk, folder, top_listed, at, how.expected,
                                &handle, &info, &opened_as, error);
  if (top == Found::kNothing) return true;
  if (top == Found::kOther) {
    const bool marked = DeleteThrough(&walk, handle, info, error);
    CloseHandle(handle);
    return marked;
  }
  if (top != Found::kDirectory) return false;

  // One level per directory being emptied, the deepest last: the path of
  // the entry at hand grows and shrinks in `at`, and the path it is opened
  // by, short names in place of those Windows cannot open, in `opened`.
  WideString opened = opened_as;
  std::vector<Level> levels;
  levels.push_back({at.size(), opened.size(), handle, info, ListEntries(&walk, handle), 0});
  while (!levels.empty()) {
    Level& level = levels.back();
    at.resize(level.path_length);
    opened.resize(level.opened_length);
    if (level.next == level.entries.size() || Stopped(walk)) {
      DWORD own_error = 0;
      if (Stopped(walk)) {
        KeepFirst(&walk, ERROR_OPERATION_ABORTED);
      } else if (!DeleteThrough(&walk, level.handle, level.info, &own_error)) {
        KeepFirst(&walk, own_error);
      }
      CloseHandle(level.handle);
      levels.pop_back();
      continue;
    }
    const Listed& listed = level.entries[level.next++];
    at = JoinPath(at, listed.name);
    DWORD entry_error = 0;
    const Found found = OpenChecked(&walk, opened, listed, at, nullptr, &handle,
                                    &info, &opened_as, &entry_error);
    if (found == Found::kDirectory) {
      opened.swap(opened_as);
      std::vector<Listed> entries = ListEntries(&walk, handle);
      levels.push_back({at.size(), opened.size(), handle, info, std::move(entries), 0});
    } else if (found == Found::kOther) {
      if (!DeleteThrough(&walk, handle, info, &entry_error)) {
        KeepFirst(&walk, entry_error);
      }
      CloseHandle(handle);
    } else if (found != Found::kNothing) {
      KeepFirst(&walk, entry_error);
    }
  }
  *error = Outcome(walk);
  return walk.first_error == 0;
}
