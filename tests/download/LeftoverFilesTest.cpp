/*
 * Checks that a temporary file's name tells who made it, and that the clean-up deletes a file only
 * when its name shows that the maker is gone. The first test builds a name, parses it back and
 * then gives the parser a table of near misses. The second fills a scratch folder with names that
 * combine this or another machine, two boots and a dead or living process, runs the clean-up and
 * compares what is left with the table.
 */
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

// A process id that was in use a moment ago and is gone now.
qint64 deadPid() {
    // The wait in the parent matters: until it is reaped, an exited child stays a zombie and its
    // id still counts as existing.
    const pid_t child = ::fork();
    // _exit skips the exit handlers and stream flushing inherited from the test process, which
    // should run in the parent alone.
    if (child == 0)
        ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

// Hyphens separate the parts of a temporary name, so a host called mail-1 comes back as mail_1.
QByteArray hostName() {
    // Zeroed and filled with one byte less than its size, so the text ends in a zero even when a
    // long name is cut off.
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return QByteArray(name).replace('-', '_');
}

}   // namespace

TEST(LeftoverFiles, NamesTellMachineBootAndProcess) {
    const QByteArray own = download::temporaryFileName(12);
    EXPECT_TRUE(own.startsWith(".quarvel-"));
    EXPECT_TRUE(own.endsWith("-12.part"));
    ASSERT_TRUE(temporaryFileOwner(own));
    EXPECT_EQ(temporaryFileOwner(own)->pid, qint64(::getpid()));
    EXPECT_EQ(temporaryFileOwner(own)->machine, download::thisMachinePart());
    EXPECT_EQ(temporaryFileOwner(own)->boot, download::thisBootPart());
    EXPECT_NE(download::thisMachinePart(), download::thisBootPart());
    // Not the host name: another machine may carry the same one.
    EXPECT_FALSE(own.contains(hostName()));

    // Two different values of sixteen lower-case hex digits, so a parser that swapped machine and
    // boot would fail below.
    const QByteArray m = "0123456789abcdef";
    const QByteArray b = "fedcba9876543210";
    const struct {
        const char* name;
        QByteArray file;
        bool matches;
    } kCases[] = {
        {"today's form", ".quarvel-" + m + '-' + b + "-4242-7.part", true},
        {"host form", ".quarvel-mail.example.org-4242-7.part", false},
        {"older form without a host", ".quarvel-4242-7.part", false},
        {"short machine part", ".quarvel-0123-" + b + "-4242-7.part", false},
        {"upper-case hex", ".quarvel-0123456789ABCDEF-" + b + "-4242-7.part", false},
        {"no serial", ".quarvel-" + m + '-' + b + "-4242.part", false},
        {"pid 0", ".quarvel-" + m + '-' + b + "-0-7.part", false},
        {"letters for a pid", ".quarvel-" + m + '-' + b + "-12a-7.part", false},
        {"another suffix", ".quarvel-" + m + '-' + b + "-4242-7.eml", false},
        {"the index", ".quarvel-index", false},
        {"a message file", "17.eml", false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const auto owner = temporaryFileOwner(c.file);
        ASSERT_EQ(owner.has_value(), c.matches);
        if (owner) {
            EXPECT_EQ(owner->machine, m);
            EXPECT_EQ(owner->boot, b);
            EXPECT_EQ(owner->pid, 4242);
        }
    }
}

TEST(LeftoverFiles, RemovesOnlyWhatADeadRunOnThisMachineLeft) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QByteArray machine = download::thisMachinePart();
    const QByteArray boot = download::thisBootPart();
    // Both made-up values have the shape of a real part, so these names are judged by their owner
    // and not turned down as malformed.
    const QByteArray otherMachine = "0000000000000000";
    const QByteArray earlierBoot = "1111111111111111";
    const QByteArray dead = QByteArray::number(deadPid());
    const QByteArray alive = QByteArray::number(qint64(::getpid()));
    const QByteArray host = hostName();
    const struct {
        QByteArray name;
        // The second row has a living id on purpose: no process survives a reboot, so with another
        // boot part the id proves nothing and the file goes.
        bool removed;
    } kFiles[] = {
        {".quarvel-" + machine + '-' + boot + '-' + dead + "-1.part", true},
        {".quarvel-" + machine + '-' + earlierBoot + '-' + alive + "-2.part", true},   // before the last boot
        {".quarvel-" + machine + '-' + boot + '-' + alive + "-3.part", false},         // a live run's file
        {".quarvel-" + otherMachine + '-' + boot + '-' + dead + "-4.part", false},     // another machine's
        {".quarvel-" + host + '-' + dead + "-5.part", false},   // host form: the host name vouches for nothing
        {".quarvel-" + dead + "-6.part", false},                // the older host-less form
        {".quarvel-index", false},
        {"17.eml", false},
        {".quarvel-" + machine + '-' + boot + '-' + dead + "-7.part.eml", false},
    };
    for (const auto& f : kFiles) {
        QFile file(dir.path() + QLatin1Char('/') + QFile::decodeName(f.name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    // Each part of this name would qualify for removal, so being a folder is all that keeps it.
    const QString folderLike = QFile::decodeName(".quarvel-" + machine + '-' + boot + '-' + dead + "-8.part");
    ASSERT_TRUE(QDir(dir.path()).mkdir(folderLike));   // not a file: stays

    // The two are the files with serials 1 and 2; the folder isn't counted.
    EXPECT_EQ(download::removeDeadRunLeftovers(dir.path()), 2);
    for (const auto& f : kFiles) {
        SCOPED_TRACE(f.name.constData());
        EXPECT_EQ(QFile::exists(dir.path() + QLatin1Char('/') + QFile::decodeName(f.name)), !f.removed);
    }
    EXPECT_TRUE(QFileInfo(dir.path() + QLatin1Char('/') + folderLike).isDir());
    EXPECT_EQ(download::removeDeadRunLeftovers(dir.path() + QStringLiteral("/missing")), 0);
}
