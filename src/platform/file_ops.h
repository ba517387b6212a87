// File-system operations the launcher needs, each reporting the Windows
// error code of a failure through `error` (0 when it succeeds). No
// exceptions: a failed step leaves its effect undone and says why.
#ifndef QRV_PLATFORM_FILE_OPS_H
#define QRV_PLATFORM_FILE_OPS_H

#include "platform/wide_text.h"

// True when something is at `path`, following links to their final target:
// a link whose target is missing is not there.
bool PathExists(const WideString& path, DWORD* error);

// The error codes that mean "nothing is there" rather than "cannot tell".
bool IsAbsentError(DWORD error);

// Removes one entry: a file (a read-only one too, unless it has other
// links), a link itself (never its target) or an empty directory, and only
// when it lies where `path` says (see platform/tree_removal.h). True when
// nothing is left at `path`, including when nothing was there.
bool RemoveEntry(const WideString& path, DWORD* error);

// Creates `path` and every missing directory above it. True when `path` is
// a directory afterwards.
bool CreateDirectoryTree(const WideString& path, DWORD* error);

// Removes `path` with everything below it, as far as it can, at any depth.
// Links and junctions inside are removed themselves, never descended into;
// an entry that leads outside its place is left with all below it, so
// nothing outside the tree is touched. True when nothing is left at `path`.
bool RemoveTree(const WideString& path, DWORD* error);

#endif  // QRV_PLATFORM_FILE_OPS_H
