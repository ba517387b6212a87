// The name of a launcher's throw-away browser profile: this prefix and the
// launcher's process id in decimal.
#ifndef QRV_WINDOW_PROFILE_NAME_H
#define QRV_WINDOW_PROFILE_NAME_H

#include "platform/wide_text.h"

constexpr const WCHAR* kProfileNamePrefix = WIDE("qrv-installer-ui-");

#endif  // QRV_WINDOW_PROFILE_NAME_H
