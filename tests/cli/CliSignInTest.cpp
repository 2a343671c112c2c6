// quarvel-cli's newer ways in: "login" through the browser and --auth oauth2 against a Dovecot
// that checks tokens with a local authorization server, and --trust-fingerprint for a
// server with a self-signed certificate.
#include "cli/Cli.h"

#include "CliRunner.h"

#include "AuthorizationServerStub.h"
#include "OAuthDovecotSuite.h"
#include "DovecotFixture.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>

using testsupport::DovecotFixture;

namespace {

using clitest::Outcome;

// Each test gets an empty temporary home, which SetUp() fills with a settings file naming the
// stub's endpoints and with a password file. The server and the stub are reached through statics
// inherited from the suite, so whatever a test switches on in the stub outlives it unless
// TearDown() switches it off. Tests build a command line from server(), trusted(), withToken() or
// withPassword(), pass it to run(), and then look at the exit status, the two output streams, the
// browser's visits and the token file.
class CliSignInTest : public testsupport::OAuthDovecotSuite<CliSignInTest, true> {
protected:
    void SetUp() override {
        QUARVEL_REQUIRE_DOVECOT(s_dovecot, s_why);
        // SHA-256 over the DER bytes, as 32 upper-case hex pairs joined by colons (95 characters).
        // Tests compare this text literally with the program's output, so case and separators
        // matter.
        fingerprint = QString::fromLatin1(
            QCryptographicHash::hash(s_dovecot->certificateDer(), QCryptographicHash::Sha256).toHex(':').toUpper());
        QFile settings(settingsPath());
        ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
        // The sign-in addresses come from this file and not from options; server() passes its path
        // with --settings, so both the login and a later token renewal go to the stub.
        settings.write(QStringLiteral("[Settings]\r\nOAuthAuthorizeUrl=%1\r\nOAuthTokenUrl=%2\r\nOAuthScope=imap "
                                      "offline_access\r\nOAuthClientId=%3\r\n")
                           .arg(s_stub->authorizeUrl(), s_stub->tokenUrl(), QString::fromStdString(s_stub->clientId()))
                           .toUtf8());
        QFile pw(m_home.filePath(QStringLiteral("pw")));
        ASSERT_TRUE(pw.open(QIODevice::WriteOnly));
        pw.write(s_dovecot->password().toUtf8() + "\n");
    }
    QString settingsPath() const { return m_home.filePath(QStringLiteral("settings.ini")); }
    // Must match the place where a run keeps its tokens below this home. storedTokens() reads a
    // missing file as empty, so only the tests that expect a stored grant prove the path right.
    QString tokenFile() const { return m_home.filePath(QStringLiteral("config/ZELMARK/Quarvel/tokens.ini")); }

    // Has neither a pin nor a sign-in method, so that each test can add or leave out its own. One
    // test replaces the word after --email by position, so the option and its value must stay
    // neighbours.
    QStringList server() const {
        return {QStringLiteral("--settings"), settingsPath(),
                QStringLiteral("--email"),    QStringLiteral("quarvel@example.com"),
                QStringLiteral("--server"),   s_dovecot->host(),
                QStringLiteral("--port"),     QString::number(s_dovecot->tlsPort()),
                QStringLiteral("--user"),     s_dovecot->user()};
    }
    QStringList trusted() const { return {QStringLiteral("--trust-fingerprint"), fingerprint}; }
    QStringList withToken() const {
        return server() + trusted() + QStringList{QStringLiteral("--auth"), QStringLiteral("oauth2")};
    }
    // Leaves the pin out on purpose: the fingerprint test needs a run that trusts nothing yet, and
    // then adds its own pins.
    QStringList withPassword() const {
        return server() + QStringList{QStringLiteral("--password-file"), m_home.filePath(QStringLiteral("pw"))};
    }

    // Without an opener the fixture's own browser answers, and its visited() list then counts the
    // visits. The stop flag is passed by address and not reset here, so a test that has set it
    // must clear it before the next run.
    Outcome run(const QStringList& args, std::function<bool(const QString&)> opener = {}) {
        cli::Surroundings where = clitest::surroundingsIn(m_home.path());
        where.openBrowser = opener ? opener : browser.opener();
        where.stop = &stop;
        return clitest::runCli(args, where);
    }
    QByteArray storedTokens() const {
        QFile file(tokenFile());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // GoogleTest calls this even when SetUp() skipped or failed, when there may be no stub, hence
    // the null check. It clears a stall or the ID tokens that a test left on, since the stub is
    // shared with the next one.
    void TearDown() override {
        if (s_stub) {
            s_stub->stallTokenRequests({});
            s_stub->setIdTokens(false);
        }
    }

    // Set from the stub's callback while a run is still in progress and watching it through the
    // pointer, hence atomic.
    std::atomic<bool> stop{false};

    QString fingerprint;
    testsupport::TestBrowser browser;
    QTemporaryDir m_home;
};

}   // namespace

TEST_F(CliSignInTest, LoginKeepsTheGrantThatListUsesWithoutABrowser) {
    const Outcome login = run(QStringList{QStringLiteral("login")} + server() + trusted());
    ASSERT_EQ(login.status, 0) << login.err.toStdString();
    EXPECT_TRUE(login.err.startsWith(QLatin1String("Open this address in a web browser to sign in:\n") +
                                     s_stub->authorizeUrl() + QLatin1Char('?')))
        << login.err.toStdString();
    EXPECT_EQ(browser.visited().size(), 1u);

    QFile file(tokenFile());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray stored = file.readAll();
    // The key carries the --email address, so a later run finds the grant only when it names the
    // same account.
    EXPECT_TRUE(stored.contains("RefreshToken_quarvel@example.com={QVP1}")) << stored.constData();
    EXPECT_FALSE(stored.contains("refresh-"));   // the stub's tokens never appear in clear
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(tokenFile()).constData(), &info), 0);
    // The mask drops the file type bits from st_mode and leaves the permissions: read and write
    // for the owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // The stub counts over the whole suite, so only the difference means anything: with 4 renewals
    // before the list, 5 are expected after it.
    const int refreshes = s_stub->refreshesGranted();
    const Outcome list = run(QStringList{QStringLiteral("list")} + withToken());
    EXPECT_EQ(list.status, 0) << list.err.toStdString();
    EXPECT_TRUE(list.out.startsWith(QLatin1String("INBOX\t"))) << list.out.toStdString();
    EXPECT_EQ(s_stub->refreshesGranted(), refreshes + 1);
    EXPECT_EQ(browser.visited().size(), 1u);   // no browser for list

    // The token file stays in place but its grant no longer works, which must end in the same
    // advice as having no grant at all.
    s_stub->revokeAll();
    const Outcome refused = run(QStringList{QStringLiteral("list")} + withToken());
    EXPECT_EQ(refused.status, 3);
    EXPECT_EQ(refused.err.toStdString(), "Sign in again: quarvel-cli login\n");
}

TEST_F(CliSignInTest, ATokenFileThatCannotBeWrittenStopsTheRunAndIsNoConnectionFailure) {
    ASSERT_TRUE(QDir().mkpath(tokenFile()));   // a folder where the file should go
    const Outcome login = run(QStringList{QStringLiteral("login")} + server() + trusted());
    EXPECT_EQ(login.status, 4) << login.err.toStdString();
    // Only the end is compared, because the sign-in address has already been printed to the same
    // stream.
    EXPECT_TRUE(login.err.endsWith(QStringLiteral("quarvel-cli: Unable to write to %1\n").arg(tokenFile())))
        << login.err.toStdString();
    EXPECT_EQ(browser.visited().size(), 1u);   // the sign-in itself went through
}

TEST_F(CliSignInTest, WithoutLoginOauth2AsksForIt) {
    const Outcome o = run(QStringList{QStringLiteral("list")} + withToken());
    EXPECT_EQ(o.status, 3);
    EXPECT_EQ(o.err.toStdString(), "Sign in again: quarvel-cli login\n");
}

TEST_F(CliSignInTest, SelfSignedCertificateIsTrustedByFingerprint) {
    const Outcome refused = run(QStringList{QStringLiteral("list")} + withPassword());
    EXPECT_EQ(refused.status, 3);
    // The leading line break ties the match to the start of a line, so a "Trusted SHA-256
    // fingerprint:" line could not satisfy it.
    EXPECT_TRUE(refused.err.contains(QLatin1String("\nSHA-256 fingerprint: ") + fingerprint + QLatin1Char('\n')))
        << refused.err.toStdString();
    EXPECT_TRUE(refused.err.endsWith(QLatin1String("To trust this certificate: --trust-fingerprint ") + fingerprint +
                                     QLatin1Char('\n')))
        << refused.err.toStdString();

    // Bare lower-case digits name the same certificate.
    const QString bare = fingerprint.toLower().remove(QLatin1Char(':'));
    const Outcome accepted = run(QStringList{QStringLiteral("list")} + withPassword() +
                                 QStringList{QStringLiteral("--trust-fingerprint"), bare});
    EXPECT_EQ(accepted.status, 0) << accepted.err.toStdString();
    EXPECT_TRUE(accepted.out.startsWith(QLatin1String("INBOX\t")));

    const QString other = QStringLiteral(
        "37:42:A6:6F:B1:06:EA:B5:AA:8F:8C:EB:85:56:F6:72:CE:91:77:06:6E:5F:4F:5D:24:91:3D:BB:AE:59:D6:3A");
    const Outcome changed = run(QStringList{QStringLiteral("list")} + withPassword() +
                                QStringList{QStringLiteral("--trust-fingerprint"), other});
    EXPECT_EQ(changed.status, 3);
    EXPECT_TRUE(changed.err.contains(QLatin1String("Trusted SHA-256 fingerprint: ") + other))
        << changed.err.toStdString();
    // The "Trusted" line cannot satisfy this check, since it ends in the other fingerprint: the
    // message has to show both the pinned and the served one.
    EXPECT_TRUE(changed.err.contains(QLatin1String("SHA-256 fingerprint: ") + fingerprint))
        << changed.err.toStdString();
}

TEST_F(CliSignInTest, ASignalEndsTheWaitOnAStalledTokenEndpointAndNothingIsKept) {
    const struct {
        const char* name;
        bool signedInBefore;
        QStringList args;
    } kCases[] = {
        {"login, while the code is exchanged", false, QStringList{QStringLiteral("login")} + server() + trusted()},
        {"list, while the access token is renewed", true, QStringList{QStringLiteral("list")} + withToken()},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // Both rows share one home, so the grant and the raised flag of the row before must go
        // first; otherwise the preparing login below would be interrupted too.
        QFile::remove(tokenFile());
        stop = false;
        if (c.signedInBefore) {
            ASSERT_EQ(run(QStringList{QStringLiteral("login")} + server() + trusted()).status, 0);
        }
        // Empty for the login row, a real grant for the list row. The stall is armed only after
        // the preparing login, which needs the token endpoint itself.
        const QByteArray before = storedTokens();
        s_stub->stallTokenRequests([this] { stop = true; });   // the signal arrives while it waits
        const Outcome o = run(c.args);
        s_stub->stallTokenRequests({});
        EXPECT_EQ(o.status, 1) << o.err.toStdString();
        EXPECT_TRUE(o.err.endsWith(QLatin1String("Interrupted: stopped by a signal.\n"))) << o.err.toStdString();
        EXPECT_EQ(storedTokens(), before);
    }
}

TEST_F(CliSignInTest, AnotherAccountsCodeAtTheReceiverIsNeverKept) {
    // The first row has no ID token, so nothing names the account and only the mail server's
    // refusal reveals the mismatch. In the second the ID token's address differs from --email. The
    // third injects nothing and shows that the addresses are compared without regard to letter
    // case.
    const struct {
        const char* name;
        bool idTokens;
        const char* email;
        bool injected;
        int status;
        const char* says;
    } kCases[] = {
        {"the server refuses the other account's token as this user", false, "quarvel@example.com", true, 3,
         "The server did not accept the new sign-in as quarvel, so it was not kept."},
        {"the ID token names the other account", true, "quarvel@example.com", true, 3,
         "The browser signed in as mallory@example.com, not as quarvel@example.com."},
        {"the ID token names this account, in other letter case", true, "Quarvel@Example.COM", false, 0,
         "Signed in as Quarvel@Example.COM"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        QFile::remove(tokenFile());
        s_stub->setIdTokens(c.idTokens);
        // Another local user read the sign-in address and brings their own account's code.
        testsupport::TestBrowser attacker;
        QStringList args = QStringList{QStringLiteral("login")} + server() + trusted();
        args[args.indexOf(QStringLiteral("--email")) + 1] = QString::fromLatin1(c.email);
        const Outcome o = c.injected ? run(args, attacker.injector(*s_stub, "mallory")) : run(args);
        EXPECT_EQ(o.status, c.status) << o.err.toStdString();
        EXPECT_TRUE((c.status == 0 ? o.out : o.err).contains(QLatin1String(c.says))) << (o.out + o.err).toStdString();
        // A grant may be in the file exactly when the run succeeded; the two refused rows must
        // leave no entry behind.
        EXPECT_EQ(storedTokens().contains("RefreshToken_"), c.status == 0) << storedTokens().constData();
    }
}
