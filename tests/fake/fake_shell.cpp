// user32, shell32 and ole32 as the launcher calls them: logged, never shown.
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

// ---- user32 and shell32 ----

int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
  Log(std::string("MessageBoxW(") + (owner ? "owner" : "null") + ", " +
      Quote(text) + ", " + Quote(caption) + ", " + Hex(type) + ")");
  return 1;  // IDOK
}

HINSTANCE ShellExecuteW(HWND owner, LPCWSTR operation, LPCWSTR file,
                        LPCWSTR parameters, LPCWSTR directory, INT show) {
  // The quoted arguments are the test's only view of the launch, since nothing is started here; a
  // null string is logged as null without quotes.
  Log(std::string("ShellExecuteW(") + (owner ? "owner" : "null") + ", " +
      Quote(operation) + ", " + Quote(file) + ", " + Quote(parameters) + ", " +
      Quote(directory) + ", " + std::to_string(show) + ")");
  // ShellExecuteW reports success by a value above 32, so a caller testing for that takes 42 as a
  // successful launch.
  return reinterpret_cast<HINSTANCE>(static_cast<uintptr_t>(42));
}

// ---- ole32 ----

HRESULT CoInitializeEx(LPVOID reserved, DWORD co_init) {
  std::string model;
  if (co_init & COINIT_APARTMENTTHREADED) model += "APARTMENTTHREADED";
  if (co_init & COINIT_DISABLE_OLE1DDE) model += "|DISABLE_OLE1DDE";
  const DWORD rest = co_init & ~(COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  // Bits without a name here are still logged, and so is a model without any named bit: 0 gives
  // "|0x0", while both named bits together give "APARTMENTTHREADED|DISABLE_OLE1DDE".
  if (rest != 0 || model.empty()) model += "|" + Hex(rest);
  Log(std::string("CoInitializeEx(") + (reserved ? "reserved" : "null") + ", " +
      model + ")");
  const HRESULT result = TheWorld().options.com_init_result;
  // S_FALSE passes SUCCEEDED too, so it must be paired with its own CoUninitialize;
  // RPC_E_CHANGED_MODE fails and must not be.
  if (SUCCEEDED(result)) ++TheWorld().com_initialised;
  return result;
}

void CoUninitialize() {
  Log("CoUninitialize()");
  // The count stays at zero on a surplus call, so a later successful CoInitializeEx is still
  // balanced correctly.
  if (TheWorld().com_initialised == 0) {
    fake::Problem("CoUninitialize without a successful CoInitializeEx");
    return;
  }
  --TheWorld().com_initialised;
}
