/*
 * Keeps named values in one section of an INI file. open() makes sure that the file exists, reads
 * go through readLines() and findValue(), and writeString() changes the line list and replaces the
 * file. The object holds only the path, so its methods are const even when they write. Other
 * sections and unknown lines are carried over on a rewrite.
 */
#include "platform/UpdateState.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QList>
#include <QSaveFile>

#include "platform/Error.h"

namespace platform {
namespace {

// The file is read afresh for every value and rewritten whole for every change, so the
// worker and the window thread never see a stale copy.
const QByteArray kSection = QByteArrayLiteral("[Settings]");

// A file that cannot be opened reads as empty. CRs and trailing empty lines are dropped, since
// writeString() ends each line with LF itself and would otherwise add blank lines before an
// appended entry.
QList<QByteArray> readLines(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QList<QByteArray> lines = file.readAll().split('\n');
    for (QByteArray& line : lines)
        if (line.endsWith('\r'))
            line.chop(1);
    while (!lines.isEmpty() && lines.back().isEmpty())
        lines.removeLast();
    return lines;
}

// Index of the name's line in the section, or -1; `sectionEnd` gets where a new line goes.
qsizetype findValue(const QList<QByteArray>& lines, const QByteArray& name, qsizetype* sectionEnd) {
    // For the lines "[Settings]", "A=1", "[Other]", looking for B returns -1 and sets the end to
    // 2, so a new entry lands before "[Other]".
    bool inSection = false;
    qsizetype found = -1;
    qsizetype end = -1;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        if (line.startsWith('[')) {
            if (inSection && end < 0)
                end = i;
            inSection = line == kSection;
            continue;
        }
        if (!inSection || found >= 0)
            continue;
        // The first of several equal names wins. Blanks around the name are ignored, but case
        // counts.
        const qsizetype eq = line.indexOf('=');
        if (eq > 0 && line.left(eq).trimmed() == name)
            found = i;
    }
    // A section that runs to the end of the file ends at lines.size(); -1 says that there is no
    // such section.
    if (sectionEnd)
        *sectionEnd = end >= 0 ? end : (inSection ? lines.size() : -1);
    return found;
}

}   // namespace

QString updateStateKeyName(const QString& appTitle) {
    QByteArray ascii;
    ascii.reserve(appTitle.size());
    // Works on UTF-16 units, so a character outside the BMP becomes two "?".
    for (const QChar c : appTitle)
        ascii.append(c.unicode() > 127 ? '?' : static_cast<char>(c.unicode()));
    return QString::fromLatin1(QCryptographicHash::hash(ascii, QCryptographicHash::Md5).toHex().toUpper());
}

UpdateState UpdateState::open(const QString& folder, const QString& appTitle) {
    if (!QDir().mkpath(folder))
        throw Error(QStringLiteral("Cannot create the folder ") + folder);
    const QString path = QDir(folder).filePath(updateStateKeyName(appTitle) + QStringLiteral(".ini"));
    QFile file(path);
    // Append keeps the file's content if another process creates it between the check and the
    // open.
    if (!file.exists() && !file.open(QIODevice::WriteOnly | QIODevice::Append))
        throw Error(QStringLiteral("Cannot create ") + path + QStringLiteral(": ") + file.errorString());
    return UpdateState(path);
}

QString UpdateState::readString(const QString& name, const QString& fallback) const {
    const QList<QByteArray> lines = readLines(m_filePath);
    const qsizetype at = findValue(lines, name.toUtf8(), nullptr);
    if (at < 0)
        return fallback;
    const QByteArray& line = lines[at];
    // Cuts at the first "=", so a value may contain more of them; blanks after it belong to the
    // value.
    return QString::fromUtf8(line.mid(line.indexOf('=') + 1));
}

int UpdateState::readInteger(const QString& name, int fallback) const {
    bool ok = false;
    // A missing name reads as empty text, which is no number and so gives the fallback.
    const int value = readString(name).toInt(&ok);
    return ok ? value : fallback;
}

bool UpdateState::writeString(const QString& name, const QString& value) const {
    // A line break inside a value would be read back as a separate line, perhaps as another entry
    // or a section header.
    if (value.contains(QLatin1Char('\r')) || value.contains(QLatin1Char('\n')))
        return false;   // one line per value
    QList<QByteArray> lines = readLines(m_filePath);
    const QByteArray entry = name.toUtf8() + '=' + value.toUtf8();
    qsizetype sectionEnd = -1;
    const qsizetype at = findValue(lines, name.toUtf8(), &sectionEnd);
    if (at >= 0) {
        lines[at] = entry;
    } else if (sectionEnd >= 0) {
        lines.insert(sectionEnd, entry);
    } else {
        lines.append(kSection);
        lines.append(entry);
    }
    // QSaveFile writes to a temporary file that commit() renames into place, so readers see the
    // old or the new file whole. It remembers a failed write, and commit() then returns false and
    // leaves the old file.
    QSaveFile file(m_filePath);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    for (const QByteArray& line : lines)
        file.write(line + '\n');
    return file.commit();
}

bool UpdateState::writeInteger(const QString& name, int value) const {
    return writeString(name, QString::number(value));
}

}   // namespace platform
