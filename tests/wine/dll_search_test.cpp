// A DLL planted beside a program: with the DLL search limited to System32,
// as the launcher does first, a load by bare name never picks it up; without
// the limit it does, which shows the test can tell the two apart.
#include <gtest/gtest.h>

#include "tests/wine/scratch_folder.h"
#include "tests/wine/wait_bounds.h"

namespace {

class DllSearchTest : public ScratchFolderTest {
 protected:
  // Puts the probe and the planted DLL, named `name`, into the scratch
  // folder, runs the probe from there and gives its exit code.
  DWORD Probe(const WideString& mode, const WideString& name) {
    const WideString probe = At(L"dll_search_probe.exe");
    EXPECT_TRUE(CopyFileW((ProgramFolder() + L"\\dll_search_probe.exe").c_str(),
                          probe.c_str(), FALSE));
    EXPECT_TRUE(CopyFileW((ProgramFolder() + L"\\qrv_planted.dll").c_str(),
                          At(name).c_str(), FALSE));
    WideString line = L"\"" + probe + L"\" " + mode + L" " + name;
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    // A current directory elsewhere: only the program's own folder is tried.
    if (!CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr,
                        ProgramFolder().c_str(), &startup, &process)) {
      ADD_FAILURE() << "probe not started: " << GetLastError();
      return 99;
    }
    EXPECT_EQ(WaitForSingleObject(process.hProcess, EventBoundMs()), WAIT_OBJECT_0);
    DWORD code = 99;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return code;
  }

  bool PlantedCopyLoaded(const WideString& name) {
    return Present(name + L".loaded");
  }
};

// A name System32 does not have. A system name would not do here: Wine
// prefers its own builtin copy of such a DLL whatever the search order.
const wchar_t kPlanted[] = L"qrv_planted.dll";

TEST_F(DllSearchTest, WithoutTheLimitThePlantedCopyLoads) {
  EXPECT_EQ(Probe(L"open", kPlanted), 0u);
  EXPECT_TRUE(PlantedCopyLoaded(kPlanted));
}

TEST_F(DllSearchTest, LimitedToSystem32ThePlantedCopyNeverLoads) {
  EXPECT_EQ(Probe(L"limit", kPlanted), 1u) << "loaded from somewhere";
  EXPECT_FALSE(PlantedCopyLoaded(kPlanted));
}

}  // namespace
