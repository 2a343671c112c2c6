// The platform pieces of the update request: machine id, update state file, system texts.
#include "QtPrinters.h"
#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "platform/Error.h"
#include "platform/MachineId.h"
#include "platform/SystemInfo.h"
#include "platform/UpdateState.h"

namespace {

// Puts the bytes into a file in the temporary folder and returns its full path, so a call can
// stand inside another call's arguments. The local QFile closes and flushes the file on return,
// before the code under test reads it.
QString writeFile(const QTemporaryDir& dir, const char* name, const QByteArray& content) {
    const QString path = dir.filePath(QLatin1String(name));
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(content);
    return path;
}

}   // namespace

TEST(MachineId, DerivesAnApplicationIdAndNeverTheRawId) {
    QTemporaryDir dir;
    // HMAC-SHA256 of the id keyed with the application id, as computed by openssl dgst -hmac.
    const QString guid = platform::ReadMachineGuid(writeFile(dir, "id", "0123456789abcdef0123456789abcdef\n"));
    EXPECT_EQ(guid, QStringLiteral("468b7c18-e28c-d16c-a660-c199466b7234"));
    // The hyphens go first, since they could split a leaked run of sixteen digits and hide it from
    // the search.
    EXPECT_FALSE(QString(guid).remove(QLatin1Char('-')).contains(QStringLiteral("0123456789abcdef")));
}

// A missing file and one holding only a line end both mean "no id" and give an empty string; the
// next test shows that a path which exists but cannot be read throws instead.
TEST(MachineId, EmptyWhenMissingOrBlank) {
    QTemporaryDir dir;
    EXPECT_EQ(platform::ReadMachineGuid(dir.filePath(QStringLiteral("none"))), QString());
    EXPECT_EQ(platform::ReadMachineGuid(writeFile(dir, "blank", "\n")), QString());
}

TEST(MachineId, UnreadableFileIsAnError) {
    QTemporaryDir dir;
    // A folder exists but cannot be read as a file.
    EXPECT_THROW(platform::ReadMachineGuid(dir.path()), platform::Error);
}

TEST(UpdateState, KeyNameIsTheUpperCaseMd5OfTheAsciiTitle) {
    EXPECT_EQ(platform::updateStateKeyName(QStringLiteral("ZELMARK - Quarvel")),
              QStringLiteral("F8E1D91F2A3D34CB79400B63FE868C6E"));
    // A character above 127 counts as "?": MD5 of "Caf?".
    EXPECT_EQ(platform::updateStateKeyName(QString::fromUtf8("Caf\xC3\xA9")),
              QStringLiteral("42E89FB57D5CD00BBEEA4B0DA53892D0"));
}

TEST(UpdateState, CreatesItsFileAndKeepsTextValues) {
    QTemporaryDir dir;
    // Neither level of this path exists yet, so open has to create both folders before the file.
    const QString folder = dir.filePath(QStringLiteral("a/b"));
    const platform::UpdateState state = platform::UpdateState::open(folder, QStringLiteral("ZELMARK - Quarvel"));
    EXPECT_EQ(state.filePath(), folder + QStringLiteral("/F8E1D91F2A3D34CB79400B63FE868C6E.ini"));
    EXPECT_TRUE(QFile::exists(state.filePath()));
    // The new file holds no values: a missing text reads as empty and a missing number as the
    // default passed in.
    EXPECT_EQ(state.readString(QStringLiteral("LastUpdateCheck")), QString());
    EXPECT_EQ(state.readInteger(QStringLiteral("ShowUpdate"), 1), 1);

    // The comma in the date matters, because INI readers such as QSettings take an unquoted comma
    // as a list separator. The text must come back whole.
    EXPECT_TRUE(state.writeString(QStringLiteral("LastUpdateCheck"), QStringLiteral("16 Dec, 2026")));
    EXPECT_TRUE(state.writeInteger(QStringLiteral("LastUpdateCheckCount"), 3));
    EXPECT_TRUE(state.writeString(QStringLiteral("ShowUpdate"), QStringLiteral("yes")));
    // The same folder and title lead to the same file name, so this second object must see what
    // the first one wrote.
    const platform::UpdateState again = platform::UpdateState::open(folder, QStringLiteral("ZELMARK - Quarvel"));
    EXPECT_EQ(again.readString(QStringLiteral("LastUpdateCheck")), QStringLiteral("16 Dec, 2026"));
    // The default of 0 differs from the stored 3, so a value that was not found would show up
    // here.
    EXPECT_EQ(again.readInteger(QStringLiteral("LastUpdateCheckCount"), 0), 3);
    EXPECT_EQ(again.readInteger(QStringLiteral("ShowUpdate"), 1), 1);   // not a number: the default

    QFile file(state.filePath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray ini = file.readAll();
    // The bytes are checked as well as the values: the section header is the very first line,
    // lines end in a bare line feed, and a number stands unquoted after the equals sign.
    EXPECT_TRUE(ini.startsWith("[Settings]\n")) << ini.toStdString();
    EXPECT_TRUE(ini.contains("LastUpdateCheckCount=3\n")) << ini.toStdString();
}

TEST(UpdateState, FolderThatCannotBeCreatedIsAnError) {
    QTemporaryDir dir;
    const QString file = writeFile(dir, "file", "x");
    // The parent of "sub" is an ordinary file, so the folder cannot be made whatever rights the
    // user has.
    EXPECT_THROW(platform::UpdateState::open(file + QStringLiteral("/sub"), QStringLiteral("T")), platform::Error);
}

TEST(SystemInfo, OsDescriptionForm) {
    // The facts are filled in by hand, so the wording can be compared exactly on whatever machine
    // runs the test.
    platform::OsFacts facts;
    facts.productName = QStringLiteral("Debian GNU/Linux 12 (bookworm)");
    facts.major = 6;
    facts.minor = 1;
    facts.build = 0;
    facts.is64Bit = true;
    EXPECT_EQ(platform::formatOsDescription(facts),
              QStringLiteral("Debian GNU/Linux 12 (bookworm) (Version 6.1, Build 0, 64-bit Edition)"));
    // Only the width and the build change; the name and the 6.1 carry over from the first half.
    facts.is64Bit = false;
    facts.build = 153;
    EXPECT_EQ(platform::formatOsDescription(facts),
              QStringLiteral("Debian GNU/Linux 12 (bookworm) (Version 6.1, Build 153, 32-bit Edition)"));
}

TEST(SystemInfo, ReadsOsReleaseAndKernelRelease) {
    // PRETTY_NAME is preferred even though NAME stands before it. The lines below step down from
    // there: NAME alone is used when there is no pretty name, and "Linux" when there is neither.
    // Enclosing quotes of both kinds are removed, while quotes inside the value stay and lose
    // their backslash.
    EXPECT_EQ(platform::osReleaseName("NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"),
              QStringLiteral("Debian GNU/Linux 12 (bookworm)"));
    EXPECT_EQ(platform::osReleaseName("NAME=Fedora\nVERSION_ID=40\n"), QStringLiteral("Fedora"));
    EXPECT_EQ(platform::osReleaseName("PRETTY_NAME='Some \"quoted\" OS'\n"), QStringLiteral("Some \"quoted\" OS"));
    EXPECT_EQ(platform::osReleaseName("PRETTY_NAME=\"A \\\"B\\\" C\"\n"), QStringLiteral("A \"B\" C"));
    EXPECT_EQ(platform::osReleaseName(""), QStringLiteral("Linux"));

    const struct {
        const char* release;
        int major, minor, build;
    } kCases[] = {
        {"6.1.0-18-amd64", 6, 1, 0},
        {"5.15.153.1-microsoft-standard-WSL2", 5, 15, 153},
        {"4.4", 4, 4, 0},
        {"", 0, 0, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.release);
        platform::OsFacts facts;
        platform::parseKernelRelease(QString::fromUtf8(c.release), facts);
        EXPECT_EQ(facts.major, c.major);
        EXPECT_EQ(facts.minor, c.minor);
        EXPECT_EQ(facts.build, c.build);
    }
    EXPECT_TRUE(platform::isMachine64Bit(QStringLiteral("x86_64")));
    EXPECT_TRUE(platform::isMachine64Bit(QStringLiteral("aarch64")));
    EXPECT_FALSE(platform::isMachine64Bit(QStringLiteral("i686")));
    EXPECT_FALSE(platform::isMachine64Bit(QStringLiteral("armv7l")));

    // The real system's values are not known beforehand, so only the form is checked. The anchors
    // at both ends make stray text before or after it fail.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^.+ \\(Version \\d+\\.\\d+, Build \\d+, (32|64)-bit Edition\\)$"))
                    .match(platform::operatingSystemDescription())
                    .hasMatch());
}

TEST(SystemInfo, LocaleTag) {
    // The underscore of the Qt locale name becomes a hyphen. The C locale stands for no real
    // language and gives "xx".
    const struct {
        const char* locale;
        const char* tag;
    } kCases[] = {
        {"en_US", "en-US"},
        {"de_DE", "de-DE"},
        {"pt_BR", "pt-BR"},
        {"C", "xx"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.locale);
        EXPECT_EQ(platform::GetLocaleTag(QLocale(QString::fromLatin1(c.locale))), QString::fromLatin1(c.tag));
    }
}
