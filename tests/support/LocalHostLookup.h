#pragma once
// Name lookups in tests never leave the machine: "localhost" is 127.0.0.1, every other
// name is not found. Installed by the IMAP test servers.

namespace testsupport {
void installLocalHostLookup();
}
