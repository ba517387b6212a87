// The launcher reads its backend's output until the pipe ends; these pin
// down when a real anonymous pipe reports that end.
#include <gtest/gtest.h>

#include <windows.h>

namespace {

struct Pipe {
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  Pipe() { CreatePipe(&read_end, &write_end, nullptr, 0); }
  ~Pipe() {
    if (read_end) CloseHandle(read_end);
    if (write_end) CloseHandle(write_end);
  }
  void CloseWriteEnd() {
    CloseHandle(write_end);
    write_end = nullptr;
  }
};

// Bytes waiting in the pipe, or -1 once it has ended.
long Waiting(HANDLE read_end, DWORD* error) {
  DWORD available = 0;
  if (!PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr)) {
    *error = GetLastError();
    return -1;
  }
  return static_cast<long>(available);
}

TEST(PipeEndTest, WrittenBytesComeFirstThenTheReadFails) {
  Pipe pipe;
  ASSERT_NE(pipe.read_end, nullptr);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(pipe.write_end, "ab\n", 3, &written, nullptr));
  pipe.CloseWriteEnd();

  char buffer[8] = {};
  DWORD read = 0;
  ASSERT_TRUE(ReadFile(pipe.read_end, buffer, 2, &read, nullptr));
  EXPECT_EQ(std::string(buffer, read), "ab");
  ASSERT_TRUE(ReadFile(pipe.read_end, buffer, sizeof(buffer), &read, nullptr));
  EXPECT_EQ(std::string(buffer, read), "\n");

  read = 99;
  EXPECT_FALSE(ReadFile(pipe.read_end, buffer, sizeof(buffer), &read, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  EXPECT_EQ(read, 0u);
  // The end is lasting: a reader looping on it stops every time.
  EXPECT_FALSE(ReadFile(pipe.read_end, buffer, 1, &read, nullptr));
}

TEST(PipeEndTest, ASecondWriteEndKeepsThePipeOpen) {
  // What the launcher's child inherits is such a second write end: the pipe
  // ends only when both the launcher's copy and the child's are closed.
  Pipe pipe;
  ASSERT_NE(pipe.read_end, nullptr);
  HANDLE copy = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), pipe.write_end,
                              GetCurrentProcess(), &copy, 0, FALSE,
                              DUPLICATE_SAME_ACCESS));
  pipe.CloseWriteEnd();
  DWORD error = 0;
  EXPECT_EQ(Waiting(pipe.read_end, &error), 0) << "ended early: " << error;

  CloseHandle(copy);
  EXPECT_EQ(Waiting(pipe.read_end, &error), -1);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_BROKEN_PIPE));
  char byte = 0;
  DWORD read = 0;
  EXPECT_FALSE(ReadFile(pipe.read_end, &byte, 1, &read, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
}

TEST(PipeEndTest, AnEmptyPipeEndsAtOnce) {
  Pipe pipe;
  ASSERT_NE(pipe.read_end, nullptr);
  pipe.CloseWriteEnd();
  char byte = 0;
  DWORD read = 0;
  EXPECT_FALSE(ReadFile(pipe.read_end, &byte, 1, &read, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
}

}  // namespace
