// What the fake world holds and the helpers every part of it uses: the
// kernel32, shell and file-system fakes each live in a file of their own.
#ifndef QRV_TESTS_FAKE_FAKE_WORLD_STATE_H_
#define QRV_TESTS_FAKE_FAKE_WORLD_STATE_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/fake/fake_world.h"

namespace fake {

enum class HandleKind {
  kPipeRead,
  kPipeWrite,
  kProcess,
  kThread,
  kWorker,
  kOpenedProcess,  // from OpenProcess
  kFind,           // from FindFirstFileExW, closed with FindClose
  kFile,           // from CreateFileW
  kModule,         // from LoadLibraryExW, let go with FreeLibrary
};

struct Pipe {
  std::string buffer;
  size_t taken = 0;  // bytes of buffer already read
  size_t writers = 0;  // open write-end handles plus children holding one
  bool end_with_zero_read = false;
};

struct Process {
  std::string command_line;
  Program program;
  std::shared_ptr<Pipe> output;  // the pipe its stdout went to, if any
  bool running = true;
};

// One name a search or a directory listing hands out.
struct Listing {
  std::string name;
  DWORD attributes;
  std::string key;  // of the entry; empty for "." and ".."
};

struct Handle {
  HandleKind kind;
  std::string label;
  bool open = true;
  bool inheritable = false;
  std::shared_ptr<Pipe> pipe;
  size_t process = 0;
  DWORD process_id = 0;  // of an opened process
  // What a search still has to hand out: names and their attributes.
  std::vector<Listing> listing;
  size_t listed = 0;
  std::string entry_key;  // of an opened entry
  bool delete_on_close = false;
};

// What the names of one file share.
struct Body {
  bool read_only = false;
  DWORD links = 1;
};

struct Entry {
  EntryKind kind = EntryKind::kFile;
  bool read_only = false;  // of a directory or link; a file's is in body
  std::shared_ptr<Body> body;
  bool held_open = false;
  DWORD held_until = 0;  // slept ms that end the hold; 0: for good
  std::string target;
  std::string name;  // as the test spelled it; keys are lower case
  std::string shown;  // the whole path so spelled, when known
  ULONGLONG id = 0;   // the file ID, given when first asked
};

struct ProcessIdEntry {
  ProcessState state;
  DWORD exit_code;
};

struct Worker {
  LPTHREAD_START_ROUTINE routine;
  LPVOID parameter;
  bool ran = false;
};

struct LogLine {
  std::string text;
  size_t count = 1;
  bool is_read = false;
};

struct World {
  Options options;
  std::map<std::string, std::string> environment;
  std::map<std::string, Program> programs;
  std::map<std::string, Entry> entries;  // by normalised path
  std::map<std::string, DWORD> query_errors;
  std::map<DWORD, ProcessIdEntry> process_ids;
  std::map<uintptr_t, Handle> handles;
  std::vector<Process> processes;
  std::vector<Worker> workers;
  std::vector<Attempt> attempts;
  std::vector<LogLine> log;
  std::vector<std::string> problems;
  uintptr_t next_handle = 0x100;
  size_t pipes = 0;
  DWORD last_error = 0;
  DWORD slept_ms = 0;
  size_t searches = 0;
  size_t files_opened = 0;
  int com_initialised = 0;  // successful CoInitializeEx not yet undone
  HANDLE last_read_handle = nullptr;
  DWORD last_read_size = 0;
  ULONGLONG next_id = 0x1000;
  // Folders whose entries' names keep their case in the keys.
  std::vector<std::string> case_sensitive;
};

World& TheWorld();
void Log(const std::string& text);
void Problem(const std::string& text);
std::string Quote(const std::string& text);
std::string Quote(const WideString& text);
std::string Quote(LPCWSTR text);
std::string Hex(DWORD value);
HANDLE NewHandle(HandleKind kind, const std::string& label);
Handle* Use(HANDLE raw, const char* call);
std::string Label(HANDLE raw);
void EndProcess(Process* process);
std::string Normalise(const std::string& given);
bool StartsWith(const std::string& text, const std::string& prefix);
bool HasChildren(const std::string& key);
std::string PastSubtree(const std::string& key);
void Insert(const std::string& path, Entry entry);
bool IsHeld(const Entry& entry);
std::string LastElement(const std::string& path);
char Lower(char c);
bool Matches(const char* pattern, const char* name);
void Scribble(LPWSTR buffer, DWORD size);
std::string ZeroState(LPCWSTR buffer, DWORD size);
DWORD CopyOut(const WideString& value, LPWSTR buffer, DWORD size);
bool IsHostLink(const Entry& entry);
bool IsLink(const Entry& entry);
const Entry* Find(const std::string& key);
std::string HostLinkEnd(const std::string& key);
bool IsDangling(const std::string& key, const Entry& entry);
bool IsReadOnly(const Entry& entry);
void Unlink(const std::string& key);
DWORD Attributes(const std::string& key, const Entry& entry);
const Entry* Lookup(const std::string& path, DWORD* error);
ULONGLONG IdOf(const std::string& key);

}  // namespace fake

#endif  // QRV_TESTS_FAKE_FAKE_WORLD_STATE_H_
