/*
 * Checks that a DER certificate is turned into the details a user sees before trusting it, and
 * that a fingerprint given as text is read back into the same 32 bytes. One fixture certificate
 * serves the reading tests. Its fingerprint is a constant taken from openssl, so the digest is
 * checked against a value this code did not compute.
 */
#include "imap/CertificateInfo.h"

#include <QFile>

#include <gtest/gtest.h>

namespace {

// `openssl x509 -fingerprint -sha256` of fixtures/cert.der.
const char kFingerprint[] =
    "37:42:A6:6F:B1:06:EA:B5:AA:8F:8C:EB:85:56:F6:72:CE:91:77:06:6E:5F:4F:5D:24:91:3D:BB:AE:59:D6:3A";

QByteArray fixture() {
    QFile file(QStringLiteral(FIXTURE_DIR "/cert.der"));
    // ASSERT_TRUE cannot be used in a function that returns a value. If the file does not open,
    // the result is empty and the tests go on to fail on that.
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return file.readAll();
}

}   // namespace

TEST(CertificateInfo, ReadsWhatTheUserDecidesOn) {
    const auto info = imap::certificateInfoFromDer(fixture());
    // Must stop the test on failure, as info is dereferenced from here on.
    ASSERT_TRUE(info);
    EXPECT_EQ(imap::fingerprintText(info->sha256).toStdString(), kFingerprint);
    // The comma inside the organisation's name is escaped. Without that, part of a name could pass
    // for a field of its own.
    EXPECT_EQ(info->subject.toStdString(), "O=Home\\, Inc.,CN=nas.home.example");
    // The fixture is its own issuer, as a self-signed certificate is.
    EXPECT_EQ(info->issuer, info->subject);
    // The times are compared in UTC, so the result does not depend on the time zone of the
    // machine.
    EXPECT_EQ(info->notBefore, QDateTime(QDate(2026, 12, 16), QTime(7, 47, 43), Qt::UTC));
    EXPECT_EQ(info->notAfter, QDateTime(QDate(2036, 12, 13), QTime(7, 47, 43), Qt::UTC));
    EXPECT_EQ(imap::certificateDetailsText(*info).toStdString(),
              std::string("SHA-256 fingerprint: ") + kFingerprint +
                  "\r\nSubject: O=Home\\, Inc.,CN=nas.home.example\r\nIssuer: O=Home\\, Inc.,CN=nas.home.example"
                  "\r\nValid from 2026-12-16 07:47:43 UTC to 2036-12-13 07:47:43 UTC\r\n");
}

TEST(CertificateInfo, RefusesWhatIsNotOneCertificate) {
    const QByteArray der = fixture();
    EXPECT_FALSE(imap::certificateInfoFromDer(QByteArray()));
    // DER states its length at the start, so with the last byte gone the data no longer fills what
    // it promises.
    EXPECT_FALSE(imap::certificateInfoFromDer(der.left(der.size() - 1)));
    EXPECT_FALSE(imap::certificateInfoFromDer(der + der));   // trailing bytes: not one certificate
}

TEST(CertificateInfo, ParsesFingerprintsAsOpensslPrintsThem) {
    const QByteArray expected = QByteArray::fromHex("3742a66fb106eab5aa8f8ceb8556f672ce9177066e5f4f5d24913dbbae59d63a");
    const struct {
        const char* name;
        const char* text;
        // Valid means 64 hex digits, bare or with a colon between every two. "Colons out of step"
        // and "doubled colon" both hold 64 good digits, so dropping the colons before counting
        // would wrongly accept them.
        bool valid;
    } kCases[] = {
        {"colon pairs, upper case", kFingerprint, true},
        {"colon pairs, lower case",
         "37:42:a6:6f:b1:06:ea:b5:aa:8f:8c:eb:85:56:f6:72:ce:91:77:06:6e:5f:4f:5d:24:91:3d:bb:ae:59:d6:3a", true},
        {"bare digits", "3742A66FB106EAB5AA8F8CEB8556F672CE9177066E5F4F5D24913DBBAE59D63A", true},
        {"openssl's whole line",
         "sha256 "
         "Fingerprint=37:42:A6:6F:B1:06:EA:B5:AA:8F:8C:EB:85:56:F6:72:CE:91:77:06:6E:5F:4F:5D:24:91:3D:BB:AE:59:D6:3A",
         true},
        {"surrounding blanks", " 3742A66FB106EAB5AA8F8CEB8556F672CE9177066E5F4F5D24913DBBAE59D63A\n", true},
        {"one digit short", "3742A66FB106EAB5AA8F8CEB8556F672CE9177066E5F4F5D24913DBBAE59D63", false},
        {"one digit long", "3742A66FB106EAB5AA8F8CEB8556F672CE9177066E5F4F5D24913DBBAE59D63AA", false},
        {"SHA-1 length", "37:42:A6:6F:B1:06:EA:B5:AA:8F:8C:EB:85:56:F6:72:CE:91:77:06", false},
        {"not hex", "3742A66FB106EAB5AA8F8CEB8556F672CE9177066E5F4F5D24913DBBAE59D63G", false},
        {"colons out of step", "374:2A6:6FB106EAB5AA8F8CEB8556F672CE9177066E5F4F5D24913DBBAE59D63A", false},
        {"doubled colon",
         "37::42:A6:6F:B1:06:EA:B5:AA:8F:8C:EB:85:56:F6:72:CE:91:77:06:6E:5F:4F:5D:24:91:3D:BB:AE:59:D6:3A", false},
        {"empty", "", false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const auto parsed = imap::parseFingerprint(QString::fromLatin1(c.text));
        EXPECT_EQ(parsed.has_value(), c.valid);
        // Asks for c.valid too, so that a text accepted by mistake is reported once, by the check
        // above.
        if (parsed && c.valid) {
            EXPECT_EQ(*parsed, expected);
        }
    }
}
