#include "imap/ResponseReader.h"

#include "imap/Transport.h"
#include "platform/Error.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace imap {

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// The size of a literal announced at the end of the line ("{123}"), or -1 if none.
// Sizes that cannot be held in memory count as a protocol error (-2).
std::int64_t announcedLiteral(const QByteArray& line) {
    if (!line.endsWith('}'))
        return -1;
    const qsizetype open = line.lastIndexOf('{');
    if (open < 0 || open + 2 > line.size() - 1)
        return -1;
    std::uint64_t size = 0;
    for (qsizetype i = open + 1; i < line.size() - 1; ++i) {
        const char c = line[i];
        if (c < '0' || c > '9')
            return -1;
        if (size > (std::uint64_t(std::numeric_limits<qsizetype>::max()) / 4 - 9) / 10)
            return -2;   // checked before it overflows
        size = size * 10 + std::uint64_t(c - '0');
    }
    return std::int64_t(size);
}

}   // namespace

ResponseReader::ResponseReader() : m_buffer(new char[kBufferBytes]) {}

ResponseReader::~ResponseReader() = default;

void ResponseReader::attach(Transport* transport) {
    m_transport = transport;
    m_begin = m_end = 0;
}

void ResponseReader::protocolError(const char* text) {
    m_begin = m_end = 0;
    if (m_transport)
        m_transport->close();   // the stream is out of step; nothing after this can be trusted
    platform::Error error(platform::ErrorKind::Connect, QString::fromLatin1(text));
    error.serverBrokeProtocol = true;
    throw error;
}

void ResponseReader::discardPending() {
    m_begin = m_end = 0;
    if (!m_transport)
        return;
    // Bounded: a server that floods us is caught by the next reply's parsing instead.
    for (int i = 0; i < 64; ++i) {
        const std::size_t got = m_transport->receiveAvailable(m_buffer.get(), kBufferBytes);
        if (got == 0)
            break;
        m_bytesReceived += got;
    }
}

std::size_t ResponseReader::fill() {
    if (m_begin > 0) {
        std::memmove(m_buffer.get(), m_buffer.get() + m_begin, m_end - m_begin);
        m_end -= m_begin;
        m_begin = 0;
    }
    const std::size_t got = m_transport->receive(m_buffer.get() + m_end, kBufferBytes - m_end);
    m_end += got;
    m_bytesReceived += got;
    return got;
}

QByteArray ResponseReader::nextPhysicalLine() {
    std::size_t scanned = 0;   // bytes already searched for LF
    QByteArray gathered;       // the start of a line longer than the buffer holds
    const std::size_t maxChars = std::size_t(m_maxLineChars);
    for (;;) {
        const char* start = m_buffer.get() + m_begin;
        const std::size_t available = m_end - m_begin;
        if (const void* lf = std::memchr(start + scanned, '\n', available - scanned)) {
            std::size_t length = std::size_t(static_cast<const char*>(lf) - start);
            m_begin += length + 1;
            QByteArray line = gathered + QByteArray(start, qsizetype(length));
            if (line.endsWith('\r'))
                line.chop(1);
            if (std::size_t(line.size()) > maxChars)
                protocolError("Max line length exceeded.");
            return line;
        }
        scanned = available;
        if (std::size_t(gathered.size()) + available > maxChars + 1)
            protocolError("Max line length exceeded.");   // no need to wait for the rest
        if (available == kBufferBytes) {
            gathered.append(start, qsizetype(available));
            m_begin = m_end;
            scanned = 0;
        }
        if (!m_transport)
            protocolError("Connection Closed Gracefully.");
        fill();
    }
}

QByteArray ResponseReader::readLiteral(std::uint64_t size) {
    QByteArray out;
    if (m_lastLiteral.isDetached() && m_lastLiteral.capacity() > 0) {
        out.swap(m_lastLiteral);
        out.resize(0);   // keeps the capacity: nobody else shares this block
    }
    std::uint64_t remaining = size;
    const std::size_t buffered = std::min<std::uint64_t>(remaining, m_end - m_begin);
    if (buffered > 0) {
        out.append(m_buffer.get() + m_begin, qsizetype(buffered));
        m_begin += buffered;
        remaining -= buffered;
    }
    // The rest goes straight into the result. Memory grows with the bytes that actually
    // arrive (doubling), never with the size the server merely announced.
    while (remaining > 0) {
        const qsizetype chunk = qsizetype(std::min<std::uint64_t>(remaining, kBufferBytes));
        const qsizetype have = out.size();
        if (out.capacity() - have < chunk) {
            const std::uint64_t doubled = std::max<std::uint64_t>(std::uint64_t(have) * 2, std::uint64_t(have + chunk));
            out.reserve(qsizetype(std::min<std::uint64_t>(doubled, std::uint64_t(have) + remaining)));
        }
        out.resize(have + chunk);
        // No clean-up on a throw: the owner may be gone (see TcpTransport::pumpAndCheck).
        const std::size_t got = m_transport->receive(out.data() + have, std::size_t(chunk));
        out.resize(have + qsizetype(got));
        m_bytesReceived += got;
        remaining -= got;
    }
    m_lastLiteral = out;   // shared until the caller drops its copy
    return out;
}

void ResponseReader::streamLiteral(std::uint64_t size, LiteralSink& sink) {
    sink.begin(size);
    std::uint64_t remaining = size;
    while (remaining > 0) {
        if (m_begin == m_end) {
            m_begin = m_end = 0;
            // No clean-up on a throw: the owner may be gone (see TcpTransport::pumpAndCheck).
            const std::size_t got = m_transport->receive(m_buffer.get(), kBufferBytes);
            m_end = got;
            m_bytesReceived += got;
        }
        const std::size_t take = std::size_t(std::min<std::uint64_t>(remaining, m_end - m_begin));
        sink.append(m_buffer.get() + m_begin, take);
        m_begin += take;
        remaining -= take;
    }
}

ResponseLine ResponseReader::readLine() {
    ResponseLine line;
    std::uint64_t heldLiteralBytes = 0;
    for (;;) {
        QByteArray physical = nextPhysicalLine();
        qsizetype from = 0;
        qsizetype to = physical.size();
        if (line.literals.empty()) {
            while (from < to && isBlank(physical[from]))
                ++from;
            if (from == to)
                continue;   // empty lines are skipped
        }
        while (to > from && isBlank(physical[to - 1]))
            --to;
        if (from > 0 || to < physical.size())
            physical = physical.mid(from, to - from);
        const std::int64_t size = announcedLiteral(physical);
        line.text += physical;
        // The limit holds for the whole response, not each piece between literals: else
        // a flood of "{0}" would grow it without bound.
        if (line.text.size() > m_maxLineChars)
            protocolError("Max line length exceeded.");
        if (size == -2)
            protocolError("Invalid literal size.");
        if (size < 0)
            return line;
        line.literalEnds.push_back(line.text.size());
        if (LiteralSink* sink = m_route ? m_route(line.text, std::uint64_t(size)) : nullptr) {
            streamLiteral(std::uint64_t(size), *sink);
            line.literals.emplace_back();
        } else {
            heldLiteralBytes += std::uint64_t(size);
            if (heldLiteralBytes > m_maxMemoryLiteralBytes)
                protocolError("Literal too long.");
            line.literals.push_back(readLiteral(std::uint64_t(size)));
        }
    }
}

}   // namespace imap
