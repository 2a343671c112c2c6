#pragma once
// A listener on 127.0.0.1 whose accept queue is full: a connection to it is never
// completed, so a client's connect stays in its TCP phase until it times out.

#include <QtGlobal>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace testsupport {

class FullListener {
public:
    FullListener() {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(m_fd, 0);
        socklen_t len = sizeof a;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        for (int i = 0; i < 4; ++i) {
            const int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
            m_fillers.push_back(f);
        }
        // With a backlog of 0 the accept queue is full once it holds one connection, and the
        // listener reads as readable from then on: later SYNs are dropped.
        pollfd p{m_fd, POLLIN, 0};
        ::poll(&p, 1, 10000);
    }
    ~FullListener() {
        for (int f : m_fillers)
            ::close(f);
        ::close(m_fd);
    }
    FullListener(const FullListener&) = delete;
    FullListener& operator=(const FullListener&) = delete;

    quint16 port = 0;

private:
    int m_fd;
    std::vector<int> m_fillers;
};

}   // namespace testsupport
