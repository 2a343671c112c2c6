// The mail settings file reader on any bytes: it ends, keeps to its caps, and whatever it
// takes is a usable server (a plain host name, a port in range).

#include "FuzzCheck.h"
#include "discovery/AutoconfigFile.h"
#include "discovery/MailDomain.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const discovery::AutoconfigFile file = discovery::readAutoconfigFile(bytes);
    FUZZ_CHECK(file.read() || file.imapServers.empty());
    for (const discovery::IncomingServer& server : file.imapServers) {
        FUZZ_CHECK(server.port >= 1 && server.port <= 65535);
        FUZZ_CHECK(discovery::hostName(server.hostname) == server.hostname);
        (void)discovery::expandUsername(server.username, QStringLiteral("ann@example.org"));
    }
    return 0;
}
