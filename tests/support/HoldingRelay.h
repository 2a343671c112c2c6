#pragma once
// A TCP relay on 127.0.0.1 in front of a server on 127.0.0.1: it passes the client's bytes
// on at once, and the server's first `budget` bytes, then holds the rest back until
// release(). A test that must act while a client is in the middle of a long transfer waits
// for held() instead of racing the transfer. One connection; TLS passes through untouched.

#include <QtGlobal>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace testsupport {

class HoldingRelay {
public:
    HoldingRelay(quint16 serverPort, std::size_t budget);
    ~HoldingRelay();
    HoldingRelay(const HoldingRelay&) = delete;
    HoldingRelay& operator=(const HoldingRelay&) = delete;

    quint16 port() const { return m_port; }
    // Blocks until the budget has reached the client and the relay holds the rest; false
    // if the connection ended first or nothing happened for a long time.
    bool held();
    void release();

private:
    void run();

    quint16 m_serverPort;
    std::size_t m_budget;
    int m_listenFd = -1;
    int m_wakeFds[2] = {-1, -1};   // release() and the destructor wake the relay's poll
    quint16 m_port = 0;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_holding = false;
    bool m_released = false;
    bool m_ended = false;
    std::thread m_thread;
};

}   // namespace testsupport
