#include "download/LeftoverFiles.h"

#include <QFile>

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

// The host name as a name part: other characters than [A-Za-z0-9.] become '_', so the
// dashes that separate the fields stay unambiguous when read from the right.
QByteArray hostPart() {
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return "localhost";
    QByteArray host(name);
    for (char& c : host) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.';
        if (!plain)
            c = '_';
    }
    return host.isEmpty() ? QByteArray("localhost") : host;
}

const QByteArray& thisHost() {
    static const QByteArray host = hostPart();
    return host;
}

std::optional<qint64> parsePositive(QByteArrayView digits) {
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

bool processGone(qint64 pid) {
    if (pid > INT_MAX)
        return false;
    // EPERM: it exists, under another user.
    return ::kill(pid_t(pid), 0) != 0 && errno == ESRCH;
}

}   // namespace

QByteArray temporaryFileName(quint64 serial) {
    return kPrefix + thisHost() + '-' + QByteArray::number(qint64(::getpid())) + '-' + QByteArray::number(serial) +
           kSuffix;
}

std::optional<TemporaryFileOwner> temporaryFileOwner(const QByteArray& fileName) {
    if (!fileName.startsWith(kPrefix) || !fileName.endsWith(kSuffix))
        return std::nullopt;
    const QByteArrayView middle = QByteArrayView(fileName).sliced(
        sizeof kPrefix - 1, fileName.size() - (sizeof kPrefix - 1) - (sizeof kSuffix - 1));
    const qsizetype serialDash = middle.lastIndexOf('-');
    if (serialDash < 0 || !parsePositive(middle.sliced(serialDash + 1)))
        return std::nullopt;
    const QByteArrayView rest = middle.first(serialDash);
    const qsizetype pidDash = rest.lastIndexOf('-');
    const std::optional<qint64> pid = parsePositive(rest.sliced(pidDash + 1));
    if (!pid || pidDash == 0)
        return std::nullopt;
    return TemporaryFileOwner{pidDash < 0 ? QByteArray() : rest.first(pidDash).toByteArray(), *pid};
}

int removeDeadRunLeftovers(const QString& folder) {
    const int dirFd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0)
        return 0;
    DIR* dir = ::fdopendir(dirFd);
    if (!dir) {
        ::close(dirFd);
        return 0;
    }
    int removed = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        const std::optional<TemporaryFileOwner> owner = temporaryFileOwner(name);
        if (!owner || !(owner->host.isEmpty() || owner->host == thisHost()) || !processGone(owner->pid))
            continue;
        struct stat st {};
        if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        if (::unlinkat(dirFd, entry->d_name, 0) == 0)
            ++removed;
    }
    ::closedir(dir);
    return removed;
}

}   // namespace download
