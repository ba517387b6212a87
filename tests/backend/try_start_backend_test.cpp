#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/backend_launch.h"
#include "tests/fake/fake_test.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const WideString kCommand = WIDE("py -3 -u \"C:\\Setup\\backend.py\"");
const WideString kDirectory = WIDE("C:\\Setup");

class TryStartBackendTest : public FakeTest {
 protected:
  // A record as an earlier attempt may have left it.
  BackendLaunch Earlier() {
    BackendLaunch launch;
    launch.ui_address = "earlier address";
    launch.captured_output = "earlier output";
    return launch;
  }

  void CloseReady(BackendLaunch* launch) {
    CloseHandle(launch->output_read_end);
    CloseHandle(launch->process_info.hProcess);
    CloseHandle(launch->process_info.hThread);
  }

  void RunProgram(const std::string& output) {
    fake::Program program;
    program.output = output;
    fake::AddProgram("py", program);
  }
};

TEST_F(TryStartBackendTest, ReadsLinesUntilTheReadyLine) {
  const struct {
    const char* name;
    std::string output;
    bool ready;
    std::string address;   // when ready
    std::string captured;  // when not ready
  } cases[] = {
      {"address then CR LF", "QRV_INSTALLER_READY http://127.0.0.1:5/\r\n",
       true, "http://127.0.0.1:5/", ""},
      {"prefix alone", "QRV_INSTALLER_READY \n", true, "", ""},
      {"after other lines", "one\ntwo\nQRV_INSTALLER_READY x\n", true, "x", ""},
      {"trailing spaces kept", "QRV_INSTALLER_READY x  \n", true, "x  ", ""},
      {"CR anywhere dropped", "QRV_INST\rALLER_READY a\rb\n", true, "ab", ""},
      {"bytes of any value in the address",
       std::string("QRV_INSTALLER_READY \0\x80\xFF\n", 24), true,
       std::string("\0\x80\xFF", 3), ""},
      {"no space after the word", "QRV_INSTALLER_READY\n", false, "",
       "QRV_INSTALLER_READY"},
      {"no space, as long as a ready line",
       "QRV_INSTALLER_READYhttp://127.0.0.1:5/\n", false, "",
       "QRV_INSTALLER_READYhttp://127.0.0.1:5/"},
      {"another character for the space", "QRV_INSTALLER_READY\tx\n", false,
       "", "QRV_INSTALLER_READY\tx"},
      {"lower case", "qrv_installer_ready x\n", false, "",
       "qrv_installer_ready x"},
      {"leading blank", " QRV_INSTALLER_READY x\n", false, "",
       " QRV_INSTALLER_READY x"},
      {"ready line without LF", "err\nQRV_INSTALLER_READY x", false, "",
       "err\nQRV_INSTALLER_READY x"},
      {"CR inside a line", "ab\rcd\n", false, "", "abcd"},
      {"empty lines add nothing", "a\r\n\r\nb\n", false, "", "a\nb"},
      {"last line without LF", "a\nb", false, "", "a\nb"},
      {"NUL and high bytes kept", std::string("a\0b\xFF\n", 5), false, "",
       std::string("a\0b\xFF", 4)},
      {"nothing written", "", false, "", ""},
      {"only line breaks", "\n\r\n\n", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Reset();
    RunProgram(c.output);
    BackendLaunch launch = Earlier();
    ASSERT_EQ(TryStartBackend(kCommand, kDirectory, &launch), c.ready);
    if (c.ready) {
      EXPECT_EQ(launch.ui_address, c.address);
      EXPECT_EQ(launch.captured_output, "earlier output");
      CloseReady(&launch);
    } else {
      EXPECT_EQ(launch.captured_output, c.captured);
      EXPECT_EQ(launch.ui_address, "earlier address");
    }
    fake::EndRun();
    EXPECT_THAT(fake::Problems(), IsEmpty());
  }
}

TEST_F(TryStartBackendTest, AFailedAttemptStopsItsProcessAndClosesAll) {
  fake::Program program;
  program.output = "Traceback\nSyntaxError\n";
  program.keeps_running = true;
  program.closes_output = true;  // closed its output but lives on
  fake::AddProgram("py", program);
  BackendLaunch launch = Earlier();
  EXPECT_FALSE(TryStartBackend(kCommand, kDirectory, &launch));
  EXPECT_EQ(launch.captured_output, "Traceback\nSyntaxError");
  EXPECT_EQ(launch.ui_address, "earlier address");
  EXPECT_EQ(launch.output_read_end, nullptr);
  EXPECT_EQ(launch.process_info.hProcess, nullptr);
  EXPECT_EQ(launch.process_info.hThread, nullptr);
  EXPECT_EQ(launch.process_info.dwProcessId, 0u);
  EXPECT_EQ(launch.process_info.dwThreadId, 0u);
  EXPECT_FALSE(fake::IsRunning(0));
  EXPECT_THAT(
      fake::Calls(),
      ElementsAre(
          "CreatePipe({length=ok, descriptor=null, inherit=TRUE}, size=0) -> "
          "pipe1",
          "SetHandleInformation(pipe1.read, mask=0x1, flags=0x0)",
          "CreateProcessW(null, \"py -3 -u \"C:\\Setup\\backend.py\"\", null, "
          "null, inherit=TRUE, flags=0x8000000, environment=null, "
          "directory=\"C:\\Setup\", {cb=ok, flags=0x101, show=0, in=null, "
          "out=pipe1.write, err=pipe1.write}, info=zeroed)",
          "CloseHandle(pipe1.write)", "ReadFile(pipe1.read, 1) x23",
          "CloseHandle(pipe1.read)", "TerminateProcess(process1, 0)",
          "CloseHandle(process1)", "CloseHandle(thread1)"));
  fake::EndRun();
}

TEST_F(TryStartBackendTest, ReadyLeavesTheRestOfTheOutputInThePipe) {
  RunProgram("log\nQRV_INSTALLER_READY http://h/\nafter\n");
  BackendLaunch launch = Earlier();
  ASSERT_TRUE(TryStartBackend(kCommand, kDirectory, &launch));
  EXPECT_THAT(fake::CallsOf({"ReadFile"}),
              ElementsAre("ReadFile(pipe1.read, 1) x34"));
  EXPECT_EQ(launch.process_info.dwProcessId, 4001u);
  EXPECT_THAT(fake::OpenHandles(),
              ElementsAre("pipe1.read", "process1", "thread1"));
  char rest[64];
  DWORD read = 0;
  ASSERT_TRUE(ReadFile(launch.output_read_end, rest, sizeof(rest), &read,
                       nullptr));
  EXPECT_EQ(std::string(rest, read), "after\n");
  CloseReady(&launch);
  fake::EndRun();
}

TEST_F(TryStartBackendTest, FailureTableLeavesTheRecordAsStated) {
  BackendLaunch launch = Earlier();
  launch.process_info.dwProcessId = 77;

  fake::CurrentOptions().create_pipe_fails = true;
  EXPECT_FALSE(TryStartBackend(kCommand, kDirectory, &launch));
  EXPECT_EQ(launch.process_info.dwProcessId, 77u) << "pipe failure touches nothing";
  EXPECT_THAT(fake::CallNames(), ElementsAre("CreatePipe"));

  fake::Reset();  // nothing at "py": the program does not exist
  EXPECT_FALSE(TryStartBackend(kCommand, kDirectory, &launch));
  EXPECT_EQ(launch.process_info.dwProcessId, 0u);
  EXPECT_EQ(launch.captured_output, "earlier output");
  EXPECT_EQ(launch.ui_address, "earlier address");
  EXPECT_THAT(fake::CallsOf({"CloseHandle"}),
              ElementsAre("CloseHandle(pipe1.read)", "CloseHandle(pipe1.write)"));
  fake::EndRun();
}

TEST_F(TryStartBackendTest, ZeroByteReadEndsTheStreamLikeAFailedRead) {
  fake::Program program;
  program.output = "partial";
  program.end_with_zero_read = true;
  fake::AddProgram("py", program);
  BackendLaunch launch;
  EXPECT_FALSE(TryStartBackend(kCommand, kDirectory, &launch));
  EXPECT_EQ(launch.captured_output, "partial");
  fake::EndRun();
}

TEST_F(TryStartBackendTest, HandlesATenMebibyteLine) {
  RunProgram(std::string(10 << 20, 'x') + "\nQRV_INSTALLER_READY");
  BackendLaunch launch;
  EXPECT_FALSE(TryStartBackend(kCommand, kDirectory, &launch));
  EXPECT_EQ(launch.captured_output.size(), (10u << 20) + 20);
  fake::EndRun();
}

TEST_F(TryStartBackendTest, LeavesTheCallersCommandLineAlone) {
  RunProgram("");
  const WideString command = kCommand;
  BackendLaunch launch;
  TryStartBackend(command, kDirectory, &launch);
  EXPECT_TRUE(command == kCommand);
  fake::EndRun();
}

TEST_F(TryStartBackendTest, DrainReadsInPiecesUntilTheEndAndCloses) {
  fake::Program program;
  program.output = "QRV_INSTALLER_READY http://h/\n" + std::string(1000, 'a');
  program.keeps_running = true;
  program.output_at_end = std::string(1 << 20, 'b');
  fake::AddProgram("py", program);
  BackendLaunch launch;
  ASSERT_TRUE(TryStartBackend(kCommand, kDirectory, &launch));
  WaitForSingleObject(launch.process_info.hProcess, INFINITE);
  EXPECT_EQ(DrainBackendOutput(launch.output_read_end), 0u);
  // 1000 + 1 MiB bytes in 512-byte pieces, then the read that ends it.
  EXPECT_THAT(fake::CallsOf({"ReadFile"}),
              ElementsAre("ReadFile(pipe1.read, 1) x30",
                          "ReadFile(pipe1.read, 512) x2051"));
  EXPECT_THAT(fake::OpenHandles(), ElementsAre("process1", "thread1"));
  CloseHandle(launch.process_info.hProcess);
  CloseHandle(launch.process_info.hThread);
  fake::EndRun();
}

}  // namespace
