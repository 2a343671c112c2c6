// The response reader and parser on whatever a server may send: the first byte picks how
// the bytes arrive (1 to 64 per receive), the rest is the stream. Every line the reader
// hands out is run through each parser entry point.

#include <algorithm>
#include <cstring>
#include <string_view>

#include "FuzzCheck.h"
#include "imap/ResponseParser.h"
#include "imap/ResponseReader.h"
#include "imap/Transport.h"
#include "platform/Error.h"

namespace {

// The server's bytes in chunks; at the end the connection closes, as a real one does.
class BytesTransport final : public imap::Transport {
public:
    BytesTransport(const std::uint8_t* data, std::size_t size, std::size_t chunk)
        : m_data(data), m_size(size), m_chunk(chunk) {}

    void open(const QString&, quint16) override {}
    void writeAll(std::string_view) override {}
    std::size_t receive(char* into, std::size_t max) override {
        const std::size_t got = receiveAvailable(into, max);
        if (got == 0)
            throw platform::Error(platform::ErrorKind::Connect, QStringLiteral("Connection Closed Gracefully."));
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
    bool peerClosed() const override { return false; }
    void close() override { m_open = false; }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_chunk;
    std::size_t m_offset = 0;
    bool m_open = true;
    std::optional<imap::CertificateInfo> m_noCertificate;
};

void parse(const imap::ResponseLine& line) {
    FUZZ_CHECK(line.literalEnds.size() == line.literals.size());
    qsizetype previous = 0;
    for (const qsizetype end : line.literalEnds) {
        FUZZ_CHECK(end >= previous && end <= line.text.size());
        previous = end;
    }
    for (const imap::Token& token : imap::tokenize(line))
        (void)imap::statusWord(token.value);
    const imap::Words words = imap::splitWords(line.text, 3);
    FUZZ_CHECK(words.words.size() <= 3);
    (void)imap::asciiText(words.rest);
    const imap::Response r = imap::parseResponse(line);
    FUZZ_CHECK(!r.fetch || r.name == "FETCH");
    FUZZ_CHECK(!r.list || r.name == "LIST");
    FUZZ_CHECK(r.searchNumbers.empty() || r.name == "SEARCH");
    for (const quint32 number : r.searchNumbers)
        FUZZ_CHECK(number > 0);
    FUZZ_CHECK(r.number >= -1);
    (void)r.announces("STARTTLS");
    (void)r.untaggedText();
    (void)imap::fetchLiteralNumber(line.text);
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    BytesTransport transport(data + 1, size - 1, std::size_t(data[0] % 64) + 1);
    imap::ResponseReader reader;
    reader.attach(&transport);
    try {
        for (;;)
            parse(reader.readLine());
    } catch (const platform::Error&) {
        // the stream ended, or the reader refused it: both are answers
    }
    return 0;
}
