/*
 * Turns a server line and its literals into a Response, and recognises a FETCH line that is still
 * arriving. parseResponse sorts the line by its first word, reads the status text and code, and
 * then fills the payload that fits the response name. FETCH, LIST and STATUS data go through
 * tokenize, while CAPABILITY and SEARCH are read by offsets into the line. The checks on an
 * unfinished line use the same tokenizer without literals, so a literal marker shows up there as a
 * plain atom.
 */
#include "imap/ResponseParser.h"

#include <QList>

#include <algorithm>

namespace imap {

namespace {

bool sameWord(const QByteArray& a, const char* b) {
    return a.compare(QByteArray(b), Qt::CaseInsensitive) == 0;
}

// The whole message as a FETCH item: RFC822, or BODY[] (how BODY.PEEK[] is answered), or
// the rest of it from an offset, BODY[]<n> (how a partial BODY.PEEK[]<n.m> is answered).
bool isMessageItem(const QByteArray& word) {
    if (sameWord(word, "RFC822") || sameWord(word, "BODY[]"))
        return true;
    // More than 8 characters means at least one digit between the brackets: "BODY[]<0>" has 9 and
    // passes, "BODY[]<>" has 8 and fails. A section such as BODY[TEXT] is not the whole message
    // and fails too.
    return word.size() > 8 && word.left(7).compare("BODY[]<", Qt::CaseInsensitive) == 0 && word.endsWith('>') &&
           std::all_of(word.begin() + 7, word.end() - 1, [](char c) { return c >= '0' && c <= '9'; });
}

// An empty word or one with a sign fails, so callers can convert what passes and only have to
// limit its length.
bool isDigits(const QByteArray& word) {
    return !word.isEmpty() && std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}   // namespace

// Walks the line once, with i always at the next unread character. Literal contents are not part
// of the text: only their "{n}" markers are, and literalEnds holds the offset just past each
// marker, in the same order as literals.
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
            // A string with no closing quote runs to the end of the line; i then ends up past n,
            // which stops the outer loop. A backslash as the very last character is kept as it is.
            while (i < n && t[i] != '"') {
                if (t[i] == '\\' && i + 1 < n)
                    ++i;   // RFC 3501 quoted-specials: \" and \\ stand for themselves
                value += t[i++];
            }
            ++i;   // closing quote
            tokens.push_back({Token::Kind::Quoted, value});
        } else if (c == '{' && nextLiteral < line.literalEnds.size()) {
            const qsizetype close = t.indexOf('}', i);
            // Only a brace that ends exactly where the next literal was recorded is a marker. Any
            // other "{" is ordinary text and must not use up a literal, or the later ones would be
            // paired with the wrong items.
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
                    // Jumps to the closing bracket so that spaces and parentheses inside the
                    // section do not split the atom. Text after the bracket still belongs to it,
                    // which keeps "BODY[]<0>" in one piece.
                    const qsizetype close = t.indexOf(']', i);
                    if (close < 0)
                        break;
                    i = close;
                }
                ++i;
            }
            // An unclosed "[" at the start of an atom stops the scan before it has moved. Taking
            // that one character keeps the outer loop from running forever.
            if (i == start)
                ++i;
            tokens.push_back({Token::Kind::Atom, t.mid(start, i - start)});
        }
    }
    return tokens;
}

// Status::None means that the word is no status at all, and callers use it as that test.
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

// Cuts up to count words off the front; runs of spaces between them count as one. "C3  NO [ALERT]
// full" with a count of 2 gives "C3", "NO" and the rest "[ALERT] full". A short line gives fewer
// words and an empty rest, so callers must check the number of words before indexing.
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

// Writes one character per byte, which is why the uninitialised buffer is filled completely. A
// two-byte UTF-8 letter therefore becomes two question marks.
QString asciiText(const QByteArray& bytes) {
    QString text(bytes.size(), Qt::Uninitialized);
    QChar* out = text.data();
    for (const char c : bytes)
        *out++ = static_cast<unsigned char>(c) > 127 ? QLatin1Char('?') : QLatin1Char(c);
    return text;
}

std::optional<quint32> uidNumber(const QByteArray& text) {
    // The largest 32-bit value, 4294967295, has 10 digits. The length limit also keeps the 64-bit
    // conversion below from overflowing, so the range check can rely on its result.
    if (text.isEmpty() || text.size() > 10 || !isDigits(text))
        return std::nullopt;
    const quint64 value = text.toULongLong();
    if (value == 0 || value > 0xffffffffu)
        return std::nullopt;
    return quint32(value);
}

bool containsCapability(const QList<QByteArray>& capabilities, const QByteArray& capability) {
    return std::any_of(capabilities.begin(), capabilities.end(),
                       [&](const QByteArray& c) { return c.compare(capability, Qt::CaseInsensitive) == 0; });
}

bool ListItems::selectable() const {
    return std::none_of(attributes.begin(), attributes.end(),
                        [](const QByteArray& a) { return sameWord(a, "\\Noselect") || sameWord(a, "\\NonExistent"); });
}

// True only for an untagged CAPABILITY line. A status response with a CAPABILITY code also fills
// capabilities, but its name stays unset, so it does not count here.
bool Response::announces(const QByteArray& capability) const {
    return name == "CAPABILITY" && capabilities && containsCapability(*capabilities, capability);
}

namespace {

// A space-separated word of a line, by offsets: long lines (SEARCH) are never copied.
struct Span {
    qsizetype begin = 0;
    qsizetype end = 0;
    bool empty() const { return begin == end; }
};

qsizetype skipSpaces(const QByteArray& t, qsizetype from) {
    while (from < t.size() && t[from] == ' ')
        ++from;
    return from;
}

// At the end of the line the span comes back empty, which is what ends the loops that call this.
Span nextWord(const QByteArray& t, qsizetype from) {
    Span s{skipSpaces(t, from), 0};
    s.end = s.begin;
    while (s.end < t.size() && t[s.end] != ' ')
        ++s.end;
    return s;
}

QByteArray wordAt(const QByteArray& t, Span s) {
    return t.mid(s.begin, s.end - s.begin);
}

QList<QByteArray> wordsOf(const QByteArray& text, qsizetype from) {
    QList<QByteArray> out;
    for (Span s = nextWord(text, from); !s.empty(); s = nextWord(text, s.end))
        out << wordAt(text, s);
    return out;
}

// "* SEARCH 2 5 ...": each valid UID straight from the line, one pass to count, one to read.
std::vector<quint32> searchNumbers(const QByteArray& t, qsizetype from) {
    std::vector<quint32> numbers;
    std::size_t words = 0;
    // Counts the places where a word starts, so that numbers gets its memory in one allocation
    // even for a very long result.
    for (qsizetype i = from; i < t.size(); ++i)
        words += (t[i] != ' ' && (i == from || t[i - 1] == ' ')) ? 1 : 0;
    numbers.reserve(words);
    for (Span s = nextWord(t, from); !s.empty(); s = nextWord(t, s.end)) {
        const qsizetype length = s.end - s.begin;
        // Ten digits always fit in 64 bits, so the sum below cannot overflow.
        if (length > 10)
            continue;
        quint64 value = 0;
        qsizetype i = s.begin;
        for (; i < s.end && t[i] >= '0' && t[i] <= '9'; ++i)
            value = value * 10 + quint64(t[i] - '0');
        // A word counts only if it was digits to its end. In "2 5 (MODSEQ 917)" the last two words
        // contain other characters, so the result is 2 and 5.
        if (i == s.end && value > 0 && value <= 0xffffffffu)
            numbers.push_back(quint32(value));
    }
    return numbers;
}

bool isListToken(const Token& t) {
    return t.kind == Token::Kind::ListOpen || t.kind == Token::Kind::ListClose;
}

// Stores the pair if the name is a known one; the first occurrence of an item wins. uidSeen and
// messageSeen are set even when the value turns out unusable, so a later duplicate cannot replace
// a damaged first one.
void readFetchItem(const Token& name, const std::vector<Token>& tokens, std::size_t valueAt, FetchItems& items,
                   bool& uidSeen, bool& messageSeen) {
    const Token& value = tokens[valueAt];
    if (!uidSeen && sameWord(name.value, "UID") && value.kind == Token::Kind::Atom) {
        uidSeen = true;
        items.uid = uidNumber(value.value);
    } else if (!messageSeen && isMessageItem(name.value)) {
        messageSeen = true;
        // The token kind decides, not the text: a quoted "NIL" is a message of three bytes, while
        // the bare atom NIL means that there is none.
        if (value.kind == Token::Kind::Literal || value.kind == Token::Kind::Quoted) {
            items.message = FetchItems::Message::Bytes;
            items.messageBytes = value.value;
        } else if (value.kind == Token::Kind::Atom && sameWord(value.value, "NIL")) {
            items.message = FetchItems::Message::Nil;
        }
    } else if (!items.size && sameWord(name.value, "RFC822.SIZE") && value.kind == Token::Kind::Atom &&
               isDigits(value.value) && value.value.size() <= 18) {
        items.size = value.value.toULongLong();
    } else if (items.emailId.isEmpty() && sameWord(name.value, "EMAILID") && value.kind == Token::Kind::ListOpen &&
               valueAt + 2 < tokens.size() && !isListToken(tokens[valueAt + 1])) {
        items.emailId = tokens[valueAt + 1].value;
    } else if (items.gmailMessageId.isEmpty() && sameWord(name.value, "X-GM-MSGID") &&
               value.kind == Token::Kind::Atom && isDigits(value.value) && value.value.size() <= 20) {
        items.gmailMessageId = value.value;   // a 64-bit number
    }
}

// Items come as name/value pairs at the top level of the list; values may be lists.
std::optional<FetchItems> fetchItems(const std::vector<Token>& tokens) {
    // Tokens 0 to 3 are "*", the message number, FETCH and the opening parenthesis, so the items
    // start at 4.
    if (tokens.size() < 4 || tokens[1].kind != Token::Kind::Atom || tokens[3].kind != Token::Kind::ListOpen)
        return std::nullopt;
    FetchItems items;
    bool uidSeen = false;
    bool messageSeen = false;
    int depth = 0;
    for (std::size_t i = 4; i < tokens.size(); ++i) {
        const Token& t = tokens[i];
        if (t.kind == Token::Kind::ListOpen) {
            ++depth;
        } else if (t.kind == Token::Kind::ListClose) {
            // A closing parenthesis at depth 0 ends the FETCH list itself. Names inside nested
            // values are skipped because depth is above 0 there.
            if (depth == 0)
                break;
            --depth;
        } else if (depth == 0 && t.kind == Token::Kind::Atom && i + 1 < tokens.size()) {
            readFetchItem(t, tokens, i + 1, items, uidSeen, messageSeen);
        }
    }
    return items;
}

std::optional<ListItems> listItems(const std::vector<Token>& tokens) {
    // The mailbox name is taken from the last token, whether it came as an atom, a quoted string
    // or a literal. A line that ends in a parenthesis has no name there and is refused.
    if (tokens.size() < 3 || isListToken(tokens.back()))
        return std::nullopt;
    ListItems items;
    items.name = tokens.back().value;
    std::size_t i = 2;
    if (tokens[2].kind == Token::Kind::ListOpen) {
        for (i = 3; i < tokens.size() && tokens[i].kind != Token::Kind::ListClose; ++i)
            items.attributes << tokens[i].value;
        ++i;
    }
    // In `* LIST (\HasNoChildren) "/" INBOX` i is now 5, the "/". The bound keeps a quoted mailbox
    // name from being taken for the delimiter, and an unquoted NIL leaves the delimiter unset.
    if (i + 1 < tokens.size() && tokens[i].kind == Token::Kind::Quoted)
        items.delimiter = tokens[i].value;
    return items;
}

std::optional<StatusItems> statusItems(const std::vector<Token>& tokens) {
    if (tokens.size() < 4 || isListToken(tokens[2]) || tokens[3].kind != Token::Kind::ListOpen)
        return std::nullopt;
    StatusItems items;
    items.mailbox = tokens[2].value;
    // Reads name and value pairs, as in "(MESSAGES 3 UIDNEXT 9)", and stops at the closing
    // parenthesis because that is no atom. Unknown names are ignored, but their values must still
    // be numbers of at most 19 digits, which fit in 64 bits.
    for (std::size_t i = 4; i + 1 < tokens.size() && tokens[i].kind == Token::Kind::Atom; i += 2) {
        const Token& value = tokens[i + 1];
        if (value.kind != Token::Kind::Atom || !isDigits(value.value) || value.value.size() > 19)
            return std::nullopt;   // damaged: better no figures than wrong ones
        const quint64 number = value.value.toULongLong();
        const QByteArray name = tokens[i].value.toUpper();
        if (name == "MESSAGES")
            items.messages = number;
        else if (name == "UIDNEXT")
            items.uidNext = number;
        else if (name == "UIDVALIDITY")
            items.uidValidity = number;
        else if (name == "HIGHESTMODSEQ")
            items.highestModSeq = number;
        else if (name == "SIZE")
            items.size = number;
    }
    return items;
}

// The untagged data a command may keep, read from the line once.
void readPayload(Response& r, qsizetype afterName) {
    const QByteArray& t = r.line.text;
    // Needs r.code, so readCode must have run before. The capabilities in a code count for tagged
    // and untagged status responses alike.
    if (r.status != Status::None && r.code == "CAPABILITY")
        r.capabilities = wordsOf(r.codeData, 0);
    if (r.kind != Response::Kind::Untagged || r.status != Status::None)
        return;
    // The sign of number tells "* SEARCH ..." from "* 12 FETCH ...": a name that stands on the
    // wrong side of a number is not read as data.
    if (r.number < 0 && r.name == "CAPABILITY") {
        r.capabilities = wordsOf(t, afterName);
    } else if (r.number < 0 && r.name == "SEARCH") {
        r.searchNumbers = searchNumbers(t, afterName);
    } else if (r.number >= 0 && r.name == "FETCH") {
        r.fetch = fetchItems(tokenize(r.line));
    } else if (r.number < 0 && r.name == "LIST") {
        r.list = listItems(tokenize(r.line));
    } else if (r.number < 0 && r.name == "STATUS") {
        r.mailboxStatus = statusItems(tokenize(r.line));
    }
}

void readCode(Response& r, qsizetype from) {
    const QByteArray& t = r.line.text;
    // The text keeps the bracketed code. "[CAPABILITY IMAP4rev1 IDLE] hi" also gives the code
    // CAPABILITY and the data "IMAP4rev1 IDLE".
    r.text = t.mid(from);
    if (from >= t.size() || t[from] != '[')
        return;
    const qsizetype close = t.indexOf(']', from);
    // Without a closing bracket, the length -1 takes everything up to the end of the line.
    const QByteArray inside = t.mid(from + 1, close < 0 ? -1 : close - from - 1);
    const qsizetype space = inside.indexOf(' ');
    // Upper case lets later comparisons with the code be exact; the data keeps its own case.
    r.code = (space < 0 ? inside : inside.left(space)).toUpper();
    r.codeData = space < 0 ? QByteArray() : inside.mid(space + 1);
}

}   // namespace

// Everything after the "*", status word included: "* NO quota" gives "NO quota". Tagged lines and
// continuations give an empty result.
QByteArray Response::untaggedText() const {
    return kind == Kind::Untagged ? line.text.mid(skipSpaces(line.text, nextWord(line.text, 0).end)) : QByteArray();
}

Response parseResponse(ResponseLine line) {
    Response r;
    // The line is moved first because t refers to the copy inside r, and all spans are offsets
    // into it.
    r.line = std::move(line);
    const QByteArray& t = r.line.text;
    const Span first = nextWord(t, 0);
    const Span second = nextWord(t, first.end);
    const QByteArray firstWord = wordAt(t, first);
    const QByteArray secondWord = wordAt(t, second);
    qsizetype afterName = second.end;
    qsizetype afterStatus = -1;
    if (firstWord == "*") {
        r.kind = Response::Kind::Untagged;
        r.status = statusWord(secondWord);
        if (r.status != Status::None) {
            afterStatus = skipSpaces(t, second.end);
        } else if (isDigits(secondWord)) {
            bool ok = false;
            const qint64 n = secondWord.toLongLong(&ok);
            // A number too large for 64 bits becomes -1, so the line is not read as FETCH data.
            r.number = ok ? n : -1;
            const Span third = nextWord(t, second.end);
            r.name = wordAt(t, third).toUpper();
            afterName = third.end;
        } else {
            r.name = secondWord.toUpper();
        }
    } else if (firstWord.startsWith('+')) {
        r.kind = Response::Kind::Continuation;
        r.text = t.mid(1).trimmed();
    } else if (statusWord(firstWord) != Status::None) {
        r.kind = Response::Kind::Tagged;
        r.status = statusWord(firstWord);
        afterStatus = skipSpaces(t, first.end);
    } else {
        // Any other first word is taken as a tag. If no status word follows, status stays None and
        // neither text nor code is read.
        r.kind = Response::Kind::Tagged;
        r.tag = firstWord;
        r.status = statusWord(secondWord);
        afterStatus = skipSpaces(t, second.end);
    }
    // Each branch that finds a status also sets afterStatus, so the -1 never reaches readCode.
    if (r.status != Status::None)
        readCode(r, afterStatus);
    readPayload(r, afterName);
    return r;
}

namespace {

// The tokens of a line so far when it is an untagged FETCH response ("* n FETCH (").
std::optional<std::vector<Token>> fetchTokens(const QByteArray& lineSoFar) {
    // With no literals given, every "{n}" marker comes out as an atom that starts with a brace,
    // which fetchLiteralNumber looks for.
    std::vector<Token> tokens = tokenize(ResponseLine{lineSoFar, {}, {}});
    if (tokens.size() < 4 || tokens[0].value != "*" || tokens[1].kind != Token::Kind::Atom ||
        !isDigits(tokens[1].value) || !sameWord(tokens[2].value, "FETCH") || tokens[3].kind != Token::Kind::ListOpen)
        return std::nullopt;
    return tokens;
}

}   // namespace

bool isFetchLine(const QByteArray& lineSoFar) {
    return fetchTokens(lineSoFar).has_value();
}

// Returns the message number when the line so far stops at the marker of a whole-message literal.
// "* 12 FETCH (UID 7 BODY[] {2048}" gives 12, not the literal's size.
std::optional<qint64> fetchLiteralNumber(const QByteArray& lineSoFar) {
    const std::optional<std::vector<Token>> fetch = fetchTokens(lineSoFar);
    // Six tokens are the least: the four of the FETCH opening, the item name and the marker.
    if (!fetch || fetch->size() < 6)
        return std::nullopt;
    const std::vector<Token>& tokens = *fetch;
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
    // A depth above 0 means that the name sits inside another item's value, where it does not
    // stand for the message.
    if (depth != 0 || item.kind != Token::Kind::Atom || !isMessageItem(item.value))
        return std::nullopt;
    bool ok = false;
    const qint64 number = tokens[1].value.toLongLong(&ok);
    return ok ? std::optional<qint64>(number) : std::nullopt;
}

}   // namespace imap
