/*
 * Checks how one server line, with its literals already split out, becomes an imap::Response, and
 * which parts of that value are filled for which sort of line. The helpers build a ResponseLine
 * from plain text or around one literal, run imap::parseResponse and reduce the result to a single
 * optional, so that a table row can state one expected value. The tests then go payload by
 * payload, from LIST and FETCH through SEARCH, STATUS and capabilities to the fields common to all
 * responses. Two functions that take raw bytes instead of a ResponseLine, fetchLiteralNumber and
 * asciiText, come last. The tests share no state.
 */
#include "imap/ResponseParser.h"

#include "QtPrinters.h"
#include <gtest/gtest.h>

namespace {

using imap::ResponseLine;

// Fits a line without literals: both literal lists stay empty. The text is read up to its
// terminating zero, so a row cannot hold a zero byte.
ResponseLine plain(const char* text) {
    return ResponseLine{QByteArray(text), {}, {}};
}

// The typed payloads read as the questions the client asks of a line.
std::optional<QByteArray> listedName(const ResponseLine& line) {
    const imap::Response r = imap::parseResponse(line);
    // The payload is there for LIST but not for LSUB or a tagged line, so a missing payload, not
    // an empty name, marks a line of another kind.
    return r.list ? std::optional<QByteArray>(r.list->name) : std::nullopt;
}

std::optional<qint64> existsCount(const ResponseLine& line) {
    const imap::Response r = imap::parseResponse(line);
    // Comparing with upper case is enough because the parser folds the keyword before storing it:
    // "* 0 exists" passes too. The name must be tested along with the number, since RECENT and
    // FETCH lines carry a number as well. A count of 0 is a real answer and stays distinct from
    // nullopt.
    return r.kind == imap::Response::Kind::Untagged && r.name == "EXISTS" ? std::optional<qint64>(r.number)
                                                                          : std::nullopt;
}

std::optional<QByteArray> fetchedMessage(const ResponseLine& line, int number) {
    const imap::Response r = imap::parseResponse(line);
    // A message is Absent, Nil or Bytes, and the first two both become nullopt here; the
    // FetchItems test tells them apart. The number is compared as well, so the bytes of message 5
    // are refused when 4 was asked for.
    if (r.number != number || !r.fetch || r.fetch->message != imap::FetchItems::Message::Bytes)
        return std::nullopt;
    return r.fetch->messageBytes;
}

// A line with one literal: `before` ends with the "{n}" marker.
ResponseLine withLiteral(const QByteArray& before, const QByteArray& literal, const QByteArray& after) {
    ResponseLine line;
    line.text = before + after;
    // The offset in text right after the marker. The literal's own bytes stay out of text, and
    // entry i of literalEnds belongs to entry i of literals.
    line.literalEnds.push_back(before.size());
    line.literals.push_back(literal);
    return line;
}

TEST(ResponseParser, ListedNames) {
    const struct {
        const char* name;
        ResponseLine line;
        // nullopt means that the line is no LIST response. The literal row holds a bare quote,
        // which would end a quoted name early but is plain data in a literal.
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
        EXPECT_EQ(listedName(c.line), c.expected);
    }
}

TEST(ResponseParser, ListedAttributesAndDelimiter) {
    const imap::Response r = imap::parseResponse(plain("* LIST (\\HasNoChildren \\NoSelect) \"/\" Top"));
    ASSERT_TRUE(r.list);
    // Attributes keep the order, backslash and spelling of the line. They are not folded as the
    // keyword is, so code that compares them has to deal with letter case itself.
    EXPECT_EQ(r.list->attributes, QList<QByteArray>({"\\HasNoChildren", "\\NoSelect"}));
    EXPECT_EQ(r.list->delimiter, QByteArray("/"));
    // Either \NoSelect or \NonExistent is enough to make a mailbox unselectable; \HasNoChildren
    // and \Marked have no such effect.
    EXPECT_FALSE(r.list->selectable());
    const imap::Response nonexistent = imap::parseResponse(plain("* LIST (\\NonExistent) NIL Gone"));
    ASSERT_TRUE(nonexistent.list);
    // NIL means that there is no hierarchy delimiter. QByteArray treats null and empty as equal,
    // so this check does not tell which of the two is stored.
    EXPECT_EQ(nonexistent.list->delimiter, QByteArray());
    EXPECT_FALSE(nonexistent.list->selectable());
    EXPECT_TRUE(imap::parseResponse(plain("* LIST (\\Marked) \".\" Sent")).list->selectable());
}

TEST(ResponseParser, ExistsCount) {
    EXPECT_EQ(existsCount(plain("* 23 EXISTS")), 23);
    EXPECT_EQ(existsCount(plain("* 0 exists")), 0);
    EXPECT_EQ(existsCount(plain("* 5 RECENT")), std::nullopt);
    // EXISTS is part of the free text of a status line here, so it must not be taken for the data
    // keyword.
    EXPECT_EQ(existsCount(plain("* OK [UIDVALIDITY 3] EXISTS")), std::nullopt);
}

TEST(ResponseParser, FetchedMessage) {
    // The body holds line ends, bytes above 127 and parentheses, so a parser that searched literal
    // bytes for the closing parenthesis would go wrong here.
    const QByteArray body("Subject: x\r\n\r\n8-bit \xe9\xff bytes (and parens)\r\n");
    const struct {
        const char* name;
        ResponseLine line;
        int number;
        // Items before or after the message must not hide it. RFC822.SIZE begins like RFC822, so
        // item names have to be compared whole.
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
        EXPECT_EQ(fetchedMessage(c.line, c.number), c.expected);
    }
}

TEST(ResponseParser, FetchItems) {
    using Message = imap::FetchItems::Message;
    const struct {
        const char* name;
        const char* line;
        // UID 0 is no valid UID and reads like a missing one. In "(X (UID 5))" the inner list is
        // the value of X, so its UID is not the message's own.
        std::optional<quint32> uid;
        // Nil means that the item was named but had no bytes, Absent that it was not named. BODY[]
        // fills the same field as RFC822.
        Message message;
        std::optional<quint64> size;
        // The id arrives in parentheses and is stored without them: (M6d99ac3) becomes M6d99ac3.
        const char* emailId;
        // Kept as the digits sent, not as an integer. The value must still be an unquoted number,
        // so "12" in quotes is not accepted.
        const char* gmailId;
    } kCases[] = {
        // clang-format off
        {"uid and nil",          "* 4 FETCH (UID 4711 RFC822 NIL)",                 4711u,        Message::Nil,    std::nullopt, "", ""},
        {"body as peek answers", "* 4 FETCH (BODY[] \"x\" UID 9)",                   9u,           Message::Bytes,  std::nullopt, "", ""},
        {"size and id",          "* 4 FETCH (RFC822.SIZE 1234 EMAILID (M6d99ac3))", std::nullopt, Message::Absent, 1234u,        "M6d99ac3", ""},
        {"uid inside a list",    "* 4 FETCH (X (UID 5))",                            std::nullopt, Message::Absent, std::nullopt, "", ""},
        {"uid zero",             "* 4 FETCH (UID 0)",                                std::nullopt, Message::Absent, std::nullopt, "", ""},
        {"gmail id with uid",    "* 2 FETCH (X-GM-MSGID 1278455344230334865 UID 7)", 7u,          Message::Absent, std::nullopt, "", "1278455344230334865"},
        {"gmail id not a number", "* 2 FETCH (X-GM-MSGID \"12\")",                  std::nullopt, Message::Absent, std::nullopt, "", ""},
        // clang-format on
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const imap::Response r = imap::parseResponse(plain(c.line));
        ASSERT_TRUE(r.fetch);
        EXPECT_EQ(r.fetch->uid, c.uid);
        EXPECT_EQ(r.fetch->message, c.message);
        EXPECT_EQ(r.fetch->size, c.size);
        EXPECT_EQ(r.fetch->emailId, QByteArray(c.emailId));
        EXPECT_EQ(r.fetch->gmailMessageId, QByteArray(c.gmailId));
    }
    // An EXISTS line has a message number like a FETCH line, but the number alone must not create
    // a fetch payload.
    EXPECT_FALSE(imap::parseResponse(plain("* 4 EXISTS")).fetch);
}

TEST(ResponseParser, SearchNumbers) {
    const struct {
        const char* name;
        const char* line;
        // Words that are not a number from 1 to 4294967295 are skipped without losing the rest: of
        // 0, 4294967296, 7x and 12 just the 12 is kept. The 9 is left out because it stands in a
        // parenthesised list. A search without hits and a line that is no SEARCH data both give an
        // empty vector.
        std::vector<quint32> numbers;
    } kCases[] = {
        {"plain", "* SEARCH 2 5 4294967295", {2, 5, 4294967295u}},
        {"empty", "* SEARCH", {}},
        {"not UIDs skipped", "* search 0 4294967296 7x 12 (MODSEQ 9)", {12}},
        {"tagged is no data", "C3 OK SEARCH 5", {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(imap::parseResponse(plain(c.line)).searchNumbers, c.numbers);
    }
}

TEST(ResponseParser, StatusItems) {
    using N = std::optional<quint64>;
    const struct {
        const char* name;
        const char* line;
        // False when the line yields no StatusItems. One damaged figure is enough: with MESSAGES
        // 2x the sound UIDNEXT 3 is dropped too, whereas a bad word in SEARCH costs just itself.
        bool parsed;
        QByteArray mailbox;
        // nullopt marks an item that was not sent, which differs from a real count of 0. The
        // fields need 64 bits, as 90000000000 does not fit in 32.
        N messages, uidNext, uidValidity, highestModSeq;
    } kCases[] = {
        {"atom name", "* STATUS INBOX (MESSAGES 3 UIDNEXT 14 UIDVALIDITY 77)", true, "INBOX", 3, 14, 77, {}},
        {"quoted, any order, any case",
         "* status \"A \\\"b\\\"\" (uidvalidity 8 HIGHESTMODSEQ 90000000000 messages 0)",
         true,
         "A \"b\"",
         0,
         {},
         8,
         90000000000u},
        {"unknown items passed over", "* STATUS X (RECENT 1 MESSAGES 2 UNSEEN 1)", true, "X", 2, {}, {}, {}},
        {"a damaged figure: none", "* STATUS X (MESSAGES 2x UIDNEXT 3)", false, {}, {}, {}, {}, {}},
        {"no list", "* STATUS X", false, {}, {}, {}, {}, {}},
        {"tagged is no data", "C3 OK STATUS done", false, {}, {}, {}, {}, {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::optional<imap::StatusItems> items = imap::parseResponse(plain(c.line)).mailboxStatus;
        // Ends the test on a mismatch, so past this point an empty result is the expected one and
        // the loop can move on without reading it.
        ASSERT_EQ(items.has_value(), c.parsed);
        if (!items)
            continue;
        EXPECT_EQ(items->mailbox, c.mailbox);
        EXPECT_EQ(items->messages, c.messages);
        EXPECT_EQ(items->uidNext, c.uidNext);
        EXPECT_EQ(items->uidValidity, c.uidValidity);
        EXPECT_EQ(items->highestModSeq, c.highestModSeq);
    }
}

TEST(ResponseParser, Capabilities) {
    // announces() matches whole names without regard to case: starttls counts as STARTTLS,
    // X-STARTTLS does not.
    EXPECT_TRUE(imap::parseResponse(plain("* CAPABILITY IMAP4rev1 starttls LOGINDISABLED")).announces("STARTTLS"));
    EXPECT_FALSE(imap::parseResponse(plain("* CAPABILITY IMAP4rev1 X-STARTTLS")).announces("STARTTLS"));
    // A code announces capabilities too, but is no answer to a CAPABILITY command.
    const imap::Response greeting = imap::parseResponse(plain("* OK [CAPABILITY IMAP4rev1 STARTTLS] ready"));
    EXPECT_FALSE(greeting.announces("STARTTLS"));
    ASSERT_TRUE(greeting.capabilities);
    EXPECT_TRUE(imap::containsCapability(*greeting.capabilities, "starttls"));
    const imap::Response tagged = imap::parseResponse(plain("C1 OK [CAPABILITY IMAP4rev1 SASL-IR] done"));
    ASSERT_TRUE(tagged.capabilities);
    // The word CAPABILITY itself is not in the list, and the names keep their order and spelling.
    EXPECT_EQ(*tagged.capabilities, QList<QByteArray>({"IMAP4rev1", "SASL-IR"}));
    EXPECT_EQ(imap::parseResponse(plain("* CAPABILITY IMAP4rev1")).name, QByteArray("CAPABILITY"));
    // Another code leaves the optional unset, so a caller can tell "no list was sent" from "the
    // list lacks this name".
    EXPECT_FALSE(imap::parseResponse(plain("* OK [ALERT] ready")).capabilities);
}

// An alert is recognised by the bracketed code, in either letter case, on tagged and untagged
// lines alike. The word ALERT in the text after another code does not count.
TEST(ResponseParser, Alerts) {
    EXPECT_TRUE(imap::parseResponse(plain("* OK [ALERT] Mailbox over quota")).alert());
    EXPECT_TRUE(imap::parseResponse(plain("C2 NO [alert] Password expires")).alert());
    EXPECT_FALSE(imap::parseResponse(plain("* OK [READ-WRITE] ALERT")).alert());
    EXPECT_FALSE(imap::parseResponse(plain("* 3 EXISTS")).alert());
}

TEST(ResponseParser, TypedResponses) {
    using Kind = imap::Response::Kind;
    using imap::Status;
    const struct {
        const char* name;
        const char* line;
        Kind kind;
        // Empty for untagged lines and also for a bare "OK done", which still counts as Tagged. In
        // "C9 whatever" the first word is the tag although no status follows.
        const char* tag;
        Status status;
        const char* code;
        const char* codeData;
        // Starts right after the status word, so it still includes the bracketed code that is also
        // split into code and codeData. From [UIDVALIDITY 1700000000] the first word becomes code
        // and the rest codeData.
        const char* text;
        // -1 stands for a line without a number, which leaves 0 free as a real value.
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
        // The response keeps the line as received, so spelling that was folded in name can still
        // be read here.
        EXPECT_EQ(r.line.text, QByteArray(c.line));
    }
}

TEST(ResponseParser, WhichLiteralIsAFetchedMessage) {
    const struct {
        const char* name;
        // Ends with the marker: the answer has to come from the text before the literal, without
        // its bytes.
        const char* lineSoFar;
        // Set when the marker follows RFC822 at the outer level of a numbered FETCH. In the row
        // for 12 the flag list is closed again before RFC822, so the outer level is reached; in
        // "(X (RFC822 {44}" the inner list is still open.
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
    // Each byte above 127 becomes its own question mark, so two letters of two bytes give four.
    // The literal is split before the e because the hex escape would otherwise take that letter as
    // another digit.
    EXPECT_EQ(imap::asciiText(QByteArray("Gr\xc3\xbc\xc3\x9f"
                                         "e")),
              QStringLiteral("Gr????e"));
}

}   // namespace
