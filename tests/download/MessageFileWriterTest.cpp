// The writer through its file-system calls: stand-ins behave like a file system without
// hard links and a disk that reports I/O errors.
#include "download/MessageFileWriter.h"

#include "DownloadTestSupport.h"
#include "download/LeftoverFiles.h"
#include "platform/Error.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

int failWith(int error) {
    errno = error;
    return -1;
}

void writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

}   // namespace

TEST(MessageFileWriter, WithoutHardLinksTheFileIsRenamedIntoPlace) {
    const struct {
        const char* name;
        bool unnamedFiles;   // O_TMPFILE works, but naming it fails (no /proc)
        bool exclusiveRename;
    } kCases[] = {
        {"link refused (EPERM): exclusive rename", false, true},
        {"no exclusive rename either (EINVAL): placeholder, then rename", false, false},
        {"unnamed file that cannot be named: copied to a hidden one, then renamed", true, true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        writeFile(dir.filePath(QStringLiteral("b.eml")), "theirs");
        int links = 0;
        int renames = 0;
        download::FileSystemCalls calls;
        if (!c.unnamedFiles)
            calls.openUnnamed = [](const char*) { return failWith(EOPNOTSUPP); };   // FAT has neither
        calls.linkUnnamed = [](int, const char*) { return failWith(ENOENT); };
        calls.link = [&](const char*, const char*) {
            ++links;
            return failWith(EPERM);
        };
        if (!c.exclusiveRename) {
            calls.renameNoReplace = [&](const char*, const char*) {
                ++renames;
                return failWith(EINVAL);
            };
        }
        download::MessageFileWriter writer(calls);

        EXPECT_EQ(writer.write(dir.filePath(QStringLiteral("a.eml")), "first"), dir.filePath(QStringLiteral("a.eml")));
        EXPECT_EQ(writer.write(dir.filePath(QStringLiteral("a.eml")), "second"),
                  dir.filePath(QStringLiteral("a (2).eml")));
        EXPECT_EQ(writer.write(dir.filePath(QStringLiteral("b.eml")), "mine"),
                  dir.filePath(QStringLiteral("b (2).eml")));
        // Nothing replaced, no temporary file left.
        EXPECT_EQ(downloadtest::filesIn(dir.path()),
                  (std::map<QString, QByteArray>{{QStringLiteral("a.eml"), "first"},
                                                 {QStringLiteral("a (2).eml"), "second"},
                                                 {QStringLiteral("b.eml"), "theirs"},
                                                 {QStringLiteral("b (2).eml"), "mine"}}));
        EXPECT_GE(links, 3);
        EXPECT_GE(renames, c.exclusiveRename ? 0 : 3);
    }
}

// What a run killed while writing would leave: nothing where the file system has unnamed
// files, else one hidden file that names this host and process for the next run to clean.
TEST(MessageFileWriter, AMessageBeingWrittenLeavesNothingOrAFileOfThisProcess) {
    QTemporaryDir probe;
    ASSERT_TRUE(probe.isValid());
    const int fd = ::open(QFile::encodeName(probe.path()).constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0)
        GTEST_SKIP() << "no unnamed files on " << probe.path().toStdString();
    ::close(fd);
    for (const bool unnamedFiles : {true, false}) {
        SCOPED_TRACE(unnamedFiles ? "unnamed files" : "no unnamed files");
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        download::FileSystemCalls calls;
        if (!unnamedFiles)
            calls.openUnnamed = [](const char*) { return failWith(EOPNOTSUPP); };
        download::MessageFileWriter writer(calls);
        const QByteArray half(300000, 'x');
        {
            const std::unique_ptr<download::PendingMessage> dropped = writer.begin(dir.path());
            dropped->begin(2 * std::uint64_t(half.size()));
            dropped->append(half.constData(), std::size_t(half.size()));
            const QStringList during = QDir(dir.path()).entryList(QDir::Files | QDir::Hidden);
            if (unnamedFiles) {
                EXPECT_TRUE(during.isEmpty()) << during.join(u' ').toStdString();
            } else {
                ASSERT_EQ(during.size(), 1);
                const auto owner = download::temporaryFileOwner(QFile::encodeName(during.first()));
                ASSERT_TRUE(owner.has_value()) << during.first().toStdString();
                EXPECT_EQ(owner->pid, qint64(::getpid()));
                EXPECT_EQ(owner->machine, download::thisMachinePart());
            }
        }
        EXPECT_TRUE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).isEmpty());   // dropped: gone
        EXPECT_EQ(writer.write(dir.filePath(QStringLiteral("a.eml")), half), dir.filePath(QStringLiteral("a.eml")));
        EXPECT_EQ(downloadtest::filesIn(dir.path()), (std::map<QString, QByteArray>{{QStringLiteral("a.eml"), half}}));
    }
}

TEST(MessageFileWriter, FlushesEachFileSystemOnce) {
    QTemporaryDir here;
    QTemporaryDir elsewhere(QStringLiteral("/dev/shm/quarvel-writer-XXXXXX"));   // tmpfs where there is one
    ASSERT_TRUE(here.isValid());
    std::set<dev_t> devices;
    for (const QTemporaryDir* dir : {&here, &elsewhere}) {
        struct stat st {};
        if (dir->isValid() && ::stat(QFile::encodeName(dir->path()).constData(), &st) == 0)
            devices.insert(st.st_dev);
    }
    int syncs = 0;
    download::FileSystemCalls calls;
    calls.syncfs = [&](int) {
        ++syncs;
        return 0;
    };
    download::MessageFileWriter writer(calls);
    ASSERT_TRUE(QDir(here.path()).mkpath(QStringLiteral("A")));
    ASSERT_TRUE(QDir(here.path()).mkpath(QStringLiteral("B")));
    writer.write(here.filePath(QStringLiteral("A/1.eml")), "1");
    writer.write(here.filePath(QStringLiteral("A/2.eml")), "2");
    writer.write(here.filePath(QStringLiteral("B/1.eml")), "3");
    if (elsewhere.isValid())
        writer.write(elsewhere.filePath(QStringLiteral("1.eml")), "4");
    writer.write(here.filePath(QStringLiteral("A/3.eml")), "5");
    writer.syncWritten();
    EXPECT_EQ(syncs, int(devices.size()));
}

TEST(MessageFileWriter, PlacesAFileOnDiskAsALinkOrACopy) {
    const QByteArray bytes = "From: a\r\n\r\nbody\r\n";
    const struct {
        const char* name;
        int linkError;    // 0: links work
        bool everyLink;   // every link fails so (no hard links at all), else only to the file placed
        bool changed;     // the file no longer has the digest asked for
        bool placed, linked;
    } kCases[] = {
        {"a hard link", 0, false, false, true, true},
        {"no hard links (EPERM): a copy", EPERM, true, false, true, false},
        {"another file system (EXDEV): a copy", EXDEV, false, false, true, false},
        {"too many links (EMLINK): a copy", EMLINK, false, false, true, false},
        {"a copy of a changed file is dropped", EPERM, true, true, false, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("Work")));
        const QString existing = dir.filePath(QStringLiteral("1.eml"));
        writeFile(existing, c.changed ? QByteArray("From: a\r\n\r\nBODY\r\n") : bytes);
        writeFile(dir.filePath(QStringLiteral("Work/1.eml")), "another message");   // the name is taken
        download::FileSystemCalls calls;
        if (c.linkError != 0) {
            const QByteArray from = QFile::encodeName(existing);
            calls.link = [&c, from](const char* oldName, const char* newName) {
                return c.everyLink || from == oldName ? failWith(c.linkError) : ::link(oldName, newName);
            };
            if (c.everyLink)
                calls.openUnnamed = [](const char*) { return failWith(EOPNOTSUPP); };
        }
        download::MessageFileWriter writer(calls);
        const auto placed =
            writer.place(existing, dir.filePath(QStringLiteral("Work/1.eml")), download::Sha256::of(bytes));
        ASSERT_EQ(placed.has_value(), c.placed);
        if (!placed) {
            EXPECT_EQ(downloadtest::filesIn(dir.filePath(QStringLiteral("Work"))).size(), 1u);   // nothing left
            continue;
        }
        EXPECT_EQ(placed->path, dir.filePath(QStringLiteral("Work/1 (2).eml")));
        EXPECT_EQ(placed->linked, c.linked);
        QFile file(placed->path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), bytes);
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(existing).constData(), &st), 0);
        EXPECT_EQ(st.st_nlink, nlink_t(c.linked ? 2 : 1));
    }
}

TEST(MessageFileWriter, NeverPlacesThroughAFolderThatIsALink) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString existing = dir.filePath(QStringLiteral("1.eml"));
    writeFile(existing, "x");
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("elsewhere")));
    ASSERT_EQ(::symlink("elsewhere", QFile::encodeName(dir.filePath(QStringLiteral("Work"))).constData()), 0);
    download::MessageFileWriter writer;
    EXPECT_THROW(writer.place(existing, dir.filePath(QStringLiteral("Work/1.eml")), download::Sha256::of("x")),
                 platform::Error);
    EXPECT_TRUE(QDir(dir.filePath(QStringLiteral("elsewhere"))).isEmpty());
}

// The head is the bytes up to the first empty line, however the message is cut into pieces:
// the blank line split between two pieces, bare line feeds, a message with no body.
TEST(MessageFileWriter, KeepsTheHeaderBlockWhereverThePiecesFall) {
    const struct {
        const char* name;
        std::vector<QByteArray> pieces;
        QByteArray head;
    } kCases[] = {
        {"CRLF, one piece", {"Subject: a\r\nDate: b\r\n\r\nbody\r\n\r\nmore"}, "Subject: a\r\nDate: b\r\n\r\n"},
        {"LF, one piece", {"Subject: a\n\nbody\n\nmore"}, "Subject: a\n\n"},
        {"blank line split after its CR", {"Subject: a\r\n\r", "\nbody"}, "Subject: a\r\n\r\n"},
        {"blank line split before it", {"Subject: a\r\n", "\r\nbody\r\n\r\n"}, "Subject: a\r\n\r\n"},
        {"blank line split at every byte", {"S", ":", "\r", "\n", "\r", "\n", "b", "\n", "\n"}, "S:\r\n\r\n"},
        {"no header at all (CRLF)", {"\r\nbody\r\n"}, "\r\n"},
        {"no header at all (LF), split", {"\n", "body"}, "\n"},
        {"a lone CR is no line end", {"Subject: a\r\rb\r\n", "\r\nbody"}, "Subject: a\r\rb\r\n\r\n"},
        {"no body", {"Subject: a\r\n", "Date: b\r\n"}, "Subject: a\r\nDate: b\r\n"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        download::MessageFileWriter writer;
        const std::unique_ptr<download::PendingMessage> message = writer.begin(dir.path());
        QByteArray whole;
        for (const QByteArray& piece : c.pieces)
            whole += piece;
        message->begin(std::uint64_t(whole.size()));
        for (const QByteArray& piece : c.pieces)
            message->append(piece.constData(), std::size_t(piece.size()));
        EXPECT_EQ(message->head(), c.head);
        EXPECT_EQ(message->size(), quint64(whole.size()));
    }
}
