// A Windows console program that behaves as the installer backend does on
// its output, for tests of the launch on the real system: the interpreter's
// own output cannot reach a Windows program under Wine, so this stands in.
//   stand_in_backend ready    lines, the ready line, more lines, exit 0
//   stand_in_backend no-ready one line, exit 7
//   stand_in_backend flood    the ready line, then kFloodBytes, exit 0 only
//                             when every byte was taken by the reader
//   stand_in_backend silent   closes its output, then runs for ten times
//                             the tests' bound
//   stand_in_backend where    the ready line with its working folder
#include <windows.h>

#include <cstring>
#include <string>

#include "tests/wine/wait_bounds.h"

namespace {

constexpr DWORD kFloodBytes = 6 * 1024 * 1024;

bool WriteAll(HANDLE out, const std::string& text) {
  size_t at = 0;
  while (at < text.size()) {
    DWORD written = 0;
    if (!WriteFile(out, text.data() + at, static_cast<DWORD>(text.size() - at),
                   &written, nullptr) ||
        written == 0) {
      return false;
    }
    at += written;
  }
  return true;
}

int Flood(HANDLE out) {
  if (!WriteAll(out, "QRV_INSTALLER_READY http://127.0.0.1:1/?t=flood\r\n")) {
    return 3;
  }
  const std::string block(64 * 1024, 'x');
  for (DWORD sent = 0; sent < kFloodBytes; sent += block.size()) {
    if (!WriteAll(out, block)) return 4;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  const char* mode = argc > 1 ? argv[1] : "";
  if (std::strcmp(mode, "ready") == 0) {
    // The ready line comes in pieces, as a buffered interpreter may send it.
    const bool ok = WriteAll(out, "starting\r\n") &&
                    WriteAll(err, "a warning on stderr\r\n") &&
                    WriteAll(out, "QRV_INSTALLER_") &&
                    WriteAll(out, "READY http://127.0.0.1:1/?t=x\r\n") &&
                    WriteAll(out, "serving\r\nstill serving\r\n");
    return ok ? 0 : 3;
  }
  if (std::strcmp(mode, "no-ready") == 0) {
    WriteAll(out, "checking\r\n\r\n");
    WriteAll(err, "error: no usable port\r\n");
    return 7;
  }
  if (std::strcmp(mode, "flood") == 0) return Flood(out);
  if (std::strcmp(mode, "silent") == 0) {
    // Standard output and error are one inherited handle here.
    CloseHandle(out);
    if (err != out) CloseHandle(err);
    // Long past the test's bound: only being stopped ends it in time.
    Sleep(10 * EventBoundMs());
    return 0;
  }
  if (std::strcmp(mode, "where") == 0) {
    // UTF-8, as the backend writes: the test compares it with its own path.
    WCHAR folder[MAX_PATH] = {};
    const DWORD length = GetCurrentDirectoryW(MAX_PATH, folder);
    char utf8[4 * MAX_PATH] = {};
    WideCharToMultiByte(CP_UTF8, 0, folder, static_cast<int>(length), utf8,
                        sizeof(utf8), nullptr, nullptr);
    return WriteAll(out, std::string("QRV_INSTALLER_READY ") + utf8 + "\n")
               ? 0
               : 3;
  }
  WriteAll(err, "unknown mode\r\n");
  return 2;
}
