/*
 * Answers lookups without a resolver: "localhost", in any letter case, gives the loopback address
 * in network byte order, other names EAI_NONAME.
 */
#include "LocalHostLookup.h"

#include <arpa/inet.h>
#include <netdb.h>

namespace testsupport {

imap::HostLookup localHostLookup() {
    return [](const QByteArray& host, quint32& address) {
        if (host.compare("localhost", Qt::CaseInsensitive) != 0)
            return EAI_NONAME;
        address = htonl(INADDR_LOOPBACK);
        return 0;
    };
}

imap::TransportFactory localTransports() {
    return imap::tcpTransports(localHostLookup());
}

}   // namespace testsupport
