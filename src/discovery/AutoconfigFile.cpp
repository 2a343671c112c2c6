#include "discovery/AutoconfigFile.h"

#include "discovery/MailDomain.h"

#include <QXmlStreamReader>

namespace discovery {
namespace {

constexpr qsizetype kMaxTextChars = 1024;   // a host name, a pattern, a method's name
constexpr std::size_t kMaxServers = 32;     // real files list two or three

// The element's own text (child elements passed over), or nothing when too long.
std::optional<QString> shortText(QXmlStreamReader& xml) {
    const QString text = xml.readElementText(QXmlStreamReader::SkipChildElements);
    if (xml.hasError() || text.size() > kMaxTextChars)
        return std::nullopt;
    return text.trimmed();
}

std::optional<int> portNumber(const QString& text) {
    if (text.isEmpty() || text.size() > 5)
        return std::nullopt;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
    }
    const int port = text.toInt();
    return port >= 1 && port <= 65535 ? std::optional<int>(port) : std::nullopt;
}

std::optional<SocketType> socketType(const QString& text) {
    if (text == QLatin1String("SSL"))
        return SocketType::Ssl;
    if (text == QLatin1String("STARTTLS"))
        return SocketType::StartTls;
    if (text == QLatin1String("plain"))
        return SocketType::Plain;
    return std::nullopt;
}

// One <incomingServer type="imap">; the reader stands on its start and ends on its end.
// Nothing when a part is missing or not understood.
std::optional<IncomingServer> readServer(QXmlStreamReader& xml) {
    IncomingServer server;
    bool haveHost = false, havePort = false, haveSocket = false;
    while (xml.readNextStartElement()) {
        const auto name = xml.name();
        if (name == QLatin1String("hostname")) {
            const auto text = shortText(xml);
            const auto host = text ? hostName(*text) : std::nullopt;
            if (host) {
                server.hostname = *host;
                haveHost = true;
            }
        } else if (name == QLatin1String("port")) {
            const auto text = shortText(xml);
            if (const auto port = text ? portNumber(*text) : std::nullopt) {
                server.port = *port;
                havePort = true;
            }
        } else if (name == QLatin1String("socketType")) {
            const auto text = shortText(xml);
            if (const auto type = text ? socketType(*text) : std::nullopt) {
                server.socketType = *type;
                haveSocket = true;
            }
        } else if (name == QLatin1String("username")) {
            if (const auto text = shortText(xml))
                server.username = *text;
        } else if (name == QLatin1String("authentication")) {
            if (const auto text = shortText(xml); text && !text->isEmpty())
                server.authentication << *text;
        } else {
            xml.skipCurrentElement();   // unknown to us: passwordNote, future additions
        }
        if (xml.hasError())
            return std::nullopt;
    }
    if (!haveHost || !havePort || !haveSocket)
        return std::nullopt;
    return server;
}

}   // namespace

AutoconfigFile readAutoconfigFile(const QByteArray& bytes) {
    AutoconfigFile file;
    if (bytes.size() > kMaxFileBytes) {
        file.refusal = QStringLiteral("the settings file is larger than %1 KB").arg(kMaxFileBytes / 1024);
        return file;
    }
    QXmlStreamReader xml(bytes);
    // Entities are only declared in a DTD, and real files have none: refusing the DTD
    // leaves no entity to expand, internal ("XML bomb") or external.
    auto refuseDtd = [&] {
        if (xml.tokenType() != QXmlStreamReader::DTD)
            return false;
        file.refusal = QStringLiteral("the settings file declares a DTD");
        return true;
    };
    while (!xml.atEnd() && !xml.isStartElement()) {
        xml.readNext();
        if (refuseDtd())
            return file;
    }
    if (xml.hasError() || xml.name() != QLatin1String("clientConfig")) {
        file.refusal = QStringLiteral("the settings file is not a mail settings file");
        return file;
    }
    while (!xml.atEnd()) {
        xml.readNext();
        if (refuseDtd())
            return {{}, file.refusal};
        if (!xml.isStartElement())
            continue;
        // incomingServer only counts inside emailProvider; any other element is passed over
        // whole, so a server hidden in an unknown element is not taken.
        if (xml.name() == QLatin1String("emailProvider"))
            continue;
        if (xml.name() == QLatin1String("incomingServer") &&
            xml.attributes().value(QLatin1String("type")) == QLatin1String("imap")) {
            if (auto server = readServer(xml); server && file.imapServers.size() < kMaxServers)
                file.imapServers.push_back(std::move(*server));
            continue;
        }
        xml.skipCurrentElement();
    }
    if (xml.hasError()) {
        file.imapServers.clear();
        file.refusal = QStringLiteral("the settings file is not well-formed XML");
    }
    return file;
}

QString expandUsername(const QString& pattern, const QString& address) {
    const qsizetype at = address.lastIndexOf(QLatin1Char('@'));
    const QString local = at < 0 ? address : address.left(at);
    const QString domain = at < 0 ? QString() : address.mid(at + 1);
    QString out = pattern;
    out.replace(QLatin1String("%EMAILADDRESS%"), address);
    out.replace(QLatin1String("%EMAILLOCALPART%"), local);
    out.replace(QLatin1String("%EMAILDOMAIN%"), domain);
    return out;
}

}   // namespace discovery
