#pragma once
// Connect and mailbox list without the window: sign in, list, open each mailbox for its
// count; plus the help page for a provider and the text the error window shows.

#include "imap/ConnectionSettings.h"

#include <QString>

#include <optional>
#include <vector>

namespace imap {
class ImapClient;
}

namespace connection {

struct MailboxRow {
    QString name;               // decoded from modified UTF-7, full hierarchy path
    std::optional<int> count;   // nullopt when the server refused the selection or it has none
    bool ticked = false;
    bool selectable = true;   // false: listed \Noselect or \NonExistent, never selected
};

// Signs in and returns one row per listed mailbox, in the server's LIST order. A refused
// LIST gives no rows, a refused SELECT a row without a count, and so does a mailbox the
// server lists as one that cannot be selected (it is not selected). Any failure throws
// platform::Error; after the sign-in it first closes the connection, so that the client
// and the window agree that nothing is connected.
// The counts are asked all at once (commands in flight together, replies matched by tag),
// or with oneAtATime each after the previous answer. With leaveUnread (the default) they
// come from EXAMINE, which changes nothing on the server (no \Recent cleared, no mailbox
// rewritten); else from SELECT.
std::vector<MailboxRow> ConnectAndList(imap::ImapClient& client, const imap::ConnectionSettings& settings,
                                       bool oneAtATime = false, bool leaveUnread = true);

// The path of the maker's help article for the address's provider; the last matching rule wins.
std::optional<QString> ProviderHelpPage(const QString& email);

// The message, then CR and the help address when the provider has one.
QString ConnectErrorLines(const QString& message, const QString& email);
// The error window's text: CR CR, then ConnectErrorLines.
QString ConnectErrorText(const QString& message, const QString& email);

}   // namespace connection
