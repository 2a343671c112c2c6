#pragma once
// Bytes over a TCP connection, plain or TLS; knows nothing of IMAP. Every wait is cut into
// short slices with the caller's pump between them, so the window stays responsive.

#include "imap/ConnectionSettings.h"
#include "platform/Pump.h"

#include <QString>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

namespace imap {

// Looks a host name up (IPv4): 0 and the address in network order, or an EAI_ code.
// Empty means the system's resolver; tests install one so no lookup leaves the machine.
using HostLookup = std::function<int(const QByteArray& host, quint32& address)>;
void setHostLookup(HostLookup lookup);

struct TlsSettings {
    QString host;          // SNI and the name the certificate must carry, as typed
    SslMethod method = SslMethod::SSLv23;
    QString extraCaFile;   // trusted besides the system's roots; empty for none
};

// "Socket Error # %d" CR LF text, with the numbers users know for the four common failures.
QString socketErrorText(int errnoValue);

class Transport {
public:
    virtual ~Transport() = default;
    virtual void writeAll(std::string_view bytes) = 0;
    // Waits (pumping) until at least one byte arrives; throws on time-out, close or error.
    virtual std::size_t receive(char* into, std::size_t max) = 0;
    // What has already arrived, without waiting; 0 when nothing.
    virtual std::size_t receiveAvailable(char* into, std::size_t max) = 0;
    // Runs the TLS handshake on the open connection; throws platform::Error with `failureText`
    // (followed by CR LF and the library's description when `withDescription`).
    virtual void startTls(const TlsSettings& tls, const QString& failureText, bool withDescription) = 0;
    virtual bool isOpen() const = 0;
    virtual void close() = 0;
};

// POSIX sockets, IPv4, with OpenSSL for TLS.
class TcpTransport final : public Transport {
public:
    // `alive` is false once the owner is gone: a wait that finds it so returns at once.
    TcpTransport(platform::Pump pump, std::shared_ptr<const bool> alive, int connectTimeoutMs, int readTimeoutMs);
    ~TcpTransport() override;
    TcpTransport(const TcpTransport&) = delete;
    TcpTransport& operator=(const TcpTransport&) = delete;

    void open(const QString& host, quint16 port);
    void writeAll(std::string_view bytes) override;
    std::size_t receive(char* into, std::size_t max) override;
    std::size_t receiveAvailable(char* into, std::size_t max) override;
    void startTls(const TlsSettings& tls, const QString& failureText, bool withDescription) override;
    bool isOpen() const override { return m_fd >= 0; }
    // The peer has hung up (or the socket failed) although we have not closed yet; also
    // true while the TCP connect is still under way.
    bool peerClosed() const;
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
    int m_connectTimeoutMs;
    int m_readTimeoutMs;
    int m_fd = -1;
    std::chrono::steady_clock::time_point m_lastPump = std::chrono::steady_clock::now();
    bool m_established = false;   // the TCP connect has completed
    struct Tls;
    std::unique_ptr<Tls> m_tls;
};

}  // namespace imap
