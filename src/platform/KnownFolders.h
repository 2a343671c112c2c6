#pragma once
// Per-user folders and the program's own location.

#include <QString>

namespace platform {

QString desktopFolder();         // empty when it cannot be determined
QString userConfigFolder();      // $XDG_CONFIG_HOME, else ~/.config
QString userRuntimeFolder();     // $XDG_RUNTIME_DIR, else the temp folder
QString applicationFilePath();   // full path of the running executable (/proc/self/exe)
QString applicationFolder();

}   // namespace platform
