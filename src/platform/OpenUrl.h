#pragma once
// The desktop's "open" action for web addresses and files.

#include <QString>

namespace platform {

// Asks the desktop's default handler to open the address; returns false on failure. A web
// address goes through the desktop portal where there is one (openThroughPortal).
bool openUrl(const QString& address);
bool openLocalFile(const QString& path);

// Hands the address to the XDG desktop portal's OpenURI over the session bus, so it never
// stands on a command line that every local user can read in /proc (a sign-in address
// carries its state and PKCE challenge). False when there is no bus or no portal.
bool openThroughPortal(const QString& address);

}   // namespace platform
