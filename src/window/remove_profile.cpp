#include "window/remove_profile.h"

#include <algorithm>

#include "platform/file_ops.h"

namespace {

constexpr DWORD kFirstRetryPauseMs = 100;
constexpr DWORD kLongestRetryPauseMs = 1000;

// True when nothing is left, or what is left will never go: an entry that
// is not ours, or one the system cannot name, stays however long we wait.
bool RemoveOnce(const WideString& profile, const EntryIdentity& identity) {
  TreeRemoval how;
  how.expected = &identity;
  DWORD error = 0;
  return RemoveTree(profile, &error, how) || error == kLastingRemovalError ||
         error == ERROR_INVALID_NAME;
}

}  // namespace

void RemoveProfile(const WideString& profile, const EntryIdentity& identity) {
  // A browser lets go of its profile's files only as it finishes shutting
  // down, which may be a while after the backend has gone.
  Sleep(kProfileRemovalDelayMs);
  if (RemoveOnce(profile, identity)) return;
  DWORD pause = kFirstRetryPauseMs;
  for (DWORD spent = 0; spent < kProfileRetryBudgetMs;) {
    pause = std::min(pause, kProfileRetryBudgetMs - spent);
    Sleep(pause);
    spent += pause;
    if (RemoveOnce(profile, identity)) return;
    pause = std::min(pause * 2, kLongestRetryPauseMs);
  }
}
