/*
 * Reads version blocks from small object files made for these tests and from the running test
 * program itself. The first tests look at the raw strings: one that is absent stays empty, while a
 * file without a block or without a translation table raises an Error. The later ones look at the
 * identity built from them, whose title is "company - product" and whose version is cut down to
 * major and minor.
 */
#include "platform/AppIdentity.h"
#include "platform/Error.h"
#include "platform/KnownFolders.h"
#include "platform/VersionInfo.h"

#include "QtPrinters.h"
#include <gtest/gtest.h>

using namespace platform;

namespace {
QString fixture(const char* name) {
    // FIXTURE_DIR has to be a string literal, since the compiler joins it to the text after it.
    // The name "no_block" then leads to no_block.c.o in that folder.
    return QStringLiteral(FIXTURE_DIR "/%1.c.o").arg(QLatin1String(name));
}
}   // namespace

TEST(VersionInfo, OnlyTheFirstTranslationPairIsUsed) {
    const TEXEVersionData data = ReadEXEVersionData(fixture("several_translations"));
    EXPECT_EQ(data.CompanyName, QStringLiteral("Deutscher Hersteller"));
    // The two spaces in the name are part of the value and must not be merged into one.
    EXPECT_EQ(data.ProductName, QStringLiteral("Produkt Zwei  Wörter"));
    EXPECT_EQ(data.FileVersion, QString());   // not in the first pair's table
}

TEST(VersionInfo, MissingStringsStayEmptyWithoutFailing) {
    const TEXEVersionData data = ReadEXEVersionData(fixture("missing_strings"));
    EXPECT_EQ(data.CompanyName, QStringLiteral("ZELMARK"));
    EXPECT_EQ(data.ProductName, QStringLiteral("Quarvel"));
    EXPECT_EQ(data.FileVersion, QStringLiteral("12.0.0.0"));
    EXPECT_EQ(data.OriginalFileName, QString());   // only the exact spelling is queried
    EXPECT_EQ(data.PrivateBuild, QString());
    EXPECT_EQ(data.SpecialBuild, QString());
    EXPECT_EQ(data.Comments, QString());
}

TEST(VersionInfo, FilesWithoutABlockOrTranslationFail) {
    const struct {
        const char* name;
        QString file;
    } kCases[] = {
        {"no block at all", fixture("no_block")},
        {"block without translation table", fixture("no_translation")},
        {"missing file", QStringLiteral("/nonexistent/quarvel-binary")},
        {"not an executable", QStringLiteral(FIXTURE_DIR "/../../../CMakeLists.txt")},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        try {
            (void)ReadEXEVersionData(c.file);
            // ADD_FAILURE lets the loop go on to the remaining cases, where FAIL would leave the
            // test.
            ADD_FAILURE() << "no error raised";
        } catch (const Error& e) {
            // Only the beginning is compared, because the code number after it may differ from
            // case to case.
            EXPECT_TRUE(e.userText.startsWith(QStringLiteral("System Error.  Code: "))) << e.what();
        }
    }
}

TEST(AppIdentity, VersionAndTitleFromTheBlock) {
    const struct {
        const char* name;
        const char* fixture;
        const char* title;
        const char* version;
    } kCases[] = {
        {"2.10.3.7 keeps major and minor", "several_translations", "Deutscher Hersteller - Produkt Zwei  Wörter",
         "2.10"},
        {"12.0.0.0 shows 12.0", "missing_strings", "ZELMARK - Quarvel", "12.0"},
        {"no fixed part", "no_fixed_version", "ZELMARK - Quarvel", "65535.65535"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const TAppIdentity identity = LoadAppIdentity(fixture(c.fixture));
        EXPECT_EQ(identity.AppTitle, QString::fromUtf8(c.title));
        EXPECT_EQ(identity.AppVersion, QString::fromUtf8(c.version));
    }
}

TEST(AppIdentity, TheRunningProgramCarriesItsOwnBlock) {
    // Without an argument the block comes from the running program, so the test binary has to be
    // linked with one.
    const TAppIdentity identity = LoadAppIdentity();
    EXPECT_EQ(identity.CompanyName, QStringLiteral("ZELMARK"));
    EXPECT_EQ(identity.ProductName, QStringLiteral("Quarvel"));
    EXPECT_EQ(identity.AppTitle, QStringLiteral("ZELMARK - Quarvel"));
    EXPECT_EQ(identity.AppVersion, QStringLiteral("2.1"));
    EXPECT_EQ(ReadEXEVersionData(applicationFilePath()).FileVersion, QStringLiteral("2.1.0.0"));
}
