#pragma once
// Bytes over a TCP connection, plain or TLS; knows nothing of IMAP. Every wait is cut into
// short slices with the caller's pump between them, so the window stays responsive.

#include "imap/CertificateInfo.h"
#include "imap/ConnectionSettings.h"
#include "platform/Pump.h"

#include <QList>
#include <QString>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace imap {

// Looks a host name up (IPv4): 0 and the address in network order, or an EAI_ code.
// Empty means the system's resolver; tests give one so no lookup leaves the machine.
using HostLookup = std::function<int(const QByteArray& host, quint32& address)>;

struct TlsSettings {
    QString host;   // SNI and the name the certificate must carry, as typed
    SslMethod method = SslMethod::SSLv23;
    QString extraCaFile;   // trusted besides the system's roots; empty for none
    // SHA-256 fingerprints of certificates the user pinned for this host and port. When any
    // is given, the server must present one of exactly these; none given: the chain and the
    // name are verified.
    QList<QByteArray> trustedSha256;
};

// "Socket Error # %d" CR LF text, with the numbers users know for the four common failures.
QString socketErrorText(int errnoValue);

class Transport {
public:
    virtual ~Transport() = default;
    // Connects (closing any previous connection); throws platform::Error with the user's text.
    virtual void open(const QString& host, quint16 port) = 0;
    virtual void writeAll(std::string_view bytes) = 0;
    // Waits (pumping) until at least one byte arrives; throws on time-out, close or error.
    virtual std::size_t receive(char* into, std::size_t max) = 0;
    // What has already arrived, without waiting; 0 when nothing.
    virtual std::size_t receiveAvailable(char* into, std::size_t max) = 0;
    // Runs the TLS handshake on the open connection; throws platform::Error with `failureText`
    // followed by CR LF and the library's description. A library that cannot be loaded fails
    // an implicit handshake with its own text, a STARTTLS one with `failureText` alone.
    virtual void startTls(const TlsSettings& tls, const QString& failureText, bool implicit) = 0;
    // The read time-out from now on, and the text its expiry fails with.
    virtual void setReadTimeout(int readTimeoutMs, const QString& expiredText) = 0;
    virtual bool isOpen() const = 0;
    // The server's certificate when the last handshake failed on it (not trusted, wrong
    // name, expired, or not the one trusted for this server); none otherwise.
    virtual const std::optional<CertificateInfo>& rejectedCertificate() const = 0;
    // The peer has hung up (or the socket failed) although we have not closed yet; also
    // true while the connect is still under way.
    virtual bool peerClosed() const = 0;
    virtual void close() = 0;
};

// The window's and quarvel-cli's time-outs: making the TCP connection, then each reply line.
inline constexpr int kConnectTimeoutMs = 10000;
inline constexpr int kReadTimeoutMs = 50000;

// What the client gives each transport it makes: its pump, its liveness (false once the
// client is gone: a wait that finds it so returns at once) and its time-outs.
struct TransportOptions {
    platform::Pump pump;
    std::shared_ptr<const bool> alive;
    int connectTimeoutMs = kConnectTimeoutMs;
    int readTimeoutMs = kReadTimeoutMs;
};
// Makes the transport of one connection.
using TransportFactory = std::function<std::unique_ptr<Transport>(const TransportOptions&)>;
// TCP with OpenSSL, host names looked up by `lookup` (empty: the system's resolver).
TransportFactory tcpTransports(HostLookup lookup = {});

// POSIX sockets, IPv4, with OpenSSL for TLS.
class TcpTransport final : public Transport {
public:
    struct Tls;   // the library's state of one connection; opaque outside Transport.cpp
    TcpTransport(const TransportOptions& options, HostLookup lookup);
    ~TcpTransport() override;
    TcpTransport(const TcpTransport&) = delete;
    TcpTransport& operator=(const TcpTransport&) = delete;

    void open(const QString& host, quint16 port) override;
    void writeAll(std::string_view bytes) override;
    std::size_t receive(char* into, std::size_t max) override;
    std::size_t receiveAvailable(char* into, std::size_t max) override;
    void startTls(const TlsSettings& tls, const QString& failureText, bool implicit) override;
    void setReadTimeout(int readTimeoutMs, const QString& expiredText) override;
    bool isOpen() const override { return m_fd >= 0; }
    const std::optional<CertificateInfo>& rejectedCertificate() const override { return m_rejectedCertificate; }
    bool peerClosed() const override;
    void close() override;

private:
    enum class Want { Read, Write };
    // One slice of waiting: true when the socket is ready. Throws when the owner went away
    // or the connection was closed while the pump ran.
    bool waitSlice(Want want, int sliceMs);
    void pumpAndCheck();
    void pumpIfDue();   // while data flows, the pump still runs every 50 ms
    std::size_t receiveWaiting(char* into, std::size_t max);
    [[noreturn]] void failAndClose(const QString& text);
    [[noreturn]] void throwClosedWhileWaiting();

    platform::Pump m_pump;
    std::shared_ptr<const bool> m_alive;
    HostLookup m_lookup;
    int m_connectTimeoutMs;
    int m_readTimeoutMs;
    QString m_readTimedOutText;
    int m_fd = -1;
    std::chrono::steady_clock::time_point m_lastPump = std::chrono::steady_clock::now();
    bool m_established = false;   // the TCP connect has completed
    std::unique_ptr<Tls> m_tls;
    std::optional<CertificateInfo> m_rejectedCertificate;
};

}   // namespace imap
