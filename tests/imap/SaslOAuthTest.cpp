/*
 * Checks the base64 strings that open an OAuth login, for both the XOAUTH2 and the OAUTHBEARER
 * mechanism. The expected values are fixed wire strings, so a change in field order, separators or
 * padding makes a test fail.
 */
#include "imap/SaslOAuth.h"

#include <gtest/gtest.h>

TEST(SaslOAuth, Xoauth2InitialResponse) {
    // The example of Google's XOAUTH2 description.
    EXPECT_EQ(imap::xoauth2InitialResponse(QStringLiteral("someuser@example.com"),
                                           QStringLiteral("ya29.vF9dft4qmTc2Nvb3RlckBhdHRhdmlzdGEuY29tCg")),
              QByteArray("dXNlcj1zb21ldXNlckBleGFtcGxlLmNvbQFhdXRoPUJlYXJlciB5YTI5LnZGOWRmdDRxbVRjMk52YjNSbGNrQmhk"
                         "SFJoZG1semRHRXVZMjl0Q2cBAQ=="));
}

// Unlike XOAUTH2, this form also carries host and port. In the user name a comma becomes =2C,
// since a bare one would end the name field, and an equals sign becomes =3D, since it opens an
// escape: a=b,c turns into a=3Db=2Cc.
TEST(SaslOAuth, OauthBearerInitialResponse) {
    const struct {
        const char* name;
        const char* user;
        const char* host;
        quint16 port;
        const char* token;
        const char* wire;
    } kCases[] = {
        // RFC 7628 4.1.
        {"the RFC's example", "user@example.com", "server.example.com", 143,
         "vF9dft4qmTc2Nvb3RlckBhbHRhdmlzdGEuY29tCg==",
         "bixhPXVzZXJAZXhhbXBsZS5jb20sAWhvc3Q9c2VydmVyLmV4YW1wbGUuY29tAXBvcnQ9MTQzAWF1dGg9QmVhcmVyIHZGOWRmdDRxbVRjMk52"
         "YjNSbGNrQmhiSFJoZG1semRHRXVZMjl0Q2c9PQEB"},
        // "n,a=a=3Db=2Cc@example.com,^Ahost=localhost^Aport=993^Aauth=Bearer t^A^A"
        {"comma and equals escaped in the name", "a=b,c@example.com", "localhost", 993, "t",
         "bixhPWE9M0RiPTJDY0BleGFtcGxlLmNvbSwBaG9zdD1sb2NhbGhvc3QBcG9ydD05OTMBYXV0aD1CZWFyZXIgdAEB"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(imap::oauthBearerInitialResponse(QString::fromUtf8(c.user), QString::fromUtf8(c.host), c.port,
                                                   QString::fromUtf8(c.token)),
                  QByteArray(c.wire));
    }
    EXPECT_EQ(imap::oauthBearerErrorAcknowledgement(), QByteArray("AQ=="));
}
