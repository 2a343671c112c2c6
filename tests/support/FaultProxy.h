#pragma once
// A TCP proxy on 127.0.0.1 in front of a server on 127.0.0.1 that fails the way real
// networks do: it cuts a connection once the server has sent a number of bytes through it
// (or at a marker in those bytes), turns away the next connection attempts, or stalls a
// connection until released. Connections are served one after another, each passed on
// untouched (TLS included) until its fault.

#include <QByteArray>
#include <QtGlobal>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace testsupport {

class FaultProxy {
public:
    explicit FaultProxy(quint16 serverPort);
    ~FaultProxy();
    FaultProxy(const FaultProxy&) = delete;
    FaultProxy& operator=(const FaultProxy&) = delete;

    quint16 port() const { return m_port; }

    // Every connection from now on is cut once the server has sent it this many bytes
    // (0: never); the bytes up to there reach the client.
    void cutEvery(std::size_t bytes);
    // The next connection that carries `marker` in the server's bytes is cut just before it.
    void cutAtMarker(const QByteArray& marker);
    // The next `count` connection attempts are accepted and closed at once.
    void refuseNext(int count);
    // Connections stop passing the server's bytes once it has sent this many (0: never),
    // until release().
    void stallAfter(std::size_t bytes);
    void release();

    int cuts() const;       // connections cut so far
    int refused() const;    // attempts turned away so far
    int accepted() const;   // connections passed on to the server so far
    // Blocks until `count` connections have been cut; false if that did not happen for a
    // long time.
    bool waitForCuts(int count);

private:
    void run();
    // Relays one connection; true when it ended because the proxy cut it.
    bool relay(int client);
    void wake();

    const quint16 m_serverPort;
    int m_listenFd = -1;
    int m_wakeFds[2] = {-1, -1};
    quint16 m_port = 0;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::size_t m_cutEvery = 0;
    QByteArray m_marker;
    int m_refuse = 0;
    std::size_t m_stallAfter = 0;
    bool m_released = false;
    int m_cuts = 0;
    int m_refused = 0;
    int m_accepted = 0;
    bool m_ended = false;
    std::thread m_thread;
};

}   // namespace testsupport
