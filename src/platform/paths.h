// Path rules of the Windows path grammar, on plain text: "\" and "/" both
// separate, and a root (a drive "C:", a share "\\server\share" or a device
// prefix "\\?\") is never cut into.
#ifndef QRV_PLATFORM_PATHS_H
#define QRV_PLATFORM_PATHS_H

#include "platform/wide_text.h"

bool IsPathSeparator(WCHAR c);

// Length of the root at the start of `path`, 0 when it has none. A drive
// root keeps the separators after it ("C:\" names the root, "C:" does not);
// a share names its root without them.
size_t PathRootLength(const WideString& path);

// `path` without its last element and the separators before it, never cut
// into the root. A path that is all root comes back whole.
WideString ParentPath(const WideString& path);

// `directory` and `name` with one "\" between them, left out when the
// directory is empty, a bare drive such as "C:", or ends in a separator.
WideString JoinPath(const WideString& directory, const WideString& name);

#endif  // QRV_PLATFORM_PATHS_H
