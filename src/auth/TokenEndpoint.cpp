/*
 * Trades an authorization code or a refresh token for tokens at the provider's token endpoint.
 * exchangeCode and refreshAccessToken build the form, and post() checks the address, runs one curl
 * transfer while the caller's pump keeps running, and hands the status and body to readTokenReply.
 * That parser does no networking and gets the time as an argument. A refusal in the server's own
 * words comes back in the reply for the caller to act on, while other failures and a cancel are
 * thrown.
 */
#include "auth/TokenEndpoint.h"

#include "platform/Error.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include <curl/curl.h>

#include <functional>
#include <memory>

namespace auth {
namespace {

using platform::Error;
using platform::ErrorKind;

constexpr long kConnectTimeoutMs = 15000;
// Covers the whole transfer, so the connect limit above runs within it.
constexpr long kTransferTimeoutMs = 60000;
constexpr int kWaitSliceMs = 250;
constexpr qsizetype kMaxReplyBytes = 1 << 20;   // a token reply is a few kilobytes

// Everything raised through here has the kind Connect, a cancel included; only the text tells them
// apart. [[noreturn]] lets readTokenReply end in this call without a return value.
[[noreturn]] void fail(const QString& text) {
    throw Error(ErrorKind::Connect, text);
}

QByteArray formBody(std::initializer_list<std::pair<const char*, QString>> fields) {
    QByteArray body;
    for (const auto& [name, value] : fields) {
        if (value.isEmpty())
            continue;   // optional fields (client_secret) are left out when unset
        // Looks at the body rather than the position, so a skipped first field leaves no leading
        // "&".
        if (!body.isEmpty())
            body += '&';
        body += QByteArray(name) + '=' + QUrl::toPercentEncoding(value);
    }
    return body;
}

struct Received {
    QByteArray body;
    bool tooLarge = false;
};

// curl calls this for each piece of the body. Returning less than it was given makes curl abort
// the transfer, and the flag tells post() why. With 1,048,000 bytes held, a piece of 1,000 would
// pass the limit of 1,048,576 and is refused whole.
size_t collect(char* data, size_t size, size_t count, void* user) {
    auto* received = static_cast<Received*>(user);
    if (received->body.size() + qsizetype(size * count) > kMaxReplyBytes) {
        received->tooLarge = true;
        return 0;
    }
    received->body.append(data, qsizetype(size * count));
    return size * count;
}

void initCurlOnce() {
    // A static local is initialized once, even with several threads arriving together, so the
    // process-wide setup is not repeated for later requests.
    static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
    (void)done;
}

// One POST, driven through the multi interface so the window keeps answering meanwhile and
// a stop (a signal, Cancel, the window closing) ends the wait within a slice.
TokenReply post(const QString& address, const QByteArray& body, const TokenWait& wait) {
    // Comes before any connection, because the body carries the code or refresh token and perhaps
    // the client secret.
    if (!tokenAddressAllowed(address))
        fail(QStringLiteral("The token address must use https: %1").arg(address));
    initCurlOnce();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
    std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), curl_multi_cleanup);
    if (!easy || !multi)
        fail(QStringLiteral("Cannot create the HTTP client."));
    const QByteArray url = address.toUtf8();
    Received received;
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
        curl_slist_append(curl_slist_append(nullptr, "Accept: application/json"),
                          "Content-Type: application/x-www-form-urlencoded"),
        curl_slist_free_all);
    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_URL, url.constData());
    // Plain http stays in the list for the local servers that tokenAddressAllowed lets through.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);   // a token reply never redirects
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, kTransferTimeoutMs);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    // curl keeps this pointer without copying the data, so the body must outlive the transfer; the
    // callers' temporary lasts until post() returns.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.constData());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, long(body.size()));
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &received);
    curl_multi_add_handle(multi.get(), e);
    // Taken out again however the wait ends (a pump may throw), before either is freed.
    const std::unique_ptr<CURLM, std::function<void(CURLM*)>> added(multi.get(),
                                                                    [e](CURLM* m) { curl_multi_remove_handle(m, e); });

    int running = 1;
    while (running) {
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK)
            break;
        if (!running)
            break;
        // Returns early when the socket has something to do, else after one slice.
        curl_multi_poll(multi.get(), nullptr, 0, kWaitSliceMs, nullptr);
        // The pump runs first, so a cancel it brings about is seen by the check right after it, in
        // the same turn.
        if (wait.pump)
            wait.pump();
        if (wait.cancelled && wait.cancelled())
            fail(QStringLiteral("The sign-in was cancelled."));
    }
    CURLcode result = CURLE_OK;
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &left))
        if (message->msg == CURLMSG_DONE)
            result = message->data.result;
    // Stays 0 when no response came, which readTokenReply rejects like any other unexpected
    // status.
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    // Tested before the curl result: the aborted write is a curl error as well, and would be
    // reported as an unreachable endpoint.
    if (received.tooLarge)
        fail(QStringLiteral("The token endpoint sent an oversized reply."));
    if (result != CURLE_OK)
        fail(QStringLiteral("Cannot reach the token endpoint: %1").arg(QString::fromUtf8(curl_easy_strerror(result))));
    return readTokenReply(status, received.body, QDateTime::currentDateTimeUtc());
}

}   // namespace

bool TokenSet::accessTokenExpired(const QDateTime& now, int marginSecs) const {
    if (accessToken.isEmpty())
        return true;
    // With an end at 12:00:00 and a margin of 60, the token counts as expired from 11:59:00.
    // Without a known end it counts as still valid.
    return expiresAt.isValid() && now.addSecs(marginSecs) >= expiresAt;
}

bool tokenAddressAllowed(const QString& address) {
    const QUrl url(address, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https"))
        return true;
    // host() gives an IPv6 address without its brackets, hence "::1". The whole host is compared,
    // so localhost.example.com does not pass.
    const QString host = url.host().toLower();
    return scheme == QLatin1String("http") &&
           (host == QLatin1String("127.0.0.1") || host == QLatin1String("::1") || host == QLatin1String("localhost"));
}

TokenReply readTokenReply(long httpStatus, const QByteArray& body, const QDateTime& now) {
    // A body that is not a JSON object gives an empty object here, so each field reads as missing
    // and the checks below deal with it.
    const QJsonObject json = QJsonDocument::fromJson(body).object();
    TokenReply reply;
    if (httpStatus == 200) {
        reply.tokens.accessToken = json.value(QLatin1String("access_token")).toString();
        if (reply.tokens.accessToken.isEmpty())
            fail(QStringLiteral("The token endpoint sent no access token."));
        reply.tokens.refreshToken = json.value(QLatin1String("refresh_token")).toString();
        // expires_in is a number by RFC 6749 5.1; some servers send it as a string.
        const QJsonValue lifetime = json.value(QLatin1String("expires_in"));
        // Both 3600 and "3600" give 3600. A missing field or a word gives 0, which leaves
        // expiresAt invalid.
        const qint64 secs = lifetime.isString() ? lifetime.toString().toLongLong() : qint64(lifetime.toDouble());
        if (secs > 0)
            reply.tokens.expiresAt = now.addSecs(secs);
        // An ID token that is present but unreadable, a JSON null included, fails the whole grant.
        // So hasIdToken with an empty email means a readable token that names no address.
        if (const QJsonValue idToken = json.value(QLatin1String("id_token")); !idToken.isUndefined()) {
            const std::optional<QString> email = idTokenEmail(idToken.toString().toLatin1());
            if (!email)
                fail(QStringLiteral("The token endpoint sent an ID token that cannot be read."));
            reply.tokens.idTokenEmail = *email;
            reply.tokens.hasIdToken = true;
        }
        reply.granted = true;
        return reply;
    }
    const QString error = json.value(QLatin1String("error")).toString();
    if ((httpStatus == 400 || httpStatus == 401) && !error.isEmpty()) {
        reply.refusal = error;
        // "invalid_grant" with the description "Token expired" becomes "invalid_grant: Token
        // expired".
        if (const QString description = json.value(QLatin1String("error_description")).toString();
            !description.isEmpty())
            reply.refusal += QStringLiteral(": ") + description;
        return reply;
    }
    fail(QStringLiteral("The token endpoint answered with HTTP status %1.").arg(httpStatus));
}

std::optional<QString> idTokenEmail(const QByteArray& idToken) {
    // OpenID Connect Core 3.1.3.7 lets a client that took the ID token straight from the
    // token endpoint over TLS trust it without checking its signature: no JWS check here.
    const QList<QByteArray> parts = idToken.split('.');
    if (parts.size() != 3 || parts[1].isEmpty())
        return std::nullopt;
    // Without the abort option the decoder would skip foreign characters and return altered bytes.
    const auto decoded = QByteArray::fromBase64Encoding(
        parts[1], QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    QJsonParseError error{};
    const QJsonDocument payload = QJsonDocument::fromJson(*decoded, &error);
    if (error.error != QJsonParseError::NoError || !payload.isObject())
        return std::nullopt;
    // A missing or non-string claim gives an empty string, which callers must keep apart from
    // nullopt.
    return payload.object().value(QLatin1String("email")).toString();
}

TokenReply exchangeCode(const OAuthProvider& provider, const QString& code, const QString& redirectUri,
                        const QByteArray& codeVerifier, const TokenWait& wait) {
    // The redirect URI must equal the one in the authorization request, and the verifier must be
    // the one its challenge was made from, or the server refuses the code.
    return post(provider.tokenUrl,
                formBody({{"grant_type", QStringLiteral("authorization_code")},
                          {"code", code},
                          {"redirect_uri", redirectUri},
                          {"client_id", provider.clientId},
                          {"client_secret", provider.clientSecret},
                          {"code_verifier", QString::fromLatin1(codeVerifier)}}),
                wait);
}

TokenReply refreshAccessToken(const OAuthProvider& provider, const QString& refreshToken, const TokenWait& wait) {
    TokenReply reply = post(provider.tokenUrl,
                            formBody({{"grant_type", QStringLiteral("refresh_token")},
                                      {"refresh_token", refreshToken},
                                      {"client_id", provider.clientId},
                                      {"client_secret", provider.clientSecret}}),
                            wait);
    // Lets a caller keep the token set of a granted reply as it is, without losing the means for
    // the next renewal.
    if (reply.granted && reply.tokens.refreshToken.isEmpty())
        reply.tokens.refreshToken = refreshToken;
    return reply;
}

}   // namespace auth
