#include "window/remove_profile.h"

#include <algorithm>

#include "platform/file_ops.h"

namespace {

constexpr DWORD kFirstRetryPauseMs = 100;
constexpr DWORD kLongestRetryPauseMs = 1000;

bool RemoveOnce(const WideString& profile) {
  DWORD ignored = 0;
  return RemoveTree(profile, &ignored);
}

}  // namespace

void RemoveProfile(const WideString& profile) {
  // A browser lets go of its profile's files only as it finishes shutting
  // down, which may be a while after the backend has gone.
  Sleep(kProfileRemovalDelayMs);
  if (RemoveOnce(profile)) return;
  DWORD pause = kFirstRetryPauseMs;
  for (DWORD spent = 0; spent < kProfileRetryBudgetMs;) {
    pause = std::min(pause, kProfileRetryBudgetMs - spent);
    Sleep(pause);
    spent += pause;
    if (RemoveOnce(profile)) return;
    pause = std::min(pause * 2, kLongestRetryPauseMs);
  }
}
