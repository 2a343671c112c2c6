#pragma once
// Name lookups in tests never leave the machine: "localhost" is 127.0.0.1, every other
// name is not found. Given to every client that connects by name.

#include "imap/Transport.h"

namespace testsupport {
imap::HostLookup localHostLookup();
// TCP transports that look names up with localHostLookup().
imap::TransportFactory localTransports();
}   // namespace testsupport
