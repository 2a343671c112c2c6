/*
 * Covers the parts of the sign-in that work on plain values: making the verifier and its
 * challenge, choosing a provider by mail address, applying overrides from the settings, building
 * the authorization address and reading the redirect that answers it. In a sign-in they follow one
 * another, and the state put into the address is what the redirect must bring back. Each test
 * passes fixed input to free functions and shares nothing with the others, so their order does not
 * matter.
 */
#include "auth/LoopbackReceiver.h"
#include "auth/OAuthProvider.h"
#include "auth/Pkce.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

// A fixed pair shows more than a round trip could: the challenge has to be base64url without
// padding, so the 32 bytes of the SHA-256 give 43 characters, with - and _ where ordinary base64
// has + and /.
TEST(Pkce, ChallengeIsTheS256OfTheVerifier) {
    // RFC 7636 Appendix B.
    EXPECT_EQ(auth::codeChallengeS256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              QByteArray("E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"));
}

TEST(Pkce, VerifierAndStateAreFreshUnreservedText) {
    // The verifier must consist of these characters alone, so that it needs no escaping in a
    // request.
    const QRegularExpression unreserved(QStringLiteral("^[A-Za-z0-9._~-]+$"));
    const QByteArray a = auth::makeCodeVerifier(), b = auth::makeCodeVerifier();
    EXPECT_EQ(a.size(), 43);   // the shortest verifier RFC 7636 4.1 allows, from 32 random bytes
    EXPECT_TRUE(unreserved.match(QString::fromLatin1(a)).hasMatch()) << a.constData();
    EXPECT_NE(a, b);
    // 22 base64url characters are what 16 bytes need: 128 bits at 6 bits each, rounded up.
    EXPECT_GE(auth::makeState().size(), 22);
    EXPECT_NE(auth::makeState(), auth::makeState());
}

// Letter case does not count, but the whole domain does. Country endings are accepted for hotmail
// and live, in one part or two (live.fr, live.com.au), yet a known name in front of some other
// domain is not enough: outlook.example.com stays Other. Text without an at sign has no domain, so
// a bare "gmail.com" is Other too.
TEST(OAuthProvider, TableByAddress) {
    using auth::ProviderKind;
    const struct {
        const char* address;
        ProviderKind kind;
    } kCases[] = {
        {"ann@gmail.com", ProviderKind::Google},
        {"Ann@GMail.COM", ProviderKind::Google},
        {"ann@googlemail.com", ProviderKind::Google},
        {"ann@notgmail.com", ProviderKind::Other},   // unlike the presets, the whole domain counts
        {"ann@hotmail.com", ProviderKind::Microsoft},
        {"ann@hotmail.co.uk", ProviderKind::Microsoft},
        {"ann@outlook.com", ProviderKind::Microsoft},
        {"ann@live.fr", ProviderKind::Microsoft},
        {"ann@live.com.au", ProviderKind::Microsoft},
        {"ann@msn.com", ProviderKind::Microsoft},
        {"ann@outlook.example.com", ProviderKind::Other},
        {"ann@example.com", ProviderKind::Other},
        {"gmail.com", ProviderKind::Other},
        {"", ProviderKind::Other},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(auth::providerKindForAddress(QString::fromUtf8(c.address)), c.kind);
        // Only Microsoft addresses start with the browser sign-in; Google ones are recognised but
        // do not use it by default.
        EXPECT_EQ(auth::browserSignInByDefault(QString::fromUtf8(c.address)), c.kind == ProviderKind::Microsoft);
    }
    const auto microsoft = auth::providerForAddress(QStringLiteral("ann@outlook.com"));
    // Microsoft issues a refresh token only when this scope is asked for; without it the user
    // would have to sign in again once the access token ends.
    EXPECT_TRUE(microsoft.scope.contains(QLatin1String("offline_access")));
    EXPECT_TRUE(microsoft.scope.contains(QLatin1String("https://outlook.office.com/IMAP.AccessAsUser.All")));
    EXPECT_EQ(auth::providerForAddress(QStringLiteral("ann@gmail.com")).scope,
              QStringLiteral("https://mail.google.com/"));
    EXPECT_TRUE(microsoft.clientId.isEmpty());   // ships empty
}

TEST(OAuthProvider, SettingsOverrideEachValue) {
    auth::OAuthOverrides overrides;
    // The blanks around the value must be trimmed, or they would be sent as part of the client id.
    overrides.clientId = QStringLiteral(" my-client ");
    overrides.tokenUrl = QStringLiteral("https://login.example.com/token");
    const auto google = auth::providerForAddress(QStringLiteral("ann@gmail.com"), overrides);
    EXPECT_EQ(google.clientId, QStringLiteral("my-client"));
    EXPECT_EQ(google.tokenUrl, QStringLiteral("https://login.example.com/token"));
    // authorizeUrl was not overridden and keeps the table's value, so an empty override means "not
    // set" and does not clear the field.
    EXPECT_EQ(google.authorizeUrl, QStringLiteral("https://accounts.google.com/o/oauth2/v2/auth"));
    // An empty text means that nothing is missing and the sign-in can start.
    EXPECT_TRUE(auth::missingSetupText(google).isEmpty());
}

TEST(OAuthProvider, WithoutAClientIdOneSentenceSaysWhatToDo) {
    for (const char* address : {"ann@gmail.com", "ann@outlook.com", "ann@example.com"}) {
        SCOPED_TRACE(address);
        const QString text = auth::missingSetupText(auth::providerForAddress(QString::fromUtf8(address)));
        EXPECT_TRUE(text.contains(QLatin1String("OAuthClientId")));
        EXPECT_TRUE(text.contains(QLatin1String("settings.ini")));
        // A full stop followed by a blank would mark a second sentence. The dot inside
        // settings.ini has no blank after it and does not count.
        EXPECT_EQ(text.count(QLatin1String(". ")), 0) << "one sentence: " << text.toStdString();
    }
    // The advice depends on the provider, since a client id is registered in a different place for
    // each.
    EXPECT_TRUE(auth::missingSetupText(auth::providerForAddress(QStringLiteral("ann@outlook.com")))
                    .contains(QLatin1String("Microsoft Entra")));
    EXPECT_TRUE(auth::missingSetupText(auth::providerForAddress(QStringLiteral("ann@gmail.com")))
                    .contains(QLatin1String("Google Cloud Console")));
}

TEST(OAuthProvider, AuthorizationAddress) {
    auth::OAuthProvider provider;
    // Already carries a query, so the parameters must be joined with & and the tenant kept; a
    // second question mark would spoil the address.
    provider.authorizeUrl = QStringLiteral("https://login.example.com/authorize?tenant=home");
    provider.clientId = QStringLiteral("id 1");
    provider.scope = QStringLiteral("https://mail.example.com/ offline_access");
    // Compares the whole address, so the order of the parameters is fixed here as well. Blanks
    // must become %20, and the plus in ann+x must become %2B, because a bare plus in a query is
    // commonly read as a blank and would change the address.
    EXPECT_EQ(
        auth::authorizationAddress(provider, QStringLiteral("http://127.0.0.1:4711/"), "st-ate",
                                   "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM", QStringLiteral("ann+x@example.com"))
            .toStdString(),
        "https://login.example.com/authorize?tenant=home&response_type=code&client_id=id%201"
        "&redirect_uri=http%3A%2F%2F127.0.0.1%3A4711%2F&scope=https%3A%2F%2Fmail.example.com%2F%20offline_access"
        "&state=st-ate&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM&code_challenge_method=S256"
        "&login_hint=ann%2Bx%40example.com");
}

// The state is checked before anything else is believed, for refusals too: access_denied with
// state S9 is ignored, while with S1 it is reported. A code counts only in a GET for the root
// path. Values are decoded as form text, so 4%2F0Ab becomes 4/0Ab and The+user+declined. gets its
// blanks back.
TEST(LoopbackReceiver, ReadsTheRedirect) {
    using Kind = auth::RedirectOutcome::Kind;
    const struct {
        const char* name;
        const char* head;
        Kind kind;
        const char* value;   // the code, or the refusal text
    } kCases[] = {
        {"code with our state", "GET /?code=4%2F0Ab&state=S1 HTTP/1.1\r\nHost: x\r\n\r\n", Kind::Code, "4/0Ab"},
        {"parameters in any order", "GET /?state=S1&scope=a+b&code=c HTTP/1.1\r\n\r\n", Kind::Code, "c"},
        {"another state", "GET /?code=c&state=S2 HTTP/1.1\r\n\r\n", Kind::Ignore, ""},
        {"no state", "GET /?code=c HTTP/1.1\r\n\r\n", Kind::Ignore, ""},
        {"another path", "GET /favicon.ico HTTP/1.1\r\n\r\n", Kind::Ignore, ""},
        {"code on another path", "GET /x?code=c&state=S1 HTTP/1.1\r\n\r\n", Kind::Ignore, ""},
        {"not a GET", "POST /?code=c&state=S1 HTTP/1.1\r\n\r\n", Kind::Ignore, ""},
        {"no code", "GET /?state=S1 HTTP/1.1\r\n\r\n", Kind::Ignore, ""},
        {"garbage", "\x16\x03\x01\x02\x00", Kind::Ignore, ""},
        {"provider's refusal",
         "GET /?error=access_denied&error_description=The+user+declined.&state=S1 HTTP/1.1\r\n\r\n", Kind::Refused,
         "access_denied: The user declined."},
        {"refusal with another state", "GET /?error=access_denied&state=S9 HTTP/1.1\r\n\r\n", Kind::Ignore, ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // This constructor reads up to the first zero byte, so the garbage row is passed as four
        // bytes with no line end in them.
        const auto outcome = auth::readRedirect(QByteArray(c.head), "S1");
        EXPECT_EQ(outcome.kind, c.kind);
        // Ignore rows compare the kind alone; their empty value column is not looked at.
        if (c.kind == Kind::Code) {
            EXPECT_EQ(outcome.code.toStdString(), c.value);
        } else if (c.kind == Kind::Refused) {
            EXPECT_EQ(outcome.errorText.toStdString(), c.value);
        }
    }
}
