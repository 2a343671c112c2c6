#pragma once
// The connection lists the window, the settings file and quarvel-cli share. A row's position
// is its index in the window's list; its caption is what the list shows and what the settings
// file stores.

#include "imap/ConnectionSettings.h"

#include <QLatin1String>
#include <QString>

#include <iterator>
#include <optional>

namespace app {

struct TlsChoice {
    imap::TlsMode mode;
    QLatin1String caption;   // "TLS" value
    QLatin1String cliWord;   // quarvel-cli --tls (which takes the caption as well)
};
inline constexpr TlsChoice kTlsChoices[] = {
    {imap::TlsMode::NoTls, QLatin1String("No TLS"), QLatin1String("none")},
    {imap::TlsMode::Implicit, QLatin1String("Implicit TLS"), QLatin1String("implicit")},
    {imap::TlsMode::Explicit, QLatin1String("Explicit TLS"), QLatin1String("explicit")},
    {imap::TlsMode::Require, QLatin1String("Require TLS"), QLatin1String("require")},
};
inline constexpr imap::TlsMode kDefaultTlsMode = imap::TlsMode::Implicit;

struct SslChoice {
    imap::SslMethod method;
    QLatin1String caption;   // "SSL" value; quarvel-cli --ssl takes exactly this word too
};
inline constexpr SslChoice kSslChoices[] = {
    {imap::SslMethod::SSLv2, QLatin1String("SSLv2")},     {imap::SslMethod::SSLv23, QLatin1String("SSLv23")},
    {imap::SslMethod::SSLv3, QLatin1String("SSLv3")},     {imap::SslMethod::TLSv1, QLatin1String("TLSv1")},
    {imap::SslMethod::TLSv1_1, QLatin1String("TLSv1_1")}, {imap::SslMethod::TLSv1_2, QLatin1String("TLSv1_2")},
};
inline constexpr imap::SslMethod kDefaultSslMethod = imap::SslMethod::SSLv23;

// Index in the window's list; -1 for a value with no row.
constexpr int tlsIndex(imap::TlsMode mode) {
    for (int i = 0; i < int(std::size(kTlsChoices)); ++i) {
        if (kTlsChoices[i].mode == mode)
            return i;
    }
    return -1;
}
constexpr int sslIndex(imap::SslMethod method) {
    for (int i = 0; i < int(std::size(kSslChoices)); ++i) {
        if (kSslChoices[i].method == method)
            return i;
    }
    return -1;
}

// The row at a list index; an index outside the list (none chosen) gives the nearest row.
const TlsChoice& tlsChoiceAt(int index);
const SslChoice& sslChoiceAt(int index);

// Captions match exactly, letter case too: "implicit tls" names no row.
std::optional<imap::TlsMode> tlsModeFromCaption(const QString& caption);
std::optional<imap::SslMethod> sslMethodFromCaption(const QString& caption);
std::optional<imap::TlsMode> tlsModeFromCliWord(const QString& word);

QString tlsCaption(imap::TlsMode mode);
QString sslCaption(imap::SslMethod method);

}   // namespace app
