// Removing the throw-away profile once the backend has ended.
#ifndef QRV_WINDOW_REMOVE_PROFILE_H
#define QRV_WINDOW_REMOVE_PROFILE_H

#include "platform/file_ops.h"
#include "platform/wide_text.h"

// Milliseconds between the backend's end and the first removal.
constexpr DWORD kProfileRemovalDelayMs = 400;
// The most the later attempts may wait in all, after the first one.
constexpr DWORD kProfileRetryBudgetMs = 5000;

// Waits a moment, removes `profile` with everything below it when it is
// still the folder of `identity`, and while something stays, tries again
// after growing pauses within the budget. Whatever is still held after
// that is left where it is, and so is all of it once it is not ours or a
// try finds what can never go.
void RemoveProfile(const WideString& profile, const EntryIdentity& identity);

#endif  // QRV_WINDOW_REMOVE_PROFILE_H
