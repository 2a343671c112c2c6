/*
 * Checks the sign-in values kept in the settings file: the method, the OAuth provider, the refresh
 * token and the pinned certificates. Each test writes through the app functions or straight into
 * the ini, then reads back through the app functions. Where the stored form matters, it also looks
 * at the raw bytes of the file.
 */
#include "app/SignInSettings.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

class SignInSettingsTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    // dir must be declared before protector and ini, since both take their paths from it as they
    // are built. Members are destroyed in reverse order, so the folder goes last.
    platform::PasswordProtector protector{dir.filePath(QStringLiteral("key/password.key"))};
    app::TSettingsIni ini{dir.filePath(QStringLiteral("settings.ini"))};
    QByteArray fileText() const {
        QFile file(ini.path());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
};

}   // namespace

TEST_F(SignInSettingsTest, ChoiceFollowsTheAddressUntilStored) {
    // Nothing is stored yet, so the address decides. Once a valid SignIn value is stored it wins
    // over the address, as the Gmail and Outlook checks further down show.
    EXPECT_EQ(app::readSignIn(ini, QStringLiteral("ann@outlook.com")), app::SignInMethod::Browser);
    EXPECT_EQ(app::readSignIn(ini, QStringLiteral("ann@gmail.com")), app::SignInMethod::Password);
    ini.WriteString(QStringLiteral("SignIn"), QStringLiteral("browser"));   // not an item: the default holds
    EXPECT_EQ(app::readSignIn(ini, QStringLiteral("ann@gmail.com")), app::SignInMethod::Password);
    ini.WriteString(QStringLiteral("SignIn"), QStringLiteral("Browser"));
    EXPECT_EQ(app::readSignIn(ini, QStringLiteral("ann@gmail.com")), app::SignInMethod::Browser);
    ini.WriteString(QStringLiteral("SignIn"), QStringLiteral("Password"));
    EXPECT_EQ(app::readSignIn(ini, QStringLiteral("ann@outlook.com")), app::SignInMethod::Password);
}

TEST_F(SignInSettingsTest, ProviderValuesComeFromTheSettings) {
    // The five values all differ, so two keys read the wrong way round would fail.
    ini.WriteString(QStringLiteral("OAuthAuthorizeUrl"), QStringLiteral("https://id.example.com/auth"));
    ini.WriteString(QStringLiteral("OAuthTokenUrl"), QStringLiteral("https://id.example.com/token"));
    ini.WriteString(QStringLiteral("OAuthScope"), QStringLiteral("imap"));
    ini.WriteString(QStringLiteral("OAuthClientId"), QStringLiteral("cid"));
    ini.WriteString(QStringLiteral("OAuthClientSecret"), QStringLiteral("cs"));
    const auto provider = app::providerFor(ini, QStringLiteral("ann@example.com"));
    EXPECT_EQ(provider.authorizeUrl, QStringLiteral("https://id.example.com/auth"));
    EXPECT_EQ(provider.tokenUrl, QStringLiteral("https://id.example.com/token"));
    EXPECT_EQ(provider.scope, QStringLiteral("imap"));
    EXPECT_EQ(provider.clientId, QStringLiteral("cid"));
    EXPECT_EQ(provider.clientSecret, QStringLiteral("cs"));
}

TEST_F(SignInSettingsTest, RefreshTokenIsKeptLikeThePassword) {
    const QString email = QStringLiteral("ann@outlook.com");
    app::writeRefreshToken(ini, true, email, QStringLiteral("rt-secret-1"), protector);
    EXPECT_FALSE(fileText().contains("rt-secret-1"));
    // The mark in braces stands in front of a protected value, and a read accepts the token in
    // this form.
    EXPECT_TRUE(fileText().contains("RefreshToken={QVP1}"));
    // The token belongs to the address it was stored for. Case does not matter in the comparison,
    // but a different address gets an empty text.
    EXPECT_EQ(app::readRefreshToken(ini, QStringLiteral("Ann@Outlook.com"), protector), QStringLiteral("rt-secret-1"));
    EXPECT_TRUE(app::readRefreshToken(ini, QStringLiteral("bob@outlook.com"), protector).isEmpty());
    // Another user's key cannot open it.
    platform::PasswordProtector other(dir.filePath(QStringLiteral("other/password.key")));
    other.protect(QStringLiteral("x"));
    // A token that cannot be opened reads as empty, the same as none at all, and does not throw.
    EXPECT_TRUE(app::readRefreshToken(ini, email, other).isEmpty());

    app::writeRefreshToken(ini, false, email, QStringLiteral("rt-secret-2"), protector);
    // The shared start "rt-secret" covers both tokens: writing with false stores no new one and
    // wipes the old one, leaving the key with an empty value.
    EXPECT_FALSE(fileText().contains("rt-secret"));
    EXPECT_TRUE(fileText().contains("RefreshToken=\r\n"));
    EXPECT_TRUE(app::readRefreshToken(ini, email, protector).isEmpty());

    // A token written plain by hand is not taken.
    ini.WriteString(QStringLiteral("RefreshToken"), QStringLiteral("plain"));
    // The address is made to match, so the refusal below is due to the unprotected token and not
    // to the address.
    ini.WriteString(QStringLiteral("RefreshTokenEmail"), email);
    EXPECT_TRUE(app::readRefreshToken(ini, email, protector).isEmpty());
}

TEST_F(SignInSettingsTest, CertificatePinsPerHostAndPort) {
    const struct {
        const char* host;
        quint16 port;
        // The host is lowered and characters with a meaning in the file or the key are
        // percent-encoded. An equals sign would end the key early, a line break would start a new
        // line, and an underscore separates host from port. Dots stay as they are.
        const char* key;
    } kKeys[] = {
        {"localhost", 993, "TrustedCertificate_localhost_993"},
        {"NAS.Home.example", 143, "TrustedCertificate_nas.home.example_143"},
        {"10.0.0.7", 993, "TrustedCertificate_10.0.0.7_993"},
        {"a=b]\r\n[x_y", 993, "TrustedCertificate_a%3Db%5D%0D%0A%5Bx%5Fy_993"},
    };
    for (const auto& c : kKeys) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(app::certificatePinKey(QString::fromUtf8(c.host), c.port).toStdString(), c.key);
    }

    // 64 hex digits make 32 bytes, the length of a SHA-256 digest. The file holds them as
    // upper-case pairs joined by colons.
    const QByteArray sha = QByteArray::fromHex("3742a66fb106eab5aa8f8ceb8556f672ce9177066e5f4f5d24913dbbae59d63a");
    app::writeCertificatePin(ini, QStringLiteral("LocalHost"), 993, sha);
    EXPECT_TRUE(
        fileText().contains("TrustedCertificate_localhost_993=37:42:A6:6F:B1:06:EA:B5:AA:8F:8C:EB:85:56:F6:72:"
                            "CE:91:77:06:6E:5F:4F:5D:24:91:3D:BB:AE:59:D6:3A\r\n"));
    // Written for "LocalHost" and read for "localhost": both give the same key.
    EXPECT_EQ(app::readCertificatePin(ini, QStringLiteral("localhost"), 993), sha);
    EXPECT_EQ(app::readCertificatePin(ini, QStringLiteral("localhost"), 143), std::nullopt);
    ini.WriteString(QStringLiteral("TrustedCertificate_localhost_143"), QStringLiteral("not a fingerprint"));
    // A stored text that is no fingerprint reads like a missing pin, so the caller gets nullopt in
    // both cases.
    EXPECT_EQ(app::readCertificatePin(ini, QStringLiteral("localhost"), 143), std::nullopt);
}
