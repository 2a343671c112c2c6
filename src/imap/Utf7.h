#pragma once
// Modified UTF-7 for mailbox names (RFC 3501 section 5.1.3).

#include <QByteArray>
#include <QString>

#include <optional>

namespace imap::utf7 {

// Printable ASCII stays, "&" becomes "&-", everything else goes in "&...-" runs of
// modified base64 over UTF-16BE.
QByteArray encode(const QString& name);

// nullopt when the bytes are not valid modified UTF-7 (the caller then keeps them as received).
std::optional<QString> decode(const QByteArray& wire);

}   // namespace imap::utf7
