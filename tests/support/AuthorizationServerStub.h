#pragma once
// A local OAuth2 authorization server for tests and the demo, on HttpTestServer: an
// authorization endpoint that redirects with a code, a token endpoint that checks the code,
// the redirect and the PKCE verifier, and an introspection endpoint (RFC 7662) that Dovecot's
// oauth2 passdb asks about each access token.
//
//   AuthorizationServerStub stub;                  // client id "quarvel-test", user "quarvel"
//   provider.authorizeUrl = stub.authorizeUrl();
//   TestBrowser browser;  hooks.openBrowser = browser.opener();

#include "HttpTestServer.h"

#include <QString>

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class AuthorizationServerStub {
public:
    explicit AuthorizationServerStub(std::string user = "quarvel", std::string clientId = "quarvel-test");

    QString authorizeUrl() const;       // http://127.0.0.1:<port>/authorize
    QString tokenUrl() const;           // .../token
    QString introspectionUrl() const;   // .../introspect
    std::string clientId() const { return m_clientId; }

    // Next authorization request: redirect with error=access_denied instead of a code.
    void denyNextAuthorization();
    // Access tokens issued from now on live this long (expires_in).
    void setAccessTokenLifetime(int secs);
    // Every token issued so far stops working; refreshes are refused with invalid_grant.
    void revokeAll();
    // Only the access tokens stop working (as if they had expired); refresh still works.
    void expireAccessTokens();
    // The next authorization signs in this user instead (another account at the provider);
    // its tokens introspect as that user.
    void authorizeNextAs(std::string user);
    // Grants carry an OpenID Connect ID token naming "<user>@example.com".
    void setIdTokens(bool on);
    // Token requests get no answer; `arrived` runs (on the server's thread) as each comes in.
    void stallTokenRequests(std::function<void()> arrived);

    // Why requests were refused, in order ("code_verifier does not match", ...).
    std::vector<std::string> refusals() const;
    int tokensIssued() const;
    int refreshesGranted() const;
    int introspections() const;
    std::vector<HttpRequest> requests() const { return m_server.requests(); }

private:
    HttpReply handle(const HttpRequest& request);
    HttpReply authorize(const HttpRequest& request);
    HttpReply token(const HttpRequest& request);
    HttpReply introspect(const HttpRequest& request);
    HttpReply refuse(const std::string& why, int status, const std::string& error);

    std::string issueAccessToken(const std::string& user);
    std::string idToken(const std::string& user) const;

    struct Grant {
        std::string challenge, redirectUri, user;
    };
    std::string m_user, m_clientId, m_nextUser;
    mutable std::mutex m_mutex;
    std::map<std::string, Grant> m_codes;
    std::map<std::string, std::string> m_accessTokens, m_refreshTokens;   // token -> its user
    std::function<void()> m_stalled;
    bool m_idTokens = false;
    std::vector<std::string> m_refusals;
    int m_lifetime = 3600;
    int m_counter = 0, m_issued = 0, m_refreshes = 0, m_introspections = 0;
    bool m_denyNext = false;
    HttpTestServer m_server;   // last: stops before the state it reads goes away
};

// Stands in for the user's browser: opens the address on a thread of its own, follows the
// authorization server's redirect to the loopback receiver, and keeps the final page.
class TestBrowser {
public:
    ~TestBrowser();   // waits for the visit to end
    std::function<bool(const QString&)> opener();
    // Another local user who read the sign-in address instead: gets a code for `user`'s
    // account bound to the same challenge and redirect, and brings it to the receiver after
    // a stray request of their own.
    std::function<bool(const QString&)> injector(AuthorizationServerStub& stub, std::string user);
    std::vector<std::string> visited() const;   // addresses opened, in order
    long lastStatus() const;                    // HTTP status of the last page reached

private:
    mutable std::mutex m_mutex;
    std::vector<std::thread> m_visits;
    std::vector<std::string> m_visited;
    long m_lastStatus = 0;
};

// application/x-www-form-urlencoded pairs (also a URL's query), decoded.
std::map<std::string, std::string> parseForm(const std::string& text);

}   // namespace testsupport
