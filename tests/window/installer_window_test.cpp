/*
 * Runs FindAppBrowser and ShowInstallerWindow in the fake Windows world and compares the calls it
 * logged, with their order, as well as what is left on the fake disk. With a browser installed,
 * control goes through the profile folder, the browser's start, a sweep on a second thread, the
 * wait for the backend and the removal of the profile. Without one, the default handler opens the
 * address and no profile is made. A test sets up files, programs and options first and then calls
 * Show(), which starts the backend and checks what must hold after every normal run.
 */
#include "window/installer_window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/fake/fake_test.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The machine-wide paths are fixed text, as the only environment variable the search reads is
// LOCALAPPDATA. The per-user paths are built on that one.
const char kEdgeX86[] =
    "C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe";
const char kEdge[] = "C:\\Program Files\\Microsoft\\Edge\\Application\\msedge.exe";
const char kChrome[] = "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe";
const char kChromeX86[] =
    "C:\\Program Files (x86)\\Google\\Chrome\\Application\\chrome.exe";
const char kLocal[] = "C:\\Users\\u\\AppData\\Local";
const std::string kUserEdge =
    std::string(kLocal) + "\\Microsoft\\Edge\\Application\\msedge.exe";
const std::string kUserChrome =
    std::string(kLocal) + "\\Google\\Chrome\\Application\\chrome.exe";
const char kAddress[] = "http://127.0.0.1:5000/?token=abc";
// The number at the end is the launcher's process id, which keeps the profiles of launchers
// running at the same time apart.
const char kProfile[] = "C:\\Temp\\qrv-installer-ui-912";
// Starts with a blank because it is appended straight after the quote that closes the profile
// path.
const char kSwitches[] =
    " --window-size=1240,760 --no-first-run --no-default-browser-check "
    "--new-window --disable-background-timer-throttling "
    "--disable-renderer-backgrounding";

// Gives the log entry for an attribute query of this path, so that lists of paths can be compared
// with the log.
std::string Query(const std::string& path) {
  return "GetFileAttributesW(\"" + path + "\")";
}

// The backend is the first process started in each world, so the log calls it process1 and
// thread1; a browser started later is process2 and thread2.
class InstallerWindowTest : public FakeTest {
 protected:
  // A running backend, as a ready attempt leaves it.
  PROCESS_INFORMATION StartBackend() {
    fake::Program backend;
    backend.keeps_running = true;
    fake::AddProgram("backend", backend);
    // An array and not a literal: CreateProcessW may write to the command line it is given.
    WCHAR command[] = WIDE("backend");
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info = {};
    EXPECT_TRUE(CreateProcessW(nullptr, command, nullptr, nullptr, FALSE, 0,
                               nullptr, nullptr, &startup, &info));
    // Drops the backend's own start, so a log compared whole begins with the first call
    // ShowInstallerWindow makes. The numbering of processes goes on regardless.
    fake::ClearLog();
    return info;
  }

  void Show(const std::string& address = kAddress) {
    PROCESS_INFORMATION backend = StartBackend();
    // The sweep's thread runs while the launcher waits for the backend.
    fake::CurrentOptions().threads_run_while_waiting = true;
    // Kept for the comparison below: the handles are cleared, but the process id must survive the
    // call.
    const DWORD id = backend.dwProcessId;
    ShowInstallerWindow(fake::Wide(address), &backend);
    EXPECT_FALSE(fake::IsRunning(0)) << "returns after the backend ended";
    EXPECT_EQ(backend.hProcess, nullptr) << "closed handles are not left behind";
    EXPECT_EQ(backend.hThread, nullptr);
    EXPECT_EQ(backend.dwProcessId, id);
    fake::EndRun();
  }

  // The file makes the search find the browser, the program lets it start. The program's name is
  // the path in quotes, as the command line begins with it. With `starts` false the browser is
  // found but its start fails, which leads to the default handler.
  void InstallBrowser(const std::string& path, bool starts = true) {
    fake::AddFile(path);
    fake::Program browser;
    browser.starts = starts;
    fake::AddProgram("\"" + path + "\"", browser);
  }
};

// Edge comes before Chrome, and a per-user Edge before a machine-wide Chrome. The two browsers
// differ in which machine-wide folder is asked first: the x86 one for Edge, the other for Chrome.
// A local folder that ends in a backslash gives a doubled one in the path, which is left so.
TEST_F(InstallerWindowTest, FindsTheFirstBrowserInCandidateOrder) {
  const struct {
    const char* name;
    std::vector<std::string> present;
    const char* local;  // null: LOCALAPPDATA unset
    // Empty when no candidate is there.
    std::string chosen;
    // Every path asked, in order, ending with the one found: the search must stop at its first
    // hit.
    std::vector<std::string> queried;
  } cases[] = {
      {"Edge in both machine-wide folders", {kEdge, kEdgeX86}, kLocal,
       kEdgeX86, {kEdgeX86}},
      {"Chrome in both machine-wide folders", {kChromeX86, kChrome}, kLocal,
       kChrome, {kEdgeX86, kEdge, kUserEdge, kChrome}},
      {"per-user Edge before machine-wide Chrome", {kChrome, kUserEdge}, kLocal,
       kUserEdge, {kEdgeX86, kEdge, kUserEdge}},
      {"per-user Chrome last", {kUserChrome}, kLocal, kUserChrome,
       {kEdgeX86, kEdge, kUserEdge, kChrome, kChromeX86, kUserChrome}},
      {"folder ending in a backslash", {kLocal + std::string("\\") + kUserChrome.substr(sizeof(kLocal) - 1)},
       "C:\\Users\\u\\AppData\\Local\\",
       "C:\\Users\\u\\AppData\\Local\\\\Google\\Chrome\\Application\\chrome.exe",
       {kEdgeX86, kEdge,
        "C:\\Users\\u\\AppData\\Local\\\\Microsoft\\Edge\\Application\\msedge.exe",
        kChrome, kChromeX86,
        "C:\\Users\\u\\AppData\\Local\\\\Google\\Chrome\\Application\\chrome.exe"}},
      {"none present", {}, kLocal, "",
       {kEdgeX86, kEdge, kUserEdge, kChrome, kChromeX86, kUserChrome}},
      {"LOCALAPPDATA unset", {kUserEdge}, nullptr, "",
       {kEdgeX86, kEdge, kChrome, kChromeX86}},
      {"LOCALAPPDATA empty", {kUserEdge}, "", "",
       {kEdgeX86, kEdge, kChrome, kChromeX86}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A file left from the case before could be found first and hide a wrong order.
    fake::Reset();
    for (const std::string& path : c.present) fake::AddFile(path);
    // Unset and empty must act alike: no per-user candidate is asked, though a per-user Edge is
    // there in both cases. Otherwise an empty value would give a path from the root of the current
    // drive.
    if (c.local) fake::SetEnvironment("LOCALAPPDATA", c.local);
    EXPECT_EQ(fake::Utf8(FindAppBrowser()), c.chosen);
    std::vector<std::string> queries;
    for (const std::string& path : c.queried) queries.push_back(Query(path));
    EXPECT_THAT(fake::CallsOf({"GetFileAttributesW"}), ElementsAreArray(queries));
    // Read once in each case, even when a machine-wide Edge makes the value unnecessary.
    EXPECT_THAT(fake::CallsOf({"GetEnvironmentVariableW"}),
                ElementsAre("GetEnvironmentVariableW(LOCALAPPDATA, size=4096, "
                            "buffer=zeroed)"));
  }
}

// The search asks only whether something has that name, not what it is: here a folder named
// msedge.exe is chosen. A wrong choice shows up later, when the start fails.
TEST_F(InstallerWindowTest, AnyObjectAtACandidateCounts) {
  fake::AddDirectory(kEdge);
  EXPECT_EQ(fake::Utf8(FindAppBrowser()), kEdge);
}

// The value has 3 + 5000 = 5003 characters, too many for the first buffer of 4096. The second read
// asks for 5004, which leaves room for the terminating null.
TEST_F(InstallerWindowTest, ReadsALongLocalAppDataAgain) {
  const std::string local = "C:\\" + std::string(5000, 'l');
  fake::SetEnvironment("LOCALAPPDATA", local);
  const std::string edge = local + "\\Microsoft\\Edge\\Application\\msedge.exe";
  fake::AddFile(edge);
  EXPECT_EQ(fake::Utf8(FindAppBrowser()), edge);
  EXPECT_THAT(fake::CallsOf({"GetEnvironmentVariableW"}),
              ElementsAre("GetEnvironmentVariableW(LOCALAPPDATA, size=4096, "
                          "buffer=zeroed)",
                          "GetEnvironmentVariableW(LOCALAPPDATA, size=5004, "
                          "buffer=zeroed)"));
}

// The whole log in order. The browser's handles are closed at once because the launcher waits for
// the backend, not for the browser. The sweep's pattern also matches the profile just made, yet
// the sweep must pass over it: no process is opened and the only removal is the last call. That
// removal is tied to the folder whose identity was read right after it was made.
TEST_F(InstallerWindowTest, OpensAnAppWindowOnAThrowAwayProfile) {
  fake::SetEnvironment("LOCALAPPDATA", kLocal);
  InstallBrowser(kEdgeX86);
  Show();
  EXPECT_THAT(
      fake::Calls(),
      ElementsAre(
          "GetEnvironmentVariableW(LOCALAPPDATA, size=4096, buffer=zeroed)",
          Query(kEdgeX86), "GetTempPathW(size=260, buffer=zeroed)",
          "GetCurrentProcessId()",
          "CreateDirectoryTree(\"" + std::string(kProfile) + "\")",
          "ReadEntryIdentity(\"" + std::string(kProfile) + "\")",
          "CreateProcessW(null, \"\"" + std::string(kEdgeX86) + "\" --app=" +
              kAddress + " --user-data-dir=\"" + kProfile + "\"" + kSwitches +
              "\", null, null, inherit=FALSE, flags=0x0, environment=null, "
              "directory=null, {cb=ok, flags=0x0, show=0, in=null, out=null, "
              "err=null}, info=zeroed)",
          "CloseHandle(process2)", "CloseHandle(thread2)",
          // The window is on its way before the sweep starts, on its own
          // thread while the launcher waits.
          "CreateThread(null, stack=0, routine, unknown, flags=0x0, null)",
          "WaitForSingleObject(process1, INFINITE)",
          "FindFirstFileExW(\"C:\\Temp\\qrv-installer-ui-*\", basic, "
          "directories, null, flags=0x2)",
          "FindNextFileW(find1)", "FindClose(find1)", "CloseHandle(process1)",
          "CloseHandle(thread1)", "WaitForSingleObject(worker1, 2000)",
          "CloseHandle(worker1)", "Sleep(400)",
          "RemoveTree(\"" + std::string(kProfile) + "\", this folder)"));
  EXPECT_FALSE(fake::Exists(kProfile));
}

// LOCALAPPDATA is unset here, hence four queries and not six. COM is shut down again before the
// long wait, and the two handles closed at the end are the backend's. No temporary folder is asked
// for and no thread is started.
TEST_F(InstallerWindowTest, WithoutABrowserTheDefaultHandlerOpensItUnderCom) {
  Show();
  EXPECT_THAT(fake::CallNames(),
              ElementsAre("GetEnvironmentVariableW", "GetFileAttributesW",
                          "GetFileAttributesW", "GetFileAttributesW",
                          "GetFileAttributesW", "CoInitializeEx", "ShellExecuteW",
                          "CoUninitialize", "WaitForSingleObject", "CloseHandle",
                          "CloseHandle"));
  EXPECT_THAT(fake::CallsOf({"CoInitializeEx", "ShellExecuteW"}),
              ElementsAre("CoInitializeEx(null, APARTMENTTHREADED|DISABLE_OLE1DDE)",
                          "ShellExecuteW(null, \"open\", \"" +
                              std::string(kAddress) + "\", null, null, 1)"));
}

// S_FALSE is a success code, so it needs its own CoUninitialize. RPC_E_CHANGED_MODE is a failure:
// an uninitialize after it would take away a count that belongs to other code on the thread.
TEST_F(InstallerWindowTest, ComIsUndoneOnlyWhenItsStartSucceeded) {
  const struct {
    const char* name;
    HRESULT result;
    std::vector<std::string> calls;
  } cases[] = {
      {"started", S_OK, {"CoInitializeEx", "ShellExecuteW", "CoUninitialize"}},
      {"already on for this thread: still counted", S_FALSE,
       {"CoInitializeEx", "ShellExecuteW", "CoUninitialize"}},
      {"another model: opened all the same, nothing to undo", RPC_E_CHANGED_MODE,
       {"CoInitializeEx", "ShellExecuteW"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Options options;
    options.com_init_result = c.result;
    fake::Reset(options);
    Show();
    std::vector<std::string> names;
    for (const std::string& name : fake::CallNames()) {
      // "Co" picks out the two COM calls; CloseHandle and the Create calls differ in the second
      // letter.
      if (name.compare(0, 2, "Co") == 0 || name == "ShellExecuteW") {
        names.push_back(name);
      }
    }
    EXPECT_THAT(names, ElementsAreArray(c.calls));
    EXPECT_THAT(fake::Problems(), IsEmpty());
  }
}

// The profile folder is made before the start is tried, so the failure must not skip the sweep and
// the removal. Three handles are closed and not five, as there is no browser process to let go of.
TEST_F(InstallerWindowTest, ABrowserThatCannotStartFallsBackAndStillCleansUp) {
  InstallBrowser(kChrome, /*starts=*/false);
  fake::AddFile(std::string(kProfile) + "\\Default\\Preferences");
  Show();
  EXPECT_THAT(fake::CallNames(),
              ElementsAre("GetEnvironmentVariableW", "GetFileAttributesW",
                          "GetFileAttributesW", "GetFileAttributesW",
                          "GetTempPathW", "GetCurrentProcessId",
                          "CreateDirectoryTree", "ReadEntryIdentity", "CreateProcessW",
                          "CoInitializeEx", "ShellExecuteW", "CoUninitialize",
                          "CreateThread", "WaitForSingleObject",
                          "FindFirstFileExW", "FindNextFileW", "FindClose",
                          "CloseHandle", "CloseHandle", "WaitForSingleObject",
                          "CloseHandle", "Sleep", "RemoveTree"));
  EXPECT_FALSE(fake::Exists(kProfile));
  EXPECT_FALSE(fake::Exists(std::string(kProfile) + "\\Default\\Preferences"));
}

TEST_F(InstallerWindowTest, ProfileDirectoryFollowsTheTemporaryDirectory) {
  // 3 + 300 + 1 = 304 characters, or 305 with the terminating null: more than the first buffer of
  // 260 holds. The second query in the table asks for 306.
  const std::string long_temp = "D:\\" + std::string(300, 't') + "\\";
  const struct {
    const char* name;
    std::string temp;  // "" with fails: the query fails
    bool fails;
    DWORD pid;
    // With or without a backslash at the end of the temporary folder the profile is the same. When
    // the query fails the name stands alone, which makes it relative to the current directory.
    std::string profile;
    std::vector<std::string> temp_queries;
  } cases[] = {
      {"ends in a backslash", "C:\\Temp\\", false, 912, kProfile,
       {"GetTempPathW(size=260, buffer=zeroed)"}},
      {"no backslash at the end", "C:\\Temp", false, 912, kProfile,
       {"GetTempPathW(size=260, buffer=zeroed)"}},
      {"query fails: bare name", "", true, 912, "qrv-installer-ui-912",
       {"GetTempPathW(size=260, buffer=zeroed)"}},
      {"largest process id", "C:\\Temp\\", false, 4294967295u,
       "C:\\Temp\\qrv-installer-ui-4294967295",
       {"GetTempPathW(size=260, buffer=zeroed)"}},
      {"process id zero", "C:\\Temp\\", false, 0, "C:\\Temp\\qrv-installer-ui-0",
       {"GetTempPathW(size=260, buffer=zeroed)"}},
      {"too long for the buffer", long_temp, false, 912,
       long_temp + "qrv-installer-ui-912",
       {"GetTempPathW(size=260, buffer=zeroed)",
        "GetTempPathW(size=306, buffer=zeroed)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Options options;
    options.temp_path = c.temp;
    options.temp_path_fails = c.fails;
    // The largest id has to come out as 4294967295; formatted as a signed number it would be -1.
    options.process_id = c.pid;
    fake::Reset(options);
    InstallBrowser(kEdge);
    Show();
    EXPECT_THAT(fake::CallsOf({"GetTempPathW"}), ElementsAreArray(c.temp_queries));
    // The path made and the path removed must be one and the same, also when the temporary folder
    // is unusual.
    EXPECT_THAT(fake::CallsOf({"CreateDirectoryTree", "RemoveTree"}),
                ElementsAre("CreateDirectoryTree(\"" + c.profile + "\")",
                            "RemoveTree(\"" + c.profile + "\", this folder)"));
    EXPECT_THAT(fake::Problems(), IsEmpty());
  }
}

// The blank in the address makes it quoted as a whole. Without the quotes the browser would take
// what follows the blank as a switch of its own. The plain address of the other tests goes in
// without quotes.
TEST_F(InstallerWindowTest, AnAddressThatWouldAddSwitchesStaysOneArgument) {
  InstallBrowser(kEdge);
  Show("http://127.0.0.1:1/ --renderer-cmd-prefix=calc.exe");
  EXPECT_THAT(fake::Started(),
              ElementsAre("backend", "\"" + std::string(kEdge) +
                                         "\" --app=\"http://127.0.0.1:1/ "
                                         "--renderer-cmd-prefix=calc.exe\" "
                                         "--user-data-dir=\"" +
                                         kProfile + "\"" + kSwitches));
}

// Calls ShowInstallerWindow itself, because Show() also demands that the backend has ended, and a
// failed wait cannot promise that. What must still hold is that all five handles are closed, the
// backend's are cleared and the profile is removed.
TEST_F(InstallerWindowTest, AFailedWaitStillClosesAndCleansUp) {
  fake::CurrentOptions().wait_fails = true;
  InstallBrowser(kEdge);
  PROCESS_INFORMATION backend = StartBackend();
  ShowInstallerWindow(fake::Wide(kAddress), &backend);
  EXPECT_EQ(backend.hProcess, nullptr);
  EXPECT_EQ(backend.hThread, nullptr);
  EXPECT_THAT(fake::CallsOf({"CloseHandle", "RemoveTree"}),
              ElementsAre("CloseHandle(process2)", "CloseHandle(thread2)",
                          "CloseHandle(process1)", "CloseHandle(thread1)",
                          "CloseHandle(worker1)",
                          "RemoveTree(\"" + std::string(kProfile) + "\", this folder)"));
  fake::EndRun();
}

// The sweep takes the number at the end of a folder's name as a process id and tries to open that
// process; 100 is not running here, so its folder goes. That removal is logged without "this
// folder", since this run did not make the folder and has no identity to hold it to.
TEST_F(InstallerWindowTest, SweepsEarlierProfilesOnlyForABrowser) {
  const std::string stale = "C:\\Temp\\qrv-installer-ui-100";
  for (bool browser_found : {true, false}) {
    SCOPED_TRACE(browser_found ? "browser found" : "no browser");
    // Both rounds use the same stale folder, so the second must not start from what the first
    // removed.
    fake::Reset();
    fake::AddDirectory(stale);
    fake::AddFile(stale + "\\Default\\Preferences");
    if (browser_found) InstallBrowser(kEdge);
    Show();
    EXPECT_EQ(fake::Exists(stale), !browser_found);
    if (browser_found) {
      // After the browser has started, while the launcher waits for the
      // backend, and stopped before the profile's own removal.
      EXPECT_THAT(fake::CallsOf({"OpenProcess", "RemoveTree",
                                 "CreateDirectoryTree", "CreateProcessW",
                                 "WaitForSingleObject"}),
                  ElementsAre("CreateDirectoryTree(\"" +
                                  std::string(kProfile) + "\")",
                              HasSubstr("CreateProcessW(null, \"\"" +
                                        std::string(kEdge)),
                              "WaitForSingleObject(process1, INFINITE)",
                              "OpenProcess(0x1000, FALSE, 100)",
                              "RemoveTree(\"" + stale + "\")",
                              "WaitForSingleObject(worker1, 2000)",
                              "RemoveTree(\"" + std::string(kProfile) +
                                  "\", this folder)"));
    } else {
      // Without a browser the earlier profile stays, and not even a search for it is made.
      EXPECT_THAT(fake::CallsOf({"FindFirstFileExW", "OpenProcess",
                                 "RemoveTree", "Sleep"}),
                  IsEmpty());
    }
    EXPECT_THAT(fake::Problems(), IsEmpty());
  }
}

// A removal that fails is tried again after a pause that doubles, starting from 100 after the
// first pause of 400.
TEST_F(InstallerWindowTest, AHeldProfileIsRemovedOnceTheBrowserLetsGo) {
  InstallBrowser(kEdge);
  const std::string lock = std::string(kProfile) + "\\lockfile";
  fake::AddDirectory(kProfile);
  fake::AddFile(lock);
  // The pauses add up to 400, 500, 700, 1100 and 1900, so the fifth try is the first to come when
  // the hold is over. A hold that ended later would need a sixth try.
  fake::HoldOpenUntil(lock, 1900);
  Show();
  // The same text for each try: a repeated removal is still bound to the folder this run made.
  const std::string removal = "RemoveTree(\"" + std::string(kProfile) + "\", this folder)";
  // The backend's handles go before the first pause.
  EXPECT_THAT(fake::CallsOf({"WaitForSingleObject", "CloseHandle", "Sleep",
                             "RemoveTree"}),
              ElementsAre("CloseHandle(process2)", "CloseHandle(thread2)",
                          "WaitForSingleObject(process1, INFINITE)",
                          "CloseHandle(process1)", "CloseHandle(thread1)",
                          "WaitForSingleObject(worker1, 2000)",
                          "CloseHandle(worker1)", "Sleep(400)", removal, "Sleep(100)", removal,
                          "Sleep(200)", removal, "Sleep(400)", removal,
                          "Sleep(800)", removal));
  EXPECT_FALSE(fake::Exists(kProfile));
}

}  // namespace
