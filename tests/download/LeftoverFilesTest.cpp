#include "download/LeftoverFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

using download::temporaryFileOwner;

namespace {

QByteArray hostOfThisProcess() {
    return temporaryFileOwner(download::temporaryFileName(1))->host;
}

// A process id that was in use a moment ago and is gone now.
qint64 deadPid() {
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

}   // namespace

TEST(LeftoverFiles, NamesTellHostAndProcess) {
    const QByteArray own = download::temporaryFileName(12);
    EXPECT_TRUE(own.startsWith(".quarvel-"));
    EXPECT_TRUE(own.endsWith("-12.part"));
    ASSERT_TRUE(temporaryFileOwner(own));
    EXPECT_EQ(temporaryFileOwner(own)->pid, qint64(::getpid()));
    EXPECT_FALSE(hostOfThisProcess().isEmpty());
    EXPECT_FALSE(hostOfThisProcess().contains('-'));

    const struct {
        const char* name;
        QByteArray file;
        bool matches;
        QByteArray host;
        qint64 pid;
    } kCases[] = {
        {"host with dots", ".quarvel-mail.example.org-4242-7.part", true, "mail.example.org", 4242},
        {"older form without a host", ".quarvel-4242-7.part", true, "", 4242},
        {"empty host", ".quarvel--4242-7.part", false, "", 0},
        {"no serial", ".quarvel-host-4242.part", false, "", 0},
        {"pid 0", ".quarvel-host-0-7.part", false, "", 0},
        {"letters for a pid", ".quarvel-host-12a-7.part", false, "", 0},
        {"another suffix", ".quarvel-host-4242-7.eml", false, "", 0},
        {"the index", ".quarvel-index", false, "", 0},
        {"a message file", "17.eml", false, "", 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const auto owner = temporaryFileOwner(c.file);
        ASSERT_EQ(owner.has_value(), c.matches);
        if (owner && c.pid != 0) {
            EXPECT_EQ(owner->host, c.host);
            EXPECT_EQ(owner->pid, c.pid);
        }
    }
}

TEST(LeftoverFiles, RemovesOnlyWhatADeadRunOnThisHostLeft) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QByteArray host = hostOfThisProcess();
    const QByteArray dead = QByteArray::number(deadPid());
    const QByteArray alive = QByteArray::number(qint64(::getpid()));
    const struct {
        QByteArray name;
        bool removed;
    } kFiles[] = {
        {".quarvel-" + host + '-' + dead + "-1.part", true},
        {".quarvel-" + dead + "-2.part", true},                  // the older form
        {".quarvel-" + host + '-' + alive + "-3.part", false},   // a live run's file
        {".quarvel-other.host-" + dead + "-4.part", false},      // another machine's
        {".quarvel-index", false},
        {"17.eml", false},
        {".quarvel-" + host + '-' + dead + "-5.part.eml", false},
    };
    for (const auto& f : kFiles) {
        QFile file(dir.path() + QLatin1Char('/') + QFile::decodeName(f.name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    const QString folderLike = QStringLiteral(".quarvel-") + QString::fromLatin1(host) + QLatin1Char('-') +
                               QString::fromLatin1(dead) + QStringLiteral("-6.part");
    ASSERT_TRUE(QDir(dir.path()).mkdir(folderLike));   // not a file: stays

    EXPECT_EQ(download::removeDeadRunLeftovers(dir.path()), 2);
    for (const auto& f : kFiles) {
        SCOPED_TRACE(f.name.constData());
        EXPECT_EQ(QFile::exists(dir.path() + QLatin1Char('/') + QFile::decodeName(f.name)), !f.removed);
    }
    EXPECT_TRUE(QFileInfo(dir.path() + QLatin1Char('/') + folderLike).isDir());
    EXPECT_EQ(download::removeDeadRunLeftovers(dir.path() + QStringLiteral("/missing")), 0);
}
