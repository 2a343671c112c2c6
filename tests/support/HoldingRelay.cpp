/*
 * Passes a single TCP connection to a loopback server and stops reading from that server once the
 * client has been given m_budget bytes. The thread started by the constructor does the relaying in
 * run(), from accepting the client to closing both sockets. held() blocks its caller until the
 * budget is used up or the relay is over, and release() lets the rest through. Both sides share
 * m_holding, m_released and m_ended under m_mutex. A byte in the pipe m_wakeFds wakes the thread,
 * and m_changed wakes held().
 */
#include "HoldingRelay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace testsupport {

namespace {

constexpr int kPatienceMs = 60000;   // a relay idle this long gives up

// False also covers a peer that has closed: MSG_NOSIGNAL makes that an error result in place of a
// SIGPIPE.
bool sendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        size -= std::size_t(n);
    }
    return true;
}

}   // namespace

HoldingRelay::HoldingRelay(quint16 serverPort, std::size_t budget) : m_serverPort(serverPort), m_budget(budget) {
    if (::pipe2(m_wakeFds, O_CLOEXEC) != 0)
        throw std::runtime_error("HoldingRelay: no pipe");
    m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(m_listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(m_listenFd, 1) != 0)
        throw std::runtime_error("HoldingRelay: cannot listen on 127.0.0.1");
    socklen_t len = sizeof address;
    ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&address), &len);
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { run(); });
}

HoldingRelay::~HoldingRelay() {
    {
        std::lock_guard lock(m_mutex);
        m_ended = true;
    }
    const char wake = 'x';
    (void)!::write(m_wakeFds[1], &wake, 1);
    // run() may still be polling the descriptors, so they are closed only after it has returned.
    m_thread.join();
    ::close(m_listenFd);
    ::close(m_wakeFds[0]);
    ::close(m_wakeFds[1]);
}

// Waiting for m_ended as well frees the caller early when the relay finishes below the budget. The
// result is m_holding alone: false then or on a timeout, and still true after release(), since
// run() sets it and does not clear it.
bool HoldingRelay::held() {
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, std::chrono::milliseconds(kPatienceMs), [this] { return m_holding || m_ended; });
    return m_holding;
}

void HoldingRelay::release() {
    {
        std::lock_guard lock(m_mutex);
        m_released = true;
    }
    const char wake = 'r';
    (void)!::write(m_wakeFds[1], &wake, 1);
}

void HoldingRelay::run() {
    // Each way out of run() goes through this, so a caller blocked in held() is woken instead of
    // waiting out its time.
    const auto end = [this] {
        {
            std::lock_guard lock(m_mutex);
            m_ended = true;
        }
        m_changed.notify_all();
    };
    pollfd waitClient[2] = {{m_listenFd, POLLIN, 0}, {m_wakeFds[0], POLLIN, 0}};
    // A wake-up byte with no client waiting ends the relay too, so release() belongs after the
    // client has connected.
    if (::poll(waitClient, 2, kPatienceMs) <= 0 || !(waitClient[0].revents & POLLIN))
        return end();
    const int client = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(m_serverPort);
    if (client < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(client);
        ::close(server);
        return end();
    }

    std::size_t passed = 0;   // server bytes given to the client
    bool clientOpen = true, serverOpen = true;
    char buffer[65536];
    while (clientOpen || serverOpen) {
        bool released = false;
        {
            std::lock_guard lock(m_mutex);
            if (m_ended)
                break;
            released = m_released;
        }
        // While holding, the server is polled for no events and its bytes stay in the kernel; the
        // client's bytes still reach the server.
        const bool holding = !released && passed >= m_budget;
        pollfd p[3] = {{client, short(clientOpen ? POLLIN : 0), 0},
                       {server, short(serverOpen && !holding ? POLLIN : 0), 0},
                       {m_wakeFds[0], POLLIN, 0}};
        if (::poll(p, 3, kPatienceMs) <= 0)
            break;
        if (p[2].revents & POLLIN) {
            char drained[16];
            (void)!::read(m_wakeFds[0], drained, sizeof drained);
            continue;
        }
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0 || !sendAll(server, buffer, std::size_t(n))) {
                // Only this direction is closed. The server sees the end of the client's data and
                // can still send its answer, so the loop goes on until the other side ends too.
                clientOpen = false;
                ::shutdown(server, SHUT_WR);
            }
        }
        if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            // Keeps the hold on the exact byte: with a budget of 70000, a full first read takes
            // 65536 bytes and the next at most 4464. After a release the budget no longer limits
            // the read.
            const std::size_t room = released ? sizeof buffer : std::min(sizeof buffer, m_budget - passed);
            const ssize_t n = ::recv(server, buffer, room, 0);
            if (n <= 0 || !sendAll(client, buffer, std::size_t(n))) {
                serverOpen = false;
                ::shutdown(client, SHUT_WR);
            } else {
                passed += std::size_t(n);
                if (!released && passed >= m_budget) {
                    {
                        std::lock_guard lock(m_mutex);
                        // Set only after sendAll() has succeeded, so when held() returns true the
                        // whole budget has already been written to the client's socket.
                        m_holding = true;
                    }
                    m_changed.notify_all();
                }
            }
        }
    }
    ::close(client);
    ::close(server);
    end();
}

}   // namespace testsupport
