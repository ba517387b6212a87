#include <vector>

#include "backend/backend_launch.h"

namespace {

// Adds a finished, non-empty line to the output, one LF between lines.
void AppendLine(const std::string& line, std::string* output) {
  if (line.empty()) return;
  if (!output->empty()) output->push_back('\n');
  output->append(line);
}

bool IsReadyLine(const std::string& line) {
  return line.size() >= kReadyPrefixLength &&
         line.compare(0, kReadyPrefixLength, kReadyPrefix) == 0;
}

// Reads one byte at a time so that nothing past the ready line's LF leaves
// the pipe: what follows belongs to the drain. True on the ready line, with
// `line` holding it; false at the end of the stream.
bool ReadUntilReady(HANDLE read_end, std::string* line, std::string* output) {
  for (;;) {
    char byte = 0;
    DWORD read = 0;
    if (!ReadFile(read_end, &byte, 1, &read, nullptr) || read == 0) {
      AppendLine(*line, output);
      return false;
    }
    if (byte == '\r') continue;
    if (byte != '\n') {
      line->push_back(byte);
      continue;
    }
    if (IsReadyLine(*line)) return true;
    AppendLine(*line, output);
    line->clear();
  }
}

}  // namespace

bool TryStartBackend(const WideString& command_line,
                     const WideString& working_directory,
                     BackendLaunch* launch) {
  SECURITY_ATTRIBUTES inheritable = {};
  inheritable.nLength = sizeof(inheritable);
  inheritable.lpSecurityDescriptor = nullptr;
  inheritable.bInheritHandle = TRUE;
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inheritable, 0)) return false;
  // Only the write end goes to the child; a child holding the read end too
  // would keep the pipe from ever reporting its end.
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  startup.hStdInput = nullptr;
  startup.hStdOutput = write_end;
  startup.hStdError = write_end;

  // The creation call may write into its command line.
  std::vector<WCHAR> writable(command_line.begin(), command_line.end());
  writable.push_back(0);

  launch->process_info = PROCESS_INFORMATION{};
  if (!CreateProcessW(nullptr, writable.data(), nullptr, nullptr, TRUE,
                      CREATE_NO_WINDOW, nullptr, working_directory.c_str(),
                      &startup, &launch->process_info)) {
    CloseHandle(read_end);
    CloseHandle(write_end);
    return false;
  }
  // The pipe ends only once every holder of the write end has closed it.
  CloseHandle(write_end);

  std::string line;
  std::string output;
  if (ReadUntilReady(read_end, &line, &output)) {
    launch->ui_address = line.substr(kReadyPrefixLength);
    launch->output_read_end = read_end;
    return true;
  }

  launch->captured_output = output;
  CloseHandle(read_end);
  // A backend may close its output and keep running.
  TerminateProcess(launch->process_info.hProcess, 0);
  CloseHandle(launch->process_info.hProcess);
  CloseHandle(launch->process_info.hThread);
  launch->process_info = PROCESS_INFORMATION{};
  return false;
}
