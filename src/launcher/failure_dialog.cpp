#include "launcher/failure_dialog.h"

#include "backend/backend_launch.h"
#include "platform/wide_text.h"

namespace {

bool IsHighSurrogate(WCHAR unit) { return unit >= 0xD800 && unit <= 0xDBFF; }

// The address on one line of its own: control characters show as U+FFFD,
// and past the limit it is cut, never inside a surrogate pair, and ends in
// an ellipsis.
WideString RejectedAddressLine(const std::string& address) {
  const WideString wide = WidenBytes(address);
  WideString shown;
  size_t characters = 0;
  for (size_t at = 0; at < wide.size(); ++at) {
    if (characters == kRejectedAddressCharacters) {
      shown += static_cast<WCHAR>(0x2026);
      break;
    }
    const WCHAR unit = wide[at];
    if (unit < 0x20 || unit == 0x7F) {
      shown += static_cast<WCHAR>(0xFFFD);
    } else {
      shown += unit;
      if (IsHighSurrogate(unit) && at + 1 < wide.size()) shown += wide[++at];
    }
    ++characters;
  }
  return WIDE("The installer backend announced an address that cannot be ")
         WIDE("opened: ") + shown;
}

typedef BOOL(WINAPI* SetDpiAwarenessContext)(DPI_AWARENESS_CONTEXT);

// Without it the system draws the box at 96 dpi and stretches the bitmap,
// which blurs its text on a scaled screen. Asked for by name: systems
// before Windows 10 1703 lack the call, and go on unaware. Returns user32,
// for the caller to let go once the box is closed.
HMODULE BecomeDpiAware() {
  HMODULE user32 = LoadLibraryExW(WIDE("user32.dll"), nullptr,
                                  LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (user32 == nullptr) return nullptr;
  const FARPROC found = GetProcAddress(user32, "SetProcessDpiAwarenessContext");
  if (found != nullptr) {
    const auto set_awareness =
        reinterpret_cast<SetDpiAwarenessContext>(reinterpret_cast<void*>(found));
    set_awareness(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  }
  return user32;
}

}  // namespace

void ShowFailureDialog(const std::string& captured_output,
                       const std::string& rejected_address) {
  WideString text =
      WIDE("Could not start the installer backend (Python 3.10+ is required).")
      WIDE("\n")
      WIDE("Install Python 3 from ")
      WIDE("https://www.python.org/downloads/")
      WIDE(" and check 'Add Python to PATH'.");
  WideString details = WidenBytes(captured_output);
  if (!rejected_address.empty()) {
    if (!details.empty()) details += WIDE("\n");
    details += RejectedAddressLine(rejected_address);
  }
  if (!details.empty()) {
    text += WIDE("\n\nDetails:\n");
    text += details;
  }
  HMODULE user32 = BecomeDpiAware();
  MessageBoxW(nullptr, text.c_str(), WIDE("Quorvane Installer"),
              MB_OK | MB_ICONERROR);
  if (user32 != nullptr) FreeLibrary(user32);
}
