// Wide text: UTF-16 code units in the platform's WCHAR.
#ifndef QRV_PLATFORM_WIDE_TEXT_H
#define QRV_PLATFORM_WIDE_TEXT_H

#include <string>

#include "platform/win32.h"

typedef std::basic_string<WCHAR> WideString;

// A wide literal in the platform's WCHAR: L"" on Windows, u"" elsewhere.
#ifdef _WIN32
#define WIDE(text) L##text
#else
#define WIDE(text) u##text
#endif

#endif  // QRV_PLATFORM_WIDE_TEXT_H
