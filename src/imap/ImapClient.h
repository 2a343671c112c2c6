#pragma once
// The program's IMAP client: one method per command, each writing its tagged line and
// collecting the replies up to its tag. Runs on the caller's thread; waits pump events.

#include "imap/CertificateInfo.h"
#include "imap/ConnectionSettings.h"
#include "imap/ResponseParser.h"
#include "imap/ResponseReader.h"
#include "imap/Transport.h"
#include "platform/Pump.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace imap {

// Where the server may expect a TLS handshake first, a silent greeting is not waited out.
inline constexpr int kGreetingTimeoutMs = 10000;

// The port that an attempt uses: a change of TLS mode turns 143 into 993 (to Implicit) or
// 993 into 143 (to any other mode); other ports, and the same mode again, stay.
quint16 portForMode(quint16 port, TlsMode lastMode, TlsMode newMode);

// The answer to one pipelined FETCH.
struct FetchAnswer {
    bool received = false;   // the message came and the server said OK
    // Not received because the message is gone: its data came as NIL, the reply carried
    // [EXPUNGEISSUED], or the server said OK without sending it (RFC 2180 4.1).
    bool vanished = false;
    QString serverText;   // the tagged reply's text after its status word, code included
    explicit operator bool() const { return received; }
};

// What STATUS told of one mailbox; the items asked for, where the server sent them.
struct MailboxStatus {
    bool answered = false;   // the server said OK
    std::optional<quint32> messages;
    std::optional<quint32> uidNext;
    std::optional<quint32> uidValidity;
    std::optional<quint64> highestModSeq;   // asked where CONDSTORE is announced
    std::optional<quint64> size;            // asked where STATUS=SIZE is announced
    QString refusal;                        // the server's text when it said NO or BAD
};

// Why a sign-in token may not be sent under `mode` (none, or no TLS at all); empty when it
// may. Explicit TLS is no reason here: there a missing STARTTLS stops the sign-in instead.
QString tokenRefusal(TlsMode mode);

class ImapClient {
public:
    // Each connection's transport comes from `transports`; empty: TCP with the system's resolver.
    explicit ImapClient(platform::Pump pump = {}, TransportFactory transports = {});
    ~ImapClient();
    ImapClient(const ImapClient&) = delete;
    ImapClient& operator=(const ImapClient&) = delete;

    void setTimeouts(int connectTimeoutMs, int readTimeoutMs);
    // How long to wait for the greeting where the server may expect a TLS handshake first.
    void setGreetingTimeout(int greetingTimeoutMs) { m_greetingTimeoutMs = greetingTimeoutMs; }
    void setExtraCaFile(const QString& pemFile);   // trusted besides the system's roots
    // Fingerprints (SHA-256) of certificates the user trusted for a host and port; asked at
    // each handshake with the host as typed and the port actually used.
    using TrustedCertificates = std::function<QList<QByteArray>(const QString& host, quint16 port)>;
    void setTrustedCertificates(TrustedCertificates lookup) { m_trustedCertificates = std::move(lookup); }
    // The certificate the last attempt failed on, with where it was presented; none when the
    // last attempt did not fail on a certificate.
    struct CertificateFailure {
        QString host;
        quint16 port = 0;
        CertificateInfo certificate;
    };
    const std::optional<CertificateFailure>& certificateFailure() const { return m_certificateFailure; }

    // Connects, negotiates TLS as the mode says and signs in; on failure the connection is
    // closed and platform::Error (ErrorKind::Connect) carries the user's text.
    void connectAndLogin(const ConnectionSettings& settings);
    bool connected() const;   // false too once the server has hung up
    // The server answered the sign-in command itself with NO or BAD (wrong password, an
    // expired or revoked token), as opposed to failing to connect. Reset by each attempt.
    bool signInRefused() const { return m_signInRefused; }

    std::optional<QStringList> listMailboxes();   // nullopt when LIST is refused
    // The server's text when the last LIST was refused; nullopt after a LIST that succeeded.
    std::optional<QString> listRefusal() const { return m_listRefusal; }
    // False for a mailbox the last LIST marked \Noselect or \NonExistent: it holds no
    // messages, so it is never selected.
    bool selectable(const QString& mailbox) const { return !m_unselectable.contains(mailbox); }
    std::optional<int> select(const QString& mailbox);   // EXISTS count; nullopt when refused
    // EXAMINE: as select, read-only, so nothing the session does changes a flag (RFC 3501 6.3.2).
    std::optional<int> examine(const QString& mailbox);
    // The server's text when it refused the last SELECT or EXAMINE (empty otherwise).
    QString openRefusal() const { return m_openRefusal; }
    // The UIDVALIDITY the last SELECT or EXAMINE reported, if it did and was not refused.
    std::optional<quint32> uidValidity() const { return m_uidValidity; }
    // UID SEARCH ALL: every UID of the selected mailbox, ascending, which is the order of
    // their message numbers (RFC 3501 2.3.1.1); nullopt when refused. One command.
    std::optional<std::vector<quint32>> uidSearchAll();
    // SELECTs (or with readOnly EXAMINEs) every mailbox with up to `window` commands in
    // flight; each count as its own reply gives it (nullopt when refused). The last mailbox
    // stays selected.
    // Which id the server gives, from its last capability list.
    MessageIdKind messageIdKind() const;
    // FETCH 1:* (UID X-GM-MSGID RFC822.SIZE) or (UID EMAILID RFC822.SIZE), one command: each
    // message's UID, id and size by message number - 1. nullopt when the server gives no
    // ids, refuses, or leaves a number without its UID or id: then no id is trusted.
    std::optional<std::vector<MessageIdEntry>> fetchMessageIds();
    // EXPUNGE responses seen on this connection: message numbers moved when this changed.
    quint64 expungesSeen() const { return m_expunges; }
    std::vector<std::optional<int>> selectAll(const QStringList& mailboxes, std::size_t window = 64,
                                              bool readOnly = false);
    // STATUS (MESSAGES UIDNEXT UIDVALIDITY, HIGHESTMODSEQ and SIZE where announced) of
    // every mailbox in one round: every command is sent before any answer is read (up to
    // `window` in flight). Answers are matched by tag, their data by the mailbox's name; a
    // refusal concerns its mailbox alone. A name that would go as a literal is not asked
    // (not answered). Selects nothing.
    std::vector<MailboxStatus> statusAll(const QStringList& mailboxes, std::size_t window = 1024);
    // The server announced STATUS=SIZE: statusAll() tells each mailbox's bytes.
    bool statusTellsSizes() const;
    std::optional<QByteArray> fetchMessage(int number);   // the RFC822 literal's exact bytes

    // Pipelined FETCH n (RFC822): the command goes out by the time an answer is awaited
    // (those asked in one go leave in one write) and the literal's bytes go to sink as they
    // arrive, whichever request is awaited then. Replies are matched to
    // requests by tag, the message data by its number.
    void requestMessage(int number, LiteralSink& sink);
    // How requestMessage asks: BODY.PEEK[] (the same bytes, no \Seen set, RFC 3501 6.4.5)
    // instead of RFC822, and the UID with it. Both off: "FETCH n (RFC822)" exactly.
    void setFetchForm(bool peek, bool withUid) {
        m_fetchPeek = peek;
        m_fetchUid = withUid;
    }
    // Pipelined UID FETCH uid (UID BODY.PEEK[]<offset.count>): the message's bytes from
    // offset on, at most count of them, to sink as requestMessage does; number is the
    // message's number now, which its data comes under. Without peek, BODY[] (sets \Seen
    // as RFC822 does).
    void requestPart(int number, quint32 uid, quint64 offset, quint64 count, LiteralSink& sink);
    // The UID that came with the message finishMessage() last took, if the server sent one.
    std::optional<quint32> lastUid() const { return m_lastUid; }
    // Waits for the oldest request's tagged reply: received when the server sent the message
    // and said OK, else why not. Throws platform::Error on a lost link, time-out or BYE;
    // the connection is closed then and every request in flight is dropped.
    FetchAnswer finishMessage();
    std::size_t messagesInFlight() const { return m_inFlight.size(); }

    // Pipelined SELECT (or with readOnly EXAMINE), sent behind whatever is in flight: the
    // FETCHes sent after it ask for its messages. False, and nothing sent, for a name that
    // would go as a literal (it waits for the server's "+").
    bool requestOpen(const QString& mailbox, bool readOnly);
    // Waits for the oldest request, an open: as select() answers. From here on the
    // mailbox's count, UIDVALIDITY and refusal are the client's.
    std::optional<int> finishOpen();
    // Pipelined UID SEARCH ALL in the mailbox whose open went before it.
    void requestUidSearch();
    // Waits for the oldest request, a UID SEARCH: as uidSearchAll() answers.
    std::optional<std::vector<quint32>> finishUidSearch();
    // Pipelined fetchMessageIds() in the mailbox whose open went before it; false, and
    // nothing sent, where the server gives no ids.
    bool requestMessageIds();
    // Waits for the oldest request, the ids' FETCH: as fetchMessageIds() answers, for the
    // count the open gave.
    std::optional<std::vector<MessageIdEntry>> finishMessageIds();
    // Pipelined FETCH 1:* (UID RFC822.SIZE): every UID, as UID SEARCH ALL tells them, with
    // each message's size; for a server whose STATUS tells no sizes.
    void requestUidsAndSizes();
    // Waits for it: each message's UID and size by number - 1 (no id); nullopt when refused,
    // when a number came without its UID, the UIDs do not rise, or numbers moved meanwhile.
    std::optional<std::vector<MessageIdEntry>> finishUidsAndSizes();
    // Gives up the requests in flight: their replies can no longer be told from the next
    // command's, so the connection is closed (without a word) if any were left.
    void dropRequests();
    // The selected mailbox's message count as the client holds it: the EXISTS of the last
    // SELECT, then of every EXISTS response since (new mail, RFC 3501 7.3.1); 0 after a
    // refused SELECT.
    int messageCount() const { return m_messageCount; }

    // LOGOUT (errors ignored), close, then onDisconnected if a connection was open. Called
    // while a command waits (from the pump), it closes at once and that command fails.
    void disconnect();
    // Closes without a word to the server (after a failure); onDisconnected as above.
    void closeNow();
    std::function<void()> onDisconnected;
    // A server text marked [ALERT] (RFC 3501 7.1), which the user must see. Called while a
    // command waits: it must not start another command or block for long.
    std::function<void(const QString&)> onAlert;

    bool busy() const { return m_busy || !m_inFlight.empty(); }
    std::uint64_t bytesReceived() const { return m_reader.bytesReceived(); }
    quint16 lastPort() const { return m_lastPort; }   // after the port rule
    // False once this client is destroyed: lets a caller up the stack of a pumped wait
    // know whether it may still touch the client.
    std::shared_ptr<const bool> aliveToken() const { return m_alive; }

private:
    struct Part {
        QByteArray bytes;
        bool literal = false;
    };
    // How much one command's untagged responses may come to: past it the server is sending
    // what nobody asked for, and the command fails before memory or time run out.
    struct UntaggedBudget {
        std::size_t lines = 0;
        qint64 bytes = 0;
    };
    struct Reply {
        Status status = Status::None;
        QByteArray code;               // of the tagged reply
        QByteArray text;               // after the tag and the status word
        QList<QByteArray> alerts;      // texts of its [ALERT] responses
        bool capabilityData = false;   // a "* CAPABILITY" response came
        std::size_t untaggedLines = 0;
        qint64 untaggedBytes = 0;
    };
    // One command: its parts, what it keeps of the untagged data, and its answer to a "+".
    struct Command {
        std::vector<Part> parts;
        std::function<void(Response&)> onData;
        std::function<QByteArray(const Response&)> onContinuation;   // SASL exchanges
        UntaggedBudget budget;
        bool logout = false;   // its BYE is expected
    };
    struct InFlight {
        enum class Kind { Fetch, Open, Search, Status, Ids } kind = Kind::Fetch;
        QByteArray tag;
        int number = 0;   // FETCH: the message; SELECT: the mailbox's index
        LiteralSink* sink = nullptr;
        bool gotMessage = false;
        bool nilMessage = false;   // FETCH: its data came as NIL
        bool done = false;
        Status status = Status::None;
        QByteArray code;   // of the tagged reply
        QByteArray text;
        std::optional<int> exists;            // SELECT: the last EXISTS of its reply
        std::optional<quint32> uidValidity;   // SELECT: its [UIDVALIDITY] code
        std::vector<quint32> searchNumbers;   // UID SEARCH: every number of its data
        std::optional<quint32> uid;           // FETCH: the UID item of its data
        QByteArray mailbox;                   // STATUS: the name as sent
        std::optional<StatusItems> statusData;
        MessageIdKind idKind = MessageIdKind::None;   // the ids' FETCH: which it asked
        std::vector<MessageIdEntry> ids;              // and what came, by number - 1
        std::size_t idLines = 0;                      // its FETCH responses so far
    };
    Command command(const QByteArray& line) const;
    std::optional<int> open(const QString& mailbox, bool readOnly);
    Reply run(Command command);
    Reply run(const QByteArray& line) { return run(command(line)); }
    void writeParts(const QByteArray& tag, Command& command, Reply& reply, bool& answered);
    bool readUntilTagged(const QByteArray& tag, Command& command, Reply& reply, bool untilContinuation);
    // Reads, parses and applies the rules every reply line follows, whichever command it
    // answers: BYE ends it, ALERT reaches the user, EXISTS and EXPUNGE keep the count,
    // CAPABILITY the capabilities; the budget is charged.
    Response nextResponse(Reply& reply, const UntaggedBudget& budget, bool logout);
    void dispatchUntagged(const Response& r, Reply& reply, bool logout);
    void chargeBudget(const Response& r, Reply& reply, const UntaggedBudget& budget);
    UntaggedBudget budgetFor(UntaggedBudget asked) const;
    LiteralSink* routeLiteral(const QByteArray& lineSoFar);
    QByteArray nextTag() { return 'C' + QByteArray::number(++m_tagCounter); }
    void send(const QByteArray& line);
    void sendInFlight(const QByteArray& command, InFlight request);
    void flushOutgoing();
    // Reads until the oldest request in flight is answered and returns it.
    InFlight awaitOldest(std::optional<UntaggedBudget> asked = std::nullopt);
    // The requests the message data now arriving may answer: those before the first open
    // not yet answered (what follows it concerns a mailbox not selected yet).
    template <typename Match>
    InFlight* dataTarget(Match match);
    void takePipelined(const Response& r);
    void takeFetchData(const Response& r);
    void takeStatusData(const StatusItems& data);
    void requestIds(MessageIdKind kind);   // the ids' FETCH of `kind`; None: UIDs and sizes only
    [[noreturn]] void failInFlight();
    QByteArray listedBytes(const QString& mailbox) const;   // as the last LIST gave it
    std::vector<Part> mailboxCommand(const QByteArray& verb, const QString& mailbox) const;
    void readGreeting();
    void negotiateStartTls(const ConnectionSettings& settings);
    TlsSettings tlsSettings(const ConnectionSettings& settings) const;
    void startTls(const ConnectionSettings& settings, const QString& failureText, bool implicit);
    void openConnection(const ConnectionSettings& settings);
    void signIn(const ConnectionSettings& settings);
    void login(const ConnectionSettings& settings);
    void authenticateOAuth(const ConnectionSettings& settings);
    Reply runSignIn(Command command);
    void askCapabilitiesUnlessSent(const Reply& reply);
    [[noreturn]] void failSignIn(const Reply& reply, const QList<QByteArray>& untagged);
    void logoutQuietly();
    void closeTransport(bool notify);
    [[noreturn]] void failAfterLogout(const QString& text);
    void deliverAlerts(const QList<QByteArray>& alerts);
    bool greetingMayBeTls(const ConnectionSettings& settings) const;
    void requireIdle() const;

    platform::Pump m_pump;
    std::shared_ptr<bool> m_alive;
    int m_connectTimeoutMs = kConnectTimeoutMs;
    int m_readTimeoutMs = kReadTimeoutMs;
    int m_greetingTimeoutMs = kGreetingTimeoutMs;
    QString m_extraCaFile;
    TrustedCertificates m_trustedCertificates;
    std::optional<CertificateFailure> m_certificateFailure;
    TlsMode m_lastMode = TlsMode::NoTls;   // drives the port rule across attempts
    quint16 m_lastPort = 0;
    TransportFactory m_transports;
    std::unique_ptr<Transport> m_transport;
    ResponseReader m_reader;
    unsigned m_tagCounter = 0;
    int m_messageCount = 0;
    quint64 m_expunges = 0;
    std::optional<quint32> m_uidValidity;
    bool m_fetchPeek = false;
    bool m_fetchUid = false;
    std::optional<quint32> m_lastUid;
    // Decoded name -> name as the last LIST gave it. SELECT sends a listed name back as
    // listed, so one that is not valid modified UTF-7 (shown as received) still selects.
    QHash<QString, QByteArray> m_listedNames;
    QSet<QString> m_unselectable;
    std::optional<QString> m_listRefusal;
    QString m_openRefusal;
    QList<QByteArray> m_capabilities;   // the last announced; forgotten at STARTTLS (RFC 3501 6.2.1)
    bool m_startTlsOffered = false;     // by the greeting or any capability list of this connection
    bool m_signingIn = false;           // a refused LOGIN puts its alerts into the error text
    bool m_signedIn = false;            // before, every command gets the small budget
    bool m_signInRefused = false;
    bool m_busy = false;
    std::deque<InFlight> m_inFlight;
    QByteArray m_outgoing;           // pipelined command lines not yet written
    bool m_closedInFlight = false;   // closed while requests were in flight
    // Message data nobody asked for is read and dropped, never held.
    class DiscardSink : public LiteralSink {
    public:
        void begin(std::uint64_t) override {}
        void append(const char*, std::size_t) override {}
    } m_discard;
};

}   // namespace imap
