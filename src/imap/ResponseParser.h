#pragma once
// Pure functions from one server line to what the client needs of it; no I/O.

#include "imap/ResponseReader.h"

#include <QByteArray>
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
};

// A bare status line (first word a status word, no tag) ends the command waiting, as
// some servers answer that way; it comes back as Tagged with an empty tag.
Response parseResponse(ResponseLine line);

// The text of a line up to a literal's "{n}" marker: the message number when that literal
// is the RFC822 or BODY[] item of a FETCH response ("* 7 FETCH (FLAGS () RFC822 {123}"),
// else nullopt.
std::optional<qint64> fetchLiteralNumber(const QByteArray& lineSoFar);

// "* LIST (...) "/" name": the name's bytes (quotes and escapes removed), else nullopt.
std::optional<QByteArray> listedName(const ResponseLine& line);
// "* 23 EXISTS": 23, else nullopt.
std::optional<qint64> existsCount(const ResponseLine& line);
// "* n FETCH (... RFC822 {size} ...)", or BODY[] as BODY.PEEK[] is answered: the message's
// bytes, else nullopt.
std::optional<QByteArray> fetchedMessage(const ResponseLine& line, int number);
// "* n FETCH (RFC822 NIL)" or BODY[] NIL: the server has the number but no message for it
// any more (expunged by another session, RFC 2180 4.1.3).
bool fetchedNilMessage(const ResponseLine& line, int number);
// "* n FETCH (... UID 4711 ...)": the UID item, else nullopt.
std::optional<quint32> fetchedUid(const ResponseLine& line);
// A UID or UIDVALIDITY: a whole number 1 to 2^32-1 in plain digits (nz-number), else nullopt.
std::optional<quint32> uidNumber(const QByteArray& text);
// "* CAPABILITY ...": whether the line is one, and whether it names `capability`.
bool isCapabilityLine(const ResponseLine& line);
bool hasCapability(const ResponseLine& line, const QByteArray& capability);

}   // namespace imap
