#pragma once
// An HTTP/1.1 server on 127.0.0.1 (port 0) for the maker-site requests: runs on its own
// thread, records every request and answers with scripted replies.
// Without TLS, a connection that opens with anything but a request line (a TLS handshake)
// is counted and closed at once, so an HTTPS attempt at it fails fast. With TLS, the same
// port speaks both: a connection that opens with a handshake gets TLS with a throwaway
// certificate for 127.0.0.1 (its file is caFile(), for the client to trust), any other
// plain HTTP.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

struct HttpRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;   // as sent, in order
    std::string body;
    bool secure = false;   // came over TLS

    // The first header of that name (case-insensitive), empty when absent.
    std::string header(const std::string& name) const;
    bool hasHeader(const std::string& name) const;
};

struct HttpReply {
    enum class Mode {
        Answer,    // status line, headers, body
        HangUp,    // close without answering
        Stall,     // read the request and never answer
        Trickle,   // announce the body, then send it one byte per trickleMs
    };
    int status = 200;
    std::string reason = "OK";
    std::string contentType = "text/html; charset=UTF-8";   // empty: no Content-Type header
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;   // extra ones ("Location")
    Mode mode = Mode::Answer;
    int trickleMs = 100;

    static HttpReply text(std::string body, std::string contentType = "text/html; charset=UTF-8");
};

class HttpTestServer {
public:
    enum class Tls { Off, On };
    explicit HttpTestServer(Tls tls = Tls::Off);
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    std::uint16_t port() const { return m_port; }
    std::string host() const;                         // "127.0.0.1:<port>"
    std::string caFile() const { return m_caFile; }   // empty without TLS

    // Replies in order, one per request; after them the default reply.
    void queue(HttpReply reply);
    void setDefaultReply(HttpReply reply);
    // Answers every request that the queue does not, on the server's thread (a stub with
    // logic of its own, such as an authorization server).
    void setHandler(std::function<HttpReply(const HttpRequest&)> handler);

    std::vector<HttpRequest> requests() const;
    // Connections that began with non-HTTP bytes, such as a TLS ClientHello.
    int refusedHandshakes() const { return m_refusedHandshakes.load(); }

private:
    void run();
    void serve(int client);
    void setUpTls();
    HttpReply nextReply(const HttpRequest& request);

    int m_listener = -1;
    int m_wake[2] = {-1, -1};
    std::uint16_t m_port = 0;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::deque<HttpReply> m_replies;
    HttpReply m_defaultReply;
    std::function<HttpReply(const HttpRequest&)> m_handler;
    std::vector<HttpRequest> m_requests;
    std::atomic<int> m_refusedHandshakes{0};
    std::atomic<bool> m_stopping{false};
    struct TlsContext;
    TlsContext* m_tls = nullptr;
    std::string m_caFile;
};

}   // namespace testsupport
