/*
 * Runs a small HTTP server on the local machine to catch the browser's redirect. The constructor
 * opens the listener, redirectUri() names its port for the authorization request, and
 * waitForCode() then gathers request heads from several connections with poll() and passes a
 * finished head to readRedirect(). Stray requests are answered and the wait goes on; a code ends
 * it with a return, while a refusal, a cancel or the deadline ends it with an exception. The pump
 * is called on the same thread, between polling and reading.
 */
#include "auth/LoopbackReceiver.h"

#include "platform/Error.h"

#include <QUrl>
#include <QUrlQuery>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

namespace auth {
namespace {

using Clock = std::chrono::steady_clock;
using platform::Error;
using platform::ErrorKind;

constexpr int kWaitSliceMs = 250;
constexpr qsizetype kMaxHeadBytes = 16384;   // a redirect line is short; more is not ours
constexpr int kMaxClients = 16;              // browsers open a few spare connections

const char kDonePage[] =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Quarvel</title></head>"
    "<body><p>Quarvel has your sign-in. You can close this tab and go back to Quarvel.</p></body></html>";
const char kRefusedPage[] =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Quarvel</title></head>"
    "<body><p>The sign-in was not completed. Go back to Quarvel to try again.</p></body></html>";

// MSG_NOSIGNAL matters: without it, writing to a connection the browser has already closed would
// raise SIGPIPE, which by default ends the program.
void sendReply(int fd, const char* status, const QByteArray& body) {
    const QByteArray reply = QByteArray("HTTP/1.1 ") + status +
                             "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
                             "Connection: close\r\nContent-Length: " +
                             QByteArray::number(body.size()) + "\r\n\r\n" + body;
    // The socket is non-blocking and the reply small: one send normally takes it all, and a
    // browser that does not read it loses only the page.
    (void)!::send(fd, reply.constData(), size_t(reply.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Has no destructor that closes fd, so code that removes an entry from the list must close the
// descriptor itself.
struct Client {
    int fd;
    QByteArray head;
};

}   // namespace

RedirectOutcome readRedirect(const QByteArray& head, const QByteArray& expectedState) {
    RedirectOutcome outcome;
    const QByteArray line = head.left(head.indexOf("\r\n"));
    const QList<QByteArray> words = line.split(' ');
    if (words.size() != 3 || words[0] != "GET" || !words[2].startsWith("HTTP/"))
        return outcome;
    const QByteArray target = words[1];
    const qsizetype question = target.indexOf('?');
    if (target.left(question) != "/")
        return outcome;
    // Query values decoded once, "+" as a blank (form encoding, which providers use).
    QByteArray rawQuery = question < 0 ? QByteArray() : target.mid(question + 1);
    // Done before percent-decoding, so that an encoded plus survives: "a+b%2Bc" becomes "a b+c".
    rawQuery.replace('+', ' ');
    const QUrlQuery query(QString::fromLatin1(rawQuery));
    auto value = [&](const char* name) { return query.queryItemValue(QLatin1String(name), QUrl::FullyDecoded); };
    // The check for an empty expected state comes first, because a request without a state gives
    // an empty value and would otherwise match it.
    if (expectedState.isEmpty() || value("state") != QString::fromLatin1(expectedState))
        return outcome;
    // Tested before the code, so a redirect that carries both counts as refused.
    if (query.hasQueryItem(QStringLiteral("error"))) {
        outcome.kind = RedirectOutcome::Kind::Refused;
        outcome.errorText = value("error");
        if (const QString description = value("error_description"); !description.isEmpty())
            outcome.errorText += QStringLiteral(": ") + description;
        return outcome;
    }
    // With the right state but an empty code the outcome stays Ignore, and the wait goes on.
    if (const QString code = value("code"); !code.isEmpty()) {
        outcome.kind = RedirectOutcome::Kind::Code;
        outcome.code = code;
    }
    return outcome;
}

LoopbackReceiver::LoopbackReceiver() {
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);   // never reachable from another machine
    // The port in the zeroed address is 0, which lets the system pick a free one; getsockname()
    // then reads back which it was.
    socklen_t length = sizeof address;
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listener, kMaxClients) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // The destructor does not run when a constructor throws, so the socket has to be closed
        // here.
        if (m_listener >= 0)
            ::close(m_listener);
        throw Error(ErrorKind::Connect, QStringLiteral("Cannot receive the browser's sign-in on 127.0.0.1."));
    }
    m_port = ntohs(address.sin_port);
}

LoopbackReceiver::~LoopbackReceiver() {
    ::close(m_listener);
}

QString LoopbackReceiver::redirectUri() const {
    return QStringLiteral("http://127.0.0.1:%1/").arg(m_port);
}

QString LoopbackReceiver::waitForCode(const QByteArray& expectedState, const platform::Pump& pump,
                                      const std::function<bool()>& cancelled, int timeoutMs) {
    std::vector<Client> clients;
    auto closeAll = [&] {
        for (const Client& c : clients)
            ::close(c.fd);
        clients.clear();
    };
    // A steady clock keeps the limit right when the system time is changed during the wait.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (cancelled && cancelled()) {
            closeAll();
            throw Error(ErrorKind::Connect, QStringLiteral("The sign-in in the browser was cancelled."));
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            closeAll();
            throw Error(ErrorKind::Connect,
                        QStringLiteral("The sign-in in the browser was not completed in time. Connect to try again."));
        }
        // Rebuilt on each pass because clients come and go; index 0 is the listener, so client i
        // sits at i + 1.
        std::vector<pollfd> fds{{m_listener, POLLIN, 0}};
        for (const Client& c : clients)
            fds.push_back({c.fd, POLLIN, 0});
        // Sleeps for the shorter of the slice and the time left: with 100 ms to go it waits 100,
        // not 250.
        const int ready = ::poll(fds.data(), fds.size(), int(std::min<long long>(left, kWaitSliceMs)));
        if (pump)
            pump();   // Re-entrancy: the window's handlers may run here (a Disconnect cancels)
        // Zero means the slice ran out, a negative value that poll() failed, for example through a
        // signal; both lead back to the cancel and deadline checks.
        if (ready <= 0)
            continue;
        // Existing clients first: their indexes in fds are 1.., in the order of `clients`.
        for (std::size_t i = clients.size(); i-- > 0;) {
            // The loop runs from the last client to the first, since erasing entry i shifts just
            // the later ones, already handled, and the rest still match their places in fds. New
            // connections are accepted after the loop for the same reason.
            if (!(fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            Client& client = clients[i];
            char buffer[4096];
            const ssize_t n = ::recv(client.fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0)
                client.head.append(buffer, n);
            const bool complete = client.head.contains("\r\n\r\n");
            // Keep reading while the head is unfinished, data arrived and the limit is not passed.
            // Four full reads of 4096 bytes make 16384 and are still allowed; more without a blank
            // line drops the connection. A head completed by the last read is evaluated whatever
            // its size.
            if (!complete && n > 0 && client.head.size() <= kMaxHeadBytes)
                continue;
            // A connection that ended or grew too long before its blank line counts as Ignore and
            // is closed without a reply.
            const RedirectOutcome outcome = complete ? readRedirect(client.head, expectedState) : RedirectOutcome{};
            if (complete) {
                if (outcome.kind == RedirectOutcome::Kind::Code)
                    sendReply(client.fd, "200 OK", kDonePage);
                else if (outcome.kind == RedirectOutcome::Kind::Refused)
                    sendReply(client.fd, "200 OK", kRefusedPage);
                else
                    sendReply(client.fd, "404 Not Found", QByteArray());
            }
            ::close(client.fd);
            // Removed before closeAll() can run below, so that its descriptor is not closed twice.
            clients.erase(clients.begin() + std::ptrdiff_t(i));
            if (outcome.kind == RedirectOutcome::Kind::Code) {
                closeAll();
                return outcome.code;
            }
            if (outcome.kind == RedirectOutcome::Kind::Refused) {
                closeAll();
                throw Error(ErrorKind::Connect, QStringLiteral("The sign-in was refused: %1").arg(outcome.errorText));
            }
        }
        // Takes one connection per pass; others stay queued, and the next poll() reports them at
        // once.
        if (fds[0].revents & POLLIN) {
            const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) {
                if (int(clients.size()) >= kMaxClients) {
                    ::close(clients.front().fd);   // the oldest idle one makes room
                    // Keeps the list at 16 at most: a seventeenth connection pushes out the one
                    // accepted first among those still open.
                    clients.erase(clients.begin());
                }
                clients.push_back({fd, {}});
            }
        }
    }
}

}   // namespace auth
