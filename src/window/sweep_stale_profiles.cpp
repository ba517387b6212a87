#include "window/sweep_stale_profiles.h"

#include <vector>

#include "platform/file_ops.h"
#include "platform/paths.h"
#include "window/profile_name.h"

namespace {

struct Candidate {
  WideString name;
  DWORD process_id;
};

// The process id in a name exactly as a launcher writes it: the prefix,
// then an unsigned 32-bit number with no sign, fill or leading zero.
bool ProfileProcessId(const WideString& name, DWORD* process_id) {
  const WideString prefix = kProfileNamePrefix;
  if (name.compare(0, prefix.size(), prefix) != 0) return false;
  const WideString digits = name.substr(prefix.size());
  if (digits.empty() || digits.size() > 10) return false;
  if (digits.size() > 1 && digits[0] == '0') return false;
  unsigned long long value = 0;
  for (WCHAR c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 0xFFFFFFFFull) return false;
  *process_id = static_cast<DWORD>(value);
  return true;
}

bool IsRealDirectory(DWORD attributes) {
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

// The file system matches the pattern, so a temporary folder of thousands
// of entries hands back only the few that look like profiles.
std::vector<Candidate> ListCandidates(const WideString& folder,
                                      const WideString& own_name) {
  std::vector<Candidate> found;
  WIN32_FIND_DATAW entry;
  const WideString pattern =
      JoinPath(folder, WideString(kProfileNamePrefix) + WIDE("*"));
  HANDLE search = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &entry,
                                   FindExSearchLimitToDirectories, nullptr,
                                   FIND_FIRST_EX_LARGE_FETCH);
  if (search == INVALID_HANDLE_VALUE) return found;
  do {
    // Limiting the search to directories is only a hint to the file system.
    const WideString name = entry.cFileName;
    DWORD process_id = 0;
    if (IsRealDirectory(entry.dwFileAttributes) && name != own_name &&
        ProfileProcessId(name, &process_id)) {
      found.push_back({name, process_id});
    }
  } while (FindNextFileW(search, &entry));
  FindClose(search);
  return found;
}

// False only when the system says no process has that id, or the one that
// had it has ended. Any other answer, a refused open above all, means some
// process runs under it, and its folder stays.
bool ProcessRuns(DWORD process_id) {
  HANDLE process =
      OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id);
  if (process == nullptr) return GetLastError() != ERROR_INVALID_PARAMETER;
  DWORD exit_code = 0;
  // A process that ended with the code STILL_ACTIVE reads as running: its
  // folder waits for a later sweep.
  const bool ended =
      GetExitCodeProcess(process, &exit_code) && exit_code != STILL_ACTIVE;
  CloseHandle(process);
  return !ended;
}

// `path` without `folder` and the separators after it.
WideString NameIn(const WideString& folder, const WideString& path) {
  size_t start = folder.size();
  while (start < path.size() && IsPathSeparator(path[start])) ++start;
  return path.substr(start);
}

}  // namespace

void SweepStaleProfiles(const WideString& profile, const std::atomic<bool>& stop) {
  const WideString folder = ParentPath(profile);
  // A bare name lies in the current folder, which is not ours to sweep.
  if (folder.empty() || folder.size() >= profile.size()) return;
  TreeRemoval how;
  how.stop = &stop;
  for (const Candidate& candidate : ListCandidates(folder, NameIn(folder, profile))) {
    if (stop.load()) return;
    if (ProcessRuns(candidate.process_id)) continue;
    DWORD ignored = 0;
    RemoveTree(JoinPath(folder, candidate.name), &ignored, how);
  }
}

DWORD WINAPI SweepStaleProfilesThread(LPVOID work) {
  SweepWork* sweep = static_cast<SweepWork*>(work);
  SweepStaleProfiles(sweep->profile, sweep->stop);
  return 0;
}
