// Times the launcher's own sweep of earlier profiles, linked from its
// sources, against a listing of every entry of the same folder, the cost
// of a sweep that let nothing filter by name. Records each run in
// microseconds into "<exe stem>.record".
//   sweep_timing.exe PROFILE-PATH RUNS
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "platform/paths.h"
#include "record.h"
#include "window/sweep_stale_profiles.h"

namespace {

LONGLONG Now() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return now.QuadPart;
}

// Every entry of `folder`, as a walk without a name pattern sees them.
size_t ListEverything(const std::wstring& folder) {
  WIN32_FIND_DATAW entry;
  HANDLE search = FindFirstFileExW(JoinPath(folder, L"*").c_str(),
                                   FindExInfoBasic, &entry,
                                   FindExSearchNameMatch, nullptr,
                                   FIND_FIRST_EX_LARGE_FETCH);
  if (search == INVALID_HANDLE_VALUE) return 0;
  size_t count = 0;
  do {
    ++count;
  } while (FindNextFileW(search, &entry));
  FindClose(search);
  return count;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 2;
  Record record;
  if (!OpenRecord(ModuleStem() + L".record", &record)) return 90;
  const std::wstring profile = argv[1];
  const int runs = _wtoi(argv[2]);
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  const auto micros = [&](LONGLONG ticks) {
    return static_cast<unsigned long long>(ticks * 1000000 / frequency.QuadPart);
  };
  // Timed whole: nothing tells this sweep to stop.
  const std::atomic<bool> stop(false);
  for (int i = 0; i < runs; ++i) {
    LONGLONG start = Now();
    SweepStaleProfiles(profile, stop);
    RecordNumber(&record, ("sweep_us_" + std::to_string(i)).c_str(),
                 micros(Now() - start));
    start = Now();
    const size_t listed = ListEverything(ParentPath(profile));
    RecordNumber(&record, ("list_us_" + std::to_string(i)).c_str(),
                 micros(Now() - start));
    RecordNumber(&record, "listed", listed);
  }
  RecordText(&record, "done", "1");
  CloseHandle(record.file);
  return 0;
}
