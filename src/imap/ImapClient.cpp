#include "imap/ImapClient.h"

#include "imap/ImapClientText.h"
#include "imap/Transport.h"
#include "imap/Utf7.h"
#include "platform/Error.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace imap {

namespace {

using detail::BusyScope;
using detail::byeText;
using detail::latin;
using detail::quoted;
using platform::Error;
using platform::ErrorKind;

// A UID SEARCH reply of a million messages is some 8 MB on one line; never more than this.
constexpr qsizetype kMaxSearchLineChars = 64 * 1024 * 1024;
// A UID takes at most 10 digits and a space; the slack covers mail arriving meanwhile.
constexpr qint64 kSearchBytesPerMessage = 11;
constexpr qint64 kSearchSlackMessages = 1000;
// A command's untagged responses: far more than any honest reply (a LIST of every mailbox,
// a SELECT's few lines), far less than what would exhaust memory.
constexpr std::size_t kCommandLines = 1000000;
constexpr qint64 kCommandBytes = 64 * 1024 * 1024;
// Pipelined commands held before they go out in one write.
constexpr qsizetype kOutgoingFlushBytes = 16 * 1024;
// Literals held in memory (mailbox names); messages go to sinks instead.
constexpr std::uint64_t kMemoryLiteralBytes = 1024 * 1024;

// A quoted string holds 7-bit text without CR, LF or NUL (RFC 3501 9, "QUOTED-CHAR"):
// anything else, such as a name a server lists in raw UTF-8, goes as a literal.
bool needsLiteral(const QByteArray& bytes) {
    return std::any_of(bytes.begin(), bytes.end(), [](char c) {
        return c == '\r' || c == '\n' || c == '\0' || static_cast<unsigned char>(c) > 0x7f;
    });
}

// The whole UID SEARCH reply of a mailbox of `messages`: what was asked, not what is sent.
qsizetype searchBound(int messages) {
    const qint64 bound = kSearchBytesPerMessage * (qint64(messages) + kSearchSlackMessages);
    return qsizetype(std::clamp<qint64>(bound, ResponseReader::kMaxLineChars, kMaxSearchLineChars));
}

int clampedCount(qint64 number) {
    return int(std::min<qint64>(number, std::numeric_limits<int>::max()));
}

// Before a command goes out, the caller's pump runs once, as inside a wait: a stop asked
// between two commands throws there, and the next command never reaches the server. Its
// handlers see the client busy, so none puts a command of its own on the wire first.
void pumpBeforeSending(const platform::Pump& pump, bool& busy, const std::shared_ptr<bool>& alive) {
    if (!pump)
        return;
    const platform::Pump own = pump;   // a handler may destroy the client, and its pump with it
    const bool wasBusy = std::exchange(busy, true);
    try {
        own();
    } catch (...) {
        if (*alive)
            busy = wasBusy;
        throw;
    }
    if (!*alive)
        throw Error(ErrorKind::Connect, latin("The connection was closed while waiting for the server."));
    busy = wasBusy;
}

}   // namespace

quint16 portForMode(quint16 port, TlsMode lastMode, TlsMode newMode) {
    if (lastMode == newMode)
        return port;
    if (newMode == TlsMode::Implicit)
        return port == 143 ? 993 : port;
    return port == 993 ? 143 : port;
}

ImapClient::ImapClient(platform::Pump pump, TransportFactory transports)
    : m_pump(std::move(pump)), m_alive(std::make_shared<bool>(true)),
      m_transports(transports ? std::move(transports) : tcpTransports()) {
    m_reader.setLiteralRoute([this](const QByteArray& lineSoFar, std::uint64_t) { return routeLiteral(lineSoFar); });
    m_reader.setMaxMemoryLiteralBytes(kMemoryLiteralBytes);
}

ImapClient::~ImapClient() {
    // A command may be waiting further up the stack (we were destroyed from the pump): it
    // sees the token and returns without touching us.
    *m_alive = false;
    m_transport.reset();
}

void ImapClient::setTimeouts(int connectTimeoutMs, int readTimeoutMs) {
    m_connectTimeoutMs = connectTimeoutMs;
    m_readTimeoutMs = readTimeoutMs;
}

void ImapClient::setExtraCaFile(const QString& pemFile) {
    m_extraCaFile = pemFile;
}

bool ImapClient::connected() const {
    return m_transport && m_transport->isOpen() && !m_transport->peerClosed();
}

void ImapClient::requireIdle() const {
    // Re-entrancy: a handler run by the pump must not put a second command on the wire.
    if (m_busy || !m_inFlight.empty())
        throw Error(ErrorKind::Connect, latin("Another command is still waiting for the server."));
}

void ImapClient::closeTransport(bool notify) {
    const bool wasOpen = m_transport && m_transport->isOpen();
    m_outgoing.clear();
    if (!m_inFlight.empty()) {
        // The sinks belong to callers that are waiting or about to: no byte goes to them now.
        m_inFlight.clear();
        m_closedInFlight = true;
    }
    if (m_transport)
        m_transport->close();
    if (wasOpen && notify && onDisconnected) {
        const auto handler = onDisconnected;
        handler();
    }
}

void ImapClient::closeNow() {
    closeTransport(true);
}

void ImapClient::disconnect() {
    if (!m_transport || !m_transport->isOpen())
        return;
    if (m_busy || !m_inFlight.empty()) {
        // Called from the pump while a command waits or requests are in flight: they own
        // the wire, so no LOGOUT; closing makes them fail as soon as they are awaited.
        closeTransport(true);
        return;
    }
    if (!m_transport->peerClosed()) {
        const auto alive = m_alive;
        try {
            BusyScope busy(m_busy, m_alive);
            logoutQuietly();
        } catch (const Error&) {
            if (!*alive)
                return;
        }
    }
    closeTransport(true);
}

void ImapClient::logoutQuietly() {
    const auto alive = m_alive;
    try {
        Command logout = command(QByteArrayLiteral("LOGOUT"));
        logout.logout = true;
        run(std::move(logout));
    } catch (const Error&) {
        if (!*alive)
            throw;   // nothing of ours may be touched any more
    }
}

void ImapClient::failAfterLogout(const QString& text) {
    logoutQuietly();
    closeTransport(true);
    throw Error(ErrorKind::Connect, text);
}

void ImapClient::send(const QByteArray& line) {
    m_transport->writeAll(std::string_view(line.constData(), std::size_t(line.size())));
}

void ImapClient::deliverAlerts(const QList<QByteArray>& alerts) {
    if (!onAlert)
        return;
    const auto alive = m_alive;
    const auto handler = onAlert;
    for (const QByteArray& alert : alerts) {
        handler(asciiText(alert));
        if (!*alive)
            return;
    }
}

ImapClient::Command ImapClient::command(const QByteArray& line) const {
    Command c;
    c.parts.push_back(Part{line});
    c.budget = UntaggedBudget{kCommandLines, kCommandBytes};
    return c;
}

ImapClient::UntaggedBudget ImapClient::budgetFor(UntaggedBudget asked) const {
    if (m_signedIn)
        return asked;
    // Before the sign-in (and so before STARTTLS) anyone on the path may be talking: a
    // greeting, a capability list and the sign-in's answer are a few lines.
    constexpr UntaggedBudget kBeforeSignIn{1000, 1024 * 1024};
    return UntaggedBudget{std::min(asked.lines, kBeforeSignIn.lines), std::min(asked.bytes, kBeforeSignIn.bytes)};
}

void ImapClient::chargeBudget(const Response& r, Reply& reply, const UntaggedBudget& budget) {
    qint64 bytes = r.line.text.size();
    for (const QByteArray& literal : r.line.literals)
        bytes += literal.size();
    ++reply.untaggedLines;
    reply.untaggedBytes += bytes;
    if (reply.untaggedLines <= budget.lines && reply.untaggedBytes <= budget.bytes)
        return;
    closeTransport(false);   // the rest of the reply cannot be told from what follows
    Error error(ErrorKind::Connect,
                latin("The server sent more than a command's answer may hold (over %1 lines or %2 bytes); the "
                      "connection was closed.")
                    .arg(budget.lines)
                    .arg(budget.bytes));
    error.serverBrokeProtocol = true;
    throw error;
}

void ImapClient::dispatchUntagged(const Response& r, Reply& reply, bool logout) {
    if (r.capabilities) {
        m_capabilities = *r.capabilities;
        m_startTlsOffered = m_startTlsOffered || containsCapability(m_capabilities, "STARTTLS");
        reply.capabilityData = reply.capabilityData || r.name == "CAPABILITY";
    }
    if (r.alert())
        reply.alerts << r.text;
    if (r.kind != Response::Kind::Untagged)
        return;
    if (r.status == Status::Bye && !logout) {
        closeTransport(false);
        throw Error(ErrorKind::Connect, byeText(r.text));
    }
    if (r.name == "EXISTS" && r.number >= 0)
        m_messageCount = clampedCount(r.number);   // new mail (RFC 3501 7.3.1)
    else if (r.name == "EXPUNGE" && r.number > 0) {
        ++m_expunges;
        if (m_messageCount > 0)
            --m_messageCount;   // RFC 3501 7.4.1
        // The messages after it move down a number: so do the FETCHes in flight that name
        // them, so their data is still theirs (one of the expunged message gets none). Those
        // behind an open still to be answered are another mailbox's.
        for (InFlight& request : m_inFlight) {
            if (request.kind == InFlight::Kind::Open && !request.done)
                break;
            if (request.kind != InFlight::Kind::Fetch || request.done)
                continue;
            if (request.number > r.number)
                --request.number;
            else if (request.number == r.number)
                request.number = 0;
        }
    }
}

Response ImapClient::nextResponse(Reply& reply, const UntaggedBudget& budget, bool logout) {
    Response r = parseResponse(m_reader.readLine());
    chargeBudget(r, reply, budget);
    dispatchUntagged(r, reply, logout);
    return r;
}

bool ImapClient::readUntilTagged(const QByteArray& tag, Command& command, Reply& reply, bool untilContinuation) {
    for (;;) {
        Response r = nextResponse(reply, command.budget, command.logout);
        if (r.kind == Response::Kind::Tagged && (r.tag == tag || r.tag.isEmpty())) {
            reply.status = r.status;
            reply.code = r.code;
            reply.text = r.text;
            return true;
        }
        if (r.kind == Response::Kind::Continuation) {
            if (untilContinuation)
                return false;
            if (command.onContinuation)
                send(command.onContinuation(r) + "\r\n");
        } else if (r.kind == Response::Kind::Untagged && command.onData) {
            command.onData(r);
        }
    }
}

void ImapClient::writeParts(const QByteArray& tag, Command& command, Reply& reply, bool& answered) {
    QByteArray out = tag + ' ';
    for (const Part& part : command.parts) {
        if (!part.literal) {
            out += part.bytes;
            continue;
        }
        if (containsCapability(m_capabilities, "LITERAL+")) {
            // Non-synchronizing literal (RFC 7888): no wait for the server's "+".
            out += '{' + QByteArray::number(part.bytes.size()) + "+}\r\n" + part.bytes;
            continue;
        }
        // Synchronizing literal (RFC 3501 7.5): the bytes follow the server's "+".
        out += '{' + QByteArray::number(part.bytes.size()) + "}\r\n";
        send(out);
        if (readUntilTagged(tag, command, reply, true)) {
            answered = true;   // refused before the literal was sent
            return;
        }
        out = part.bytes;
    }
    send(out + "\r\n");
}

ImapClient::Reply ImapClient::run(Command command) {
    if (!command.logout)   // the goodbye goes out after a stop too
        pumpBeforeSending(m_pump, m_busy, m_alive);
    if (!m_transport || !m_transport->isOpen())
        throw Error(ErrorKind::Connect, latin("Not connected."));
    // Whatever arrived unasked since the last reply is dropped, so that it cannot be taken
    // for this command's answer. No waiting for more: the last reply ended at its tag.
    m_reader.discardPending();
    const QByteArray tag = nextTag();
    command.budget = budgetFor(command.budget);
    Reply reply;
    bool answered = false;
    writeParts(tag, command, reply, answered);
    if (!answered)
        readUntilTagged(tag, command, reply, false);
    if (!(m_signingIn && reply.status != Status::Ok))   // else the error text holds them
        deliverAlerts(reply.alerts);
    return reply;
}

std::optional<QStringList> ImapClient::listMailboxes() {
    requireIdle();
    BusyScope busy(m_busy, m_alive);
    QStringList names;
    QHash<QString, QByteArray> listed;
    QSet<QString> unselectable;
    Command list = command(QByteArrayLiteral("LIST \"\" *"));
    list.onData = [&](Response& r) {
        if (!r.list)
            return;
        const std::optional<QString> decoded = utf7::decode(r.list->name);
        names << (decoded ? *decoded : asciiText(r.list->name));   // not modified UTF-7: as received
        if (!listed.contains(names.back())) {
            listed.insert(names.back(), r.list->name);
            if (!r.list->selectable())
                unselectable.insert(names.back());
        }
    };
    const Reply reply = run(std::move(list));
    if (reply.status != Status::Ok) {
        m_listRefusal = asciiText(reply.text);
        return std::nullopt;
    }
    m_listRefusal.reset();
    m_listedNames = std::move(listed);
    m_unselectable = std::move(unselectable);
    return names;
}

QByteArray ImapClient::listedBytes(const QString& mailbox) const {
    const auto listed = m_listedNames.constFind(mailbox);
    return listed != m_listedNames.cend() ? *listed : utf7::encode(mailbox);
}

std::vector<ImapClient::Part> ImapClient::mailboxCommand(const QByteArray& verb, const QString& mailbox) const {
    const QByteArray name = listedBytes(mailbox);
    if (needsLiteral(name))
        return {Part{verb + ' '}, Part{name, true}, Part{}};
    return {Part{verb + ' ' + quoted(name)}};
}

std::optional<int> ImapClient::select(const QString& mailbox) {
    return open(mailbox, false);
}

std::optional<int> ImapClient::examine(const QString& mailbox) {
    return open(mailbox, true);
}

std::optional<int> ImapClient::open(const QString& mailbox, bool readOnly) {
    requireIdle();
    BusyScope busy(m_busy, m_alive);
    m_messageCount = 0;   // a refused SELECT leaves no mailbox selected
    m_uidValidity.reset();
    m_openRefusal.clear();
    Command open = command({});
    open.parts = mailboxCommand(readOnly ? QByteArrayLiteral("EXAMINE") : QByteArrayLiteral("SELECT"), mailbox);
    std::optional<quint32> validity;
    open.onData = [&](Response& r) {
        if (r.status == Status::Ok && r.code == "UIDVALIDITY")
            validity = uidNumber(r.codeData);
    };
    const Reply reply = run(std::move(open));
    if (reply.status != Status::Ok) {
        m_messageCount = 0;
        m_openRefusal = asciiText(reply.text);
        return std::nullopt;   // a refusal is an answer, not a failure
    }
    m_uidValidity = validity;
    return m_messageCount;
}

std::optional<std::vector<quint32>> ImapClient::uidSearchAll() {
    requireIdle();
    BusyScope busy(m_busy, m_alive);
    // One number per message on one line: far past the usual limit in a large mailbox, and
    // bounded by the mailbox's size for the whole reply.
    const qsizetype bound = searchBound(m_messageCount);
    m_reader.setMaxLineChars(bound);
    Command search = command(QByteArrayLiteral("UID SEARCH ALL"));
    search.budget.bytes = bound;
    std::vector<quint32> uids;
    search.onData = [&](Response& r) {
        if (uids.empty())
            uids = std::move(r.searchNumbers);
        else
            uids.insert(uids.end(), r.searchNumbers.begin(), r.searchNumbers.end());
    };
    Reply reply;
    try {
        reply = run(std::move(search));
    } catch (...) {
        m_reader.setMaxLineChars(ResponseReader::kMaxLineChars);
        throw;
    }
    m_reader.setMaxLineChars(ResponseReader::kMaxLineChars);
    if (reply.status != Status::Ok)
        return std::nullopt;
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    return uids;
}

MessageIdKind ImapClient::messageIdKind() const {
    if (containsCapability(m_capabilities, "X-GM-EXT-1"))
        return MessageIdKind::GmailMessageId;
    if (containsCapability(m_capabilities, "OBJECTID"))
        return MessageIdKind::EmailId;
    return MessageIdKind::None;
}

namespace {

QByteArray messageIdsCommand(MessageIdKind kind) {
    // The sizes come along for the progress: the bytes ahead are known before the first body.
    switch (kind) {
        case MessageIdKind::GmailMessageId:
            return QByteArrayLiteral("FETCH 1:* (UID X-GM-MSGID RFC822.SIZE)");
        case MessageIdKind::EmailId:
            return QByteArrayLiteral("FETCH 1:* (UID EMAILID RFC822.SIZE)");
        case MessageIdKind::None:
            break;
    }
    return QByteArrayLiteral("FETCH 1:* (UID RFC822.SIZE)");
}

// What one FETCH response of the ids' command tells of its message.
void takeMessageId(MessageIdKind kind, const FetchItems& fetch, MessageIdEntry& entry) {
    if (fetch.uid)
        entry.uid = *fetch.uid;
    if (fetch.size)
        entry.size = fetch.size;
    if (kind == MessageIdKind::None)
        return;
    const QByteArray& id = kind == MessageIdKind::GmailMessageId ? fetch.gmailMessageId : fetch.emailId;
    if (!id.isEmpty() && id.size() <= 255)   // an objectid is at most 255 characters (RFC 8474 4)
        entry.id = id;
}

// Where the data for message `number` goes in `ids`, the answers so far by number - 1: the
// table grows with what came, up to the mailbox's `count`, never ahead of it by more than
// twice the lines received, so a server that claims a vast count or a far number costs no
// more memory than it sends. nullptr: passed over (its message then counts as not given).
MessageIdEntry* idSlot(std::vector<MessageIdEntry>& ids, std::size_t& lines, qint64 number, qint64 count) {
    ++lines;
    if (number < 1 || number > count || std::size_t(number) > 2 * lines + 1024)
        return nullptr;
    if (std::size_t(number) > ids.size())
        ids.resize(std::size_t(number));
    return &ids[std::size_t(number - 1)];
}

// The ids are trusted only when every message came with its UID and its id (its UID alone
// when no id was asked), the UIDs rising with the numbers (RFC 3501 2.3.1.1).
std::optional<std::vector<MessageIdEntry>> everyIdGiven(std::vector<MessageIdEntry> ids, bool withId) {
    quint32 before = 0;
    for (const MessageIdEntry& entry : ids) {
        if (entry.uid <= before || (withId && entry.id.isEmpty()))
            return std::nullopt;
        before = entry.uid;
    }
    return ids;
}

}   // namespace

std::optional<std::vector<MessageIdEntry>> ImapClient::fetchMessageIds() {
    if (messageIdKind() == MessageIdKind::None || m_messageCount <= 0)
        return std::nullopt;
    requireIdle();
    requestMessageIds();
    return finishMessageIds();
}

void ImapClient::requestIds(MessageIdKind kind) {
    if (m_busy)
        requireIdle();
    InFlight request;
    request.kind = InFlight::Kind::Ids;
    request.idKind = kind;
    sendInFlight(messageIdsCommand(kind), request);
}

bool ImapClient::requestMessageIds() {
    const MessageIdKind kind = messageIdKind();
    if (kind == MessageIdKind::None)
        return false;
    requestIds(kind);
    return true;
}

void ImapClient::requestUidsAndSizes() {
    requestIds(MessageIdKind::None);
}

std::optional<std::vector<MessageIdEntry>> ImapClient::finishUidsAndSizes() {
    return finishMessageIds();
}

std::optional<std::vector<MessageIdEntry>> ImapClient::finishMessageIds() {
    const quint64 expungesBefore = m_expunges;
    // One line per message: a mailbox beyond the usual bound is still answered whole.
    const std::size_t lines = std::max<std::size_t>(kCommandLines, 2 * std::size_t(std::max(0, m_messageCount)));
    InFlight answered = awaitOldest(UntaggedBudget{lines, std::max<qint64>(kCommandBytes, 512 * qint64(lines))});
    // The count the open gave, no number moved while they came: else the numbers no longer
    // match the answers.
    if (answered.status != Status::Ok || m_expunges != expungesBefore || m_messageCount <= 0 ||
        answered.ids.size() != std::size_t(m_messageCount))
        return std::nullopt;
    return everyIdGiven(std::move(answered.ids), answered.idKind != MessageIdKind::None);
}

std::vector<std::optional<int>> ImapClient::selectAll(const QStringList& mailboxes, std::size_t window, bool readOnly) {
    requireIdle();
    if (!m_transport || !m_transport->isOpen())
        throw Error(ErrorKind::Connect, latin("Not connected."));
    std::vector<std::optional<int>> counts(std::size_t(mailboxes.size()));
    m_messageCount = 0;
    m_uidValidity.reset();
    qsizetype next = 0;
    std::vector<qsizetype> asLiteral;   // a literal waits for the server's "+": selected after the rest
    const QByteArray verb = readOnly ? QByteArrayLiteral("EXAMINE") : QByteArrayLiteral("SELECT");
    const auto alive = m_alive;
    try {
        while (next < mailboxes.size() || !m_inFlight.empty()) {
            // The server answers SELECTs in order, so untagged data belongs to the oldest.
            while (next < mailboxes.size() && m_inFlight.size() < std::max<std::size_t>(window, 1)) {
                const std::vector<Part> parts = mailboxCommand(verb, mailboxes[next]);
                if (parts.size() > 1) {
                    asLiteral.push_back(next++);
                    continue;
                }
                InFlight request;
                request.kind = InFlight::Kind::Open;
                request.number = int(next++);
                sendInFlight(parts.front().bytes, request);
            }
            if (m_inFlight.empty())
                break;
            const InFlight answered = awaitOldest();
            const bool ok = answered.status == Status::Ok;
            counts[std::size_t(answered.number)] = ok ? std::optional<int>(answered.exists.value_or(0)) : std::nullopt;
            m_messageCount = ok ? answered.exists.value_or(0) : 0;
        }
    } catch (const Error&) {
        if (*alive)
            m_inFlight.clear();
        throw;
    }
    for (const qsizetype i : asLiteral)
        counts[std::size_t(i)] = open(mailboxes[i], readOnly);
    return counts;
}

bool ImapClient::statusTellsSizes() const {
    return containsCapability(m_capabilities, "STATUS=SIZE");
}

std::vector<MailboxStatus> ImapClient::statusAll(const QStringList& mailboxes, std::size_t window) {
    requireIdle();
    if (!m_transport || !m_transport->isOpen())
        throw Error(ErrorKind::Connect, latin("Not connected."));
    QByteArray items = "MESSAGES UIDNEXT UIDVALIDITY";
    if (containsCapability(m_capabilities, "CONDSTORE"))
        items += " HIGHESTMODSEQ";
    if (statusTellsSizes())
        items += " SIZE";
    std::vector<MailboxStatus> answers(std::size_t(mailboxes.size()));
    const auto alive = m_alive;
    qsizetype next = 0;
    try {
        while (next < mailboxes.size() || !m_inFlight.empty()) {
            while (next < mailboxes.size() && m_inFlight.size() < std::max<std::size_t>(window, 1)) {
                const std::vector<Part> parts = mailboxCommand(QByteArrayLiteral("STATUS"), mailboxes[next]);
                InFlight request;
                request.kind = InFlight::Kind::Status;
                request.number = int(next++);
                if (parts.size() > 1)
                    continue;
                request.mailbox = listedBytes(mailboxes[request.number]);
                sendInFlight(parts.front().bytes + " (" + items + ')', request);
            }
            if (m_inFlight.empty())
                break;
            const InFlight answered = awaitOldest();
            MailboxStatus& answer = answers[std::size_t(answered.number)];
            answer.answered = answered.status == Status::Ok;
            if (!answer.answered) {
                answer.refusal = asciiText(answered.text);
                continue;
            }
            if (const std::optional<StatusItems>& data = answered.statusData) {
                const auto small = [](std::optional<quint64> n) -> std::optional<quint32> {
                    if (n && *n <= 0xffffffffu)
                        return quint32(*n);
                    return std::nullopt;
                };
                answer.messages = small(data->messages);
                answer.uidNext = small(data->uidNext);
                answer.uidValidity = small(data->uidValidity);
                answer.highestModSeq = data->highestModSeq;
                answer.size = data->size;
            }
        }
    } catch (const Error&) {
        if (*alive)
            m_inFlight.clear();
        throw;
    }
    return answers;
}

void ImapClient::sendInFlight(const QByteArray& command, InFlight request) {
    pumpBeforeSending(m_pump, m_busy, m_alive);
    if (!m_transport || !m_transport->isOpen())
        throw Error(ErrorKind::Connect, latin("Not connected."));
    if (m_inFlight.empty()) {
        // As before a single command: what arrived unasked cannot be taken for a reply.
        m_reader.discardPending();
        m_closedInFlight = false;
    }
    request.tag = nextTag();
    m_inFlight.push_back(request);
    // Held until the client waits for an answer: the commands asked for in one go leave in
    // one write, not one packet each.
    m_outgoing += request.tag + ' ' + command + "\r\n";
    if (m_outgoing.size() < kOutgoingFlushBytes)
        return;
    try {
        flushOutgoing();
    } catch (const Error&) {
        // Nothing in flight can be answered now, and no sink may be written to after its
        // caller gave it up.
        closeTransport(false);
        throw;
    }
}

void ImapClient::flushOutgoing() {
    if (m_outgoing.isEmpty())
        return;
    const QByteArray out = std::exchange(m_outgoing, {});
    send(out);
}

void ImapClient::failInFlight() {
    throw Error(ErrorKind::Connect, latin("The connection was closed while waiting for the server."));
}

template <typename Match>
ImapClient::InFlight* ImapClient::dataTarget(Match match) {
    for (InFlight& request : m_inFlight) {
        if (request.kind == InFlight::Kind::Open && !request.done)
            return nullptr;
        if (request.sink && !request.done && match(request))
            return &request;
    }
    return nullptr;
}

LiteralSink* ImapClient::routeLiteral(const QByteArray& lineSoFar) {
    if (!isFetchLine(lineSoFar))
        return nullptr;   // a name or a text: held, within the reader's limit
    if (const std::optional<qint64> number = fetchLiteralNumber(lineSoFar)) {
        if (InFlight* request = dataTarget([&](const InFlight& r) { return r.number == *number; })) {
            request->gotMessage = true;
            return request->sink;
        }
    }
    return &m_discard;   // FETCH data nobody asked for
}

void ImapClient::takeFetchData(const Response& r) {
    // The ids' command being answered now: its data is kept for finishMessageIds().
    const auto now =
        std::find_if(m_inFlight.begin(), m_inFlight.end(), [](const InFlight& request) { return !request.done; });
    if (now != m_inFlight.end() && now->kind == InFlight::Kind::Ids) {
        if (r.fetch && r.fetch->message == FetchItems::Message::Absent) {
            if (MessageIdEntry* entry = idSlot(now->ids, now->idLines, r.number, m_messageCount))
                takeMessageId(now->idKind, *r.fetch, *entry);
        }
        return;
    }
    // A message sent as a quoted string rather than a literal (RFC 3501 allows it).
    InFlight* it =
        dataTarget([&](const InFlight& request) { return !request.gotMessage && request.number == r.number; });
    if (!it)
        it = dataTarget([&](const InFlight& request) { return request.number == r.number; });
    if (!it || !r.fetch)
        return;
    if (r.fetch->uid)
        it->uid = r.fetch->uid;
    if (it->gotMessage)
        return;
    if (r.fetch->message == FetchItems::Message::Bytes) {
        it->sink->begin(std::uint64_t(r.fetch->messageBytes.size()));
        it->sink->append(r.fetch->messageBytes.constData(), std::size_t(r.fetch->messageBytes.size()));
        it->gotMessage = true;
    } else if (r.fetch->message == FetchItems::Message::Nil) {
        it->nilMessage = true;
    }
}

void ImapClient::takeStatusData(const StatusItems& data) {
    // By name: the data names its mailbox; INBOX in any case is INBOX (RFC 3501 5.1).
    const auto sameName = [&](const QByteArray& asked) {
        return asked == data.mailbox || (asked.compare("INBOX", Qt::CaseInsensitive) == 0 &&
                                         data.mailbox.compare("INBOX", Qt::CaseInsensitive) == 0);
    };
    const auto it = std::find_if(m_inFlight.begin(), m_inFlight.end(), [&](const InFlight& request) {
        return !request.done && !request.mailbox.isEmpty() && !request.statusData && sameName(request.mailbox);
    });
    if (it != m_inFlight.end())
        it->statusData = data;   // a name nobody asked for is passed over
}

void ImapClient::takePipelined(const Response& r) {
    if (r.kind == Response::Kind::Tagged) {
        // Matched by tag; a bare status line ends the oldest, as for one command.
        auto it = std::find_if(m_inFlight.begin(), m_inFlight.end(), [&](const InFlight& request) {
            return !request.done && (r.tag.isEmpty() || request.tag == r.tag);
        });
        if (it != m_inFlight.end()) {
            it->done = true;
            it->status = r.status;
            it->code = r.code;
            it->text = r.text;
        }
    } else if (r.kind == Response::Kind::Untagged && r.name == "FETCH") {
        takeFetchData(r);
    } else if (r.kind == Response::Kind::Untagged && r.mailboxStatus) {
        takeStatusData(*r.mailboxStatus);
    } else if (r.kind == Response::Kind::Untagged) {
        // What the request being answered now gets: a SELECT its count and UIDVALIDITY, a
        // UID SEARCH its numbers.
        auto now =
            std::find_if(m_inFlight.begin(), m_inFlight.end(), [](const InFlight& request) { return !request.done; });
        if (now == m_inFlight.end())
            return;
        if (now->kind == InFlight::Kind::Open && r.name == "EXISTS" && r.number >= 0)
            now->exists = clampedCount(r.number);
        else if (now->kind == InFlight::Kind::Open && r.status == Status::Ok && r.code == "UIDVALIDITY")
            now->uidValidity = uidNumber(r.codeData);
        else if (now->kind == InFlight::Kind::Search && r.name == "SEARCH")
            now->searchNumbers.insert(now->searchNumbers.end(), r.searchNumbers.begin(), r.searchNumbers.end());
    }
}

ImapClient::InFlight ImapClient::awaitOldest(std::optional<UntaggedBudget> asked) {
    if (m_inFlight.empty()) {
        if (m_closedInFlight)
            failInFlight();
        throw Error(ErrorKind::Connect, latin("Not connected."));
    }
    const auto alive = m_alive;
    BusyScope busy(m_busy, m_alive);
    Reply reply;   // what the lines up to this answer have cost
    const UntaggedBudget budget = budgetFor(asked.value_or(UntaggedBudget{kCommandLines, kCommandBytes}));
    try {
        flushOutgoing();
        while (!m_inFlight.front().done) {
            const Response r = nextResponse(reply, budget, false);
            if (!reply.alerts.isEmpty()) {
                deliverAlerts(std::exchange(reply.alerts, {}));
                if (!*alive)
                    failInFlight();
            }
            takePipelined(r);
        }
    } catch (const Error&) {
        if (*alive) {
            // The stream is out of step or gone: nothing in flight can be answered now.
            if (m_transport && m_transport->isOpen())
                closeTransport(false);
            m_inFlight.clear();
            m_closedInFlight = false;
        }
        throw;
    }
    InFlight answered = std::move(m_inFlight.front());
    m_inFlight.pop_front();
    return answered;
}

bool ImapClient::requestOpen(const QString& mailbox, bool readOnly) {
    if (m_busy)
        requireIdle();
    const std::vector<Part> parts =
        mailboxCommand(readOnly ? QByteArrayLiteral("EXAMINE") : QByteArrayLiteral("SELECT"), mailbox);
    if (parts.size() > 1)
        return false;
    InFlight request;
    request.kind = InFlight::Kind::Open;
    sendInFlight(parts.front().bytes, request);
    return true;
}

std::optional<int> ImapClient::finishOpen() {
    const InFlight answered = awaitOldest();
    // The mailbox before is closed by now, whatever the answer (RFC 3501 6.3.1).
    m_uidValidity.reset();
    m_openRefusal.clear();
    if (answered.status != Status::Ok) {
        m_messageCount = 0;
        m_openRefusal = asciiText(answered.text);
        return std::nullopt;
    }
    m_uidValidity = answered.uidValidity;
    return m_messageCount;   // its EXISTS, and any since
}

void ImapClient::requestUidSearch() {
    if (m_busy)
        requireIdle();
    InFlight request;
    request.kind = InFlight::Kind::Search;
    sendInFlight(QByteArrayLiteral("UID SEARCH ALL"), request);
}

std::optional<std::vector<quint32>> ImapClient::finishUidSearch() {
    // Its mailbox's count is known by now: the reply is bounded by it, as uidSearchAll's.
    const qsizetype bound = searchBound(m_messageCount);
    m_reader.setMaxLineChars(bound);
    InFlight answered;
    try {
        answered = awaitOldest(UntaggedBudget{kCommandLines, bound});
    } catch (...) {
        m_reader.setMaxLineChars(ResponseReader::kMaxLineChars);
        throw;
    }
    m_reader.setMaxLineChars(ResponseReader::kMaxLineChars);
    if (answered.status != Status::Ok)
        return std::nullopt;
    std::vector<quint32> uids = std::move(answered.searchNumbers);
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    return uids;
}

void ImapClient::requestMessage(int number, LiteralSink& sink) {
    if (m_busy)
        requireIdle();
    InFlight request;
    request.number = number;
    request.sink = &sink;
    const QByteArray item = m_fetchPeek ? QByteArrayLiteral("BODY.PEEK[]") : QByteArrayLiteral("RFC822");
    sendInFlight("FETCH " + QByteArray::number(number) + " (" + (m_fetchUid ? "UID " + item : item) + ')', request);
}

void ImapClient::requestPart(int number, quint32 uid, quint64 offset, quint64 count, LiteralSink& sink) {
    if (m_busy)
        requireIdle();
    InFlight request;
    request.number = number;
    request.sink = &sink;
    const QByteArray item = m_fetchPeek ? QByteArrayLiteral("BODY.PEEK[]") : QByteArrayLiteral("BODY[]");
    sendInFlight("UID FETCH " + QByteArray::number(uid) + " (UID " + item + '<' + QByteArray::number(offset) + '.' +
                     QByteArray::number(count) + ">)",
                 request);
}

void ImapClient::dropRequests() {
    if (!m_inFlight.empty())
        closeTransport(false);
    m_inFlight.clear();
    m_closedInFlight = false;
}

FetchAnswer ImapClient::finishMessage() {
    m_lastUid.reset();
    const InFlight answered = awaitOldest();
    m_lastUid = answered.uid;
    FetchAnswer answer;
    answer.received = answered.status == Status::Ok && answered.gotMessage;
    if (!answer.received) {
        // Only the reply and the message data count: an untagged "* OK ... no longer
        // exists" is free text, and a tagged OK with nothing sent already says it.
        answer.vanished = answered.nilMessage || answered.code == "EXPUNGEISSUED" || answered.status == Status::Ok;
        answer.serverText = asciiText(answered.text);
    }
    return answer;
}

namespace {
// One message held whole, for callers that want the bytes themselves.
class MemorySink : public LiteralSink {
public:
    void begin(std::uint64_t) override { bytes.clear(); }
    void append(const char* data, std::size_t size) override { bytes.append(data, qsizetype(size)); }
    QByteArray bytes;
};
}   // namespace

std::optional<QByteArray> ImapClient::fetchMessage(int number) {
    requireIdle();
    MemorySink sink;
    requestMessage(number, sink);
    if (!finishMessage())
        return std::nullopt;
    return sink.bytes;
}

}   // namespace imap
