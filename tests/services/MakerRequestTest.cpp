/*
 * Pins down how a form is encoded, posted to a host and answered. postWithFallback tries HTTPS and
 * then plain HTTP, postSecure stops after HTTPS, and PostToMakerSite makes a single attempt at a
 * full address and throws platform::Error when it fails. Test servers without TLS refuse the
 * handshake and count it, which is how the tests force the fallback and prove that HTTPS was tried
 * first. The shared fields and their encoded form serve for most checks of the wire.
 */
#include "QtPrinters.h"
#include <gtest/gtest.h>

#include <algorithm>

#include "HttpTestServer.h"
#include "platform/Error.h"
#include "services/MakerRequest.h"

using services::AttemptRules;
using services::FormFields;
using testsupport::HttpReply;
using testsupport::HttpTestServer;

namespace {

QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

// Names the scheme outright, so PostToMakerSite goes to the plain listener with no HTTPS attempt
// before it. The path must start with a slash.
QString plainAddress(const HttpTestServer& server, const char* path) {
    return QStringLiteral("http://") + qs(server.host()) + QLatin1String(path);
}

// Sorted, so that the comparison does not depend on the order of sending. Repeated names are kept,
// so a header sent twice would fail the test.
std::vector<std::string> headerNames(const testsupport::HttpRequest& request) {
    std::vector<std::string> names;
    for (const auto& h : request.headers)
        names.push_back(h.first);
    std::sort(names.begin(), names.end());
    return names;
}

// The feedback value gathers the characters that are easy to get wrong: a lone CR, a CR LF,
// letters outside ASCII, and the signs that have a meaning of their own in a form body (&, =, %
// and +).
const FormFields kFields = {
    {QStringLiteral("cmd"), QStringLiteral("feedback")},
    {QStringLiteral("appname"), QStringLiteral("ZELMARK - Quarvel")},
    {QStringLiteral("version"), QStringLiteral("2.1")},
    {QStringLiteral("feedback"), QString::fromUtf8("I like it!\rCaf\xC3\xA9 & cr\xC3\xA8me = 100% +1\r\nline~2*")},
    {QStringLiteral("email"), QStringLiteral("a+b@x.org")},
};
// Blanks become + and a real plus becomes %2B. Letters are escaped byte by byte from UTF-8, so C3
// A9 gives %C3%A9. The tilde is escaped as %7E, but the asterisk passes as it is.
const char kFieldsBody[] =
    "cmd=feedback&appname=ZELMARK+-+Quarvel&version=2.1"
    "&feedback=I+like+it%21%0DCaf%C3%A9+%26+cr%C3%A8me+%3D+100%25+%2B1%0D%0Aline%7E2*&email=a%2Bb%40x.org";

}   // namespace

TEST(MakerRequest, EncodesFieldsInOrderFromUtf8WithBlanksAsPlus) {
    EXPECT_EQ(services::encodeFormBody(kFields), QByteArray(kFieldsBody));
}

TEST(MakerRequest, HttpsAttemptFailsAndThePlainAttemptCarriesTheForm) {
    HttpTestServer server;
    // One reply is enough: the refused handshake never becomes a request and uses none up.
    server.queue(HttpReply::text("OK"));
    const services::MakerReply reply =
        services::postWithFallback(qs(server.host()), QStringLiteral("/php/feedback.php"), kFields, 3000);

    EXPECT_TRUE(reply.delivered);
    EXPECT_TRUE(reply.fellBack);
    EXPECT_EQ(reply.text, QStringLiteral("OK"));
    EXPECT_EQ(server.refusedHandshakes(), 1);   // the HTTPS attempt came first, to the same host
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/php/feedback.php");
    EXPECT_EQ(requests[0].body, kFieldsBody);
    EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded");
    // The Host header must match what the caller passed, with nothing added or removed.
    EXPECT_EQ(requests[0].header("Host"), server.host());
    // Nothing else: no user agent, no Accept, no Expect.
    EXPECT_EQ(headerNames(requests[0]), (std::vector<std::string>{"Content-Length", "Content-Type", "Host"}));
}

TEST(MakerRequest, SecureAttemptSendsConnectionCloseAndCharsetAndTakesAnyStatus) {
    // The secure attempt's rules, observed on the wire of the plain listener.
    HttpTestServer server;
    // A reply with status 500 still counts under the secure rules, and its text is handed back
    // like any other.
    HttpReply error = HttpReply::text("<version>2.2</version>");
    error.status = 500;
    error.reason = "Internal Server Error";
    server.queue(error);
    // The address picks the transport and the last argument picks the rules, so the secure rules
    // can be watched here without TLS.
    const QString text =
        services::PostToMakerSite(plainAddress(server, "/php/check2.php"), kFields, 3000, AttemptRules::Secure);

    EXPECT_EQ(text, QStringLiteral("<version>2.2</version>"));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Connection"), "close");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded; charset=utf-8");
    EXPECT_EQ(headerNames(requests[0]),
              (std::vector<std::string>{"Connection", "Content-Length", "Content-Type", "Host"}));
    EXPECT_EQ(requests[0].body, kFieldsBody);
}

// The limit lies at 400: statuses from there up fail the plain attempt, while 302 is still taken
// as a reply with its text.
TEST(MakerRequest, PlainAttemptFailsOnErrorStatus) {
    const struct {
        const char* name;
        int status;
        const char* reason;
        bool fails;
    } kCases[] = {
        {"200 is a reply", 200, "OK", false},
        {"302 is a reply", 302, "Found", false},
        {"400 fails", 400, "Bad Request", true},
        {"404 fails", 404, "Not Found", true},
        {"500 fails", 500, "Internal Server Error", true},
        {"503 fails", 503, "Service Unavailable", true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // A new server for each case keeps the request count at the end of the loop per case.
        HttpTestServer server;
        HttpReply reply = HttpReply::text("OK");
        reply.status = c.status;
        reply.reason = c.reason;
        server.setDefaultReply(reply);
        // The server has no TLS, so the HTTPS attempt ends at the handshake and the status judged
        // here is that of the plain attempt.
        const services::MakerReply result =
            services::postWithFallback(qs(server.host()), QStringLiteral("/php/feedback.php"), kFields, 3000);
        EXPECT_EQ(result.delivered, !c.fails);
        // On failure the text is empty, so the body of an error page never reaches the caller.
        EXPECT_EQ(result.text, c.fails ? QString() : QStringLiteral("OK"));
        // A failing status is not tried again.
        EXPECT_EQ(server.requests().size(), 1u);
    }
}

// The charset in the Content-Type decides the decoding, quoted or not and in any case; a missing
// or unknown one falls back to UTF-8. The byte E9, for instance, is é in ISO-8859-1 and comes out
// as the UTF-8 pair C3 A9.
TEST(MakerRequest, DecodesTheReplyWithItsDeclaredCharset) {
    const struct {
        const char* name;
        const char* contentType;
        // A std::string, because the UTF-16LE body contains zero bytes. It is built with its
        // length of 4; taken as a plain C string it would end after the "O".
        std::string body;
        const char* expected;
    } kCases[] = {
        {"no charset: UTF-8", "text/plain", "caf\xC3\xA9", "caf\xC3\xA9"},
        {"no Content-Type: UTF-8", "", "\xE2\x82\xAC 5", "\xE2\x82\xAC 5"},
        {"ISO-8859-1", "text/html; charset=ISO-8859-1", "caf\xE9", "caf\xC3\xA9"},
        {"windows-1251, quoted", "text/plain; charset=\"windows-1251\"", "\xCF\xF0\xE8", "\xD0\x9F\xD1\x80\xD0\xB8"},
        {"UTF-16LE", "text/plain;charset=utf-16le", std::string("O\0K\0", 4), "OK"},
        {"unknown charset: UTF-8", "text/plain; charset=x-nonesuch", "\xC3\xBC", "\xC3\xBC"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        HttpTestServer server;
        // Queued twice, as the case posts once with the default rules and once with the secure
        // ones. Both must decode alike.
        server.queue(HttpReply::text(c.body, c.contentType));
        server.queue(HttpReply::text(c.body, c.contentType));
        EXPECT_EQ(services::PostToMakerSite(plainAddress(server, "/x"), kFields, 3000), QString::fromUtf8(c.expected));
        EXPECT_EQ(services::PostToMakerSite(plainAddress(server, "/x"), kFields, 3000, AttemptRules::Secure),
                  QString::fromUtf8(c.expected));
    }
}

TEST(MakerRequest, AttemptFailsWhenTheServerHangsUpOrStalls) {
    HttpTestServer server;
    HttpReply hangUp;
    hangUp.mode = HttpReply::Mode::HangUp;
    HttpReply stall;
    stall.mode = HttpReply::Mode::Stall;
    server.queue(hangUp);
    server.queue(stall);
    EXPECT_THROW(services::PostToMakerSite(plainAddress(server, "/x"), kFields, 3000), platform::Error);
    // The stalled server never answers, so the short time-out of 300 ms keeps the test quick.
    EXPECT_THROW(services::PostToMakerSite(plainAddress(server, "/x"), kFields, 300), platform::Error);
    // The server had received both forms before it failed them, so a thrown error does not prove
    // that nothing was sent.
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST(MakerRequest, BothAttemptsFailingGiveNoReply) {
    HttpTestServer server;
    HttpReply hangUp;
    hangUp.mode = HttpReply::Mode::HangUp;
    server.setDefaultReply(hangUp);
    const services::MakerReply reply =
        services::postWithFallback(qs(server.host()), QStringLiteral("/php/check2.php"), kFields, 3000);
    EXPECT_FALSE(reply.delivered);
    // fellBack says that the plain attempt was made, not that it worked; delivered tells that.
    EXPECT_TRUE(reply.fellBack);
    EXPECT_TRUE(reply.text.isEmpty());
}

TEST(MakerRequest, OnlyTheHttpsAttemptGivesASecureReply) {
    // This server takes HTTPS and plain HTTP on the same host, so the same call can end either
    // way, depending on the CA.
    HttpTestServer server(HttpTestServer::Tls::On);
    server.setDefaultReply(HttpReply::text("OK"));
    const QString ca = qs(server.caFile());

    const services::MakerReply secure =
        services::postWithFallback(qs(server.host()), QStringLiteral("/php/check2.php"), kFields, 3000, ca);
    EXPECT_TRUE(secure.delivered);
    EXPECT_TRUE(secure.secure);
    EXPECT_FALSE(secure.fellBack);

    // Without the CA the certificate fails: the plain attempt answers, and says so.
    const services::MakerReply plain =
        services::postWithFallback(qs(server.host()), QStringLiteral("/php/check2.php"), kFields, 3000);
    EXPECT_TRUE(plain.delivered);
    EXPECT_FALSE(plain.secure);
    EXPECT_TRUE(plain.fellBack);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[0].secure);
    EXPECT_FALSE(requests[1].secure);
    // The one refusal comes from the second call, where the client turned the certificate down.
    EXPECT_EQ(server.refusedHandshakes(), 1);
}

TEST(MakerRequest, HttpsOnlyMakesNoPlainAttempt) {
    HttpTestServer server;   // no TLS: the HTTPS attempt fails
    server.setDefaultReply(HttpReply::text("OK"));
    const services::MakerReply reply =
        services::postSecure(qs(server.host()), QStringLiteral("/php/feedback.php"), kFields, 3000);
    EXPECT_FALSE(reply.delivered);
    EXPECT_TRUE(reply.text.isEmpty());
    EXPECT_TRUE(server.requests().empty());
    // HTTPS was really tried once, so the empty request list is not due to a call that did
    // nothing.
    EXPECT_EQ(server.refusedHandshakes(), 1);
}

TEST(MakerRequest, ATricklingReplyIsCutAtTheOverallLimit) {
    // A byte every 50 ms keeps the response time-out from firing; the whole body would take
    // 20 s. The attempt ends after connecting plus responding, twice the time-out.
    HttpTestServer server;
    // 400 bytes at 50 ms each make the 20 s. With a time-out of 1000 ms the limit is 2 s, so about
    // 40 bytes arrive before the cut.
    HttpReply trickle = HttpReply::text(std::string(400, 'x'));
    trickle.mode = HttpReply::Mode::Trickle;
    trickle.trickleMs = 50;
    server.setDefaultReply(trickle);
    // Caught by hand instead of with EXPECT_THROW, since the text of the error has to show that
    // time ran out and not that some other failure occurred.
    try {
        (void)services::PostToMakerSite(plainAddress(server, "/php/check2.php"), kFields, 1000);
        FAIL() << "the trickle was taken";
    } catch (const platform::Error& e) {
        EXPECT_TRUE(e.userText.startsWith(QStringLiteral("Timeout"))) << e.what();
    }
    EXPECT_EQ(server.requests().size(), 1u);
}

// The cap itself is still allowed and one byte more is not. A longer reply is an error, never a
// shortened text, so a caller cannot mistake a part for the whole.
TEST(MakerRequest, AReplyLongerThanTheCapFails) {
    const struct {
        const char* name;
        std::size_t bytes;
        bool fails;
    } kCases[] = {
        {"at the cap", std::size_t(services::kMaxReplyBytes), false},
        {"one byte over", std::size_t(services::kMaxReplyBytes) + 1, true},
        {"a flood", 8u << 20, true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        HttpTestServer server;
        // One reply for each of the two sets of rules tried below.
        server.queue(HttpReply::text(std::string(c.bytes, 'x'), "text/plain"));
        server.queue(HttpReply::text(std::string(c.bytes, 'x'), "text/plain"));
        for (const AttemptRules rules : {AttemptRules::Plain, AttemptRules::Secure}) {
            if (c.fails) {
                EXPECT_THROW((void)services::PostToMakerSite(plainAddress(server, "/x"), kFields, 3000, rules),
                             platform::Error);
            } else {
                // The body is plain ASCII, so the decoded text has as many characters as the reply
                // has bytes.
                EXPECT_EQ(services::PostToMakerSite(plainAddress(server, "/x"), kFields, 3000, rules).size(),
                          qsizetype(c.bytes));
            }
        }
    }
}
