#include "launcher/failure_dialog.h"

#include "backend/backend_launch.h"
#include "platform/wide_text.h"

void ShowFailureDialog(const std::string& captured_output) {
  WideString text =
      WIDE("Could not start the installer backend (Python 3.10+ is required).")
      WIDE("\n")
      WIDE("Install Python 3 from ")
      WIDE("https://www.python.org/downloads/")
      WIDE(" and check 'Add Python to PATH'.");
  if (!captured_output.empty()) {
    text += WIDE("\n\nDetails:\n");
    text += WidenBytes(captured_output);
  }
  MessageBoxW(nullptr, text.c_str(), WIDE("Quorvane Installer"),
              MB_OK | MB_ICONERROR);
}
