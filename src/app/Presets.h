#pragma once
// Account presets: the IMAP settings guessed from an e-mail address.

#include "app/Choices.h"

#include <QString>

#include <optional>

namespace app {

struct AccountGuess {
    std::optional<QString> Server;   // none leaves the server field as it is
    QString Username;                // the address exactly as typed
    int Port = 993;
    int TlsIndex = tlsIndex(kDefaultTlsMode);     // in kTlsChoices
    int SslIndex = sslIndex(kDefaultSslMethod);   // in kSslChoices
    QString Hint;                                 // status panel text; empty clears it
};

// Three providers' published consumer IMAP hosts, else "imap." + the address's domain.
// No side effects; any text is accepted.
AccountGuess GuessServerSettings(const QString& address);

// Whether the address is one of the three providers' above: their settings are built in and
// never looked up.
bool hasBuiltInPreset(const QString& address);

// The two app-password hints, pointing at the maker's articles.
QString gmailHint();
QString yahooHint();

}   // namespace app
