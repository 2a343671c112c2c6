#pragma once
// The desktop's "open" action for web addresses and files.

#include <QString>

namespace platform {

// Asks the desktop's default handler to open the address; returns false on failure.
bool openUrl(const QString& address);
bool openLocalFile(const QString& path);

}   // namespace platform
