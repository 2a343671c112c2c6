#include "HttpTestServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace testsupport {
namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string trim(const std::string& s) {
    const auto begin = s.find_first_not_of(" \t");
    if (begin == std::string::npos)
        return {};
    return s.substr(begin, s.find_last_not_of(" \t") - begin + 1);
}

void sendAll(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        sent += static_cast<std::size_t>(n);
    }
}

}  // namespace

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

HttpTestServer::HttpTestServer() {
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listener, 16) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0 || ::pipe(m_wake) != 0)
        throw std::runtime_error("HttpTestServer: cannot listen on 127.0.0.1");
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { run(); });
}

HttpTestServer::~HttpTestServer() {
    m_stopping = true;
    (void)!::write(m_wake[1], "x", 1);
    m_thread.join();
    ::close(m_listener);
    ::close(m_wake[0]);
    ::close(m_wake[1]);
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

HttpReply HttpTestServer::nextReply(const HttpRequest& request) {
    std::unique_lock lock(m_mutex);
    if (m_replies.empty()) {
        if (!m_handler)
            return m_defaultReply;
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
        if (::poll(fds, 2, -1) <= 0 || (fds[1].revents & POLLIN))
            continue;
        const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        serve(client);
        ::close(client);
    }
}

void HttpTestServer::serve(int client) {
    // Reads until the pollfd says the client went away, the server stops, or `until` holds.
    std::string data;
    auto readMore = [&]() {
        pollfd fds[2] = {{client, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) <= 0 || (fds[1].revents & POLLIN))
            return false;
        char buffer[4096];
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0)
            return false;
        data.append(buffer, static_cast<std::size_t>(n));
        return true;
    };

    if (!readMore())
        return;
    if (!std::isupper(static_cast<unsigned char>(data[0]))) {
        ++m_refusedHandshakes;  // not a request line: most likely a TLS ClientHello
        return;
    }
    std::size_t headerEnd;
    while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos)
        if (!readMore())
            return;

    HttpRequest request;
    std::size_t lineStart = 0;
    bool first = true;
    while (lineStart < headerEnd) {
        std::size_t lineEnd = data.find("\r\n", lineStart);
        const std::string line = data.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 2;
        if (first) {
            const auto a = line.find(' ');
            const auto b = line.find(' ', a + 1);
            request.method = line.substr(0, a);
            request.target = line.substr(a + 1, b - a - 1);
            first = false;
            continue;
        }
        const auto colon = line.find(':');
        request.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
    }
    const std::size_t length = std::stoul("0" + request.header("Content-Length"));
    while (data.size() < headerEnd + 4 + length)
        if (!readMore())
            return;
    request.body = data.substr(headerEnd + 4, length);
    {
        const std::lock_guard lock(m_mutex);
        m_requests.push_back(request);
    }

    const HttpReply reply = nextReply(request);
    if (reply.mode == HttpReply::Mode::HangUp)
        return;
    if (reply.mode == HttpReply::Mode::Stall) {
        while (readMore()) {
        }
        return;
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
    if (!reply.contentType.empty())
        out += "Content-Type: " + reply.contentType + "\r\n";
    for (const auto& [name, value] : reply.headers)
        out += name + ": " + value + "\r\n";
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body;
    sendAll(client, out);
}

}  // namespace testsupport
