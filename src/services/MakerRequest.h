#pragma once
// Requests to the maker's web site: a form-encoded POST of ordered fields, tried over
// HTTPS first and, for the update check, once more over plain HTTP on any failure.
// Used by the update check and the feedback form; window-free and usable on any thread.

#include <QByteArray>
#include <QString>
#include <vector>

namespace services {

struct FormField {
    QString name;
    QString value;
};
using FormFields = std::vector<FormField>;

// name=value pairs in order, joined by "&"; each percent-encoded from its UTF-8 bytes
// with a blank as "+" (application/x-www-form-urlencoded).
QByteArray encodeFormBody(const FormFields& fields);

// scheme + "://" + host + path; the host may carry ":port".
QString makerSiteAddress(const QString& scheme, const QString& host, const QString& path);

// How an attempt is made. Secure: "Connection: close", charset in the Content-Type, the
// reply taken whatever its status. Plain: bare Content-Type, 4xx and 5xx fail.
enum class AttemptRules { Secure, Plain };

// A reply longer than this fails the attempt: the site answers a few short lines.
constexpr long kMaxReplyBytes = 64 * 1024;

// One attempt; the rules follow the address's scheme ("https" is Secure). Connect and
// response time-outs are both timeoutMs, and the whole attempt ends after twice that, so
// a server that trickles its reply cannot hold the caller longer. Returns the reply
// decoded with its declared charset (UTF-8 when none); throws platform::Error with the
// transport's error. caFile: the certificates to trust instead of the system's (tests).
QString PostToMakerSite(const QString& address, const FormFields& fields, int timeoutMs);
QString PostToMakerSite(const QString& address, const FormFields& fields, int timeoutMs, AttemptRules rules,
                        const QString& caFile = {});

struct MakerReply {
    QString text;             // empty when both attempts failed
    bool delivered = false;   // one of the attempts returned a reply
    bool fellBack = false;    // the HTTPS attempt failed and the plain one was made
    bool secure = false;      // the reply came over HTTPS: only then may it name an address
};

// The HTTPS attempt, then on any failure the plain HTTP attempt with the same fields.
MakerReply postWithFallback(const QString& host, const QString& path, const FormFields& fields, int timeoutMs,
                            const QString& caFile = {});
// The HTTPS attempt alone, for requests that carry what must not travel in the clear.
MakerReply postSecure(const QString& host, const QString& path, const FormFields& fields, int timeoutMs,
                      const QString& caFile = {});

// The reply body as text: the charset parameter of the Content-Type, UTF-8 when there is
// none or it is unknown.
QString decodeReplyBody(const QByteArray& body, const QByteArray& contentType);

}   // namespace services
