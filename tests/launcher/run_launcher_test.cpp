/*
 * Runs RunLauncher from start to exit code on a fake system and checks the commands it tried, the
 * order of its calls and the text of its error dialog. A test arranges files, options and the
 * three interpreters, runs the launcher, then reads the fake's records. These are shared global
 * state, so a table-driven test calls fake::Reset before it arranges a case; arranging first would
 * lose the set-up. Exit code 0 means a backend was handed to a window, 1 that the launcher ended
 * in the dialog.
 */
#include "launcher/run_launcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/backend_launch.h"
#include "tests/fake/fake_test.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// The dialog's text when there are no details. The tests compare it whole, so a change of wording
// in the launcher has to be made here too.
const char kMessage[] =
    "Could not start the installer backend (Python 3.10+ is required).\n"
    "Install Python 3 from https://www.python.org/downloads/ and check 'Add "
    "Python to PATH'.";

std::string Dialog(const std::string& text) {
  return "MessageBoxW(null, \"" + text + "\", \"Quorvane Installer\", 0x10)";
}

std::string Rejected(const std::string& shown) {
  return "The installer backend announced an address that cannot be opened: " +
         shown;
}

std::string WithDetails(const std::string& details) {
  return std::string(kMessage) + "\n\nDetails:\n" + details;
}

// The output must hold no finished line that begins with the ready prefix: its end without one is
// what makes the start a failed one.
fake::Program Fails(const std::string& output) {
  fake::Program program;
  program.output = output;
  return program;
}

// The CR must not become part of the address, and "later" is output that follows the handshake.
// The program runs on until it is waited for or terminated, so it is alive when the launcher
// judges the address.
fake::Program Ready(const std::string& address) {
  fake::Program program;
  program.output = "starting\nQRV_INSTALLER_READY " + address + "\r\nlater\n";
  program.keeps_running = true;
  return program;
}

// CreateProcessW fails for such a program, so details from an earlier attempt stay. Fails("")
// differs: it starts, writes nothing and so clears them.
fake::Program Missing() {
  fake::Program program;
  program.starts = false;
  return program;
}

class RunLauncherTest : public FakeTest {
 protected:
  // What the three interpreters do, in order py, python, python3.
  void Interpreters(const fake::Program& py, const fake::Program& python,
                    const fake::Program& python3) {
    // The space is part of the name: "py " fits "py -3 -u ..." but not "python -u ...", and
    // "python " does not fit "python3 -u ...".
    fake::AddProgram("py ", py);
    fake::AddProgram("python ", python);
    fake::AddProgram("python3 ", python3);
  }

  std::vector<std::string> CommandLines() {
    std::vector<std::string> lines;
    for (const fake::Attempt& attempt : fake::Attempts()) {
      lines.push_back(attempt.command_line);
    }
    return lines;
  }

  // Runs the launcher to its end, the drain thread included.
  int Run() {
    const int code = RunLauncher();
    // The fake holds a created thread back until RunThreads. The drain closes the pipe's read end,
    // so EndRun has to come after it or would report that handle as a leak.
    fake::RunThreads();
    fake::EndRun();
    return code;
  }
};

// The launcher prefers installer\backend.py and falls back to backend.py beside itself. A
// directory of that name counts as there, a link counts by its target, and a query refused with
// access denied counts as absent. The fallback is named without being on disk.
TEST_F(RunLauncherTest, NamesTheScriptInTheInstallerFolderWhenItIsThere) {
  const struct {
    const char* name;
    std::function<void()> arrange;
    const char* script;
  } cases[] = {
      {"file present", [] { fake::AddFile("C:\\Setup\\installer\\backend.py"); },
       "C:\\Setup\\installer\\backend.py"},
      {"absent", [] {}, "C:\\Setup\\backend.py"},
      {"a directory named backend.py",
       [] { fake::AddDirectory("C:\\Setup\\installer\\backend.py"); },
       "C:\\Setup\\installer\\backend.py"},
      {"a link to a file",
       [] {
         fake::AddFile("D:\\real.py");
         fake::AddLink("C:\\Setup\\installer\\backend.py", "D:\\real.py");
       },
       "C:\\Setup\\installer\\backend.py"},
      {"a dangling link",
       [] { fake::AddLink("C:\\Setup\\installer\\backend.py", "D:\\gone.py"); },
       "C:\\Setup\\backend.py"},
      {"a query that cannot tell",
       [] {
         fake::SetQueryError("C:\\Setup\\installer\\backend.py",
                             ERROR_ACCESS_DENIED);
       },
       "C:\\Setup\\backend.py"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Reset();
    fake::AddDirectory("C:\\Setup\\installer");
    c.arrange();
    // No interpreter has been added, so none can be created: the run goes through all three and
    // leaves three command lines to compare.
    EXPECT_EQ(Run(), 1);
    const std::string tail =
        std::string("\"") + c.script + "\" --port 0 --auto-exit";
    EXPECT_THAT(CommandLines(),
                ElementsAre("py -3 -u " + tail, "python -u " + tail,
                            "python3 -u " + tail));
    for (const fake::Attempt& attempt : fake::Attempts()) {
      EXPECT_EQ(attempt.directory, "C:\\Setup");
    }
    EXPECT_THAT(fake::Problems(), IsEmpty());
  }
}

TEST_F(RunLauncherTest, DerivesTheFolderFromWhereverTheLauncherIs) {
  const struct {
    const char* module;
    const char* directory;
    const char* script;
  } cases[] = {
      {"C:\\launcher.exe", "C:\\", "C:\\installer\\backend.py"},
      {"\\\\server\\share\\launcher.exe", "\\\\server\\share",
       "\\\\server\\share\\installer\\backend.py"},
      {"C:\\Program Files\\Mein Setup ü\\launcher.exe",
       "C:\\Program Files\\Mein Setup ü",
       "C:\\Program Files\\Mein Setup ü\\installer\\backend.py"},
      {"\\\\?\\C:\\Setup\\launcher.exe", "\\\\?\\C:\\Setup",
       "\\\\?\\C:\\Setup\\installer\\backend.py"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.module);
    fake::Options options;
    options.module_path = c.module;
    fake::Reset(options);
    fake::AddFile(c.script);
    EXPECT_EQ(Run(), 1);
    ASSERT_THAT(fake::Attempts(), SizeIs(3));
    EXPECT_EQ(fake::Attempts()[0].command_line,
              std::string("py -3 -u \"") + c.script + "\" --port 0 --auto-exit");
    EXPECT_EQ(fake::Attempts()[0].directory, c.directory);
    EXPECT_THAT(fake::CallsOf({"RemoveEntry"}),
                ElementsAre(std::string("RemoveEntry(\"") + c.module + ".old\")"));
  }
}

// The exe may have been started by a path in another case than its name on
// disk: its ".old" is named after the name on disk.
TEST_F(RunLauncherTest, TheOldFileIsNamedAfterTheExeAsItIsOnDisk) {
  // The module path is still C:\Setup\launcher.exe; this entry differs from it in case alone. In
  // the tests that put no exe on the disk, the module path itself is used.
  fake::AddFile("C:\\Setup\\Launcher.EXE");
  Interpreters(Ready("http://127.0.0.1:1/"), Missing(), Missing());
  EXPECT_EQ(Run(), 0);
  EXPECT_THAT(fake::CallsOf({"RemoveEntry"}),
              ElementsAre("RemoveEntry(\"C:\\Setup\\Launcher.EXE.old\")"));
}

// Removing the old file is a best effort: a folder with content or a file held open stays, and the
// backend is started all the same, with exit code 0.
TEST_F(RunLauncherTest, RemovesTheOldFileAndGoesOnWhateverHappens) {
  const struct {
    const char* name;
    std::function<void()> arrange;
    bool gone;
  } cases[] = {
      {"read-only file", [] { fake::AddFile("C:\\Setup\\launcher.exe.old", true); },
       true},
      {"nothing there", [] {}, true},
      {"empty directory", [] { fake::AddDirectory("C:\\Setup\\launcher.exe.old"); },
       true},
      {"non-empty directory",
       [] {
         fake::AddDirectory("C:\\Setup\\launcher.exe.old");
         fake::AddFile("C:\\Setup\\launcher.exe.old\\keep.txt");
       },
       false},
      {"held open by another process",
       [] {
         fake::AddFile("C:\\Setup\\launcher.exe.old");
         fake::HoldOpen("C:\\Setup\\launcher.exe.old");
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Reset();
    c.arrange();
    Interpreters(Ready("http://127.0.0.1:1/"), Missing(), Missing());
    EXPECT_EQ(Run(), 0);
    EXPECT_NE(fake::Exists("C:\\Setup\\launcher.exe.old"), c.gone);
    EXPECT_THAT(fake::Problems(), IsEmpty());
  }
}

TEST_F(RunLauncherTest, HandsAReadyBackendOverInOrder) {
  fake::AddFile("C:\\Setup\\installer\\backend.py");
  Interpreters(Ready("http://127.0.0.1:5000/?token=t"), Fails("unused"),
               Fails("unused"));
  // Calls RunLauncher itself rather than Run, because the checks below look at the state before
  // the drain thread has run.
  EXPECT_EQ(RunLauncher(), 0);
  // The order matters. The environment is set before CreateProcessW, as the child gets its copy
  // then. The write end is closed before ReadFile, or the launcher would not see the output end
  // when the child dies. The drain starts before the window opens, so a talkative backend does not
  // fill the pipe and stall meanwhile. The process handle is closed after the wait that needs it.
  EXPECT_THAT(
      fake::CallNames(),
      ElementsAre("SetEnvironmentVariableW", "SetEnvironmentVariableW",
                  "GetModuleFileNameW", "SetEnvironmentVariableW",
                  "PathExists", "NameOnDisk", "RemoveEntry",
                  "CreatePipe", "SetHandleInformation", "CreateProcessW",
                  "CloseHandle", "ReadFile", "CreateThread", "CloseHandle",
                  // the window: no browser, so the default handler
                  "GetEnvironmentVariableW", "GetFileAttributesW",
                  "GetFileAttributesW", "GetFileAttributesW",
                  "GetFileAttributesW", "CoInitializeEx", "ShellExecuteW",
                  "CoUninitialize", "WaitForSingleObject", "CloseHandle",
                  "CloseHandle"));
  // Adds which handles are closed. pipe1.read is missing from the list because the drain thread
  // owns it by now, and closing worker1 lets go of the handle without ending the thread.
  EXPECT_THAT(
      fake::CallsOf({"SetEnvironmentVariableW", "GetModuleFileNameW",
                     "CreateThread", "CloseHandle", "ShellExecuteW"}),
      ElementsAre("SetEnvironmentVariableW(PYTHONUTF8, \"1\")",
                  "SetEnvironmentVariableW(PYTHONIOENCODING, \"utf-8\")",
                  "GetModuleFileNameW(null, size=4096, buffer=zeroed)",
                  "SetEnvironmentVariableW(QRV_LAUNCHER_EXE, "
                  "\"C:\\Setup\\launcher.exe\")",
                  "CloseHandle(pipe1.write)",
                  "CreateThread(null, stack=0, routine, pipe1.read, "
                  "flags=0x0, null)",
                  "CloseHandle(worker1)",
                  "ShellExecuteW(null, \"open\", "
                  "\"http://127.0.0.1:5000/?token=t\", null, null, 1)",
                  "CloseHandle(process1)", "CloseHandle(thread1)"));
  EXPECT_THAT(fake::Started(), SizeIs(1)) << "later interpreters untried";
  ASSERT_EQ(fake::ThreadsStarted(), 1u);
  EXPECT_EQ(fake::ThreadRoutine(0), &DrainBackendOutput);
  EXPECT_EQ(fake::Environment("PYTHONUTF8"), "1");
  EXPECT_EQ(fake::Environment("PYTHONIOENCODING"), "utf-8");
  EXPECT_EQ(fake::Environment("QRV_LAUNCHER_EXE"), "C:\\Setup\\launcher.exe")
      << "the backend is told which exe started it";
  fake::RunThreads();
  EXPECT_THAT(fake::OpenHandles(), IsEmpty()) << "the drain closes the pipe";
  fake::EndRun();
}

// The details come from the last attempt that started: with "first", "second" and python3 missing,
// they are "second". One that started and wrote nothing clears them, which leaves kMessage alone.
// Final line breaks are dropped, so "c\r\n" shows as "c". The byte FF cannot occur in UTF-8 and
// becomes U+FFFD, spelled EF BF BD here.
TEST_F(RunLauncherTest, DetailsShowTheLastStartedAttemptThatFailed) {
  const struct {
    const char* name;
    fake::Program py, python, python3;
    std::string dialog;
  } cases[] = {
      {"only py started", Fails("py: error\nline 2\n"), Missing(), Missing(),
       WithDetails("py: error\nline 2")},
      {"a later one never created keeps them", Fails("first"),
       Fails("second"), Missing(), WithDetails("second")},
      {"a later one that wrote nothing empties them", Fails("first"),
       Fails(""), Missing(), kMessage},
      {"none could be created", Missing(), Missing(), Missing(), kMessage},
      {"all failed: the last", Fails("a"), Fails("b"), Fails("c\r\n"),
       WithDetails("c")},
      {"non-ASCII output", Fails("Fehler: für 测试 \xF0\x9F\x98\x80\n"),
       Missing(), Missing(), WithDetails("Fehler: für 测试 \xF0\x9F\x98\x80")},
      {"invalid UTF-8 marked", Fails("bad \xFF byte"), Missing(), Missing(),
       WithDetails("bad \xEF\xBF\xBD byte")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Reset();
    Interpreters(c.py, c.python, c.python3);
    EXPECT_EQ(Run(), 1);
    EXPECT_THAT(fake::CallsOf({"MessageBoxW"}), ElementsAre(Dialog(c.dialog)));
    EXPECT_THAT(fake::Attempts(), SizeIs(3));
    EXPECT_THAT(fake::Problems(), IsEmpty());
  }
}

TEST_F(RunLauncherTest, StopsABackendWhoseAddressItWillNotOpen) {
  const struct {
    std::string address;
    bool opened;
    std::string named;  // how the dialog names a rejected address
  } cases[] = {
      {"", false, ""},
      {"file:///C:/Windows/System32/calc.exe", false,
       "file:///C:/Windows/System32/calc.exe"},
      {"calc.exe", false, "calc.exe"},
      {"C:\\Users\\x\\evil.bat", false, "C:\\Users\\x\\evil.bat"},
      {"javascript:alert(1)", false, "javascript:alert(1)"},
      {"http:/one-slash", false, "http:/one-slash"},
      {std::string("http://h/\0--x", 13), false, "http://h/\xEF\xBF\xBD--x"},
      {"http://h/\x01", false, "http://h/\xEF\xBF\xBD"},
      {"http://h/\x7F", false, "http://h/\xEF\xBF\xBD"},
      {"http://h/\ttab", false, "http://h/\xEF\xBF\xBDtab"},
      {"http://127.0.0.1:1/", true, ""},
      {"HTTPS://Example.test/", true, ""},
      {"hTtP://h/ü", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    fake::Reset();
    // py fails first, so the ready backend is the second process: process2 in the labels but index
    // 1 for IsRunning.
    Interpreters(Fails("earlier error"), Ready(c.address), Fails("unused"));
    EXPECT_EQ(Run(), c.opened ? 0 : 1);
    EXPECT_FALSE(fake::IsRunning(1));
    // A rejected address ends the search: python3 is not tried.
    EXPECT_THAT(fake::Attempts(), SizeIs(2));
    if (c.opened) {
      EXPECT_THAT(fake::CallsOf({"MessageBoxW"}), IsEmpty());
      EXPECT_THAT(fake::CallsOf({"TerminateProcess"}),
                  ElementsAre("TerminateProcess(process1, 0)"));
    } else {
      const std::string details =
          c.address.empty() ? "earlier error"
                            : "earlier error\n" + Rejected(c.named);
      // CreateThread and ShellExecuteW are in the filter so that their absence from the list
      // proves that neither drain nor window was started. The rejected backend is terminated and
      // its handles closed before the dialog, which may stay up for long.
      EXPECT_THAT(fake::CallsOf({"TerminateProcess", "CloseHandle",
                                 "CreateThread", "ShellExecuteW",
                                 "MessageBoxW"}),
                  ElementsAre("CloseHandle(pipe1.write)",
                              "CloseHandle(pipe1.read)",
                              "TerminateProcess(process1, 0)",
                              "CloseHandle(process1)", "CloseHandle(thread1)",
                              "CloseHandle(pipe2.write)",
                              "TerminateProcess(process2, 0)",
                              "CloseHandle(process2)", "CloseHandle(thread2)",
                              "CloseHandle(pipe2.read)",
                              Dialog(WithDetails(details))));
    }
    EXPECT_THAT(fake::Problems(), IsEmpty());
  }
}

TEST_F(RunLauncherTest, NamesARejectedAddressOnOneLineCutToTwoHundred) {
  const std::string two_hundred = "ftp://" + std::string(194, 'a');
  const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 units
  const std::string ellipsis = "\xE2\x80\xA6";
  const struct {
    const char* name;
    std::string earlier_output;  // what py wrote before failing
    std::string address;
    std::string details;  // "" for no details at all
  } cases[] = {
      {"exactly the limit", "earlier error", two_hundred,
       "earlier error\n" + Rejected(two_hundred)},
      {"one past the limit", "earlier error", two_hundred + "b",
       "earlier error\n" + Rejected(two_hundred + ellipsis)},
      {"a pair of surrogates counts once and is never split", "earlier error",
       "ftp://" + std::string(193, 'a') + emoji + "tail",
       "earlier error\n" +
           Rejected("ftp://" + std::string(193, 'a') + emoji + ellipsis)},
      {"no earlier output: the line alone", "", "ftp://h/",
       Rejected("ftp://h/")},
      {"earlier output ending in a line break: no blank line", "two\nlines\n",
       "ftp://h/", "two\nlines\n" + Rejected("ftp://h/")},
      {"an escape in the address stays on the line", "", "ftp://h/\x1B[2Jx",
       Rejected("ftp://h/\xEF\xBF\xBD[2Jx")},
      {"empty address: as without one", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Reset();
    Interpreters(Fails(c.earlier_output), Ready(c.address), Fails("unused"));
    EXPECT_EQ(Run(), 1);
    EXPECT_THAT(fake::CallsOf({"MessageBoxW"}),
                ElementsAre(Dialog(c.details.empty() ? std::string(kMessage)
                                                     : WithDetails(c.details))));
  }
}

TEST_F(RunLauncherTest, AnUnreadableModulePathGoesStraightToTheDialog) {
  fake::CurrentOptions().module_path_fails = true;
  // The name that adding ".old" to an empty path would give. It must survive the run.
  fake::AddFile(".old");
  EXPECT_EQ(Run(), 1);
  // With no path there is no folder to look in, so nothing is removed and no interpreter is tried.
  // QRV_LAUNCHER_EXE is not set either: the two variables are those for Python.
  EXPECT_THAT(fake::CallNames(),
              ElementsAre("SetEnvironmentVariableW", "SetEnvironmentVariableW",
                          "GetModuleFileNameW", "LoadLibraryExW",
                          "GetProcAddress", "SetProcessDpiAwarenessContext",
                          "MessageBoxW", "FreeLibrary"));
  EXPECT_THAT(fake::CallsOf({"MessageBoxW"}), ElementsAre(Dialog(kMessage)));
  EXPECT_TRUE(fake::Exists(".old"));
}

// The awareness has to be set before MessageBoxW to apply to its window. The function is looked up
// at run time because older systems lack it; there the dialog appears without it. user32.dll is
// let go of after the dialog in both cases.
TEST_F(RunLauncherTest, TheDialogIsDpiAwareWhereTheSystemCanBe) {
  const struct {
    const char* name;
    bool call_there;
    std::vector<std::string> calls;
  } cases[] = {
      {"with the call", true,
       {"LoadLibraryExW(\"user32.dll\", null, flags=0x800)",
        "GetProcAddress(user32.dll, SetProcessDpiAwarenessContext)",
        "SetProcessDpiAwarenessContext(-4)", Dialog(WithDetails("no python")),
        "FreeLibrary(user32.dll)"}},
      {"without it", false,
       {"LoadLibraryExW(\"user32.dll\", null, flags=0x800)",
        "GetProcAddress(user32.dll, SetProcessDpiAwarenessContext)",
        Dialog(WithDetails("no python")), "FreeLibrary(user32.dll)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Reset();
    fake::CurrentOptions().dpi_awareness_call = c.call_there;
    Interpreters(Fails("no python"), Missing(), Missing());
    EXPECT_EQ(Run(), 1);
    EXPECT_THAT(fake::CallsOf({"LoadLibraryExW", "GetProcAddress",
                               "SetProcessDpiAwarenessContext", "MessageBoxW",
                               "FreeLibrary"}),
                ::testing::ElementsAreArray(c.calls));
    EXPECT_THAT(fake::Problems(), IsEmpty());
  }
}

TEST_F(RunLauncherTest, ReadsALongModulePathWhole) {
  // The path has 3 + 6000 + 13 = 6016 characters: too long for the first buffer of 4096, within
  // the second of 8192. A full buffer means a cut path, so the launcher must ask again rather than
  // use it.
  const std::string folder = "C:\\" + std::string(6000, 'd');
  fake::CurrentOptions().module_path = folder + "\\launcher.exe";
  EXPECT_EQ(Run(), 1);
  EXPECT_THAT(fake::CallsOf({"GetModuleFileNameW"}),
              ElementsAre("GetModuleFileNameW(null, size=4096, buffer=zeroed)",
                          "GetModuleFileNameW(null, size=8192, buffer=zeroed)"));
  ASSERT_THAT(fake::Attempts(), SizeIs(3));
  EXPECT_EQ(fake::Attempts()[2].directory, folder);
}

TEST_F(RunLauncherTest, AModulePathTooLongForAnyBufferIsUnreadable) {
  // 40003 characters exceed each size tried. Doubling from 4096 gives 8192, 16384 and 32768, hence
  // four calls before the launcher gives up.
  fake::CurrentOptions().module_path = "C:\\" + std::string(40000, 'd');
  EXPECT_EQ(Run(), 1);
  EXPECT_THAT(fake::CallsOf({"GetModuleFileNameW"}), SizeIs(4));
  EXPECT_THAT(fake::Attempts(), IsEmpty());
  EXPECT_THAT(fake::CallsOf({"RemoveEntry"}), IsEmpty());
}

TEST_F(RunLauncherTest, WithoutADrainThreadTheWindowStillOpens) {
  // With no thread to take over the read end, the launcher keeps it. Closing it before the backend
  // ends would make the backend's later writes fail, so that comes after the wait.
  fake::CurrentOptions().create_thread_fails = true;
  Interpreters(Ready("http://127.0.0.1:1/"), Missing(), Missing());
  EXPECT_EQ(Run(), 0);
  EXPECT_THAT(fake::CallsOf({"ShellExecuteW"}), SizeIs(1));
  EXPECT_EQ(fake::ThreadsStarted(), 0u);
  // The read end is closed once the backend has ended.
  EXPECT_THAT(fake::CallsOf({"WaitForSingleObject", "CloseHandle"}),
              ElementsAre("CloseHandle(pipe1.write)",
                          "WaitForSingleObject(process1, INFINITE)",
                          "CloseHandle(process1)", "CloseHandle(thread1)",
                          "CloseHandle(pipe1.read)"));
}

}  // namespace
