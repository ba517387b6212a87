// Arbitrary backend output through the real TryStartBackend on the fake
// system. The first byte picks how the backend behaves around its output;
// the rest is the output. Any broken promise of the handshake aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "backend/backend_launch.h"
#include "tests/fake/fake_world.h"

namespace {

// Bits of the first byte.
constexpr uint8_t kZeroByteEnd = 1 << 0;    // end of stream as a 0-byte read
constexpr uint8_t kKeepsRunning = 1 << 1;   // runs on after its output
constexpr uint8_t kClosesOutput = 1 << 2;   // ... having let go of it
constexpr uint8_t kDrainAfterReady = 1 << 3;
constexpr uint8_t kEarlierAttempt = 1 << 4;  // record left by a failed try
constexpr uint8_t kLateOutput = 1 << 5;      // more output when waited on

// Spelled out here rather than taken from the launcher's header, so that a
// changed prefix there shows up as a violation.
const std::string kPrefix = "QRV_INSTALLER_READY ";

const char kEarlierOutput[] = "output of an earlier attempt";
const char kEarlierAddress[] = "address of an earlier attempt";

[[noreturn]] void Violation(const char* what, const std::string& output) {
  std::fprintf(stderr, "handshake violation: %s\noutput (%zu bytes):", what,
               output.size());
  for (unsigned char c : output) std::fprintf(stderr, " %02x", c);
  std::fprintf(stderr, "\n");
  for (const std::string& problem : fake::Problems()) {
    std::fprintf(stderr, "fake: %s\n", problem.c_str());
  }
  std::abort();
}

// What the handshake must make of `output`, worked out on the whole text
// at once rather than byte by byte as the launcher reads it.
struct Expected {
  bool ready = false;
  std::string address;   // when ready
  std::string captured;  // when not
};

Expected Expect(const std::string& output) {
  std::string text;
  for (char c : output) {
    if (c != '\r') text.push_back(c);
  }
  Expected expected;
  std::string joined;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find('\n', start);
    const bool finished = end != std::string::npos;
    const std::string line =
        text.substr(start, finished ? end - start : std::string::npos);
    if (finished && line.compare(0, kPrefix.size(), kPrefix) == 0) {
      expected.ready = true;
      expected.address = line.substr(kPrefix.size());
      return expected;
    }
    if (!line.empty()) {
      if (!joined.empty()) joined += '\n';
      joined += line;
    }
    if (!finished) break;
    start = end + 1;
  }
  expected.captured = joined;
  return expected;
}

bool IsZero(const PROCESS_INFORMATION& info) {
  return info.hProcess == nullptr && info.hThread == nullptr &&
         info.dwProcessId == 0 && info.dwThreadId == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  const std::string output(reinterpret_cast<const char*>(data + 1), size - 1);
  const Expected expected = Expect(output);

  fake::Reset();
  fake::Program program;
  program.output = output;
  program.end_with_zero_read = (flags & kZeroByteEnd) != 0;
  program.keeps_running = (flags & kKeepsRunning) != 0;
  // A backend that never becomes ready yet holds its output open would
  // block the launcher for good, as the handshake has no time limit; that
  // is by design, so it is not a case to explore.
  program.closes_output = (flags & kClosesOutput) != 0 || !expected.ready;
  if (flags & kLateOutput) program.output_at_end = "late line\r\n";
  fake::AddProgram("backend.exe", program);

  BackendLaunch launch;
  if (flags & kEarlierAttempt) {
    launch.ui_address = kEarlierAddress;
    launch.captured_output = kEarlierOutput;
  }
  const BackendLaunch before = launch;

  const bool ready = TryStartBackend(fake::Wide("backend.exe --serve"),
                                     fake::Wide("C:\\Setup"), &launch);
  if (ready != expected.ready) Violation("wrong result", output);

  if (ready) {
    if (launch.ui_address != expected.address) {
      Violation("wrong address", output);
    }
    if (launch.captured_output != before.captured_output) {
      Violation("a ready start changed the captured output", output);
    }
    if (launch.output_read_end == nullptr ||
        launch.process_info.hProcess == nullptr ||
        launch.process_info.hThread == nullptr) {
      Violation("a ready start gave no handles", output);
    }
    if (flags & kDrainAfterReady) {
      // As the launcher does: the drain takes the rest while it waits.
      WaitForSingleObject(launch.process_info.hProcess, INFINITE);
      DrainBackendOutput(launch.output_read_end);
    } else {
      CloseHandle(launch.output_read_end);
    }
    CloseHandle(launch.process_info.hProcess);
    CloseHandle(launch.process_info.hThread);
  } else {
    const std::string& captured = launch.captured_output;
    if (captured != expected.captured) {
      Violation("captured output differs from the expectation", output);
    }
    if (captured.find('\r') != std::string::npos) {
      Violation("CR in the captured output", output);
    }
    if (captured.find("\n\n") != std::string::npos) {
      Violation("empty line in the captured output", output);
    }
    if (!captured.empty() &&
        (captured.front() == '\n' || captured.back() == '\n')) {
      Violation("captured output begins or ends with LF", output);
    }
    if (launch.ui_address != before.ui_address) {
      Violation("a failed start changed the address", output);
    }
    if (!IsZero(launch.process_info) || launch.output_read_end != nullptr) {
      Violation("a failed start left handles in the record", output);
    }
    if (fake::IsRunning(0)) {
      Violation("a failed start left the backend running", output);
    }
  }

  fake::EndRun();
  if (!fake::Problems().empty()) Violation("handle misuse or leak", output);
  return 0;
}
