/*
 * Names a run's temporary files so that a later run can tell whose they are, and removes those
 * whose process is gone. A name carries a machine part, a boot part, the process id and a serial
 * number; the parser accepts just that shape, and the clean-up compares the parts with this
 * process's own before it deletes. Both identity parts are worked out once per process and then
 * shared by naming and clean-up. Where there is doubt, the file stays.
 */
#include "download/LeftoverFiles.h"

#include <QCryptographicHash>
#include <QFile>
#include <QRandomGenerator>

#include <cerrno>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace download {

namespace {

constexpr char kPrefix[] = ".quarvel-";
constexpr char kSuffix[] = ".part";
constexpr qsizetype kPartDigits = 16;

QByteArray firstLineOf(const char* path) {
    QFile file(QString::fromLatin1(path));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readLine(256).trimmed();
}

QByteArray digestPart(const QByteArray& text) {
    return QCryptographicHash::hash(text, QCryptographicHash::Sha256).toHex().left(kPartDigits);
}

// Half as many bytes as digits, since hex doubles them: 16 digits take 8 bytes, filled as two
// 32-bit words. kPartDigits must therefore stay a multiple of 8.
QByteArray randomPart() {
    QByteArray bytes(kPartDigits / 2, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(bytes.data()), bytes.size() / 4);
    return bytes.toHex();
}

struct Identity {
    QByteArray part;
    bool known = false;   // read from the system, not made up for this process
};

Identity machineIdentity() {
    QByteArray id = firstLineOf("/etc/machine-id");
    if (id.isEmpty())
        id = firstLineOf("/var/lib/dbus/machine-id");
    if (id.isEmpty())
        return {randomPart(), false};
    // PIDs are only comparable inside one PID namespace: containers sharing a machine id
    // and a folder stay apart.
    char ns[64] = {};
    // readlink adds no terminator, so the length comes from n; if it fails, the namespace adds
    // nothing to the digest.
    const ssize_t n = ::readlink("/proc/self/ns/pid", ns, sizeof ns - 1);
    return {digestPart("machine\n" + id + '\n' + QByteArray(ns, n > 0 ? n : 0)), true};
}

Identity bootIdentity() {
    const QByteArray id = firstLineOf("/proc/sys/kernel/random/boot_id");
    if (id.isEmpty())
        return {randomPart(), false};
    return {digestPart("boot\n" + id), true};
}

// Kept for the life of the process: a made-up part would otherwise differ from one file name to
// the next.
const Identity& thisMachine() {
    static const Identity identity = machineIdentity();
    return identity;
}

const Identity& thisBoot() {
    static const Identity identity = bootIdentity();
    return identity;
}

std::optional<qint64> parsePositive(QByteArrayView digits) {
    // 18 digits stay below 10^18, which fits a qint64, so the sum below cannot overflow.
    if (digits.isEmpty() || digits.size() > 18)
        return std::nullopt;
    qint64 value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value > 0 ? std::optional<qint64>(value) : std::nullopt;
}

bool isPart(QByteArrayView text) {
    if (text.size() != kPartDigits)
        return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

bool processGone(qint64 pid) {
    // A larger number would change in the cast to pid_t and could ask about another process, or a
    // group if negative.
    if (pid > INT_MAX)
        return false;
    // EPERM: it exists, under another user.
    return ::kill(pid_t(pid), 0) != 0 && errno == ESRCH;
}

// True only on proof. A made-up machine part proves nothing, and a process id now reused by
// another process keeps the file.
bool deadRunsFile(const TemporaryFileOwner& owner) {
    if (!thisMachine().known || owner.machine != thisMachine().part)
        return false;
    if (owner.boot != thisBoot().part)
        return thisBoot().known;   // an earlier boot's: its process is gone for sure
    return processGone(owner.pid);
}

}   // namespace

QByteArray thisMachinePart() {
    return thisMachine().part;
}

QByteArray thisBootPart() {
    return thisBoot().part;
}

// The serial must be from 1 up to 18 digits long, or temporaryFileOwner will not recognise the
// name.
QByteArray temporaryFileName(quint64 serial) {
    return kPrefix + thisMachine().part + '-' + thisBoot().part + '-' + QByteArray::number(qint64(::getpid())) + '-' +
           QByteArray::number(serial) + kSuffix;
}

std::optional<TemporaryFileOwner> temporaryFileOwner(const QByteArray& fileName) {
    if (!fileName.startsWith(kPrefix) || !fileName.endsWith(kSuffix))
        return std::nullopt;
    // sizeof counts the closing NUL, hence the - 1. What is left of a name ending in
    // "-4242-7.part" is two identity parts, 4242 and 7: four fields, with 4242 as the process id.
    const QList<QByteArray> fields =
        fileName.mid(sizeof kPrefix - 1, fileName.size() - (sizeof kPrefix - 1) - (sizeof kSuffix - 1)).split('-');
    if (fields.size() != 4 || !isPart(fields[0]) || !isPart(fields[1]) || !parsePositive(fields[3]))
        return std::nullopt;
    const std::optional<qint64> pid = parsePositive(fields[2]);
    if (!pid)
        return std::nullopt;
    return TemporaryFileOwner{fields[0], fields[1], *pid};
}

int removeDeadRunLeftovers(const QString& folder) {
    const int dirFd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0)
        return 0;
    // On success the stream owns dirFd and closedir closes it; only on failure must it be closed
    // by hand.
    DIR* dir = ::fdopendir(dirFd);
    if (!dir) {
        ::close(dirFd);
        return 0;
    }
    int removed = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        const std::optional<TemporaryFileOwner> owner = temporaryFileOwner(name);
        if (!owner || !deadRunsFile(*owner))
            continue;
        struct stat st {};
        // The name alone is not enough: a link, folder or device that bears it is left alone.
        if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        if (::unlinkat(dirFd, entry->d_name, 0) == 0)
            ++removed;
    }
    ::closedir(dir);
    return removed;
}

}   // namespace download
