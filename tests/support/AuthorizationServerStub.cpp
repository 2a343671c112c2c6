/*
 * Answers OAuth2 authorize, token and introspect requests from in-memory maps, and plays the
 * browser that walks through the redirects. A sign-in runs from authorize(), which stores a Grant
 * under a fresh code, to token(), which swaps that code for an access and a refresh token, to
 * introspect(), which looks the access token up. The switches set by a test and the maps share
 * m_mutex; handle() holds it for the whole request, so the private handlers touch the state
 * without locking. TestBrowser runs its fetches on threads of its own, and its destructor joins
 * them.
 */
#include "AuthorizationServerStub.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QRegularExpression>
#include <QUrl>

#include <curl/curl.h>

namespace testsupport {
namespace {

// Plus signs turn into spaces before the percent decoding, so an encoded plus survives: "a+b%2Bc"
// gives "a b+c". In the other order it would come out as "a b c".
std::string percentDecoded(std::string text) {
    for (char& c : text)
        if (c == '+')
            c = ' ';
    return QByteArray::fromPercentEncoding(QByteArray::fromStdString(text)).toStdString();
}

// Encodes "&", "=" and "#" too, so a state value containing them stays one parameter of the
// redirect.
std::string escaped(const std::string& text) {
    return QUrl::toPercentEncoding(QString::fromStdString(text)).toStdString();
}

// Status 200 gets the reason "OK" and any other number "Bad Request", so a client has to tell 401
// from 404 by the number.
HttpReply json(int status, const std::string& body) {
    HttpReply reply = HttpReply::text(body, "application/json");
    reply.status = status;
    reply.reason = status == 200 ? "OK" : "Bad Request";
    return reply;
}

}   // namespace

// Splits on "&" and "=" before decoding, so an encoded separator stays inside its value.
// "a=1&b&a=2" gives a as "2" and b as "": the last duplicate wins, and a name without "=" maps to
// an empty value. Empty pairs are skipped.
std::map<std::string, std::string> parseForm(const std::string& text) {
    std::map<std::string, std::string> fields;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('&', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string pair = text.substr(start, end - start);
        if (!pair.empty()) {
            const std::size_t eq = pair.find('=');
            fields[percentDecoded(pair.substr(0, eq))] =
                eq == std::string::npos ? "" : percentDecoded(pair.substr(eq + 1));
        }
        // When no "&" is left, end is the text's size, so this moves start past it and ends the
        // loop.
        start = end + 1;
    }
    return fields;
}

AuthorizationServerStub::AuthorizationServerStub(std::string user, std::string clientId)
    : m_user(std::move(user)), m_clientId(std::move(clientId)) {
    // The handler keeps a pointer to this object, so the stub must stay at its address while the
    // server runs.
    m_server.setHandler([this](const HttpRequest& request) { return handle(request); });
}

QString AuthorizationServerStub::authorizeUrl() const {
    return QStringLiteral("http://127.0.0.1:%1/authorize").arg(m_server.port());
}
QString AuthorizationServerStub::tokenUrl() const {
    return QStringLiteral("http://127.0.0.1:%1/token").arg(m_server.port());
}
QString AuthorizationServerStub::introspectionUrl() const {
    return QStringLiteral("http://127.0.0.1:%1/introspect").arg(m_server.port());
}

// The flag is used up by the next request that passes authorize()'s checks; a refused one leaves
// it set.
void AuthorizationServerStub::denyNextAuthorization() {
    const std::lock_guard lock(m_mutex);
    m_denyNext = true;
}
// The number is just reported as expires_in; no clock runs here, and expireAccessTokens() is what
// makes tokens go stale.
void AuthorizationServerStub::setAccessTokenLifetime(int secs) {
    const std::lock_guard lock(m_mutex);
    m_lifetime = secs;
}
// Codes not yet exchanged stay in m_codes, so a sign-in under way can still get fresh tokens
// afterwards.
void AuthorizationServerStub::revokeAll() {
    const std::lock_guard lock(m_mutex);
    m_accessTokens.clear();
    m_refreshTokens.clear();
}
void AuthorizationServerStub::expireAccessTokens() {
    const std::lock_guard lock(m_mutex);
    m_accessTokens.clear();
}
void AuthorizationServerStub::authorizeNextAs(std::string user) {
    const std::lock_guard lock(m_mutex);
    m_nextUser = std::move(user);
}
void AuthorizationServerStub::setIdTokens(bool on) {
    const std::lock_guard lock(m_mutex);
    m_idTokens = on;
}
// Stays in force for later token requests until it is called again with an empty function.
void AuthorizationServerStub::stallTokenRequests(std::function<void()> arrived) {
    const std::lock_guard lock(m_mutex);
    m_stalled = std::move(arrived);
}
// Returns a copy made under the lock, so a test can read it while the server goes on adding
// refusals.
std::vector<std::string> AuthorizationServerStub::refusals() const {
    const std::lock_guard lock(m_mutex);
    return m_refusals;
}
int AuthorizationServerStub::tokensIssued() const {
    const std::lock_guard lock(m_mutex);
    return m_issued;
}
int AuthorizationServerStub::refreshesGranted() const {
    const std::lock_guard lock(m_mutex);
    return m_refreshes;
}
int AuthorizationServerStub::introspections() const {
    const std::lock_guard lock(m_mutex);
    return m_introspections;
}

// The lock is not recursive: code running below this point must not call the public methods that
// take it.
HttpReply AuthorizationServerStub::handle(const HttpRequest& request) {
    const std::lock_guard lock(m_mutex);
    // With no "?" find gives npos and substr keeps the whole target.
    const std::string path = request.target.substr(0, request.target.find('?'));
    if (request.method == "GET" && path == "/authorize")
        return authorize(request);
    if (request.method == "POST" && path == "/token") {
        if (m_stalled) {
            // Runs with m_mutex held, so the callback must not call back into the stub's locking
            // methods; it would wait for itself. Signalling the test thread is fine.
            m_stalled();
            HttpReply stall;
            stall.mode = HttpReply::Mode::Stall;
            return stall;
        }
        return token(request);
    }
    if (request.method == "POST" && path == "/introspect")
        return introspect(request);
    return refuse("unknown request " + request.method + " " + path, 404, "not_found");
}

// Records the reason for refusals() and sends the same text to the client. The text goes into the
// JSON unescaped, so callers pass words without quotes or backslashes.
HttpReply AuthorizationServerStub::refuse(const std::string& why, int status, const std::string& error) {
    m_refusals.push_back(why);
    return json(status, "{\"error\":\"" + error + "\",\"error_description\":\"" + why + "\"}");
}

// Checks the whole request before any switch or counter changes. A bad request gets a direct 400
// instead of a redirect, which also means that an unchecked redirect_uri is not followed.
HttpReply AuthorizationServerStub::authorize(const HttpRequest& request) {
    const std::size_t question = request.target.find('?');
    // Not const, because operator[] adds a missing name with an empty value; the checks below rely
    // on that to treat absent and empty alike.
    auto query = parseForm(question == std::string::npos ? "" : request.target.substr(question + 1));
    // RFC 8252 7.3: the loopback redirect names the IP literal and a port, nothing else.
    static const QRegularExpression loopback(QStringLiteral("^http://127\\.0\\.0\\.1:[0-9]{1,5}/$"));
    if (query["response_type"] != "code")
        return refuse("response_type is not code", 400, "invalid_request");
    if (query["client_id"] != m_clientId)
        return refuse("unknown client_id", 400, "invalid_client");
    if (!loopback.match(QString::fromStdString(query["redirect_uri"])).hasMatch())
        return refuse("redirect_uri is not a loopback address: " + query["redirect_uri"], 400, "invalid_request");
    // A SHA-256 digest is 32 bytes; as unpadded base64url that is 43 characters (30 bytes give 40,
    // the last 2 give 3).
    if (query["code_challenge_method"] != "S256" || query["code_challenge"].size() != 43)
        return refuse("no S256 code challenge", 400, "invalid_request");
    if (query["state"].empty())
        return refuse("no state", 400, "invalid_request");
    if (query["scope"].empty())
        return refuse("no scope", 400, "invalid_scope");

    HttpReply reply;
    reply.status = 302;
    reply.reason = "Found";
    reply.contentType.clear();
    // The pattern above allows no query in redirect_uri, so a plain "?" can start one.
    const std::string back = query["redirect_uri"] + "?";
    if (m_denyNext) {
        // Returns before m_nextUser is read, so a user set by authorizeNextAs() waits for the next
        // granted request.
        m_denyNext = false;
        reply.headers.emplace_back("Location", back + "error=access_denied&error_description=" +
                                                   escaped("The user declined.") + "&state=" + escaped(query["state"]));
        return reply;
    }
    const std::string code = "code-" + std::to_string(++m_counter);
    // Keeps what token() must compare later: the challenge, the exact redirect_uri and the user
    // the tokens will belong to.
    m_codes[code] = Grant{query["code_challenge"], query["redirect_uri"], m_nextUser.empty() ? m_user : m_nextUser};
    m_nextUser.clear();
    reply.headers.emplace_back("Location", back + "code=" + code + "&state=" + escaped(query["state"]));
    return reply;
}

// One counter numbers codes, refresh and access tokens, so a first sign-in yields code-1,
// refresh-2 and access-3. Older access tokens of the same user stay valid.
std::string AuthorizationServerStub::issueAccessToken(const std::string& user) {
    std::string access = "access-" + std::to_string(++m_counter);
    m_accessTokens[access] = user;
    ++m_issued;
    return access;
}

// Builds the three dot-separated parts of a JWT. The last part is a constant and not computed from
// the others, so a client that verifies signatures would reject the token.
std::string AuthorizationServerStub::idToken(const std::string& user) const {
    const auto part = [](const std::string& json) {
        return QByteArray::fromStdString(json)
            .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
            .toStdString();
    };
    return part("{\"alg\":\"RS256\",\"typ\":\"JWT\"}") + "." +
           part("{\"iss\":\"stub\",\"sub\":\"" + user + "\",\"aud\":\"" + m_clientId + "\",\"email\":\"" + user +
                "@example.com\"}") +
           ".c2lnbmF0dXJl";
}

HttpReply AuthorizationServerStub::token(const HttpRequest& request) {
    auto form = parseForm(request.body);
    if (form["client_id"] != m_clientId)
        return refuse("unknown client_id", 401, "invalid_client");
    if (form["grant_type"] == "authorization_code") {
        const auto grant = m_codes.find(form["code"]);
        if (grant == m_codes.end())
            return refuse("unknown or used code", 400, "invalid_grant");
        // A copy, since the erase below invalidates the iterator. Erasing before the checks means
        // a wrong redirect_uri or verifier uses the code up too.
        const Grant issued = grant->second;
        m_codes.erase(grant);   // a code is good for one exchange (RFC 6749 4.1.2)
        if (form["redirect_uri"] != issued.redirectUri)
            return refuse("redirect_uri differs from the authorization request", 400, "invalid_grant");
        const QByteArray challenge =
            QCryptographicHash::hash(QByteArray::fromStdString(form["code_verifier"]), QCryptographicHash::Sha256)
                .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
        // Repeats the client's S256 step, SHA-256 and then unpadded base64url, and compares the
        // result with the stored challenge. The length check applies the minimum of 43 characters
        // that PKCE sets for a verifier.
        if (form["code_verifier"].size() < 43 || challenge.toStdString() != issued.challenge)
            return refuse("code_verifier does not match", 400, "invalid_grant");
        const std::string refresh = "refresh-" + std::to_string(++m_counter);
        m_refreshTokens[refresh] = issued.user;
        return json(200, "{\"access_token\":\"" + issueAccessToken(issued.user) +
                             "\",\"token_type\":\"Bearer\",\"expires_in\":" + std::to_string(m_lifetime) +
                             ",\"refresh_token\":\"" + refresh + "\"" +
                             (m_idTokens ? ",\"id_token\":\"" + idToken(issued.user) + "\"" : std::string()) + "}");
    }
    if (form["grant_type"] == "refresh_token") {
        const auto refresh = m_refreshTokens.find(form["refresh_token"]);
        if (refresh == m_refreshTokens.end())
            return refuse("refresh token revoked", 400, "invalid_grant");
        ++m_refreshes;
        // Sends no new refresh token: the client keeps the one it has, which goes on working until
        // revokeAll().
        return json(200, "{\"access_token\":\"" + issueAccessToken(refresh->second) +
                             "\",\"token_type\":\"Bearer\",\"expires_in\":" + std::to_string(m_lifetime) + "}");
    }
    return refuse("unsupported grant_type", 400, "unsupported_grant_type");
}

// An unknown token is a normal answer with status 200 and active false, so it counts as an
// introspection but not as a refusal.
HttpReply AuthorizationServerStub::introspect(const HttpRequest& request) {
    ++m_introspections;
    auto form = parseForm(request.body);
    const auto token = m_accessTokens.find(form["token"]);
    if (token == m_accessTokens.end())
        return json(200, "{\"active\":false}");
    return json(200, "{\"active\":true,\"email\":\"" + token->second + "\",\"username\":\"" + token->second + "\"}");
}

// Destroying a joinable std::thread ends the program, and the visits of opener() still use this
// object, so both need the join.
TestBrowser::~TestBrowser() {
    for (std::thread& visit : m_visits)
        visit.join();
}

// The returned function starts the visit and reports success at once; the outcome shows later in
// lastStatus(). It holds a pointer to this browser and must not be called after the browser is
// gone.
std::function<bool(const QString&)> TestBrowser::opener() {
    return [this](const QString& address) {
        const std::string url = address.toStdString();
        const std::lock_guard lock(m_mutex);
        m_visited.push_back(url);
        m_visits.emplace_back([this, url] {
            CURL* curl = curl_easy_init();
            curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
            curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
            // Keeps libcurl from using signals for timeouts, which does not mix with threads.
            curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
            curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 30000L);
            // Claims the whole body as consumed; without a callback libcurl would write it to
            // stdout. The plus sign turns the lambda into a plain function pointer, which the
            // variadic call needs.
            curl_easy_setopt(
                curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) { return size * count; });
            long status = 0;
            if (curl_easy_perform(curl) == CURLE_OK)
                curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
            curl_easy_cleanup(curl);
            // Taken after the transfer, so visited() and further openings do not wait for a slow
            // page. A failed transfer stores 0.
            const std::lock_guard lock(m_mutex);
            m_lastStatus = status;
        });
        return true;
    };
}

namespace {

// Fetches the address; without following, returns where it redirects to.
std::string visit(const std::string& url, bool follow) {
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 30000L);
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) { return size * count; });
    std::string location;
    if (curl_easy_perform(curl) == CURLE_OK) {
        char* target = nullptr;
        // The string belongs to the curl handle, so it is copied before the cleanup. It is null
        // when the reply was no redirect, and the result then stays empty.
        if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target)
            location = target;
    }
    curl_easy_cleanup(curl);
    return location;
}

}   // namespace

// The stub is held by reference and must outlive the visits. These visits leave m_lastStatus
// alone.
std::function<bool(const QString&)> TestBrowser::injector(AuthorizationServerStub& stub, std::string user) {
    return [this, &stub, user](const QString& address) {
        const std::string url = address.toStdString();
        const std::lock_guard lock(m_mutex);
        m_visited.push_back(url);
        m_visits.emplace_back([&stub, user, url] {
            // Must come before the fetch, since authorize() picks the user while it answers that
            // request.
            stub.authorizeNextAs(user);
            const std::string back = visit(url, false);
            visit(back.substr(0, back.find('?')) + "favicon.ico", true);
            visit(back, true);
        });
        return true;
    };
}

std::vector<std::string> TestBrowser::visited() const {
    const std::lock_guard lock(m_mutex);
    return m_visited;
}

long TestBrowser::lastStatus() const {
    const std::lock_guard lock(m_mutex);
    return m_lastStatus;
}

}   // namespace testsupport
