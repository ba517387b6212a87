// The least a program can do to open the UI: start the browser stand-in
// with CreateProcessW, as the launcher does, and let it go. Records the time
// just before the call into "<exe stem>.record".
//   browser_start_baseline.exe BROWSER-EXE
#include <windows.h>

#include "record.h"
#include "start_browser.h"

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  Record record;
  if (!OpenRecord(ModuleStem() + L".record", &record)) return 90;
  if (!StartBrowser(argv[1], &record)) return 1;
  CloseHandle(record.file);
  return 0;
}
