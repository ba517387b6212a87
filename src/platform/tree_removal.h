// The removal behind RemoveEntry and RemoveTree, written on the Win32 calls
// alone so that the tests' fake can run it as it is.
//
// Every entry is opened as itself (links unfollowed) before anything is done
// to it, and acted on only when the system names it by the very path meant:
// under Wine a link of the host shows as a plain file or folder, and opening
// it reaches its target, which lies elsewhere. Such an entry, and whatever
// lies below it, is left alone. Deletion goes through the handle that was
// checked, so nothing can put another entry in its place in between.
#ifndef QRV_PLATFORM_TREE_REMOVAL_H
#define QRV_PLATFORM_TREE_REMOVAL_H

#include "platform/wide_text.h"

// The error of an entry left because it leads out of its place:
// ERROR_STOPPED_ON_SYMLINK, which not every system header names.
constexpr DWORD kLeadsElsewhereError = 681;

// One entry: a file, a link itself or an empty directory. A read-only file
// loses its mark only when it has no other link; one that has is deleted
// with the system's flag that ignores the mark, or left. True when nothing
// is left at `path`, including when nothing was there.
bool RemoveCheckedEntry(const WideString& path, DWORD* error);

// `path` and everything below it, as far as it can, walked with a stack of
// its own rather than the thread's, so no depth can overflow it. True when
// nothing is left at `path`; `error` holds the first failure otherwise.
bool RemoveCheckedTree(const WideString& path, DWORD* error);

#endif  // QRV_PLATFORM_TREE_REMOVAL_H
