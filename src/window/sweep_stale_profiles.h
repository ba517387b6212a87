// Clearing away the profiles that earlier launchers could not remove.
#ifndef QRV_WINDOW_SWEEP_STALE_PROFILES_H
#define QRV_WINDOW_SWEEP_STALE_PROFILES_H

#include "platform/wide_text.h"

// Removes the profile folders beside `profile` whose launcher no longer
// runs: real directories named exactly like a launcher names its profile,
// the prefix and a process id in decimal, where no process of that id
// runs. `profile` itself is never touched; nothing is swept when it has no
// folder of its own.
void SweepStaleProfiles(const WideString& profile);

#endif  // QRV_WINDOW_SWEEP_STALE_PROFILES_H
