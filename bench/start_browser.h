// Both baselines open the UI the way the launcher does: start the browser
// stand-in with CreateProcessW and let it go, timing the moment before.
#ifndef QRV_BENCH_START_BROWSER_H
#define QRV_BENCH_START_BROWSER_H

#include <windows.h>

#include <string>
#include <vector>

#include "record.h"

inline bool StartBrowser(const wchar_t* browser_exe, Record* record) {
  std::wstring line =
      std::wstring(L"\"") + browser_exe + L"\" --app=http://127.0.0.1:1/";
  std::vector<wchar_t> writable(line.begin(), line.end());
  writable.push_back(0);
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION browser = {};
  RecordTime(record, "before_browser");
  if (!CreateProcessW(nullptr, writable.data(), nullptr, nullptr, FALSE, 0,
                      nullptr, nullptr, &startup, &browser)) {
    RecordNumber(record, "browser_error", GetLastError());
    return false;
  }
  CloseHandle(browser.hProcess);
  CloseHandle(browser.hThread);
  return true;
}

#endif  // QRV_BENCH_START_BROWSER_H
