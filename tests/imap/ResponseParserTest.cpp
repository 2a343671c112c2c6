#include "imap/ResponseParser.h"

#include "QtPrinters.h"
#include <gtest/gtest.h>

namespace {

using imap::ResponseLine;

ResponseLine plain(const char* text) {
    return ResponseLine{QByteArray(text), {}, {}};
}

// A line with one literal: `before` ends with the "{n}" marker.
ResponseLine withLiteral(const QByteArray& before, const QByteArray& literal, const QByteArray& after) {
    ResponseLine line;
    line.text = before + after;
    line.literalEnds.push_back(before.size());
    line.literals.push_back(literal);
    return line;
}

TEST(ResponseParser, ListedNames) {
    const struct {
        const char* name;
        ResponseLine line;
        std::optional<QByteArray> expected;
    } kCases[] = {
        {"quoted", plain("* LIST (\\HasNoChildren) \"/\" \"INBOX\""), QByteArray("INBOX")},
        {"atom", plain("* LIST () \".\" Sent"), QByteArray("Sent")},
        {"quoted with escapes", plain("* LIST () \"/\" \"say \\\"hi\\\" \\\\ back\""),
         QByteArray("say \"hi\" \\ back")},
        {"literal", withLiteral("* LIST () \"/\" {7}", "odd\"box", ""), QByteArray("odd\"box")},
        {"nil delimiter", plain("* LIST (\\Noselect) NIL Top"), QByteArray("Top")},
        {"lower-case keyword", plain("* list () \"/\" Drafts"), QByteArray("Drafts")},
        {"not a list line", plain("* LSUB () \"/\" Drafts"), std::nullopt},
        {"tagged line", plain("C3 OK LIST done"), std::nullopt},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(imap::listedName(c.line), c.expected);
    }
}

TEST(ResponseParser, ExistsCount) {
    EXPECT_EQ(imap::existsCount(plain("* 23 EXISTS")), 23);
    EXPECT_EQ(imap::existsCount(plain("* 0 exists")), 0);
    EXPECT_EQ(imap::existsCount(plain("* 5 RECENT")), std::nullopt);
    EXPECT_EQ(imap::existsCount(plain("* OK [UIDVALIDITY 3] EXISTS")), std::nullopt);
}

TEST(ResponseParser, FetchedMessage) {
    const QByteArray body("Subject: x\r\n\r\n8-bit \xe9\xff bytes (and parens)\r\n");
    const struct {
        const char* name;
        ResponseLine line;
        int number;
        std::optional<QByteArray> expected;
    } kCases[] = {
        {"alone", withLiteral("* 4 FETCH (RFC822 {44}", body, ")"), 4, body},
        {"flags before", withLiteral("* 4 FETCH (FLAGS (\\Seen \\Recent) RFC822 {44}", body, ")"), 4, body},
        {"flags after", withLiteral("* 4 FETCH (RFC822 {44}", body, " FLAGS (\\Seen))"), 4, body},
        {"size item is another item", withLiteral("* 4 FETCH (RFC822.SIZE 44 RFC822 {44}", body, ")"), 4, body},
        {"other message", withLiteral("* 5 FETCH (RFC822 {44}", body, ")"), 4, std::nullopt},
        {"flags only", plain("* 4 FETCH (FLAGS (\\Seen))"), 4, std::nullopt},
        {"nil", plain("* 4 FETCH (RFC822 NIL)"), 4, std::nullopt},
        {"quoted", plain("* 4 FETCH (RFC822 \"tiny\")"), 4, QByteArray("tiny")},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(imap::fetchedMessage(c.line, c.number), c.expected);
    }
}

TEST(ResponseParser, Capabilities) {
    EXPECT_TRUE(imap::hasCapability(plain("* CAPABILITY IMAP4rev1 starttls LOGINDISABLED"), "STARTTLS"));
    EXPECT_FALSE(imap::hasCapability(plain("* CAPABILITY IMAP4rev1 X-STARTTLS"), "STARTTLS"));
    EXPECT_FALSE(imap::hasCapability(plain("* OK [CAPABILITY IMAP4rev1 STARTTLS] ready"), "STARTTLS"));
    EXPECT_TRUE(imap::isCapabilityLine(plain("* CAPABILITY IMAP4rev1")));
}

TEST(ResponseParser, TypedResponses) {
    using Kind = imap::Response::Kind;
    using imap::Status;
    const struct {
        const char* name;
        const char* line;
        Kind kind;
        const char* tag;
        Status status;
        const char* code;
        const char* codeData;
        const char* text;
        qint64 number;
        const char* dataName;
    } kCases[] = {
        // clang-format off
        {"tagged OK with code",   "C7 OK [READ-WRITE] Select completed", Kind::Tagged, "C7", Status::Ok, "READ-WRITE", "", "[READ-WRITE] Select completed", -1, ""},
        {"tagged NO, lower case", "C3 no no such mailbox",               Kind::Tagged, "C3", Status::No, "", "", "no such mailbox", -1, ""},
        {"bare status line",      "OK done",                             Kind::Tagged, "",   Status::Ok, "", "", "done", -1, ""},
        {"untagged OK with data", "* OK [UIDVALIDITY 1700000000] UIDs",  Kind::Untagged, "", Status::Ok, "UIDVALIDITY", "1700000000", "[UIDVALIDITY 1700000000] UIDs", -1, ""},
        {"untagged BYE",          "* BYE shutting down",                 Kind::Untagged, "", Status::Bye, "", "", "shutting down", -1, ""},
        {"exists",                "* 23 EXISTS",                         Kind::Untagged, "", Status::None, "", "", "", 23, "EXISTS"},
        {"fetch",                 "* 5 fetch (FLAGS (\\Seen))",        Kind::Untagged, "", Status::None, "", "", "", 5, "FETCH"},
        {"list",                  "* LIST () \"/\" INBOX",             Kind::Untagged, "", Status::None, "", "", "", -1, "LIST"},
        {"capability",            "* CAPABILITY IMAP4rev1 STARTTLS",     Kind::Untagged, "", Status::None, "", "", "", -1, "CAPABILITY"},
        {"continuation",          "+ go ahead",                          Kind::Continuation, "", Status::None, "", "", "go ahead", -1, ""},
        {"tag without status",    "C9 whatever",                         Kind::Tagged, "C9", Status::None, "", "", "", -1, ""},
        // clang-format on
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const imap::Response r = imap::parseResponse(plain(c.line));
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_EQ(r.tag, QByteArray(c.tag));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.code, QByteArray(c.code));
        EXPECT_EQ(r.codeData, QByteArray(c.codeData));
        EXPECT_EQ(r.text, QByteArray(c.text));
        EXPECT_EQ(r.number, c.number);
        EXPECT_EQ(r.name, QByteArray(c.dataName));
        EXPECT_EQ(r.line.text, QByteArray(c.line));
    }
}

TEST(ResponseParser, WhichLiteralIsAFetchedMessage) {
    const struct {
        const char* name;
        const char* lineSoFar;
        std::optional<qint64> number;
    } kCases[] = {
        {"alone", "* 4 FETCH (RFC822 {44}", 4},
        {"after flags", "* 12 FETCH (FLAGS (\\Seen) RFC822 {7}", 12},
        {"lower case", "* 3 fetch (rfc822 {7}", 3},
        {"header only", "* 4 FETCH (RFC822.HEADER {44}", std::nullopt},
        {"inside a nested list", "* 4 FETCH (X (RFC822 {44}", std::nullopt},
        {"not a fetch", "* LIST () \"/\" {5}", std::nullopt},
        {"tagged", "C4 OK {5}", std::nullopt},
        {"no number", "* FETCH (RFC822 {5}", std::nullopt},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(imap::fetchLiteralNumber(QByteArray(c.lineSoFar)), c.number);
    }
}

TEST(ResponseParser, EightBitTextReadsAsQuestionMarks) {
    EXPECT_EQ(imap::asciiText(QByteArray("Gr\xc3\xbc\xc3\x9f"
                                         "e")),
              QStringLiteral("Gr????e"));
}

}   // namespace
