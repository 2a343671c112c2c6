/*
 * Runs HTTPS GETs side by side through one libcurl multi handle on the calling thread. A request
 * becomes a Transfer, held in a map under its easy handle until curl reports it finished. The
 * owner must keep calling poll, since that is what moves the network on and collects finished
 * transfers. The handler for a finished transfer turns curl's code and the HTTP status into a
 * FetchResult, or starts a new transfer for an allowed redirect and passes the callback on to it.
 */
#include "discovery/HttpsFetch.h"

#include "discovery/AutoconfigFile.h"

#include <curl/curl.h>

#include <QUrl>

namespace discovery {
namespace {

// Each hop passes on one less, so a chain may go 3, 2, 1, 0 and the fourth redirect is refused.
constexpr int kMaxRedirects = 3;

// The static makes the global set-up run once per process, however many HttpsFetches are made;
// curl wants it done before its other calls.
void initCurlOnce() {
    static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
    (void)done;
}

}   // namespace

struct HttpsFetches::Transfer {
    CURL* curl = nullptr;
    QByteArray url;
    QByteArray body;
    bool tooLarge = false;
    int redirectsLeft = 0;
    Done done;
    // The handle must have left the multi handle by now: finish and ~HttpsFetches both remove it
    // before the Transfer goes.
    ~Transfer() { curl_easy_cleanup(curl); }
};

namespace {

// curl's write callback, called once per chunk. Returning a count other than the one offered makes
// curl end the transfer with CURLE_WRITE_ERROR, which finish reports as a file too large. One byte
// above the cap may be kept, and finish tests the size again for that case.
size_t collectBody(char* data, size_t size, size_t count, void* user) {
    auto* body = static_cast<QByteArray*>(user);
    const qsizetype bytes = qsizetype(size * count);
    if (body->size() + bytes > kMaxFileBytes + 1)
        return 0;   // ends the transfer: a settings file is never this large
    body->append(data, bytes);
    return size * count;
}

}   // namespace

HttpsFetches::HttpsFetches(HttpsSetup setup, int timeoutMs) : m_setup(std::move(setup)), m_timeoutMs(timeoutMs) {
    initCurlOnce();
    m_multi = curl_multi_init();
}

// Order matters: easy handles leave the multi handle first, then clearing the map cleans them up,
// and the multi handle goes last.
HttpsFetches::~HttpsFetches() {
    for (auto& [handle, transfer] : m_transfers)
        curl_multi_remove_handle(m_multi, transfer->curl);
    m_transfers.clear();
    curl_multi_cleanup(m_multi);
}

void HttpsFetches::start(const QString& host, const QString& pathAndQuery, Done done) {
    const QString base = m_setup.baseFor ? m_setup.baseFor(host) : QStringLiteral("https://") + host;
    startUrl((base + pathAndQuery).toUtf8(), kMaxRedirects, std::move(done));
}

void HttpsFetches::startUrl(const QByteArray& url, int redirectsLeft, Done done) {
    auto transfer = std::make_unique<Transfer>();
    transfer->curl = curl_easy_init();
    transfer->url = url;
    transfer->redirectsLeft = redirectsLeft;
    transfer->done = std::move(done);
    CURL* c = transfer->curl;
    // With no client the Transfer never enters the map, so done runs here, before start returns,
    // instead of from poll.
    if (!c || !m_multi) {
        if (transfer->done)
            transfer->done(FetchResult{false, {}, QStringLiteral("cannot create the HTTP client"), false});
        return;
    }
    curl_easy_setopt(c, CURLOPT_URL, transfer->url.constData());
    // HTTPS and nothing else, for the address and any redirect; redirects are followed here,
    // one at a time, so a step to plain HTTP is seen and named.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_PROXY, "");   // no proxy from the environment, as the maker requests
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, long(m_timeoutMs));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(m_timeoutMs));
    // This refuses a file whose announced length is over the cap; collectBody covers answers that
    // announce none.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(kMaxFileBytes));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collectBody);
    // curl keeps this pointer while the transfer runs. It stays valid when the unique_ptr moves
    // into the map, because the Transfer itself does not move.
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer->body);
    const QByteArray caPath = m_setup.caFile.toLocal8Bit();
    if (!caPath.isEmpty())
        curl_easy_setopt(c, CURLOPT_CAINFO, caPath.constData());   // copied by curl
    curl_multi_add_handle(m_multi, c);
    m_transfers.emplace(c, std::move(transfer));
}

void HttpsFetches::poll(int waitMs) {
    // With nothing to wait for, curl still waits waitMs: the caller's slice is kept.
    int running = 0;
    curl_multi_poll(m_multi, nullptr, 0, waitMs, nullptr);
    curl_multi_perform(m_multi, &running);
    int left = 0;
    // The message belongs to curl and is lost once its handle is removed, so finish gets the
    // handle and the code as plain values.
    while (CURLMsg* message = curl_multi_info_read(m_multi, &left)) {
        if (message->msg == CURLMSG_DONE)
            finish(message->easy_handle, message->data.result);
    }
}

void HttpsFetches::finish(void* handle, int code) {
    const auto found = m_transfers.find(handle);
    if (found == m_transfers.end())
        return;
    // Taken out of the map before done runs, so done may start further requests and idle() no
    // longer counts this one.
    std::unique_ptr<Transfer> transfer = std::move(found->second);
    m_transfers.erase(found);
    curl_multi_remove_handle(m_multi, transfer->curl);

    FetchResult result;
    long status = 0;
    curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &status);
    if (code == CURLE_OPERATION_TIMEDOUT) {
        result.timedOut = true;
        result.problem = QStringLiteral("no answer in time");
    } else if (code == CURLE_FILESIZE_EXCEEDED || code == CURLE_WRITE_ERROR ||
               (code == CURLE_OK && transfer->body.size() > kMaxFileBytes)) {
        result.problem = QStringLiteral("the settings file is larger than %1 KB").arg(kMaxFileBytes / 1024);
    } else if (code == CURLE_OK && status >= 300 && status < 400) {
        // curl gives the target as an absolute URL, relative ones resolved. The text lives in the
        // easy handle, so it is copied into next before the Transfer goes.
        const char* location = nullptr;
        curl_easy_getinfo(transfer->curl, CURLINFO_REDIRECT_URL, &location);
        const QUrl next(QString::fromUtf8(location ? location : ""));
        if (!location) {
            // A redirect that names no address: nothing there.
        } else if (next.scheme() == QLatin1String("http")) {
            result.problem = QStringLiteral("a redirect to plain HTTP was refused");
        } else if (next.scheme() != QLatin1String("https")) {
            result.problem = QStringLiteral("a redirect away from HTTPS was refused");
        } else if (transfer->redirectsLeft <= 0) {
            result.problem = QStringLiteral("too many redirects");
        } else {
            // The next hop is a fresh transfer with an empty body and the full time-out again;
            // done moves along with it and therefore does not run here.
            startUrl(next.toEncoded(), transfer->redirectsLeft - 1, std::move(transfer->done));
            return;
        }
    } else if (code == CURLE_PEER_FAILED_VERIFICATION) {
        result.problem = QStringLiteral("a settings server's certificate is not trusted");
    } else if (code == CURLE_OK && status == 200) {
        result.ok = true;
        result.body = std::move(transfer->body);
    }
    // Anything else (no such host, refused, 404) means the file is not there: no reason given.
    if (transfer->done)
        transfer->done(std::move(result));
}

}   // namespace discovery
