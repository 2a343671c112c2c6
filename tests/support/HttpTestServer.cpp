/*
 * Serves HTTP/1.1 to a test from one background thread, one connection at a time and one request
 * per connection. The constructor binds a loopback port and starts run(), which sleeps in poll
 * until a client or the wake pipe stirs and hands each accepted socket to serve(). serve() chooses
 * plain HTTP or TLS from the first byte, parses and records the request, then sends what
 * nextReply() picks. Reply queue, handler and request list are shared with the test's thread under
 * m_mutex; the stop flag and refusal count are atomic.
 */
#include "HttpTestServer.h"

#include "SelfSignedTls.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <stdexcept>

namespace testsupport {
namespace {

std::string lower(std::string s) {
    // The lambda takes unsigned char because std::tolower is undefined for the negative values
    // that a signed char gives for bytes above 0x7f.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string trim(const std::string& s) {
    const auto begin = s.find_first_not_of(" \t");
    // A string of blanks alone ends here, because npos is no valid start for substr.
    if (begin == std::string::npos)
        return {};
    return s.substr(begin, s.find_last_not_of(" \t") - begin + 1);
}

// One accepted connection, plain or TLS.
class Link {
public:
    Link(int fd, SSL* ssl) : m_fd(fd), m_ssl(ssl) {}
    // Ends and frees the TLS session but leaves the descriptor open: run() closes it after serve()
    // returns, so the closing alert still has a socket to go out on.
    ~Link() {
        if (m_ssl) {
            SSL_shutdown(m_ssl);
            SSL_free(m_ssl);
        }
    }
    // Bytes that arrived, 0 when the peer closed or failed.
    ssize_t receive(char* into, std::size_t max) {
        // A plain recv reports an error as -1 while the TLS branch turns errors into 0, so callers
        // test for n <= 0.
        if (!m_ssl)
            return ::recv(m_fd, into, max, 0);
        const int n = SSL_read(m_ssl, into, static_cast<int>(max));
        return n > 0 ? n : 0;
    }
    // Bytes that OpenSSL has already decrypted are no longer in the socket, and poll would not
    // report them. readMore() asks here before it waits.
    bool pending() const { return m_ssl && SSL_pending(m_ssl) > 0; }
    bool sendAll(const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = m_ssl ? SSL_write(m_ssl, bytes.data() + sent, static_cast<int>(bytes.size() - sent))
                                    : ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            // A short write is normal and continues from `sent`; zero or an error gives up on the
            // connection.
            if (n <= 0)
                return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

private:
    int m_fd;
    SSL* m_ssl;
};

}   // namespace

struct HttpTestServer::TlsContext {
    SSL_CTX* ctx = nullptr;
    ~TlsContext() { SSL_CTX_free(ctx); }
};

std::string HttpRequest::header(const std::string& name) const {
    const std::string wanted = lower(name);
    for (const auto& [key, value] : headers)
        if (lower(key) == wanted)
            return value;
    return {};
}

bool HttpRequest::hasHeader(const std::string& name) const {
    const std::string wanted = lower(name);
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return lower(h.first) == wanted; });
}

HttpReply HttpReply::text(std::string body, std::string contentType) {
    HttpReply reply;
    reply.body = std::move(body);
    reply.contentType = std::move(contentType);
    return reply;
}

HttpTestServer::HttpTestServer(Tls tls) {
    if (tls == Tls::On)
        setUpTls();
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname reads back below.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listener, 16) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0 || ::pipe(m_wake) != 0)
        throw std::runtime_error("HttpTestServer: cannot listen on 127.0.0.1");
    m_port = ntohs(address.sin_port);
    // The thread starts last because run() uses the listener and the wake pipe from its first
    // poll.
    m_thread = std::thread([this] { run(); });
}

HttpTestServer::~HttpTestServer() {
    // The byte is never read from the pipe, so from now on every poll in run() and serve() finds
    // it readable. That ends a stalled or trickling reply as well as the wait for a client.
    m_stopping = true;
    (void)!::write(m_wake[1], "x", 1);
    // The thread uses the descriptors and the TLS context until it ends, so the join has to come
    // before they are closed and freed.
    m_thread.join();
    ::close(m_listener);
    ::close(m_wake[0]);
    ::close(m_wake[1]);
    delete m_tls;
    if (!m_caFile.empty())
        std::remove(m_caFile.c_str());
}

void HttpTestServer::setUpTls() {
    // TLS writes go through write(): a client that hangs up mid-reply must not end the tests.
    std::signal(SIGPIPE, SIG_IGN);
    // mkstemp replaces the X characters in place, so afterwards the array holds the name of the
    // file it created.
    char path[] = "/tmp/quarvel-http-ca-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0)
        throw std::runtime_error("HttpTestServer: cannot write the CA file");
    ::close(fd);
    m_caFile = path;
    m_tls = new TlsContext;
    m_tls->ctx = selfSignedServerContext("127.0.0.1", "IP:127.0.0.1,DNS:localhost", m_caFile);
}

std::string HttpTestServer::host() const {
    return "127.0.0.1:" + std::to_string(m_port);
}

void HttpTestServer::queue(HttpReply reply) {
    const std::lock_guard lock(m_mutex);
    m_replies.push_back(std::move(reply));
}

void HttpTestServer::setDefaultReply(HttpReply reply) {
    const std::lock_guard lock(m_mutex);
    m_defaultReply = std::move(reply);
}

std::vector<HttpRequest> HttpTestServer::requests() const {
    const std::lock_guard lock(m_mutex);
    return m_requests;
}

void HttpTestServer::setHandler(std::function<HttpReply(const HttpRequest&)> handler) {
    const std::lock_guard lock(m_mutex);
    m_handler = std::move(handler);
}

// Queued replies go first, then the handler, then the default reply. With two replies queued and a
// handler set, the third request is the first that the handler sees.
HttpReply HttpTestServer::nextReply(const HttpRequest& request) {
    std::unique_lock lock(m_mutex);
    if (m_replies.empty()) {
        if (!m_handler)
            return m_defaultReply;
        // The handler is copied and called without the lock, so it may itself call queue() or
        // requests(), which would otherwise deadlock on m_mutex.
        const auto handler = m_handler;
        lock.unlock();
        return handler(request);
    }
    HttpReply reply = std::move(m_replies.front());
    m_replies.pop_front();
    return reply;
}

void HttpTestServer::run() {
    while (!m_stopping) {
        pollfd fds[2] = {{m_listener, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        // Both an interrupted poll and a wake-up go back to the loop condition, where m_stopping
        // decides.
        if (::poll(fds, 2, -1) <= 0 || (fds[1].revents & POLLIN))
            continue;
        const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        // Runs to the end before the next accept, so a second client waits in the listen backlog
        // while a reply stalls or trickles.
        serve(client);
        ::close(client);
    }
}

void HttpTestServer::serve(int client) {
    // A handshake record (0x16) gets TLS when the server has it; otherwise it is refused.
    char first = 0;
    {
        // MSG_PEEK leaves the byte in the socket, so SSL_accept or the header reader below still
        // gets the whole stream.
        pollfd fds[2] = {{client, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) <= 0 || (fds[1].revents & POLLIN) || ::recv(client, &first, 1, MSG_PEEK) != 1)
            return;
    }
    SSL* ssl = nullptr;
    // A request line starts with a capital letter, such as the G of GET, which a handshake
    // record's 0x16 is not.
    if (!std::isupper(static_cast<unsigned char>(first))) {
        if (!m_tls || first != 0x16) {
            ++m_refusedHandshakes;   // not a request line: most likely a TLS ClientHello
            return;
        }
        ssl = SSL_new(m_tls->ctx);
        SSL_set_fd(ssl, client);
        if (SSL_accept(ssl) != 1) {
            ++m_refusedHandshakes;   // the client refused our certificate
            SSL_free(ssl);
            return;
        }
    }
    Link link(client, ssl);

    // Reads until the client goes away, the server stops, or more data arrived.
    std::string data;
    auto readMore = [&]() {
        if (!link.pending()) {
            pollfd fds[2] = {{client, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) <= 0 || (fds[1].revents & POLLIN))
                return false;
        }
        char buffer[4096];
        const ssize_t n = link.receive(buffer, sizeof buffer);
        if (n <= 0)
            return false;
        data.append(buffer, static_cast<std::size_t>(n));
        return true;
    };

    std::size_t headerEnd;
    // The blank line may arrive split over two reads, so the search runs over everything received
    // so far.
    while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos)
        if (!readMore())
            return;

    HttpRequest request;
    request.secure = ssl != nullptr;
    std::size_t lineStart = 0;
    bool firstLine = true;
    // For "GET / HTTP/1.1\r\nHost: a\r\n\r\n" headerEnd is 23. The second line runs from 16 to 23,
    // then lineStart becomes 25 and the loop ends.
    while (lineStart < headerEnd) {
        std::size_t lineEnd = data.find("\r\n", lineStart);
        const std::string line = data.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 2;
        if (firstLine) {
            // In "GET /a HTTP/1.1" a is 3 and b is 6, so the method is the first 3 characters and
            // the target the 2 from position 4.
            const auto a = line.find(' ');
            const auto b = line.find(' ', a + 1);
            request.method = line.substr(0, a);
            request.target = line.substr(a + 1, b - a - 1);
            firstLine = false;
            continue;
        }
        const auto colon = line.find(':');
        request.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
    }
    // The leading "0" turns a missing header into length 0 and does not change a present one:
    // "012" is still 12 in base 10.
    const std::size_t length = std::stoul("0" + request.header("Content-Length"));
    while (data.size() < headerEnd + 4 + length)
        if (!readMore())
            return;
    request.body = data.substr(headerEnd + 4, length);
    {
        // Recorded before the reply is chosen, so a test whose client has its answer finds the
        // request in requests().
        const std::lock_guard lock(m_mutex);
        m_requests.push_back(request);
    }

    const HttpReply reply = nextReply(request);
    if (reply.mode == HttpReply::Mode::HangUp)
        return;
    if (reply.mode == HttpReply::Mode::Stall) {
        // Whatever else the client sends is read and ignored; only its hang-up, an error or the
        // server's stop ends the stall.
        while (readMore()) {
        }
        return;
    }
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
    if (!reply.contentType.empty())
        head += "Content-Type: " + reply.contentType + "\r\n";
    for (const auto& [name, value] : reply.headers)
        head += name + ": " + value + "\r\n";
    // Announces the full body size in Trickle mode too, so the client knows that more bytes are
    // due.
    head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
    if (reply.mode != HttpReply::Mode::Trickle) {
        (void)link.sendAll(head + reply.body);
        return;
    }
    // The server's own pace, not the test's: a byte, then a wait that the client's hang-up
    // or the server's stop cuts short.
    if (!link.sendAll(head))
        return;
    for (const char byte : reply.body) {
        if (!link.sendAll(std::string(1, byte)))
            return;
        pollfd fds[2] = {{client, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        // Zero means that trickleMs passed without an event and the next byte is due. Anything the
        // client sends also ends the reply.
        if (::poll(fds, 2, reply.trickleMs) != 0)
            return;
    }
}

}   // namespace testsupport
