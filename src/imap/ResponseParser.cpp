#include "imap/ResponseParser.h"

#include <QList>

#include <algorithm>

namespace imap {

namespace {

bool sameWord(const QByteArray& a, const char* b) {
    return a.compare(QByteArray(b), Qt::CaseInsensitive) == 0;
}

// The whole message as a FETCH item: RFC822, or BODY[] (how BODY.PEEK[] is answered).
bool isMessageItem(const QByteArray& word) {
    return sameWord(word, "RFC822") || sameWord(word, "BODY[]");
}

bool isDigits(const QByteArray& word) {
    return !word.isEmpty() && std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}   // namespace

std::vector<Token> tokenize(const ResponseLine& line) {
    std::vector<Token> tokens;
    const QByteArray& t = line.text;
    const qsizetype n = t.size();
    std::size_t nextLiteral = 0;
    qsizetype i = 0;
    while (i < n) {
        const char c = t[i];
        if (c == ' ') {
            ++i;
        } else if (c == '(') {
            tokens.push_back({Token::Kind::ListOpen, {}});
            ++i;
        } else if (c == ')') {
            tokens.push_back({Token::Kind::ListClose, {}});
            ++i;
        } else if (c == '"') {
            QByteArray value;
            ++i;
            while (i < n && t[i] != '"') {
                if (t[i] == '\\' && i + 1 < n)
                    ++i;   // RFC 3501 quoted-specials: \" and \\ stand for themselves
                value += t[i++];
            }
            ++i;   // closing quote
            tokens.push_back({Token::Kind::Quoted, value});
        } else if (c == '{' && nextLiteral < line.literalEnds.size()) {
            const qsizetype close = t.indexOf('}', i);
            if (close >= 0 && close + 1 == line.literalEnds[nextLiteral]) {
                tokens.push_back({Token::Kind::Literal, line.literals[nextLiteral]});
                ++nextLiteral;
                i = close + 1;
                continue;
            }
            const qsizetype start = i;
            while (i < n && t[i] != ' ' && t[i] != '(' && t[i] != ')')
                ++i;
            tokens.push_back({Token::Kind::Atom, t.mid(start, i - start)});
        } else {
            const qsizetype start = i;
            while (i < n && t[i] != ' ' && t[i] != '(' && t[i] != ')' && t[i] != '"') {
                if (t[i] == '[') {   // a section such as BODY[HEADER.FIELDS (DATE)] is one atom
                    const qsizetype close = t.indexOf(']', i);
                    if (close < 0)
                        break;
                    i = close;
                }
                ++i;
            }
            if (i == start)
                ++i;
            tokens.push_back({Token::Kind::Atom, t.mid(start, i - start)});
        }
    }
    return tokens;
}

Status statusWord(const QByteArray& word) {
    if (sameWord(word, "OK"))
        return Status::Ok;
    if (sameWord(word, "NO"))
        return Status::No;
    if (sameWord(word, "BAD"))
        return Status::Bad;
    if (sameWord(word, "PREAUTH"))
        return Status::Preauth;
    if (sameWord(word, "BYE"))
        return Status::Bye;
    return Status::None;
}

Words splitWords(const QByteArray& text, int count) {
    Words result;
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (int(result.words.size()) < count && i < n) {
        while (i < n && text[i] == ' ')
            ++i;
        const qsizetype start = i;
        while (i < n && text[i] != ' ')
            ++i;
        if (i > start)
            result.words.push_back(text.mid(start, i - start));
    }
    while (i < n && text[i] == ' ')
        ++i;
    result.rest = text.mid(i);
    return result;
}

QString asciiText(const QByteArray& bytes) {
    QString text(bytes.size(), Qt::Uninitialized);
    QChar* out = text.data();
    for (const char c : bytes)
        *out++ = static_cast<unsigned char>(c) > 127 ? QLatin1Char('?') : QLatin1Char(c);
    return text;
}

std::optional<QByteArray> listedName(const ResponseLine& line) {
    const std::vector<Token> tokens = tokenize(line);
    if (tokens.size() < 3 || tokens[0].value != "*" || !sameWord(tokens[1].value, "LIST"))
        return std::nullopt;
    const Token& last = tokens.back();
    if (last.kind == Token::Kind::ListOpen || last.kind == Token::Kind::ListClose)
        return std::nullopt;
    return last.value;
}

std::optional<qint64> existsCount(const ResponseLine& line) {
    const Words w = splitWords(line.text, 3);
    if (w.words.size() < 3 || w.words[0] != "*" || !sameWord(w.words[2], "EXISTS") || !isDigits(w.words[1]))
        return std::nullopt;
    bool ok = false;
    const qint64 count = w.words[1].toLongLong(&ok);
    return ok ? std::optional<qint64>(count) : std::nullopt;
}

std::optional<quint32> uidNumber(const QByteArray& text) {
    if (text.isEmpty() || text.size() > 10 || !isDigits(text))
        return std::nullopt;
    const quint64 value = text.toULongLong();
    if (value == 0 || value > 0xffffffffu)
        return std::nullopt;
    return quint32(value);
}

namespace {

// The value of the first item at the top level of a FETCH response's list (of message
// `number`, when given) that `wanted` accepts as name and value; nullptr when none does.
// Items come as name/value pairs; values may be lists.
template <typename Wanted>
const Token* fetchItemValue(const std::vector<Token>& tokens, std::optional<int> number, Wanted wanted) {
    if (tokens.size() < 5 || tokens[0].value != "*" || !sameWord(tokens[2].value, "FETCH") ||
        tokens[3].kind != Token::Kind::ListOpen)
        return nullptr;
    if (number && (tokens[1].kind != Token::Kind::Atom || tokens[1].value != QByteArray::number(*number)))
        return nullptr;
    int depth = 0;
    for (std::size_t i = 4; i < tokens.size(); ++i) {
        const Token& t = tokens[i];
        if (t.kind == Token::Kind::ListOpen) {
            ++depth;
        } else if (t.kind == Token::Kind::ListClose) {
            if (depth == 0)
                break;
            --depth;
        } else if (depth == 0 && t.kind == Token::Kind::Atom && i + 1 < tokens.size() && wanted(t, tokens[i + 1])) {
            return &tokens[i + 1];
        }
    }
    return nullptr;
}

// Message n's RFC822 or BODY[] item.
const Token* messageItemValue(const std::vector<Token>& tokens, int number) {
    return fetchItemValue(tokens, number, [](const Token& name, const Token&) { return isMessageItem(name.value); });
}

}   // namespace

std::optional<quint32> fetchedUid(const ResponseLine& line) {
    const std::vector<Token> tokens = tokenize(line);
    const Token* value = fetchItemValue(tokens, std::nullopt, [](const Token& name, const Token& value) {
        return sameWord(name.value, "UID") && value.kind == Token::Kind::Atom;
    });
    return value ? uidNumber(value->value) : std::nullopt;
}

std::optional<QByteArray> fetchedMessage(const ResponseLine& line, int number) {
    const std::vector<Token> tokens = tokenize(line);
    const Token* value = messageItemValue(tokens, number);
    if (value && (value->kind == Token::Kind::Literal || value->kind == Token::Kind::Quoted))
        return value->value;
    return std::nullopt;   // none, or NIL
}

bool fetchedNilMessage(const ResponseLine& line, int number) {
    const std::vector<Token> tokens = tokenize(line);
    const Token* value = messageItemValue(tokens, number);
    return value && value->kind == Token::Kind::Atom && sameWord(value->value, "NIL");
}

Response parseResponse(ResponseLine line) {
    Response r;
    const Words w = splitWords(line.text, 3);
    const QByteArray first = w.words.empty() ? QByteArray() : w.words[0];
    const QByteArray second = w.words.size() > 1 ? w.words[1] : QByteArray();
    QByteArray afterStatus;
    if (first == "*") {
        r.kind = Response::Kind::Untagged;
        r.status = statusWord(second);
        if (r.status != Status::None) {
            afterStatus = splitWords(line.text, 2).rest;
        } else if (isDigits(second)) {
            bool ok = false;
            const qint64 n = second.toLongLong(&ok);
            r.number = ok ? n : -1;
            r.name = w.words.size() > 2 ? w.words[2].toUpper() : QByteArray();
        } else {
            r.name = second.toUpper();
        }
    } else if (first.startsWith('+')) {
        r.kind = Response::Kind::Continuation;
        r.text = line.text.mid(1).trimmed();
    } else if (statusWord(first) != Status::None) {
        r.kind = Response::Kind::Tagged;
        r.status = statusWord(first);
        afterStatus = splitWords(line.text, 1).rest;
    } else {
        r.kind = Response::Kind::Tagged;
        r.tag = first;
        r.status = statusWord(second);
        afterStatus = splitWords(line.text, 2).rest;
    }
    if (r.status != Status::None) {
        r.text = afterStatus;
        if (afterStatus.startsWith('[')) {
            const qsizetype close = afterStatus.indexOf(']');
            const QByteArray inside = afterStatus.mid(1, close < 0 ? -1 : close - 1);
            const qsizetype space = inside.indexOf(' ');
            r.code = (space < 0 ? inside : inside.left(space)).toUpper();
            r.codeData = space < 0 ? QByteArray() : inside.mid(space + 1);
        }
    }
    r.line = std::move(line);
    return r;
}

std::optional<qint64> fetchLiteralNumber(const QByteArray& lineSoFar) {
    const std::vector<Token> tokens = tokenize(ResponseLine{lineSoFar, {}, {}});
    if (tokens.size() < 6 || tokens[0].value != "*" || tokens[1].kind != Token::Kind::Atom ||
        !isDigits(tokens[1].value) || !sameWord(tokens[2].value, "FETCH") || tokens[3].kind != Token::Kind::ListOpen)
        return std::nullopt;
    const Token& marker = tokens.back();
    if (marker.kind != Token::Kind::Atom || !marker.value.startsWith('{'))
        return std::nullopt;
    // The item name must stand at the top level of the FETCH list, right before the marker.
    int depth = 0;
    for (std::size_t i = 4; i + 1 < tokens.size(); ++i) {
        if (tokens[i].kind == Token::Kind::ListOpen)
            ++depth;
        else if (tokens[i].kind == Token::Kind::ListClose && --depth < 0)
            return std::nullopt;
    }
    const Token& item = tokens[tokens.size() - 2];
    if (depth != 0 || item.kind != Token::Kind::Atom || !isMessageItem(item.value))
        return std::nullopt;
    bool ok = false;
    const qint64 number = tokens[1].value.toLongLong(&ok);
    return ok ? std::optional<qint64>(number) : std::nullopt;
}

bool isCapabilityLine(const ResponseLine& line) {
    const Words w = splitWords(line.text, 2);
    return w.words.size() == 2 && w.words[0] == "*" && sameWord(w.words[1], "CAPABILITY");
}

bool hasCapability(const ResponseLine& line, const QByteArray& capability) {
    if (!isCapabilityLine(line))
        return false;
    const QList<QByteArray> words = line.text.split(' ');
    return std::any_of(words.begin() + 2, words.end(),
                       [&](const QByteArray& w) { return w.compare(capability, Qt::CaseInsensitive) == 0; });
}

}   // namespace imap
