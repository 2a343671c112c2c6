/*
 * Turns list positions, captions and command-line words into TLS and SSL settings and back, using
 * the two constant tables as the only source. Lookups by text scan a table and return nullopt when
 * no row matches, while lookups by position always give a row.
 */
#include "app/Choices.h"

#include <algorithm>

namespace app {

namespace {

template <typename Row, std::size_t N>
const Row& rowAt(const Row (&rows)[N], int index) {
    // Index -1 becomes 0, and 9 in a four-row table becomes 3.
    return rows[std::clamp(index, 0, int(N) - 1)];
}

}   // namespace

const TlsChoice& tlsChoiceAt(int index) {
    return rowAt(kTlsChoices, index);
}

const SslChoice& sslChoiceAt(int index) {
    return rowAt(kSslChoices, index);
}

std::optional<imap::TlsMode> tlsModeFromCaption(const QString& caption) {
    for (const TlsChoice& row : kTlsChoices) {
        if (caption == row.caption)
            return row.mode;
    }
    return std::nullopt;
}

std::optional<imap::SslMethod> sslMethodFromCaption(const QString& caption) {
    for (const SslChoice& row : kSslChoices) {
        if (caption == row.caption)
            return row.method;
    }
    return std::nullopt;
}

std::optional<imap::TlsMode> tlsModeFromCliWord(const QString& word) {
    for (const TlsChoice& row : kTlsChoices) {
        if (word == row.cliWord)
            return row.mode;
    }
    return std::nullopt;
}

QString tlsCaption(imap::TlsMode mode) {
    // A mode without a row has index -1 and so gets the first caption.
    return tlsChoiceAt(tlsIndex(mode)).caption;
}

QString sslCaption(imap::SslMethod method) {
    return sslChoiceAt(sslIndex(method)).caption;
}

}   // namespace app
