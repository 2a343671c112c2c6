/*
 * Checks the modified UTF-7 of IMAP mailbox names in both directions, and that decode gives
 * nullopt for malformed input.
 */
#include "imap/Utf7.h"

#include "QtPrinters.h"
#include <gtest/gtest.h>

namespace {

// The rows are used both ways, so wire must be the exact form that encode produces, not just one
// that decode accepts.
const struct {
    const char* name;
    const char* wire;
    const char16_t* shown;
} kRoundTrips[] = {
    {"plain ascii", "INBOX", u"INBOX"},
    {"escaped ampersand", "Tom &- Jerry", u"Tom & Jerry"},
    {"non-ascii letter", "Entw&APw-rfe", u"Entwürfe"},
    {"rfc 3501 example", "~peter/mail/&U,BTFw-/&ZeVnLIqe-", u"~peter/mail/台北/日本語"},
    {"cyrillic", "&BB4EQgQ,BEAEMAQyBDsENQQ9BD0ESwQ1-", u"Отправленные"},
    {"surrogate pair", "Mood &2D3eAA-", u"Mood \U0001F600"},
    {"empty", "", u""},
};

TEST(Utf7, DecodesAndEncodesMailboxNames) {
    for (const auto& c : kRoundTrips) {
        SCOPED_TRACE(c.name);
        const QString shown = QString::fromUtf16(c.shown);
        EXPECT_EQ(imap::utf7::decode(QByteArray(c.wire)), shown);
        EXPECT_EQ(imap::utf7::encode(shown), QByteArray(c.wire));
    }
}

TEST(Utf7, InvalidNamesAreRefused) {
    // In "&APw-" three letters carry 18 bits: 16 for the letter ü and two padding bits, which must
    // be zero. "&APx-" sets one of them, and "&AP-" has 12 bits, too few for a 16-bit unit.
    const struct {
        const char* name;
        QByteArray wire;
    } kInvalid[] = {
        {"shift never closed", "&Jjo"},
        {"bad base64 letter", "&A*w-"},
        {"non-zero padding bits", "&APx-"},
        {"odd byte count", "&AP-"},
        {"lone high surrogate", "&2D0-"},
        {"lone low surrogate", "&3gA-"},
        {"eight-bit byte", QByteArray("Entw\xc3\xbcrfe")},
        {"control character", QByteArray("a\tb")},
    };
    for (const auto& c : kInvalid) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(imap::utf7::decode(c.wire), std::nullopt);
    }
}

}   // namespace
