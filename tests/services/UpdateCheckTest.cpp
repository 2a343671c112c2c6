/*
 * Tests the program's check for a newer version against a local HTTPS server and a state file in a
 * temporary folder. RunUpdateCheck takes a context with host, certificate, paths, locale and date,
 * asks the server and fills a result that says whether a popup is due and which address it may
 * open. A test queues the server's reply before the run, then compares the result, the requests
 * received and the raw text of the state file. The last tests call the helpers for addresses,
 * tags, lines, scrambling and version numbers directly.
 */
#include "QtPrinters.h"
#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <map>
#include <optional>

#include "HttpTestServer.h"
#include "services/UpdateCheck.h"

using testsupport::HttpReply;
using testsupport::HttpTestServer;

namespace {

// MD5 of "ZELMARK - Quarvel".
const char kStateFile[] = "F8E1D91F2A3D34CB79400B63FE868C6E.ini";
const char kToday[] = "12/16/26";   // 2026-12-16 in en_US short format
const char kMachineId[] = "0123456789abcdef0123456789abcdef";
// HMAC-SHA256 of kMachineId keyed with the application id, first 16 bytes as a GUID.
const char kGuid[] = "468b7c18-e28c-d16c-a660-c199466b7234";

// gtest builds a new fixture object for each test, so server and folder are fresh every time.
// Loops over cases inside one test share both and have to remove the state file themselves.
class UpdateCheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        QFile id(m_dir.filePath(QStringLiteral("machine-id")));
        ASSERT_TRUE(id.open(QIODevice::WriteOnly));
        id.write(kMachineId);
        // The line end is not part of the id: kGuid is computed over the 32 characters alone, so
        // the check has to strip it.
        id.write("\n");
    }

    // Host, paths, locale and day are all set here, so the results do not depend on the machine or
    // the date of the run. Tests change single fields of the returned copy to provoke a failure.
    services::UpdateCheckContext context(const char* locale = "en_US") const {
        services::UpdateCheckContext c;
        c.identity = {QStringLiteral("ZELMARK"), QStringLiteral("Quarvel"), QStringLiteral("ZELMARK - Quarvel"),
                      QStringLiteral("2.1")};
        c.makerHost = QString::fromStdString(server.host());
        // With this file the server's certificate is accepted; tests empty the field to make the
        // HTTPS attempt fail and force the plain one.
        c.makerCaFile = QString::fromStdString(server.caFile());
        // SetUp does not create this folder, so a first run has to make it before it can store
        // anything.
        c.stateFolder = m_dir.filePath(QStringLiteral("config"));
        c.machineIdFile = m_dir.filePath(QStringLiteral("machine-id"));
        c.locale = QLocale(QString::fromLatin1(locale));
        // Fixed so that the stored date text is known: 12/16/26 for en_US and 16.12.26 for de_DE.
        c.today = QDate(2026, 12, 16);
        return c;
    }

    QString statePath() const { return m_dir.filePath(QStringLiteral("config/")) + QLatin1String(kStateFile); }

    // The state as another program would leave it: plain INI text.
    void seedState(const std::map<std::string, std::string>& values) const {
        // A failed assertion in a helper leaves just the helper; the test itself runs on with the
        // failure recorded.
        ASSERT_TRUE(QDir().mkpath(m_dir.filePath(QStringLiteral("config"))));
        QFile file(statePath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("[Settings]\n");
        for (const auto& [key, value] : values)
            file.write((key + "=" + value + "\n").c_str());
    }

    // A value as the file's text holds it, in the Settings section.
    std::optional<QString> stored(const char* key) const {
        // Read as plain lines and not through a settings class, so that the test sees the exact
        // text on disk.
        QFile file(statePath());
        // A missing file and a missing key both give nullopt, while a key with nothing after the
        // equals sign gives an empty string; the cases below rely on that difference.
        if (!file.open(QIODevice::ReadOnly))
            return std::nullopt;
        bool inSection = false;
        for (const QByteArray& line : file.readAll().split('\n')) {
            // Each section header sets the flag anew, so a key of the same name in another section
            // is ignored.
            if (line.startsWith('['))
                inSection = line == "[Settings]";
            else if (inSection && line.startsWith(QByteArray(key) + '='))
                return QString::fromUtf8(line.mid(qstrlen(key) + 1));
        }
        return std::nullopt;
    }

    QTemporaryDir m_dir;
    // The server also takes plain requests on the same host; those are recorded with secure set to
    // false.
    HttpTestServer server{HttpTestServer::Tls::On};
};

HttpReply answer(const std::string& body) {
    return HttpReply::text(body, "text/html; charset=UTF-8");
}

// Turns a table entry into the form stored returns, so a null entry matches an absent key and an
// empty one does not.
std::optional<QString> text(const char* s) {
    if (!s)
        return std::nullopt;
    return QString::fromUtf8(s);
}

}   // namespace

// Runs one table through the whole check. The rows show what holds the popup back: a ShowUpdate of
// 0 or 2, a version that is equal, malformed or empty, a refused reply, and a fifth check on the
// same day.
TEST_F(UpdateCheckTest, DecidesRequestStoreAndPopupAsTheRulesSay) {
    const char* const kNone = nullptr;
    // "{m}" stands for the maker's host (the test server); "{page}" for the maker's own page.
    const char* const kNewer = "<version>2.2</version>\r\n<url>https://{m}/q-2.2.exe</url>";
    // Where the popup leads when there is no other address it may open.
    const char* const kPage = "https://{m}/";
    const char* const kNewUrl = "https://{m}/q-2.2.exe";
    const char* const kOldUrl = "https://{m}/old/q.exe";
    // clang-format off
    const struct {
        const char* name;
        std::map<std::string, std::string> state;   // seeded INI values; empty: no state file
        bool storedOldUrl;                          // CurrentURL holds a scrambled earlier address
        const char* reply;                          // nullptr: no request expected
        // Decides the format of the stored date, which is compared as text. The 12/16/26 left by
        // en_US is not the 16.12.26 of de_DE although the day is the same, so the count restarts
        // at 1 and the popup shows again.
        const char* locale;
        bool popup;
        // Empty when the version line does not match from its first character; one blank before
        // the tag is enough, and the empty text is then stored too.
        const char* replyVersion;
        // Without an address line in the reply, the stored address is used if it is on the maker's
        // host. An address line that is turned down leads to the maker's page even when a good
        // address is stored, and the stored one stays in the file.
        const char* replyUrl;
        // Is 1 when the file holds no such key.
        int showUpdate;
        const char* last;      // stored values afterwards; nullptr: absent
        // Checks made on the stored day. On the same day 4 becomes 5, and at 5 no request goes
        // out; another day starts again at 1. A refused reply leaves the count as it was, 3 in the
        // ERROR row.
        const char* count;
        // A reply without any line writes no version at all, whereas a first line that does not
        // parse writes an empty one.
        const char* version;
        const char* url;       // unscrambled
    } kCases[] = {
        {"first run", {}, false, kNewer, "en_US", true, "2.2", kNewUrl, 1, kToday, "1", "2.2", kNewUrl},
        {"ShowUpdate 0: no request at all", {{"ShowUpdate", "0"}}, false, nullptr, "en_US", false, "", kPage, 0,
         kNone, kNone, kNone, kNone},
        {"ShowUpdate 2: asked and stored, never shown", {{"ShowUpdate", "2"}}, false, kNewer, "en_US", false,
         "2.2", kNewUrl, 2, kToday, "1", "2.2", kNewUrl},
        {"same version", {}, false, "<version>2.1</version>\r\n<url>https://{m}/q.exe</url>", "en_US",
         false, "2.1", "https://{m}/q.exe", 1, kToday, "1", "2.1", "https://{m}/q.exe"},
        {"older version is different too", {}, false, "<version>2.0</version>\n<url>https://{m}/</url>",
         "en_US", true, "2.0", "https://{m}/", 1, kToday, "1", "2.0", "https://{m}/"},
        {"2.10 differs from 2.1", {}, false, "<version>2.10</version>", "en_US", true, "2.10", kPage, 1, kToday,
         "1", "2.10", kNone},
        {"2.2b is no number: stored, not shown", {}, false, "<version>2.2b</version>", "en_US", false, "2.2b",
         kPage, 1, kToday, "1", "2.2b", kNone},
        {"blank before the tag", {}, false, " <version>2.2</version>\r\n<url>https://{m}/</url>", "en_US",
         false, "", "https://{m}/", 1, kToday, "1", "", "https://{m}/"},
        {"only a first line keeps the stored address", {}, true, "<version>2.2</version>\r\n", "en_US", true,
         "2.2", kOldUrl, 1, kToday, "1", "2.2", kOldUrl},
        {"no lines: only date and count", {}, false, "", "en_US", false, "", kPage, 1, kToday, "1", kNone, kNone},
        {"ERROR is refused", {{"LastUpdateCheck", "12/15/26"}, {"LastUpdateCheckCount", "3"}}, false,
         "ERROR: unknown application", "en_US", false, "", kPage, 1, "12/15/26", "3", kNone, kNone},
        {"count 4 becomes 5 without popup", {{"LastUpdateCheck", kToday}, {"LastUpdateCheckCount", "4"}}, false,
         kNewer, "en_US", false, "2.2", kNewUrl, 1, kToday, "5", "2.2", kNewUrl},
        {"count 5 today: no request", {{"LastUpdateCheck", kToday}, {"LastUpdateCheckCount", "5"}}, false,
         nullptr, "en_US", false, "", kPage, 1, kToday, "5", kNone, kNone},
        {"count 5 on an earlier day restarts", {{"LastUpdateCheck", "12/15/26"}, {"LastUpdateCheckCount", "5"}}, false,
         kNewer, "en_US", true, "2.2", kNewUrl, 1, kToday, "1", "2.2", kNewUrl},
        {"date format change restarts the count", {{"LastUpdateCheck", kToday}, {"LastUpdateCheckCount", "4"}}, false,
         kNewer, "de_DE", true, "2.2", kNewUrl, 1, "16.12.26", "1", "2.2", kNewUrl},
        {"count that is not a number counts as 0", {{"LastUpdateCheck", kToday}, {"LastUpdateCheckCount", "x"}}, false,
         kNewer, "en_US", true, "2.2", kNewUrl, 1, kToday, "1", "2.2", kNewUrl},
        // Only https on the maker's own host is kept or opened; the stored address stays.
        {"address on another host", {}, true, "<version>2.2</version>\r\n<url>https://dl.example/q-2.2.exe</url>",
         "en_US", true, "2.2", kPage, 1, kToday, "1", "2.2", kOldUrl},
        {"plain http on the maker's host", {}, false, "<version>2.2</version>\r\n<url>http://{m}/q-2.2.exe</url>",
         "en_US", true, "2.2", kPage, 1, kToday, "1", "2.2", kNone},
        {"a local path", {}, false, "<version>2.2</version>\r\n<url>file:///tmp/q.exe</url>", "en_US", true, "2.2",
         kPage, 1, kToday, "1", "2.2", kNone},
        {"maker's host as a user name", {}, false, "<version>2.2</version>\r\n<url>https://{m}@dl.example/</url>",
         "en_US", true, "2.2", kPage, 1, kToday, "1", "2.2", kNone},
        {"a stored address from elsewhere is not opened", {{"CurrentURL", services::ScrambleText(QStringLiteral("https://dl.example/x")).toStdString()}},
         false, "<version>2.2</version>", "en_US", true, "2.2", kPage, 1, kToday, "1", "2.2", "https://dl.example/x"},
    };
    // clang-format on
    const QString host = QString::fromStdString(server.host());
    // The server's host is known only at run time, so the table carries a placeholder that is
    // filled in here.
    const auto fill = [&](const char* t) { return QString::fromUtf8(t).replace(QStringLiteral("{m}"), host); };
    const auto filled = [&](const char* t) { return t ? std::optional<QString>(fill(t)) : std::nullopt; };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // The cases share one folder, and a state left by the previous case would change both
        // count and address.
        QFile::remove(statePath());
        std::map<std::string, std::string> state = c.state;
        if (c.storedOldUrl)
            state["CurrentURL"] = services::ScrambleText(fill(kOldUrl)).toStdString();
        if (!state.empty())
            seedState(state);
        // The server still lists the requests of earlier cases, so the growth is compared and not
        // the total.
        const std::size_t before = server.requests().size();
        // Nothing is queued when no request is expected, since an unused reply would be left over
        // for the next case.
        if (c.reply)
            server.queue(answer(fill(c.reply).toStdString()));

        services::UpdateCheckResult result;
        services::RunUpdateCheck(context(c.locale), result);

        // Must be set even when no request was made, because a thread waiting on it would
        // otherwise never go on.
        EXPECT_TRUE(result.Finished.load());
        EXPECT_EQ(server.requests().size() - before, c.reply ? 1u : 0u);
        // With the certificate accepted, the HTTPS attempt gets the answer and no plain request
        // follows.
        if (c.reply) {
            EXPECT_TRUE(server.requests().back().secure);
        }
        EXPECT_EQ(result.UpdateAvailable, c.popup);
        EXPECT_EQ(result.ShowUpdate, c.showUpdate);
        EXPECT_EQ(result.ReplyVersion, QString::fromUtf8(c.replyVersion));
        EXPECT_EQ(result.ReplyURL, fill(c.replyUrl));
        EXPECT_EQ(stored("LastUpdateCheck"), text(c.last));
        EXPECT_EQ(stored("LastUpdateCheckCount"), text(c.count));
        EXPECT_EQ(stored("CurrentVersion"), text(c.version));
        const std::optional<QString> url = stored("CurrentURL");
        // The file holds the scrambled form, so it is turned back before the comparison; an absent
        // key stays nullopt and is not mixed up with an empty address.
        EXPECT_EQ(url ? std::optional<QString>(services::UnscrambleText(*url)) : std::nullopt, filled(c.url));
        if (url && c.url) {
            EXPECT_NE(*url, fill(c.url));   // never stored in clear
        }
    }
}

// The reply names an https address on the maker's own host, which is handed on when the reply
// itself comes over HTTPS. Here it comes over plain HTTP, so the address is dropped, while the
// version is still stored and still leads to a popup.
TEST_F(UpdateCheckTest, APlainReplyNeitherKeepsNorOpensItsAddress) {
    // The certificate is not trusted: the HTTPS attempt fails and the plain one answers.
    services::UpdateCheckContext c = context();
    c.makerCaFile.clear();
    const QString host = QString::fromStdString(server.host());
    const QString old = QStringLiteral("https://") + host + QStringLiteral("/old/q.exe");
    seedState({{"CurrentURL", services::ScrambleText(old).toStdString()}});
    server.queue(answer("<version>2.2</version>\r\n<url>https://" + server.host() + "/planted.exe</url>"));

    services::UpdateCheckResult result;
    services::RunUpdateCheck(c, result);

    // The refused handshake never becomes a request, so the one request seen is the plain attempt,
    // and the single queued reply was still there for it.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_FALSE(server.requests()[0].secure);
    EXPECT_EQ(server.refusedHandshakes(), 1);
    EXPECT_TRUE(result.UpdateAvailable);   // the popup may show, with the maker's own page
    EXPECT_EQ(result.ReplyVersion, QStringLiteral("2.2"));
    EXPECT_EQ(result.ReplyURL, QStringLiteral("https://") + host + QStringLiteral("/"));
    // The earlier address stays in the file unchanged, although this run does not open it either.
    EXPECT_EQ(services::UnscrambleText(stored("CurrentURL").value_or(QString())), old);
    EXPECT_EQ(stored("CurrentVersion"), QStringLiteral("2.2"));
}

// The body is a good reply in each case, so only the connection mode or the status can be the
// reason that nothing is stored. As the date stays absent too, a failed check does not count as
// made today.
TEST_F(UpdateCheckTest, FailedAttemptsStoreNothing) {
    const struct {
        const char* name;
        HttpReply::Mode mode;
        int status;
    } kCases[] = {
        {"both attempts fail", HttpReply::Mode::HangUp, 200},
        {"5xx on the plain attempt", HttpReply::Mode::Answer, 503},
        {"4xx on the plain attempt", HttpReply::Mode::Answer, 404},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        QFile::remove(statePath());
        HttpReply reply = answer("<version>2.2</version>");
        reply.mode = c.mode;
        reply.status = c.status;
        server.queue(reply);
        services::UpdateCheckContext plainOnly = context();
        plainOnly.makerCaFile.clear();   // the certificate is not trusted: the HTTPS attempt fails
        services::UpdateCheckResult result;
        services::RunUpdateCheck(plainOnly, result);
        // A failure has to end the wait of a thread watching the flag just as a success does.
        EXPECT_TRUE(result.Finished.load());
        EXPECT_FALSE(result.UpdateAvailable);
        EXPECT_EQ(stored("LastUpdateCheck"), std::nullopt);
        EXPECT_EQ(stored("CurrentVersion"), std::nullopt);
    }
}

TEST_F(UpdateCheckTest, RequestCarriesTheCheckFieldsInOrder) {
    server.queue(answer("<version>2.1</version>"));
    services::UpdateCheckResult result;
    services::RunUpdateCheck(context(), result);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].secure);   // HTTPS first
    EXPECT_EQ(requests[0].target, "/php/check2.php");
    const QString body = QString::fromStdString(requests[0].body);
    // The anchors fix the order of the fields and allow nothing after the GUID. Only the system
    // text is captured, since it differs between machines. Blanks travel as plus signs, and en_US
    // goes out as en-US.
    const QRegularExpression kShape(
        QStringLiteral("^cmd=check&appname=ZELMARK\\+-\\+Quarvel&version=2\\.1&os=([^&]+)&local=en-US&guid=") +
        QLatin1String(kGuid) + QLatin1Char('$'));
    const QRegularExpressionMatch m = kShape.match(body);
    ASSERT_TRUE(m.hasMatch()) << body.toStdString();
    // The captured text is still percent-encoded, so it is put back into a query for QUrlQuery to
    // decode. QUrlQuery leaves plus signs alone, which is why they are replaced by blanks before
    // the match below.
    const QString os =
        QUrlQuery(QStringLiteral("os=") + m.captured(1)).queryItemValue(QStringLiteral("os"), QUrl::FullyDecoded);
    // Any name will do, as long as it is followed by a part such as (Version 1.2, Build 3, 64-bit
    // Edition).
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^.+ \\(Version \\d+\\.\\d+, Build \\d+, (32|64)-bit Edition\\)$"))
                    .match(QString(os).replace(QLatin1Char('+'), QLatin1Char(' ')))
                    .hasMatch())
        << os.toStdString();
}

TEST_F(UpdateCheckTest, MissingMachineIdSendsAnEmptyGuidAndIsNoFailure) {
    services::UpdateCheckContext c = context("C");
    c.machineIdFile = m_dir.filePath(QStringLiteral("no-such-file"));
    server.queue(answer("<version>2.2</version>"));
    services::UpdateCheckResult result;
    services::RunUpdateCheck(c, result);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The C locale names no language, and xx is sent in its place. The GUID field stays in the
    // request with nothing after the equals sign, and being the last field it can be checked by
    // the end of the body.
    EXPECT_TRUE(requests[0].body.ends_with("&local=xx&guid=")) << requests[0].body;
    EXPECT_TRUE(result.UpdateAvailable);
}

TEST_F(UpdateCheckTest, StateThatCannotBeOpenedIsClearedByTheNeededPlainAttempt) {
    // The state folder is a file: opening fails, yet the plain attempt that followed the
    // failed HTTPS attempt succeeds, which clears the failure; nothing can be stored.
    services::UpdateCheckContext c = context();
    c.makerCaFile.clear();   // the HTTPS attempt fails on the certificate
    QFile blocker(m_dir.filePath(QStringLiteral("blocker")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // Nothing can be created below a plain file, so the state file can be neither read nor
    // written.
    c.stateFolder = blocker.fileName();
    server.queue(answer("<version>2.2</version>"));
    services::UpdateCheckResult result;
    services::RunUpdateCheck(c, result);
    EXPECT_TRUE(result.Finished.load());
    // With no state to read, the popup is decided as on a first run.
    EXPECT_FALSE(result.State.has_value());
    EXPECT_TRUE(result.UpdateAvailable);
}

TEST_F(UpdateCheckTest, WorkerThreadPublishesItsResult) {
    server.queue(answer("<version>2.2</version>\r\n<url>https://" + server.host() + "/q.exe</url>"));
    auto result = std::make_shared<services::UpdateCheckResult>();
    services::TChecker::Start(context(), result);
    // The wait returns at once if the worker has already finished, because it first compares the
    // value with false. The other fields are read only afterwards, since until then the worker may
    // still be writing them.
    result->Finished.wait(false, std::memory_order_acquire);   // until the worker says it is done
    EXPECT_TRUE(result->UpdateAvailable);
    EXPECT_EQ(result->ReplyURL,
              QStringLiteral("https://") + QString::fromStdString(server.host()) + QStringLiteral("/q.exe"));
}

// The address is judged strictly. The scheme must be https in lower case, while the host may
// differ in case and port 443 equals no port. User information is refused even in front of the
// right host, and so are blanks and line breaks anywhere in the text.
TEST(MakerDownloadAddress, OnlyHttpsOnTheMakersOwnHostAndPort) {
    const struct {
        const char* url;
        bool trusted;
    } kCases[] = {
        {"https://www.quarvel.example/download/q-2.2.exe", true},
        {"https://WWW.Quarvel.Example/q.exe?a=1#x", true},
        {"https://www.quarvel.example:443/q.exe", true},
        {"https://www.quarvel.example", true},
        {"http://www.quarvel.example/q.exe", false},
        {"HTTPS://www.quarvel.example/q.exe", false},
        {"https://www.quarvel.example:8443/q.exe", false},
        {"https://quarvel.example/q.exe", false},
        {"https://www.quarvel.example.evil.example/q.exe", false},
        {"https://www.quarvel.example@evil.example/q.exe", false},
        {"https://user@www.quarvel.example/q.exe", false},
        {"https://evil.example\\@www.quarvel.example/", false},
        {"https://evil.example/www.quarvel.example", false},
        {"https:www.quarvel.example/q.exe", false},
        {"https://www.quarvel.example/q.exe\r\nX: y", false},
        {"https://www.quarvel.example/a b", false},
        {" https://www.quarvel.example/", false},
        {"file:///C:/q.exe", false},
        {"javascript:alert(1)//https://www.quarvel.example/", false},
        {"", false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(services::isMakerDownloadAddress(QString::fromUtf8(c.url), QStringLiteral("www.quarvel.example")),
                  c.trusted);
    }
    // The maker's host may carry a port, and then the address must name the same one; leaving it
    // out means 443, which does not match 8443.
    EXPECT_TRUE(
        services::isMakerDownloadAddress(QStringLiteral("https://127.0.0.1:8443/q"), QStringLiteral("127.0.0.1:8443")));
    EXPECT_FALSE(
        services::isMakerDownloadAddress(QStringLiteral("https://127.0.0.1/q"), QStringLiteral("127.0.0.1:8443")));
}

// The line has to consist of the opening tag, the value and the closing tag, with nothing around
// them. Only the tag argument is lowered, not the line, so asking for VERSION finds a lower-case
// element while a line in capitals gives nothing.
TEST(ReadTagValue, TakesTheTextBetweenExactTags) {
    const struct {
        const char* name;
        const char* line;
        const char* tag;
        // A missing element and an empty one both give an empty string, so a caller cannot tell
        // them apart.
        const char* expected;
    } kCases[] = {
        {"version", "<version>2.2</version>", "version", "2.2"},
        {"tag name is lowered", "<version>2.2</version>", "VERSION", "2.2"},
        {"tags compared case-sensitively", "<VERSION>2.2</VERSION>", "version", ""},
        {"url", "<url>https://dl.example/a?b=1</url>", "url", "https://dl.example/a?b=1"},
        {"blank before the tag", " <version>2.2</version>", "version", ""},
        {"blank after the tag", "<version>2.2</version> ", "version", ""},
        {"inner blanks kept", "<version> 2.2 </version>", "version", " 2.2 "},
        {"empty value", "<version></version>", "version", ""},
        {"other tag", "<url>x</url>", "version", ""},
        {"opening tag only", "<version>", "version", ""},
        {"empty line", "", "version", ""},
        {"empty tag", "<>x</>", "", ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(services::ReadTagValue(QString::fromUtf8(c.line), QString::fromUtf8(c.tag)),
                  QString::fromUtf8(c.expected));
    }
}

// CR LF counts as one break, CR CR as two. A break ends a line and does not open another, so a
// single LF gives one empty line, while an empty reply gives none; the latter is the case in which
// the check stores no version.
TEST(ReplyLines, SplitAtCrLfLfOrCr) {
    const struct {
        const char* name;
        const char* reply;
        QStringList expected;
    } kCases[] = {
        {"CR LF", "a\r\nb", {QStringLiteral("a"), QStringLiteral("b")}},
        {"LF and CR", "a\nb\rc", {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}},
        {"break at the end starts no line", "a\r\n", {QStringLiteral("a")}},
        {"empty first line", "\r\nb", {QString(), QStringLiteral("b")}},
        {"CR CR is an empty line", "a\r\rb", {QStringLiteral("a"), QString(), QStringLiteral("b")}},
        {"only a break", "\n", {QString()}},
        {"nothing", "", {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(services::replyLines(QString::fromUtf8(c.reply)), c.expected);
    }
}

TEST(Scramble, RoundTripsAnyText) {
    // The last text is split into two literals because a hex escape takes in every hex digit that
    // follows, and the letters b and e would become part of it. It mixes characters of two, three
    // and four UTF-8 bytes.
    const char* const kTexts[] = {"", "h", "https://dl.example/quarvel-2.2.exe?a=1&b=2",
                                  "\xC3\x9C"
                                  "ber \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x99\x82"};
    for (const char* t : kTexts) {
        SCOPED_TRACE(t);
        const QString text = QString::fromUtf8(t);
        const QString scrambled = services::ScrambleText(text);
        // Two hex digits stand for each UTF-8 byte, not for each character: the letter h gives 2
        // digits, a two-byte character 4.
        EXPECT_EQ(scrambled.size(), 2 * text.toUtf8().size());
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9A-F]*$")).match(scrambled).hasMatch());
        EXPECT_EQ(services::UnscrambleText(scrambled), text);
        // Scrambling writes capitals, but reading has to accept lower case as well.
        EXPECT_EQ(services::UnscrambleText(scrambled.toLower()), text);
        EXPECT_EQ(services::UnscrambleText(scrambled + QLatin1Char('7')), text);   // odd digit ignored
    }
    // Scrambled, not merely hex-encoded: "https" is 6874747073.
    EXPECT_NE(services::ScrambleText(QStringLiteral("https")), QStringLiteral("6874747073"));
}

// One bad character spoils the whole text: 0G12 gives nothing although its last two digits are
// valid. An address stored in clear is therefore read as no address.
TEST(Scramble, GarbageGivesEmptyText) {
    for (const char* garbage : {"ZZ", "0G12", "12 4", "https://in.clear/"}) {
        SCOPED_TRACE(garbage);
        EXPECT_EQ(services::UnscrambleText(QString::fromUtf8(garbage)), QString());
    }
}

// Versions are compared as text and not by size: with 2.1 installed, 2.0 is offered although it is
// lower, and 2.1.0 counts as different. Digits and points make a number here, so 2..2 passes, but
// a lone point does not.
TEST(VersionOffer, OnlyADifferentWholeNumberIsOffered) {
    const struct {
        const char* version;
        bool offered;
    } kCases[] = {
        {"2.2", true},   {"2.0", true}, {"2.10", true},  {"3", true},     {"2.1", false}, {"2.2b", false},
        {"v2.2", false}, {"", false},   {" 2.2", false}, {"2.1.0", true}, {"2..2", true}, {".", false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.version);
        EXPECT_EQ(services::isOfferedVersion(QString::fromUtf8(c.version), QStringLiteral("2.1")), c.offered);
    }
}
