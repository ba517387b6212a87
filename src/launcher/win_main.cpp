// The Windows entry point; the command line and the other arguments are
// not read.
#include "launcher/run_launcher.h"
#include "platform/win32.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  // Before anything can load a DLL: an installer is often run from a
  // downloads folder, and a DLL planted beside it must never be picked up
  // by the ones user32, shell32 and ole32 load on demand. The launcher's own
  // imports are kernel32 and msvcrt, which load from System32 regardless.
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  return RunLauncher();
}
