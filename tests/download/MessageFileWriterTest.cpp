// The writer through its file-system calls: stand-ins behave like a file system without
// hard links and a disk that reports I/O errors.
#include "download/MessageFileWriter.h"

#include "DownloadTestSupport.h"
#include "platform/Error.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <sys/stat.h>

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

}  // namespace

TEST(MessageFileWriter, WithoutHardLinksTheFileIsRenamedIntoPlace) {
    const struct {
        const char* name;
        bool exclusiveRename;
    } kCases[] = {
        {"link refused (EPERM): exclusive rename", true},
        {"no exclusive rename either (EINVAL): placeholder, then rename", false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        writeFile(dir.filePath(QStringLiteral("b.eml")), "theirs");
        int links = 0;
        int renames = 0;
        download::FileSystemCalls calls;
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
        EXPECT_EQ(writer.write(dir.filePath(QStringLiteral("a.eml")), "second"), dir.filePath(QStringLiteral("a (2).eml")));
        EXPECT_EQ(writer.write(dir.filePath(QStringLiteral("b.eml")), "mine"), dir.filePath(QStringLiteral("b (2).eml")));
        // Nothing replaced, no temporary file left.
        EXPECT_EQ(downloadtest::filesIn(dir.path()), (std::map<QString, QByteArray>{{QStringLiteral("a.eml"), "first"},
                                                                                    {QStringLiteral("a (2).eml"), "second"},
                                                                                    {QStringLiteral("b.eml"), "theirs"},
                                                                                    {QStringLiteral("b (2).eml"), "mine"}}));
        EXPECT_GE(links, 3);
        EXPECT_GE(renames, c.exclusiveRename ? 0 : 3);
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
