/*
 * Checks the server settings guessed from an e-mail address. One loop passes each address in a
 * table to GuessServerSettings and compares the server and the hint with the row. User name, port
 * and both list indexes follow the same rule in every row, even where no server can be guessed.
 */
#include "app/Presets.h"

#include "QtPrinters.h"
#include <gtest/gtest.h>

namespace {

// Hints as the user reads them; the host is the build's maker host.
QString hint(const char* provider, const char* article) {
    // The three texts go in with one arg() call, so a percent sign inside one of them is not taken
    // for a placeholder.
    return QStringLiteral("Create \"%1 App Password\". More Info: https://%2%3")
        .arg(QString::fromUtf8(provider), QStringLiteral(QUARVEL_MAKER_HOST), QString::fromUtf8(article));
}

}   // namespace

TEST(Presets, GuessServerSettingsFromTheAddress) {
    const QString gmail = hint("Google", "/blog/how-to-download-emails-from-gmail/");
    const QString yahoo = hint("Yahoo", "/blog/how-to-download-emails-from-yahoo/");
    // The text after the first @ decides. "notgmail.com" ends in "gmail.com" and gets Gmail's
    // server, but "googlemail.com" does not and gets "imap." plus itself. A domain needs a dot and
    // at least three characters: "a." gives nothing, "a.b" gives "imap.a.b".
    const struct {
        const char* name;
        const char* address;
        const char* server;   // nullptr: none, the field stays as it is
        QString hint;
    } kCases[] = {
        {"Gmail", "ann@gmail.com", "imap.gmail.com", gmail},
        {"Gmail in capitals keeps them in the user name", "Ann.Lee@GMAIL.COM", "imap.gmail.com", gmail},
        {"a longer domain ending in Gmail's", "ann@notgmail.com", "imap.gmail.com", gmail},
        {"Yahoo", "bob@yahoo.com", "imap.mail.yahoo.com", yahoo},
        {"Hotmail", "cy@hotmail.com", "outlook.office365.com", QString()},
        {"Googlemail falls to the general rule", "ann@googlemail.com", "imap.googlemail.com", QString()},
        {"Outlook.com", "dee@outlook.com", "imap.outlook.com", QString()},
        {"Live", "dee@live.com", "imap.live.com", QString()},
        {"MSN", "dee@msn.com", "imap.msn.com", QString()},
        {"other domain, lowered", "Eve@Example.ORG", "imap.example.org", QString()},
        {"no @ but a dot: the whole text", "example.net", "imap.example.net", QString()},
        {"two @: everything after the first", "a@b@mail.example.com", "imap.b@mail.example.com", QString()},
        {"ends in @", "ann@", nullptr, QString()},
        {"domain without a dot", "ann@localhost", nullptr, QString()},
        {"domain of two characters", "ann@a.", nullptr, QString()},
        {"domain of three characters with a dot", "ann@a.b", "imap.a.b", QString()},
        {"empty", "", nullptr, QString()},
        {"non-ASCII letters are not lowered", "Jörg@ÄBC.example", "imap.Äbc.example", QString()},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const app::AccountGuess guess = app::GuessServerSettings(QString::fromUtf8(c.address));
        if (c.server)
            EXPECT_EQ(guess.Server, QString::fromUtf8(c.server));
        else
            EXPECT_EQ(guess.Server, std::nullopt);
        // The user name is the whole address as typed, capitals included; lowering applies to the
        // server name.
        EXPECT_EQ(guess.Username, QString::fromUtf8(c.address));
        EXPECT_EQ(guess.Port, 993);
        // Index 1 is Implicit TLS in the TLS list and SSLv23 in the SSL list, the defaults of
        // both, and 993 is the usual port for IMAP over TLS.
        EXPECT_EQ(guess.TlsIndex, 1);
        EXPECT_EQ(guess.SslIndex, 1);
        EXPECT_EQ(guess.Hint, c.hint);
    }
}
