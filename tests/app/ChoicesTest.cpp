/*
 * Checks the lists of TLS modes and SSL methods, whose rows can be found by list index, enum value
 * or text. The table tests walk the rows and look each one up in every direction, so two lookups
 * that disagree show up at the row concerned. The other tests cover what lies off the lists: a
 * text that is not exact gives nullopt, while an index outside the range still gives a row.
 */
#include "app/Choices.h"

#include "QtPrinters.h"
#include <gtest/gtest.h>

namespace {

using imap::SslMethod;
using imap::TlsMode;

// The window's list index, the mode, the caption the settings store, quarvel-cli's word.
TEST(Choices, TlsRowsReadEveryWay) {
    const struct {
        int index;
        TlsMode mode;
        const char* caption;
        const char* word;
    } kCases[] = {
        {0, TlsMode::NoTls, "No TLS", "none"},
        {1, TlsMode::Implicit, "Implicit TLS", "implicit"},
        {2, TlsMode::Explicit, "Explicit TLS", "explicit"},
        {3, TlsMode::Require, "Require TLS", "require"},
    };
    for (const auto& c : kCases) {
        // The same lines run for each row, so a failure is told apart by the caption added here.
        SCOPED_TRACE(c.caption);
        EXPECT_EQ(app::tlsChoiceAt(c.index).mode, c.mode);
        EXPECT_EQ(app::tlsIndex(c.mode), c.index);
        EXPECT_EQ(app::tlsCaption(c.mode), QLatin1String(c.caption));
        EXPECT_EQ(app::tlsModeFromCaption(QLatin1String(c.caption)), c.mode);
        EXPECT_EQ(app::tlsModeFromCliWord(QLatin1String(c.word)), c.mode);
    }
    // The default is row 1, not the row an index of -1 falls back to, which is row 0.
    EXPECT_EQ(app::kDefaultTlsMode, TlsMode::Implicit);
}

TEST(Choices, SslRowsReadEveryWay) {
    const struct {
        int index;
        SslMethod method;
        const char* caption;
    } kCases[] = {
        {0, SslMethod::SSLv2, "SSLv2"}, {1, SslMethod::SSLv23, "SSLv23"},   {2, SslMethod::SSLv3, "SSLv3"},
        {3, SslMethod::TLSv1, "TLSv1"}, {4, SslMethod::TLSv1_1, "TLSv1_1"}, {5, SslMethod::TLSv1_2, "TLSv1_2"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.caption);
        EXPECT_EQ(app::sslChoiceAt(c.index).method, c.method);
        EXPECT_EQ(app::sslIndex(c.method), c.index);
        EXPECT_EQ(app::sslCaption(c.method), QLatin1String(c.caption));
        EXPECT_EQ(app::sslMethodFromCaption(QLatin1String(c.caption)), c.method);
    }
    EXPECT_EQ(app::kDefaultSslMethod, SslMethod::SSLv23);
}

TEST(Choices, OnlyExactTextsNameARow) {
    // Case counts: the stored caption is "Implicit TLS", and its lower-case form gives no mode.
    EXPECT_EQ(app::tlsModeFromCaption(QStringLiteral("implicit tls")), std::nullopt);
    EXPECT_EQ(app::tlsModeFromCaption(QStringLiteral("implicit")), std::nullopt);   // a word is no caption
    EXPECT_EQ(app::tlsModeFromCliWord(QStringLiteral("Implicit TLS")), std::nullopt);
    EXPECT_EQ(app::tlsModeFromCliWord(QStringLiteral("starttls")), std::nullopt);
    EXPECT_EQ(app::sslMethodFromCaption(QStringLiteral("sslv23")), std::nullopt);
    EXPECT_EQ(app::sslMethodFromCaption(QStringLiteral("TLSv1_3")), std::nullopt);
}

// A list with nothing chosen (-1) or an index past its end still names a row.
TEST(Choices, IndexOutsideTheListGivesTheNearestRow) {
    // The TLS rows run from 0 to 3, so -1 becomes 0 and 4 becomes 3. The SSL rows run from 0 to 5,
    // so 6 becomes 5.
    EXPECT_EQ(app::tlsChoiceAt(-1).mode, TlsMode::NoTls);
    EXPECT_EQ(app::tlsChoiceAt(4).mode, TlsMode::Require);
    EXPECT_EQ(app::sslChoiceAt(-1).method, SslMethod::SSLv2);
    EXPECT_EQ(app::sslChoiceAt(6).method, SslMethod::TLSv1_2);
}

}   // namespace
