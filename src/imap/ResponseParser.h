#pragma once
// Pure functions from one server line to a typed Response; no I/O. Every reading of server
// text happens here, once per line.

#include "imap/ResponseReader.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>
#include <vector>

namespace imap {

enum class Status { None, Ok, No, Bad, Preauth, Bye };

struct Token {
    enum class Kind { Atom, Quoted, Literal, ListOpen, ListClose };
    Kind kind;
    QByteArray value;   // quoted strings without quotes and escapes; literals' bytes
};

// The line split into IMAP tokens; literal markers become their bytes.
std::vector<Token> tokenize(const ResponseLine& line);

// The status a word stands for (case-insensitive), None when it is none of them.
Status statusWord(const QByteArray& word);

// The first `count` space-separated words of the line's text, and the text after them.
struct Words {
    std::vector<QByteArray> words;
    QByteArray rest;
};
Words splitWords(const QByteArray& text, int count);

// Replies are 7-bit text: a byte above 127 reads as "?".
QString asciiText(const QByteArray& bytes);

// The items of "* n FETCH (...)" the client reads; items at the top level of the list only.
struct FetchItems {
    enum class Message { Absent, Bytes, Nil };
    std::optional<quint32> uid;
    // RFC822, or BODY[] as BODY.PEEK[] is answered. Nil: the server has the number but no
    // message for it any more (expunged by another session, RFC 2180 4.1.3).
    Message message = Message::Absent;
    QByteArray messageBytes;       // literal or quoted; empty when the literal went to a sink
    std::optional<quint64> size;   // RFC822.SIZE
    QByteArray emailId;            // EMAILID (RFC 8474)
    QByteArray gmailMessageId;     // X-GM-MSGID: decimal digits, as sent
};

// The server's id of a message, the same in every mailbox of the account: X-GM-MSGID where
// the server announces X-GM-EXT-1, else EMAILID where it announces OBJECTID (RFC 8474).
enum class MessageIdKind { None, GmailMessageId, EmailId };

// One message's UID and id, as fetchMessageIds gives them.
struct MessageIdEntry {
    quint32 uid = 0;
    QByteArray id;
    std::optional<quint64> size;   // RFC822.SIZE, where the server sent it
};

// "* LIST (attributes) delimiter name".
struct ListItems {
    QList<QByteArray> attributes;
    QByteArray delimiter;   // empty for NIL
    QByteArray name;        // quotes and escapes removed
    // False for \Noselect, or \NonExistent of RFC 5258: the mailbox holds no messages.
    bool selectable() const;
};

// "* STATUS name (MESSAGES 3 UIDNEXT 9 ...)": the items the client asks for; others are
// passed over.
struct StatusItems {
    QByteArray mailbox;   // as the server wrote it, quotes and escapes removed
    std::optional<quint64> messages;
    std::optional<quint64> uidNext;
    std::optional<quint64> uidValidity;
    std::optional<quint64> highestModSeq;
    std::optional<quint64> size;   // SIZE (RFC 8438)
};

// One server line, parsed once: code above dispatches on these fields, never on word
// positions.
struct Response {
    enum class Kind { Tagged, Untagged, Continuation };
    Kind kind = Kind::Untagged;
    QByteArray tag;   // tagged only; empty for a bare status line ("OK done")
    Status status = Status::None;
    QByteArray code;       // "[READ-WRITE] ..." -> "READ-WRITE" (upper case)
    QByteArray codeData;   // "[UIDVALIDITY 17] ..." -> "17"
    QByteArray text;       // after the tag or "*" and the status word
    qint64 number = -1;    // "* 23 EXISTS", "* 5 FETCH (...)": the number
    QByteArray name;       // untagged data's name, upper case: "EXISTS", "FETCH", "LIST"
    ResponseLine line;

    // "* CAPABILITY ..." (name CAPABILITY) or a status response's [CAPABILITY ...] code.
    std::optional<QList<QByteArray>> capabilities;
    std::optional<FetchItems> fetch;            // "* n FETCH (...)"
    std::optional<ListItems> list;              // "* LIST ..."
    std::optional<StatusItems> mailboxStatus;   // "* STATUS ..."
    // "* SEARCH ...": the numbers that are valid UIDs, read straight from the line.
    std::vector<quint32> searchNumbers;

    // A status response coded [ALERT] (RFC 3501 7.1: the text must reach the user).
    bool alert() const { return status != Status::None && code == "ALERT"; }
    // "* CAPABILITY ..." naming `capability` (case-insensitive); a code does not count.
    bool announces(const QByteArray& capability) const;
    // Untagged: the line's text after "*".
    QByteArray untaggedText() const;
};

// A bare status line (first word a status word, no tag) ends the command waiting, as
// some servers answer that way; it comes back as Tagged with an empty tag.
Response parseResponse(ResponseLine line);

// The text of a line up to a literal's "{n}" marker: the message number when that literal
// is the RFC822 or BODY[] item of a FETCH response ("* 7 FETCH (FLAGS () RFC822 {123}"),
// else nullopt.
std::optional<qint64> fetchLiteralNumber(const QByteArray& lineSoFar);
// A literal announced inside an untagged FETCH response, whatever its item.
bool isFetchLine(const QByteArray& lineSoFar);

// A UID or UIDVALIDITY: a whole number 1 to 2^32-1 in plain digits (nz-number), else nullopt.
std::optional<quint32> uidNumber(const QByteArray& text);
bool containsCapability(const QList<QByteArray>& capabilities, const QByteArray& capability);

}   // namespace imap
