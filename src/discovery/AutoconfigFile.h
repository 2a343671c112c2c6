#pragma once
// The reader of config-v1.1.xml, the settings file mail providers publish (and the public
// ISP database serves): only the IMAP servers it lists, read defensively.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <vector>

namespace discovery {

enum class SocketType { Ssl, StartTls, Plain };

struct IncomingServer {
    QString hostname;
    int port = 0;
    SocketType socketType = SocketType::Ssl;
    QString username;             // pattern as written: "%EMAILADDRESS%", "%EMAILLOCALPART%", ...
    QStringList authentication;   // in the file's order: "password-cleartext", "OAuth2", ...
};

struct AutoconfigFile {
    std::vector<IncomingServer> imapServers;   // in the file's order (its preference)
    QString refusal;                           // why the file was refused; empty when it was read
    bool read() const { return refusal.isEmpty(); }
};

// Real files are a few kilobytes; anything this large is not one.
constexpr qsizetype kMaxFileBytes = 128 * 1024;

// The IMAP servers of a file. A DTD (and with it every entity declaration, internal or
// external) refuses the whole file; unknown elements are skipped; a server without a
// valid host name or a port in 1..65535 is left out.
AutoconfigFile readAutoconfigFile(const QByteArray& bytes);

// A username pattern with the address filled in (%EMAILADDRESS%, %EMAILLOCALPART%,
// %EMAILDOMAIN%).
QString expandUsername(const QString& pattern, const QString& address);

}   // namespace discovery
