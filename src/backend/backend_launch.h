// Starting the installer backend and waiting for its ready line.
#ifndef QRV_BACKEND_BACKEND_LAUNCH_H
#define QRV_BACKEND_BACKEND_LAUNCH_H

#include <string>

#include "platform/wide_text.h"
#include "platform/win32.h"

// The line a backend writes once its UI can be opened; the UI address
// follows it on the same line.
constexpr char kReadyPrefix[] = "QRV_INSTALLER_READY ";
constexpr size_t kReadyPrefixLength = sizeof(kReadyPrefix) - 1;

// One record shared by every attempt of a run. After a true result the
// caller owns process_info's handles and output_read_end.
struct BackendLaunch {
  PROCESS_INFORMATION process_info = {};
  HANDLE output_read_end = nullptr;
  std::string ui_address;       // bytes after the ready prefix
  std::string captured_output;  // the latest started attempt that failed
};

// Starts `command_line` hidden, without standard input, with its standard
// output and error on one pipe, and reads that pipe until the ready line
// (true) or the end of the output (false, process stopped, handles closed,
// captured_output replaced by what it wrote). No time limit.
bool TryStartBackend(const WideString& command_line,
                     const WideString& working_directory,
                     BackendLaunch* launch);

// Thread routine: reads and discards the backend's output until the pipe
// ends, so the backend never blocks on a full pipe; closes `read_end`.
DWORD WINAPI DrainBackendOutput(LPVOID read_end);

// The backend's UTF-8 bytes as UTF-16; each invalid or truncated sequence
// becomes U+FFFD, ASCII comes through unchanged.
WideString WidenBytes(const std::string& bytes);

#endif  // QRV_BACKEND_BACKEND_LAUNCH_H
