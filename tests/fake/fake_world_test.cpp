// The fake must catch the handle faults the launcher's tests rely on it to
// catch; a fake that let them through would make those tests worthless.
#include "tests/fake/fake_world.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The fake is one global world, so Reset gives each test a fresh one. It also starts the label
// counts again, which is why the tests can expect names such as pipe1 and find1.
class FakeWorld : public ::testing::Test {
 protected:
  void SetUp() override { fake::Reset(); }
};

TEST_F(FakeWorld, ReportsHandleFaults) {
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 0));
  CloseHandle(write_end);
  // The first close is proper; this second one is the fault. The closed handle keeps its label, so
  // the report can still say pipe1.write.
  CloseHandle(write_end);
  char byte;
  DWORD read = 0;
  ReadFile(write_end, &byte, 1, &read, nullptr);
  // A value the fake did not hand out has no label, so the report shows the number itself.
  CloseHandle(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7777)));
  // read_end is left open on purpose: the leak is reported by EndRun, so it comes last in the
  // list.
  fake::EndRun();
  EXPECT_THAT(fake::Problems(),
              ElementsAre("CloseHandle on closed handle pipe1.write",
                          "ReadFile on closed handle pipe1.write",
                          "CloseHandle on unknown handle 0x7777",
                          "handle still open at the end of the run: pipe1.read"));
}

TEST_F(FakeWorld, ReportsAReadThatWouldBlockForever) {
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 0));
  char byte;
  DWORD read = 0;
  // The pipe is empty and the test still holds its write end, so a real ReadFile would wait for
  // good. The fake fails the call and records a problem instead, which lets the test finish.
  EXPECT_FALSE(ReadFile(read_end, &byte, 1, &read, nullptr));
  EXPECT_THAT(fake::Problems(), ElementsAre(HasSubstr("would block forever")));
  CloseHandle(read_end);
  CloseHandle(write_end);
}

TEST_F(FakeWorld, ACleanRunHasNoProblems) {
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 0));
  CloseHandle(read_end);
  CloseHandle(write_end);
  fake::EndRun();
  EXPECT_THAT(fake::Problems(), IsEmpty());
  EXPECT_THAT(fake::OpenHandles(), IsEmpty());
}

TEST_F(FakeWorld, ChildHoldsTheWriteEndUntilItEnds) {
  fake::Program program;
  program.output = "hi";
  program.keeps_running = true;
  program.output_at_end = "!";
  fake::AddProgram("child", program);
  SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, &inherit, 0));
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = startup.hStdError = write_end;
  WCHAR command[] = WIDE("child");
  PROCESS_INFORMATION info = {};
  ASSERT_TRUE(CreateProcessW(nullptr, command, nullptr, nullptr, TRUE, 0,
                             nullptr, nullptr, &startup, &info));
  // From here the child holds the last write end. With this one still open, the final read would
  // count as one that blocks rather than give ERROR_BROKEN_PIPE.
  CloseHandle(write_end);
  char text[8] = {};
  DWORD read = 0;
  ASSERT_TRUE(ReadFile(read_end, text, sizeof(text), &read, nullptr));
  EXPECT_EQ(std::string(text, read), "hi");
  EXPECT_TRUE(fake::IsRunning(0));
  // Waiting is what ends a program with keeps_running: it writes output_at_end, here "!", and lets
  // go of the pipe.
  WaitForSingleObject(info.hProcess, INFINITE);
  EXPECT_FALSE(fake::IsRunning(0));
  ASSERT_TRUE(ReadFile(read_end, text, sizeof(text), &read, nullptr));
  EXPECT_EQ(std::string(text, read), "!");
  EXPECT_FALSE(ReadFile(read_end, text, sizeof(text), &read, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
  for (HANDLE handle : {read_end, info.hProcess, info.hThread}) {
    CloseHandle(handle);
  }
  fake::EndRun();
  EXPECT_THAT(fake::Problems(), IsEmpty());
}

TEST_F(FakeWorld, ReportsSearchAndOpenedProcessFaults) {
  fake::AddDirectory("C:\\Temp\\a");
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileExW(WIDE("C:\\Temp\\*"), FindExInfoBasic,
                                   &found, FindExSearchNameMatch, nullptr, 0);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  EXPECT_EQ(fake::Utf8(found.cFileName), ".");
  // The wrong closing call leaves the handle open, so this search and the process below each show
  // up twice: once for the call, once as a leak.
  CloseHandle(search);
  HANDLE own = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, 912);
  ASSERT_NE(own, nullptr);
  FindClose(own);
  EXPECT_EQ(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, 100), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  fake::EndRun();
  EXPECT_THAT(fake::Problems(),
              ElementsAre("CloseHandle on the search find1",
                          "FindClose on opened912",
                          "handle still open at the end of the run: find1",
                          "handle still open at the end of the run: opened912"));
}

}  // namespace
