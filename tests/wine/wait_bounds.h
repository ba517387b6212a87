// How long the Windows tests and their stand-ins wait for what a loaded
// machine may delay: a bound before an event counts as missing, never a
// time to wait for it. QRV_TEST_TIME_SCALE (a number, 1 when unset), which
// Wine passes on from the host, stretches every bound, as it does the
// Python tests' (tests/wait_bounds.py).
#ifndef QRV_TESTS_WINE_WAIT_BOUNDS_H
#define QRV_TESTS_WINE_WAIT_BOUNDS_H

#include <windows.h>

#include <cstdlib>

// `ms`, stretched by QRV_TEST_TIME_SCALE.
inline DWORD WaitBoundMs(DWORD ms) {
  char text[32] = {};
  const DWORD length = GetEnvironmentVariableA("QRV_TEST_TIME_SCALE", text, sizeof(text));
  double scale = 1.0;
  if (length > 0 && length < sizeof(text)) {
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (end != text && value > 0) scale = value;
  }
  const double scaled = ms * scale;
  return scaled >= 0xFFFFFFF0u ? 0xFFFFFFF0u : static_cast<DWORD>(scaled);
}

// A child starts and ends, a thread finishes: the tests' one bound.
inline DWORD EventBoundMs() { return WaitBoundMs(60000); }

#endif  // QRV_TESTS_WINE_WAIT_BOUNDS_H
