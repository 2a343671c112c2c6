/*
 * Checks how imap::ResponseReader turns a byte stream into ResponseLine values, joining the text
 * around literals and keeping the literal bytes apart. A scripted transport takes the place of the
 * socket: a test queues chunks, attaches the transport to a reader and calls readLine, which pulls
 * the chunks through receive. The later tests cover input that must fail, such as a huge announced
 * literal or a response text of more than 16384 characters, for which the reader also closes the
 * transport.
 */
#include "imap/ResponseReader.h"

#include "imap/Transport.h"
#include "platform/Error.h"

#include "QtPrinters.h"
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>

namespace {

// Hands out scripted chunks; after the last one the peer has gone.
class ChunkTransport final : public imap::Transport {
public:
    explicit ChunkTransport(std::deque<QByteArray> chunks) : m_chunks(std::move(chunks)) {}
    void open(const QString&, quint16) override {}
    void writeAll(std::string_view) override {}
    // Serves the front chunk alone, so one call does not cross a chunk border and may return less
    // than max. What does not fit stays queued for the next call.
    std::size_t receive(char* into, std::size_t max) override {
        if (m_chunks.empty())
            throw platform::Error(platform::ErrorKind::Connect, QStringLiteral("Connection Closed Gracefully."));
        QByteArray& front = m_chunks.front();
        const std::size_t n = std::min<std::size_t>(max, std::size_t(front.size()));
        std::memcpy(into, front.constData(), n);
        largestRequest = std::max(largestRequest, max);
        front.remove(0, qsizetype(n));
        if (front.isEmpty())
            m_chunks.pop_front();
        return n;
    }
    std::size_t receiveAvailable(char*, std::size_t) override { return 0; }
    void startTls(const imap::TlsSettings&, const QString&, bool) override {}
    void setReadTimeout(int, const QString&) override {}
    bool isOpen() const override { return !closed; }
    const std::optional<imap::CertificateInfo>& rejectedCertificate() const override { return m_noCertificate; }
    bool peerClosed() const override { return false; }
    // Just records the call, for the limit tests to look at.
    void close() override { closed = true; }

    bool closed = false;
    std::size_t largestRequest = 0;

private:
    std::deque<QByteArray> m_chunks;
    std::optional<imap::CertificateInfo> m_noCertificate;
};

TEST(ResponseReader, JoinsLiteralsAndTrimsLines) {
    ChunkTransport t({QByteArray("\r\n   * 1 FETCH (RFC822 {5}\r\nab"), QByteArray("c\r\n"),
                      QByteArray(" UID 9)  \r\nC2 OK done\r\n")});
    imap::ResponseReader reader;
    reader.attach(&t);
    const imap::ResponseLine first = reader.readLine();
    // The empty line, the blanks before the star and those at the end are dropped, but the blank
    // that opens the piece after the literal stays, as it parts {5} from UID.
    EXPECT_EQ(first.text, QByteArray("* 1 FETCH (RFC822 {5} UID 9)"));
    ASSERT_EQ(first.literals.size(), 1u);
    // The count of 5 decides where the literal ends, so its CR and LF are data. Its bytes come
    // from two chunks.
    EXPECT_EQ(first.literals[0], QByteArray("abc\r\n"));
    EXPECT_EQ(first.literalEnds[0], qsizetype(std::strlen("* 1 FETCH (RFC822 {5}")));
    // This response came in the same chunk as the end of the first, so the reader must keep unread
    // bytes between calls.
    EXPECT_EQ(reader.readLine().text, QByteArray("C2 OK done"));
}

TEST(ResponseReader, LiteralBytesArriveUnchanged) {
    QByteArray body;
    // As 7 is odd, i * 7 takes all 256 byte values within 256 steps; i / 256 shifts the next block
    // by one, so a lost or swapped block would show.
    for (int i = 0; i < 700000; ++i)
        body += char(i * 7 + i / 256);   // every byte value, CR and LF among them
    std::deque<QByteArray> chunks{"* 3 FETCH (RFC822 {" + QByteArray::number(body.size()) + "}\r\n"};
    for (qsizetype at = 0; at < body.size(); at += 100000)
        chunks.push_back(body.mid(at, 100000));
    chunks.push_back(")\r\n");
    quint64 total = 0;
    for (const QByteArray& c : chunks)
        total += quint64(c.size());
    ChunkTransport t(chunks);
    imap::ResponseReader reader;
    reader.attach(&t);
    const imap::ResponseLine line = reader.readLine();
    ASSERT_EQ(line.literals.size(), 1u);
    EXPECT_TRUE(line.literals[0] == body);
    EXPECT_EQ(reader.bytesReceived(), total);
}

TEST(ResponseReader, AnnouncedHugeLiteralReservesNothingUpFront) {
    // The server announces ~93 GB and then hangs up: the reader must fail cleanly, having
    // asked for no more than one read buffer at a time.
    ChunkTransport t({QByteArray("* 1 FETCH (RFC822 {99999999999}\r\nonly this")});
    imap::ResponseReader reader;
    reader.attach(&t);
    try {
        reader.readLine();
        FAIL() << "no error";
    } catch (const platform::Error& e) {
        EXPECT_EQ(e.userText, QStringLiteral("Connection Closed Gracefully."));
    }
    // Looks at the size asked for, not received: a request sized by the announced count would show
    // here although few bytes came back.
    EXPECT_LE(t.largestRequest, imap::ResponseReader::kBufferBytes);
}

TEST(ResponseReader, LineLimit) {
    {
        ChunkTransport t({QByteArray(16384, 'a') + "\r\n"});
        imap::ResponseReader reader;
        reader.attach(&t);
        EXPECT_EQ(reader.readLine().text.size(), 16384);
    }
    // The first input is one character over the limit, not counting CR and LF. The second has no
    // line end, so the reader must give up while still reading; waiting for one would end in the
    // transport's connection error instead.
    for (const QByteArray& wire : {QByteArray(16385, 'a') + "\r\n", QByteArray(40000, 'a')}) {
        ChunkTransport t({wire});
        imap::ResponseReader reader;
        reader.attach(&t);
        try {
            reader.readLine();
            FAIL() << "no error";
        } catch (const platform::Error& e) {
            EXPECT_EQ(e.userText, QStringLiteral("Max line length exceeded."));
        }
        EXPECT_TRUE(t.closed);
    }
}

TEST(ResponseReader, LineLimitCoversTheWholeResponseAcrossLiterals) {
    // Each piece between literals is short; together they pass the limit. Without the
    // whole-response limit this goes on for as long as the server cares to send.
    QByteArray flood = "* LIST () \"/\" {0}\r\n";
    // Each round adds 6 bytes, 4 of them text, so the text passes 26000 characters even without
    // the line ends.
    while (flood.size() < 40000)
        flood += " {0}\r\n";
    flood += "\r\n";
    ChunkTransport t({flood});
    imap::ResponseReader reader;
    reader.attach(&t);
    try {
        reader.readLine();
        FAIL() << "no error";
    } catch (const platform::Error& e) {
        EXPECT_EQ(e.userText, QStringLiteral("Max line length exceeded."));
    }
    EXPECT_TRUE(t.closed);
}

}   // namespace
