/* How long a program takes from its process's creation to its first
 * instruction, with nothing but kernel32: no C runtime, no other DLL. Built
 * a second time with user32, shell32 and ole32 imported at load time, as the
 * launcher once had them. Writes its creation time and the time at entry
 * (100 ns units since 1601, the stand-ins' clock) as two little-endian
 * 64-bit numbers into "<exe path>.times", then exits. */
#include <windows.h>
#ifdef QRV_IMPORT_UI_DLLS
#include <objbase.h>
#include <shellapi.h>

/* Referenced so the linker keeps the three imports. */
void* volatile qrv_imports[] = {(void*)MessageBoxW, (void*)ShellExecuteW,
                                (void*)CoInitializeEx};
#endif

static unsigned long long Ticks(FILETIME time) {
  return ((unsigned long long)time.dwHighDateTime << 32) | time.dwLowDateTime;
}

void __stdcall ProbeEntry(void) {
  FILETIME now, created, exited, kernel, user;
  GetSystemTimePreciseAsFileTime(&now);
  unsigned long long times[2] = {0, Ticks(now)};
  if (GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) {
    times[0] = Ticks(created);
  }
  WCHAR path[MAX_PATH + 8];
  DWORD length = GetModuleFileNameW(NULL, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) ExitProcess(1);
  lstrcatW(path, L".times");
  HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, NULL);
  DWORD written = 0;
  if (file == INVALID_HANDLE_VALUE ||
      !WriteFile(file, times, sizeof(times), &written, NULL)) {
    ExitProcess(1);
  }
  CloseHandle(file);
  ExitProcess(0);
}
