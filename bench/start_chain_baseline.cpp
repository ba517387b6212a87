// The least a program can do from start to window: start the backend
// stand-in hidden with its output on a pipe, read that pipe in large pieces
// until the first line ends (the stand-in's ready line), then start the
// browser stand-in. No script path, no ".old" file, no profile directory.
//   start_chain_baseline.exe BROWSER-EXE
// The backend is "python" beside this program, found as the launcher finds it.
#include <windows.h>

#include <string>
#include <vector>

#include "record.h"
#include "start_browser.h"

namespace {

bool StartHidden(const std::wstring& command_line, HANDLE write_end,
                 PROCESS_INFORMATION* process) {
  std::vector<wchar_t> writable(command_line.begin(), command_line.end());
  writable.push_back(0);
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  startup.hStdOutput = write_end;
  startup.hStdError = write_end;
  return CreateProcessW(nullptr, writable.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW, nullptr, nullptr, &startup, process);
}

bool ReadFirstLine(HANDLE read_end) {
  char buffer[4096];
  DWORD read = 0;
  while (ReadFile(read_end, buffer, sizeof(buffer), &read, nullptr) && read != 0) {
    if (memchr(buffer, '\n', read) != nullptr) return true;
  }
  return false;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  Record record;
  if (!OpenRecord(ModuleStem() + L".record", &record)) return 90;
  // Its process was created before its image and imports were loaded: the
  // time from there to here is what loading a program costs.
  RecordTime(&record, "entered");
  SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inheritable, 0)) return 1;
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  PROCESS_INFORMATION backend = {};
  if (!StartHidden(L"python -u backend.py", write_end, &backend)) return 1;
  CloseHandle(write_end);
  if (!ReadFirstLine(read_end)) return 1;

  StartBrowser(argv[1], &record);
  WaitForSingleObject(backend.hProcess, 30000);
  CloseHandle(backend.hProcess);
  CloseHandle(backend.hThread);
  CloseHandle(read_end);
  CloseHandle(record.file);
  return 0;
}
