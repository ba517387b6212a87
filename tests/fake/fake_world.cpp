/*
 * Keeps the simulated system's state and the helpers that read and change it: path keys, entries,
 * handles, the call log and the list of problems. All of it lives in one World, which Reset
 * replaces and which everything else reaches through TheWorld. Tests set the scene after Reset,
 * let the launcher code run, then read back the log, the processes and the problems. Paths become
 * keys through Normalise before they reach the entry table, so a lookup with a raw path would
 * miss. Misuse is recorded as text instead of stopping the run, so a test has to check it at the
 * end.
 */
#include "tests/fake/fake_world.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include "platform/file_ops.h"
#include "platform/paths.h"
#include "tests/fake/fake_world_state.h"

namespace fake {

// The one instance is built on first use. Reset assigns over it, so a reference to the World
// itself stays valid, but pointers to entries or handles inside it do not.
World& TheWorld() {
  static World world;
  return world;
}

// Just the last line is compared, so the calls A, A, B, A are kept as A twice, B, and A again; the
// order of calls survives the folding.
void Log(const std::string& text) {
  auto& log = TheWorld().log;
  if (!log.empty() && log.back().text == text) {
    ++log.back().count;
  } else {
    log.push_back({text, 1});
  }
}

void Problem(const std::string& text) { TheWorld().problems.push_back(text); }

std::string Quote(const std::string& text) { return "\"" + text + "\""; }
std::string Quote(const WideString& text) { return Quote(Utf8(text)); }
std::string Quote(LPCWSTR text) {
  return text ? Quote(WideString(text)) : std::string("null");
}

std::string Hex(DWORD value) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%X", static_cast<unsigned>(value));
  return text;
}

HANDLE NewHandle(HandleKind kind, const std::string& label) {
  World& world = TheWorld();
  const uintptr_t id = world.next_handle;
  // The counter moves on with each handle, so a closed handle's number is not given out again and
  // Use can tell closed from unknown.
  world.next_handle += 4;
  Handle handle;
  handle.kind = kind;
  handle.label = label;
  world.handles[id] = handle;
  return reinterpret_cast<HANDLE>(id);
}

// The open handle of that kind, or null after logging a problem.
Handle* Use(HANDLE raw, const char* call) {
  World& world = TheWorld();
  auto found = world.handles.find(reinterpret_cast<uintptr_t>(raw));
  if (found == world.handles.end()) {
    Problem(std::string(call) + " on unknown handle " +
            Hex(static_cast<DWORD>(reinterpret_cast<uintptr_t>(raw))));
    return nullptr;
  }
  if (!found->second.open) {
    Problem(std::string(call) + " on closed handle " + found->second.label);
    return nullptr;
  }
  return &found->second;
}

// Unlike Use, this records no problem and accepts closed handles, so a log line can be written for
// a bad handle as well.
std::string Label(HANDLE raw) {
  if (raw == nullptr) return "null";
  World& world = TheWorld();
  auto found = world.handles.find(reinterpret_cast<uintptr_t>(raw));
  return found == world.handles.end() ? "unknown" : found->second.label;
}

void EndProcess(Process* process) {
  // The guard makes a second call harmless: without it the pipe would lose two writers for one
  // process, and its end would be seen too early.
  if (!process->running) return;
  process->running = false;
  if (process->output) --process->output->writers;
}

// Builds the key under which an entry is stored: long-path prefix removed, slashes turned to
// backslashes, repeats dropped, ASCII letters lowered. "C:/Temp//A\" becomes "c:\temp\a". Other
// UTF-8 bytes are left as they are, so non-ASCII letters stay case-sensitive.
std::string Normalise(const std::string& given) {
  std::string path = given;
  // The UNC form is tested first because the shorter prefix matches it too. Cutting at 7 keeps one
  // backslash and the other is put back, so "\\?\UNC\srv\share" becomes "\\srv\share".
  if (path.compare(0, 8, "\\\\?\\UNC\\") == 0) {
    path = "\\" + path.substr(7);
  } else if (path.compare(0, 4, "\\\\?\\") == 0) {
    path = path.substr(4);
  }
  std::string key;
  std::string spelled;  // the same, case kept
  key.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    char c = path[i] == '/' ? '\\' : path[i];
    // Positions 0 and 1 are exempt so that the two leading backslashes of a UNC path survive. A
    // skipped character goes into neither string, which keeps key and spelled aligned index by
    // index.
    if (c == '\\' && i > 1 && !key.empty() && key.back() == '\\') continue;
    spelled.push_back(c);
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    key.push_back(c);
  }
  // Stopping at three characters keeps the backslash of a drive root: "C:\" stays "c:\", while
  // "C:\Temp\" loses its last one.
  while (key.size() > 3 && key.back() == '\\') {
    key.pop_back();
    spelled.pop_back();
  }
  // In a case-sensitive folder the names of its entries are taken exactly.
  for (const std::string& folder : TheWorld().case_sensitive) {
    const size_t start = folder.size() + 1;
    if (key.size() <= start || key.compare(0, start, folder + "\\") != 0) continue;
    const size_t end = std::min(key.find('\\', start), key.size());
    // Only the name directly below the folder gets its case back: with "c:\x" marked,
    // "C:\X\Foo\Bar" becomes "c:\x\Foo\bar". The replacement has the same length, so offsets still
    // fit for the next marked folder.
    key.replace(start, end - start, spelled.substr(start, end - start));
  }
  return key;
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

bool HasChildren(const std::string& key) {
  const std::string prefix = key + "\\";
  // The first key not before "x\" decides: if it lacks that prefix, no key has it, since the keys
  // are sorted.
  auto next = TheWorld().entries.lower_bound(prefix);
  return next != TheWorld().entries.end() && StartsWith(next->first, prefix);
}

// Keys sort so that everything below "x" follows "x\" and precedes "x]":
// the walks below step over whole subtrees at once, which keeps deep
// trees cheap.
std::string PastSubtree(const std::string& key) { return key + "]"; }

std::string LastElement(const std::string& path);
const Entry* Find(const std::string& key);

// Adds `entry` at `path`, named as spelled there, under its folder's own
// spelling when the folder is known.
void Insert(const std::string& path, Entry entry) {
  const std::string key = Normalise(path);
  entry.name = LastElement(path);
  const size_t cut = key.rfind('\\');
  const Entry* folder = cut == std::string::npos ? nullptr : Find(key.substr(0, cut));
  if (folder && !folder->shown.empty()) {
    entry.shown = folder->shown + "\\" + entry.name;
  } else {
    entry.shown = path;
    std::replace(entry.shown.begin(), entry.shown.end(), '/', '\\');
  }
  // An entry already at this key is replaced whole, including any hold set on it.
  TheWorld().entries[key] = entry;
}

bool IsHeld(const Entry& entry) {
  // A held_until of 0 means held for good. With 500 the entry is held while 499 ms have been slept
  // and free at 500.
  return entry.held_open &&
         (entry.held_until == 0 || TheWorld().slept_ms < entry.held_until);
}

std::string LastElement(const std::string& path) {
  const size_t cut = path.find_last_of("\\/");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The wildcard match of a file name, "*" and "?", case-blind as on Windows.
bool Matches(const char* pattern, const char* name) {
  if (*pattern == 0) return *name == 0;
  if (*pattern == '*') {
    // The star is tried against each possible tail, the empty one included, before giving up;
    // testing for the end after the attempt is what lets "a*" match "a".
    for (const char* rest = name;; ++rest) {
      if (Matches(pattern + 1, rest)) return true;
      if (*rest == 0) return false;
    }
  }
  // A question mark needs a character to stand for, so "a?" does not match "a".
  if (*name == 0) return false;
  if (*pattern != '?' && Lower(*pattern) != Lower(*name)) return false;
  return Matches(pattern + 1, name + 1);
}

// Fills all `size` units with a mark, as the real calls leave a too-small
// buffer undefined.
void Scribble(LPWSTR buffer, DWORD size) {
  for (DWORD i = 0; i < size; ++i) buffer[i] = '#';
}

// Reads all `size` units, not just up to the first null, so the log can show whether the caller
// cleared the whole buffer beforehand.
std::string ZeroState(LPCWSTR buffer, DWORD size) {
  for (DWORD i = 0; i < size; ++i) {
    if (buffer[i] != 0) return "dirty";
  }
  return "zeroed";
}

// Copies `value` the way the Win32 string getters do: the length on
// success, the needed size (terminator included) when it does not fit.
DWORD CopyOut(const WideString& value, LPWSTR buffer, DWORD size) {
  // A five-character value needs six units: with size 5 the result is 6, with size 6 it is 5. A
  // result below the size therefore means success. With size 0 the buffer is not touched.
  if (value.size() + 1 > size) {
    Scribble(buffer, size);
    return static_cast<DWORD>(value.size() + 1);
  }
  std::copy(value.begin(), value.end(), buffer);
  buffer[value.size()] = 0;
  return static_cast<DWORD>(value.size());
}

bool IsHostLink(const Entry& entry) {
  return entry.kind == EntryKind::kHostLinkToFile ||
         entry.kind == EntryKind::kHostLinkToDirectory;
}

bool IsLink(const Entry& entry) {
  return IsHostLink(entry) || entry.kind == EntryKind::kLinkToFile ||
         entry.kind == EntryKind::kLinkToDirectory;
}

const Entry* Find(const std::string& key) {
  auto found = TheWorld().entries.find(key);
  return found == TheWorld().entries.end() ? nullptr : &found->second;
}

// The key of the entry a host link finally reaches; empty when dangling.
std::string HostLinkEnd(const std::string& key) {
  std::string at = key;
  // The limit ends a circle of links, which then counts as dangling. A key that is no host link is
  // its own end, and Windows links are not followed.
  for (int hops = 0; hops < 32; ++hops) {
    const Entry* entry = Find(at);
    if (!entry) return std::string();
    if (!IsHostLink(*entry)) return at;
    at = Normalise(entry->target);
  }
  return std::string();
}

bool IsDangling(const std::string& key, const Entry& entry) {
  return IsHostLink(entry) && HostLinkEnd(key).empty();
}

bool IsReadOnly(const Entry& entry) {
  // Files keep the mark in the body that their hard links share, so changing it through one name
  // shows through all; entries without a body use their own.
  return entry.body ? entry.body->read_only : entry.read_only;
}

// Removes one name; the file itself goes with its last.
void Unlink(const std::string& key) {
  auto found = TheWorld().entries.find(key);
  if (found == TheWorld().entries.end()) return;
  // The count must drop before the erase, while the body can still be reached through this entry;
  // the other names then see the new count.
  if (found->second.body) --found->second.body->links;
  TheWorld().entries.erase(found);
}

DWORD Attributes(const std::string& key, const Entry& entry) {
  DWORD attributes = 0;
  switch (entry.kind) {
    case EntryKind::kFile:
      attributes = FILE_ATTRIBUTE_ARCHIVE;
      break;
    case EntryKind::kDirectory:
      attributes = FILE_ATTRIBUTE_DIRECTORY;
      break;
    case EntryKind::kLinkToFile:
      attributes = FILE_ATTRIBUTE_REPARSE_POINT;
      break;
    case EntryKind::kLinkToDirectory:
    case EntryKind::kHostLinkToDirectory:
      attributes = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
      break;
    case EntryKind::kHostLinkToFile: {
      // The recursion goes one level deep, because HostLinkEnd never returns the key of another
      // host link. Returning here also takes the read-only mark from the target, not from the
      // link.
      const std::string end = HostLinkEnd(key);
      const Entry* target = end.empty() ? nullptr : Find(end);
      return target ? Attributes(end, *target) : FILE_ATTRIBUTE_ARCHIVE;
    }
  }
  if (IsReadOnly(entry)) attributes |= FILE_ATTRIBUTE_READONLY;
  return attributes;
}

// The entry at `path` itself, or the reason there is none.
const Entry* Lookup(const std::string& path, DWORD* error) {
  World& world = TheWorld();
  const std::string key = Normalise(path);
  // Errors set by SetQueryError win over the entry, so a path can exist and still fail to be
  // queried. `error` is written just when null is returned.
  auto failing = world.query_errors.find(key);
  if (failing != world.query_errors.end()) {
    *error = failing->second;
    return nullptr;
  }
  auto found = world.entries.find(key);
  // A dangling host link falls through to the not-found case here, although Find and Exists still
  // see its entry.
  if (found != world.entries.end() && !IsDangling(key, found->second)) {
    return &found->second;
  }
  // With no "c:\a", asking for "c:\a\b" gives ERROR_PATH_NOT_FOUND. For "c:\a" itself the cut is
  // at 2, below 3, so the drive counts as present and the answer is ERROR_FILE_NOT_FOUND.
  const size_t cut = key.rfind('\\');
  const bool parent_there =
      cut == std::string::npos || cut < 3 ||
      world.entries.count(key.substr(0, cut)) != 0;
  *error = parent_there ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
  return nullptr;
}


WideString Wide(const std::string& utf8) {
  WideString wide;
  for (size_t i = 0; i < utf8.size();) {
    const unsigned char lead = static_cast<unsigned char>(utf8[i]);
    char32_t cp = lead;
    size_t n = 1;
    if (lead >= 0xF0) cp = lead & 0x07, n = 4;
    else if (lead >= 0xE0) cp = lead & 0x0F, n = 3;
    else if (lead >= 0xC0) cp = lead & 0x1F, n = 2;
    // The second bound keeps a sequence cut off at the end of the text from reading past it.
    for (size_t k = 1; k < n && i + k < utf8.size(); ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    }
    i += n;
    if (cp >= 0x10000) {
      // Splits into a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose upper bits 0x3D give
      // 0xD83D and lower ten bits 0x200 give 0xDE00.
      cp -= 0x10000;
      wide.push_back(static_cast<WCHAR>(0xD800 + (cp >> 10)));
      wide.push_back(static_cast<WCHAR>(0xDC00 + (cp & 0x3FF)));
    } else {
      wide.push_back(static_cast<WCHAR>(cp));
    }
  }
  return wide;
}

std::string Utf8(const WideString& wide) {
  std::string utf8;
  utf8.reserve(wide.size());
  for (size_t i = 0; i < wide.size(); ++i) {
    char32_t cp = static_cast<char16_t>(wide[i]);
    // A surrogate without its partner is not an error: it is written as a three-byte sequence,
    // which Wide turns back into the same unit.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < wide.size()) {
      const char32_t low = static_cast<char16_t>(wide[i + 1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    if (cp < 0x80) {
      utf8.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      utf8.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      utf8.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      utf8.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      utf8.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      utf8.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      utf8.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      utf8.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      utf8.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      utf8.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return utf8;
}

void Reset(const Options& options) {
  TheWorld() = World();
  // Set after the assignment, which would otherwise wipe them.
  TheWorld().options = options;
}

// This is the live object, so a test can change an option in the middle of a run without losing
// its files and handles.
Options& CurrentOptions() { return TheWorld().options; }

void SetEnvironment(const std::string& name, const std::string& value) {
  TheWorld().environment[name] = value;
}

void UnsetEnvironment(const std::string& name) {
  TheWorld().environment.erase(name);
}

std::string Environment(const std::string& name) {
  auto& environment = TheWorld().environment;
  auto found = environment.find(name);
  return found == environment.end() ? "<unset>" : found->second;
}

void AddProgram(const std::string& command_prefix, const Program& program) {
  TheWorld().programs[command_prefix] = program;
}

void AddFile(const std::string& path, bool read_only) {
  Entry entry;
  entry.kind = EntryKind::kFile;
  entry.body = std::make_shared<Body>();
  entry.body->read_only = read_only;
  Insert(path, entry);
}

void AddDirectory(const std::string& path) {
  Entry entry;
  entry.kind = EntryKind::kDirectory;
  Insert(path, entry);
}

void AddLink(const std::string& path, const std::string& target,
             EntryKind kind) {
  Entry entry;
  entry.kind = kind;
  entry.target = target;
  Insert(path, entry);
}

void MakeCaseSensitive(const std::string& path) {
  // Keys already stored are not rebuilt, so an entry added earlier under this folder with capitals
  // in its name would no longer be found.
  TheWorld().case_sensitive.push_back(Normalise(path));
}

void AddHardLink(const std::string& path, const std::string& existing) {
  // The copy shares the body pointer, so both names see one link count and one read-only mark.
  // `existing` must be a file already added: at() throws for an unknown path, and folders and
  // links have no body.
  Entry entry = TheWorld().entries.at(Normalise(existing));
  ++entry.body->links;
  Insert(path, entry);
}

bool FileState(const std::string& path, bool* read_only, DWORD* links) {
  const Entry* entry = Find(Normalise(path));
  // On false the two outputs are left unwritten.
  if (!entry || !entry->body) return false;
  *read_only = entry->body->read_only;
  *links = entry->body->links;
  return true;
}

void SetQueryError(const std::string& path, DWORD error) {
  TheWorld().query_errors[Normalise(path)] = error;
}

void HoldOpen(const std::string& path) {
  // Call this after adding the entry, since Insert replaces the entry and the hold with it.
  TheWorld().entries[Normalise(path)].held_open = true;
}

void HoldOpenUntil(const std::string& path, DWORD slept_ms) {
  Entry& entry = TheWorld().entries[Normalise(path)];
  entry.held_open = true;
  // Measured against the total slept since Reset, not from this call; passing 0 holds the entry
  // for good.
  entry.held_until = slept_ms;
}

DWORD SleptMs() { return TheWorld().slept_ms; }

void SetProcessState(DWORD process_id, ProcessState state, DWORD exit_code) {
  TheWorld().process_ids[process_id] = {state, exit_code};
}

bool Exists(const std::string& path) {
  return TheWorld().entries.count(Normalise(path)) != 0;
}

std::vector<std::string> Calls() {
  std::vector<std::string> lines;
  for (const LogLine& line : TheWorld().log) {
    lines.push_back(line.count == 1
                        ? line.text
                        : line.text + " x" + std::to_string(line.count));
  }
  return lines;
}

void ClearLog() { TheWorld().log.clear(); }

// Works on the folded lines, so three equal calls in a row come back as one line ending in " x3".
std::vector<std::string> CallsOf(const std::vector<std::string>& names) {
  std::vector<std::string> lines;
  for (const std::string& line : Calls()) {
    const std::string name = line.substr(0, line.find('('));
    if (std::find(names.begin(), names.end(), name) != names.end()) {
      lines.push_back(line);
    }
  }
  return lines;
}

std::vector<std::string> CallNames() {
  std::vector<std::string> names;
  for (const LogLine& line : TheWorld().log) {
    // The repeat count is dropped here: a call folded in the log gives its name once.
    names.push_back(line.text.substr(0, line.text.find('(')));
  }
  return names;
}

void RunThreads() {
  // The size is read again each round because a routine may start further threads, which then run
  // in this same pass.
  for (size_t i = 0; i < TheWorld().workers.size(); ++i) {
    Worker& worker = TheWorld().workers[i];
    if (worker.ran) continue;
    // Marked before the call, so a wait or RunThreads reached from inside the routine does not
    // start it a second time. The routine runs on the caller's thread and must return for the loop
    // to go on.
    worker.ran = true;
    worker.routine(worker.parameter);
  }
}

size_t ThreadsStarted() { return TheWorld().workers.size(); }

LPTHREAD_START_ROUTINE ThreadRoutine(size_t index) {
  return TheWorld().workers.at(index).routine;
}

std::vector<Attempt> Attempts() { return TheWorld().attempts; }

std::vector<std::string> Started() {
  std::vector<std::string> lines;
  for (const Process& process : TheWorld().processes) {
    lines.push_back(process.command_line);
  }
  return lines;
}

bool IsRunning(size_t index) { return TheWorld().processes.at(index).running; }

std::vector<std::string> OpenHandles() {
  std::vector<std::string> labels;
  for (const auto& handle : TheWorld().handles) {
    if (handle.second.open) labels.push_back(handle.second.label);
  }
  return labels;
}

void EndRun() {
  // Handles are reported but not closed, so calling this twice records each leak twice.
  for (const std::string& label : OpenHandles()) {
    Problem("handle still open at the end of the run: " + label);
  }
  if (TheWorld().com_initialised != 0) {
    Problem("COM still initialised at the end of the run");
  }
}

std::vector<std::string> Problems() { return TheWorld().problems; }

// The file ID of the entry at `key`; a host link has its target's, as Wine
// lists and opens it. The names of one file share its ID.
ULONGLONG IdOf(const std::string& key) {
  // An empty end means a dangling link or an unknown key; the key itself is then looked up, giving
  // a dangling link an ID of its own and an unknown key 0.
  const std::string end = HostLinkEnd(key);
  auto found = TheWorld().entries.find(end.empty() ? key : end);
  if (found == TheWorld().entries.end()) return 0;
  Entry& entry = found->second;
  if (entry.id == 0 && entry.body) {
    // Another name of the same file may have been given one already.
    for (const auto& other : TheWorld().entries) {
      if (other.second.body == entry.body && other.second.id != 0) entry.id = other.second.id;
    }
  }
  // IDs are handed out on first request, starting above the 0 that marks none yet, so their values
  // depend on the order of asking; tests should compare them, not expect fixed numbers.
  if (entry.id == 0) entry.id = ++TheWorld().next_id;
  return entry.id;
}

}  // namespace fake
