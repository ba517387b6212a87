// kernel32 as the launcher calls it, over the fake world: environment,
// processes, pipes, handles, files, searches.
#include "tests/fake/fake_world_state.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include "platform/file_ops.h"
#include "platform/paths.h"

using fake::Hex;
using fake::Label;
using fake::Log;
using fake::Quote;
using fake::TheWorld;

// ---- kernel32 ----

DWORD GetLastError() { return TheWorld().last_error; }

// A null value removes the variable, while an empty one is stored as empty;
// GetEnvironmentVariableW reports the two differently.
BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value) {
  Log("SetEnvironmentVariableW(" + fake::Utf8(name) + ", " + Quote(value) + ")");
  if (value == nullptr) {
    TheWorld().environment.erase(fake::Utf8(name));
  } else {
    TheWorld().environment[fake::Utf8(name)] = fake::Utf8(value);
  }
  return TRUE;
}

DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) {
  Log("GetEnvironmentVariableW(" + fake::Utf8(name) + ", size=" +
      std::to_string(size) + ", buffer=" + fake::ZeroState(buffer, size) + ")");
  auto& environment = TheWorld().environment;
  auto found = environment.find(fake::Utf8(name));
  if (found == environment.end()) {
    TheWorld().last_error = 203;  // ERROR_ENVVAR_NOT_FOUND
    return 0;
  }
  const WideString value = fake::Wide(found->second);
  // An empty value and a missing variable both return 0, so the caller has to look at last_error:
  // 0 here, 203 above.
  if (value.empty()) {
    if (size > 0) buffer[0] = 0;
    TheWorld().last_error = 0;
    return 0;
  }
  return fake::CopyOut(value, buffer, size);
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size) {
  Log(std::string("GetModuleFileNameW(") + (module ? "module" : "null") +
      ", size=" + std::to_string(size) +
      ", buffer=" + fake::ZeroState(buffer, size) + ")");
  const fake::Options& options = TheWorld().options;
  if (options.module_path_fails) {
    TheWorld().last_error = ERROR_NOT_ENOUGH_MEMORY;
    return 0;
  }
  const WideString path = fake::Wide(options.module_path);
  // A path that does not fit comes back cut, terminated, with the size.
  if (path.size() + 1 > size) {
    // Leaves before size - 1 can wrap round, and before anything is written to the buffer.
    if (size == 0) return 0;
    // With size 5 and a path of ten units, four are copied, buffer[4] becomes zero and 5 is
    // returned. A path that fits returns at most size - 1, so a result equal to size means it was
    // cut.
    std::copy(path.begin(), path.begin() + (size - 1), buffer);
    buffer[size - 1] = 0;
    TheWorld().last_error = ERROR_INSUFFICIENT_BUFFER;
    return size;
  }
  std::copy(path.begin(), path.end(), buffer);
  buffer[path.size()] = 0;
  TheWorld().last_error = 0;
  return static_cast<DWORD>(path.size());
}

DWORD GetTempPathW(DWORD size, LPWSTR buffer) {
  Log("GetTempPathW(size=" + std::to_string(size) +
      ", buffer=" + fake::ZeroState(buffer, size) + ")");
  if (TheWorld().options.temp_path_fails) return 0;
  return fake::CopyOut(fake::Wide(TheWorld().options.temp_path), buffer, size);
}

DWORD GetCurrentProcessId() {
  Log("GetCurrentProcessId()");
  return TheWorld().options.process_id;
}

BOOL CreatePipe(HANDLE* read_end, HANDLE* write_end,
                LPSECURITY_ATTRIBUTES attributes, DWORD size) {
  fake::World& world = TheWorld();
  // The number is taken before the failure check, so a failed call uses one up as well and the
  // next pipe's label skips it.
  const std::string number = std::to_string(++world.pipes);
  std::string sa = "null";
  if (attributes) {
    sa = std::string("{length=") +
         (attributes->nLength == sizeof(SECURITY_ATTRIBUTES) ? "ok" : "bad") +
         ", descriptor=" + (attributes->lpSecurityDescriptor ? "set" : "null") +
         ", inherit=" + (attributes->bInheritHandle ? "TRUE" : "FALSE") + "}";
  }
  Log("CreatePipe(" + sa + ", size=" + std::to_string(size) + ") -> pipe" +
      number);
  if (world.options.create_pipe_fails) {
    world.last_error = ERROR_NOT_ENOUGH_MEMORY;
    return FALSE;
  }
  auto pipe = std::make_shared<fake::Pipe>();
  // Counts the open write ends: one for the caller's handle here, one more when CreateProcessW
  // gives the pipe to a child. CloseHandle takes the caller's away again. ReadFile reports the end
  // of the data only once the count is 0.
  pipe->writers = 1;
  const bool inheritable = attributes && attributes->bInheritHandle;
  *read_end = fake::NewHandle(fake::HandleKind::kPipeRead,
                              "pipe" + number + ".read");
  *write_end = fake::NewHandle(fake::HandleKind::kPipeWrite,
                               "pipe" + number + ".write");
  // Both handles share the one pipe object and the same inheritance, as one attributes argument
  // covers both ends. A caller who wants only one end inherited clears the other through
  // SetHandleInformation.
  for (HANDLE handle : {*read_end, *write_end}) {
    fake::Handle& entry = world.handles[reinterpret_cast<uintptr_t>(handle)];
    entry.pipe = pipe;
    entry.inheritable = inheritable;
  }
  return TRUE;
}

BOOL SetHandleInformation(HANDLE handle, DWORD mask, DWORD flags) {
  Log("SetHandleInformation(" + Label(handle) + ", mask=" + Hex(mask) +
      ", flags=" + Hex(flags) + ")");
  fake::Handle* entry = fake::Use(handle, "SetHandleInformation");
  if (!entry) return FALSE;
  // Only what the mask names is changed; a flag passed without its mask bit has no effect.
  if (mask & HANDLE_FLAG_INHERIT) {
    entry->inheritable = (flags & HANDLE_FLAG_INHERIT) != 0;
  }
  return TRUE;
}

BOOL CreateProcessW(LPCWSTR application_name, LPWSTR command_line,
                    LPSECURITY_ATTRIBUTES process_attributes,
                    LPSECURITY_ATTRIBUTES thread_attributes,
                    BOOL inherit_handles, DWORD flags, LPVOID environment,
                    LPCWSTR current_directory, LPSTARTUPINFOW startup,
                    LPPROCESS_INFORMATION process_info) {
  fake::World& world = TheWorld();
  const std::string command = fake::Utf8(command_line);
  std::string si = "null";
  if (startup) {
    // The members that are logged one by one are cleared in a copy. Whatever still differs from an
    // all-zero structure must be some other member, and the log line then says so.
    STARTUPINFOW rest = *startup;
    rest.cb = 0;
    rest.dwFlags = 0;
    rest.wShowWindow = 0;
    rest.hStdInput = rest.hStdOutput = rest.hStdError = nullptr;
    const STARTUPINFOW zero = {};
    const bool others_zero = std::memcmp(&rest, &zero, sizeof(rest)) == 0;
    si = std::string("{cb=") + (startup->cb == sizeof(STARTUPINFOW) ? "ok" : "bad") +
         ", flags=" + Hex(startup->dwFlags) +
         ", show=" + std::to_string(startup->wShowWindow) +
         ", in=" + Label(startup->hStdInput) +
         ", out=" + Label(startup->hStdOutput) +
         ", err=" + Label(startup->hStdError) +
         (others_zero ? "" : ", other members set") + "}";
  }
  const PROCESS_INFORMATION zero_info = {};
  const bool info_zero =
      process_info &&
      std::memcmp(process_info, &zero_info, sizeof(zero_info)) == 0;
  Log("CreateProcessW(" + Quote(application_name) + ", " + Quote(command) +
      ", " + (process_attributes ? "attributes" : "null") + ", " +
      (thread_attributes ? "attributes" : "null") + ", inherit=" +
      (inherit_handles ? "TRUE" : "FALSE") + ", flags=" + Hex(flags) +
      ", environment=" + (environment ? "set" : "null") + ", directory=" +
      Quote(current_directory) + ", " + si +
      ", info=" + (info_zero ? "zeroed" : "dirty") + ")");

  // Recorded before a program is chosen, so attempts that fail to start are listed too.
  world.attempts.push_back(
      {command, current_directory ? fake::Utf8(current_directory) : "null"});
  const fake::Program* program = nullptr;
  size_t best = 0;
  // The longest key that begins the command line wins: with "tool" and "tool --check" registered,
  // "tool --check x" takes the second. The >= matters for a zero-length key, which matches as a
  // fallback; with > it would lose to the starting best of 0.
  for (const auto& candidate : world.programs) {
    if (command.compare(0, candidate.first.size(), candidate.first) == 0 &&
        candidate.first.size() >= best) {
      program = &candidate.second;
      best = candidate.first.size();
    }
  }
  // A command that matches no program fails as a missing file, while a program set not to start
  // gives its own error. Neither adds a process or a handle.
  if (program == nullptr || !program->starts) {
    world.last_error = program ? program->create_error : ERROR_FILE_NOT_FOUND;
    return FALSE;
  }

  fake::Process process;
  process.command_line = command;
  process.program = *program;
  // The child holds every inheritable handle; its stdout is what it writes.
  if (inherit_handles && startup &&
      (startup->dwFlags & STARTF_USESTDHANDLES) && startup->hStdOutput) {
    fake::Handle* out = fake::Use(startup->hStdOutput, "CreateProcessW stdout");
    if (out && out->kind == fake::HandleKind::kPipeWrite && out->inheritable) {
      process.output = out->pipe;
    }
  }
  // A child holding the read end is reported as a problem, but the process still starts, so the
  // rest of the test runs on.
  for (const auto& handle : world.handles) {
    if (handle.second.open && handle.second.inheritable &&
        handle.second.kind == fake::HandleKind::kPipeRead && inherit_handles) {
      fake::Problem("child inherited the read end " + handle.second.label);
    }
  }
  const std::string number = std::to_string(world.processes.size() + 1);
  if (process.output) {
    // The child's own copy of the write end raises the count from 1 to 2. If the parent then
    // closes its handle, 1 is left and the pipe has not ended yet. The program's output goes into
    // the buffer at once, ready for the first read.
    ++process.output->writers;
    process.output->buffer += program->output;
    process.output->end_with_zero_read = program->end_with_zero_read;
  }
  world.processes.push_back(process);
  // From here on the stored element is changed, not the local copy, which nobody reads again.
  fake::Process& started = world.processes.back();
  if (!program->keeps_running) {
    fake::EndProcess(&started);
  } else if (program->closes_output && started.output) {
    // The child gives up its write end while it goes on running, so a reader can reach the end of
    // the data before the process ends. With output cleared, a later wait adds no output_at_end
    // either.
    --started.output->writers;
    started.output = nullptr;
  }

  process_info->hProcess =
      fake::NewHandle(fake::HandleKind::kProcess, "process" + number);
  process_info->hThread =
      fake::NewHandle(fake::HandleKind::kThread, "thread" + number);
  // The handle keeps a zero-based index while the label counts from 1: "process1" is processes[0].
  // TerminateProcess, WaitForSingleObject and GetExitCodeProcess all find the process through this
  // index.
  world.handles[reinterpret_cast<uintptr_t>(process_info->hProcess)].process =
      world.processes.size() - 1;
  // The first process gets id 4001. OpenProcess and GetExitCodeProcess subtract 4001 to get back
  // to the index, so the three must change together.
  process_info->dwProcessId = 4000 + static_cast<DWORD>(world.processes.size());
  process_info->dwThreadId = 5000 + static_cast<DWORD>(world.processes.size());
  return TRUE;
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD size, LPDWORD read,
              LPOVERLAPPED overlapped) {
  // Byte-at-a-time reads of long output: count a repeat without building
  // its log line again.
  fake::World& world = TheWorld();
  // Reads are merged only for the same handle and size, and only while the newest log line is
  // itself a read. Another logged call in between starts a new line, which keeps the order of
  // calls visible.
  if (world.last_read_handle == file && world.last_read_size == size &&
      !overlapped && !world.log.empty() && world.log.back().is_read) {
    ++world.log.back().count;
  } else {
    Log("ReadFile(" + Label(file) + ", " + std::to_string(size) +
        (overlapped ? ", overlapped)" : ")"));
    world.log.back().is_read = !overlapped;
    world.last_read_handle = file;
    world.last_read_size = size;
  }
  *read = 0;
  fake::Handle* entry = fake::Use(file, "ReadFile");
  if (!entry) return FALSE;
  if (entry->kind != fake::HandleKind::kPipeRead) {
    fake::Problem("ReadFile on " + entry->label);
    return FALSE;
  }
  fake::Pipe& pipe = *entry->pipe;
  // With all data taken there are three outcomes. An open write end is reported as a problem,
  // since a real read would hang there. Otherwise the program's setting picks between success with
  // zero bytes and a failure with ERROR_BROKEN_PIPE, and a reader has to accept both as the end.
  if (pipe.taken == pipe.buffer.size()) {
    if (pipe.writers > 0) {
      fake::Problem("ReadFile on " + entry->label +
                    " would block forever: a write end is still open");
      return FALSE;
    }
    if (pipe.end_with_zero_read) return TRUE;
    TheWorld().last_error = ERROR_BROKEN_PIPE;
    return FALSE;
  }
  // Hands over no more than is left: with 10 bytes buffered, 8 taken and a size of 4, the read
  // returns 2 and the next one meets the end.
  const size_t count = std::min<size_t>(size, pipe.buffer.size() - pipe.taken);
  std::memcpy(buffer, pipe.buffer.data() + pipe.taken, count);
  pipe.taken += count;
  *read = static_cast<DWORD>(count);
  return TRUE;
}

// Ends the process at once. The exit code appears in the log but is not kept, so
// GetExitCodeProcess gives 0 for this process afterwards.
BOOL TerminateProcess(HANDLE process, UINT exit_code) {
  Log("TerminateProcess(" + Label(process) + ", " + std::to_string(exit_code) +
      ")");
  fake::Handle* entry = fake::Use(process, "TerminateProcess");
  if (!entry || entry->kind != fake::HandleKind::kProcess) return FALSE;
  fake::EndProcess(&TheWorld().processes[entry->process]);
  return TRUE;
}

// No time passes: the timeout is logged and otherwise ignored, and no path returns a timeout. What
// a wait does depends on the kind of handle: it runs a worker's routine, or brings a process to
// its end.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  Log("WaitForSingleObject(" + Label(handle) + ", " +
      (milliseconds == INFINITE ? std::string("INFINITE")
                                : std::to_string(milliseconds)) + ")");
  fake::Handle* entry = fake::Use(handle, "WaitForSingleObject");
  if (!entry) return WAIT_FAILED;
  if (entry->kind == fake::HandleKind::kWorker) {
    // A thread waited for runs to its end now, if it has not run yet.
    fake::Worker& worker = TheWorld().workers[std::stoul(entry->label.substr(6)) - 1];
    if (!worker.ran) {
      // Set before the routine is called, so a wait on the same thread from inside it does not
      // start it a second time.
      worker.ran = true;
      worker.routine(worker.parameter);
    }
    return WAIT_OBJECT_0;
  }
  // Comes after the worker branch, so the wait_fails option leaves waits on threads working.
  if (TheWorld().options.wait_fails) return WAIT_FAILED;
  // Done before the final output is added and the process ended below, so what runs here still
  // sees the process as it was before the wait.
  if (entry->kind == fake::HandleKind::kProcess &&
      TheWorld().options.threads_run_while_waiting) {
    fake::RunThreads();
  }
  if (entry->kind == fake::HandleKind::kProcess) {
    fake::Process& process = TheWorld().processes[entry->process];
    // A process that keeps running ends when waited on: the test's "until
    // told" is the launcher's wait.
    if (process.running && process.output) {
      // A process that has already ended, or that closed its output early, adds nothing more.
      process.output->buffer += process.program.output_at_end;
    }
    fake::EndProcess(&process);
  }
  return WAIT_OBJECT_0;
}

// Starts nothing: the routine is stored and runs later, for instance when its handle is waited
// for. The parameter is logged through Label, as if it were a handle.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stack_size,
                    LPTHREAD_START_ROUTINE start, LPVOID parameter,
                    DWORD flags, LPDWORD thread_id) {
  Log(std::string("CreateThread(") + (attributes ? "attributes" : "null") +
      ", stack=" + std::to_string(stack_size) + ", routine, " +
      Label(static_cast<HANDLE>(parameter)) + ", flags=" + Hex(flags) + ", " +
      (thread_id ? "id" : "null") + ")");
  fake::World& world = TheWorld();
  if (world.options.create_thread_fails) {
    world.last_error = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  world.workers.push_back({start, parameter, false});
  // The count after the push numbers the label from 1, so "worker1" stands for workers[0];
  // WaitForSingleObject relies on this.
  return fake::NewHandle(fake::HandleKind::kWorker,
                         "worker" + std::to_string(world.workers.size()));
}

BOOL CloseHandle(HANDLE handle) {
  Log("CloseHandle(" + Label(handle) + ")");
  fake::Handle* entry = fake::Use(handle, "CloseHandle");
  if (!entry) return FALSE;
  // Searches and modules have closing calls of their own, FindClose and FreeLibrary. Closing one
  // here is reported as a problem and leaves it open.
  if (entry->kind == fake::HandleKind::kFind) {
    fake::Problem("CloseHandle on the search " + entry->label);
    return FALSE;
  }
  if (entry->kind == fake::HandleKind::kModule) {
    fake::Problem("CloseHandle on the module " + entry->label);
    return FALSE;
  }
  // The entry is marked closed rather than taken out of the table, as its kind, key and pipe are
  // still needed below.
  entry->open = false;
  // This is where a delete requested through SetFileInformationByHandle takes effect; until the
  // close, the name stays visible to other calls.
  if (entry->kind == fake::HandleKind::kFile && entry->delete_on_close) {
    fake::Unlink(entry->entry_key);
  }
  // When the last write end goes, the count reaches 0 and ReadFile can report the end instead of a
  // read that would hang.
  if (entry->kind == fake::HandleKind::kPipeWrite) --entry->pipe->writers;
  return TRUE;
}

DWORD GetFileAttributesW(LPCWSTR path) {
  Log("GetFileAttributesW(" + Quote(path) + ")");
  DWORD error = 0;
  const fake::Entry* entry = fake::Lookup(fake::Utf8(path), &error);
  if (!entry) {
    TheWorld().last_error = error;
    return INVALID_FILE_ATTRIBUTES;
  }
  return fake::Attributes(fake::Normalise(fake::Utf8(path)), *entry);
}

// Adds to a total instead of waiting, so code that retries with pauses runs at full speed and the
// time it asked for can still be checked.
void Sleep(DWORD milliseconds) {
  Log("Sleep(" + std::to_string(milliseconds) + ")");
  TheWorld().slept_ms += milliseconds;
}

HANDLE OpenProcess(DWORD access, BOOL inherit_handle, DWORD process_id) {
  Log("OpenProcess(" + Hex(access) + ", " +
      (inherit_handle ? "TRUE" : "FALSE") + ", " + std::to_string(process_id) +
      ")");
  fake::World& world = TheWorld();
  // An id is looked up first in the world's own table, then as the current process, then among the
  // processes CreateProcessW started. The table therefore overrides the other two.
  fake::ProcessIdEntry known = {fake::ProcessState::kRunning, 0};
  auto named = world.process_ids.find(process_id);
  if (named != world.process_ids.end()) {
    known = named->second;
  } else if (process_id != world.options.process_id) {
    const size_t index = process_id - 4001;  // as CreateProcessW numbers them
    // Id 4002 gives index 1. An id of 4000 or less would wrap in the unsigned subtraction, so the
    // first test turns it away.
    if (process_id <= 4000 || index >= world.processes.size()) {
      world.last_error = ERROR_INVALID_PARAMETER;
      return nullptr;
    }
    if (!world.processes[index].running) known.state = fake::ProcessState::kEnded;
  }
  // Only a refused id stops the call here. An ended process still gets a handle, and the
  // difference from a running one shows in GetExitCodeProcess.
  if (known.state == fake::ProcessState::kRefused) {
    world.last_error = ERROR_ACCESS_DENIED;
    return nullptr;
  }
  HANDLE handle = fake::NewHandle(fake::HandleKind::kOpenedProcess,
                                  "opened" + std::to_string(process_id));
  fake::Handle& entry = world.handles[reinterpret_cast<uintptr_t>(handle)];
  // The id is stored, not the state, so GetExitCodeProcess answers with the state at the time it
  // is asked.
  entry.process_id = process_id;
  return handle;
}

BOOL GetExitCodeProcess(HANDLE process, LPDWORD exit_code) {
  Log("GetExitCodeProcess(" + Label(process) + ")");
  fake::Handle* entry = fake::Use(process, "GetExitCodeProcess");
  if (!entry) return FALSE;
  fake::World& world = TheWorld();
  if (entry->kind == fake::HandleKind::kProcess) {
    *exit_code = world.processes[entry->process].running ? STILL_ACTIVE : 0;
    return TRUE;
  }
  if (entry->kind != fake::HandleKind::kOpenedProcess) {
    fake::Problem("GetExitCodeProcess on " + entry->label);
    return FALSE;
  }
  // Uses the same order as OpenProcess. The current process must be ruled out before 4001 is
  // subtracted, because it has no element in processes; it counts as running.
  auto named = world.process_ids.find(entry->process_id);
  const bool ended = named != world.process_ids.end()
                         ? named->second.state == fake::ProcessState::kEnded
                         : entry->process_id != world.options.process_id &&
                               !world.processes[entry->process_id - 4001].running;
  *exit_code = !ended ? STILL_ACTIVE
               : named != world.process_ids.end() ? named->second.exit_code
                                                  : 0;
  return TRUE;
}

namespace fake {
namespace {

// The entries of the folder at `key` whose names match `pattern`, "." and
// ".." first, as a search lists them.
std::vector<Listing> ListFolder(const std::string& key, const std::string& pattern) {
  World& world = TheWorld();
  std::vector<Listing> listing;
  for (const char* dots : {".", ".."}) {
    if (Matches(pattern.c_str(), dots)) {
      // The empty key marks an entry with no place in the world; the directory listing by handle
      // gives such a record the file id 0.
      listing.push_back({dots, FILE_ATTRIBUTE_DIRECTORY, std::string()});
    }
  }
  // A drive's root may already end in a backslash; adding a second one would match no key.
  const std::string prefix = key.back() == '\\' ? key : key + "\\";
  // The keys are sorted, so the walk can start at the first one with the prefix and stop at the
  // first one without it.
  for (auto it = world.entries.lower_bound(prefix);
       it != world.entries.end() && StartsWith(it->first, prefix);) {
    const size_t below = it->first.find('\\', prefix.size());
    // A further backslash means the key lies deeper than this folder. Listing "c:\a" and meeting
    // "c:\a\b\x", the walk jumps past all of "c:\a\b" instead of visiting each key in it.
    if (below != std::string::npos) {
      it = world.entries.lower_bound(PastSubtree(it->first.substr(0, below)));
      continue;
    }
    // Steps on before the checks below, so the continue for a dangling link cannot meet the same
    // entry again.
    const auto& entry = *it++;
    const std::string name = entry.second.name.empty()
                                 ? entry.first.substr(prefix.size())
                                 : entry.second.name;
    if (IsDangling(entry.first, entry.second)) continue;
    if (Matches(pattern.c_str(), name.c_str())) {
      listing.push_back({name, Attributes(entry.first, entry.second), entry.first});
    }
  }
  return listing;
}

// The path of an entry as the system names it: each name spelled as made.
std::string DisplayPath(const std::string& key) {
  const Entry* known = Find(key);
  // A path set on the entry itself wins over the one put together from the names.
  if (known && !known->shown.empty()) return known->shown;
  std::string shown;
  size_t start = 0;
  while (start <= key.size()) {
    size_t cut = key.find('\\', start);
    if (cut == std::string::npos) cut = key.size();
    const std::string step = key.substr(0, cut);
    const Entry* entry = Find(step);
    std::string name = key.substr(start, cut - start);
    if (entry && !entry->name.empty()) name = entry->name;
    if (start == 0 && name.size() == 2 && name[1] == ':') {
      // Turns a lower-case drive letter into a capital, so "c:" is shown as "C:"; it counts on the
      // key's drive letter being lower case.
      name[0] = static_cast<char>(name[0] - 'a' + 'A');
    }
    shown += (start == 0 ? "" : "\\") + name;
    start = cut + 1;
  }
  return shown;
}

// Gives the log a readable word for a class; one not listed here shows as its number.
std::string InfoClass(FILE_INFO_BY_HANDLE_CLASS kind) {
  switch (static_cast<int>(kind)) {
    case 0:
      return "basic";
    case 4:
      return "disposition";
    case 21:
      return "disposition-ex";
    case 2:
      return "name";
    case 1:
      return "standard";
    case 18:
      return "id";
    case 14:
      return "directory";
    case 15:
      return "directory-restart";
    case 10:
      return "id-directory";
    case 11:
      return "id-directory-restart";
    default:
      return std::to_string(static_cast<int>(kind));
  }
}

// Returns null both for a handle that Use turns down and for one that is not a file. The callers
// answer both with ERROR_INVALID_HANDLE, but the wrong kind is also reported as a problem.
Handle* UseFile(HANDLE raw, const char* call) {
  Handle* handle = Use(raw, call);
  if (handle && handle->kind != HandleKind::kFile) {
    Problem(std::string(call) + " on " + handle->label);
    return nullptr;
  }
  return handle;
}

// Returns FALSE so that a failing call can set the error and return in one statement. That value
// is also the 0 a DWORD function returns on failure.
BOOL SetError(DWORD error) {
  TheWorld().last_error = error;
  return FALSE;
}

// GetProcAddress hands out this function's address. The context is logged as a signed number,
// because the predefined contexts are small negative values cast to a handle.
BOOL WINAPI FakeSetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT context) {
  Log("SetProcessDpiAwarenessContext(" +
      std::to_string(reinterpret_cast<std::intptr_t>(context)) + ")");
  return TRUE;
}

}  // namespace
}  // namespace fake

DWORD GetFullPathNameW(LPCWSTR path, DWORD size, LPWSTR buffer,
                       LPWSTR* file_part) {
  Log("GetFullPathNameW(" + Quote(path) + ")");
  if (file_part) *file_part = nullptr;
  std::string text = fake::Utf8(path);
  // Slashes are turned first, so "C:/a" passes the test for an absolute path below. Steps such as
  // ".." are left in the text as they are.
  std::replace(text.begin(), text.end(), '/', '\\');
  const bool absolute = (text.size() >= 3 && text[1] == ':' && text[2] == '\\') ||
                        text.compare(0, 2, "\\\\") == 0;
  // A relative path lies in the fake's current folder.
  if (!absolute) text = "C:\\Work\\" + text;
  return fake::CopyOut(fake::Wide(text), buffer, size);
}

// Opens only what already exists: the disposition is logged but creates nothing. The first lookup
// supplies the error for a missing path; after it, links are followed and the rules for folders
// and held entries are applied.
HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD share,
                   LPSECURITY_ATTRIBUTES attributes, DWORD disposition,
                   DWORD flags, HANDLE template_file) {
  Log("CreateFileW(" + Quote(path) + ", access=" + Hex(access) + ", share=" +
      Hex(share) + ", " + (attributes ? "attributes" : "null") + ", " +
      (disposition == OPEN_EXISTING ? "OPEN_EXISTING" : Hex(disposition)) +
      ", flags=" + Hex(flags) + ", " + (template_file ? "template" : "null") +
      ")");
  fake::World& world = TheWorld();
  DWORD error = 0;
  if (!fake::Lookup(fake::Utf8(path), &error)) {
    world.last_error = error;
    return INVALID_HANDLE_VALUE;
  }
  // Host links always lead on; Windows links unless opened as themselves.
  std::string key = fake::Normalise(fake::Utf8(path));
  // A link whose target is missing and a chain still going after 32 hops both end as
  // ERROR_FILE_NOT_FOUND.
  for (int hops = 0;; ++hops) {
    const fake::Entry* entry = fake::Find(key);
    if (!entry || hops == 32) {
      world.last_error = ERROR_FILE_NOT_FOUND;
      return INVALID_HANDLE_VALUE;
    }
    const bool follows = fake::IsHostLink(*entry) ||
                         (fake::IsLink(*entry) &&
                          !(flags & FILE_FLAG_OPEN_REPARSE_POINT));
    if (!follows) break;
    key = fake::Normalise(entry->target);
  }
  const fake::Entry& entry = *fake::Find(key);
  // As on Windows, a folder can be opened only with FILE_FLAG_BACKUP_SEMANTICS.
  if ((fake::Attributes(key, entry) & FILE_ATTRIBUTE_DIRECTORY) &&
      !(flags & FILE_FLAG_BACKUP_SEMANTICS)) {
    world.last_error = ERROR_ACCESS_DENIED;
    return INVALID_HANDLE_VALUE;
  }
  // A held entry refuses only an open that asks for DELETE, so its attributes or name can still be
  // read through a handle.
  if (fake::IsHeld(entry) && (access & DELETE)) {
    world.last_error = ERROR_SHARING_VIOLATION;
    return INVALID_HANDLE_VALUE;
  }
  HANDLE handle = fake::NewHandle(fake::HandleKind::kFile,
                                  "file" + std::to_string(++world.files_opened));
  // Stores the key reached after following links, so later calls on the handle act on the target.
  // They look the key up afresh each time, and an entry erased in the meantime gives
  // ERROR_FILE_NOT_FOUND.
  world.handles[reinterpret_cast<uintptr_t>(handle)].entry_key = key;
  return handle;
}

DWORD GetFinalPathNameByHandleW(HANDLE file, LPWSTR buffer, DWORD size,
                                DWORD flags) {
  Log("GetFinalPathNameByHandleW(" + Label(file) + ", size=" +
      std::to_string(size) + ", flags=" + Hex(flags) + ")");
  fake::Handle* handle = fake::UseFile(file, "GetFinalPathNameByHandleW");
  if (!handle) return fake::SetError(ERROR_INVALID_HANDLE);
  const std::string shown = fake::DisplayPath(handle->entry_key);
  // A drive path "C:\a" becomes "\\?\C:\a". For a share, one of the two leading backslashes is
  // dropped, so "\\srv\pub" becomes "\\?\UNC\srv\pub".
  const std::string prefix = shown.compare(0, 2, "\\\\") == 0 ? "\\\\?\\UNC" : "\\\\?\\";
  const std::string final_path =
      prefix + (shown.compare(0, 2, "\\\\") == 0 ? shown.substr(1) : shown);
  // With this option on, a long path fails even if the buffer is large enough. The length compared
  // includes the prefix.
  if (TheWorld().options.final_path_stops_at_max_path &&
      final_path.size() >= MAX_PATH) {
    return fake::SetError(ERROR_MORE_DATA);
  }
  return fake::CopyOut(fake::Wide(final_path), buffer, size);
}

BOOL GetFileInformationByHandleEx(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind,
                                  LPVOID information, DWORD size) {
  Log("GetFileInformationByHandleEx(" + Label(file) + ", " + fake::InfoClass(kind) +
      ", size=" + std::to_string(size) + ")");
  fake::Handle* handle = fake::UseFile(file, "GetFileInformationByHandleEx");
  if (!handle) return fake::SetError(ERROR_INVALID_HANDLE);
  const fake::Entry* entry = fake::Find(handle->entry_key);
  if (!entry) return fake::SetError(ERROR_FILE_NOT_FOUND);
  // Here and in the next two classes, a buffer that is too small fails the condition and falls
  // through to ERROR_INVALID_PARAMETER near the end.
  if (kind == FileBasicInfo && size >= sizeof(FILE_BASIC_INFO)) {
    *static_cast<FILE_BASIC_INFO*>(information) = FILE_BASIC_INFO{};
    static_cast<FILE_BASIC_INFO*>(information)->FileAttributes =
        fake::Attributes(handle->entry_key, *entry);
    return TRUE;
  }
  if (kind == FileStandardInfo && size >= sizeof(FILE_STANDARD_INFO)) {
    FILE_STANDARD_INFO* standard = static_cast<FILE_STANDARD_INFO*>(information);
    *standard = FILE_STANDARD_INFO{};
    // An entry without a body has just its own name, hence one link.
    standard->NumberOfLinks = entry->body ? entry->body->links : 1;
    standard->Directory = entry->kind == fake::EntryKind::kDirectory;
    return TRUE;
  }
  if (kind == FileIdInfo && size >= sizeof(FILE_ID_INFO)) {
    // Drive "c" gives 'C', 0x43, and so the serial number 0x43000000. The file id fills the first
    // eight bytes of the identifier, and the reset leaves the rest at zero.
    FILE_ID_INFO* id = static_cast<FILE_ID_INFO*>(information);
    *id = FILE_ID_INFO{};
    // As Wine numbers its volumes: by drive letter.
    id->VolumeSerialNumber =
        static_cast<ULONGLONG>(static_cast<unsigned char>(handle->entry_key[0]) - 'a' + 'A') << 24;
    const ULONGLONG file_id = fake::IdOf(handle->entry_key);
    std::memcpy(id->FileId.Identifier, &file_id, sizeof(file_id));
    return TRUE;
  }
  if (kind == FileIdBothDirectoryRestartInfo || kind == FileIdBothDirectoryInfo) {
    if (entry->kind != fake::EntryKind::kDirectory) {
      return fake::SetError(ERROR_INVALID_PARAMETER);
    }
    // The restart class takes a new listing and the plain one carries on from the stored position,
    // so a walk has to begin with a restart. The listing is a copy: entries erased during the walk
    // are still handed out.
    if (kind == FileIdBothDirectoryRestartInfo) {
      handle->listing = fake::ListFolder(handle->entry_key, "*");
      handle->listed = 0;
    }
    if (handle->listed == handle->listing.size()) return fake::SetError(ERROR_NO_MORE_FILES);
    const auto& found = handle->listing[handle->listed++];
    const WideString name = fake::Wide(found.name);
    if (size < sizeof(FILE_ID_BOTH_DIR_INFO) + name.size() * sizeof(WCHAR)) {
      return fake::SetError(ERROR_MORE_DATA);
    }
    FILE_ID_BOTH_DIR_INFO* record = static_cast<FILE_ID_BOTH_DIR_INFO*>(information);
    *record = FILE_ID_BOTH_DIR_INFO{};
    record->FileAttributes = found.attributes;
    record->FileId.QuadPart =
        found.key.empty() ? 0 : static_cast<LONGLONG>(fake::IdOf(found.key));
    // The length is in bytes and the name has no terminator: "ab" gives 4. A reader must go by
    // this length.
    record->FileNameLength = static_cast<DWORD>(name.size() * sizeof(WCHAR));
    std::copy(name.begin(), name.end(), record->FileName);
    return TRUE;
  }
  // The same walk with a record that carries no file id. Both pairs of classes use the handle's
  // one listing and position, so a plain call continues whichever walk was started last.
  if (kind == FileFullDirectoryRestartInfo || kind == FileFullDirectoryInfo) {
    if (entry->kind != fake::EntryKind::kDirectory) {
      return fake::SetError(ERROR_INVALID_PARAMETER);
    }
    if (kind == FileFullDirectoryRestartInfo) {
      handle->listing = fake::ListFolder(handle->entry_key, "*");
      handle->listed = 0;
    }
    // One record a call is enough for the walk, and shows it asks again.
    if (handle->listed == handle->listing.size()) return fake::SetError(ERROR_NO_MORE_FILES);
    const auto& found = handle->listing[handle->listed++];
    const WideString name = fake::Wide(found.name);
    if (size < sizeof(FILE_FULL_DIR_INFO) + name.size() * sizeof(WCHAR)) {
      return fake::SetError(ERROR_MORE_DATA);
    }
    // The reset leaves NextEntryOffset at 0, which tells the reader that this is the last record
    // in the buffer.
    FILE_FULL_DIR_INFO* record = static_cast<FILE_FULL_DIR_INFO*>(information);
    *record = FILE_FULL_DIR_INFO{};
    record->FileAttributes = found.attributes;
    record->FileNameLength = static_cast<DWORD>(name.size() * sizeof(WCHAR));
    std::copy(name.begin(), name.end(), record->FileName);
    return TRUE;
  }
  if (kind != FileNameInfo) return fake::SetError(ERROR_INVALID_PARAMETER);
  // The path on its volume: no drive.
  const std::string shown = fake::DisplayPath(handle->entry_key);
  // "C:\a\b" becomes "\a\b"; a path without a drive, such as a share, is given whole.
  const WideString name = fake::Wide(shown.size() >= 2 && shown[1] == ':' ? shown.substr(2) : shown);
  const size_t bytes = name.size() * sizeof(WCHAR);
  if (size < sizeof(FILE_NAME_INFO) + bytes) return fake::SetError(ERROR_MORE_DATA);
  FILE_NAME_INFO* info = static_cast<FILE_NAME_INFO*>(information);
  info->FileNameLength = static_cast<DWORD>(bytes);
  std::copy(name.begin(), name.end(), info->FileName);
  return TRUE;
}

BOOL SetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind,
                                LPVOID information, DWORD size) {
  // The request is decoded before the handle is checked, so a call on a bad handle is logged with
  // what it asked for. A class without a branch of its own is read as a DWORD of flags.
  std::string detail;
  if (kind == FileBasicInfo) {
    detail = "attributes=" +
             Hex(static_cast<FILE_BASIC_INFO*>(information)->FileAttributes);
  } else if (kind == FileDispositionInfo) {
    detail = static_cast<FILE_DISPOSITION_INFO*>(information)->DeleteFile
                 ? "delete" : "keep";
  } else {
    detail = "flags=" + Hex(*static_cast<DWORD*>(information));
  }
  Log("SetFileInformationByHandle(" + Label(file) + ", " + fake::InfoClass(kind) +
      ", " + detail + ", size=" + std::to_string(size) + ")");
  fake::Handle* handle = fake::UseFile(file, "SetFileInformationByHandle");
  if (!handle) return fake::SetError(ERROR_INVALID_HANDLE);
  fake::World& world = TheWorld();
  auto found = world.entries.find(handle->entry_key);
  if (found == world.entries.end()) return fake::SetError(ERROR_FILE_NOT_FOUND);
  fake::Entry& entry = found->second;
  // Worked out once for both delete classes: a folder that still has entries below it cannot be
  // deleted.
  const bool full = entry.kind == fake::EntryKind::kDirectory &&
                    fake::HasChildren(handle->entry_key);
  switch (static_cast<int>(kind)) {
    case 0: {
      const DWORD attributes = static_cast<FILE_BASIC_INFO*>(information)->FileAttributes;
      // Zero means "leave the attributes alone", so it cannot clear read-only. A caller has to
      // pass a nonzero value without that bit, such as FILE_ATTRIBUTE_NORMAL.
      if (attributes == 0) return TRUE;
      const bool read_only = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
      // If the entry has a body, the flag belongs there, so other names linked to the same body
      // change with it.
      if (entry.body) {
        entry.body->read_only = read_only;
      } else {
        entry.read_only = read_only;
      }
      return TRUE;
    }
    case 4:
      if (!static_cast<FILE_DISPOSITION_INFO*>(information)->DeleteFile) {
        // Takes back a delete requested earlier on this handle; class 21 has no such way back
        // here.
        handle->delete_on_close = false;
        return TRUE;
      }
      if (full) return fake::SetError(ERROR_DIR_NOT_EMPTY);
      if (fake::IsReadOnly(entry)) return fake::SetError(ERROR_ACCESS_DENIED);
      // Only marks the handle: the name goes when CloseHandle runs, so the parent folder still
      // counts as full until then.
      handle->delete_on_close = true;
      return TRUE;
    case 21: {
      // With the option off this class is refused like an unknown one, which lets a test drive the
      // caller's fallback to the older class.
      if (!world.options.disposition_ex) return fake::SetError(ERROR_INVALID_PARAMETER);
      const DWORD flags = *static_cast<DWORD*>(information);
      // Without bit 0x1 nothing changes, and a delete already marked on the handle stays marked.
      if (!(flags & 0x1)) return TRUE;
      if (full) return fake::SetError(ERROR_DIR_NOT_EMPTY);
      // Bit 0x10 lets a read-only entry go; without it the call fails just as class 4 does.
      if (fake::IsReadOnly(entry) && !(flags & 0x10)) {
        return fake::SetError(ERROR_ACCESS_DENIED);
      }
      // With POSIX semantics the name goes at once.
      if (flags & 0x2) {
        fake::Unlink(handle->entry_key);
      } else {
        handle->delete_on_close = true;
      }
      return TRUE;
    }
    default:
      return fake::SetError(ERROR_INVALID_PARAMETER);
  }
}

int CompareStringOrdinal(LPCWSTR first, int first_length, LPCWSTR second,
                         int second_length, BOOL ignore_case) {
  // Case-blind for ASCII only: enough for the tests' names.
  const WideString a = first_length < 0 ? WideString(first) : WideString(first, first_length);
  const WideString b = second_length < 0 ? WideString(second) : WideString(second, second_length);
  // Folding to capitals also decides the order: '_' is 0x5F, so "a", folded to 0x41, sorts before
  // it, while unfolded 0x61 sorts after it.
  const auto fold = [ignore_case](WCHAR c) {
    return ignore_case && c >= 'a' && c <= 'z' ? static_cast<WCHAR>(c - 'a' + 'A') : c;
  };
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) {
      return fold(a[i]) < fold(b[i]) ? CSTR_LESS_THAN : CSTR_GREATER_THAN;
    }
  }
  // One text begins with the other here, so the shorter sorts first: "ab" before "abc". None of
  // the three results is 0, so a caller must compare with CSTR_EQUAL and not test for zero.
  if (a.size() == b.size()) return CSTR_EQUAL;
  return a.size() < b.size() ? CSTR_LESS_THAN : CSTR_GREATER_THAN;
}

// Succeeds for whatever name is given and loads nothing. The handle is labelled with the name and
// has to be given back through FreeLibrary.
HMODULE LoadLibraryExW(LPCWSTR name, HANDLE file, DWORD flags) {
  Log("LoadLibraryExW(" + Quote(name) + ", " + (file ? "file" : "null") +
      ", flags=" + Hex(flags) + ")");
  return reinterpret_cast<HMODULE>(
      fake::NewHandle(fake::HandleKind::kModule, fake::Utf8(name)));
}

FARPROC GetProcAddress(HMODULE module, const char* name) {
  Log("GetProcAddress(" + Label(module) + ", " + name + ")");
  fake::Handle* handle = fake::Use(module, "GetProcAddress");
  if (!handle) return nullptr;
  // The one function that can be found, and only if the option is on. Otherwise the call fails
  // like a system without it, and the caller must cope with null.
  if (std::string(name) == "SetProcessDpiAwarenessContext" &&
      TheWorld().options.dpi_awareness_call) {
    return reinterpret_cast<FARPROC>(
        reinterpret_cast<void*>(&fake::FakeSetProcessDpiAwarenessContext));
  }
  TheWorld().last_error = 127;  // ERROR_PROC_NOT_FOUND
  return nullptr;
}

BOOL FreeLibrary(HMODULE module) {
  Log("FreeLibrary(" + Label(module) + ")");
  fake::Handle* handle = fake::Use(module, "FreeLibrary");
  if (!handle) return FALSE;
  if (handle->kind != fake::HandleKind::kModule) {
    fake::Problem("FreeLibrary on " + handle->label);
    return FALSE;
  }
  handle->open = false;
  return TRUE;
}

namespace fake {
namespace {

// Hands out the next name of a search; false when there is none left.
bool NextFound(Handle* search, LPWIN32_FIND_DATAW data) {
  // ERROR_NO_MORE_FILES is how a caller tells the normal end of a search from a real failure.
  if (search->listed == search->listing.size()) {
    TheWorld().last_error = ERROR_NO_MORE_FILES;
    return false;
  }
  const auto& found = search->listing[search->listed++];
  *data = WIN32_FIND_DATAW{};
  data->dwFileAttributes = found.attributes;
  const WideString name = Wide(found.name);
  // A name is cut to MAX_PATH - 1 units. As the structure was just cleared, the last unit stays
  // zero and the name is terminated.
  std::copy(name.begin(),
            name.begin() + std::min<size_t>(name.size(), MAX_PATH - 1),
            data->cFileName);
  return true;
}

}  // namespace
}  // namespace fake

HANDLE FindFirstFileExW(LPCWSTR pattern, FINDEX_INFO_LEVELS info_level,
                        LPVOID find_data, FINDEX_SEARCH_OPS search_op,
                        LPVOID search_filter, DWORD flags) {
  Log("FindFirstFileExW(" + Quote(pattern) + ", " +
      (info_level == FindExInfoBasic ? "basic" : "standard") + ", " +
      (search_op == FindExSearchLimitToDirectories ? "directories" : "names") +
      ", " + (search_filter ? "filter" : "null") + ", flags=" + Hex(flags) +
      ")");
  fake::World& world = TheWorld();
  const std::string text = fake::Utf8(pattern);
  // Splits "C:\a\*.txt" into the folder "C:\a" and the pattern "*.txt"; wildcards work only in
  // that last part.
  const size_t cut = text.find_last_of("\\/");
  const std::string folder = cut == std::string::npos ? "" : text.substr(0, cut);
  const std::string name_pattern = cut == std::string::npos ? text : text.substr(cut + 1);
  const std::string key = fake::Normalise(folder);
  // A folder counts as present if it has an entry or something below it, and a bare drive such as
  // "C:" is not checked. A missing folder gives ERROR_PATH_NOT_FOUND, while one without a match
  // gives ERROR_FILE_NOT_FOUND below.
  if (!folder.empty() && folder.size() > 2 && world.entries.count(key) == 0 &&
      !fake::HasChildren(key)) {
    world.last_error = ERROR_PATH_NOT_FOUND;
    return INVALID_HANDLE_VALUE;
  }
  // The hint to list only directories is ignored, as some file systems do.
  const std::vector<fake::Listing> listing = fake::ListFolder(key, name_pattern);
  if (listing.empty()) {
    world.last_error = ERROR_FILE_NOT_FOUND;
    return INVALID_HANDLE_VALUE;
  }
  HANDLE handle = fake::NewHandle(fake::HandleKind::kFind,
                                  "find" + std::to_string(++world.searches));
  fake::Handle& search = world.handles[reinterpret_cast<uintptr_t>(handle)];
  // The search keeps its own copy of the names, so deleting entries between calls to FindNextFileW
  // does not disturb it. The list is not empty here, so the first name is there to hand out.
  search.listing = listing;
  fake::NextFound(&search, static_cast<LPWIN32_FIND_DATAW>(find_data));
  return handle;
}

BOOL FindNextFileW(HANDLE search, LPWIN32_FIND_DATAW find_data) {
  Log("FindNextFileW(" + Label(search) + ")");
  fake::Handle* entry = fake::Use(search, "FindNextFileW");
  if (!entry || entry->kind != fake::HandleKind::kFind) return FALSE;
  return fake::NextFound(entry, find_data) ? TRUE : FALSE;
}

BOOL FindClose(HANDLE search) {
  Log("FindClose(" + Label(search) + ")");
  fake::Handle* entry = fake::Use(search, "FindClose");
  if (!entry) return FALSE;
  // The counterpart of the check in CloseHandle: each call turns down the other's handles and
  // leaves them open.
  if (entry->kind != fake::HandleKind::kFind) {
    fake::Problem("FindClose on " + entry->label);
    return FALSE;
  }
  entry->open = false;
  return TRUE;
}
