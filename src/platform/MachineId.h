#pragma once
// The machine id sent with the update request: an id of this program on this machine,
// derived from the system's machine id, which itself never leaves the machine.

#include <QString>

namespace platform {

inline constexpr const char* kMachineIdFile = "/etc/machine-id";

// HMAC-SHA256 of the machine id keyed with the program's fixed application id, written in
// the 8-4-4-4-12 hexadecimal form of a GUID (its first 16 bytes). Empty when the file is
// missing or blank; throws platform::Error when it exists but cannot be read.
QString ReadMachineGuid(const QString& machineIdFile = QString::fromLatin1(kMachineIdFile));

}   // namespace platform
