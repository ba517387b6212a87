#include <vector>

#include "platform/file_ops.h"
#include "platform/paths.h"
#include "window/command_line_quoting.h"
#include "window/installer_window.h"
#include "window/profile_name.h"
#include "window/remove_profile.h"
#include "window/sweep_stale_profiles.h"

namespace {

constexpr DWORD kTempPathUnits = 260;
// How long the exit waits for the sweep to stop at its next entry, once
// told: one entry may be a slow call on a slow disk.
constexpr DWORD kSweepStopWaitMs = 2000;

// The temporary directory, read again with a buffer of the reported size
// when it does not fit the usual one.
WideString ReadTempPath() {
  std::vector<WCHAR> buffer(kTempPathUnits, 0);
  DWORD count = GetTempPathW(kTempPathUnits, buffer.data());
  if (count >= kTempPathUnits) {
    const DWORD needed = count + 1;
    buffer.assign(needed, 0);
    count = GetTempPathW(needed, buffer.data());
    if (count >= needed) return WideString();
  }
  return WideString(buffer.data());
}

WideString Decimal(DWORD value) {
  WideString digits;
  do {
    digits.insert(digits.begin(), static_cast<WCHAR>('0' + value % 10));
    value /= 10;
  } while (value != 0);
  return digits;
}

WideString ProfileDirectory() {
  const WideString temp = ReadTempPath();
  const WideString name = kProfileNamePrefix + Decimal(GetCurrentProcessId());
  return JoinPath(temp, name);
}

WideString BrowserCommandLine(const WideString& browser,
                              const WideString& address,
                              const WideString& profile) {
  // The address comes from the backend: quoted where it would otherwise
  // split into further switches; an ordinary address goes in as it is.
  return WIDE("\"") + browser + WIDE("\"") + WIDE(" --app=") +
         QuoteArgumentText(address) + WIDE(" --user-data-dir=") + WIDE("\"") +
         profile + WIDE("\"") +
         WIDE(" --window-size=1240,760 --no-first-run "
              "--no-default-browser-check --new-window") +
         WIDE(" --disable-background-timer-throttling "
              "--disable-renderer-backgrounding");
}

// The handler for web addresses may be a COM object, which needs COM on
// the calling thread. Without COM the call is still made: a plain program
// as handler works all the same.
void OpenWithDefaultHandler(const WideString& address) {
  const HRESULT com = CoInitializeEx(
      nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  ShellExecuteW(nullptr, WIDE("open"), address.c_str(), nullptr, nullptr,
                SW_SHOWNORMAL);
  if (SUCCEEDED(com)) CoUninitialize();
}

// Starts the browser and lets it go. False when it cannot be started.
bool StartBrowser(const WideString& command_line) {
  std::vector<WCHAR> writable(command_line.begin(), command_line.end());
  writable.push_back(0);
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION browser = {};
  if (!CreateProcessW(nullptr, writable.data(), nullptr, nullptr, FALSE, 0,
                      nullptr, nullptr, &startup, &browser)) {
    return false;
  }
  CloseHandle(browser.hProcess);
  CloseHandle(browser.hThread);
  return true;
}

}  // namespace

void ShowInstallerWindow(const WideString& address,
                         PROCESS_INFORMATION* backend_process) {
  const WideString browser = FindAppBrowser();
  WideString profile;
  EntryIdentity identity;
  bool own_profile = false;
  HANDLE sweeper = nullptr;
  SweepWork* sweep = nullptr;
  if (browser.empty()) {
    OpenWithDefaultHandler(address);
  } else {
    profile = ProfileDirectory();
    DWORD ignored = 0;
    // What is removed at the end is this very folder, whatever takes its
    // name meanwhile.
    own_profile = CreateDirectoryTree(profile, &ignored) &&
                  ReadEntryIdentity(profile, &identity, &ignored);
    if (!StartBrowser(BrowserCommandLine(browser, address, profile))) {
      OpenWithDefaultHandler(address);
    }
    // Only now, and beside the wait: the window comes up while earlier
    // leftovers go, however many or deep they are, and the exit follows
    // the backend whatever is still left of them.
    sweep = new SweepWork;
    sweep->profile = profile;
    sweeper = CreateThread(nullptr, 0, SweepStaleProfilesThread, sweep, 0, nullptr);
    if (sweeper == nullptr) {
      delete sweep;
      sweep = nullptr;
    }
  }

  // The launcher lives as long as the backend, not the browser window.
  WaitForSingleObject(backend_process->hProcess, INFINITE);
  CloseHandle(backend_process->hProcess);
  CloseHandle(backend_process->hThread);
  backend_process->hProcess = nullptr;
  backend_process->hThread = nullptr;

  if (sweeper != nullptr) {
    sweep->stop.store(true);
    // A sweep still inside one slow call keeps its work: the process ends
    // soon after, and with it the thread.
    if (WaitForSingleObject(sweeper, kSweepStopWaitMs) == WAIT_OBJECT_0) delete sweep;
    CloseHandle(sweeper);
  }
  if (own_profile) RemoveProfile(profile, identity);
}
