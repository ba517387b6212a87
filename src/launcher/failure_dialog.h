#ifndef QRV_LAUNCHER_FAILURE_DIALOG_H
#define QRV_LAUNCHER_FAILURE_DIALOG_H

#include <string>

// The one report a user ever sees: what is needed, and what the last
// backend that started and failed wrote, when it wrote anything.
void ShowFailureDialog(const std::string& captured_output);

#endif  // QRV_LAUNCHER_FAILURE_DIALOG_H
