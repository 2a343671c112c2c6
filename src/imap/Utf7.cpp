/*
 * Converts mailbox names between QString and their wire form, one character or run at a time.
 * encode gathers consecutive unprintable characters into a run that flushRun packs into six-bit
 * digits; decode reverses this through sextet and checks strictly, giving up on the first
 * malformed piece instead of returning part of a name.
 */
#include "imap/Utf7.h"

#include <cstdint>

namespace imap::utf7 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

int sextet(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == ',')
        return 63;
    return -1;
}

bool printable(char16_t c) {
    return c >= 0x20 && c <= 0x7e;
}

// Bits queue up in `bits`, `count` of them pending, and leave from the top six at a time. U+00E9
// gives 000000 001110 1001, and the last four are padded to 100100, so the output is &AOk-.
void flushRun(QByteArray& out, const QString& run) {
    std::uint32_t bits = 0;
    int count = 0;
    out += '&';
    for (QChar ch : run) {
        bits = (bits << 16) | ch.unicode();
        count += 16;
        while (count >= 6) {
            count -= 6;
            out += kAlphabet[(bits >> count) & 0x3f];
        }
        // Drops the digits already written; at most four bits stay, so the next 16 fit easily in
        // 32.
        bits &= (1u << count) - 1;
    }
    if (count > 0)
        out += kAlphabet[(bits << (6 - count)) & 0x3f];
    out += '-';
}

}   // namespace

QByteArray encode(const QString& name) {
    QByteArray out;
    QString run;
    for (QChar ch : name) {
        if (printable(ch.unicode())) {
            // The pending run must go out before this character to keep the order.
            if (!run.isEmpty()) {
                flushRun(out, run);
                run.clear();
            }
            out += ch == QLatin1Char('&') ? QByteArrayLiteral("&-") : QByteArray(1, char(ch.unicode()));
        } else {
            run += ch;
        }
    }
    if (!run.isEmpty())
        flushRun(out, run);
    return out;
}

std::optional<QString> decode(const QByteArray& wire) {
    QString out;
    qsizetype i = 0;
    const qsizetype n = wire.size();
    while (i < n) {
        const char c = wire[i];
        if (!printable(static_cast<unsigned char>(c)))
            return std::nullopt;
        if (c != '&') {
            out += QLatin1Char(c);
            ++i;
            continue;
        }
        // '-' is not a base64 digit here, so the first one found ends the run.
        const qsizetype end = wire.indexOf('-', i + 1);
        if (end < 0)
            return std::nullopt;   // shift never closed
        if (end == i + 1) {
            out += QLatin1Char('&');
            i = end + 1;
            continue;
        }
        std::uint32_t bits = 0;
        int count = 0;
        QString run;
        for (qsizetype k = i + 1; k < end; ++k) {
            const int v = sextet(wire[k]);
            if (v < 0)
                return std::nullopt;
            bits = (bits << 6) | std::uint32_t(v);
            count += 6;
            if (count >= 16) {
                count -= 16;
                run += QChar(char16_t((bits >> count) & 0xffff));
                bits &= (1u << count) - 1;
            }
        }
        // Leftover bits must be fewer than one sextet and zero (RFC 2152 padding rule).
        if (count >= 6 || bits != 0 || run.isEmpty())
            return std::nullopt;
        // Surrogates must come as high then low; a lone or reversed one makes the whole name
        // invalid.
        for (qsizetype k = 0; k < run.size(); ++k) {
            const char16_t u = run[k].unicode();
            if (QChar::isHighSurrogate(u)) {
                if (k + 1 >= run.size() || !QChar::isLowSurrogate(run[k + 1].unicode()))
                    return std::nullopt;
                ++k;
            } else if (QChar::isLowSurrogate(u)) {
                return std::nullopt;
            }
        }
        out += run;
        i = end + 1;
    }
    return out;
}

}   // namespace imap::utf7
