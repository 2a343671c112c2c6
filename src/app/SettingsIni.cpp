#include "app/SettingsIni.h"

#include "platform/Error.h"
#include "platform/KnownFolders.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringDecoder>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

namespace app {

namespace {

const QString kSection = QStringLiteral("Settings");
constexpr qsizetype kMaxValueChars = 2047;   // the private-profile functions read into 2048 units

// The characters the private-profile functions drop around names and values (0x1A: the old
// end-of-file mark).
bool isProfileSpace(QChar c) {
    switch (c.unicode()) {
        case ' ':
        case '\t':
        case '\n':
        case '\v':
        case '\f':
        case '\r':
        case 0x1A:
            return true;
        default:
            return false;
    }
}

QString trimmedProfile(QStringView text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isProfileSpace(text[begin]))
        ++begin;
    while (end > begin && isProfileSpace(text[end - 1]))
        --end;
    return text.sliced(begin, end - begin).toString();
}

// Windows-1252 bytes 0x80 to 0x9F; the five bytes the code page leaves unassigned map to the
// C1 controls, as the system's conversion does.
constexpr char16_t kCp1252High[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                      0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

QString decodeCp1252(QByteArrayView bytes) {
    QString text(bytes.size(), Qt::Uninitialized);
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        text[i] = (b >= 0x80 && b <= 0x9F) ? QChar(kCp1252High[b - 0x80]) : QChar(char16_t(b));
    }
    return text;
}

QStringList splitLines(const QString& text) {
    QStringList lines = text.split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();   // the final line break ends the last line, it starts none
    for (QString& line : lines) {
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
    }
    return lines;
}

std::optional<QString> sectionName(const QString& line) {
    const QString t = trimmedProfile(line);
    if (!t.startsWith(QLatin1Char('[')))
        return std::nullopt;
    const qsizetype close = t.lastIndexOf(QLatin1Char(']'));
    if (close < 1)
        return std::nullopt;
    return trimmedProfile(QStringView(t).sliced(1, close - 1));
}

struct KeyLine {
    QString name;
    QString rawValue;   // everything after the first "="
};

std::optional<KeyLine> keyLine(const QString& line) {
    const QString t = trimmedProfile(line);
    if (t.startsWith(QLatin1Char(';')))
        return std::nullopt;   // a comment
    const qsizetype eq = t.indexOf(QLatin1Char('='));
    if (eq < 0)
        return std::nullopt;
    return KeyLine{trimmedProfile(QStringView(t).first(eq)), t.mid(eq + 1)};
}

bool sameName(const QString& a, const QString& b) {
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// Where a key sits: the first section of that name, the first line of that key in it.
struct Place {
    qsizetype section = -1;     // index of the section header line
    qsizetype lastEntry = -1;   // last non-blank line of that section
    qsizetype key = -1;         // index of the key's line
    QString keyName;            // the key's name as the file spells it
    QString rawValue;
};

Place find(const QStringList& lines, const QString& key) {
    Place place;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (const auto name = sectionName(lines[i])) {
            if (place.section >= 0)
                break;   // the section ended
            if (sameName(*name, kSection))
                place.section = place.lastEntry = i;
            continue;
        }
        if (place.section < 0)
            continue;
        if (!trimmedProfile(lines[i]).isEmpty())
            place.lastEntry = i;
        if (place.key < 0) {
            if (const auto entry = keyLine(lines[i]); entry && sameName(entry->name, key)) {
                place.key = i;
                place.keyName = entry->name;
                place.rawValue = entry->rawValue;
            }
        }
    }
    return place;
}

int hexDigit(QChar c) {
    const char16_t u = c.unicode();
    if (u >= '0' && u <= '9')
        return u - '0';
    if (u >= 'a' && u <= 'f')
        return u - 'a' + 10;
    if (u >= 'A' && u <= 'F')
        return u - 'A' + 10;
    return -1;
}

// The file's bytes; a missing file has none. A file that exists but cannot be read is a
// failure for writing (replacing it would lose every other key).
std::optional<QByteArray> readFile(const QString& path) {
    QFile file(path);
    if (!file.exists())
        return QByteArray();
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.readAll();
}

[[noreturn]] void failWrite(const QString& path) {
    throw platform::Error(QStringLiteral("Unable to write to %1").arg(path));
}

// An exclusive flock on a lock file in the user's private folder, held while it lives. The
// file and its folder are the user's alone (0600 in 0700), so no other user can take it
// and stall every write. A lock still taken after waitMs fails, naming the file.
class FileLock {
public:
    FileLock(const QString& settingsPath, const platform::Pump& pump, int waitMs) {
        const QString path = settingsLockPath(settingsPath);
        const QString folder = QFileInfo(path).absolutePath();
        const QByteArray nativeFolder = QFile::encodeName(folder);
        (void)::mkdir(nativeFolder.constData(), 0700);
        struct stat info {};
        if (::lstat(nativeFolder.constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
            (info.st_mode & 077) != 0)
            throw platform::Error(
                QStringLiteral("Unable to write to %1: the lock folder %2 is not private to this user.")
                    .arg(settingsPath, folder));
        m_fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (m_fd < 0)
            failWrite(settingsPath);
        QElapsedTimer waited;
        waited.start();
        while (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EINTR)
                continue;
            const bool busy = errno == EWOULDBLOCK;
            if (!busy || waited.elapsed() >= waitMs) {
                ::close(m_fd);
                m_fd = -1;
                if (!busy)
                    failWrite(settingsPath);
                throw platform::Error(
                    QStringLiteral("Unable to write to %1: another program has held its lock %2 for %3 seconds. "
                                   "Nothing was changed; close the other program and try again.")
                        .arg(settingsPath, path)
                        .arg(qMax(1, waitMs / 1000)));
            }
            if (pump) {
                try {
                    pump();   // the window answers, a signal ends the wait
                } catch (...) {
                    ::close(m_fd);
                    m_fd = -1;
                    throw;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(kLockRetryMs));
        }
    }
    ~FileLock() {
        if (m_fd >= 0)
            ::close(m_fd);   // releases the lock
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    static constexpr int kLockRetryMs = 50;
    int m_fd = -1;
};

}   // namespace

QString decodeProfileText(const QByteArray& bytes) {
    const QByteArrayView view(bytes);
    if (view.startsWith("\xFF\xFE"))
        return QStringDecoder(QStringDecoder::Utf16LE, QStringDecoder::Flag::ConvertInitialBom)(view.sliced(2));
    if (view.startsWith("\xFE\xFF"))
        return QStringDecoder(QStringDecoder::Utf16BE, QStringDecoder::Flag::ConvertInitialBom)(view.sliced(2));
    if (view.startsWith("\xEF\xBB\xBF"))
        return QStringDecoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom)(view.sliced(3));
    // Files we write are UTF-8 without a mark; a file from the ANSI code page is almost never
    // valid UTF-8 once it holds a byte above 0x7F.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    QString text = utf8(view);
    if (!utf8.hasError())
        return text;
    return decodeCp1252(view);
}

QString profileValue(QString raw) {
    QString value = trimmedProfile(raw);
    if (value.size() >= 2 && (value.front() == QLatin1Char('"') || value.front() == QLatin1Char('\'')) &&
        value.back() == value.front())
        value = value.sliced(1, value.size() - 2);
    value.truncate(kMaxValueChars);
    return value;
}

int profileInteger(const QString& value, int defaultValue) {
    if (value.size() > 2 && value[0] == QLatin1Char('0') &&
        (value[1] == QLatin1Char('x') || value[1] == QLatin1Char('X'))) {
        // The top bit of a 32-bit value makes the number negative, as the integer it is read into.
        quint64 hex = 0;
        for (const QChar c : QStringView(value).sliced(2)) {
            const int digit = hexDigit(c);
            if (digit < 0)
                return defaultValue;
            hex = hex * 16 + static_cast<quint64>(digit);
            if (hex > 0xFFFFFFFFu)
                return defaultValue;
        }
        return static_cast<int>(static_cast<quint32>(hex));
    }
    bool ok = false;
    const int number = value.toInt(&ok, 10);
    return ok ? number : defaultValue;
}

QString readProfileString(const QByteArray& fileBytes, const QString& key, const QString& defaultValue) {
    const Place place = find(splitLines(decodeProfileText(fileBytes)), key);
    return place.key < 0 ? defaultValue : profileValue(place.rawValue);
}

bool profileValueFits(const QString& value) {
    // Longer would be cut at the next read: refused rather than silently lost.
    return value.size() <= kMaxValueChars;
}

std::optional<QByteArray> profileWithValue(const QByteArray& fileBytes, const QString& key, const QString& value) {
    QStringList lines = fileBytes.isEmpty() ? QStringList() : splitLines(decodeProfileText(fileBytes));

    // A line break in a value would start a line of its own, read as another key.
    QString oneLine = value;
    oneLine.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));

    const Place place = find(lines, key);
    if (place.key >= 0) {
        const QString line = place.keyName + QLatin1Char('=') + oneLine;
        if (lines[place.key] == line)
            return std::nullopt;   // the file already says so
        lines[place.key] = line;
    } else if (place.section >= 0) {
        lines.insert(place.lastEntry + 1, key + QLatin1Char('=') + oneLine);
    } else {
        if (!lines.isEmpty() && !trimmedProfile(lines.last()).isEmpty())
            lines.append(QString());
        lines.append(QLatin1Char('[') + kSection + QLatin1Char(']'));
        lines.append(key + QLatin1Char('=') + oneLine);
    }
    return (lines.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n")).toUtf8();
}

QString TSettingsIni::ReadString(const QString& key, const QString& defaultValue) const {
    // No lock: the file is only ever replaced whole, so a reader sees the old or the new one.
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly))
        return defaultValue;
    return readProfileString(file.readAll(), key, defaultValue);
}

int TSettingsIni::ReadInteger(const QString& key, int defaultValue) const {
    return profileInteger(ReadString(key, QString()), defaultValue);
}

void TSettingsIni::WriteString(const QString& key, const QString& value) {
    if (!profileValueFits(value))
        failWrite(m_path);

    // Another instance may write at the same moment: re-read, change and replace under one
    // lock, so neither replaces the file with a copy that lacks the other's change.
    const FileLock lock(m_path, lockPump, lockWaitMs);

    // Read, change one key, write: another instance's changes to other keys survive.
    const std::optional<QByteArray> current = readFile(m_path);
    if (!current)
        failWrite(m_path);
    if (onLockedReRead)
        onLockedReRead();
    const std::optional<QByteArray> bytes = profileWithValue(*current, key, value);
    if (!bytes)
        return;

    // A temporary file beside it, synced, then renamed over it: a crash or a full disk
    // leaves the old file or the new one, never a truncated one.
    QSaveFile file(m_path);
    if (!file.open(QIODevice::WriteOnly))
        failWrite(m_path);
    if (file.write(*bytes) != bytes->size() || !file.flush() || ::fsync(file.handle()) != 0) {
        file.cancelWriting();
        failWrite(m_path);
    }
    if (!file.commit())
        failWrite(m_path);
}

void TSettingsIni::WriteInteger(const QString& key, int value) {
    WriteString(key, QString::number(value));
}

QString settingsLockPath(const QString& settingsPath) {
    // The folder may not exist yet: name it by its absolute form, its links resolved when it does.
    const QFileInfo file(settingsPath);
    const QString folder = QFileInfo(file.absolutePath()).canonicalFilePath();
    const QString whole = (folder.isEmpty() ? file.absolutePath() : folder) + QLatin1Char('/') + file.fileName();
    const QByteArray digest = QCryptographicHash::hash(QFile::encodeName(whole), QCryptographicHash::Sha256);
    return platform::userRuntimeFolder() + QStringLiteral("/quarvel-locks/") + file.fileName() + QLatin1Char('-') +
           QString::fromLatin1(digest.left(8).toHex()) + QStringLiteral(".lock");
}

bool IsDirWritable(const QString& folder) {
    if (folder.isEmpty())
        return false;
    QFile probe(folder + (folder.endsWith(QLatin1Char('/')) ? QString() : QStringLiteral("/")) +
                QStringLiteral("chk.tmp"));
    if (!probe.open(QIODevice::ReadWrite | QIODevice::NewOnly))
        return false;   // no right, no folder, or a "chk.tmp" already there
    probe.close();
    probe.remove();
    return true;
}

SettingsLocation LocateSettings(const QString& programFolder, const QString& appDataFolder, const QString& companyName,
                                const QString& productName) {
    const auto withSlash = [](const QString& folder) {
        return folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
    };
    SettingsLocation location;
    if (IsDirWritable(programFolder)) {
        location.SettingsDir = withSlash(programFolder);
    } else {
        location.SettingsDir =
            withSlash(appDataFolder) + companyName + QLatin1Char('/') + productName + QLatin1Char('/');
        // The config folder itself may not exist yet on a fresh account; a failure shows at
        // the first write.
        (void)QDir().mkpath(location.SettingsDir);
    }
    location.SettingsPath = location.SettingsDir + QStringLiteral("settings.ini");
    return location;
}

}   // namespace app
