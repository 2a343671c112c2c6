#pragma once
// Reads one complete server line: a CRLF line, and after a trailing "{n}" exactly n bytes
// and the rest of the line, as many times as the server announces literals.

#include <QByteArray>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace imap {

class Transport;

struct ResponseLine {
    QByteArray text;                      // the physical lines joined, each literal's "{n}" kept
    std::vector<qsizetype> literalEnds;   // offsets in `text` just after each literal's marker
    std::vector<QByteArray> literals;     // the literals' bytes, unchanged
};

// Where a literal's bytes go instead of memory, as they arrive.
class LiteralSink {
public:
    virtual ~LiteralSink() = default;
    // A literal of `size` bytes begins (again, if the server sends a second one).
    virtual void begin(std::uint64_t size) = 0;
    // Must not throw: the stream has to be read on whatever happens to the bytes.
    virtual void append(const char* data, std::size_t size) = 0;
};

// Picks a sink for the literal announced at the end of `lineSoFar`, or nullptr for memory.
using LiteralRoute = std::function<LiteralSink*(const QByteArray& lineSoFar, std::uint64_t size)>;

class ResponseReader {
public:
    static constexpr qsizetype kMaxLineChars = 16384;         // longer is a protocol error
    static constexpr std::size_t kBufferBytes = 256 * 1024;   // large reads keep the CPU cost low

    ResponseReader();
    ~ResponseReader();
    void attach(Transport* transport);   // a new connection: forgets what was buffered

    // The next non-empty line, trimmed of surrounding white space. Throws platform::Error
    // (closing the transport) on an over-long line or a literal size that cannot be.
    ResponseLine readLine();
    // Literals routed to a sink are left empty in the line.
    void setLiteralRoute(LiteralRoute route) { m_route = std::move(route); }
    // Throws away what has arrived but not been read, without waiting.
    void discardPending();
    // Raised for one reply that is one long line by nature (SEARCH: a number per message);
    // lines longer than the buffer are then gathered piece by piece.
    void setMaxLineChars(qsizetype chars) { m_maxLineChars = chars; }
    // Literals held in memory (not routed to a sink), all of one response together; more is
    // a protocol error.
    void setMaxMemoryLiteralBytes(std::uint64_t bytes) { m_maxMemoryLiteralBytes = bytes; }

    std::uint64_t bytesReceived() const { return m_bytesReceived; }

private:
    QByteArray nextPhysicalLine();
    QByteArray readLiteral(std::uint64_t size);
    void streamLiteral(std::uint64_t size, LiteralSink& sink);
    std::size_t fill();
    [[noreturn]] void protocolError(const char* text);

    Transport* m_transport = nullptr;
    std::unique_ptr<char[]> m_buffer;
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
    std::uint64_t m_bytesReceived = 0;
    // The last literal handed out. Once its reader has let it go, its memory takes the next
    // literal: a download then touches fresh pages only for a message larger than any before.
    QByteArray m_lastLiteral;
    LiteralRoute m_route;
    qsizetype m_maxLineChars = kMaxLineChars;
    std::uint64_t m_maxMemoryLiteralBytes = UINT64_MAX;
};

}   // namespace imap
