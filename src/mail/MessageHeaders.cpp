#include "mail/MessageHeaders.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace mail {

namespace {

// GMime keeps global tables (charsets, iconv cache); set them up once for the process and
// keep them: other threads may be reading headers at any time.
void initGMime() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

bool isWsp(char c) {
    return c == ' ' || c == '\t';
}

// A header field's value, unfolded (RFC 5322 section 2.2.3) and without the white space
// that follows the colon.
QByteArray unfold(QByteArrayView raw) {
    QByteArray value;
    value.reserve(raw.size());
    for (const char c : raw) {
        if (c != '\r' && c != '\n')
            value += c;
    }
    qsizetype start = 0;
    while (start < value.size() && isWsp(value[start]))
        ++start;
    return value.mid(start);
}

bool nameIs(QByteArrayView name, const char* wanted) {
    return name.size() == qsizetype(std::strlen(wanted)) && qstrnicmp(name.data(), name.size(), wanted, -1) == 0;
}

QString decodeSubject(const QByteArray& value) {
    char* decoded = g_mime_utils_header_decode_text(nullptr, value.constData());
    const QString subject = QString::fromUtf8(decoded);
    g_free(decoded);
    return subject;
}

QDateTime decodeDate(const QByteArray& value, int localOffsetSeconds) {
    GDateTime* parsed = g_mime_utils_header_decode_date(value.constData());
    if (!parsed)
        return {};
    const qint64 secondsSinceEpoch = g_date_time_to_unix(parsed);
    g_date_time_unref(parsed);
    return QDateTime::fromSecsSinceEpoch(secondsSinceEpoch, Qt::OffsetFromUTC, localOffsetSeconds);
}

// The header block without copying it out of a message of many megabytes.
QByteArrayView headerBlockView(const QByteArray& message) {
    const qsizetype limit = std::min(message.size(), kMaxHeaderBytes);
    const char* data = message.constData();
    // The block ends where a line is empty: at the very start, or after a line feed.
    qsizetype lineStart = 0;
    while (lineStart < limit) {
        if (data[lineStart] == '\n' ||
            (data[lineStart] == '\r' && lineStart + 1 < limit && data[lineStart + 1] == '\n'))
            return QByteArrayView(data, lineStart);
        const void* lf = std::memchr(data + lineStart, '\n', std::size_t(limit - lineStart));
        if (!lf)
            break;
        lineStart = static_cast<const char*>(lf) - data + 1;
    }
    return QByteArrayView(data, limit);
}

}   // namespace

QByteArray headerBlock(const QByteArray& message) {
    return headerBlockView(message).toByteArray();
}

MessageHeaders readMessageHeaders(const QByteArray& message, int localOffsetSeconds) {
    initGMime();
    const QByteArrayView block = headerBlockView(message);
    MessageHeaders headers;
    bool haveSubject = false;
    bool haveDate = false;

    // Split the block into fields: a line that starts with white space continues the field above.
    qsizetype pos = 0;
    while (pos < block.size() && !(haveSubject && haveDate)) {
        qsizetype end = pos;
        do {
            const void* lf = std::memchr(block.data() + end, '\n', std::size_t(block.size() - end));
            end = lf ? static_cast<const char*>(lf) - block.data() + 1 : block.size();
        } while (end < block.size() && isWsp(block[end]));
        const QByteArrayView field = block.sliced(pos, end - pos);
        pos = end;

        const qsizetype colon = field.indexOf(':');
        if (colon <= 0)
            continue;
        QByteArrayView name = field.first(colon);
        while (!name.isEmpty() && isWsp(name.back()))   // obsolete syntax allows "Subject :"
            name.chop(1);
        if (!haveSubject && nameIs(name, "subject")) {
            headers.subject = decodeSubject(unfold(field.sliced(colon + 1)));
            haveSubject = true;
        } else if (!haveDate && nameIs(name, "date")) {
            headers.date = decodeDate(unfold(field.sliced(colon + 1)), localOffsetSeconds);
            haveDate = true;
        }
    }
    return headers;
}

int currentLocalOffsetSeconds() {
    return QDateTime::currentDateTime().offsetFromUtc();
}

}   // namespace mail
