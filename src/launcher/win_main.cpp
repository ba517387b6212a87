// The Windows entry point; the command line and the other arguments are
// not read.
#include "launcher/run_launcher.h"
#include "platform/win32.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) { return RunLauncher(); }
