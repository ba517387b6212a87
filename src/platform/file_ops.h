// File-system operations the launcher needs, each reporting the Windows
// error code of a failure through `error` (0 when it succeeds). No
// exceptions: a failed step leaves its effect undone and says why.
#ifndef QRV_PLATFORM_FILE_OPS_H
#define QRV_PLATFORM_FILE_OPS_H

#include <atomic>

#include "platform/wide_text.h"

// What tells one entry from every other: the serial number of its volume
// and its file ID there, whatever names lead to it.
struct EntryIdentity {
  ULONGLONG volume = 0;
  BYTE id[16] = {};
};

// How RemoveTree may go about it.
struct TreeRemoval {
  // The tree goes only when the entry at its path is this one.
  const EntryIdentity* expected = nullptr;
  // Once set, the walk stops at the next entry (ERROR_OPERATION_ABORTED).
  const std::atomic<bool>* stop = nullptr;
};

// True when something is at `path`, following links to their final target:
// a link whose target is missing is not there.
bool PathExists(const WideString& path, DWORD* error);

// The error codes that mean "nothing is there" rather than "cannot tell".
bool IsAbsentError(DWORD error);

// `path` with its last name as its folder lists it, for an entry asked for
// in another case than it has on disk (under Wine, or in a folder that
// ignores case). The name spelled exactly as asked wins; otherwise there
// must be one entry only that answers to it. False when none does.
bool NameOnDisk(const WideString& path, WideString* on_disk, DWORD* error);

// Removes one entry: a file (a read-only one too, unless it has other
// links), a link itself (never its target) or an empty directory, and only
// when it lies where `path` says (see platform/tree_removal.h). True when
// nothing is left at `path`, including when nothing was there.
bool RemoveEntry(const WideString& path, DWORD* error);

// Creates `path` and every missing directory above it. True when `path` is
// a directory afterwards.
bool CreateDirectoryTree(const WideString& path, DWORD* error);

// The error of a removal that left only entries that are not ours, such as
// links leading out of the tree: ERROR_STOPPED_ON_SYMLINK.
constexpr DWORD kLastingRemovalError = 681;

// Removes `path` with everything below it, as far as it can, at any depth.
// Links and junctions inside are removed themselves, never descended into;
// an entry that leads outside its place is left with all below it, so
// nothing outside the tree is touched. True when nothing is left at `path`;
// `error` is then a failure that may pass (a held file) when there was
// one, else kLastingRemovalError or the first failure.
bool RemoveTree(const WideString& path, DWORD* error,
                const TreeRemoval& how = TreeRemoval());

// The identity of the entry at `path` itself, links unfollowed (under Wine,
// of what a host link leads to).
bool ReadEntryIdentity(const WideString& path, EntryIdentity* identity,
                       DWORD* error);

#endif  // QRV_PLATFORM_FILE_OPS_H
