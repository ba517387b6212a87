// The least a program can do to open the UI: start the browser stand-in
// with CreateProcessW, as the launcher does, and let it go. Records the time
// just before the call into "<exe stem>.record".
//   browser_start_baseline.exe BROWSER-EXE
#include <windows.h>

#include <string>
#include <vector>

#include "record.h"

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  Record record;
  if (!OpenRecord(ModuleStem() + L".record", &record)) return 90;
  std::wstring line = std::wstring(L"\"") + argv[1] + L"\" --app=http://127.0.0.1:1/";
  std::vector<wchar_t> writable(line.begin(), line.end());
  writable.push_back(0);
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION browser = {};
  RecordTime(&record, "before_browser");
  if (!CreateProcessW(nullptr, writable.data(), nullptr, nullptr, FALSE, 0,
                      nullptr, nullptr, &startup, &browser)) {
    RecordNumber(&record, "browser_error", GetLastError());
    return 1;
  }
  CloseHandle(browser.hProcess);
  CloseHandle(browser.hThread);
  CloseHandle(record.file);
  return 0;
}
