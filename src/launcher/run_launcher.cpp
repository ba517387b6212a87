#include "launcher/run_launcher.h"

#include <vector>

#include "backend/backend_launch.h"
#include "launcher/failure_dialog.h"
#include "launcher/ui_address.h"
#include "platform/file_ops.h"
#include "platform/paths.h"
#include "window/installer_window.h"

namespace {

constexpr DWORD kModulePathUnits = 4096;
constexpr DWORD kLongestModulePath = 32768;

// The launcher's own path. A path too long for the usual buffer is read
// again into larger ones; false when it cannot be read whole.
bool ReadModulePath(WideString* path) {
  for (DWORD size = kModulePathUnits; size <= kLongestModulePath; size *= 2) {
    std::vector<WCHAR> buffer(size, 0);
    const DWORD count = GetModuleFileNameW(nullptr, buffer.data(), size);
    if (count == 0) return false;
    if (count < size) {
      *path = WideString(buffer.data());
      return true;
    }
  }
  return false;
}

// installer\backend.py when something is there; otherwise backend.py beside
// the launcher, untested: the attempts will tell. A query that cannot tell
// counts as nothing there.
WideString BackendScriptPath(const WideString& launcher_directory) {
  const WideString in_folder = JoinPath(
      JoinPath(launcher_directory, WIDE("installer")), WIDE("backend.py"));
  DWORD error = 0;
  if (PathExists(in_folder, &error)) return in_folder;
  return JoinPath(launcher_directory, WIDE("backend.py"));
}

// A backend that announced an address the launcher will not open is of no
// use to anyone: stop it rather than leave it running hidden.
void StopReadyBackend(BackendLaunch* launch) {
  TerminateProcess(launch->process_info.hProcess, 0);
  CloseHandle(launch->process_info.hProcess);
  CloseHandle(launch->process_info.hThread);
  CloseHandle(launch->output_read_end);
  launch->process_info = PROCESS_INFORMATION{};
  launch->output_read_end = nullptr;
}

void HandOff(BackendLaunch* launch) {
  HANDLE drain = CreateThread(nullptr, 0, DrainBackendOutput,
                              launch->output_read_end, 0, nullptr);
  if (drain != nullptr) CloseHandle(drain);
  ShowInstallerWindow(WidenBytes(launch->ui_address), &launch->process_info);
  // Without a drain thread the window still opens; a backend that writes
  // more than the pipe holds waits until it ends. The read end is ours
  // then, and no longer needed once the backend is gone.
  if (drain == nullptr) CloseHandle(launch->output_read_end);
  // The drain thread owns it otherwise.
  launch->output_read_end = nullptr;
}

}  // namespace

int RunLauncher() {
  SetEnvironmentVariableW(WIDE("PYTHONUTF8"), WIDE("1"));
  SetEnvironmentVariableW(WIDE("PYTHONIOENCODING"), WIDE("utf-8"));

  WideString module_path;
  if (!ReadModulePath(&module_path)) {
    // No folder to look in, and an empty path would make ".old" name an
    // entry in the current directory.
    ShowFailureDialog(std::string(), std::string());
    return 1;
  }
  // The backend cannot tell our path from its arguments or its folder (a
  // download may be "QuorvaneInstaller (1).exe"); the uninstaller it leaves
  // is a copy of this very exe.
  SetEnvironmentVariableW(WIDE("QRV_LAUNCHER_EXE"), module_path.c_str());
  const WideString launcher_directory = ParentPath(module_path);
  const WideString script = BackendScriptPath(launcher_directory);

  // What an update left behind: the previous launcher, renamed. Its name
  // is ours as it is on disk, which may differ in case from the path we
  // were started by; any other spelling is someone else's entry.
  DWORD ignored = 0;
  WideString on_disk;
  if (!NameOnDisk(module_path, &on_disk, &ignored)) on_disk = module_path;
  RemoveEntry(on_disk + WIDE(".old"), &ignored);

  const WideString tail = WIDE("\"") + script + WIDE("\" --port 0 --auto-exit");
  const WideString command_lines[] = {
      WIDE("py -3 -u ") + tail,
      WIDE("python -u ") + tail,
      WIDE("python3 -u ") + tail,
  };

  BackendLaunch launch;
  for (const WideString& command_line : command_lines) {
    if (!TryStartBackend(command_line, launcher_directory, &launch)) continue;
    if (IsOpenableAddress(launch.ui_address)) {
      HandOff(&launch);
      return 0;
    }
    StopReadyBackend(&launch);
    ShowFailureDialog(launch.captured_output, launch.ui_address);
    return 1;
  }
  ShowFailureDialog(launch.captured_output, std::string());
  return 1;
}
