#include <vector>

#include "window/installer_window.h"

namespace {

constexpr DWORD kLocalAppDataUnits = 4096;

// LOCALAPPDATA, or empty when unset or empty. A value too long for the
// buffer is read again into one of the size the call asked for.
WideString ReadLocalAppData() {
  std::vector<WCHAR> buffer(kLocalAppDataUnits, 0);
  DWORD count =
      GetEnvironmentVariableW(WIDE("LOCALAPPDATA"), buffer.data(), kLocalAppDataUnits);
  if (count == 0) return WideString();
  if (count >= kLocalAppDataUnits) {
    const DWORD needed = count;
    buffer.assign(needed, 0);
    count = GetEnvironmentVariableW(WIDE("LOCALAPPDATA"), buffer.data(), needed);
    // Zero, or grown again meanwhile: take it as unset.
    if (count == 0 || count >= needed) return WideString();
  }
  return WideString(buffer.data());
}

}  // namespace

WideString FindAppBrowser() {
  const WideString local = ReadLocalAppData();
  // Edge before Chrome. The per-user suffixes bring their own backslash and
  // are appended as they are: the folder's text is not reworked.
  const WideString candidates[] = {
      WIDE("C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe"),
      WIDE("C:\\Program Files\\Microsoft\\Edge\\Application\\msedge.exe"),
      local.empty() ? WideString()
                    : local + WIDE("\\Microsoft\\Edge\\Application\\msedge.exe"),
      WIDE("C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe"),
      WIDE("C:\\Program Files (x86)\\Google\\Chrome\\Application\\chrome.exe"),
      local.empty() ? WideString()
                    : local + WIDE("\\Google\\Chrome\\Application\\chrome.exe"),
  };
  for (const WideString& candidate : candidates) {
    if (candidate.empty()) continue;
    if (GetFileAttributesW(candidate.c_str()) != INVALID_FILE_ATTRIBUTES) {
      return candidate;
    }
  }
  return WideString();
}
