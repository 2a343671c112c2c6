/*
 * Checks the rules that turn what the user entered into a request, and the server's answer into a
 * yes or no. Most tests run a table of inputs through one function: address check, message text,
 * trimming and reply check. The later ones go on to the encoded form fields and to real posts
 * against two test servers, one without TLS and one with it.
 */
#include "QtPrinters.h"
#include <gtest/gtest.h>

#include "HttpTestServer.h"
#include "services/Feedback.h"

using services::FeedbackChoice;

// The domain needs a part before its first dot. After that dot letters, digits, dots and hyphens
// may follow in any mix, but the last character may not be a dot or a hyphen. So "a@b..c" passes:
// "b", the first dot, then ".c". The row with a trailing line break guards the end of the match,
// as a pattern closed with a plain "$" would let it through.
TEST(Feedback, IsValidEmailAddressMatchesTheWholeText) {
    const struct {
        const char* name;
        const char* address;
        bool valid;
    } kCases[] = {
        {"plain", "ann@example.com", true},
        {"upper case and plus", "Ann.Lee+news@Example.COM", true},
        {"shortest", "a@b.c", true},
        {"dots and hyphens after the first dot", "a_b@mail-1.co.uk", true},
        {"two dots in the domain tail", "a@b..c", true},
        {"no dot after the @ part", "ann@localhost", false},
        {"ends in a dot", "ann@example.com.", false},
        {"ends in a hyphen", "ann@example.com-", false},
        {"dot right after @", "ann@.example.com", false},
        {"nothing before @", "@example.com", false},
        {"blank inside", "ann lee@example.com", false},
        {"two @", "a@b@example.com", false},
        {"underscore in the domain", "ann@my_host.com", false},
        {"non-ASCII letter", "\xC3\xA4nn@example.com", false},
        {"trailing line break", "ann@example.com\n", false},
        {"empty", "", false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // Decoding from UTF-8 turns the two bytes C3 A4 into one letter, so that row tests a
        // letter and not two stray bytes.
        EXPECT_EQ(services::IsValidEmailAddress(QString::fromUtf8(c.address)), c.valid);
    }
}

// Trimming applies to the whole message and not to its lines, so inner blank lines stay. For the
// lines "", "  \tfirst", "second  " and "" the message is "first", CR LF, "second", and the choice
// goes in front with a lone CR.
TEST(Feedback, ComposesChoiceLineWithLoneCrAndMessageLinesWithCrLf) {
    const struct {
        const char* name;
        FeedbackChoice choice;
        QStringList lines;
        const char* expected;   // nullptr: nothing to send
    } kCases[] = {
        {"like, one line", FeedbackChoice::Like, {QStringLiteral("Great tool")}, "I like it!\rGreat tool"},
        {"dislike, two lines",
         FeedbackChoice::Dislike,
         {QStringLiteral("Slow"), QStringLiteral("on start")},
         "I dislike it!\rSlow\r\non start"},
        {"no choice", FeedbackChoice::None, {QStringLiteral("Hello")}, "Hello"},
        {"message trimmed at both ends",
         FeedbackChoice::Like,
         {QString(), QStringLiteral("  \tfirst"), QStringLiteral("second  "), QString()},
         "I like it!\rfirst\r\nsecond"},
        {"inner blank line kept",
         FeedbackChoice::None,
         {QStringLiteral("a"), QString(), QStringLiteral("b")},
         "a\r\n\r\nb"},
        {"only blanks and breaks: nothing, even with a choice",
         FeedbackChoice::Like,
         {QStringLiteral("   "), QString(), QStringLiteral("\t")},
         nullptr},
        {"empty", FeedbackChoice::Dislike, {QString()}, nullptr},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::optional<QString> text = services::composeFeedbackText(c.choice, c.lines);
        if (!c.expected) {
            // Nothing to send is told apart from an empty text, so a caller can stop before
            // posting. A choice without a message also ends here.
            EXPECT_EQ(text, std::nullopt);
            continue;
        }
        // The text is dereferenced next, so a missing one has to end the test first.
        ASSERT_TRUE(text.has_value());
        EXPECT_EQ(*text, QString::fromUtf8(c.expected));
    }
}

// Trims at both ends what is not above U+0020, the blank. The no-break space U+00A0 is above it
// and stays, whereas QString::trimmed() would remove it. Its literal is split in two because the
// hex escape would otherwise take the "a" as a further digit.
TEST(Feedback, TrimsCharactersUpToBlankOnly) {
    const struct {
        const char* name;
        const char* text;
        const char* expected;
    } kCases[] = {
        {"blanks and tabs", "  ann@example.com \t", "ann@example.com"},
        {"line breaks", "\r\nann@example.com\r\n", "ann@example.com"},
        {"inner blank kept", " a b ", "a b"},
        {"no-break space is not trimmed",
         "\xC2\xA0"
         "a",
         "\xC2\xA0"
         "a"},
        {"only blanks", " \t ", ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(services::trimBlanksAndControls(QString::fromUtf8(c.text)), QString::fromUtf8(c.expected));
    }
}

// The comparison is exact in case and length once the ends are trimmed. "OK\r\nmore" fails because
// its break is inside the text, where trimming does not reach.
TEST(Feedback, ReceivedExactlyWhenTheTrimmedReplyIsOK) {
    const struct {
        const char* reply;
        bool received;
    } kCases[] = {
        {"OK", true},  {"OK\r\n", true}, {"OK\n", true},    {" \tOK ", true}, {"ok", false},
        {"Ok", false}, {"OK.", false},   {"NOT OK", false}, {"", false},      {"OK\r\nmore", false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.reply);
        EXPECT_EQ(services::isFeedbackReceived(QString::fromUtf8(c.reply)), c.received);
    }
}

TEST(Feedback, FieldsInOrderAndEmailOnlyWhenGiven) {
    const platform::TAppIdentity identity{QStringLiteral("ZELMARK"), QStringLiteral("Quarvel"),
                                          QStringLiteral("ZELMARK - Quarvel"), QStringLiteral("2.1")};
    // With an empty address the field is left out altogether, rather than sent as "email=" with no
    // value.
    EXPECT_EQ(services::encodeFormBody(services::feedbackFields(identity, QStringLiteral("I like it!\rGreat"), {})),
              QByteArray("cmd=feedback&appname=ZELMARK+-+Quarvel&version=2.1&feedback=I+like+it%21%0DGreat"));
    EXPECT_EQ(services::encodeFormBody(
                  services::feedbackFields(identity, QStringLiteral("Hi"), QStringLiteral("ann@example.com"))),
              QByteArray("cmd=feedback&appname=ZELMARK+-+Quarvel&version=2.1&feedback=Hi&email=ann%40example.com"));
}

// Sends the same fields to a server without TLS and to one with it; only the second may receive
// them.
TEST(Feedback, SentOverHttpsOnly) {
    using testsupport::HttpReply;
    using testsupport::HttpTestServer;
    const platform::TAppIdentity identity{QStringLiteral("ZELMARK"), QStringLiteral("Quarvel"),
                                          QStringLiteral("ZELMARK - Quarvel"), QStringLiteral("2.1")};
    const services::FormFields fields =
        services::feedbackFields(identity, QStringLiteral("Hi"), QStringLiteral("ann@example.com"));

    HttpTestServer plain;   // answers "OK", but only over plain HTTP
    plain.setDefaultReply(HttpReply::text("OK"));
    // The server stands ready to answer OK, so a false result means that no plain attempt was
    // made.
    EXPECT_FALSE(services::sendFeedback(QString::fromStdString(plain.host()), fields));
    EXPECT_TRUE(plain.requests().empty()) << "the address went out in the clear";

    HttpTestServer secure(HttpTestServer::Tls::On);
    secure.setDefaultReply(HttpReply::text("OK"));
    // The CA file is passed because the test server's certificate would not be accepted without
    // it.
    EXPECT_TRUE(
        services::sendFeedback(QString::fromStdString(secure.host()), fields, QString::fromStdString(secure.caFile())));
    ASSERT_EQ(secure.requests().size(), 1u);
    EXPECT_TRUE(secure.requests()[0].secure);
    EXPECT_EQ(secure.requests()[0].target, "/php/feedback.php");
}
