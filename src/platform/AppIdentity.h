#pragma once
// The application's names and version, read once from its own version block.

#include <QString>

namespace platform {

struct TAppIdentity {
    QString CompanyName;
    QString ProductName;
    QString AppTitle;     // CompanyName + " - " + ProductName
    QString AppVersion;   // "%d.%d" of the fixed file version; 65535.65535 without one
};

// Identity of the given file's version block; throws as ReadEXEVersionData does.
TAppIdentity LoadAppIdentity(const QString& fileName);
// Identity of the running executable.
TAppIdentity LoadAppIdentity();

}   // namespace platform
