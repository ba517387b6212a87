// The removal behind RemoveEntry and RemoveTree, written on the Win32 calls
// alone so that the tests' fake can run it as it is.
//
// Every entry is opened as itself (links unfollowed) and acted on only when
// the handle is proved to hold the very entry that was found: the file ID
// and volume the handle reports are the ones its folder's listing gave for
// that name (or, for the tree itself, the ones the caller recorded when it
// made it), the listing and the handle agree on link and folder, and the
// system names the handle's entry by exactly the path meant. Under Wine a
// link of the host shows as a plain file or folder and opening it reaches
// its target, which lies elsewhere or under a look-alike name: such an
// entry, and whatever lies below it, is left alone. Deletion goes through
// the handle that was proved, so nothing can take the entry's place in
// between.
#ifndef QRV_PLATFORM_TREE_REMOVAL_H
#define QRV_PLATFORM_TREE_REMOVAL_H

#include <atomic>

#include "platform/file_ops.h"
#include "platform/wide_text.h"

// The error of an entry left because it leads out of its place or is not
// the one found: ERROR_STOPPED_ON_SYMLINK, not named by every header.
constexpr DWORD kLeadsElsewhereError = kLastingRemovalError;

// One entry: a file, a link itself or an empty directory. A read-only file
// loses its mark only when it has no other link; one that has is deleted
// with the system's flag that ignores the mark, or left. True when nothing
// is left at `path`, including when nothing was there.
bool RemoveCheckedEntry(const WideString& path, DWORD* error);

// `path` and everything below it, as far as it can, walked with a stack of
// its own rather than the thread's, so no depth can overflow it. True when
// nothing is left at `path`; `error` as RemoveTree tells it otherwise.
bool RemoveCheckedTree(const WideString& path, const TreeRemoval& how,
                       DWORD* error);

// The identity of the entry at `path` itself, as the walk compares it.
bool ReadCheckedIdentity(const WideString& path, EntryIdentity* identity,
                         DWORD* error);

#endif  // QRV_PLATFORM_TREE_REMOVAL_H
