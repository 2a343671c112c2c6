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

// "* LIST (...) "/" name": the name's bytes (quotes and escapes removed), else nullopt.
std::optional<QByteArray> listedName(const ResponseLine& line);
// "* 23 EXISTS": 23, else nullopt.
std::optional<qint64> existsCount(const ResponseLine& line);
// "* n FETCH (... RFC822 {size} ...)": the message's bytes, else nullopt.
std::optional<QByteArray> fetchedMessage(const ResponseLine& line, int number);
// "* CAPABILITY ...": whether the line is one, and whether it names `capability`.
bool isCapabilityLine(const ResponseLine& line);
bool hasCapability(const ResponseLine& line, const QByteArray& capability);

}  // namespace imap
