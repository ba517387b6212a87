#ifndef QRV_LAUNCHER_UI_ADDRESS_H
#define QRV_LAUNCHER_UI_ADDRESS_H

#include <string>

// Whether the backend's address may be opened: a web address, with no
// control character. Anything else would go to the default handler, which
// runs programs and opens files, or cut the browser's command line short.
bool IsOpenableAddress(const std::string& address);

#endif  // QRV_LAUNCHER_UI_ADDRESS_H
