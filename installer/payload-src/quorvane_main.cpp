// The sample payload's main program: a window that says the product runs,
// so that "Launch" on Setup's last step starts something a user can see.
#include <windows.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    MessageBoxW(nullptr, L"Quorvane 1.0.0 is installed and running.\n\n"
                L"This is the sample program that Quorvane Setup installs.",
                L"Quorvane", MB_OK | MB_ICONINFORMATION);
    return 0;
}
