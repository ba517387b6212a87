// TryStartBackend and DrainBackendOutput with real processes and pipes: the
// stand-in backend is a Windows program of this test's own build.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include <windows.h>
#include <tlhelp32.h>

#include "backend/backend_launch.h"
#include "tests/wine/scratch_folder.h"
#include "tests/wine/wait_bounds.h"

namespace {

const char kEarlierAddress[] = "earlier address";
const char kEarlierOutput[] = "earlier output";

WideString StandInCommand(const WideString& program, const WideString& mode) {
  return L"\"" + ProgramFolder() + L"\\" + program + L"\" " + mode;
}

// The handle values open in this process. Wine reports no handle count, so
// the values are probed one by one; this process holds only low ones.
std::set<ULONG_PTR> OpenHandles() {
  std::set<ULONG_PTR> open;
  for (ULONG_PTR value = 4; value < 0x4000; value += 4) {
    DWORD flags = 0;
    if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) {
      open.insert(value);
    }
  }
  return open;
}

// Children of this process that are still running the stand-in.
int RunningStandIns() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  int count = 0;
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ParentProcessID == GetCurrentProcessId() &&
        _wcsnicmp(entry.szExeFile, L"stand_in_backend", 16) == 0) {
      ++count;
    }
  }
  CloseHandle(snapshot);
  return count;
}

class BackendLaunchTest : public ScratchFolderTest {
 protected:
  void SetUp() override {
    ScratchFolderTest::SetUp();
    launch_.ui_address = kEarlierAddress;
    launch_.captured_output = kEarlierOutput;
    handles_before_ = OpenHandles();
  }

  bool Start(const WideString& mode,
             const WideString& program = L"stand_in_backend.exe") {
    const DWORD started = GetTickCount();
    const bool ready =
        TryStartBackend(StandInCommand(program, mode), root_, &launch_);
    const DWORD error = GetLastError();
    // A start that failed once on a loaded machine could not be told from
    // an early end of the output: say which it was, next time.
    start_report_ = std::to_string(GetTickCount() - started) + " ms, ";
    start_report_ += launch_.captured_output == kEarlierOutput
                         ? "not started, error " + std::to_string(error)
                         : "started, output [" + launch_.captured_output + "]";
    return ready;
  }

  void ExpectNothingHeld() {
    const PROCESS_INFORMATION zero = {};
    EXPECT_EQ(std::memcmp(&launch_.process_info, &zero, sizeof(zero)), 0);
    EXPECT_EQ(OpenHandles(), handles_before_) << "handles leaked";
  }

  // Drains the output on a thread, as the launcher does, and waits for the
  // backend to end; gives its exit code. Every handle is closed after.
  DWORD DrainAndWait() {
    HANDLE drain = CreateThread(nullptr, 0, DrainBackendOutput,
                                launch_.output_read_end, 0, nullptr);
    EXPECT_NE(drain, nullptr);
    const DWORD waited =
        WaitForSingleObject(launch_.process_info.hProcess, EventBoundMs());
    EXPECT_EQ(waited, WAIT_OBJECT_0) << "backend did not end";
    if (waited != WAIT_OBJECT_0) {
      TerminateProcess(launch_.process_info.hProcess, 99);
    }
    DWORD code = 0;
    GetExitCodeProcess(launch_.process_info.hProcess, &code);
    // Once the backend is gone its pipe ends, and so does the drain.
    EXPECT_EQ(WaitForSingleObject(drain, EventBoundMs()), WAIT_OBJECT_0);
    CloseHandle(drain);
    CloseHandle(launch_.process_info.hProcess);
    CloseHandle(launch_.process_info.hThread);
    EXPECT_EQ(OpenHandles(), handles_before_) << "handles leaked";
    return code;
  }

  BackendLaunch launch_;
  std::set<ULONG_PTR> handles_before_;
  std::string start_report_;
};

TEST_F(BackendLaunchTest, AMissingProgramLeavesTheRecordAsItWas) {
  EXPECT_FALSE(TryStartBackend(
      StandInCommand(L"no_such_backend.exe", L"ready"), root_, &launch_));
  EXPECT_EQ(launch_.captured_output, kEarlierOutput);
  EXPECT_EQ(launch_.ui_address, kEarlierAddress);
  EXPECT_EQ(launch_.output_read_end, nullptr);
  ExpectNothingHeld();
}

TEST_F(BackendLaunchTest, TheReadyLineGivesTheAddressAndTheRestIsDrained) {
  ASSERT_TRUE(Start(L"ready")) << start_report_;
  EXPECT_EQ(launch_.ui_address, "http://127.0.0.1:1/?t=x");
  EXPECT_EQ(launch_.captured_output, kEarlierOutput);
  ASSERT_NE(launch_.output_read_end, nullptr);
  ASSERT_NE(launch_.process_info.hProcess, nullptr);
  EXPECT_EQ(DrainAndWait(), 0u) << "a write of the backend failed";
}

TEST_F(BackendLaunchTest, TheBackendRunsInTheGivenFolder) {
  ASSERT_TRUE(Start(L"where")) << start_report_;
  EXPECT_EQ(launch_.ui_address, Narrow(root_));
  EXPECT_EQ(DrainAndWait(), 0u);
}

TEST_F(BackendLaunchTest, MuchOutputAfterTheReadyLineIsTakenByTheDrain) {
  // Far more than a pipe holds: without the drain the backend would block.
  ASSERT_TRUE(Start(L"flood")) << start_report_;
  EXPECT_EQ(launch_.ui_address, "http://127.0.0.1:1/?t=flood");
  EXPECT_EQ(DrainAndWait(), 0u) << "a write of the backend failed";
}

TEST_F(BackendLaunchTest, WithoutAReadyLineItsOutputIsKept) {
  EXPECT_FALSE(Start(L"no-ready"));
  EXPECT_EQ(launch_.captured_output, "checking\nerror: no usable port")
      << start_report_;
  EXPECT_EQ(launch_.ui_address, kEarlierAddress);
  ExpectNothingHeld();
}

TEST_F(BackendLaunchTest, ABackendThatLetsGoOfItsOutputIsStopped) {
  // Windowless: under Wine a console program's console host inherits the
  // output pipe too and holds it open for as long as the program runs.
  EXPECT_FALSE(Start(L"silent", L"stand_in_backend_windowless.exe"));
  EXPECT_EQ(launch_.captured_output, "");
  ExpectNothingHeld();
  // It would run for ten times the bound on its own.
  const ULONGLONG until = GetTickCount64() + EventBoundMs();
  int running = RunningStandIns();
  while (running > 0 && GetTickCount64() < until) {
    Sleep(100);
    running = RunningStandIns();
  }
  EXPECT_EQ(running, 0);
}

}  // namespace
