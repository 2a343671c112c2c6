// The writer through its file-system calls: stand-ins behave like a file system without
// hard links and a disk that reports I/O errors.
#include "download/MessageFileWriter.h"

#include "DownloadTestSupport.h"
#include "download/LeftoverFiles.h"
#include "download/Sha256.h"
#include "platform/Error.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

int failWith(int error) {
    errno = error;
    return -1;
}

// ASSERT_TRUE needs a function returning void, and its failure ends this helper alone, not the
// test that called it. The bytes reach the disk when f is closed by its destructor on return.
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

}   // namespace

// Each kind of file system gets the same three writes: two that ask for one name and one that asks
// for a name already held by a foreign file. Whatever way the writer takes to name its file, names
// and contents must come out alike.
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
        // b.eml is there before the writer exists, so the third write meets a name this writer did
        // not give out itself.
        writeFile(dir.filePath(QStringLiteral("b.eml")), "theirs");
        int links = 0;
        int renames = 0;
        // Members not replaced keep the real system calls, so each case changes just the calls it
        // names.
        download::FileSystemCalls calls;
        if (!c.unnamedFiles)
            calls.openUnnamed = [](const char*) { return failWith(EOPNOTSUPP); };   // FAT has neither
        // Refused in all three cases. It matters most in the third, where openUnnamed is real: the
        // bytes may already sit in a file without a name, and the writer has to find another way
        // to name them.
        calls.linkUnnamed = [](int, const char*) { return failWith(ENOENT); };
        // EPERM is what link(2) gives on a file system without hard links. The writer has to take
        // it as a reason to try a rename, not as a failed write.
        calls.link = [&](const char*, const char*) {
            ++links;
            return failWith(EPERM);
        };
        // Where exclusive rename is meant to work the real call stays in place, and renames stays
        // 0 because nothing counts it.
        if (!c.exclusiveRename) {
            calls.renameNoReplace = [&](const char*, const char*) {
                ++renames;
                return failWith(EINVAL);
            };
        }
        download::MessageFileWriter writer(calls);

        EXPECT_EQ(writer.write(dir.filePath(QStringLiteral("a.eml")), "first"), dir.filePath(QStringLiteral("a.eml")));
        // The first write holds a.eml now. The number goes before the extension, giving "a
        // (2).eml", and write() returns the path really used.
        EXPECT_EQ(writer.write(dir.filePath(QStringLiteral("a.eml")), "second"),
                  dir.filePath(QStringLiteral("a (2).eml")));
        // The foreign b.eml must keep its "theirs", so this message has to move on to "b (2).eml".
        EXPECT_EQ(writer.write(dir.filePath(QStringLiteral("b.eml")), "mine"),
                  dir.filePath(QStringLiteral("b (2).eml")));
        // Nothing replaced, no temporary file left.
        EXPECT_EQ(downloadtest::filesIn(dir.path()),
                  (std::map<QString, QByteArray>{{QStringLiteral("a.eml"), "first"},
                                                 {QStringLiteral("a (2).eml"), "second"},
                                                 {QStringLiteral("b.eml"), "theirs"},
                                                 {QStringLiteral("b (2).eml"), "mine"}}));
        // One attempt for each of the three writes is the least. More are allowed, since the
        // number of tries that a taken name costs is left open.
        EXPECT_GE(links, 3);
        EXPECT_GE(renames, c.exclusiveRename ? 0 : 3);
    }
}

// What a run killed while writing would leave: nothing where the file system has unnamed
// files, else one hidden file that names this host and process for the next run to clean.
TEST(MessageFileWriter, AMessageBeingWrittenLeavesNothingOrAFileOfThisProcess) {
    QTemporaryDir probe;
    ASSERT_TRUE(probe.isValid());
    // O_TMPFILE takes a folder and needs write access in the flags. The file has no name, so
    // closing it is all the cleaning up there is.
    const int fd = ::open(QFile::encodeName(probe.path()).constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // Without unnamed files the first round could not find its folder empty, so the whole test is
    // skipped, the second round included.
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
        // 300000 bytes are sent where 600000 are announced, so the message is still unfinished
        // when the folder is looked at.
        const QByteArray half(300000, 'x');
        {
            // The inner block sets the moment of the drop: the message is destroyed at its closing
            // brace without having been published, and the folder is checked right after.
            const std::unique_ptr<download::PendingMessage> dropped = writer.begin(dir.path());
            dropped->begin(2 * std::uint64_t(half.size()));
            dropped->append(half.constData(), std::size_t(half.size()));
            // QDir::Hidden is needed, because names starting with a dot are left out of the list
            // otherwise and a leftover would go unseen.
            const QStringList during = QDir(dir.path()).entryList(QDir::Files | QDir::Hidden);
            if (unnamedFiles) {
                EXPECT_TRUE(during.isEmpty()) << during.join(u' ').toStdString();
            } else {
                // ASSERT, not EXPECT: the next line takes the first entry, which an empty list
                // does not have.
                ASSERT_EQ(during.size(), 1);
                // The owner is read from the file's name alone, so a later run can judge a
                // leftover without opening it.
                const auto owner = download::temporaryFileOwner(QFile::encodeName(during.first()));
                ASSERT_TRUE(owner.has_value()) << during.first().toStdString();
                EXPECT_EQ(owner->pid, qint64(::getpid()));
                // A process number means something on its own machine only, so the name has to
                // carry both parts for a folder that several machines may share.
                EXPECT_EQ(owner->machine, download::thisMachinePart());
            }
        }
        EXPECT_TRUE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).isEmpty());   // dropped: gone
        // The same writer goes on working after a dropped message, and a.eml comes without a
        // number: the dropped one had claimed no name.
        EXPECT_EQ(writer.write(dir.filePath(QStringLiteral("a.eml")), half), dir.filePath(QStringLiteral("a.eml")));
        EXPECT_EQ(downloadtest::filesIn(dir.path()), (std::map<QString, QByteArray>{{QStringLiteral("a.eml"), half}}));
    }
}

// The expected count is worked out at run time from the device numbers, because the two folders
// may or may not lie on different file systems.
TEST(MessageFileWriter, FlushesEachFileSystemOnce) {
    QTemporaryDir here;
    // The path is a full template, so the folder is made under /dev/shm and not in the usual
    // temporary place. Where that fails, isValid() is false and the test goes on with one folder.
    QTemporaryDir elsewhere(QStringLiteral("/dev/shm/quarvel-writer-XXXXXX"));   // tmpfs where there is one
    ASSERT_TRUE(here.isValid());
    std::set<dev_t> devices;
    // The set merges equal device numbers: two folders on one file system give 1, a separate tmpfs
    // gives 2.
    for (const QTemporaryDir* dir : {&here, &elsewhere}) {
        struct stat st {};
        if (dir->isValid() && ::stat(QFile::encodeName(dir->path()).constData(), &st) == 0)
            devices.insert(st.st_dev);
    }
    int syncs = 0;
    download::FileSystemCalls calls;
    // Counts and reports success without touching the disk. The descriptor is ignored, so the
    // total is what shows whether a file system was synced twice.
    calls.syncfs = [&](int) {
        ++syncs;
        return 0;
    };
    download::MessageFileWriter writer(calls);
    ASSERT_TRUE(QDir(here.path()).mkpath(QStringLiteral("A")));
    ASSERT_TRUE(QDir(here.path()).mkpath(QStringLiteral("B")));
    // The five writes go to A, A, B, the other folder, and A again. A writer that synced by folder
    // would count A and B apart, and one that remembered just the last device would count the
    // first one twice.
    writer.write(here.filePath(QStringLiteral("A/1.eml")), "1");
    writer.write(here.filePath(QStringLiteral("A/2.eml")), "2");
    writer.write(here.filePath(QStringLiteral("B/1.eml")), "3");
    if (elsewhere.isValid())
        writer.write(elsewhere.filePath(QStringLiteral("1.eml")), "4");
    writer.write(here.filePath(QStringLiteral("A/3.eml")), "5");
    writer.syncWritten();
    // Compared with the total since the writer was made, so a sync during the writes would show
    // here too.
    EXPECT_EQ(syncs, int(devices.size()));
}

// Checks place(), which gives a file already on disk a second name, or a copy where no link can be
// made. The digest says which bytes the caller expects to find there.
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
        // The changed text has the same length as the expected one, "BODY" for "body", so nothing
        // but the digest can tell them apart.
        writeFile(existing, c.changed ? QByteArray("From: a\r\n\r\nBODY\r\n") : bytes);
        writeFile(dir.filePath(QStringLiteral("Work/1.eml")), "another message");   // the name is taken
        download::FileSystemCalls calls;
        if (c.linkError != 0) {
            const QByteArray from = QFile::encodeName(existing);
            // With everyLink false, a link made from the existing file fails while others go to
            // the real ::link, so the writer can still name its copy that way. With everyLink true
            // both fail and the copy must be renamed.
            calls.link = [&c, from](const char* oldName, const char* newName) {
                return c.everyLink || from == oldName ? failWith(c.linkError) : ::link(oldName, newName);
            };
            // linkUnnamed is not replaced here, so an unnamed file could still get its name by a
            // link. Refusing openUnnamed as well makes this a file system without links of either
            // sort.
            if (c.everyLink)
                calls.openUnnamed = [](const char*) { return failWith(EOPNOTSUPP); };
        }
        download::MessageFileWriter writer(calls);
        const auto placed =
            writer.place(existing, dir.filePath(QStringLiteral("Work/1.eml")), download::Sha256::of(bytes));
        ASSERT_EQ(placed.has_value(), c.placed);
        if (!placed) {
            // The one file is "another message" from the setup. The copy whose digest did not
            // match has gone, its temporary file included.
            EXPECT_EQ(downloadtest::filesIn(dir.filePath(QStringLiteral("Work"))).size(), 1u);   // nothing left
            continue;
        }
        // Work/1.eml was taken in every case, so link and copy alike have to step on to "1
        // (2).eml".
        EXPECT_EQ(placed->path, dir.filePath(QStringLiteral("Work/1 (2).eml")));
        EXPECT_EQ(placed->linked, c.linked);
        QFile file(placed->path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), bytes);
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(existing).constData(), &st), 0);
        // Asks the file system and not the writer: a hard link raises the link count of the
        // existing file to 2, a copy leaves it at 1.
        EXPECT_EQ(st.st_nlink, nlink_t(c.linked ? 2 : 1));
    }
}

// Work is a symbolic link to a sibling folder. Followed, it would let 1.eml land in a place the
// path does not show, so place() must throw instead.
TEST(MessageFileWriter, NeverPlacesThroughAFolderThatIsALink) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString existing = dir.filePath(QStringLiteral("1.eml"));
    writeFile(existing, "x");
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("elsewhere")));
    // The target is relative and is resolved from the folder that holds the link, so it means the
    // "elsewhere" made just above.
    ASSERT_EQ(::symlink("elsewhere", QFile::encodeName(dir.filePath(QStringLiteral("Work"))).constData()), 0);
    download::MessageFileWriter writer;
    EXPECT_THROW(writer.place(existing, dir.filePath(QStringLiteral("Work/1.eml")), download::Sha256::of("x")),
                 platform::Error);
    // The exception alone is not enough: a file created before the check would still lie in the
    // folder behind the link.
    EXPECT_TRUE(QDir(dir.filePath(QStringLiteral("elsewhere"))).isEmpty());
}

// The head is the bytes up to the first empty line, however the message is cut into pieces:
// the blank line split between two pieces, bare line feeds, a message with no body.
TEST(MessageFileWriter, KeepsTheHeaderBlockWhereverThePiecesFall) {
    // The case cut at every byte shows the rule: "S:", CRLF, CRLF gives a head of six bytes, and
    // the "\n\n" later in the body does not lengthen it. Where no empty line comes, as in "no
    // body", the head is the whole message.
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
        // The full length has to be known before the first append(), since begin() announces it,
        // so the pieces are joined once for the sum.
        QByteArray whole;
        for (const QByteArray& piece : c.pieces)
            whole += piece;
        message->begin(std::uint64_t(whole.size()));
        for (const QByteArray& piece : c.pieces)
            message->append(piece.constData(), std::size_t(piece.size()));
        EXPECT_EQ(message->head(), c.head);
        // size() counts the whole message, body included, though head() stops at the empty line.
        EXPECT_EQ(message->size(), quint64(whole.size()));
    }
}

namespace {

// A message begun to be written behind, its bytes appended in pieces of `chunk`.
std::unique_ptr<download::PendingMessage> behind(download::MessageFileWriter& writer, const QString& folder,
                                                 const QByteArray& bytes, qsizetype chunk = 4096) {
    // The second argument asks for a message written behind; the tests below confirm it with
    // writesBehind().
    std::unique_ptr<download::PendingMessage> message = writer.begin(folder, true);
    message->begin(std::uint64_t(bytes.size()));
    // With the default chunk, 10000 bytes go over as 4096, 4096 and 1808. An empty message skips
    // the loop, and its begin(0) is all that is sent.
    for (qsizetype at = 0; at < bytes.size(); at += chunk)
        message->append(bytes.constData() + at, std::size_t(std::min(chunk, bytes.size() - at)));
    return message;
}

}   // namespace

// Written behind: each message gets the name publish() would give it, in the order handed
// over, whole and with its digest, a large one sent over in pieces as it came; a message
// begun again drops what its first literal wrote.
TEST(MessageFileWriter, WritesBehindInTheOrderHandedOver) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    writeFile(dir.filePath(QStringLiteral("a.eml")), "theirs");
    QByteArray large;
    // Numbered lines make every stretch of the text different, so a piece lost, doubled or swapped
    // changes the digest. The text passes 3 MB and goes over in 32 pieces of up to 100000 bytes.
    for (int line = 0; large.size() < 3 * 1024 * 1024 + 777; ++line)
        large += "line " + QByteArray::number(line) + "\r\n";
    // firstPath is the name asked for, path the one expected. a.eml is asked twice: the foreign
    // file holds it, the first message takes (2), so the empty third message gets (3), and gets a
    // file although it has no bytes.
    const struct {
        QString firstPath;
        QByteArray bytes;
        QString path;
    } kMessages[] = {
        {dir.filePath(QStringLiteral("a.eml")), "Subject: first\r\n\r\nx\r\n",
         dir.filePath(QStringLiteral("a (2).eml"))},
        {dir.filePath(QStringLiteral("b.eml")), large, dir.filePath(QStringLiteral("b.eml"))},
        {dir.filePath(QStringLiteral("a.eml")), "", dir.filePath(QStringLiteral("a (3).eml"))},
        {dir.filePath(QStringLiteral("c.eml")), "Subject: again\r\n\r\ny\r\n", dir.filePath(QStringLiteral("c.eml"))},
    };
    download::MessageFileWriter writer;
    std::vector<download::MessageFileWriter::Written> results;
    for (std::size_t i = 0; i < std::size(kMessages); ++i) {
        const auto& m = kMessages[i];
        // The last message first receives all of the large text and is then begun anew. Its digest
        // and file are compared with the short text alone, so any rest of the large one would
        // show.
        const bool again = i == 3;
        std::unique_ptr<download::PendingMessage> message = behind(writer, dir.path(), again ? large : m.bytes, 100000);
        if (again) {
            message->begin(std::uint64_t(m.bytes.size()));   // a second literal for the same message
            message->append(m.bytes.constData(), std::size_t(m.bytes.size()));
        }
        EXPECT_TRUE(message->writesBehind());
        // Ownership of the message passes to the writer here. The two empty functions mean that no
        // name is held and that nobody is asked for a file with the same bytes.
        writer.writeBehind(std::move(message), m.firstPath, {}, {},
                           [&](const download::MessageFileWriter::Written& w) { results.push_back(w); });
    }
    // Still 4, however far the writing has got by now: a message counts until finish() has handed
    // out its result.
    EXPECT_EQ(writer.behind(), 4u);
    writer.finish();
    EXPECT_EQ(writer.behind(), 0u);
    ASSERT_EQ(results.size(), std::size(kMessages));
    std::map<QString, QByteArray> expected{{QStringLiteral("a.eml"), "theirs"}};
    for (std::size_t i = 0; i < results.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(results[i].error);
        EXPECT_FALSE(results[i].dropped);
        EXPECT_EQ(results[i].path, kMessages[i].path);
        EXPECT_EQ(results[i].sha256, download::Sha256::of(kMessages[i].bytes));
        expected[QFileInfo(kMessages[i].path).fileName()] = kMessages[i].bytes;
    }
    EXPECT_EQ(downloadtest::filesIn(dir.path()), expected);   // no temporary file, nothing replaced
}

// The file a message's bytes are already in is told, and no other made; a name held is
// passed over.
TEST(MessageFileWriter, WritingBehindAsksWhereTheBytesAreAndWhatIsHeld) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QByteArray bytes = "Subject: s\r\n\r\nbody\r\n";
    download::MessageFileWriter writer;
    std::vector<download::MessageFileWriter::Written> results;
    const auto keep = [&](const download::MessageFileWriter::Written& w) { results.push_back(w); };
    QByteArray digestAsked;
    // The lookup answers with old.eml, which is not on disk. The writer passes that path on as
    // told, makes no file and marks the result alreadyThere.
    writer.writeBehind(
        behind(writer, dir.path(), bytes), dir.filePath(QStringLiteral("a.eml")), {},
        [&](const QByteArray& sha256) {
            digestAsked = sha256;
            return std::optional<QString>(dir.filePath(QStringLiteral("old.eml")));
        },
        keep);
    // a.eml is free on disk, because the first message made no file. The number in "a (2).eml" can
    // therefore come from the held-name check alone.
    writer.writeBehind(
        behind(writer, dir.path(), bytes), dir.filePath(QStringLiteral("a.eml")),
        [&](const QString& candidate) { return candidate == dir.filePath(QStringLiteral("a.eml")); },
        [](const QByteArray&) { return std::optional<QString>(); }, keep);
    writer.finish();
    ASSERT_EQ(results.size(), 2u);
    // The lookup is given the digest of the whole message, so it can be asked only once the last
    // byte is in.
    EXPECT_EQ(digestAsked, download::Sha256::of(bytes));
    EXPECT_TRUE(results[0].alreadyThere);
    EXPECT_EQ(results[0].path, dir.filePath(QStringLiteral("old.eml")));
    EXPECT_FALSE(results[1].alreadyThere);
    EXPECT_EQ(results[1].path, dir.filePath(QStringLiteral("a (2).eml")));
    EXPECT_EQ(downloadtest::filesIn(dir.path()), (std::map<QString, QByteArray>{{QStringLiteral("a (2).eml"), bytes}}));
}

// A message that cannot be written: its error is thrown once its done() ran, the messages
// after it are dropped unwritten, and a sync asked after them still runs.
TEST(MessageFileWriter, AfterAFailureWritingBehindWritesNothingMore) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    int syncs = 0;
    download::FileSystemCalls calls;
    calls.openUnnamed = [](const char*) { return failWith(EOPNOTSUPP); };   // each through a hidden name
    // Fails just where the final name is 2.eml. Unlike EPERM, EIO does not mean that links are
    // unsupported, so the writer must report it and not turn to a rename.
    calls.link = [&](const char* from, const char* name) {
        if (QByteArray(name).endsWith("/2.eml"))
            return failWith(EIO);
        // A freshly made FileSystemCalls carries the real link, so the other names are linked as
        // usual.
        return download::FileSystemCalls().link(from, name);
    };
    calls.syncfs = [&](int) {
        ++syncs;
        return 0;
    };
    download::MessageFileWriter writer(calls);
    std::vector<std::string> seen;
    for (const char* name : {"1.eml", "2.eml", "3.eml"}) {
        // name is captured by value, since the loop variable has moved on by the time done() runs;
        // seen is shared by all three.
        writer.writeBehind(
            behind(writer, dir.path(), "Subject: s\r\n\r\nb\r\n"), dir.filePath(QLatin1String(name)), {}, {},
            [&seen, name](const download::MessageFileWriter::Written& w) {
                seen.push_back(std::string(name) + (w.error ? " failed" : w.dropped ? " dropped" : " written"));
            });
    }
    bool synced = false;
    // Handed over behind the failing message and before any result is known, so it has to wait its
    // turn in the same queue.
    writer.syncBehind([&](const download::MessageFileWriter::Written& w) { synced = !w.error; });
    try {
        writer.finish(true);
        ADD_FAILURE() << "the failure must be thrown";
    } catch (const platform::Error& e) {
        // The text names the path the caller asked for and not the hidden temporary file, followed
        // by the system's words for EIO.
        EXPECT_EQ(e.userText, QStringLiteral("Cannot create file \"") + dir.filePath(QStringLiteral("2.eml")) +
                                  QStringLiteral("\". Input/output error"));
    }
    // The throw comes straight after the failed message's done(). The result of 3.eml is not
    // handed out yet and waits for the next finish().
    EXPECT_EQ(seen, (std::vector<std::string>{"1.eml written", "2.eml failed"}));
    // The failure has been reported once, so this call must not throw again; it hands out the
    // dropped message and the sync.
    writer.finish(true);   // what came after the failure
    EXPECT_EQ(seen, (std::vector<std::string>{"1.eml written", "2.eml failed", "3.eml dropped"}));
    EXPECT_TRUE(synced);
    EXPECT_EQ(syncs, 1);
    EXPECT_EQ(downloadtest::filesIn(dir.path()),
              (std::map<QString, QByteArray>{{QStringLiteral("1.eml"), "Subject: s\r\n\r\nb\r\n"}}));
}

// A writer dropped with messages still handed over leaves none of them behind.
TEST(MessageFileWriter, DroppedWithMessagesHandedOverItLeavesNothing) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Declared outside the block, because the functions handed to the writer refer to it and the
    // writer ends at the closing brace.
    bool ran = false;
    {
        download::MessageFileWriter writer;
        for (int n = 0; n < 3; ++n)
            writer.writeBehind(behind(writer, dir.path(), QByteArray(2 * 1024 * 1024, 'x')),
                               dir.filePath(QStringLiteral("%1.eml").arg(n)), {}, {},
                               [&](const download::MessageFileWriter::Written&) { ran = true; });
    }
    // Results are handed out by finish(), which is not called here. The writer's destructor must
    // not run them, as what they refer to may be going away.
    EXPECT_FALSE(ran);
    const QStringList left = QDir(dir.path()).entryList(QDir::Files | QDir::Hidden);
    // Each is there whole, or not at all.
    for (const QString& name : left)
        EXPECT_EQ(QFileInfo(dir.filePath(name)).size(), 2 * 1024 * 1024) << name.toStdString();
}

// Written behind, enough bytes start a sync of their own, unasked: the one asked for later,
// that vouches for the files, finds the disk caught up.
TEST(MessageFileWriter, WritingBehindStartsASyncOnceEnoughIsWritten) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The lock, the condition and the counter stand before the writer, so they outlive it and a
    // sync still running at its end finds them.
    std::mutex lock;
    std::condition_variable synced;
    int syncs = 0;
    download::FileSystemCalls calls;
    calls.syncfs = [&](int) {
        const std::lock_guard<std::mutex> guard(lock);
        ++syncs;
        synced.notify_all();
        return 0;
    };
    download::MessageFileWriter writer(calls);
    // Ten messages of 1 MB make 10 MB in all, enough for the writer to start a sync without being
    // asked.
    for (int n = 0; n < 10; ++n)
        writer.writeBehind(behind(writer, dir.path(), QByteArray(1024 * 1024, 'x'), 256 * 1024),
                           dir.filePath(QStringLiteral("%1.eml").arg(n)), {}, {},
                           [](const download::MessageFileWriter::Written&) {});
    // Returns once the messages are written, which may be before the sync has begun; hence the
    // wait below.
    writer.finish();
    std::unique_lock<std::mutex> waiting(lock);
    // The predicate also covers a sync that ran before the wait began. The 30 seconds are a limit
    // for a loaded machine, not an expected duration.
    EXPECT_TRUE(synced.wait_for(waiting, std::chrono::seconds(30), [&] { return syncs > 0; }));
}

// A sync that failed, unasked or asked: the next sync, whoever asks it, fails too, though
// the disk reports nothing more (a file system tells a write error once).
TEST(MessageFileWriter, ASyncThatFailedFailsEverySyncAfterIt) {
    const struct {
        const char* name;
        bool unasked;   // the failing sync is one started unasked, else one asked at once
        bool behind;    // the next is asked with syncBehind(), else syncWritten()
    } kCases[] = {
        {"unasked, then behind", true, true},
        {"unasked, then at once", true, false},
        {"at once, then behind", false, true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        std::mutex lock;
        std::condition_variable synced;
        int syncs = 0;
        download::FileSystemCalls calls;
        calls.syncfs = [&](int) {
            const std::lock_guard<std::mutex> guard(lock);
            synced.notify_all();
            errno = EIO;
            // The first sync fails and later ones succeed. A failure at the second can therefore
            // come only from the writer's own memory of the first.
            return ++syncs == 1 ? -1 : 0;
        };
        download::MessageFileWriter writer(calls);
        // Ten messages of 1 KB stay below the amount that starts a sync, so in that case the first
        // one is the syncWritten() below.
        const qsizetype size = c.unasked ? 1024 * 1024 : 1024;   // ten of the first start a sync
        for (int n = 0; n < 10; ++n)
            writer.writeBehind(behind(writer, dir.path(), QByteArray(size, 'x'), 256 * 1024),
                               dir.filePath(QStringLiteral("%1.eml").arg(n)), {}, {},
                               [](const download::MessageFileWriter::Written&) {});
        writer.finish();
        if (c.unasked) {
            std::unique_lock<std::mutex> waiting(lock);
            ASSERT_TRUE(synced.wait_for(waiting, std::chrono::seconds(30), [&] { return syncs > 0; }));
        } else {
            EXPECT_THROW(writer.syncWritten(), platform::Error);
        }
        // The failure may arrive as an error in the result or as an exception, depending on how
        // the sync was asked, and either one sets the flag.
        bool failed = false;
        try {
            if (c.behind) {
                writer.syncBehind([&](const download::MessageFileWriter::Written& w) { failed = bool(w.error); });
                writer.finish(true);
            } else {
                writer.syncWritten();
            }
        } catch (const platform::Error& e) {
            failed = true;
            EXPECT_TRUE(e.userText.endsWith(QStringLiteral("Input/output error"))) << e.userText.toStdString();
        }
        EXPECT_TRUE(failed);
        // Two calls show that the second sync did reach the disk, got a success, and was still
        // reported as failed.
        EXPECT_EQ(syncs, 2);
    }
}
