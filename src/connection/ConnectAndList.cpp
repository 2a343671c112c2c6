#include "connection/ConnectAndList.h"

#include "imap/ImapClient.h"
#include "platform/Error.h"
#include "platform/MakerSite.h"

namespace connection {

std::vector<MailboxRow> ConnectAndList(imap::ImapClient& client, const imap::ConnectionSettings& settings,
                                       bool oneAtATime) {
    client.connectAndLogin(settings);   // closes the connection itself when it fails
    const auto alive = client.aliveToken();
    std::vector<MailboxRow> rows;
    try {
        const QStringList names = client.listMailboxes().value_or(QStringList());
        rows.reserve(std::size_t(names.size()));
        if (oneAtATime) {
            for (const QString& name : names)
                rows.push_back(MailboxRow{name, client.select(name), false});
        } else {
            const std::vector<std::optional<int>> counts = client.selectAll(names);
            for (qsizetype i = 0; i < names.size(); ++i)
                rows.push_back(MailboxRow{names[i], counts[std::size_t(i)], false});
        }
    } catch (const platform::Error&) {
        // A half-listed account is of no use, and a timed-out stream cannot be trusted.
        if (*alive)
            client.closeNow();
        throw;
    }
    return rows;
}

std::optional<QString> ProviderHelpPage(const QString& email) {
    const QString address = email.toLower();
    const QString hotmail = QStringLiteral("/blog/how-to-download-emails-from-hotmail/");
    const QString gmail = QStringLiteral("/blog/how-to-download-emails-from-gmail/");
    const struct {
        bool matches;
        QString page;
    } kRules[] = {
        {address.contains(QLatin1String("@hotmail.")), hotmail},
        {address.contains(QLatin1String("@outlook.")), hotmail},
        {address.contains(QLatin1String("@live.")), hotmail},
        {address.contains(QLatin1String("@windowslive.")), hotmail},
        {address.contains(QLatin1String("@msn.")), hotmail},
        {address.endsWith(QLatin1String("@gmail.com")), gmail},
        {address.endsWith(QLatin1String("@googlemail.com")), gmail},
        {address.contains(QLatin1String("@yahoo.")), QStringLiteral("/blog/how-to-download-emails-from-yahoo/")},
        {address.endsWith(QLatin1String("@mail.com")), QStringLiteral("/blog/how-to-download-emails-from-mail-com/")},
    };
    std::optional<QString> page;
    for (const auto& rule : kRules) {
        if (rule.matches)
            page = rule.page;   // a later rule replaces an earlier one
    }
    return page;
}

QString ConnectErrorText(const QString& message, const QString& email) {
    QString text = QStringLiteral("\r\r") + message;
    if (const std::optional<QString> page = ProviderHelpPage(email))
        text += QLatin1Char('\r') + platform::makerAddress(*page);
    return text;
}

}  // namespace connection
