#pragma once
// Folder and file names for downloaded messages: safe in the local file system, one level
// below the destination, never naming a file that exists already.
//
// Texts are QString, so every length and position counts UTF-16 code units.

#include <QDateTime>
#include <QLatin1String>
#include <QString>

#include <optional>

namespace download {

// The six file-name styles, in the order of their radio buttons.
enum class FileNameStyle { Id, Subject, Datetime, IdDatetimeSubject, IdSubject, IdDatetime };

struct StyleChoice {
    FileNameStyle style;
    QLatin1String caption;   // the button, the settings' "FilenameStyle" value and quarvel-cli --style
};
inline constexpr StyleChoice kStyleChoices[] = {
    {FileNameStyle::Id, QLatin1String("ID.eml")},
    {FileNameStyle::Subject, QLatin1String("Subject.eml")},
    {FileNameStyle::Datetime, QLatin1String("Datetime.eml")},
    {FileNameStyle::IdDatetimeSubject, QLatin1String("ID Datetime Subject.eml")},
    {FileNameStyle::IdSubject, QLatin1String("ID Subject.eml")},
    {FileNameStyle::IdDatetime, QLatin1String("ID Datetime.eml")},
};

QString styleCaption(FileNameStyle style);
// Matched exactly, letter case too.
std::optional<FileNameStyle> styleFromCaption(const QString& caption);

constexpr qsizetype kMaxCleanNameUnits = 200;

// 30 December 1899 00:00:00: the date of a message without a readable Date field.
QDateTime zeroDate();

// Mailbox name to folder name: letters (with their combining marks), digits and spaces of
// every script only, 1 to 200 units. The name never holds a path separator or a dot.
QString CleanMailboxName(const QString& name);

// The folder a mailbox's messages go to, below the destination: CleanMailboxName, cut to
// whole code points that fit the file system's name limit in UTF-8 (200 units of Chinese
// or Greek letters would not).
constexpr qsizetype kMaxFolderNameBytes = 255;
QString mailboxFolderName(const QString& mailbox);

// Replaces the 16 characters that cannot stand in a file name, 1 to 200 units.
QString CleanSubject(const QString& subject);

// The date part of a name: "yyyy-mm-dd hh-nn-ss" of the date's own wall-clock fields;
// an invalid date-time gives the zero date.
QString formatNameDate(const QDateTime& date);

// Style, message number, date (local wall clock) and decoded subject to "... .eml".
QString BuildMessageFileName(FileNameStyle style, qint64 id, const QDateTime& date, const QString& subject);

// The n-th candidate for firstPath: n <= 1 gives firstPath, n >= 2 "base (n).ext", where
// base and extension come from firstPath's last extension.
QString numberedFilePath(const QString& firstPath, qint64 n);

// The first candidate of firstPath that names no existing file (links followed; a folder
// of that name does not count).
QString MakeUniqueFilePath(const QString& path);

// File systems here count bytes: a name whose UTF-8 form is longer than maxBytes loses
// whole code points from the end of its base name; the extension stays.
QString fitFileNameBytes(const QString& fileName, qsizetype maxBytes);

}   // namespace download
