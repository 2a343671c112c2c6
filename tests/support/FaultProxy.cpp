/*
 * Relays TCP between a client and a server port on loopback and injects failures on the way, using
 * one background thread that the constructor starts and the destructor joins. run() takes one
 * connection at a time and either closes it as a refusal or hands it to relay(), which copies
 * bytes both ways until an end, an error, a long silence or a planned cut. The setters change
 * fields under m_mutex, and the thread reads them afresh each round. A byte written to a pipe gets
 * the thread out of poll() when release() or the destructor needs it to look again.
 */
#include "FaultProxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace testsupport {

namespace {

// Also bounds waitForCuts(). A stalled connection counts as idle too when its client sends
// nothing.
constexpr int kPatienceMs = 120000;   // a proxy idle this long gives the connection up

// send() may take only part of the data, so this loops until the rest is gone. MSG_NOSIGNAL turns
// a closed peer into a false return instead of a SIGPIPE that could end the test program.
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

// A relay passes each piece on as it comes; Nagle holding a small piece back until the
// delayed ACK of the previous one would add tens of milliseconds to every exchange.
void sendAtOnce(int fd) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}   // namespace

// The zeroed address leaves the port at 0, so the kernel picks a free one and getsockname() tells
// which. The thread starts last because run() needs the listener and the pipe at once.
FaultProxy::FaultProxy(quint16 serverPort) : m_serverPort(serverPort) {
    if (::pipe2(m_wakeFds, O_CLOEXEC) != 0)
        throw std::runtime_error("FaultProxy: no pipe");
    m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(m_listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(m_listenFd, 8) != 0)
        throw std::runtime_error("FaultProxy: cannot listen on 127.0.0.1");
    socklen_t len = sizeof address;
    ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&address), &len);
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { run(); });
}

// The flag is set before the wake-up so that the woken thread sees it, and the descriptors are
// closed only after the join, when the thread can no longer use them.
FaultProxy::~FaultProxy() {
    {
        std::lock_guard lock(m_mutex);
        m_ended = true;
    }
    wake();
    m_thread.join();
    ::close(m_listenFd);
    ::close(m_wakeFds[0]);
    ::close(m_wakeFds[1]);
}

// The byte stays in the pipe until it is read, so a wake-up sent while the thread is outside
// poll() still ends its next wait.
void FaultProxy::wake() {
    const char byte = 'w';
    (void)!::write(m_wakeFds[1], &byte, 1);
}

void FaultProxy::cutEvery(std::size_t bytes) {
    std::lock_guard lock(m_mutex);
    m_cutEvery = bytes;
}

void FaultProxy::cutAtMarker(const QByteArray& marker) {
    std::lock_guard lock(m_mutex);
    m_marker = marker;
}

void FaultProxy::refuseNext(int count) {
    std::lock_guard lock(m_mutex);
    m_refuse = count;
}

// Clears an earlier release(), which would otherwise keep the new limit from stalling anything.
void FaultProxy::stallAfter(std::size_t bytes) {
    std::lock_guard lock(m_mutex);
    m_stallAfter = bytes;
    m_released = false;
}

void FaultProxy::release() {
    {
        std::lock_guard lock(m_mutex);
        m_released = true;
    }
    wake();
}

int FaultProxy::cuts() const {
    std::lock_guard lock(m_mutex);
    return m_cuts;
}

int FaultProxy::refused() const {
    std::lock_guard lock(m_mutex);
    return m_refused;
}

int FaultProxy::accepted() const {
    std::lock_guard lock(m_mutex);
    return m_accepted;
}

bool FaultProxy::waitForCuts(int count) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(kPatienceMs), [&] { return m_cuts >= count; });
}

void FaultProxy::run() {
    for (;;) {
        {
            // A relay may have drained the wake-up meant for this loop: look before waiting.
            std::lock_guard lock(m_mutex);
            if (m_ended)
                return;
        }
        pollfd waitClient[2] = {{m_listenFd, POLLIN, 0}, {m_wakeFds[0], POLLIN, 0}};
        if (::poll(waitClient, 2, -1) < 0)
            return;
        if (waitClient[1].revents & POLLIN) {
            char drained[16];
            (void)!::read(m_wakeFds[0], drained, sizeof drained);
        }
        {
            std::lock_guard lock(m_mutex);
            if (m_ended)
                return;
        }
        if (!(waitClient[0].revents & POLLIN))
            continue;
        const int client = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        bool refuse = false;
        {
            std::lock_guard lock(m_mutex);
            refuse = m_refuse > 0;
            if (refuse) {
                --m_refuse;
                ++m_refused;
            } else {
                ++m_accepted;
            }
        }
        if (refuse) {
            ::close(client);
            m_changed.notify_all();
            continue;
        }
        // Runs without the lock, and later clients wait in the listen queue meanwhile. Both
        // sockets are closed before the cut is counted, so waitForCuts() returns after the close.
        const bool cut = relay(client);
        {
            std::lock_guard lock(m_mutex);
            m_cuts += cut ? 1 : 0;
        }
        m_changed.notify_all();
    }
}

bool FaultProxy::relay(int client) {
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(m_serverPort);
    if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(client);
        ::close(server);
        return false;
    }
    sendAtOnce(client);
    sendAtOnce(server);
    std::size_t passed = 0;   // server bytes given to the client on this connection
    QByteArray tail;          // the server's last bytes, for a marker split between reads
    bool cut = false;
    char buffer[65536];
    for (;;) {
        // Copied once per round so that no lock is held during poll(), recv() or send().
        std::size_t cutAt = 0, stallAt = 0;
        QByteArray marker;
        bool released = false;
        {
            std::lock_guard lock(m_mutex);
            if (m_ended)
                break;
            cutAt = m_cutEvery;
            stallAt = m_stallAfter;
            marker = m_marker;
            released = m_released;
        }
        const bool stalled = stallAt > 0 && !released && passed >= stallAt;
        // While stalled, the server's entry asks for no input, so its bytes wait in the kernel
        // while the client's still pass.
        pollfd p[3] = {{client, POLLIN, 0}, {server, short(stalled ? 0 : POLLIN), 0}, {m_wakeFds[0], POLLIN, 0}};
        if (::poll(p, 3, kPatienceMs) <= 0)
            break;
        if (p[2].revents & POLLIN) {
            char drained[16];
            (void)!::read(m_wakeFds[0], drained, sizeof drained);
            continue;
        }
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0 || !sendAll(server, buffer, std::size_t(n)))
                break;
        }
        if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            std::size_t room = sizeof buffer;
            // Limits the read so that the count lands exactly on the cut: with cutAt 100000 and
            // 65536 bytes passed, at most 34464 more are read.
            if (cutAt > 0)
                room = std::min(room, cutAt - passed);
            if (stallAt > 0 && !released && passed < stallAt)
                room = std::min(room, stallAt - passed);
            const ssize_t n = ::recv(server, buffer, room, 0);
            if (n <= 0)
                break;
            std::size_t give = std::size_t(n);
            if (!marker.isEmpty()) {
                const QByteArray seen = tail + QByteArray(buffer, qsizetype(n));
                const qsizetype at = seen.indexOf(marker);
                if (at >= 0) {
                    // The match position counts from the start of tail, whose bytes were given
                    // earlier: with 3 bytes in tail and a match at 10, 7 new bytes go out. A match
                    // starting inside tail gives 0.
                    give = std::size_t(std::max<qsizetype>(0, at - tail.size()));
                    cut = true;
                    std::lock_guard lock(m_mutex);
                    m_marker.clear();
                }
                // One byte less than the marker is enough to find a split one, and too short to
                // match the same marker twice.
                tail = seen.right(marker.size() - 1);
            }
            if (!sendAll(client, buffer, give))
                break;
            passed += give;
            if (cut || (cutAt > 0 && passed >= cutAt)) {
                cut = true;
                break;
            }
        }
    }
    ::close(client);
    ::close(server);
    return cut;
}

}   // namespace testsupport
