/*
 * Writes small settings.ini texts into a temporary folder, loads them through
 * app::loadStoredAccount and compares the account that comes out. Every case begins from the same
 * start values, so an expectation equal to one of them shows that the stored text left it alone,
 * while a different one shows which rule replaced it. The password tests also call
 * readStoredPassword and passwordValue with a protector whose key file lies in the same folder.
 * Google Test builds the fixture anew for each test, but the cases inside one test share a single
 * path and overwrite the file in turn.
 */
#include "app/StoredAccount.h"

#include <QFile>
#include <QTemporaryDir>

#include "QtPrinters.h"
#include <gtest/gtest.h>

namespace {

class StoredAccountTest : public ::testing::Test {
protected:
    // Has to stay above protector: members are built in the order of their declaration, and the
    // protector's key path is taken from this folder. The folder and its files go away with the
    // fixture.
    QTemporaryDir dir;
    platform::PasswordProtector protector{dir.filePath(QStringLiteral("key/password.key"))};
    QString path() const { return dir.filePath(QStringLiteral("settings.ini")); }
    // Truncate matters because the table tests call this once per row on the same path: without it
    // a short text would keep the tail of a longer one before it. The file is opened without
    // QIODevice::Text, so line ends reach the disk exactly as the case spells them.
    app::TSettingsIni iniWith(const QByteArray& text) {
        QFile file(path());
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
        // Closing flushes QFile's buffer, so the whole text is on disk before TSettingsIni is
        // given the path.
        file.close();
        return app::TSettingsIni(path());
    }
    // The port, the range and the backup switches are not set here. The first row of the start-up
    // table, with no file content, therefore also pins what they are without any stored value:
    // port 993 and range 1 to 999999999.
    app::StoredAccount start() const {
        app::StoredAccount account;
        account.Email = QStringLiteral("placeholder@example.com");
        account.Server = QStringLiteral("imap.placeholder.example");
        account.Username = QStringLiteral("placeholder");
        account.Tls = QStringLiteral("Implicit TLS");
        account.Ssl = QStringLiteral("SSLv23");
        account.Directory = QStringLiteral("/home/ann/Desktop");
        account.FilenameStyle = QStringLiteral("ID.eml");
        return account;
    }
};

}   // namespace

TEST_F(StoredAccountTest, LoadFollowsTheStartUpRules) {
    // QUARVEL_MAKER_HOST must expand to a string literal, because it is joined with the path at
    // compile time.
    const QString gmailHint = QStringLiteral("Create \"Google App Password\". More Info: https://") +
                              QStringLiteral(QUARVEL_MAKER_HOST "/blog/how-to-download-emails-from-gmail/");
    // Each row spells out the whole expected account, so a rule that changes a value it should not
    // touch fails as well. The Gmail row shows the order of the rules: with an address and no
    // Manual Setup, the stored ignored.example and port 143 lose to the preset imap.gmail.com and
    // 993.
    const struct {
        const char* name;
        const char* ini;
        const char* server;
        int port;
        const char* tls;
        const char* ssl;
        // Without a stored Username the address itself becomes the user name, in the letter case
        // it was stored in; a stored one such as ann.lee wins even when Manual Setup is off.
        const char* user;
        // Only the exact text ON sets this; "on" leaves it false and the server, port and TLS
        // values are then passed over. With ON, an unusable value falls back to the address preset
        // one by one: an empty server, port 0 and "explicit tls" end as imap.example.org, 993 and
        // Implicit TLS.
        bool manual;
        const char* directory;
        // Each end is brought into 1 to 999999999 by itself: 0 becomes 1 and 1000000000 becomes
        // 999999999. The two are not compared with each other, so 0x10 with -5 loads as start 16
        // and stop 1.
        int rangeStart, rangeStop;
        const char* style;
        // A short key rather than the text itself: "gmail" expects the whole gmailHint, an empty
        // string expects no hint.
        const char* hint;
    } kCases[] = {
        {"no file content: the start values", "", "imap.placeholder.example", 993, "Implicit TLS", "SSLv23",
         "placeholder", false, "/home/ann/Desktop", 1, 999999999, "ID.eml", ""},
        {"address runs the presets", "[Settings]\nEmail=Ann@Gmail.com\nServer=ignored.example\nServerPort=143\n",
         "imap.gmail.com", 993, "Implicit TLS", "SSLv23", "Ann@Gmail.com", false, "/home/ann/Desktop", 1, 999999999,
         "ID.eml", "gmail"},
        {"stored user name wins without Manual Setup", "[Settings]\nEmail=ann@example.org\nUsername=ann.lee\n",
         "imap.example.org", 993, "Implicit TLS", "SSLv23", "ann.lee", false, "/home/ann/Desktop", 1, 999999999,
         "ID.eml", ""},
        {"ManualSetup \"on\" is not recognised",
         "[Settings]\nEmail=ann@example.org\nManualSetup=on\nServer=mail.example.org\nServerPort=143\nTLS=Explicit "
         "TLS\n",
         "imap.example.org", 993, "Implicit TLS", "SSLv23", "ann@example.org", false, "/home/ann/Desktop", 1, 999999999,
         "ID.eml", ""},
        {"Manual Setup loads the manual values",
         "[Settings]\nEmail=ann@example.org\nManualSetup=ON\nServer=mail.example.org\nServerPort=143\nTLS=Explicit "
         "TLS\nSSL=TLSv1_2\n",
         "mail.example.org", 143, "Explicit TLS", "TLSv1_2", "ann@example.org", true, "/home/ann/Desktop", 1, 999999999,
         "ID.eml", ""},
        {"port 0 and list texts in other case change nothing",
         "[Settings]\nEmail=ann@example.org\nManualSetup=ON\nServer=\nServerPort=0\nTLS=explicit tls\nSSL=tlsv1_2\n",
         "imap.example.org", 993, "Implicit TLS", "SSLv23", "ann@example.org", true, "/home/ann/Desktop", 1, 999999999,
         "ID.eml", ""},
        {"folder, range brought into bounds, style",
         "[Settings]\nDirectory=/srv/mail\nRangeStart=0\nRangeStop=1000000000\nFilenameStyle=ID Datetime Subject.eml\n",
         "imap.placeholder.example", 993, "Implicit TLS", "SSLv23", "placeholder", false, "/srv/mail", 1, 999999999,
         "ID Datetime Subject.eml", ""},
        {"unknown style and hex range", "[Settings]\nRangeStart=0x10\nRangeStop=-5\nFilenameStyle=subject.eml\n",
         "imap.placeholder.example", 993, "Implicit TLS", "SSLv23", "placeholder", false, "/home/ann/Desktop", 16, 1,
         "ID.eml", ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const app::StoredAccount account = app::loadStoredAccount(iniWith(c.ini), protector, start());
        EXPECT_EQ(account.Server, QString::fromUtf8(c.server));
        EXPECT_EQ(account.Port, c.port);
        EXPECT_EQ(account.Tls, QString::fromUtf8(c.tls));
        EXPECT_EQ(account.Ssl, QString::fromUtf8(c.ssl));
        EXPECT_EQ(account.Username, QString::fromUtf8(c.user));
        EXPECT_EQ(account.ManualSetup, c.manual);
        EXPECT_EQ(account.Directory, QString::fromUtf8(c.directory));
        EXPECT_EQ(account.RangeStart, c.rangeStart);
        EXPECT_EQ(account.RangeStop, c.rangeStop);
        EXPECT_EQ(account.FilenameStyle, QString::fromUtf8(c.style));
        EXPECT_EQ(account.StatusHint, QString::fromUtf8(c.hint) == QLatin1String("gmail") ? gmailHint : QString());
        // No row stores a password, so none may appear and the save switch has to stay off,
        // whatever else was loaded.
        EXPECT_TRUE(account.Password.isEmpty());
        EXPECT_FALSE(account.SavePassword);
    }
}

// Text without the mark is taken as the password itself and flagged Plain. Marked text that this
// protector cannot open, from another key or with a broken body, gives no password at all and is
// not flagged Plain, so the marked text never ends up as the password.
TEST_F(StoredAccountTest, PasswordsProtectedPlainOrForeign) {
    // A second key file in the same folder gives a different key, so what this one protects is
    // well formed but cannot be opened by protector.
    const platform::PasswordProtector foreign(dir.filePath(QStringLiteral("other/password.key")));
    const struct {
        const char* name;
        QString stored;
        const char* password;
        bool plain;
    } kCases[] = {
        {"protected with this user's key", protector.protect(QStringLiteral("s3cret")), "s3cret", false},
        {"plain, as older files hold it", QStringLiteral("hunter2"), "hunter2", true},
        {"protected with another key", foreign.protect(QStringLiteral("theirs")), "", false},
        {"marked but not base64", QStringLiteral("{QVP1}not base64!"), "", false},
        {"empty", QString(), "", false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // The null QString of the last row turns into no bytes, so the file then holds the key
        // Password with nothing after the equals sign.
        const app::TSettingsIni ini = iniWith("[Settings]\r\nPassword=" + c.stored.toUtf8() + "\r\n");
        const app::StoredPassword stored = app::readStoredPassword(ini, protector);
        EXPECT_EQ(stored.Password, QString::fromUtf8(c.password));
        // True for a row that expects some password. Present, and SavePassword further down, must
        // both follow whether a password could be read, not whether the key holds text: the
        // foreign row stores text and still expects false.
        EXPECT_EQ(stored.Present, *c.password != '\0');
        EXPECT_EQ(stored.Plain, c.plain);
        const app::StoredAccount account = app::loadStoredAccount(ini, protector, start());
        EXPECT_EQ(account.Password, QString::fromUtf8(c.password));
        EXPECT_EQ(account.SavePassword, *c.password != '\0');
    }
}

// The unticked switch yields an empty value even though a password is passed in. For the ticked
// one, two checks are needed: the clear text must not show in the result, and unprotect must bring
// it back.
TEST_F(StoredAccountTest, PasswordValueIsEmptyWhileSavePasswordIsUnticked) {
    EXPECT_EQ(app::passwordValue(false, QStringLiteral("s3cret"), protector), QString());
    const QString ticked = app::passwordValue(true, QStringLiteral("s3cret"), protector);
    EXPECT_FALSE(ticked.contains(QStringLiteral("s3cret")));
    EXPECT_EQ(protector.unprotect(ticked), QStringLiteral("s3cret"));
}

TEST_F(StoredAccountTest, LoadingWritesNothing) {
    // A Gmail address, Manual Setup and a plain password make the presets, the manual values and
    // the plain reading all run in one load, and none of them may touch the file.
    const QByteArray text = "[Settings]\r\nEmail=ann@gmail.com\r\nPassword=hunter2\r\nManualSetup=ON\r\n";
    (void)app::loadStoredAccount(iniWith(text), protector, start());
    QFile file(path());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), text) << "the plain password is rewritten by the window only";
}

// LeaveUnread starts true and gives way only to the exact text OFF; SkipDownloaded starts false
// and gives way only to the exact text ON. In the last row "off" and "on" therefore leave both at
// their defaults.
TEST_F(StoredAccountTest, BackupSwitchesDefaultToLeaveUnreadAndDownloadAll) {
    const struct {
        const char* name;
        QByteArray ini;
        bool leaveUnread, skipDownloaded;
    } kCases[] = {
        {"absent", "[Settings]\r\n", true, false},
        {"both written", "[Settings]\r\nLeaveUnread=OFF\r\nSkipDownloaded=ON\r\n", false, true},
        {"the other values", "[Settings]\r\nLeaveUnread=ON\r\nSkipDownloaded=OFF\r\n", true, false},
        {"other letter case is not the value", "[Settings]\r\nLeaveUnread=off\r\nSkipDownloaded=on\r\n", true, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const app::StoredAccount account = app::loadStoredAccount(iniWith(c.ini), protector, start());
        EXPECT_EQ(account.LeaveUnread, c.leaveUnread);
        EXPECT_EQ(account.SkipDownloaded, c.skipDownloaded);
    }
}
