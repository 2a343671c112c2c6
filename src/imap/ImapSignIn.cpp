// ImapClient's connection and sign-in: the greeting, TLS (implicit or STARTTLS), LOGIN or
// a token through AUTHENTICATE.

#include "imap/ImapClient.h"

#include "imap/ImapClientText.h"
#include "imap/SaslOAuth.h"
#include "platform/Error.h"

#include <algorithm>
#include <limits>

namespace imap {

namespace {

using detail::BusyScope;
using detail::byeText;
using detail::latin;
using detail::quoted;
using platform::Error;
using platform::ErrorKind;

bool isAscii(const QString& text) {
    return std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x80; });
}

// RFC 3501 atom: no specials, no controls, no space.
bool isAtom(const QByteArray& word) {
    static const QByteArray kSpecials = QByteArrayLiteral("(){%*\"\\]");
    return !word.isEmpty() &&
           std::all_of(word.begin(), word.end(), [](char c) { return c > 0x20 && c < 0x7f && !kSpecials.contains(c); });
}

bool hasLineBreak(const QString& text) {
    return text.contains(QLatin1Char('\r')) || text.contains(QLatin1Char('\n'));
}

}   // namespace

QString tokenRefusal(TlsMode mode) {
    if (mode != TlsMode::NoTls)
        return {};
    return latin(
        "A sign-in token is never sent without TLS: choose \"Implicit TLS\", \"Explicit TLS\" or "
        "\"Require TLS\".");
}

void ImapClient::readGreeting() {
    Reply reply;
    const UntaggedBudget budget = budgetFor(UntaggedBudget{std::size_t(-1), std::numeric_limits<qint64>::max()});
    for (;;) {
        // Its status does not stop the sign-in, except a BYE: the server has closed, and
        // its text is the only reason the user will get.
        if (nextResponse(reply, budget, false).status != Status::None) {
            deliverAlerts(reply.alerts);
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
    bool listed = false;
    Command capability = command(QByteArrayLiteral("CAPABILITY"));
    capability.onData = [&](Response& r) { listed = listed || r.announces("STARTTLS"); };
    run(std::move(capability));
    if (!listed) {
        // A bearer token opens the whole account wherever it is replayed: it never goes out
        // in the clear, so Explicit TLS acts as Require TLS for it.
        if (!settings.accessToken.isEmpty())
            failAfterLogout(
                latin("SSL is not available on this server.\r\nA sign-in token is never sent without TLS."));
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

// The sign-in command: a refusal fails with the server's words, untagged ones included.
ImapClient::Reply ImapClient::runSignIn(Command command) {
    QList<QByteArray> untagged;
    command.onData = [&](Response& r) {
        if (r.status != Status::Ok)
            untagged << r.untaggedText();
    };
    m_signingIn = true;
    Reply reply;
    try {
        reply = run(std::move(command));
    } catch (...) {
        m_signingIn = false;
        throw;
    }
    m_signingIn = false;
    if (reply.status != Status::Ok)
        failSignIn(reply, untagged);
    m_signedIn = true;
    return reply;
}

void ImapClient::login(const ConnectionSettings& settings) {
    // RFC 3501 6.2.3: LOGIN must not be sent while LOGINDISABLED is announced.
    if (containsCapability(m_capabilities, "LOGINDISABLED"))
        failAfterLogout(latin("The server does not accept a password sign-in on this connection (LOGINDISABLED)."));
    // Plain ASCII goes inline; anything else as its UTF-8 bytes in a literal, never as "?".
    Command login = command(QByteArrayLiteral("LOGIN "));
    auto append = [&](const QString& value, bool mayBeAtom) {
        if (!isAscii(value)) {
            login.parts.push_back(Part{value.toUtf8(), true});
            login.parts.push_back(Part{});
            return;
        }
        const QByteArray bytes = value.toLatin1();
        login.parts.back().bytes += mayBeAtom && isAtom(bytes) ? bytes : quoted(bytes);
    };
    append(settings.user, true);
    if (!settings.password.isEmpty()) {
        login.parts.back().bytes += ' ';
        append(settings.password, false);
    }
    if (!runSignIn(std::move(login)).capabilityData)
        run(QByteArrayLiteral("CAPABILITY"));   // its answer is not needed, but servers expect it
}

void ImapClient::failSignIn(const Reply& reply, const QList<QByteArray>& untagged) {
    m_signInRefused = true;
    QString message = asciiText(reply.text) + QStringLiteral("\r\n");
    for (const QByteArray& text : untagged)
        message += asciiText(text) + QStringLiteral("\r\n");
    failAfterLogout(message);
}

void ImapClient::authenticateOAuth(const ConnectionSettings& settings) {
    bool bearer = false;
    bool inline_ = false;   // SASL-IR (RFC 4959): the response rides on the command; else it follows the "+"
    Command capability = command(QByteArrayLiteral("CAPABILITY"));
    capability.onData = [&](Response& r) {
        bearer = bearer || r.announces("AUTH=OAUTHBEARER");
        inline_ = inline_ || r.announces("SASL-IR");
    };
    run(std::move(capability));
    const QByteArray mechanism = bearer ? QByteArrayLiteral("OAUTHBEARER") : QByteArrayLiteral("XOAUTH2");
    const QByteArray initial =
        bearer ? oauthBearerInitialResponse(settings.user, settings.host, m_lastPort, settings.accessToken)
               : xoauth2InitialResponse(settings.user, settings.accessToken);
    Command authenticate = command("AUTHENTICATE " + mechanism + (inline_ ? ' ' + initial : QByteArray()));
    bool sent = inline_;
    authenticate.onContinuation = [&](const Response&) {
        // The first "+" asks for the response; a later one carries the server's error
        // (RFC 7628 3.2.2), which the client acknowledges so the tagged NO can follow.
        const QByteArray answer = sent ? (bearer ? oauthBearerErrorAcknowledgement() : QByteArray()) : initial;
        sent = true;
        return answer;
    };
    const Reply reply = runSignIn(std::move(authenticate));
    if (!reply.capabilityData && reply.code != "CAPABILITY")
        run(QByteArrayLiteral("CAPABILITY"));
}

void ImapClient::openConnection(const ConnectionSettings& settings) {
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
}

void ImapClient::signIn(const ConnectionSettings& settings) {
    if (settings.accessToken.isEmpty())
        login(settings);
    else
        authenticateOAuth(settings);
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
    if (const QString refusal = tokenRefusal(settings.tls); !settings.accessToken.isEmpty() && !refusal.isEmpty())
        throw Error(ErrorKind::Connect, refusal);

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
    m_signedIn = false;
    try {
        openConnection(settings);
        signIn(settings);
    } catch (const Error& e) {
        // Stopped by the user while the connection still works: say goodbye first.
        if (*alive && e.kind == ErrorKind::Interrupted && m_transport->isOpen() && !m_transport->peerClosed())
            logoutQuietly();
        if (*alive)
            closeTransport(true);
        throw;
    }
}

}   // namespace imap
