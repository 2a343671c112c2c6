#include "LocalHostLookup.h"

#include "imap/Transport.h"

#include <arpa/inet.h>
#include <netdb.h>

namespace testsupport {

void installLocalHostLookup() {
    imap::setHostLookup([](const QByteArray& host, quint32& address) {
        if (host.compare("localhost", Qt::CaseInsensitive) != 0)
            return EAI_NONAME;
        address = htonl(INADDR_LOOPBACK);
        return 0;
    });
}

}  // namespace testsupport
