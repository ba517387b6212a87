#ifndef QRV_LAUNCHER_FAILURE_DIALOG_H
#define QRV_LAUNCHER_FAILURE_DIALOG_H

#include <string>

// Rejected addresses are named up to this many characters.
constexpr size_t kRejectedAddressCharacters = 200;

// The one report a user ever sees: what is needed, and what the last
// backend that started and failed wrote, when it wrote anything. A backend
// that came up with an address the launcher will not open is named last,
// with the address; an empty address adds nothing.
void ShowFailureDialog(const std::string& captured_output,
                       const std::string& rejected_address);

#endif  // QRV_LAUNCHER_FAILURE_DIALOG_H
