// quarvel-cli discover, and --email without --server, against the local settings stub.
#include "CliRunner.h"
#include "QtPrinters.h"
#include "SettingsStub.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <netdb.h>

#include <gtest/gtest.h>

namespace {

// Tests go through run(), which points the lookups at the stub, or build the same surroundings
// themselves when they also need to replace the transports. Home and stub are new for each test,
// so the requests recorded by one are not seen by another.
class CliDiscoverTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* sub : {"program", "config", "Desktop"})
            QDir(home.path()).mkpath(QLatin1String(sub));
    }
    clitest::Outcome run(const QStringList& args, const QByteArray& input = {}) {
        // Built again for every call, so a settings file written into home beforehand is there
        // when the command runs.
        cli::Surroundings where = clitest::surroundingsIn(home.path());
        where.lookups = stub.lookups();
        return clitest::runCli(args, where, input);
    }
    QTemporaryDir home;
    discoverytest::SettingsStub stub;
};

TEST_F(CliDiscoverTest, PrintsWhatWasFoundAndWhereFrom) {
    // One address for each source an answer can come from: the provider's autoconfig, the public
    // database, DNS and the built-in list, then one that none of them knows. Output and error text
    // are compared whole, so a note on the wrong stream fails.
    const struct {
        const char* address;
        int status;
        const char* out;
        const char* err;
    } kCases[] = {
        {"ann@mailbox.org", 0,
         "Server: imap.mailbox.org\nPort: 993\nTLS: Implicit TLS\nSign-in: Password\nUsername: ann@mailbox.org\n"
         "Source: Settings from the provider's autoconfig file\n",
         ""},
        {"ann@icloud.com", 0,
         "Server: imap.mail.me.com\nPort: 993\nTLS: Implicit TLS\nSign-in: Password\nUsername: ann\n"
         "Source: Settings from the public ISP database\n",
         ""},
        {"ann@small.example", 0,
         "Server: imap.small.example\nPort: 143\nTLS: Require TLS\nSign-in: Password\nUsername: ann@small.example\n"
         "Source: Settings from DNS\n",
         ""},
        {"ann@gmail.com", 0,
         "Server: imap.gmail.com\nPort: 993\nTLS: Implicit TLS\nSign-in: Password\nUsername: ann@gmail.com\n"
         "Source: Built-in settings for this provider\n",
         ""},
        {"ann@nothing.example", 1, "", "No settings found for nothing.example; fill in Manual Setup.\n"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.address);
        const clitest::Outcome o = run({QStringLiteral("discover"), QString::fromUtf8(c.address)});
        EXPECT_EQ(o.status, c.status) << o.err.toStdString();
        EXPECT_EQ(o.out, QString::fromUtf8(c.out));
        EXPECT_EQ(o.err, QString::fromUtf8(c.err));
    }
}

TEST_F(CliDiscoverTest, TheSettingsFileCanKeepThePublicDatabaseOut) {
    QFile ini(home.filePath(QStringLiteral("program/settings.ini")));
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    ini.write("[Settings]\r\nPublicSettingsLookup=OFF\r\n");
    // Closing writes the buffer out; ini stays in scope during the run, which would otherwise find
    // an empty file.
    ini.close();
    const clitest::Outcome o = run({QStringLiteral("discover"), QStringLiteral("ann@gmx.net")});
    // A failed lookup alone proves little, as the database might simply not know the address. The
    // loop over the stub's requests shows that it was not even asked.
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, QStringLiteral("No settings found for gmx.net; fill in Manual Setup.\n"));
    for (const std::string& target : stub.targets())
        EXPECT_EQ(target.find("thunderbird"), std::string::npos) << target;
}

TEST_F(CliDiscoverTest, WrongUseIsAUsageError) {
    // No address, two addresses, and one word without an @. Status 2 keeps these apart from status
    // 1, where a valid address had no settings.
    for (const QStringList& args :
         {QStringList{QStringLiteral("discover")},
          QStringList{QStringLiteral("discover"), QStringLiteral("ann"), QStringLiteral("bob@example.org")},
          QStringList{QStringLiteral("discover"), QStringLiteral("not-an-address")}}) {
        SCOPED_TRACE(args.join(QLatin1Char(' ')).toStdString());
        EXPECT_EQ(run(args).status, 2);
    }
}

TEST_F(CliDiscoverTest, EmailWithoutServerConnectsWhereTheLookupSays) {
    const struct {
        const char* name;
        QStringList args;
        const char* host;   // the host the connection looks up
        const char* err;    // how standard error begins
    } kCases[] = {
        {"looked up", {}, "mail.uni.example", "Settings from DNS\n"},
        {"--server wins", {QStringLiteral("--server"), QStringLiteral("localhost")}, "localhost", ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // Filled by the resolver below, which the lambda reaches by reference, so hosts must
        // outlive the run.
        QByteArrayList hosts;
        cli::Surroundings where = clitest::surroundingsIn(home.path());
        where.lookups = stub.lookups();
        where.transports = imap::tcpTransports([&hosts](const QByteArray& host, quint32&) {
            // The name is noted before the failure is returned. EAI_NONAME then ends the attempt
            // as a connection error, hence status 3 in both cases.
            hosts << host;
            return EAI_NONAME;   // nothing is reached: only where it would go counts
        });
        const clitest::Outcome o = clitest::runCli(
            QStringList{QStringLiteral("list"), QStringLiteral("--no-settings"), QStringLiteral("--email"),
                        QStringLiteral("ann@uni.example"), QStringLiteral("--password-stdin")} +
                c.args,
            where, "secret\n");
        EXPECT_EQ(o.status, 3) << o.err.toStdString();
        // Exactly one entry: the command neither tries a second host nor repeats the first.
        EXPECT_EQ(hosts, QByteArrayList{c.host});
        EXPECT_TRUE(o.err.startsWith(QString::fromUtf8(c.err))) << o.err.toStdString();
        // startsWith with an empty text is true for anything, so the --server case needs this
        // check to show that no lookup was announced.
        EXPECT_FALSE(o.err.contains(QStringLiteral("Settings from")) && !*c.err) << o.err.toStdString();
    }
}

}   // namespace
