/*
 * Posts form fields to the maker's site with libcurl and returns the reply as text. postSecure and
 * postWithFallback build the address and call PostToMakerSite, which encodes the fields, runs one
 * blocking transfer and decodes the body. During the transfer, curl calls collectBody and
 * watchProgress, which share a Transfer record with PostToMakerSite; it reads the record
 * afterwards to tell why an attempt ended. Failures travel as platform::Error up to the two outer
 * functions, which turn them into an undelivered MakerReply.
 */
#include "services/MakerRequest.h"

#include <curl/curl.h>

#include <QList>
#include <QStringDecoder>
#include <chrono>
#include <memory>

#include "platform/Error.h"

namespace services {
namespace {

using Clock = std::chrono::steady_clock;

void initCurlOnce() {
    // The initialiser of a local static runs once even when several threads arrive together, and
    // it must have run before the first curl_easy_init.
    static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
    (void)done;
}

// x-www-form-urlencoded keeps these bytes as they are; everything else but the blank is %XX.
bool keptAsIs(unsigned char b) {
    return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '*' || b == '-' ||
           b == '.' || b == '_';
}

// Works on UTF-8 bytes, not characters, so one letter can give several escapes: U+00E9 is the
// bytes C3 A9 and becomes "%C3%A9".
void appendEncoded(QByteArray& out, const QString& text) {
    static const char kHex[] = "0123456789ABCDEF";
    for (const char ch : text.toUtf8()) {
        // The unsigned cast keeps the shift and the table index below within 0 to 15 for bytes of
        // 0x80 and above, where char may be negative.
        const auto b = static_cast<unsigned char>(ch);
        if (keptAsIs(b)) {
            out.append(ch);
        } else if (b == ' ') {
            out.append('+');
        } else {
            out.append('%');
            out.append(kHex[b >> 4]);
            out.append(kHex[b & 0x0F]);
        }
    }
}

struct Transfer {
    QByteArray body;
    bool tooLarge = false;
    int timeoutMs = 0;
    Clock::time_point lastActivity = Clock::now();
    // Real byte counts start at 0, so -1 makes the first progress call count as movement and start
    // the idle clock there.
    curl_off_t lastDown = -1;
    curl_off_t lastUp = -1;
    bool timedOut = false;
};

size_t collectBody(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    // Tested before appending, so the body never grows past the limit; a reply of exactly 65536
    // bytes is still accepted.
    if (transfer->body.size() + qsizetype(size * count) > kMaxReplyBytes) {
        transfer->tooLarge = true;
        // A count smaller than the one offered makes curl stop with a write error, and tooLarge
        // keeps the real reason for the message.
        return 0;   // ends the transfer
    }
    transfer->body.append(data, static_cast<qsizetype>(size * count));
    return size * count;
}

// The response time-out: the attempt ends when nothing moved in either direction for
// timeoutMs (connecting has its own time-out).
int watchProgress(void* user, curl_off_t, curl_off_t downNow, curl_off_t, curl_off_t upNow) {
    auto* transfer = static_cast<Transfer*>(user);
    const Clock::time_point now = Clock::now();
    if (downNow != transfer->lastDown || upNow != transfer->lastUp) {
        transfer->lastDown = downNow;
        transfer->lastUp = upNow;
        transfer->lastActivity = now;
        return 0;
    }
    // The idle time runs from the last change of either counter: with 3000 ms, a byte arriving
    // after 2900 ms starts a new 3000 ms wait.
    if (now - transfer->lastActivity >= std::chrono::milliseconds(transfer->timeoutMs)) {
        transfer->timedOut = true;
        // A nonzero return makes curl abort with a general callback code, so timedOut is what
        // identifies the time-out later.
        return 1;
    }
    return 0;
}

struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

[[noreturn]] void fail(const QString& text) {
    throw platform::Error(platform::ErrorKind::General, text);
}

}   // namespace

QByteArray encodeFormBody(const FormFields& fields) {
    QByteArray out;
    for (const FormField& field : fields) {
        // An empty output marks the first field, since even a field with an empty name and value
        // leaves "=" behind.
        if (!out.isEmpty())
            out.append('&');
        appendEncoded(out, field.name);
        out.append('=');
        appendEncoded(out, field.value);
    }
    return out;
}

QString makerSiteAddress(const QString& scheme, const QString& host, const QString& path) {
    return scheme + QStringLiteral("://") + host + path;
}

// Splits the header at semicolons: from text/html; charset="utf-8" the second part gives "utf-8"
// once its quotes are removed. The parameter name matches in either case, and a later charset
// replaces an earlier one.
QString decodeReplyBody(const QByteArray& body, const QByteArray& contentType) {
    QByteArray charset;
    for (const QByteArray& part : contentType.split(';')) {
        const QByteArray param = part.trimmed();
        if (param.toLower().startsWith("charset=")) {
            charset = param.mid(8).trimmed();
            if (charset.size() >= 2 && charset.front() == '"' && charset.back() == '"')
                charset = charset.mid(1, charset.size() - 2);
        }
    }
    if (!charset.isEmpty()) {
        QStringDecoder decoder(charset.constData());
        // A name Qt has no decoder for falls through to UTF-8 rather than failing the reply.
        if (decoder.isValid())
            return decoder.decode(body);
    }
    return QString::fromUtf8(body);
}

QString PostToMakerSite(const QString& address, const FormFields& fields, int timeoutMs) {
    const bool secure = address.startsWith(QLatin1String("https://"), Qt::CaseInsensitive);
    return PostToMakerSite(address, fields, timeoutMs, secure ? AttemptRules::Secure : AttemptRules::Plain);
}

QString PostToMakerSite(const QString& address, const FormFields& fields, int timeoutMs, AttemptRules rules,
                        const QString& caFile) {
    initCurlOnce();
    // A client of its own for each attempt, released afterwards.
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl)
        fail(QStringLiteral("Cannot create the HTTP client."));

    const bool secure = rules == AttemptRules::Secure;
    // Only the headers the request needs: curl's default "Accept" and "Expect" are removed,
    // and no user agent is set.
    curl_slist* raw = nullptr;
    if (secure) {
        raw = curl_slist_append(raw, "Connection: close");
        raw = curl_slist_append(raw, "Content-Type: application/x-www-form-urlencoded; charset=utf-8");
    } else {
        raw = curl_slist_append(raw, "Content-Type: application/x-www-form-urlencoded");
    }
    // A header name with nothing after the colon tells curl to leave out the header it would add
    // by itself.
    raw = curl_slist_append(raw, "Accept:");
    raw = curl_slist_append(raw, "Expect:");
    // curl keeps a pointer to this list instead of a copy, so the list has to live until the
    // transfer is over.
    std::unique_ptr<curl_slist, SlistDeleter> headers(raw);
    if (!headers)
        fail(QStringLiteral("Cannot create the HTTP request."));

    const QByteArray url = address.toUtf8();
    const QByteArray caPath = caFile.toLocal8Bit();
    const QByteArray body = encodeFormBody(fields);
    Transfer transfer;
    transfer.timeoutMs = timeoutMs;
    // Starts zeroed so that an empty first character later means curl wrote no detail. Like
    // transfer, it must outlive curl_easy_perform, which writes to it.
    char errorText[CURL_ERROR_SIZE] = {};

    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.constData());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_PROXY, "");      // no proxy from the environment
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);   // safe on the worker thread
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    // The size has to be set before COPYPOSTFIELDS, because curl copies the body during that call
    // and would otherwise measure it as a C string.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, body.constData());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeoutMs));
    // Connecting, then the response, each within timeoutMs: the attempt as a whole is
    // bounded even when bytes keep trickling in.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 2L * timeoutMs);
    // Refuses a reply whose declared length is too large before its body is read; collectBody
    // catches one that declares no length.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxReplyBytes));
    if (!caPath.isEmpty())
        curl_easy_setopt(c, CURLOPT_CAINFO, caPath.constData());
    // Progress calls are off by default, and watchProgress would not run without this.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, watchProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);

    const CURLcode code = curl_easy_perform(c);
    if (code != CURLE_OK) {
        // The flags set by the callbacks are asked before curl's general text, because the codes
        // for a callback abort and a write error do not say what went wrong. With timeoutMs 3000,
        // silence is reported as 3000 ms and curl's own time-out as 6000 ms.
        if (transfer.timedOut)
            fail(QStringLiteral("Timeout: no response within %1 ms.").arg(timeoutMs));
        if (code == CURLE_OPERATION_TIMEDOUT)
            fail(QStringLiteral("Timeout: the attempt took longer than %1 ms.").arg(2 * timeoutMs));
        if (transfer.tooLarge || code == CURLE_FILESIZE_EXCEEDED)
            fail(QStringLiteral("The reply is longer than %1 bytes.").arg(kMaxReplyBytes));
        fail(QString::fromUtf8(errorText[0] ? errorText : curl_easy_strerror(code)));
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // A 404 under the plain rules throws here, while under the secure rules its body is returned
    // like any other reply.
    if (!secure && status >= 400)
        fail(QStringLiteral("HTTP error %1").arg(status));
    // The pointer belongs to the curl handle and stays null when the reply has no Content-Type; it
    // is copied before the handle is released.
    const char* contentType = nullptr;
    curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &contentType);
    return decodeReplyBody(transfer.body, QByteArray(contentType ? contentType : ""));
}

MakerReply postWithFallback(const QString& host, const QString& path, const FormFields& fields, int timeoutMs,
                            const QString& caFile) {
    MakerReply reply = postSecure(host, path, fields, timeoutMs, caFile);
    // Delivered over HTTPS includes error statuses, so a 500 page is returned here and causes no
    // plain attempt.
    if (reply.delivered)
        return reply;
    // Set before the attempt, so it stays true when the plain request fails as well. The secure
    // flag remains false on this path.
    reply.fellBack = true;
    try {
        reply.text = PostToMakerSite(makerSiteAddress(QStringLiteral("http"), host, path), fields, timeoutMs);
        reply.delivered = true;
    } catch (const platform::Error&) {
        reply.text.clear();
    }
    return reply;
}

MakerReply postSecure(const QString& host, const QString& path, const FormFields& fields, int timeoutMs,
                      const QString& caFile) {
    MakerReply reply;
    try {
        reply.text = PostToMakerSite(makerSiteAddress(QStringLiteral("https"), host, path), fields, timeoutMs,
                                     AttemptRules::Secure, caFile);
        reply.delivered = true;
        reply.secure = true;
    } catch (const platform::Error&) {
        reply.text.clear();
    }
    return reply;
}

}   // namespace services
