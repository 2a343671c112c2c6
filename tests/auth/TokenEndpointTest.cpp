/*
 * Feeds HTTP status, body and a fixed time straight into auth::readTokenReply, so no server is
 * needed. A granted reply becomes a set of tokens, a 400 or 401 that names an error becomes a
 * refusal the caller can act on, and the other bad replies tested here throw platform::Error. The
 * remaining tests cover when a token counts as expired, which addresses a token request may go to,
 * and how the mail address is read from an id token.
 */
#include "auth/TokenEndpoint.h"

#include "platform/Error.h"

#include <gtest/gtest.h>

namespace {
// A fixed time makes the expiry exact: a lifetime of 3599 seconds from 08:00:00 must end at
// 08:59:59 UTC.
const QDateTime kNow(QDate(2026, 12, 16), QTime(8, 0), Qt::UTC);
}

TEST(TokenEndpoint, ReadsGrantedReplies) {
    const auto reply = auth::readTokenReply(
        200, R"({"access_token":"at-1","token_type":"Bearer","expires_in":3599,"refresh_token":"rt-1"})", kNow);
    ASSERT_TRUE(reply.granted);
    EXPECT_EQ(reply.tokens.accessToken, QStringLiteral("at-1"));
    EXPECT_EQ(reply.tokens.refreshToken, QStringLiteral("rt-1"));
    EXPECT_EQ(reply.tokens.expiresAt, kNow.addSecs(3599));
    // Some servers send the lifetime as a string; a reply without one never counts as expired.
    EXPECT_EQ(auth::readTokenReply(200, R"({"access_token":"a","expires_in":"60"})", kNow).tokens.expiresAt,
              kNow.addSecs(60));
    EXPECT_FALSE(
        auth::readTokenReply(200, R"({"access_token":"a"})", kNow).tokens.accessTokenExpired(kNow.addYears(1)));
}

// With an end 120 seconds away the token is still good; 61 seconds later 59 remain and it already
// counts as expired. An empty access token counts as expired whatever its end time is.
TEST(TokenEndpoint, ExpiryKeepsAMargin) {
    auth::TokenSet tokens;
    EXPECT_TRUE(tokens.accessTokenExpired(kNow));   // no token at all
    tokens.accessToken = QStringLiteral("a");
    tokens.expiresAt = kNow.addSecs(120);
    EXPECT_FALSE(tokens.accessTokenExpired(kNow));
    EXPECT_TRUE(tokens.accessTokenExpired(kNow.addSecs(61)));   // would end during the sign-in
}

TEST(TokenEndpoint, RefusalsAndFailures) {
    const auto refused = auth::readTokenReply(
        400, R"({"error":"invalid_grant","error_description":"Token has been expired or revoked."})", kNow);
    EXPECT_FALSE(refused.granted);
    // The error code and its description are joined with a colon; without a description the code
    // stands alone, as in the next check.
    EXPECT_EQ(refused.refusal, QStringLiteral("invalid_grant: Token has been expired or revoked."));
    EXPECT_EQ(auth::readTokenReply(401, R"({"error":"invalid_client"})", kNow).refusal,
              QStringLiteral("invalid_client"));

    // What separates these from refusals: a 500 throws even though its body names an error, and a
    // 400 throws when the body names none. A 200 without an access token throws the same text
    // whether or not the body is JSON.
    const struct {
        const char* name;
        long status;
        const char* body;
        const char* text;
    } kFailures[] = {
        {"granted without a token", 200, R"({"token_type":"Bearer"})", "The token endpoint sent no access token."},
        {"not JSON", 200, "<html>", "The token endpoint sent no access token."},
        {"server error", 500, R"({"error":"server_error"})", "The token endpoint answered with HTTP status 500."},
        {"400 without an error member", 400, "{}", "The token endpoint answered with HTTP status 400."},
    };
    for (const auto& c : kFailures) {
        SCOPED_TRACE(c.name);
        try {
            auth::readTokenReply(c.status, c.body, kNow);
            ADD_FAILURE() << "no error";
        } catch (const platform::Error& e) {
            EXPECT_EQ(e.kind, platform::ErrorKind::Connect);
            EXPECT_EQ(e.userText.toStdString(), c.text);
        }
    }
}

// The scheme is compared without regard to case, and plain http passes only for the local machine.
// The host must match as a whole: 127.0.0.1.example.com merely begins like a loopback address, and
// a prefix test would let it through. A local host does not help another scheme, so ftp is
// refused.
TEST(TokenEndpoint, OnlyHttpsLeavesTheMachine) {
    const struct {
        const char* address;
        bool allowed;
    } kCases[] = {
        {"https://oauth2.googleapis.com/token", true},
        {"HTTPS://login.example.com/token", true},
        {"http://127.0.0.1:8080/token", true},
        {"http://localhost/token", true},
        {"http://[::1]:9/token", true},
        {"http://login.example.com/token", false},
        {"http://127.0.0.1.example.com/token", false},
        {"ftp://127.0.0.1/token", false},
        {"file:///etc/passwd", false},
        {"", false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(auth::tokenAddressAllowed(QString::fromUtf8(c.address)), c.allowed);
    }
}

TEST(TokenEndpoint, TheIdTokensAddressIsRead) {
    // Builds the three parts joined by dots. The payload is base64url without padding, the form
    // such tokens use; only the payload differs between the rows that call this.
    const auto jwt = [](const char* payload) {
        return "eyJhbGciOiJSUzI1NiJ9." +
               QByteArray(payload).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals) + ".sig";
    };
    const struct {
        const char* name;
        QByteArray token;
        // Two kinds of nothing: no value means the token could not be read, while an empty string
        // means it was read and holds no email claim.
        std::optional<QString> email;
    } kCases[] = {
        {"email claim", jwt(R"({"sub":"1","email":"Ann@Example.com"})"), QStringLiteral("Ann@Example.com")},
        {"no email claim", jwt(R"({"sub":"1"})"), QString()},
        {"payload not JSON", jwt("not json"), std::nullopt},
        {"two parts only", "eyJhbGciOiJSUzI1NiJ9.e30", std::nullopt},
        {"payload not base64url", "a.!!!.c", std::nullopt},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(auth::idTokenEmail(c.token), c.email);
    }
    // The token is pasted into the JSON unescaped, which works because base64url text and dots
    // hold no quotes or backslashes.
    const auto reply = auth::readTokenReply(
        200, R"({"access_token":"a","id_token":")" + jwt(R"({"email":"bob@example.org"})") + R"("})", kNow);
    EXPECT_TRUE(reply.tokens.hasIdToken);
    EXPECT_EQ(reply.tokens.idTokenEmail, QStringLiteral("bob@example.org"));
    // An id token that cannot be read fails the whole reply, even though an access token is
    // present.
    EXPECT_THROW(auth::readTokenReply(200, R"({"access_token":"a","id_token":"garbage"})", kNow), platform::Error);
}
