/*
 * Exercises password protection with key files kept inside a temporary folder. Two protectors with
 * different key paths play two users, so that what one of them writes must be refused by the
 * other. A stored value that cannot be turned back gives nullopt, while a key file that cannot be
 * created makes protect throw an Error with a text for the user.
 */
#include "platform/PasswordProtector.h"

#include "platform/Error.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "QtPrinters.h"
#include <gtest/gtest.h>

namespace {

class PasswordProtectorTest : public ::testing::Test {
protected:
    // Must stay the first member: members are initialised in order, and both protectors build
    // their paths from it.
    QTemporaryDir config;
    platform::PasswordProtector mine{config.filePath(QStringLiteral("ZELMARK/Quarvel/password.key"))};
    platform::PasswordProtector another{config.filePath(QStringLiteral("other/password.key"))};
};

}   // namespace

TEST_F(PasswordProtectorTest, RoundTripInAMarkedOneLineForm) {
    const QString password = QStringLiteral("p@ss wörd 🔑 \"'=;");
    const QString stored = mine.protect(password);
    EXPECT_TRUE(platform::PasswordProtector::isProtected(stored));
    EXPECT_FALSE(stored.contains(QStringLiteral("p@ss")));
    EXPECT_FALSE(stored.contains(QLatin1Char('\n')));
    EXPECT_EQ(mine.unprotect(stored), password);
    EXPECT_NE(mine.protect(password), stored) << "a fresh nonce every time";
}

TEST_F(PasswordProtectorTest, KeyFileIsTheUsersAlone) {
    (void)mine.protect(QStringLiteral("secret"));
    // The key file appears with the first protect call, not with the protector, so one value is
    // protected before looking at it.
    const QFileInfo key(mine.keyFilePath());
    ASSERT_TRUE(key.isFile());
    EXPECT_EQ(key.size(), 32);
    // Qt reports the rights of the current user beside those of the owner, so the User bits are
    // masked out; a group or other bit left over fails the comparison.
    EXPECT_EQ(key.permissions() & ~(QFile::ReadUser | QFile::WriteUser),
              QFile::Permissions(QFile::ReadOwner | QFile::WriteOwner));   // mode 0600
    EXPECT_EQ(platform::PasswordProtector::forCurrentUser().keyFilePath().section(QLatin1Char('/'), -3),
              QStringLiteral("ZELMARK/Quarvel/password.key"));
}

// The other protector gets a key of its own first. Without one, unprotect would fail for want of a
// key, and the wrong-key case would go untested.
TEST_F(PasswordProtectorTest, AnotherKeysValueOrAChangedOneIsNoPassword) {
    (void)another.protect(QStringLiteral("theirs"));
    const QString stored = mine.protect(QStringLiteral("secret"));
    EXPECT_EQ(another.unprotect(stored), std::nullopt);

    QString changed = stored;
    const qsizetype middle = changed.size() / 2;
    // Picks a letter that surely differs from the present one: 'A' becomes 'B', anything else
    // becomes 'A'.
    changed[middle] = changed[middle] == QLatin1Char('A') ? QLatin1Char('B') : QLatin1Char('A');
    EXPECT_EQ(mine.unprotect(changed), std::nullopt);
    EXPECT_EQ(mine.unprotect(stored.left(stored.size() - 4)), std::nullopt);
    EXPECT_EQ(mine.unprotect(stored.left(10)), std::nullopt);
    EXPECT_EQ(mine.unprotect(QStringLiteral("secret")), std::nullopt) << "a plain value is not this form";
}

TEST_F(PasswordProtectorTest, ReadingWithoutAKeyCreatesNone) {
    const QString stored = mine.protect(QStringLiteral("secret"));
    const platform::PasswordProtector fresh(config.filePath(QStringLiteral("fresh/password.key")));
    EXPECT_EQ(fresh.unprotect(stored), std::nullopt);
    EXPECT_FALSE(QFileInfo::exists(fresh.keyFilePath()));
}

TEST_F(PasswordProtectorTest, AKeyThatCannotBeMadeIsAWriteFailure) {
    // An ordinary file takes the place where the key's folder would have to be. This stops the
    // folder from being made even for root, whom permission bits would not hold back.
    QFile blocker(config.filePath(QStringLiteral("blocker")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const platform::PasswordProtector blocked(config.filePath(QStringLiteral("blocker/password.key")));
    try {
        (void)blocked.protect(QStringLiteral("secret"));
        FAIL() << "no error";
    } catch (const platform::Error& e) {
        EXPECT_EQ(e.userText, QStringLiteral("Unable to write to ") + blocked.keyFilePath());
    }
}

TEST_F(PasswordProtectorTest, TheEmptyPasswordIsTheEmptyValue) {
    EXPECT_EQ(mine.protect(QString()), QString());
    // An empty password needs no encryption, so no key may be created for it.
    EXPECT_FALSE(QFileInfo::exists(mine.keyFilePath()));
}
