// Putting the installer's UI in front of the user once the backend is ready,
// and staying alive as long as the backend runs.
#ifndef QRV_WINDOW_INSTALLER_WINDOW_H
#define QRV_WINDOW_INSTALLER_WINDOW_H

#include "platform/wide_text.h"
#include "platform/win32.h"

// The first installed browser that can show an app window (Edge, then
// Chrome), or empty when there is none.
WideString FindAppBrowser();

// Opens `address` in an app window of that browser on a throw-away profile,
// or with the default handler; sweeps the profiles earlier launchers left
// on a thread of its own while it waits for the backend to end, stops the
// sweep, and removes the profile. Takes over the backend's process and
// thread handles: closes them and leaves them null in `backend_process`.
void ShowInstallerWindow(const WideString& address,
                         PROCESS_INFORMATION* backend_process);

#endif  // QRV_WINDOW_INSTALLER_WINDOW_H
