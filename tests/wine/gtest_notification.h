// Forced into GoogleTest and the Windows tests. With the win32 thread model that
// the launcher is built with, GCC 12's library has no std::mutex and no
// std::condition_variable, and GoogleTest writes its one-shot Notification
// with them (its own mutexes are Win32 ones on MinGW). This one polls a flag
// instead; only GoogleTest's thread helpers use it.
#ifndef QRV_TESTS_WINE_GTEST_NOTIFICATION_H
#define QRV_TESTS_WINE_GTEST_NOTIFICATION_H

#ifdef __cplusplus
#include <atomic>

extern "C" __declspec(dllimport) void __stdcall Sleep(unsigned long milliseconds);

namespace testing {
namespace internal {

class Notification {
 public:
  Notification() = default;
  Notification(const Notification&) = delete;
  Notification& operator=(const Notification&) = delete;

  void Notify() { notified_.store(true); }
  void WaitForNotification() {
    while (!notified_.load()) Sleep(1);
  }

 private:
  std::atomic<bool> notified_{false};
};

}  // namespace internal
}  // namespace testing

#define GTEST_HAS_NOTIFICATION_ 1
#endif  // __cplusplus

#endif  // QRV_TESTS_WINE_GTEST_NOTIFICATION_H
