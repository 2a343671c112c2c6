// The IMAP client's whole reply loop on whatever a server may send: a session of sign-in,
// LIST, EXAMINE, UID SEARCH, two pipelined FETCHes, a pipelined SELECT of every mailbox and
// LOGOUT, read from one scripted stream. The first byte picks how the bytes arrive (1 to 64
// per receive) and whether the sign-in sends a token (AUTHENTICATE) or a password (LOGIN).

#include <algorithm>
#include <cstring>
#include <string_view>

#include "FuzzCheck.h"
#include "imap/ImapClient.h"
#include "imap/Transport.h"
#include "platform/Error.h"

namespace {

// The server's bytes in chunks; what the client writes is dropped. At the end the
// connection closes, as a real one does.
class ScriptedTransport final : public imap::Transport {
public:
    ScriptedTransport(const std::uint8_t* data, std::size_t size, std::size_t chunk)
        : m_data(data), m_size(size), m_chunk(chunk) {}

    void open(const QString&, quint16) override { m_open = true; }
    void writeAll(std::string_view) override {
        if (!m_open)
            throw platform::Error(platform::ErrorKind::Connect, QStringLiteral("Not connected."));
    }
    std::size_t receive(char* into, std::size_t max) override {
        const std::size_t got = receiveAvailable(into, max);
        if (got == 0) {
            m_open = false;
            throw platform::Error(platform::ErrorKind::Connect, QStringLiteral("Connection Closed Gracefully."));
        }
        return got;
    }
    std::size_t receiveAvailable(char* into, std::size_t max) override {
        const std::size_t got = std::min({max, m_chunk, m_size - m_offset});
        std::memcpy(into, m_data + m_offset, got);
        m_offset += got;
        return got;
    }
    void startTls(const imap::TlsSettings&, const QString&, bool) override {}
    void setReadTimeout(int, const QString&) override {}
    bool isOpen() const override { return m_open; }
    const std::optional<imap::CertificateInfo>& rejectedCertificate() const override { return m_noCertificate; }
    bool peerClosed() const override { return !m_open; }
    void close() override { m_open = false; }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_chunk;
    std::size_t m_offset = 0;
    bool m_open = false;
    std::optional<imap::CertificateInfo> m_noCertificate;
};

// Checks that a message's bytes never run past what its literal announced.
class CheckingSink final : public imap::LiteralSink {
public:
    void begin(std::uint64_t size) override {
        m_announced = size;
        m_received = 0;
    }
    void append(const char*, std::size_t size) override {
        m_received += size;
        FUZZ_CHECK(m_received <= m_announced);
    }

private:
    std::uint64_t m_announced = 0;
    std::uint64_t m_received = 0;
};

template <typename Step>
void attempt(Step step) {
    try {
        step();
    } catch (const platform::Error&) {
        // the stream ended, or the client refused it: both are answers
    }
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::size_t chunk = std::size_t(data[0] % 64) + 1;
    imap::ImapClient client({}, [&](const imap::TransportOptions&) {
        return std::make_unique<ScriptedTransport>(data + 1, size - 1, chunk);
    });
    imap::ConnectionSettings settings;
    settings.host = QStringLiteral("127.0.0.1");
    settings.port = 143;
    settings.tls = (data[0] & 0x80) ? imap::TlsMode::Implicit : imap::TlsMode::NoTls;
    settings.user = QStringLiteral("ann");
    if (data[0] & 0x80)
        settings.accessToken = QStringLiteral("token");
    else
        settings.password = QStringLiteral("secret");
    attempt([&] { client.connectAndLogin(settings); });
    QStringList names;
    attempt([&] { names = client.listMailboxes().value_or(QStringList()); });
    attempt([&] {
        if (client.examine(QStringLiteral("INBOX")))
            (void)client.uidSearchAll();
    });
    FUZZ_CHECK(client.messageCount() >= 0);
    CheckingSink first, second;
    attempt([&] {
        client.setFetchForm(true, true);
        client.requestMessage(1, first);
        client.requestMessage(2, second);
        while (client.messagesInFlight() > 0)
            (void)client.finishMessage();
    });
    client.dropRequests();
    attempt([&] {
        const std::vector<std::optional<int>> counts = client.selectAll(names, 4);
        FUZZ_CHECK(counts.size() == std::size_t(names.size()));
    });
    FUZZ_CHECK(!client.busy());
    client.disconnect();
    return 0;
}
