#include "download/MessageFileNaming.h"

#include <QFile>

#include <sys/stat.h>

namespace download {

namespace {

bool isSpaceOrControl(QChar c) {
    return c.unicode() <= 32;
}

// Spaces and control characters (codes 0 to 32) off both ends.
QString trimControl(const QString& text) {
    qsizetype first = 0;
    qsizetype last = text.size();
    while (first < last && isSpaceOrControl(text[first]))
        ++first;
    while (last > first && isSpaceOrControl(text[last - 1]))
        --last;
    return text.mid(first, last - first);
}

// Letters, combining marks and digits of every script stay: without the marks, names in
// Devanagari or Thai would lose their vowels. Judged per code point, so a letter outside the
// Basic Multilingual Plane keeps both halves; every unit of anything else becomes a space.
void spaceAllButLettersAndDigits(QString& text) {
    for (qsizetype i = 0; i < text.size();) {
        char32_t point = text[i].unicode();
        qsizetype units = 1;
        if (QChar::isHighSurrogate(point) && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            point = QChar::surrogateToUcs4(text[i], text[i + 1]);
            units = 2;
        }
        const bool keep = !QChar::isSurrogate(point) && (QChar::isLetterOrNumber(point) || QChar::isMark(point));
        if (!keep) {
            for (qsizetype k = 0; k < units; ++k)
                text[i + k] = QLatin1Char(' ');
        }
        i += units;
    }
}

bool isSubjectReplaced(char16_t c) {
    return c == 34 || (c >= 42 && c <= 44) || c == 47 || (c >= 58 && c <= 63) || (c >= 91 && c <= 94) || c == 124;
}

// The rest of the cleaning, the same for folders and subjects: pairs of spaces halved in one
// pass, ends trimmed, the 200-unit cut, "NoName" for nothing.
QString finishClean(const QString& spaced) {
    // One pass, pairs not overlapping: k spaces become k/2 rounded up.
    QString joined;
    joined.reserve(spaced.size());
    for (qsizetype i = 0; i < spaced.size();) {
        joined += spaced[i];
        const bool pair = spaced[i] == QLatin1Char(' ') && i + 1 < spaced.size() && spaced[i + 1] == QLatin1Char(' ');
        i += pair ? 2 : 1;
    }
    QString cleaned = trimControl(joined);
    if (cleaned.size() > kMaxCleanNameUnits) {
        cleaned.truncate(kMaxCleanNameUnits);
        // The cut may split a surrogate pair; half a pair cannot be written as UTF-8.
        if (cleaned.back().isHighSurrogate())
            cleaned.chop(1);
    }
    if (cleaned.isEmpty())
        return QStringLiteral("NoName");
    return cleaned;
}

bool failsFileNameTest(const QString& text) {
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u < 32 || u == u'"' || u == u'*' || u == u'/' || u == u':' || u == u'<' || u == u'>' || u == u'?' ||
            u == u'\\' || u == u'|')
            return true;
    }
    return false;
}

QString subjectPart(const QString& subject) {
    QString trimmed = trimControl(subject);
    if (trimmed.isEmpty())
        trimmed = QStringLiteral("NoSubject");
    const QString cleaned = CleanSubject(trimmed);
    if (failsFileNameTest(cleaned))
        return QStringLiteral("InvalidSubject");
    return cleaned;
}

QString twoDigits(int value) {
    return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0'));
}

// Position of the extension's dot in the last path element, or -1 when it has none.
qsizetype extensionDot(const QString& path) {
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
    return dot > slash ? dot : -1;
}

}   // namespace

QString styleCaption(FileNameStyle style) {
    for (const StyleChoice& row : kStyleChoices) {
        if (row.style == style)
            return row.caption;
    }
    return kStyleChoices[0].caption;
}

std::optional<FileNameStyle> styleFromCaption(const QString& caption) {
    for (const StyleChoice& row : kStyleChoices) {
        if (caption == row.caption)
            return row.style;
    }
    return std::nullopt;
}

QDateTime zeroDate() {
    return QDateTime(QDate(1899, 12, 30), QTime(0, 0), Qt::UTC);
}

QString CleanMailboxName(const QString& name) {
    QString spaced = name;
    spaceAllButLettersAndDigits(spaced);
    return finishClean(spaced);
}

QString mailboxFolderName(const QString& mailbox) {
    return fitFileNameBytes(CleanMailboxName(mailbox), kMaxFolderNameBytes);
}

QString CleanSubject(const QString& subject) {
    QString spaced = subject;
    for (QChar& c : spaced) {
        if (isSubjectReplaced(c.unicode()))
            c = QLatin1Char(' ');
    }
    return finishClean(spaced);
}

QString formatNameDate(const QDateTime& date) {
    const QDateTime when = date.isValid() ? date : zeroDate();
    const QDate day = when.date();
    const QTime time = when.time();
    return QStringLiteral("%1-%2-%3 %4-%5-%6")
        .arg(day.year(), 4, 10, QLatin1Char('0'))
        .arg(twoDigits(day.month()), twoDigits(day.day()), twoDigits(time.hour()), twoDigits(time.minute()),
             twoDigits(time.second()));
}

QString BuildMessageFileName(FileNameStyle style, qint64 id, const QDateTime& date, const QString& subject) {
    const QString ext = QStringLiteral(".eml");
    const QString space = QStringLiteral(" ");
    switch (style) {
        case FileNameStyle::Id:
            return QString::number(id) + ext;
        case FileNameStyle::Subject:
            return subjectPart(subject) + ext;
        case FileNameStyle::Datetime:
            return formatNameDate(date) + ext;
        case FileNameStyle::IdDatetimeSubject:
            return QString::number(id) + space + formatNameDate(date) + space + subjectPart(subject) + ext;
        case FileNameStyle::IdSubject:
            return QString::number(id) + space + subjectPart(subject) + ext;
        case FileNameStyle::IdDatetime:
            return QString::number(id) + space + formatNameDate(date) + ext;
    }
    return QString::number(id) + ext;
}

QString numberedFilePath(const QString& firstPath, qint64 n) {
    if (n <= 1)
        return firstPath;
    const qsizetype dot = extensionDot(firstPath);
    const QString base = dot < 0 ? firstPath : firstPath.left(dot);
    const QString ext = dot < 0 ? QString() : firstPath.mid(dot);
    return base + QStringLiteral(" (") + QString::number(n) + QLatin1Char(')') + ext;
}

QString MakeUniqueFilePath(const QString& path) {
    const auto fileExists = [](const QString& candidate) {
        struct stat st {};
        return ::stat(QFile::encodeName(candidate).constData(), &st) == 0 && !S_ISDIR(st.st_mode);
    };
    QString candidate = path;
    for (qint64 n = 2; fileExists(candidate); ++n)
        candidate = numberedFilePath(path, n);
    return candidate;
}

QString fitFileNameBytes(const QString& fileName, qsizetype maxBytes) {
    if (fileName.toUtf8().size() <= maxBytes)
        return fileName;
    const qsizetype dot = extensionDot(fileName);
    QString base = dot < 0 ? fileName : fileName.left(dot);
    const QString ext = dot < 0 ? QString() : fileName.mid(dot);
    const qsizetype extBytes = ext.toUtf8().size();
    while (!base.isEmpty() && base.toUtf8().size() + extBytes > maxBytes) {
        base.chop(1);
        if (!base.isEmpty() && base.back().isHighSurrogate())
            base.chop(1);
    }
    return base + ext;
}

}   // namespace download
