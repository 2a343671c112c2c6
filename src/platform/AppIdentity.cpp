/*
 * Fills the identity from a file's version block, taking the names and the fixed version number
 * through separate reads of the same file.
 */
#include "platform/AppIdentity.h"

#include "platform/KnownFolders.h"
#include "platform/VersionInfo.h"

namespace platform {

TAppIdentity LoadAppIdentity(const QString& fileName) {
    const TEXEVersionData data = ReadEXEVersionData(fileName);
    TAppIdentity identity;
    identity.CompanyName = data.CompanyName;
    identity.ProductName = data.ProductName;
    // With no fixed version, all 32 bits are set, so both halves print as 65535.
    identity.AppVersion = formatAppVersion(fileVersionMS(readVersionBlock(fileName)).value_or(0xFFFFFFFFu));
    identity.AppTitle = identity.CompanyName + QStringLiteral(" - ") + identity.ProductName;
    return identity;
}

TAppIdentity LoadAppIdentity() {
    return LoadAppIdentity(applicationFilePath());
}

}   // namespace platform
