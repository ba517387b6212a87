// A scripted model of the system calls the launcher makes, linked into the
// native tests in place of the real system. Every call is logged with its
// arguments in a readable form, and every handle is tracked: one used after
// close, closed twice or unknown is a problem, and so is one still open when
// a test calls EndRun.
#ifndef QRV_TESTS_FAKE_FAKE_WORLD_H
#define QRV_TESTS_FAKE_FAKE_WORLD_H

#include <string>
#include <vector>

#include "platform/wide_text.h"
#include "platform/win32.h"

namespace fake {

// UTF-8 <-> UTF-16, for writing test data and reading the log.
WideString Wide(const std::string& utf8);
std::string Utf8(const WideString& wide);

// What a program does when a command line starting with its key is run.
struct Program {
  bool starts = true;
  DWORD create_error = ERROR_FILE_NOT_FOUND;
  std::string output;         // written at once
  bool keeps_running = false;  // runs until waited on or terminated
  bool closes_output = false;  // lets go of its output at once all the same
  std::string output_at_end;  // written when a wait ends it
  bool end_with_zero_read = false;  // end of stream as a 0-byte success
};

// The links: a Windows link or junction shows its reparse mark and opens
// as itself when asked to. A link of the host system, as Wine shows one,
// looks like its target: one to a file as a plain file, one to a folder as
// a folder with the reparse mark; opening either reaches the target, and a
// dangling one is not there at all.
enum class EntryKind {
  kFile,
  kDirectory,
  kLinkToFile,
  kLinkToDirectory,
  kHostLinkToFile,
  kHostLinkToDirectory,
};

struct Options {
  std::string module_path = "C:\\Setup\\launcher.exe";
  bool module_path_fails = false;
  std::string temp_path = "C:\\Temp\\";
  bool temp_path_fails = false;
  DWORD process_id = 912;
  bool create_pipe_fails = false;
  bool create_thread_fails = false;
  bool wait_fails = false;  // for a process; a thread waited for still runs
  // What CoInitializeEx answers: S_FALSE when COM was already on,
  // RPC_E_CHANGED_MODE when the thread holds another model.
  HRESULT com_init_result = S_OK;
  // Whether SetFileInformationByHandle takes FileDispositionInfoEx, as
  // Windows 10 1809 and later do; Wine 8 refuses it.
  bool disposition_ex = false;
  // As Wine: GetFinalPathNameByHandleW gives no path past MAX_PATH
  // (ERROR_MORE_DATA, whatever the buffer), FileNameInfo does.
  bool final_path_stops_at_max_path = false;
  // Whether a wait for a process first runs the threads not run yet, as
  // they would while the launcher waits; otherwise a thread runs when
  // waited for itself, or at RunThreads.
  bool threads_run_while_waiting = false;
  // Whether user32 has SetProcessDpiAwarenessContext (Windows 10 1703 on).
  bool dpi_awareness_call = true;
};

// Starts a fresh world: no files, no environment, no handles, empty log.
void Reset(const Options& options = Options());
Options& CurrentOptions();

void SetEnvironment(const std::string& name, const std::string& value);
void UnsetEnvironment(const std::string& name);
// The value as the launcher's environment now holds it; "<unset>" if none.
std::string Environment(const std::string& name);

void AddProgram(const std::string& command_prefix, const Program& program);

void AddFile(const std::string& path, bool read_only = false);
void AddDirectory(const std::string& path);
void AddLink(const std::string& path, const std::string& target,
             EntryKind kind = EntryKind::kLinkToFile);
// Names directly in the folder at `path` then differ by case, as in a
// Windows folder with per-directory case sensitivity: `X` and `x` are two
// entries. Searches still match names with case ignored, as Windows does
// unless asked otherwise. Call before adding the folder's entries.
void MakeCaseSensitive(const std::string& path);
// Another name of the file at `existing`: the two share the file's
// read-only mark and count each other among its links.
void AddHardLink(const std::string& path, const std::string& existing);
// The file's read-only mark and its number of links; false when no such file.
bool FileState(const std::string& path, bool* read_only, DWORD* links);
// Makes queries of `path` fail with `error`.
void SetQueryError(const std::string& path, DWORD error);
// An entry that cannot be removed, as one held open by another process.
void HoldOpen(const std::string& path);
// The same until the launcher has slept `slept_ms` in all (Sleep is the
// fake's clock), as a browser that lets go of its profile while it ends.
void HoldOpenUntil(const std::string& path, DWORD slept_ms);
// Milliseconds the launcher has slept so far.
DWORD SleptMs();
bool Exists(const std::string& path);  // the entry itself, links unfollowed

// The log, one line a call; a call repeated back to back is one line with
// " x<count>" after it.
std::vector<std::string> Calls();
// Forgets the calls so far, as after a test's own set-up.
void ClearLog();
// The log lines whose call name is one of `names`.
std::vector<std::string> CallsOf(const std::vector<std::string>& names);
// The names of the calls, in order.
std::vector<std::string> CallNames();

// How OpenProcess and GetExitCodeProcess see a process id. An id the test
// does not name has no process (ERROR_INVALID_PARAMETER), except the
// launcher's own and those of the processes it created, which run.
enum class ProcessState {
  kRunning,
  kEnded,    // opens, and GetExitCodeProcess gives `exit_code`
  kRefused,  // OpenProcess fails with ERROR_ACCESS_DENIED
};
void SetProcessState(DWORD process_id, ProcessState state, DWORD exit_code = 0);

// Runs the thread routines started with CreateThread, in order.
void RunThreads();
size_t ThreadsStarted();
LPTHREAD_START_ROUTINE ThreadRoutine(size_t index);

// Every CreateProcessW call: its command line and current directory.
struct Attempt {
  std::string command_line;
  std::string directory;  // "null" when none was given
};
std::vector<Attempt> Attempts();

// The command lines of every process created, in order.
std::vector<std::string> Started();
// Whether the n-th created process is still running.
bool IsRunning(size_t index);

// Labels of the handles still open ("pipe1.read", "process2", ...).
std::vector<std::string> OpenHandles();
// Marks the end of a run: every handle still open becomes a problem, and so
// does COM left initialised.
void EndRun();
// Misuse seen so far: double close, use after close, leaks, reads that
// would block forever, CoUninitialize without a successful CoInitializeEx.
std::vector<std::string> Problems();

}  // namespace fake

#endif  // QRV_TESTS_FAKE_FAKE_WORLD_H
