#include "download/DownloadIndex.h"

#include "download/PosixIo.h"
#include "platform/Error.h"

#include <QCryptographicHash>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace download {

namespace {

constexpr char kHeader[] = "quarvel-index 1\n";
// Longer is damage: a name is at most 255 bytes on disk, 765 percent-encoded.
constexpr qsizetype kMaxLineBytes = 4096;

QByteArray mailboxKey(const QString& mailbox) {
    QByteArray units;
    units.reserve(mailbox.size() * 2);
    for (const QChar c : mailbox) {   // little-endian, whatever the machine
        units.append(char(c.unicode() & 0xff));
        units.append(char(c.unicode() >> 8));
    }
    return QCryptographicHash::hash(units, QCryptographicHash::Sha256).toHex().left(16);
}

QByteArray checkOf(QByteArrayView text) {
    quint32 hash = 2166136261u;
    for (const char c : text) {
        hash ^= quint8(c);
        hash *= 16777619u;
    }
    return QByteArray::number(hash, 16).rightJustified(8, '0');
}

// A whole number 1 to 2^32-1 in plain decimal digits, as IMAP's nz-number.
std::optional<quint32> parseNumber(QByteArrayView text) {
    if (text.isEmpty() || text.size() > 10)
        return std::nullopt;
    quint64 value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + quint64(c - '0');
    }
    if (value == 0 || value > 0xffffffffu)
        return std::nullopt;
    return quint32(value);
}

bool isUnreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Strict: only unreserved characters and %XX; anything else is damage.
std::optional<QByteArray> percentDecode(QByteArrayView text) {
    QByteArray out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (isUnreserved(c)) {
            out.append(c);
            continue;
        }
        if (c != '%' || i + 2 >= text.size() || hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0)
            return std::nullopt;
        out.append(char(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
        i += 2;
    }
    return out;
}

// A name the index may give: one plain entry of the folder, nothing that leads elsewhere.
bool isPlainFileName(const QByteArray& name) {
    return !name.isEmpty() && name.size() <= 255 && name != "." && name != ".." && !name.contains('/') &&
           !name.contains('\0');
}

bool writeAll(int fd, QByteArrayView bytes) {
    return download::writeAll(fd, bytes.data(), std::size_t(bytes.size()));
}

QByteArray linePrefix(const QString& mailbox, quint32 uidValidity) {
    return "U " + mailboxKey(mailbox) + ' ' + QByteArray::number(uidValidity) + ' ';
}

QByteArray lineFrom(const QByteArray& prefix, quint32 uid, const QByteArray& nameOnDisk) {
    const QByteArray body = prefix + QByteArray::number(uid) + ' ' + nameOnDisk.toPercentEncoding();
    return body + ' ' + checkOf(body) + '\n';
}

}   // namespace

QByteArray downloadIndexLine(const QString& mailbox, quint32 uidValidity, quint32 uid, const QByteArray& nameOnDisk) {
    return lineFrom(linePrefix(mailbox, uidValidity), uid, nameOnDisk);
}

DownloadIndex DownloadIndex::parse(QByteArrayView text, const QString& mailbox, quint32 uidValidity) {
    DownloadIndex index;
    index.m_key = mailboxKey(mailbox);
    index.m_validity = QByteArray::number(uidValidity);
    qsizetype start = 0;
    for (;;) {
        const qsizetype end = text.indexOf('\n', start);
        if (end < 0)
            break;   // a last line without its newline is torn
        index.addLine(text.sliced(start, end - start));
        start = end + 1;
    }
    return index;
}

void DownloadIndex::addLine(QByteArrayView line) {
    if (line.size() > kMaxLineBytes || !line.startsWith("U "))
        return;
    const qsizetype lastSpace = line.lastIndexOf(' ');
    if (lastSpace < 0 || line.sliced(lastSpace + 1) != checkOf(line.first(lastSpace)))
        return;
    std::vector<QByteArrayView> fields;
    for (qsizetype from = 0; from <= lastSpace;) {
        const qsizetype space = line.indexOf(' ', from);
        fields.push_back(line.sliced(from, space - from));
        from = space + 1;
    }
    if (fields.size() != 5 || fields[1] != m_key || fields[2] != m_validity)
        return;
    const std::optional<quint32> uid = parseNumber(fields[3]);
    const std::optional<QByteArray> name = percentDecode(fields[4]);
    if (!uid || !name || !isPlainFileName(*name))
        return;
    m_files.insert(*uid, *name);
}

DownloadIndex DownloadIndex::read(const QString& folder, const QString& mailbox, quint32 uidValidity) {
    DownloadIndex index = parse({}, mailbox, uidValidity);
    const QByteArray path = QFile::encodeName(folder + QLatin1Char('/') + QLatin1String(kIndexFileName));
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return index;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return index;
    }
    // In pieces, so memory follows the number of messages, not the file's size.
    QByteArray pending;
    bool overlong = false;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;   // an error reads as the end: what was read still counts
        QByteArrayView chunk(buffer, n);
        for (;;) {
            const qsizetype newline = chunk.indexOf('\n');
            if (newline < 0) {
                if (!overlong)
                    pending.append(chunk);
                if (pending.size() > kMaxLineBytes) {
                    overlong = true;
                    pending.clear();
                }
                break;
            }
            if (!overlong) {
                pending.append(chunk.first(newline));
                index.addLine(pending);
            }
            pending.clear();
            overlong = false;
            chunk = chunk.sliced(newline + 1);
        }
    }
    ::close(fd);
    return index;
}

std::optional<QString> DownloadIndex::fileName(quint32 uid) const {
    const auto it = m_files.constFind(uid);
    if (it == m_files.constEnd())
        return std::nullopt;
    return QFile::decodeName(*it);
}

bool DownloadIndex::hasFile(const QString& folder, quint32 uid) const {
    const auto it = m_files.constFind(uid);
    if (it == m_files.constEnd())
        return false;
    const QByteArray path = QFile::encodeName(folder) + '/' + *it;
    struct stat st {};
    return ::stat(path.constData(), &st) == 0 && S_ISREG(st.st_mode);
}

DownloadIndexWriter::DownloadIndexWriter(const QString& folder, const QString& mailbox, quint32 uidValidity)
    : m_path(folder + QLatin1Char('/') + QLatin1String(kIndexFileName)), m_prefix(linePrefix(mailbox, uidValidity)) {}

DownloadIndexWriter::~DownloadIndexWriter() {
    if (m_fd >= 0)
        ::close(m_fd);
}

void DownloadIndexWriter::open() {
    const auto fail = [this](int error) {
        return platform::Error(QStringLiteral("Cannot write the download index \"") + m_path + QStringLiteral("\". ") +
                               systemReason(error));
    };
    // No link followed: the index is ours, never a file somewhere else.
    const int fd = ::open(QFile::encodeName(m_path).constData(),
                          O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0)
        throw fail(errno);
    struct stat st {};
    const int statError = ::fstat(fd, &st) == 0 ? (S_ISREG(st.st_mode) ? 0 : EINVAL) : errno;
    if (statError != 0) {
        ::close(fd);
        throw fail(statError);
    }
    QByteArrayView opening;
    char last = '\n';
    if (st.st_size == 0)
        opening = kHeader;
    else if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n')
        opening = "\n";   // a killed run's torn line stays apart from the next one
    if (!opening.isEmpty() && !writeAll(fd, opening)) {
        const int error = errno;
        ::close(fd);
        throw fail(error);
    }
    m_fd = fd;
}

void DownloadIndexWriter::record(quint32 uid, const QString& fileName) {
    if (m_fd < 0)
        open();
    // One write, so no other line lands inside it.
    if (!writeAll(m_fd, lineFrom(m_prefix, uid, QFile::encodeName(fileName))))
        throw platform::Error(QStringLiteral("Cannot write the download index \"") + m_path + QStringLiteral("\". ") +
                              systemReason(errno));
}

}   // namespace download
