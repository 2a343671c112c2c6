#include "imap/Transport.h"

#include "platform/Error.h"

#include <QCryptographicHash>
#include <QFile>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <mutex>

namespace imap {

namespace {

using Clock = std::chrono::steady_clock;
using platform::Error;
using platform::ErrorKind;

constexpr int kWaitSliceMs = 250;                                 // longest wait between two pumps
constexpr int kConnectPollMs = 125;                               // the TCP connect is polled more often
constexpr auto kFlowingPumpGap = std::chrono::milliseconds(50);   // while data keeps coming
const char kClosedWhileWaiting[] = "The connection was closed while waiting for the server.";

QString latin(const char* text) {
    return QString::fromLatin1(text);
}

int remainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? int(std::min<long long>(left, 1LL << 30)) : 0;
}

// The library's own description of the last failure, as "error:...:reason".
QString openSslDescription(SSL* ssl, int sslError) {
    QString text;
    unsigned long code = 0;
    while (unsigned long next = ERR_get_error())
        code = next;   // the last one names the failure closest to the caller
    if (code != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        text = QString::fromUtf8(buf);
    } else if (sslError == SSL_ERROR_SYSCALL && errno != 0) {
        text = QString::fromLocal8Bit(std::strerror(errno));
    } else {
        text = QStringLiteral("unexpected end of file");
    }
    if (ssl) {
        const long verify = SSL_get_verify_result(ssl);
        if (verify != X509_V_OK)
            text += QStringLiteral(" (") + QString::fromUtf8(X509_verify_cert_error_string(verify)) + QLatin1Char(')');
    }
    return text;
}

bool applyMethod(SSL_CTX* ctx, SslMethod method) {
    int version = 0;
    switch (method) {
        case SslMethod::SSLv2:
            // The library no longer provides SSL 2.0: offer nothing, so the handshake fails with
            // the library's own "no protocols available".
            SSL_CTX_set_options(ctx, SSL_OP_NO_SSL_MASK);
            return true;
        case SslMethod::SSLv23:
            return true;   // the library's whole range, TLS 1.3 included
        case SslMethod::SSLv3:
            version = SSL3_VERSION;
            break;
        case SslMethod::TLSv1:
            version = TLS1_VERSION;
            break;
        case SslMethod::TLSv1_1:
            version = TLS1_1_VERSION;
            break;
        case SslMethod::TLSv1_2:
            version = TLS1_2_VERSION;
            break;
    }
    return SSL_CTX_set_min_proto_version(ctx, version) == 1 && SSL_CTX_set_max_proto_version(ctx, version) == 1;
}

void ignoreSigpipeOnce() {
    // A peer that hangs up must give EPIPE, not end the process (OpenSSL writes with write()).
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

QByteArray derOf(X509* cert) {
    unsigned char* der = nullptr;
    const int size = cert ? i2d_X509(cert, &der) : -1;
    if (size <= 0)
        return {};
    QByteArray bytes(reinterpret_cast<const char*>(der), size);
    OPENSSL_free(der);
    return bytes;
}

}   // namespace

QString socketErrorText(int errnoValue) {
    // Users and help pages know these failures by the numbers of the Windows socket layer.
    int number = errnoValue;
    QString text;
    switch (errnoValue) {
        case ECONNREFUSED:
            number = 10061;
            text = latin("Connection refused.");
            break;
        case ETIMEDOUT:
            number = 10060;
            text = latin("Connection timed out.");
            break;
        case ECONNRESET:
            number = 10054;
            text = latin("Connection reset by peer.");
            break;
        default:
            text = QString::fromLocal8Bit(std::strerror(errnoValue));
            break;
    }
    return QStringLiteral("Socket Error # %1\r\n").arg(number) + text;
}

struct TcpTransport::Tls {
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    QList<QByteArray> trustedSha256;
    QByteArray peerDer;          // the server's certificate as the last verification saw it
    bool verifyFailed = false;   // the certificate was refused: the chain, the name or the pin
    ~Tls() {
        SSL_free(ssl);
        SSL_CTX_free(ctx);
    }
};

namespace {

// A pin for this host and port means exactly that certificate: the pinned one passes
// whatever the chain says, any other fails even when it verifies (a CA can be made to
// issue one). Without a pin, the whole chain check, host name included, as the library
// does it.
int verifyWithTrusted(X509_STORE_CTX* store, void* arg) {
    auto* tls = static_cast<TcpTransport::Tls*>(arg);
    const int verified = X509_verify_cert(store);
    tls->peerDer = derOf(X509_STORE_CTX_get0_cert(store));
    tls->verifyFailed = verified != 1;
    if (tls->trustedSha256.isEmpty())
        return verified == 1 ? 1 : 0;
    const QByteArray sha = QCryptographicHash::hash(tls->peerDer, QCryptographicHash::Sha256);
    if (!tls->peerDer.isEmpty() && tls->trustedSha256.contains(sha)) {
        X509_STORE_CTX_set_error(store, X509_V_OK);
        return 1;
    }
    tls->verifyFailed = true;
    if (verified == 1)
        X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
}

}   // namespace

TcpTransport::TcpTransport(const TransportOptions& options, HostLookup lookup)
    : m_pump(options.pump), m_alive(options.alive), m_lookup(std::move(lookup)),
      m_connectTimeoutMs(options.connectTimeoutMs), m_readTimeoutMs(options.readTimeoutMs),
      m_readTimedOutText(QStringLiteral("Read timed out.")) {
    ignoreSigpipeOnce();
}

TransportFactory tcpTransports(HostLookup lookup) {
    return [lookup = std::move(lookup)](const TransportOptions& options) -> std::unique_ptr<Transport> {
        return std::make_unique<TcpTransport>(options, lookup);
    };
}

void TcpTransport::setReadTimeout(int readTimeoutMs, const QString& expiredText) {
    m_readTimeoutMs = readTimeoutMs;
    m_readTimedOutText = expiredText;
}

TcpTransport::~TcpTransport() {
    close();
}

void TcpTransport::close() {
    if (m_tls && m_tls->ssl && m_fd >= 0) {
        ERR_clear_error();
        SSL_shutdown(m_tls->ssl);   // one non-blocking close_notify, best effort
    }
    m_tls.reset();
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    m_established = false;
    ERR_clear_error();
}

bool TcpTransport::peerClosed() const {
    if (m_fd < 0 || !m_established)
        return true;
    pollfd p{m_fd, short(POLLIN | POLLRDHUP), 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void TcpTransport::failAndClose(const QString& text) {
    close();
    throw Error(ErrorKind::Connect, text);
}

void TcpTransport::throwClosedWhileWaiting() {
    throw Error(ErrorKind::Connect, latin(kClosedWhileWaiting));
}

void TcpTransport::pumpAndCheck() {
    if (!m_pump)
        return;
    // Re-entrancy: window handlers run inside the pump and may close the connection or
    // destroy the client (and this object with it). Keep our own copies, and touch no
    // member once the owner is gone.
    const platform::Pump pump = m_pump;
    const std::shared_ptr<const bool> alive = m_alive;
    m_lastPump = Clock::now();
    pump();
    if (!*alive)
        throw Error(ErrorKind::Connect, latin(kClosedWhileWaiting));
    if (m_fd < 0)
        throwClosedWhileWaiting();
}

bool TcpTransport::waitSlice(Want want, int sliceMs) {
    pollfd p{m_fd, short(want == Want::Read ? POLLIN : POLLOUT), 0};
    const int r = ::poll(&p, 1, std::clamp(sliceMs, 0, kWaitSliceMs));
    if (r < 0 && errno != EINTR)
        failAndClose(socketErrorText(errno));
    return r > 0;
}

void TcpTransport::open(const QString& host, quint16 port) {
    close();
    // Resolving processes no events; a dotted address is used unchanged.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    const QByteArray hostBytes = host.toUtf8();
    if (::inet_pton(AF_INET, hostBytes.constData(), &address.sin_addr) != 1) {
        int rc = 0;
        if (m_lookup) {
            quint32 found = 0;
            rc = m_lookup(hostBytes, found);
            address.sin_addr.s_addr = found;
        } else {
            addrinfo hints{};
            hints.ai_family = AF_INET;
            hints.ai_socktype = SOCK_STREAM;
            addrinfo* found = nullptr;
            rc = ::getaddrinfo(hostBytes.constData(), nullptr, &hints, &found);
            if (rc == 0 && found)
                address.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
            else if (rc == 0)
                rc = EAI_NONAME;
            if (found)
                ::freeaddrinfo(found);
        }
        if (rc != 0) {
            if (rc == EAI_SYSTEM && errno != 0)
                throw Error(ErrorKind::Connect, socketErrorText(errno));
            throw Error(ErrorKind::Connect, QStringLiteral("Socket Error # 11001\r\nHost not found."));
        }
    }

    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        throw Error(ErrorKind::Connect, socketErrorText(errno));
    const int on = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);   // small commands, awaited replies

    if (::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        m_established = true;
        return;
    }
    if (errno != EINPROGRESS)
        failAndClose(socketErrorText(errno));
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(m_connectTimeoutMs);
    for (;;) {
        const int left = remainingMs(deadline);
        if (left == 0)
            failAndClose(QStringLiteral("Connect timed out."));
        pollfd p{m_fd, POLLOUT, 0};
        const int r = ::poll(&p, 1, std::min(left, kConnectPollMs));
        if (r < 0 && errno != EINTR)
            failAndClose(socketErrorText(errno));
        if (r > 0) {
            int error = 0;
            socklen_t len = sizeof error;
            ::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &len);
            if (error != 0)
                failAndClose(socketErrorText(error));
            m_established = true;
            return;
        }
        pumpAndCheck();
    }
}

void TcpTransport::writeAll(std::string_view bytes) {
    if (m_fd < 0)
        throw Error(ErrorKind::Connect, QStringLiteral("Connection Closed Gracefully."));
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(m_readTimeoutMs);
    while (!bytes.empty()) {
        Want want = Want::Write;
        std::size_t done = 0;
        if (m_tls) {
            ERR_clear_error();
            const int r = SSL_write_ex(m_tls->ssl, bytes.data(), bytes.size(), &done);
            if (r != 1) {
                const int e = SSL_get_error(m_tls->ssl, r);
                if (e == SSL_ERROR_WANT_READ)
                    want = Want::Read;
                else if (e != SSL_ERROR_WANT_WRITE)
                    failAndClose(e == SSL_ERROR_SYSCALL && errno != 0 ? socketErrorText(errno)
                                                                      : openSslDescription(nullptr, e));
            }
        } else {
            const ssize_t r = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (r >= 0)
                done = std::size_t(r);
            else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                failAndClose(socketErrorText(errno));
        }
        if (done > 0) {
            m_lastPump = Clock::now();   // a new command: its answer starts the 50 ms clock afresh
            bytes.remove_prefix(done);
            deadline = Clock::now() + std::chrono::milliseconds(m_readTimeoutMs);
            continue;
        }
        const int left = remainingMs(deadline);
        if (left == 0)
            failAndClose(QStringLiteral("Write timed out."));
        if (!waitSlice(want, std::min(left, kWaitSliceMs)))
            pumpAndCheck();
    }
}

void TcpTransport::pumpIfDue() {
    // Re-entrancy as in pumpAndCheck: a handler may close the connection; the bytes just
    // read then go with it.
    if (m_pump && Clock::now() - m_lastPump >= kFlowingPumpGap)
        pumpAndCheck();
}

std::size_t TcpTransport::receive(char* into, std::size_t max) {
    const std::size_t got = receiveWaiting(into, max);
    pumpIfDue();
    return got;
}

std::size_t TcpTransport::receiveWaiting(char* into, std::size_t max) {
    if (m_fd < 0)
        throw Error(ErrorKind::Connect, QStringLiteral("Connection Closed Gracefully."));
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(m_readTimeoutMs);
    for (;;) {
        Want want = Want::Read;
        if (m_tls) {
            ERR_clear_error();
            std::size_t got = 0;
            errno = 0;
            const int r = SSL_read_ex(m_tls->ssl, into, max, &got);
            if (r == 1)
                return got;
            const int e = SSL_get_error(m_tls->ssl, r);
            if (e == SSL_ERROR_WANT_WRITE)
                want = Want::Write;
            else if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && errno == 0))
                failAndClose(QStringLiteral("Connection Closed Gracefully."));
            else if (e == SSL_ERROR_SYSCALL)
                failAndClose(socketErrorText(errno));
            else if (e != SSL_ERROR_WANT_READ)
                failAndClose(openSslDescription(nullptr, e));
        } else {
            const ssize_t r = ::recv(m_fd, into, max, 0);
            if (r > 0)
                return std::size_t(r);
            if (r == 0)
                failAndClose(QStringLiteral("Connection Closed Gracefully."));
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                failAndClose(socketErrorText(errno));
        }
        const int left = remainingMs(deadline);
        if (left == 0) {
            // A late reply would be taken for the next command's: the stream is out of step.
            failAndClose(m_readTimedOutText);
        }
        if (!waitSlice(want, std::min(left, kWaitSliceMs)))
            pumpAndCheck();
    }
}

std::size_t TcpTransport::receiveAvailable(char* into, std::size_t max) {
    if (m_fd < 0)
        return 0;
    if (m_tls) {
        ERR_clear_error();
        std::size_t got = 0;
        if (SSL_read_ex(m_tls->ssl, into, max, &got) == 1)
            return got;
        ERR_clear_error();   // a failure shows at the next real read
        return 0;
    }
    const ssize_t r = ::recv(m_fd, into, max, MSG_DONTWAIT);
    return r > 0 ? std::size_t(r) : 0;
}

void TcpTransport::startTls(const TlsSettings& settings, const QString& failureText, bool implicit) {
    // The user needs the library's reason (an untrusted certificate, a name mismatch) in
    // every mode, on the line below the fixed text; for a certificate that did not verify,
    // also what they need to decide whether to trust it.
    m_rejectedCertificate.reset();
    auto fail = [&](const QString& description) {
        QString text = failureText + QStringLiteral("\r\n") + description;
        if (m_tls && m_tls->verifyFailed && !m_tls->peerDer.isEmpty())
            m_rejectedCertificate = certificateInfoFromDer(m_tls->peerDer);
        if (m_rejectedCertificate)
            text += QStringLiteral("\r\n") + certificateFailureText(*m_rejectedCertificate, settings.trustedSha256);
        failAndClose(text);
    };
    if (OPENSSL_init_ssl(0, nullptr) != 1) {
        close();
        throw Error(ErrorKind::Connect, implicit ? QStringLiteral("Could not load SSL library.") : failureText);
    }
    ERR_clear_error();
    auto tls = std::make_unique<Tls>();
    tls->ctx = SSL_CTX_new(TLS_client_method());
    if (!tls->ctx)
        fail(openSslDescription(nullptr, SSL_ERROR_SSL));
    if (!applyMethod(tls->ctx, settings.method))
        fail(openSslDescription(nullptr, SSL_ERROR_SSL));
    SSL_CTX_set_default_verify_paths(tls->ctx);
    if (!settings.extraCaFile.isEmpty() &&
        SSL_CTX_load_verify_locations(tls->ctx, QFile::encodeName(settings.extraCaFile).constData(), nullptr) != 1)
        fail(openSslDescription(nullptr, SSL_ERROR_SSL));
    SSL_CTX_set_verify(tls->ctx, SSL_VERIFY_PEER, nullptr);
    tls->trustedSha256 = settings.trustedSha256;
    SSL_CTX_set_cert_verify_callback(tls->ctx, verifyWithTrusted, tls.get());
    // Read whole socket chunks, not a record header and then its body: halves the system
    // calls of a large download. Reads always try the library's buffer before waiting.
    SSL_CTX_set_read_ahead(tls->ctx, 1);
    SSL_CTX_set_default_read_buffer_len(tls->ctx, 64 * 1024);
    tls->ssl = SSL_new(tls->ctx);
    if (!tls->ssl)
        fail(openSslDescription(nullptr, SSL_ERROR_SSL));
    SSL_set_mode(tls->ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_set_fd(tls->ssl, m_fd);
    const QByteArray host = settings.host.toUtf8();
    in_addr ip{};
    if (::inet_pton(AF_INET, host.constData(), &ip) == 1) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls->ssl), host.constData());
    } else {
        SSL_set1_host(tls->ssl, host.constData());
        X509_VERIFY_PARAM_set_hostflags(SSL_get0_param(tls->ssl), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    }
    if (!host.isEmpty())
        SSL_set_tlsext_host_name(tls->ssl, host.constData());
    m_tls = std::move(tls);

    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(m_readTimeoutMs);
    for (;;) {
        ERR_clear_error();
        errno = 0;
        const int r = SSL_connect(m_tls->ssl);
        if (r == 1)
            return;
        const int e = SSL_get_error(m_tls->ssl, r);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)
            fail(openSslDescription(m_tls->ssl, e));
        const int left = remainingMs(deadline);
        if (left == 0)
            fail(QStringLiteral("Read timed out."));
        if (!waitSlice(e == SSL_ERROR_WANT_READ ? Want::Read : Want::Write, std::min(left, kWaitSliceMs)))
            pumpAndCheck();
    }
}

}   // namespace imap
