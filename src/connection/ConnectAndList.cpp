/*
 * Signs an IMAP client in, lists its mailboxes and pairs each name with a message count, and
 * separately builds the text for a failed connection. The listing goes over the same names twice:
 * first to collect the selectable ones to ask, then to merge their counts back in list order. The
 * error text is built in layers, from ConnectErrorText through ConnectErrorLines to
 * ProviderHelpPage, without touching the client.
 */
#include "connection/ConnectAndList.h"

#include "imap/ImapClient.h"
#include "platform/Error.h"
#include "platform/MakerSite.h"

namespace connection {

std::vector<MailboxRow> ConnectAndList(imap::ImapClient& client, const imap::ConnectionSettings& settings,
                                       bool oneAtATime, bool leaveUnread) {
    client.connectAndLogin(settings);   // closes the connection itself when it fails
    // The handler below reads this token before it touches the client; when it has turned false,
    // neither disconnect nor closeNow is called.
    const auto alive = client.aliveToken();
    std::vector<MailboxRow> rows;
    try {
        const QStringList names = client.listMailboxes().value_or(QStringList());
        rows.reserve(std::size_t(names.size()));
        // A mailbox that cannot hold messages is not selected: only the others are asked.
        QStringList asked;
        for (const QString& name : names) {
            if (client.selectable(name))
                asked << name;
        }
        std::vector<std::optional<int>> counts;
        if (oneAtATime) {
            for (const QString& name : asked)
                counts.push_back(leaveUnread ? client.examine(name) : client.select(name));
        } else {
            counts = client.selectAll(asked, 64, leaveUnread);
        }
        // Moves on only for selectable names, so counts must hold one entry per asked name, in the
        // same order. With A, B (not selectable) and C, counts has two entries: A takes counts[0],
        // B gets none, C takes counts[1].
        std::size_t next = 0;
        for (const QString& name : names) {
            if (client.selectable(name))
                rows.push_back(MailboxRow{name, counts[next++], false});
            else
                rows.push_back(MailboxRow{name, std::nullopt, false, false});
        }
    } catch (const platform::Error& e) {
        // A half-listed account is of no use, and a timed-out stream cannot be trusted. A
        // user's stop leaves a working connection: it gets its LOGOUT.
        if (*alive && e.kind == platform::ErrorKind::Interrupted)
            client.disconnect();
        else if (*alive)
            client.closeNow();
        throw;
    }
    return rows;
}

std::optional<QString> ProviderHelpPage(const QString& email) {
    const QString address = email.toLower();
    const QString hotmail = QStringLiteral("/blog/how-to-download-emails-from-hotmail/");
    const QString gmail = QStringLiteral("/blog/how-to-download-emails-from-gmail/");
    // Rules using contains stop at the dot and accept any ending, such as "@hotmail.co.uk"; those
    // using endsWith need the whole domain.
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

QString ConnectErrorLines(const QString& message, const QString& email) {
    QString text = message;
    // Without a matching provider the message is returned unchanged, with no trailing CR.
    if (const std::optional<QString> page = ProviderHelpPage(email))
        text += QLatin1Char('\r') + platform::makerAddress(*page);
    return text;
}

QString ConnectErrorText(const QString& message, const QString& email) {
    return QStringLiteral("\r\r") + ConnectErrorLines(message, email);
}

}   // namespace connection
