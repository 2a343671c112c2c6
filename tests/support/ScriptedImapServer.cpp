/*
 * Plays the server's half of an IMAP conversation from a list of step strings, with one connection
 * and one thread per play(). run() accepts the client, wraps it in a Connection that hides whether
 * the bytes go plain or through TLS, and walks the steps until one stops the script or the list
 * ends. The test's thread meets the script through m_mutex and m_changed: markers go from script
 * to test, gates from test to script. The first failure is kept, and finish() joins the thread
 * before returning it.
 */
#include "ScriptedImapServer.h"

#include "SelfSignedTls.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QFile>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace testsupport {

namespace {

constexpr int kPatienceMs = 10000;   // how long the server waits for the client

}   // namespace

struct ScriptedImapServer::TlsContext {
    SSL_CTX* ctx = nullptr;
    ~TlsContext() { SSL_CTX_free(ctx); }
};

// One accepted connection, plain or TLS, with a line reader.
class Connection {
public:
    Connection(int fd, SSL_CTX* ctx) : m_fd(fd), m_ctx(ctx) {
        // 10000 ms becomes 10 s. A read or write that blocks longer fails, so a silent client ends
        // the script instead of hanging the test.
        timeval tv{kPatienceMs / 1000, 0};
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    ~Connection() { close(); }
    // Serves both implicit TLS right after the accept and the "TLS" step in mid-script; once m_ssl
    // is set, send() and readLine() go through it.
    bool startTls() {
        m_ssl = SSL_new(m_ctx);
        SSL_set_fd(m_ssl, m_fd);
        return SSL_accept(m_ssl) == 1;
    }
    bool send(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const long n = m_ssl ? SSL_write(m_ssl, bytes.data() + done, int(bytes.size() - done))
                                 : ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += std::size_t(n);
        }
        return true;
    }
    // A line without its CRLF; false on close, error or time-out.
    bool readLine(std::string& line) {
        for (;;) {
            // One read can bring several lines. After "a1 NOOP\r\na2 LOGOUT\r\n" the first call
            // returns "a1 NOOP" and the next finds its line in m_pending without touching the
            // socket.
            const std::size_t lf = m_pending.find('\n');
            if (lf != std::string::npos) {
                line = m_pending.substr(0, lf);
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                m_pending.erase(0, lf + 1);
                return true;
            }
            char buf[4096];
            const long n = m_ssl ? SSL_read(m_ssl, buf, sizeof buf) : ::recv(m_fd, buf, sizeof buf, 0);
            if (n <= 0)
                return false;
            m_pending.append(buf, std::size_t(n));
        }
    }
    void halfClose() { ::shutdown(m_fd, SHUT_WR); }
    void reset() {
        // Linger switched on with zero seconds makes close() drop the connection with an RST. The
        // TLS session is freed without SSL_shutdown, so no closing alert goes out first.
        linger l{1, 0};
        setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        if (m_ssl) {
            SSL_free(m_ssl);
            m_ssl = nullptr;
        }
        ::close(m_fd);
        // Makes the destructor's close() do nothing, so the descriptor number, perhaps reused by
        // then, is not closed twice.
        m_fd = -1;
    }
    void close() {
        // Commands that a pipelining client sent ahead are read first: closing with unread
        // bytes would reset the connection instead of ending it.
        if (!m_ssl && m_fd >= 0) {
            char buf[4096];
            // MSG_DONTWAIT takes only what has already arrived; without it the loop would wait out
            // the 10 s receive time-out.
            while (::recv(m_fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
            }
        }
        if (m_ssl) {
            // The closing alert needs the socket, so this comes before the descriptor is closed.
            SSL_shutdown(m_ssl);
            SSL_free(m_ssl);
            m_ssl = nullptr;
        }
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
    SSL_CTX* m_ctx;
    SSL* m_ssl = nullptr;
    std::string m_pending;
};

ScriptedImapServer::ScriptedImapServer(Tls tls) : m_tls(tls), m_context(std::make_unique<TlsContext>()) {
    // SSL_write has no counterpart to MSG_NOSIGNAL, so a client that hangs up early would
    // otherwise kill the test program. The setting holds for the whole process.
    std::signal(SIGPIPE, SIG_IGN);
    // Made even for Tls::None, because a script that starts plain may contain a "TLS" step.
    m_context->ctx = selfSignedServerContext("localhost", "DNS:localhost,IP:127.0.0.1",
                                             QFile::encodeName(certificateFile()).toStdString());

    m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Listening starts here, before any play(), so a client may connect early and wait in the
    // backlog, where hasPendingConnection() sees it.
    if (::bind(m_listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(m_listenFd, 4) != 0)
        throw std::runtime_error("ScriptedImapServer: cannot listen on 127.0.0.1");
    socklen_t len = sizeof address;
    ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&address), &len);
    m_port = ntohs(address.sin_port);
}

ScriptedImapServer::~ScriptedImapServer() {
    // Destroying a std::thread that is still joinable would terminate the program.
    if (m_thread.joinable())
        m_thread.join();
    ::close(m_listenFd);
}

QString ScriptedImapServer::certificateFile() const {
    return m_dir.filePath(QStringLiteral("server.pem"));
}

void ScriptedImapServer::play(std::vector<std::string> script) {
    // Waits for the previous script to end before its results are cleared, so read them with
    // finish() and received() first.
    if (m_thread.joinable())
        m_thread.join();
    {
        std::lock_guard lock(m_mutex);
        m_failure.clear();
        m_received.clear();
        m_markers.clear();
        // Gates opened before play() are forgotten; call open() after it.
        m_openGates.clear();
        // Set before the thread starts, so that a waitFor() right after play() does not take the
        // script for finished.
        m_running = true;
    }
    m_thread = std::thread([this, script = std::move(script)]() mutable {
        // The Connection lives inside run(), so the client has been disconnected by the time
        // m_running turns false.
        run(std::move(script));
        {
            std::lock_guard lock(m_mutex);
            m_running = false;
        }
        // Wakes a waitFor() whose marker can no longer come.
        m_changed.notify_all();
    });
}

std::string ScriptedImapServer::finish() {
    if (m_thread.joinable())
        m_thread.join();
    std::lock_guard lock(m_mutex);
    return m_failure;
}

std::vector<std::string> ScriptedImapServer::received() const {
    std::lock_guard lock(m_mutex);
    return m_received;
}

bool ScriptedImapServer::waitForMark() {
    return waitFor(std::string());
}

bool ScriptedImapServer::hasPendingConnection() const {
    pollfd p{m_listenFd, POLLIN, 0};
    // A zero time-out only looks; the connection stays in the backlog for the next script to
    // accept.
    return ::poll(&p, 1, 0) > 0;
}

bool ScriptedImapServer::waitFor(const std::string& marker) {
    std::unique_lock lock(m_mutex);
    // Markers stay in the set until the next play(), so one that was passed earlier returns at
    // once. The wait can also end by time-out or with the script, hence the second look at the
    // set.
    m_changed.wait_for(lock, std::chrono::milliseconds(kPatienceMs),
                       [&] { return m_markers.count(marker) > 0 || !m_running; });
    return m_markers.count(marker) > 0;
}

void ScriptedImapServer::open(const std::string& gate) {
    {
        std::lock_guard lock(m_mutex);
        m_openGates.insert(gate);
    }
    m_changed.notify_all();
}

void ScriptedImapServer::fail(const std::string& why) {
    std::lock_guard lock(m_mutex);
    // Keeps the first failure, since later ones are often only its consequences.
    if (m_failure.empty())
        m_failure = why;
}

void ScriptedImapServer::run(std::vector<std::string> script) {
    pollfd p{m_listenFd, POLLIN, 0};
    if (::poll(&p, 1, kPatienceMs) <= 0) {
        fail("no client connected");
        return;
    }
    const int fd = ::accept(m_listenFd, nullptr, nullptr);
    if (fd < 0) {
        fail("accept failed");
        return;
    }
    Connection connection(fd, m_context->ctx);
    if (m_tls == Tls::Implicit && !connection.startTls()) {
        fail("implicit TLS handshake failed");
        return;
    }
    for (std::size_t i = 0; i < script.size(); ++i) {
        const std::string& step = script[i];
        // Cuts the three-character prefix: "S: * OK" gives "* OK". "B:" has two characters and
        // takes its own substr below.
        const std::string arg = step.size() > 3 ? step.substr(3) : std::string();
        if (step.rfind("S: ", 0) == 0) {
            if (!connection.send(arg + "\r\n"))
                return fail("send failed at step " + std::to_string(i + 1) + ": " + step);
        } else if (step.rfind("B:", 0) == 0) {
            if (!connection.send(step.substr(2)))
                return fail("send failed at step " + std::to_string(i + 1));
        } else if (step.rfind("C: ", 0) == 0) {
            std::string line;
            if (!connection.readLine(line))
                return fail("expected \"" + arg + "\", the client sent nothing (closed or silent)");
            {
                std::lock_guard lock(m_mutex);
                // Stored before the comparison, so received() also holds the line that did not
                // match.
                m_received.push_back(line);
            }
            if (line != arg)
                return fail("expected \"" + arg + "\", got \"" + line + "\"");
        } else if (step.rfind("M: ", 0) == 0) {
            {
                std::lock_guard lock(m_mutex);
                m_markers.insert(arg);
            }
            m_changed.notify_all();
            // Called without the lock, so the callback may use open() or received(). waitFor() can
            // return in the test while it is still running.
            if (onMarker)
                onMarker(arg);
        } else if (step.rfind("G: ", 0) == 0) {
            bool opened = false;
            {
                std::unique_lock lock(m_mutex);
                // A gate that the test has already opened lets the script through without waiting.
                opened = m_changed.wait_for(lock, std::chrono::milliseconds(kPatienceMs),
                                            [&] { return m_openGates.count(arg) > 0; });
            }
            if (!opened)
                return fail("gate \"" + arg + "\" was never opened");
        } else if (step == "HOLD") {
            // Goes straight to the reading loop at the bottom, so steps after "HOLD" do not run.
            break;
        } else if (step == "X") {
            // "X" and "R" return at once, since no connection is left for the final reading loop.
            connection.close();
            return;
        } else if (step == "R") {
            connection.reset();
            return;
        } else if (step == "M") {
            {
                std::lock_guard lock(m_mutex);
                // The empty name stands for the unnamed mark that waitForMark() looks for.
                m_markers.insert(std::string());
            }
            m_changed.notify_all();
        } else if (step.rfind("W: ", 0) == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(arg)));
        } else if (step == "H") {
            connection.halfClose();
        } else if (step == "TLS") {
            if (!connection.startTls())
                return fail("TLS handshake after STARTTLS failed");
        } else {
            return fail("bad script step: " + step);
        }
    }
    // The script is over: anything more the client says is unexpected.
    std::string line;
    // Ends when the client hangs up, fails or stays silent for 10 s, none of which counts as a
    // failure here.
    while (connection.readLine(line)) {
        {
            std::lock_guard lock(m_mutex);
            m_received.push_back(line);
        }
        fail("unexpected client line after the script: \"" + line + "\"");
    }
}

}   // namespace testsupport
