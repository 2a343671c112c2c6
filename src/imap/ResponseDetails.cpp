/*
 * Answers questions about single server lines and keeps no state between calls. For a status line,
 * statusResponseText cuts off the first word and the status word, and announcedCapabilities and
 * isAlert then look for a bracketed code at the front of what remains. LIST attributes sit in
 * parentheses, so listedUnselectable works on tokens instead.
 */
#include "imap/ResponseDetails.h"

#include "imap/ResponseParser.h"

#include <algorithm>

namespace imap {

namespace {

bool sameWord(const QByteArray& a, const char* b) {
    return a.compare(QByteArray(b), Qt::CaseInsensitive) == 0;
}

// The response code of a resp-text ("[CODE data] text"), without the brackets.
QByteArray responseCode(const QByteArray& respText) {
    if (!respText.startsWith('['))
        return {};
    // "[ALERT] Disk full" has its bracket at 6, so mid(1, 5) gives "ALERT". An unclosed bracket
    // counts as no code.
    const qsizetype close = respText.indexOf(']');
    return close < 0 ? QByteArray() : respText.mid(1, close - 1);
}

QList<QByteArray> words(const QByteArray& text) {
    QList<QByteArray> out = text.split(' ');
    // Doubled spaces make split return empty pieces, which must not pass as words.
    out.removeAll(QByteArray());
    return out;
}

}   // namespace

std::optional<QByteArray> statusResponseText(const QByteArray& text) {
    const Words w = splitWords(text, 2);
    // The first word is not checked, so "*" and a tag are both accepted.
    if (w.words.size() < 2 || statusWord(w.words[1]) == Status::None)
        return std::nullopt;
    return w.rest;
}

std::optional<QList<QByteArray>> announcedCapabilities(const QByteArray& text) {
    const Words w = splitWords(text, 2);
    if (w.words.size() == 2 && w.words[0] == "*" && sameWord(w.words[1], "CAPABILITY"))
        return words(w.rest);
    if (const std::optional<QByteArray> rest = statusResponseText(text)) {
        const QList<QByteArray> code = words(responseCode(*rest));
        // Skips the word CAPABILITY itself: "[CAPABILITY IMAP4rev1 IDLE]" yields IMAP4rev1 and
        // IDLE.
        if (!code.isEmpty() && sameWord(code.front(), "CAPABILITY"))
            return code.mid(1);
    }
    return std::nullopt;
}

bool containsCapability(const QList<QByteArray>& capabilities, const QByteArray& capability) {
    return std::any_of(capabilities.begin(), capabilities.end(),
                       [&](const QByteArray& c) { return c.compare(capability, Qt::CaseInsensitive) == 0; });
}

bool isAlert(const QByteArray& text) {
    const std::optional<QByteArray> rest = statusResponseText(text);
    return rest && sameWord(responseCode(*rest).trimmed(), "ALERT");
}

bool listedUnselectable(const ResponseLine& line) {
    const std::vector<Token> tokens = tokenize(line);
    if (tokens.size() < 3 || tokens[0].value != "*" || !sameWord(tokens[1].value, "LIST") ||
        tokens[2].kind != Token::Kind::ListOpen)
        return false;
    // Token 3 is the first attribute; an empty list ends the loop at once.
    for (std::size_t i = 3; i < tokens.size() && tokens[i].kind != Token::Kind::ListClose; ++i) {
        if (sameWord(tokens[i].value, "\\Noselect") || sameWord(tokens[i].value, "\\NonExistent"))
            return true;
    }
    return false;
}

}   // namespace imap
