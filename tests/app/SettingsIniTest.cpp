/*
 * Checks how settings are read from and written to an ini file, and where that file is placed.
 * Reading is compared with fixture files in several encodings; writing is checked by the exact
 * bytes left in a temporary folder. A write takes a lock, reads the file again, changes one key
 * and renames a new file over the old one, and the tests break into these steps with a second
 * store, a hook, a hard link and another process. The last group checks the choice between the
 * program folder and the per-user folder.
 */
#include "app/SettingsIni.h"

#include "platform/Error.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "QtPrinters.h"
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <thread>

namespace {

QString fixture(const char* name) {
    return QStringLiteral(FIXTURE_DIR "/") + QString::fromUtf8(name);
}

QByteArray bytesOf(const QString& path) {
    QFile file(path);
    // A file that cannot be opened reads as empty, so a comparison with expected content fails at
    // the caller.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// ASSERT_TRUE needs a function returning void and leaves just this helper, not the calling test.
// The file is flushed and closed on return, before a store opens it.
void writeBytes(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// Another process that takes the settings lock (as another user when `asUser` is set) and
// holds it until released; ready() says whether it got it, after it has tried.
class LockHolder {
public:
    // The name is encoded before the fork, so the child makes nothing but system calls. The child
    // opens the file itself, because an flock belongs to the open file and a descriptor inherited
    // from the parent would share the parent's lock.
    LockHolder(const QString& lockPath, std::optional<uid_t> asUser = std::nullopt) {
        const QByteArray native = QFile::encodeName(lockPath);
        // On failure m_child stays -1, so ready() says no and release() does nothing.
        if (::pipe(m_told) != 0 || ::pipe(m_release) != 0)
            return;
        m_child = ::fork();
        // The child must close its copy of the release pipe's write end. Otherwise the read below
        // would wait for an end of file that its own copy holds back, and waitpid in release()
        // would hang.
        if (m_child == 0) {
            ::close(m_told[0]);
            ::close(m_release[1]);
            char got = 'n';
            // The user changes before the open, so both the open and the lock are tried with that
            // user's rights. If the change fails the answer stays 'n'.
            if (!asUser || ::setuid(*asUser) == 0) {
                // There is no O_CREAT here, so the lock file must exist before a LockHolder is
                // made; the tests see to that with an earlier write.
                const int fd = ::open(native.constData(), O_RDONLY);
                if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
                    got = 'y';
            }
            (void)!::write(m_told[1], &got, 1);
            // The lock lasts while fd is open, so it ends when _exit closes it. _exit also keeps
            // the child from running the test program's exit handlers.
            char c;
            (void)!::read(m_release[0], &c, 1);   // until the parent closes its end
            ::_exit(0);
        }
        ::close(m_told[1]);
        ::close(m_release[0]);
    }
    ~LockHolder() { release(); }

    // Waits for the child's single byte, so call it once. The child keeps its end of the pipe open
    // while it holds the lock, and a second read would block.
    bool ready() {
        char got = 'n';
        return m_child > 0 && ::read(m_told[0], &got, 1) == 1 && got == 'y';
    }
    // Closing the write end wakes the child, and waitpid makes sure it has gone, and its lock with
    // it, before this returns. Setting m_child to -1 lets the destructor call it again without
    // effect.
    void release() {
        if (m_child <= 0)
            return;
        ::close(m_release[1]);
        ::close(m_told[0]);
        ::waitpid(m_child, nullptr, 0);
        m_child = -1;
    }

private:
    int m_told[2] = {-1, -1};
    int m_release[2] = {-1, -1};
    // -1 stands for no child: before the fork, after a failed one and after release().
    pid_t m_child = -1;
};

}   // namespace

TEST(SettingsIni, ReadsAsTheWindowsProfileFunctionsDo) {
    const QString x2047 = QString(2047, QLatin1Char('x'));
    const QString y2047 = QString(2047, QLatin1Char('y'));
    const struct {
        const char* name;
        const char* file;
        const char* key;
        const char16_t* expected;
    } kStrings[] = {
        {"wrong case of section and key, spaces and double quotes", "rules.ini", "Email", u"quoted@example.com"},
        {"single quotes", "rules.ini", "server", u"single.example.com"},
        {"unbalanced quotes stay", "rules.ini", "Username", u"\"unbalanced@example.com'"},
        {"inner spaces stay", "rules.ini", "Directory", u"C:\\Mail Backup"},
        {"empty quotes read as empty, not the default", "rules.ini", "FilenameStyle", u""},
        {"a lone quote stays", "rules.ini", "Password", u"\""},
        {"key of another section", "rules.ini", "OnlyOther", u"(default)"},
        {"missing key", "rules.ini", "Nothing", u"(default)"},
        {"missing file", "no-such.ini", "Email", u"(default)"},
        {"UTF-16 with byte-order mark", "utf16le.ini", "Email", u"jörg@exämple.com"},
        {"UTF-16 outside the basic plane", "utf16le.ini", "Directory", u"C:\\Users\\Jörg\\Desktop 📬"},
        {"ANSI code page", "cp1252.ini", "Username", u"Jörg"},
        {"ANSI bytes 0x80 to 0x9F", "cp1252.ini", "Directory", u"C:\\Preise € und “Zitate”"},
        {"UTF-8 with mark and bare line feeds", "utf8bom.ini", "Email", u"ü@example.com"},
    };
    for (const auto& c : kStrings) {
        SCOPED_TRACE(c.name);
        const app::TSettingsIni ini(fixture(c.file));
        // The fallback text differs from every value expected from a file, so a key that is
        // present but empty (FilenameStyle) can be told from a missing one.
        EXPECT_EQ(ini.ReadString(QString::fromUtf8(c.key), QStringLiteral("(default)")),
                  QString::fromUtf16(c.expected));
    }
    const app::TSettingsIni rules(fixture("rules.ini"));
    EXPECT_EQ(rules.ReadString(QStringLiteral("Long"), QString()), x2047) << "at most 2047 characters";
    // Cutting first would lose the closing quote of a long quoted value. The opening quote would
    // then stay as unbalanced, and the result would be that quote and 2046 letters.
    EXPECT_EQ(rules.ReadString(QStringLiteral("QuotedLong"), QString()), y2047) << "quotes go before the cut";

    const struct {
        const char* name;
        const char* key;
        int expected;
    } kIntegers[] = {
        {"hex, a comment line before it is no key", "RangeStart", 31},
        {"hex with capital X", "RangeStop", 2147483647},
        {"hex with the top bit set", "ServerPort", -1},
        {"hex wider than 32 bits", "Huge", -7},
        {"\"0x\" alone", "TLS", -7},
        {"digits followed by letters", "SSL", -7},
        {"negative decimal", "Negative", -42},
        {"quoted number", "Quoted", 7},
        {"text", "Email", -7},
        {"missing", "Nothing", -7},
    };
    for (const auto& c : kIntegers) {
        SCOPED_TRACE(c.name);
        // The fallback is -7 rather than -1 because -1 is a real result here: hex with the top bit
        // set reads as a negative number.
        EXPECT_EQ(rules.ReadInteger(QString::fromUtf8(c.key), -7), c.expected);
    }
}

TEST(SettingsIni, IntegerRules) {
    const struct {
        const char* value;
        // Rows with 11 are refused and get the fallback. Hex is taken as a 32-bit pattern, so
        // 0xFFFFFFFF gives -1, while decimal must fit an int, so 2147483648 is refused. Leading
        // zeros do not count towards the hex width. The smallest int is written as a subtraction
        // because 2147483648 is no int constant.
        int expected;
    } kCases[] = {
        {"993", 993},
        {"+5", 5},
        {"0x1f", 31},
        {"0x", 11},
        {"0x-1", 11},
        {"0x0x1", 11},
        {"2147483647", 2147483647},
        {"2147483648", 11},
        {"-2147483648", -2147483647 - 1},
        {"", 11},
        {"1.5", 11},
        {"0xFFFFFFFF", -1},
        {"0x00000000A", 10},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(app::profileInteger(QString::fromUtf8(c.value), 11), c.expected);
    }
}

// Gives each test a folder of its own, removed afterwards, in which settings.ini does not exist
// until the test writes it.
class SettingsIniWrite : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString path() const { return dir.filePath(QStringLiteral("settings.ini")); }
};

TEST_F(SettingsIniWrite, FirstWriteCreatesFileAndSection) {
    app::TSettingsIni ini(path());
    EXPECT_FALSE(QFile::exists(path())) << "opening the store creates nothing";
    ini.WriteString(QStringLiteral("Email"), QStringLiteral("ann@example.com"));
    ini.WriteInteger(QStringLiteral("ServerPort"), 993);
    // The section header is made along with the first key. Later keys follow in the order written,
    // with CRLF line ends and integers in decimal.
    EXPECT_EQ(bytesOf(path()), QByteArray("[Settings]\r\nEmail=ann@example.com\r\nServerPort=993\r\n"));
}

TEST_F(SettingsIniWrite, ReplacesTheKeysLineInPlaceAndKeepsEverythingElse) {
    writeBytes(path(), "; mine\r\n[settings]\r\nEMAIL = old@example.com\r\nServer=a\r\n\r\n[Other]\r\nEmail=keep\r\n");
    app::TSettingsIni ini(path());
    ini.WriteString(QStringLiteral("Email"), QStringLiteral("new@example.com"));
    ini.WriteString(QStringLiteral("Directory"), QStringLiteral("/home/ann/Mail"));
    // Section and key are matched without regard to case, and the replaced line keeps the key's
    // spelling but not the spaces around the equals sign. The new key goes after the section's
    // last entry, ahead of the blank line. Email in [Other] is left alone.
    EXPECT_EQ(bytesOf(path()), QByteArray("; mine\r\n[settings]\r\nEMAIL=new@example.com\r\nServer=a\r\n"
                                          "Directory=/home/ann/Mail\r\n\r\n[Other]\r\nEmail=keep\r\n"));
}

TEST_F(SettingsIniWrite, TextsTheFieldsCanHoldReadBackUnchanged) {
    // Several texts look like ini syntax. Written as "Directory=a=b=c", for example, the line must
    // be split at its first equals sign to give "a=b=c" back.
    const char16_t* const kTexts[] = {
        u"jörg@exämple.com",
        u"C:\\Users\\Jörg\\Desktop",
        u"/home/ann/Mail Backup",
        u"日本語のフォルダ",
        u"📬 inbox",
        u"a=b=c",
        u";not a comment",
        u"[Settings]",
        u"p@ss\"word'",
        u"€ “quoted”",
        u"",
    };
    app::TSettingsIni ini(path());
    for (const char16_t* text : kTexts) {
        SCOPED_TRACE(QString::fromUtf16(text).toStdString());
        ini.WriteString(QStringLiteral("Directory"), QString::fromUtf16(text));
        // A new store does the reading, so the text must come from the file and not from anything
        // the writing store remembers.
        EXPECT_EQ(app::TSettingsIni(path()).ReadString(QStringLiteral("Directory"), QStringLiteral("(default)")),
                  QString::fromUtf16(text));
    }
    // Files we create are UTF-8.
    ini.WriteString(QStringLiteral("Directory"), QStringLiteral("Jörg"));
    // C3 B6 is ö in UTF-8; in the Windows code page 1252 it would be the single byte F6.
    EXPECT_TRUE(bytesOf(path()).contains("Directory=J\xc3\xb6rg\r\n"));
}

TEST_F(SettingsIniWrite, ALineBreakInAValueCannotAddAKey) {
    app::TSettingsIni ini(path());
    ini.WriteString(QStringLiteral("Email"), QStringLiteral("ann@example.com\r\nPassword=planted"));
    EXPECT_EQ(ini.ReadString(QStringLiteral("Password"), QStringLiteral("(none)")), QStringLiteral("(none)"));
    // Carriage return and line feed each become a space, hence the two spaces. The rest of the
    // text stays part of Email, on one line.
    EXPECT_EQ(ini.ReadString(QStringLiteral("Email"), QString()), QStringLiteral("ann@example.com  Password=planted"));
}

TEST_F(SettingsIniWrite, AWindowsFileKeepsItsOtherValuesWhenWritten) {
    for (const char* name : {"cp1252.ini", "utf16le.ini"}) {
        SCOPED_TRACE(name);
        // QFile::copy does not overwrite, so the copy from the previous round has to go first.
        QFile::remove(path());
        ASSERT_TRUE(QFile::copy(fixture(name), path()));
        const app::TSettingsIni before(path());
        const QString directory = before.ReadString(QStringLiteral("Directory"), QString());
        app::TSettingsIni ini(path());
        ini.WriteString(QStringLiteral("RangeStart"), QStringLiteral("5"));
        // Directory holds characters outside ASCII in both files, so a write that mixed up the
        // encodings would change it even though it touches another key.
        EXPECT_EQ(ini.ReadString(QStringLiteral("Directory"), QString()), directory);
        EXPECT_EQ(ini.ReadInteger(QStringLiteral("RangeStart"), 0), 5);
    }
}

TEST_F(SettingsIniWrite, TwoInstancesEachReplaceOnlyTheirKey) {
    app::TSettingsIni first(path());
    app::TSettingsIni second(path());
    first.WriteString(QStringLiteral("Email"), QStringLiteral("ann@example.com"));
    second.WriteString(QStringLiteral("Server"), QStringLiteral("imap.example.org"));
    first.WriteString(QStringLiteral("Username"), QStringLiteral("ann"));
    second.WriteString(QStringLiteral("Email"), QStringLiteral("bob@example.com"));
    // Both stores were opened before there was a file. Each write must therefore start from the
    // file's present content, or the second store's write would drop the first one's keys.
    EXPECT_EQ(bytesOf(path()),
              QByteArray("[Settings]\r\nEmail=bob@example.com\r\nServer=imap.example.org\r\nUsername=ann\r\n"));
}

TEST_F(SettingsIniWrite, TwoWritersAtTheSameMomentLoseNoKey) {
    // The first writer has re-read the file and not yet replaced it when the second starts.
    // Without a lock the second would finish in between and the first would put back a copy
    // without its key; with it, the second waits and then reads the first's change.
    app::TSettingsIni first(path());
    app::TSettingsIni second(path());
    first.WriteString(QStringLiteral("Email"), QStringLiteral("ann@example.com"));
    std::thread secondWriter;
    bool lockHeld = false;
    // Runs inside first's WriteString, after it has read the file again and before it replaces it.
    first.onLockedReRead = [&] {
        // A separate open gets a lock of its own, so flock refuses it even within the same process
        // while the store holds the lock.
        const int fd = ::open(QFile::encodeName(app::settingsLockPath(path())).constData(), O_RDONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        // LOCK_NB makes flock return at once. EWOULDBLOCK shows that the lock is taken, while
        // another error would not count as held.
        lockHeld = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        ::close(fd);
        // While the lock is held this thread must not be joined here: first would wait for second,
        // and second for the lock that first gives up after its replace.
        secondWriter =
            std::thread([&] { second.WriteString(QStringLiteral("Server"), QStringLiteral("imap.example.org")); });
        if (!lockHeld)
            secondWriter.join();   // nothing holds it back: it is done before the first replaces
    };
    first.WriteString(QStringLiteral("Username"), QStringLiteral("ann"));
    // A std::thread still joinable when destroyed ends the program, and the file may be compared
    // only after the second write is done.
    if (secondWriter.joinable())
        secondWriter.join();

    EXPECT_TRUE(lockHeld) << "the lock is held from the re-read to the replace";
    EXPECT_EQ(bytesOf(path()),
              QByteArray("[Settings]\r\nEmail=ann@example.com\r\nUsername=ann\r\nServer=imap.example.org\r\n"));
}

TEST_F(SettingsIniWrite, AValueThatWouldNotReadBackWholeIsRefused) {
    app::TSettingsIni ini(path());
    ini.WriteString(QStringLiteral("Password"), QStringLiteral("short"));
    const QByteArray before = bytesOf(path());

    // 2047 characters is the most a read returns, so this is the longest value that comes back
    // whole; one more is refused.
    const QString longest(2047, QLatin1Char('p'));
    ini.WriteString(QStringLiteral("Directory"), longest);
    EXPECT_EQ(ini.ReadString(QStringLiteral("Directory"), QString()), longest);

    try {
        ini.WriteString(QStringLiteral("Password"), QString(2048, QLatin1Char('p')));
        // Reached when the write did not throw. FAIL() records the failure and returns from the
        // test.
        FAIL() << "no error";
    } catch (const platform::Error& e) {
        EXPECT_EQ(e.userText, QStringLiteral("Unable to write to ") + path());
    }
    EXPECT_EQ(ini.ReadString(QStringLiteral("Password"), QString()), QStringLiteral("short"))
        << "the key keeps its old value";
    // The Directory write in between succeeded and added a line, so the old bytes are compared as
    // the start of the file, not as the whole.
    EXPECT_TRUE(bytesOf(path()).startsWith(before));
}

TEST_F(SettingsIniWrite, AWriteReplacesTheFileRatherThanRewritingIt) {
    // A reader holding the old file (here a second link to it) sees it whole: the new content
    // went to a new file that was renamed over the name.
    app::TSettingsIni ini(path());
    ini.WriteString(QStringLiteral("Email"), QStringLiteral("ann@example.com"));
    const QString held = dir.filePath(QStringLiteral("held.ini"));
    // A hard link is a second name for the same file, so writing in place would show under both
    // names, while a rename changes what one of them refers to.
    ASSERT_EQ(::link(QFile::encodeName(path()).constData(), QFile::encodeName(held).constData()), 0);
    ini.WriteString(QStringLiteral("Email"), QStringLiteral("bob@example.com"));
    EXPECT_EQ(bytesOf(held), QByteArray("[Settings]\r\nEmail=ann@example.com\r\n"));
    EXPECT_EQ(bytesOf(path()), QByteArray("[Settings]\r\nEmail=bob@example.com\r\n"));
    // Hidden files are listed too, so a leftover whose name starts with a dot would also be
    // noticed.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden, QDir::Name),
              (QStringList{QStringLiteral("held.ini"), QStringLiteral("settings.ini")}))
        << "no temporary file left, and no lock where others could reach it";
}

TEST_F(SettingsIniWrite, AFileThatCannotBeWrittenFailsWithItsPath) {
    // A parent that is a regular file refuses every new file, even to root.
    writeBytes(dir.filePath(QStringLiteral("plain")), "x");
    const QString blocked = dir.filePath(QStringLiteral("plain/settings.ini"));
    app::TSettingsIni ini(blocked);
    try {
        ini.WriteString(QStringLiteral("Email"), QStringLiteral("ann@example.com"));
        FAIL() << "no error";
    } catch (const platform::Error& e) {
        EXPECT_EQ(e.userText, QStringLiteral("Unable to write to ") + blocked);
        EXPECT_EQ(e.kind, platform::ErrorKind::General);
    }
    // The refused value is not kept in memory either: the same store still gives the default.
    EXPECT_EQ(ini.ReadString(QStringLiteral("Email"), QStringLiteral("(default)")), QStringLiteral("(default)"));
}

TEST_F(SettingsIniWrite, ALockHeldByAnotherProcessEndsTheWaitWithAnErrorNamingItAndLosesNothing) {
    app::TSettingsIni ini(path());
    // This write also leaves the lock file behind, which LockHolder needs because it does not
    // create one.
    ini.WriteString(QStringLiteral("Email"), QStringLiteral("ann@example.com"));
    const QByteArray before = bytesOf(path());
    const QString lock = app::settingsLockPath(path());

    LockHolder holder(lock);
    ASSERT_TRUE(holder.ready());
    int pumped = 0;
    ini.lockPump = [&] { ++pumped; };
    ini.lockWaitMs = 200;
    try {
        ini.WriteString(QStringLiteral("Server"), QStringLiteral("imap.example.org"));
        FAIL() << "no error";
    } catch (const platform::Error& e) {
        // The message goes on after the settings path to name the lock file, so the start is
        // compared here rather than the whole text.
        EXPECT_TRUE(e.userText.startsWith(QStringLiteral("Unable to write to ") + path())) << e.what();
        EXPECT_TRUE(e.userText.contains(lock)) << e.what();
    }
    EXPECT_GT(pumped, 0) << "the window kept answering while it waited";
    EXPECT_EQ(bytesOf(path()), before);

    // A stop asked for while it waits ends the wait at once.
    ini.lockWaitMs = 60 * 60 * 1000;
    ini.lockPump = [] { throw platform::Error(platform::ErrorKind::Interrupted, QStringLiteral("stopped")); };
    EXPECT_THROW(ini.WriteString(QStringLiteral("Server"), QStringLiteral("imap.example.org")), platform::Error);

    // Returns after the child has exited, so the next write finds the lock free.
    holder.release();
    ini.lockPump = {};
    ini.WriteString(QStringLiteral("Server"), QStringLiteral("imap.example.org"));
    // Server appears once, from the last write; the two that failed left nothing behind.
    EXPECT_EQ(bytesOf(path()), QByteArray("[Settings]\r\nEmail=ann@example.com\r\nServer=imap.example.org\r\n"));
}

TEST_F(SettingsIniWrite, TheLockIsPrivateToTheUser) {
    app::TSettingsIni ini(path());
    ini.WriteString(QStringLiteral("Email"), QStringLiteral("ann@example.com"));
    const QString lock = app::settingsLockPath(path());
    struct stat file {};
    struct stat folder {};
    ASSERT_EQ(::stat(QFile::encodeName(lock).constData(), &file), 0);
    ASSERT_EQ(::stat(QFile::encodeName(QFileInfo(lock).absolutePath()).constData(), &folder), 0);
    // The mask keeps the permission bits and drops the file type. The folder's 0700 keeps other
    // users from reaching the file inside, whatever its own mode.
    EXPECT_EQ(file.st_mode & 0777, 0600u);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    // The mode checks above still count for an ordinary user; the skip leaves out just the part
    // that needs setuid.
    if (::geteuid() != 0)
        GTEST_SKIP() << "taking the lock as another user needs root";
    // The write above has returned and given up its lock, so no other holder explains a refusal.
    LockHolder stranger(lock, uid_t(65534));
    EXPECT_FALSE(stranger.ready()) << "another user took the lock";
}

// Stands in for the program and configuration folders with two temporary ones, so the user's real
// configuration is not touched. The fixture shares its name with app::SettingsLocation, which the
// tests must therefore write with its namespace.
class SettingsLocation : public ::testing::Test {
protected:
    QTemporaryDir program;
    QTemporaryDir config;
    // The closing slash is part of the expected SettingsDir, and SettingsPath is that text
    // followed by "settings.ini".
    QString perUserDir() const { return config.path() + QStringLiteral("/ZELMARK/Quarvel/"); }
    app::SettingsLocation locate(const QString& programFolder) const {
        return app::LocateSettings(programFolder, config.path(), QStringLiteral("ZELMARK"), QStringLiteral("Quarvel"));
    }
};

TEST_F(SettingsLocation, AWritableProgramFolderHoldsTheFile) {
    const app::SettingsLocation location = locate(program.path());
    EXPECT_EQ(location.SettingsDir, program.path() + QLatin1Char('/'));
    EXPECT_EQ(location.SettingsPath, program.path() + QStringLiteral("/settings.ini"));
    // The folder is tested by creating chk.tmp in it, and that file must be gone again afterwards.
    EXPECT_TRUE(QDir(program.path()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot))
        << "neither chk.tmp nor settings.ini is left behind";
    EXPECT_FALSE(QFileInfo::exists(config.path() + QStringLiteral("/ZELMARK")));
}

TEST_F(SettingsLocation, AProgramFolderThatRefusesNewFilesSendsItToThePerUserFolder) {
    writeBytes(program.filePath(QStringLiteral("quarvel")), "not a folder");
    const app::SettingsLocation location = locate(program.filePath(QStringLiteral("quarvel")));
    EXPECT_EQ(location.SettingsDir, perUserDir());
    EXPECT_EQ(location.SettingsPath, perUserDir() + QStringLiteral("settings.ini"));
    EXPECT_TRUE(QFileInfo(perUserDir()).isDir()) << "both folders are made";
    // Choosing the place makes the folders but not the file, which comes with the first write.
    EXPECT_FALSE(QFileInfo::exists(location.SettingsPath));
}

TEST_F(SettingsLocation, AProgramFolderHoldingChkTmpSendsItToThePerUserFolder) {
    // The trial file has to be a new one, so an existing chk.tmp counts as a refusal even though
    // the folder is writable.
    writeBytes(program.filePath(QStringLiteral("chk.tmp")), "left by a crash");
    EXPECT_EQ(locate(program.path()).SettingsDir, perUserDir());
    EXPECT_TRUE(QFileInfo::exists(program.filePath(QStringLiteral("chk.tmp")))) << "someone else's file stays";
}

TEST_F(SettingsLocation, AReadOnlyProgramFolderSendsItToThePerUserFolder) {
    if (::geteuid() == 0)
        GTEST_SKIP() << "running as root: permission bits do not stop root from creating files";
    ASSERT_TRUE(QFile::setPermissions(program.path(), QFile::ReadOwner | QFile::ExeOwner));
    EXPECT_EQ(locate(program.path()).SettingsDir, perUserDir());
    // Write permission is put back before the fixture removes the folder. The check above is an
    // EXPECT, so this line is reached even when it fails.
    QFile::setPermissions(program.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

TEST_F(SettingsLocation, ExistingPerUserFoldersAreFine) {
    ASSERT_TRUE(QDir().mkpath(perUserDir()));
    EXPECT_EQ(locate(QString()).SettingsDir, perUserDir());
}
