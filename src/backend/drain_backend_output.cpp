#include "backend/backend_launch.h"

DWORD WINAPI DrainBackendOutput(LPVOID read_end) {
  HANDLE pipe = static_cast<HANDLE>(read_end);
  char discarded[512];
  DWORD read = 0;
  while (ReadFile(pipe, discarded, sizeof(discarded), &read, nullptr) &&
         read != 0) {
  }
  CloseHandle(pipe);
  return 0;
}
