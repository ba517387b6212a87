// Clearing away the profiles that earlier launchers could not remove.
#ifndef QRV_WINDOW_SWEEP_STALE_PROFILES_H
#define QRV_WINDOW_SWEEP_STALE_PROFILES_H

#include <atomic>

#include "platform/wide_text.h"

// Removes the profile folders beside `profile` whose launcher no longer
// runs: real directories named exactly like a launcher names its profile,
// the prefix and a process id in decimal, where no process of that id
// runs. `profile` itself is never touched; nothing is swept when it has no
// folder of its own. Once `stop` is set it stops at the next entry, and
// what it did not finish waits for the next launcher.
void SweepStaleProfiles(const WideString& profile, const std::atomic<bool>& stop);

// The work of a thread that sweeps while the launcher waits for its backend.
struct SweepWork {
  WideString profile;
  std::atomic<bool> stop{false};
};

// Thread routine: SweepStaleProfiles of the SweepWork it is given.
DWORD WINAPI SweepStaleProfilesThread(LPVOID work);

#endif  // QRV_WINDOW_SWEEP_STALE_PROFILES_H
