#pragma once
// Settings files fetched over HTTPS with libcurl, several side by side on the calling
// thread: HTTPS only (a redirect to anything else is refused), a size cap, a time-out.

#include <QByteArray>
#include <QString>

#include <functional>
#include <map>
#include <memory>

namespace discovery {

// Where requests go. Tests map every host to a local stub; the program uses the defaults.
struct HttpsSetup {
    // The start of the address for a host, without a trailing "/"; empty: "https://" + host.
    std::function<QString(const QString& host)> baseFor;
    QString caFile;   // certificates to trust instead of the system's; empty: the system's
};

struct FetchResult {
    bool ok = false;   // status 200 and the whole body within the cap
    QByteArray body;
    QString problem;   // why it failed when the reason is worth telling; empty for "not there"
    bool timedOut = false;
};

class HttpsFetches {
public:
    using Done = std::function<void(FetchResult)>;
    HttpsFetches(HttpsSetup setup, int timeoutMs);
    ~HttpsFetches();   // abandons what is still running; no done runs after
    HttpsFetches(const HttpsFetches&) = delete;
    HttpsFetches& operator=(const HttpsFetches&) = delete;

    // GET "https://host" + pathAndQuery (through the setup's base); done runs from poll().
    void start(const QString& host, const QString& pathAndQuery, Done done);
    // Moves every transfer on, waiting at most waitMs for the network (all of it when idle).
    void poll(int waitMs);
    bool idle() const { return m_transfers.empty(); }

private:
    struct Transfer;
    void startUrl(const QByteArray& url, int redirectsLeft, Done done);
    void finish(void* handle, int code);

    HttpsSetup m_setup;
    int m_timeoutMs;
    void* m_multi = nullptr;
    std::map<void*, std::unique_ptr<Transfer>> m_transfers;
};

}   // namespace discovery
