// Loads one DLL by its bare name, as the system DLLs load theirs on demand:
//   dll_search_probe.exe limit|open NAME
// "limit" first makes the call the launcher's WinMain starts with. Exits 0
// when something was loaded, 1 when nothing was, 2 on a bad command line.
#include <windows.h>

#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 2;
  if (std::wcscmp(argv[1], L"limit") == 0) {
    if (!SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32)) return 3;
  } else if (std::wcscmp(argv[1], L"open") != 0) {
    return 2;
  }
  return LoadLibraryW(argv[2]) != nullptr ? 0 : 1;
}
