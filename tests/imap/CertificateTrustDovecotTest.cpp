// A server with its own certificate: refused, trusted by fingerprint for its host and port,
// accepted, and refused again once it presents another certificate.
#include "imap/ImapClient.h"

#include "DovecotFixture.h"
#include "imap/CertificateInfo.h"
#include "platform/Error.h"

#include <QCryptographicHash>

#include <gtest/gtest.h>

namespace {

using imap::TlsMode;
using testsupport::DovecotFixture;

// One server serves the whole suite, as starting it for each test would be costly, while each test
// gets its own client, an empty trust list and an empty record of what the client asked.
class CertificateTrustTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        testsupport::DovecotOptions options;
        options.selfSignedCertificate = true;
        // The suite owns the raw pointer from here until TearDownTestSuite deletes it. It can be
        // null, in which case s_why is there to tell the reason.
        s_dovecot = DovecotFixture::start(&s_why, options).release();
    }
    static void TearDownTestSuite() {
        delete s_dovecot;
        s_dovecot = nullptr;
    }
    void SetUp() override {
        // Has to come first, since the rest of SetUp and the tests dereference s_dovecot.
        QUARVEL_REQUIRE_DOVECOT(s_dovecot, s_why);
        // Hashed here from the server's certificate, so the tests do not rely on the client's own
        // idea of the fingerprint.
        sha = QCryptographicHash::hash(s_dovecot->certificateDer(), QCryptographicHash::Sha256);
        // The client asks through this function, which looks into trusted at that moment; a test
        // can therefore add trust after SetUp. Each question is recorded in asked.
        client.setTrustedCertificates([this](const QString& host, quint16 port) {
            asked.push_back({host, port});
            // A host and port without an entry give an empty list, which means nothing is trusted.
            return trusted.value(host + QLatin1Char(':') + QString::number(port));
        });
    }
    imap::ConnectionSettings settings(TlsMode mode) const {
        imap::ConnectionSettings s;
        s.host = s_dovecot->host();
        // Implicit TLS has a port of its own, while STARTTLS begins on the plain one. The two
        // ports need separate trust.
        s.port = mode == TlsMode::Implicit ? s_dovecot->tlsPort() : s_dovecot->port();
        s.user = s_dovecot->user();
        s.password = s_dovecot->password();
        s.tls = mode;
        return s;
    }
    // Turns a refusal into the text shown to the user. "(no error)" stands for a successful login,
    // after which the client is still connected. Other exception types are not caught.
    QString failure(TlsMode mode) {
        try {
            client.connectAndLogin(settings(mode));
        } catch (const platform::Error& e) {
            return e.userText;
        }
        return QStringLiteral("(no error)");
    }
    void trust(quint16 port, const QByteArray& fingerprint) {
        // Replaces whatever was trusted for this port. The key has to match the one built in SetUp
        // from host and port, so it holds only for connections made to "localhost".
        trusted[QStringLiteral("localhost:%1").arg(port)] = {fingerprint};
    }

    QByteArray sha;
    QHash<QString, QList<QByteArray>> trusted;
    std::vector<std::pair<QString, quint16>> asked;
    // Declared after trusted and asked, and so destroyed before them: the function it holds uses
    // both.
    imap::ImapClient client{{}, testsupport::localTransports()};
    static DovecotFixture* s_dovecot;
    static QString s_why;
};

DovecotFixture* CertificateTrustTest::s_dovecot = nullptr;
QString CertificateTrustTest::s_why;

}   // namespace

TEST_F(CertificateTrustTest, RefusedWithWhatTheUserNeedsToDecide) {
    const QString text = failure(TlsMode::Implicit);
    EXPECT_TRUE(text.startsWith(QLatin1String("Error connecting with SSL.\r\n"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QLatin1String("self-signed certificate"))) << text.toStdString();
    // The fingerprint must appear in the form openssl prints, upper-case pairs with colons, so the
    // user can compare the two by eye.
    EXPECT_TRUE(text.contains(QLatin1String("The server's certificate:\r\nSHA-256 fingerprint: ") +
                              QString::fromLatin1(sha.toHex(':').toUpper()) +
                              QLatin1String("\r\nSubject: CN=localhost\r\n")))
        << text.toStdString();
    ASSERT_TRUE(client.certificateFailure());
    EXPECT_EQ(client.certificateFailure()->host, QStringLiteral("localhost"));
    EXPECT_EQ(client.certificateFailure()->port, s_dovecot->tlsPort());
    EXPECT_EQ(client.certificateFailure()->certificate.sha256, sha);
    EXPECT_FALSE(client.connected());

    // After STARTTLS too.
    EXPECT_TRUE(failure(TlsMode::Require).startsWith(QLatin1String("SSL negotiation failed.")));
    ASSERT_TRUE(client.certificateFailure());
    // The same client failed on the TLS port before; the record must now describe the latest
    // attempt.
    EXPECT_EQ(client.certificateFailure()->port, s_dovecot->port());
}

TEST_F(CertificateTrustTest, TrustedForItsHostAndPortIsAccepted) {
    trust(s_dovecot->tlsPort(), sha);
    client.connectAndLogin(settings(TlsMode::Implicit));
    EXPECT_TRUE(client.connected());
    // The certificate is still self-signed, but with a matching fingerprint no failure is
    // recorded.
    EXPECT_FALSE(client.certificateFailure());
    client.disconnect();
    EXPECT_EQ(asked.back(), std::make_pair(QStringLiteral("localhost"), s_dovecot->tlsPort()));

    // The pin names one port: the STARTTLS port is not covered until trusted as well.
    EXPECT_NE(failure(TlsMode::Require), QStringLiteral("(no error)"));
    // The same fingerprint is entered a second time, under the other port, and only then does the
    // STARTTLS login go through.
    trust(s_dovecot->port(), sha);
    client.connectAndLogin(settings(TlsMode::Require));
    EXPECT_TRUE(client.connected());
    client.disconnect();
}

TEST_F(CertificateTrustTest, AChangedCertificateIsRefusedShowingBothFingerprints) {
    // Some other certificate's digest, standing for what the user trusted before the server's
    // certificate changed.
    const QByteArray earlier = QByteArray::fromHex("3742a66fb106eab5aa8f8ceb8556f672ce9177066e5f4f5d24913dbbae59d63a");
    trust(s_dovecot->tlsPort(), earlier);
    const QString text = failure(TlsMode::Implicit);
    EXPECT_TRUE(text.contains(
        QLatin1String(
            "The server's certificate has changed since you trusted it.\r\nTrusted SHA-256 fingerprint: "
            "37:42:A6:6F:B1:06:EA:B5:AA:8F:8C:EB:85:56:F6:72:CE:91:77:06:6E:5F:4F:5D:24:91:3D:BB:AE:59:D6:3A\r\n"
            "Presented certificate:\r\nSHA-256 fingerprint: ") +
        QString::fromLatin1(sha.toHex(':').toUpper())))
        << text.toStdString();
    EXPECT_FALSE(client.connected());
    ASSERT_TRUE(client.certificateFailure());
    // The record holds the certificate the server presented, not the one trusted earlier, so it is
    // the new one a user would be deciding on.
    EXPECT_EQ(client.certificateFailure()->certificate.sha256, sha);
}

TEST_F(CertificateTrustTest, TrustIsForTheHostAsTyped) {
    trust(s_dovecot->tlsPort(), sha);
    auto s = settings(TlsMode::Implicit);
    s.host = QStringLiteral("127.0.0.1");   // the same server under another name
    EXPECT_THROW(client.connectAndLogin(s), platform::Error);
    EXPECT_EQ(asked.back(), std::make_pair(QStringLiteral("127.0.0.1"), s_dovecot->tlsPort()));
    ASSERT_TRUE(client.certificateFailure());
    EXPECT_EQ(client.certificateFailure()->host, QStringLiteral("127.0.0.1"));
}
