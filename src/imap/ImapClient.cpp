#include "imap/ImapClient.h"

#include "imap/ResponseDetails.h"
#include "imap/SaslOAuth.h"
#include "imap/Transport.h"
#include "imap/Utf7.h"
#include "platform/Error.h"

#include <algorithm>
#include <limits>

namespace imap {

namespace {
// A UID SEARCH reply of a million messages is some 8 MB on one line.
constexpr qsizetype kMaxSearchLineChars = 64 * 1024 * 1024;
}   // namespace

namespace {

using platform::Error;
using platform::ErrorKind;

QString latin(const char* text) {
    return QString::fromLatin1(text);
}

bool isAscii(const QString& text) {
    return std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x80; });
}

// RFC 3501 atom: no specials, no controls, no space.
bool isAtom(const QByteArray& word) {
    static const QByteArray kSpecials = QByteArrayLiteral("(){%*\"\\]");
    return !word.isEmpty() &&
           std::all_of(word.begin(), word.end(), [](char c) { return c > 0x20 && c < 0x7f && !kSpecials.contains(c); });
}

QByteArray quoted(const QByteArray& bytes) {
    QByteArray out;
    out.reserve(bytes.size() + 2);
    out += '"';
    for (const char c : bytes) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// The described text, then the server's own words on the next line (they may say why).
QString byeText(const QByteArray& serverText) {
    QString text =
        latin("Server has gracefully disconnected you, possibly because the connection was idle for too long.");
    if (!serverText.isEmpty())
        text += QStringLiteral("\r\n") + asciiText(serverText);
    return text;
}

// A name holding CR, LF or NUL would end or break a quoted string: it goes as a literal.
bool needsLiteral(const QByteArray& bytes) {
    return bytes.contains('\r') || bytes.contains('\n') || bytes.contains('\0');
}

bool hasLineBreak(const QString& text) {
    return text.contains(QLatin1Char('\r')) || text.contains(QLatin1Char('\n'));
}

// Clears the busy mark when the command is over, unless the client went away meanwhile.
class BusyScope {
public:
    BusyScope(bool& busy, std::shared_ptr<bool> alive) : m_busy(busy), m_alive(std::move(alive)) { m_busy = true; }
    ~BusyScope() {
        if (*m_alive)
            m_busy = false;
    }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

private:
    bool& m_busy;
    std::shared_ptr<bool> m_alive;
};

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
      m_transports(transports ? std::move(transports) : tcpTransports()) {}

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
        run({Part{QByteArrayLiteral("LOGOUT")}}, true);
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

Response ImapClient::readReplyLine(const QByteArray& tag, Reply& reply, bool logout, bool& complete) {
    Response r = parseResponse(m_reader.readLine());
    noteCapabilities(r.line.text);
    if (isAlert(r.line.text))
        reply.alerts << *statusResponseText(r.line.text);
    complete = false;
    if (r.kind == Response::Kind::Tagged && (r.tag == tag || r.tag.isEmpty())) {
        reply.status = r.status;
        reply.text = r.text;
        complete = true;
    } else if (r.kind == Response::Kind::Untagged && r.status == Status::Bye && !logout) {
        closeTransport(false);
        throw Error(ErrorKind::Connect, byeText(r.text));
    }
    return r;
}

void ImapClient::send(const QByteArray& line) {
    m_transport->writeAll(std::string_view(line.constData(), std::size_t(line.size())));
}

void ImapClient::noteCapabilities(const QByteArray& lineText) {
    if (std::optional<QList<QByteArray>> announced = announcedCapabilities(lineText)) {
        m_capabilities = std::move(*announced);
        m_startTlsOffered = m_startTlsOffered || containsCapability(m_capabilities, "STARTTLS");
    }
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

ImapClient::Reply ImapClient::run(const std::vector<Part>& parts, bool logout) {
    if (!m_transport || !m_transport->isOpen())
        throw Error(ErrorKind::Connect, latin("Not connected."));
    // Whatever arrived unasked since the last reply is dropped, so that it cannot be taken
    // for this command's answer. No waiting for more: the last reply ended at its tag.
    m_reader.discardPending();
    const QByteArray tag = nextTag();
    QByteArray out = tag + ' ';
    Reply reply;
    bool complete = false;
    for (const Part& part : parts) {
        if (!part.literal) {
            out += part.bytes;
            continue;
        }
        // Synchronizing literal (RFC 3501 7.5): the bytes follow the server's "+".
        out += '{' + QByteArray::number(part.bytes.size()) + "}\r\n";
        m_transport->writeAll(std::string_view(out.constData(), std::size_t(out.size())));
        for (;;) {
            Response r = readReplyLine(tag, reply, logout, complete);
            if (complete) {
                if (!(m_signingIn && reply.status != Status::Ok))
                    deliverAlerts(reply.alerts);
                return reply;   // refused before the literal was sent
            }
            if (r.kind == Response::Kind::Continuation)
                break;
            reply.untagged.push_back(std::move(r));
        }
        out = part.bytes;
    }
    out += "\r\n";
    m_transport->writeAll(std::string_view(out.constData(), std::size_t(out.size())));
    for (;;) {
        Response r = readReplyLine(tag, reply, logout, complete);
        if (complete) {
            if (!(m_signingIn && reply.status != Status::Ok))   // else the error text holds them
                deliverAlerts(reply.alerts);
            return reply;
        }
        reply.untagged.push_back(std::move(r));
    }
}

void ImapClient::readGreeting() {
    for (;;) {
        const ResponseLine line = m_reader.readLine();
        noteCapabilities(line.text);
        const Words w = splitWords(line.text, 2);
        for (const QByteArray& word : w.words) {
            if (statusWord(word) == Status::None)
                continue;
            // Its status does not stop the sign-in, except a BYE: the server has closed, and
            // its text is the only reason the user will get.
            if (w.words[0] == "*" && statusWord(word) == Status::Bye)
                throw Error(ErrorKind::Connect, byeText(statusResponseText(line.text).value_or(QByteArray())));
            if (isAlert(line.text))
                deliverAlerts({*statusResponseText(line.text)});
            return;
        }
    }
}

bool ImapClient::greetingMayBeTls(const ConnectionSettings& settings) const {
    // A server on an implicit-TLS port waits for our handshake and never greets in plain.
    if (settings.tls == TlsMode::Implicit)
        return false;
    return m_lastPort == 993 || settings.tls == TlsMode::Explicit || settings.tls == TlsMode::Require;
}

void ImapClient::negotiateStartTls(const ConnectionSettings& settings) {
    const Reply capability = run(QByteArrayLiteral("CAPABILITY"));
    const bool listed = std::any_of(capability.untagged.begin(), capability.untagged.end(),
                                    [](const Response& r) { return hasCapability(r.line, "STARTTLS"); });
    if (!listed) {
        // A STARTTLS offered earlier but missing now is a stripped reply (a downgrade by
        // someone on the path): no password goes out in the clear then.
        if (settings.tls == TlsMode::Require || m_startTlsOffered)
            failAfterLogout(latin("SSL is not available on this server."));
        return;   // Explicit TLS goes on in plain text
    }
    if (run(QByteArrayLiteral("STARTTLS")).status != Status::Ok)
        failAfterLogout(latin("Start SSL negotiation command failed."));
    // Plain bytes sent after the OK must not be read as if they came through TLS.
    m_reader.attach(m_transport.get());
    startTls(settings, latin("SSL negotiation failed."), false);
    m_capabilities.clear();   // what was announced before TLS cannot be trusted
    run(QByteArrayLiteral("CAPABILITY"));
}

TlsSettings ImapClient::tlsSettings(const ConnectionSettings& settings) const {
    TlsSettings tls{settings.host, settings.ssl, m_extraCaFile, {}};
    if (m_trustedCertificates)
        tls.trustedSha256 = m_trustedCertificates(settings.host, m_lastPort);
    return tls;
}

void ImapClient::startTls(const ConnectionSettings& settings, const QString& failureText, bool implicit) {
    try {
        m_transport->startTls(tlsSettings(settings), failureText, implicit);
    } catch (const Error&) {
        if (const auto& rejected = m_transport->rejectedCertificate())
            m_certificateFailure = CertificateFailure{settings.host, m_lastPort, *rejected};
        throw;
    }
}

void ImapClient::login(const ConnectionSettings& settings) {
    // RFC 3501 6.2.3: LOGIN must not be sent while LOGINDISABLED is announced.
    if (containsCapability(m_capabilities, "LOGINDISABLED"))
        failAfterLogout(latin("The server does not accept a password sign-in on this connection (LOGINDISABLED)."));
    // Plain ASCII goes inline; anything else as its UTF-8 bytes in a literal, never as "?".
    std::vector<Part> parts{Part{QByteArrayLiteral("LOGIN ")}};
    auto append = [&](const QString& value, bool mayBeAtom) {
        if (!isAscii(value)) {
            parts.push_back(Part{value.toUtf8(), true});
            parts.push_back(Part{});
            return;
        }
        const QByteArray bytes = value.toLatin1();
        parts.back().bytes += mayBeAtom && isAtom(bytes) ? bytes : quoted(bytes);
    };
    append(settings.user, true);
    if (!settings.password.isEmpty()) {
        parts.back().bytes += ' ';
        append(settings.password, false);
    }
    m_signingIn = true;
    Reply reply;
    try {
        reply = run(parts);
    } catch (...) {
        m_signingIn = false;
        throw;
    }
    m_signingIn = false;
    if (reply.status != Status::Ok)
        failSignIn(reply);
    if (std::none_of(reply.untagged.begin(), reply.untagged.end(),
                     [](const Response& r) { return r.name == "CAPABILITY"; }))
        run(QByteArrayLiteral("CAPABILITY"));   // its answer is not needed, but servers expect it
}

void ImapClient::failSignIn(const Reply& reply) {
    m_signInRefused = true;
    QString message = asciiText(reply.text) + QStringLiteral("\r\n");
    for (const Response& r : reply.untagged) {
        const Words w = splitWords(r.line.text, 1);
        if (w.words.empty() || w.words[0] != "*")
            continue;
        const Words after = splitWords(w.rest, 1);
        if (!after.words.empty() && statusWord(after.words[0]) == Status::Ok)
            continue;
        message += asciiText(w.rest) + QStringLiteral("\r\n");
    }
    failAfterLogout(message);
}

void ImapClient::authenticateOAuth(const ConnectionSettings& settings) {
    const Reply capability = run(QByteArrayLiteral("CAPABILITY"));
    auto announced = [&](const char* name) {
        return std::any_of(capability.untagged.begin(), capability.untagged.end(),
                           [&](const Response& r) { return hasCapability(r.line, name); });
    };
    const bool bearer = announced("AUTH=OAUTHBEARER");
    const QByteArray mechanism = bearer ? QByteArrayLiteral("OAUTHBEARER") : QByteArrayLiteral("XOAUTH2");
    const QByteArray initial =
        bearer ? oauthBearerInitialResponse(settings.user, settings.host, m_lastPort, settings.accessToken)
               : xoauth2InitialResponse(settings.user, settings.accessToken);
    // With SASL-IR (RFC 4959) the response rides on the command; else it follows the "+".
    const bool inline_ = announced("SASL-IR");
    const QByteArray tag = 'C' + QByteArray::number(++m_tagCounter);
    QByteArray out = tag + " AUTHENTICATE " + mechanism + (inline_ ? ' ' + initial : QByteArray()) + "\r\n";
    m_reader.discardPending();
    m_transport->writeAll(std::string_view(out.constData(), std::size_t(out.size())));
    Reply reply;
    bool sent = inline_;
    for (;;) {
        bool complete = false;
        Response r = readReplyLine(tag, reply, false, complete);
        if (complete)
            break;
        if (r.kind != Response::Kind::Continuation) {
            reply.untagged.push_back(std::move(r));
            continue;
        }
        // The first "+" asks for the response; a later one carries the server's error
        // (RFC 7628 3.2.2), which the client acknowledges so the tagged NO can follow.
        out = sent ? (bearer ? oauthBearerErrorAcknowledgement() : QByteArray()) : initial;
        sent = true;
        out += "\r\n";
        m_transport->writeAll(std::string_view(out.constData(), std::size_t(out.size())));
    }
    if (reply.status != Status::Ok)
        failSignIn(reply);
    deliverAlerts(reply.alerts);
    if (std::none_of(reply.untagged.begin(), reply.untagged.end(),
                     [](const Response& r) { return r.name == "CAPABILITY"; }) &&
        !reply.text.startsWith("[CAPABILITY "))
        run(QByteArrayLiteral("CAPABILITY"));
}

void ImapClient::connectAndLogin(const ConnectionSettings& settings) {
    requireIdle();
    if (m_transport && m_transport->isOpen())
        closeTransport(true);
    // The spin value is held as an unsigned 16-bit port.
    const quint16 entered = quint16(static_cast<unsigned>(settings.port) & 0xffffu);
    m_lastPort = portForMode(entered, m_lastMode, settings.tls);
    m_lastMode = settings.tls;   // remembered even when the attempt fails
    m_signInRefused = false;
    m_certificateFailure.reset();
    if (settings.host.isEmpty())
        throw Error(ErrorKind::Connect, latin("A Host is required"));
    if (m_lastPort == 0)
        throw Error(ErrorKind::Connect, latin("A Port is required"));
    if (hasLineBreak(settings.user) || hasLineBreak(settings.password) || hasLineBreak(settings.accessToken))
        throw Error(ErrorKind::Connect,
                    latin("The user name or the password contains a line break. Remove it and try again."));

    const auto alive = m_alive;
    BusyScope busy(m_busy, m_alive);
    m_transport = m_transports(TransportOptions{m_pump, m_alive, m_connectTimeoutMs, m_readTimeoutMs});
    m_reader.attach(m_transport.get());
    m_tagCounter = 0;
    m_messageCount = 0;
    m_inFlight.clear();
    m_closedInFlight = false;
    m_listedNames.clear();   // another account may list other names
    m_unselectable.clear();
    m_listRefusal.reset();
    m_capabilities.clear();
    m_startTlsOffered = false;
    try {
        m_transport->open(settings.host, m_lastPort);
        if (settings.tls == TlsMode::Implicit)
            startTls(settings, latin("Error connecting with SSL."), true);
        if (greetingMayBeTls(settings)) {
            m_transport->setReadTimeout(std::min(m_greetingTimeoutMs, m_readTimeoutMs),
                                        latin("The server sent no greeting. It may be waiting for Implicit TLS on this "
                                              "port: choose \"Implicit TLS\" (usually port 993)."));
            readGreeting();
            m_transport->setReadTimeout(m_readTimeoutMs, latin("Read timed out."));
        } else {
            readGreeting();
        }
        if (settings.tls == TlsMode::Explicit || settings.tls == TlsMode::Require)
            negotiateStartTls(settings);
        m_tagCounter = 0;   // the sign-in is always C1
        if (settings.accessToken.isEmpty())
            login(settings);
        else
            authenticateOAuth(settings);
    } catch (const Error& e) {
        // Stopped by the user while the connection still works: say goodbye first.
        if (*alive && e.kind == ErrorKind::Interrupted && m_transport->isOpen() && !m_transport->peerClosed())
            logoutQuietly();
        if (*alive)
            closeTransport(true);
        throw;
    }
}

std::optional<QStringList> ImapClient::listMailboxes() {
    requireIdle();
    BusyScope busy(m_busy, m_alive);
    const Reply reply = run(QByteArrayLiteral("LIST \"\" *"));
    if (reply.status != Status::Ok) {
        m_listRefusal = asciiText(reply.text);
        return std::nullopt;
    }
    m_listRefusal.reset();
    QStringList names;
    m_listedNames.clear();
    m_unselectable.clear();
    for (const Response& r : reply.untagged) {
        if (r.name != "LIST")
            continue;
        if (const std::optional<QByteArray> raw = listedName(r.line)) {
            const std::optional<QString> decoded = utf7::decode(*raw);
            names << (decoded ? *decoded : asciiText(*raw));   // not modified UTF-7: as received
            if (!m_listedNames.contains(names.back())) {
                m_listedNames.insert(names.back(), *raw);
                if (listedUnselectable(r.line))
                    m_unselectable.insert(names.back());
            }
        }
    }
    return names;
}

QByteArray ImapClient::listedBytes(const QString& mailbox) const {
    const auto listed = m_listedNames.constFind(mailbox);
    return listed != m_listedNames.cend() ? *listed : utf7::encode(mailbox);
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
    const QByteArray name = listedBytes(mailbox);
    const QByteArray verb = readOnly ? QByteArrayLiteral("EXAMINE ") : QByteArrayLiteral("SELECT ");
    const Reply reply = needsLiteral(name) ? run({Part{verb}, Part{name, true}, Part{}}) : run(verb + quoted(name));
    if (reply.status != Status::Ok) {
        m_openRefusal = asciiText(reply.text);
        return std::nullopt;   // a refusal is an answer, not a failure
    }
    noteExists(reply);
    for (const Response& r : reply.untagged) {
        if (r.kind == Response::Kind::Untagged && r.status == Status::Ok && r.code == "UIDVALIDITY")
            m_uidValidity = uidNumber(r.codeData);
    }
    return m_messageCount;
}

std::optional<std::vector<quint32>> ImapClient::uidSearchAll() {
    requireIdle();
    BusyScope busy(m_busy, m_alive);
    // One number per message on one line: far past the usual limit in a large mailbox.
    m_reader.setMaxLineChars(kMaxSearchLineChars);
    Reply reply;
    try {
        reply = run(QByteArrayLiteral("UID SEARCH ALL"));
    } catch (...) {
        m_reader.setMaxLineChars(ResponseReader::kMaxLineChars);
        throw;
    }
    m_reader.setMaxLineChars(ResponseReader::kMaxLineChars);
    noteExists(reply);
    if (reply.status != Status::Ok)
        return std::nullopt;
    std::vector<quint32> uids;
    for (const Response& r : reply.untagged) {
        if (r.kind != Response::Kind::Untagged || r.name != "SEARCH")
            continue;
        const QList<QByteArray> words = r.line.text.split(' ');
        for (qsizetype i = 2; i < words.size(); ++i) {
            if (const std::optional<quint32> uid = uidNumber(words[i]))
                uids.push_back(*uid);
        }
    }
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    return uids;
}

void ImapClient::noteExists(const Reply& reply) {
    for (const Response& r : reply.untagged) {
        if (r.name == "EXISTS" && r.number >= 0)
            m_messageCount = int(std::min<qint64>(r.number, std::numeric_limits<int>::max()));
    }
}

std::vector<std::optional<int>> ImapClient::selectAll(const QStringList& mailboxes, std::size_t window) {
    requireIdle();
    if (!m_transport || !m_transport->isOpen())
        throw Error(ErrorKind::Connect, latin("Not connected."));
    std::vector<std::optional<int>> counts(std::size_t(mailboxes.size()));
    m_messageCount = 0;
    m_uidValidity.reset();
    qsizetype next = 0;
    std::vector<qsizetype> asLiteral;   // a literal waits for the server's "+": selected after the rest
    const auto alive = m_alive;
    try {
        while (next < mailboxes.size() || !m_inFlight.empty()) {
            // The server answers SELECTs in order, so untagged data belongs to the oldest.
            while (next < mailboxes.size() && m_inFlight.size() < std::max<std::size_t>(window, 1)) {
                const QByteArray name = listedBytes(mailboxes[next]);
                if (needsLiteral(name)) {
                    asLiteral.push_back(next++);
                    continue;
                }
                InFlight request;
                request.number = int(next);
                sendInFlight("SELECT " + quoted(name), request);
                ++next;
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
        counts[std::size_t(i)] = select(mailboxes[i]);
    return counts;
}

void ImapClient::sendInFlight(const QByteArray& command, InFlight request) {
    if (!m_transport || !m_transport->isOpen())
        throw Error(ErrorKind::Connect, latin("Not connected."));
    if (m_inFlight.empty()) {
        // As before a single command: what arrived unasked cannot be taken for a reply.
        m_reader.discardPending();
        m_closedInFlight = false;
    }
    request.tag = nextTag();
    const QByteArray line = request.tag + ' ' + command + "\r\n";
    m_inFlight.push_back(request);
    send(line);
}

void ImapClient::failInFlight() {
    throw Error(ErrorKind::Connect, latin("The connection was closed while waiting for the server."));
}

ImapClient::InFlight ImapClient::awaitOldest() {
    if (m_inFlight.empty()) {
        if (m_closedInFlight)
            failInFlight();
        throw Error(ErrorKind::Connect, latin("Not connected."));
    }
    const auto alive = m_alive;
    BusyScope busy(m_busy, m_alive);
    m_reader.setLiteralRoute([this](const QByteArray& lineSoFar, std::uint64_t) -> LiteralSink* {
        const std::optional<qint64> number = fetchLiteralNumber(lineSoFar);
        if (!number)
            return nullptr;
        for (InFlight& request : m_inFlight) {
            if (request.sink && !request.done && request.number == *number) {
                request.gotMessage = true;
                return request.sink;
            }
        }
        return nullptr;   // data nobody asked for, read and dropped
    });
    try {
        while (!m_inFlight.front().done) {
            const Response r = parseResponse(m_reader.readLine());
            if (isAlert(r.line.text)) {
                deliverAlerts({*statusResponseText(r.line.text)});
                if (!*alive)
                    throw Error(ErrorKind::Connect, latin("The connection was closed while waiting for the server."));
            }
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
            } else if (r.kind == Response::Kind::Untagged) {
                if (r.status == Status::Bye) {
                    closeTransport(false);
                    throw Error(ErrorKind::Connect, byeText(r.text));
                }
                if (r.name == "FETCH") {
                    // A message sent as a quoted string rather than a literal (RFC 3501 allows it).
                    auto it = std::find_if(m_inFlight.begin(), m_inFlight.end(), [&](const InFlight& request) {
                        return request.sink && !request.done && !request.gotMessage && request.number == r.number;
                    });
                    if (it == m_inFlight.end()) {
                        it = std::find_if(m_inFlight.begin(), m_inFlight.end(), [&](const InFlight& request) {
                            return request.sink && !request.done && request.number == r.number;
                        });
                    }
                    if (it != m_inFlight.end()) {
                        if (const std::optional<quint32> uid = fetchedUid(r.line))
                            it->uid = uid;
                    }
                    if (it != m_inFlight.end() && !it->gotMessage) {
                        if (const std::optional<QByteArray> bytes = fetchedMessage(r.line, it->number)) {
                            it->sink->begin(std::uint64_t(bytes->size()));
                            it->sink->append(bytes->constData(), std::size_t(bytes->size()));
                            it->gotMessage = true;
                        } else if (fetchedNilMessage(r.line, it->number)) {
                            it->nilMessage = true;
                        }
                    }
                }
                if (r.name == "EXISTS" && r.number >= 0) {
                    const int count = int(std::min<qint64>(r.number, std::numeric_limits<int>::max()));
                    auto open = std::find_if(m_inFlight.begin(), m_inFlight.end(),
                                             [](const InFlight& request) { return !request.done; });
                    if (open != m_inFlight.end() && !open->sink)
                        open->exists = count;   // a SELECT's own count
                    else
                        m_messageCount = count;   // new mail during the walk extends it
                }
            }
        }
    } catch (const Error&) {
        if (*alive) {
            m_reader.setLiteralRoute({});
            // The stream is out of step or gone: nothing in flight can be answered now.
            if (m_transport && m_transport->isOpen())
                closeTransport(false);
            m_inFlight.clear();
            m_closedInFlight = false;
        }
        throw;
    }
    m_reader.setLiteralRoute({});
    InFlight answered = m_inFlight.front();
    m_inFlight.pop_front();
    return answered;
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
