// The platform seam's file-system operations, over the fake world's entries.
#include "tests/fake/fake_world_state.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include "platform/file_ops.h"
#include "platform/paths.h"

using fake::Hex;
using fake::Label;
using fake::Log;
using fake::Quote;
using fake::TheWorld;

// ---- file-system operations ----

bool PathExists(const WideString& path, DWORD* error) {
  Log("PathExists(" + Quote(path) + ")");
  *error = 0;
  std::string at = fake::Utf8(path);
  // Follows a chain of links for at most 32 lookups, so two links that name each other end in
  // error 1921 instead of looping forever.
  for (int hops = 0; hops < 32; ++hops) {
    const fake::Entry* entry = fake::Lookup(at, error);
    if (!entry) return false;
    if (!fake::IsLink(*entry)) return true;
    at = entry->target;
  }
  *error = 1921;  // ERROR_CANT_RESOLVE_FILENAME
  return false;
}

bool RemoveEntry(const WideString& path, DWORD* error) {
  Log("RemoveEntry(" + Quote(path) + ")");
  *error = 0;
  const std::string key = fake::Normalise(fake::Utf8(path));
  auto& entries = TheWorld().entries;
  auto found = entries.find(key);
  // An entry that is already gone counts as removed, with the error left at 0.
  if (found == entries.end()) return true;
  if (fake::IsHeld(found->second)) {
    *error = ERROR_SHARING_VIOLATION;
    return false;
  }
  if (found->second.kind == fake::EntryKind::kDirectory && fake::HasChildren(key)) {
    *error = ERROR_DIR_NOT_EMPTY;
    return false;
  }
  entries.erase(found);
  return true;
}

bool CreateDirectoryTree(const WideString& path, DWORD* error) {
  Log("CreateDirectoryTree(" + Quote(path) + ")");
  *error = 0;
  const std::string key = fake::Normalise(fake::Utf8(path));
  auto& entries = TheWorld().entries;
  // The search starts at index 3 to step over the drive and its backslash: "c:\a\b" gives the
  // steps "c:\a" and "c:\a\b". Folders made before a file blocks the way stay behind.
  for (size_t cut = key.find('\\', 3); ; cut = key.find('\\', cut + 1)) {
    const std::string step = key.substr(0, cut);
    auto found = entries.find(step);
    if (found == entries.end()) {
      entries[step].kind = fake::EntryKind::kDirectory;
    } else if (found->second.kind == fake::EntryKind::kFile) {
      *error = ERROR_ALREADY_EXISTS;
      return false;
    }
    if (cut == std::string::npos) break;
  }
  return true;
}

bool ReadEntryIdentity(const WideString& path, EntryIdentity* identity, DWORD* error) {
  Log("ReadEntryIdentity(" + Quote(path) + ")");
  *error = 0;
  const std::string key = fake::Normalise(fake::Utf8(path));
  if (!fake::Lookup(fake::Utf8(path), error)) return false;
  *identity = EntryIdentity();
  // Volume and id are built just as RemoveTree builds them, so an identity read here can be passed
  // there as the expected one.
  identity->volume = static_cast<ULONGLONG>(key[0]);
  const ULONGLONG id = fake::IdOf(key);
  std::memcpy(identity->id, &id, sizeof(id));
  return true;
}

// Only the last name takes the entry's own spelling; the parent part comes from the caller's path.
bool NameOnDisk(const WideString& path, WideString* on_disk, DWORD* error) {
  Log("NameOnDisk(" + Quote(path) + ")");
  const fake::Entry* entry = fake::Lookup(fake::Utf8(path), error);
  if (!entry) return false;
  *error = 0;
  *on_disk = JoinPath(ParentPath(path), fake::Wide(entry->name));
  return true;
}

bool RemoveTree(const WideString& path, DWORD* error, const TreeRemoval& how) {
  Log("RemoveTree(" + Quote(path) + (how.expected ? ", this folder" : "") + ")");
  *error = 0;
  const std::string key = fake::Normalise(fake::Utf8(path));
  // Read once, before anything is erased, so a stop seen here leaves the tree whole.
  if (how.stop != nullptr && how.stop->load()) {
    *error = ERROR_OPERATION_ABORTED;
    return false;
  }
  // With no entry at the path there is nothing to compare, and the call goes on to succeed.
  if (how.expected != nullptr && fake::Find(key) != nullptr) {
    EntryIdentity found;
    const ULONGLONG id = fake::IdOf(key);
    found.volume = static_cast<ULONGLONG>(key[0]);
    std::memcpy(found.id, &id, sizeof(id));
    if (found.volume != how.expected->volume ||
        std::memcmp(found.id, how.expected->id, sizeof(found.id)) != 0) {
      *error = kLastingRemovalError;
      return false;
    }
  }
  // The trailing backslash keeps siblings out: removing "c:\a" must not touch "c:\ab".
  const std::string prefix = key + "\\";
  auto& entries = TheWorld().entries;
  const auto inside = [&](const std::string& at) {
    return at == key || at.compare(0, prefix.size(), prefix) == 0;
  };
  // A held entry stays, and so does every folder above it.
  std::vector<std::string> held;
  for (const auto& entry : entries) {
    if (inside(entry.first) && fake::IsHeld(entry.second)) {
      held.push_back(entry.first);
    }
  }
  const auto keeps = [&](const std::string& at) {
    for (const std::string& kept : held) {
      // With "c:\a\b" held, "c:\a" is kept too, because the held key begins with "c:\a\".
      if (kept == at || kept.compare(0, at.size() + 1, at + "\\") == 0) {
        return true;
      }
    }
    return false;
  };
  for (auto it = entries.begin(); it != entries.end();) {
    it = inside(it->first) && !keeps(it->first) ? entries.erase(it)
                                                : std::next(it);
  }
  // A failure is partial: by now all that could go has gone, and what remains is the held entries
  // and the folders above them.
  if (held.empty()) return true;
  *error = ERROR_SHARING_VIOLATION;
  return false;
}
