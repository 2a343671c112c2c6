// The download run through the program's IMAP client against the scripted server: the
// FETCH lines of every kind of walk exactly as they go on the wire, and what each kind of
// failure leaves on disk and tells the user.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "DownloadTestSupport.h"
#include "ScriptedImapServer.h"
#include "download/DownloadIndex.h"
#include "download/DownloadRun.h"
#include "download/ImapMessageSource.h"
#include "download/RunReport.h"
#include "download/Sha256.h"
#include "imap/ImapClient.h"
#include "platform/Error.h"

namespace {

using download::BoxIcon;
using downloadtest::Box;
using downloadtest::filesIn;
using downloadtest::namesOf;
using testsupport::ScriptedImapServer;

// The scripted server's account, plain text.
imap::ConnectionSettings scriptedAccount(quint16 port) {
    // User and password must agree with the C1 LOGIN line that the scripts expect; changing one
    // side alone makes each session fail at sign-in. The port comes from the running server.
    imap::ConnectionSettings s;
    s.host = QStringLiteral("127.0.0.1");
    s.port = port;
    s.user = QStringLiteral("ann");
    s.password = QStringLiteral("secret");
    s.tls = imap::TlsMode::NoTls;
    return s;
}
using Script = std::vector<std::string>;

// The client's wording for a server's BYE. The error box shows it first and then the server's own
// text on a new line, as the "BYE at message 3" case spells out.
const char kBye[] = "Server has gracefully disconnected you, possibly because the connection was idle for too long.";

// Every message differs and holds what a careless reader would trip over: a line of one
// dot, leading dots, "From " at a line start, 8-bit bytes and a line that looks like the
// start of another FETCH response with a literal.
QByteArray wireMessage(int n) {
    const QByteArray num = QByteArray::number(n);
    // The single bytes e4 f6 fc are not valid UTF-8 while c3 a4 is, so decoding and encoding again
    // would change the file. The tail grows by 101 bytes per number, so two messages also differ
    // in length and a swapped or miscounted literal shows up in the byte comparison.
    return "From: Ann <ann@example.org>\r\nSubject: Note " + num + "\r\nMessage-Id: <" + num +
           "@example.test>\r\n\r\n.\r\n..two dots\r\nFrom the start of a line\r\n\xe4\xf6\xfc 8-bit \xc3\xa4\r\n* " +
           num + " FETCH (RFC822 {3}\r\n)\r\n" + QByteArray(n * 101, 'x') + "\r\n";
}

// Keeps the length and each byte as it is, which the "B:" script lines need for the 8-bit parts.
std::string text(const QByteArray& bytes) {
    return bytes.toStdString();
}

// The server's answer to the FETCH tagged `tag`: message n's bytes, as RFC822 or, with its
// UID, as BODY[].
std::vector<std::string> fetchAnswer(int n, const QByteArray& bytes, const std::string& tag,
                                     std::optional<int> uid = std::nullopt) {
    const std::string item = uid ? "UID " + std::to_string(*uid) + " BODY[]" : std::string("RFC822");
    return {"S: * " + std::to_string(n) + " FETCH (" + item + " {" + std::to_string(bytes.size()) + "}",
            "B:" + text(bytes), "S: )", "S: " + tag + " OK done"};
}

// The answer to "FETCH n (UID RFC822)", the form asked where message ids are: the message
// is wireMessage(body).
std::vector<std::string> uidRfc822Answer(int n, int uid, int body, const std::string& tag) {
    const QByteArray bytes = wireMessage(body);
    return {"S: * " + std::to_string(n) + " FETCH (UID " + std::to_string(uid) + " RFC822 {" +
                std::to_string(bytes.size()) + "}",
            "B:" + text(bytes), "S: )", "S: " + tag + " OK done"};
}

// "FETCH n (UID BODY.PEEK[])" tagged `tag` and its answer: the message is wireMessage(body).
std::vector<std::string> askedWithUid(int n, int uid, int body, const std::string& tag) {
    std::vector<std::string> lines = fetchAnswer(n, wireMessage(body), tag, uid);
    lines.insert(lines.begin(), "C: " + tag + " FETCH " + std::to_string(n) + " (UID BODY.PEEK[])");
    return lines;
}

// Message n's UID and size, as the server answers FETCH 1:* (UID RFC822.SIZE): the message
// is wireMessage(body).
std::string sizeLine(int n, int uid, int body) {
    return "S: * " + std::to_string(n) + " FETCH (UID " + std::to_string(uid) + " RFC822.SIZE " +
           std::to_string(wireMessage(body).size()) + ")";
}
const char kUidsAndSizes[] = " FETCH 1:* (UID RFC822.SIZE)";

// A walk that asks its UIDs pipelined where the server's STATUS tells no sizes asks them
// with the sizes: the script's UID SEARCH ALL and its answer as that walk has them, the UID
// u's message being wireMessage(bodyOf(u)).
Script withSizes(const Script& script, const std::function<int(int uid)>& bodyOf) {
    Script out;
    for (const std::string& line : script) {
        const std::size_t search = line.find(" UID SEARCH ALL");
        if (line.rfind("C: ", 0) == 0 && search != std::string::npos) {
            out.push_back(line.substr(0, search) + kUidsAndSizes);
        } else if (line.rfind("S: * SEARCH", 0) == 0) {
            std::istringstream uids(line.substr(11));
            int n = 0;
            for (int uid = 0; uids >> uid;)
                out.push_back(sizeLine(++n, uid, bodyOf(uid)));
        } else {
            out.push_back(line);
        }
    }
    return out;
}

// Plays `script` for a run of `rows` into `destination` (`adjust` sets the rest of the
// inputs); the script must be played out. `reconnecting`: with one attempt allowed, none
// needed.
download::DownloadResult runScript(const Script& script, const QString& destination,
                                   std::vector<downloadtest::Row> rows, downloadtest::RecordingUi& ui,
                                   const std::function<void(download::DownloadInputs&)>& adjust = {},
                                   bool reconnecting = false) {
    ScriptedImapServer server;
    server.play(script);
    imap::ImapClient client{[] {}};
    client.setTimeouts(3000, 3000);
    client.connectAndLogin(scriptedAccount(server.port()));
    download::ImapMessageSource source{client};
    downloadtest::Controls controls;
    controls.destination = destination;
    controls.rows = std::move(rows);
    download::DownloadInputs inputs = controls.inputs();
    if (reconnecting) {
        source.reconnectWith = [] { FAIL() << "no connection was lost"; };
        inputs.reconnectAttempts = [] { return 1; };
    }
    if (adjust)
        adjust(inputs);
    const download::DownloadResult result = download::RunDownload(inputs, source, ui);
    client.disconnect();
    EXPECT_EQ(server.finish(), "");
    return result;
}

// The server's side of one session, tag by tag: the sign-in is C1 and its reply carries
// the capabilities, so the run's commands are C2, C3, ...
class Conversation {
public:
    // Greeting and sign-in come first in each conversation. Because the LOGIN reply already
    // carries the capabilities, the script has no CAPABILITY command that would use up a tag.
    Conversation()
        : m_lines{"S: * OK IMAP ready", "C: C1 LOGIN ann \"secret\"", "S: * CAPABILITY IMAP4rev1",
                  "S: C1 OK Logged in"} {}

    Conversation& select(const std::string& wireName, int exists) {
        const std::string t = nextTag();
        add({"C: " + t + " SELECT \"" + wireName + "\"", "S: * FLAGS (\\Seen \\Deleted)",
             "S: * " + std::to_string(exists) + " EXISTS", "S: * 0 RECENT",
             "S: " + t + " OK [READ-WRITE] Select completed"});
        return *this;
    }
    // The round that opens a pipelined walk of several mailboxes: every STATUS before any
    // answer. Each mailbox's items as the server gives them; empty: refused.
    Conversation& statusRound(const std::vector<std::pair<std::string, std::string>>& boxes) {
        std::vector<std::string> tags;
        for (const auto& [name, items] : boxes) {
            tags.push_back(nextTag());
            add({"C: " + tags.back() + " STATUS \"" + name + "\" (MESSAGES UIDNEXT UIDVALIDITY)"});
        }
        for (std::size_t i = 0; i < boxes.size(); ++i) {
            if (boxes[i].second.empty())
                add({"S: " + tags[i] + " NO [NONEXISTENT] Unknown mailbox"});
            else
                add({"S: * STATUS \"" + boxes[i].first + "\" (" + boxes[i].second + ")", "S: " + tags[i] + " OK done"});
        }
        return *this;
    }
    Conversation& refuseSelect(const std::string& wireName) {
        const std::string t = nextTag();
        add({"C: " + t + " SELECT \"" + wireName + "\"", "S: " + t + " NO [NONEXISTENT] Unknown mailbox"});
        return *this;
    }
    // newCount: the reply also tells of new mail, "* newCount EXISTS" (RFC 3501 7.3.1).
    Conversation& fetch(int n, int newCount = 0) {
        const std::string t = nextTag();
        const QByteArray body = wireMessage(n);
        add({fetchLine(t, n),
             "S: * " + std::to_string(n) + " FETCH (FLAGS (\\Seen) RFC822 {" + std::to_string(body.size()) + "}",
             "B:" + text(body), "S: )"});
        if (newCount > 0)
            add({"S: * " + std::to_string(newCount) + " EXISTS", "S: * 1 RECENT"});
        add({"S: " + t + " OK Fetch completed"});
        return *this;
    }
    Conversation& fetches(const std::vector<int>& numbers) {
        for (int n : numbers)
            fetch(n);
        return *this;
    }
    Conversation& refuseFetch(int n) {
        const std::string t = nextTag();
        add({fetchLine(t, n), "S: " + t + " NO Message gone"});
        return *this;
    }
    // The FETCH line of n, then the server's lines.
    Conversation& fetchAnswered(int n, const Script& answer) {
        add({fetchLine(nextTag(), n)});
        add(answer);
        return *this;
    }
    Conversation& logout() {
        const std::string t = nextTag();
        add({"C: " + t + " LOGOUT", "S: * BYE Logging out", "S: " + t + " OK Logout completed"});
        return *this;
    }
    const Script& lines() const { return m_lines; }

private:
    static std::string fetchLine(const std::string& tag, int n) {
        return "C: " + tag + " FETCH " + std::to_string(n) + " (RFC822)";
    }
    // Counts up before use. With m_tag starting at 1 the first command is C2, so after one SELECT
    // a walk from message 1 sends message n as C(n+2): message 3 goes out as C5.
    std::string nextTag() { return "C" + std::to_string(++m_tag); }
    void add(const Script& more) { m_lines.insert(m_lines.end(), more.begin(), more.end()); }

    Script m_lines;
    int m_tag = 1;
};

// The client's FETCH lines, in the order the server read them.
std::vector<std::string> fetchesSeen(const std::vector<std::string>& received) {
    std::vector<std::string> seen;
    for (const std::string& line : received) {
        if (line.find(" FETCH ") != std::string::npos && line.find(kUidsAndSizes) == std::string::npos)
            seen.push_back(line);   // the messages' FETCHes, not the one that asks the UIDs
    }
    return seen;
}

// n.eml with message n's bytes, for each n.
std::map<QString, QByteArray> idFiles(const std::vector<int>& numbers) {
    // A map, so the order of numbers does not matter. An empty list gives an empty map, which
    // matches a folder that exists but holds no file.
    std::map<QString, QByteArray> files;
    for (int n : numbers)
        files[QString::number(n) + QStringLiteral(".eml")] = wireMessage(n);
    return files;
}

// Every case runs pipelined and one message at a time: what the user sees is the same.
class DownloadWireTest : public ::testing::TestWithParam<bool> {
protected:
    // Finite timeouts turn a script that waits for something the client does not send into a
    // failure instead of a hang. The test parameter picks the mode: true means one message at a
    // time, false means pipelined.
    void SetUp() override {
        ASSERT_TRUE(m_out.isValid());
        client.setTimeouts(3000, 3000);
        controls.destination = m_out.path();
        controls.oneAtATime = GetParam();
    }

    // Call it after server.play, since the greeting the client waits for is the first line of the
    // script.
    void connect() { client.connectAndLogin(scriptedAccount(server.port())); }

    // Plays the conversation and connects; the inputs of a run that leaves mail unread and
    // skips what the index vouches for.
    download::DownloadInputs playUnreadNewOnly(const Script& script) {
        server.play(script);
        connect();
        download::DownloadInputs inputs = controls.inputs();
        inputs.leaveUnread = [] { return true; };
        inputs.skipDownloaded = [] { return true; };
        return inputs;
    }

    // Plays the conversation, runs the download over it and signs off.
    void runOver(const Conversation& talk) {
        // The script must be loaded before connecting. The recorder is cleared so that boxes and
        // busy changes from an earlier case in the same test don't count. Disconnecting comes last
        // and sends the LOGOUT that a surviving session's script ends with.
        server.play(talk.lines());
        connect();
        ui = {};
        download::RunDownload(controls.inputs(), source, ui);
        client.disconnect();
    }

    // Takes UTF-8, so names with umlauts can be written as plain literals.
    QString folder(const char* name) const { return m_out.path() + QLatin1Char('/') + QString::fromUtf8(name); }

    // The size check is fatal because the loop indexes both lists. It leaves just this helper, so
    // the checks after the call still run.
    static void expectBoxes(const std::vector<Box>& shown, const std::vector<Box>& expected) {
        ASSERT_EQ(shown.size(), expected.size());
        for (std::size_t i = 0; i < shown.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(shown[i].text, expected[i].text);
            EXPECT_EQ(shown[i].caption, expected[i].caption);
            EXPECT_EQ(shown[i].icon, expected[i].icon);
        }
    }

    QTemporaryDir m_out;
    ScriptedImapServer server;
    imap::ImapClient client{[] {}};
    // Refers to the client above and is therefore declared after it; members are destroyed in
    // reverse order.
    download::ImapMessageSource source{client};
    downloadtest::Controls controls;
    downloadtest::RecordingUi ui;
};

}   // namespace

// Start and Stop both count when the range is on: Start above Stop walks downward, and numbers
// beyond the mailbox's count are not requested. With 12 messages, 10 to 20 asks for 10, 11 and 12,
// while 20 down to 10 asks for nothing instead of beginning at 12.
TEST_P(DownloadWireTest, WalksSendExactlyTheseFetches) {
    const struct {
        const char* name;
        bool rangeOn;
        // 999999999 serves as "up to the end": with a count of 3 the range 1 to 999999999 takes 1,
        // 2 and 3.
        qint64 start, stop;
        int count;
        std::vector<std::string> fetchLines;   // C2 is the SELECT
    } kCases[] = {
        // clang-format off
        {"range off ignores Start and Stop", false, 3, 4, 5,
         {"C3 FETCH 1 (RFC822)", "C4 FETCH 2 (RFC822)", "C5 FETCH 3 (RFC822)", "C6 FETCH 4 (RFC822)", "C7 FETCH 5 (RFC822)"}},
        {"range off, empty mailbox",         false, 1, 999999999, 0, {}},
        {"up",                               true, 3, 5, 5, {"C3 FETCH 3 (RFC822)", "C4 FETCH 4 (RFC822)", "C5 FETCH 5 (RFC822)"}},
        {"down",                             true, 5, 3, 5, {"C3 FETCH 5 (RFC822)", "C4 FETCH 4 (RFC822)", "C5 FETCH 3 (RFC822)"}},
        {"single number",                    true, 4, 4, 5, {"C3 FETCH 4 (RFC822)"}},
        {"defaults take every message",      true, 1, 999999999, 3,
         {"C3 FETCH 1 (RFC822)", "C4 FETCH 2 (RFC822)", "C5 FETCH 3 (RFC822)"}},
        {"Stop beyond N",                    true, 10, 20, 12, {"C3 FETCH 10 (RFC822)", "C4 FETCH 11 (RFC822)", "C5 FETCH 12 (RFC822)"}},
        {"Start beyond N, upward",           true, 13, 20, 12, {}},
        {"Start beyond N, downward",         true, 20, 10, 12, {}},
        {"single number beyond N",           true, 7, 7, 3, {}},
        {"down to the first message",        true, 4, 1, 6,
         {"C3 FETCH 4 (RFC822)", "C4 FETCH 3 (RFC822)", "C5 FETCH 2 (RFC822)", "C6 FETCH 1 (RFC822)"}},
        {"down from N",                      true, 3, 2, 3, {"C3 FETCH 3 (RFC822)", "C4 FETCH 2 (RFC822)"}},
        // clang-format on
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // A fresh folder per case, since files left by the case before would spoil the exact
        // comparison. The server and the client are used again.
        QTemporaryDir out;
        controls.destination = out.path();
        controls.rows = {{QStringLiteral("INBOX"), true, c.count}};
        controls.rangeOn = c.rangeOn;
        controls.start = c.start;
        controls.stop = c.stop;

        // Derived from the expected lines so that the script and the expectation can't disagree.
        // In "C3 FETCH 10 (RFC822)" the text after "FETCH " starts with 10, and stoi stops at the
        // space.
        std::vector<int> numbers;   // the numbers of the expected lines, to script the answers
        for (const std::string& line : c.fetchLines)
            numbers.push_back(std::stoi(line.substr(line.find("FETCH ") + 6)));
        // The SELECT is in the script even for walks without a number: the run has to open the
        // mailbox to learn how many messages there are.
        runOver(Conversation().select("INBOX", c.count).fetches(numbers).logout());

        EXPECT_EQ(server.finish(), "");
        EXPECT_EQ(fetchesSeen(server.received()), c.fetchLines);
        // The folder is made even when the walk takes no number.
        EXPECT_EQ(filesIn(out.path() + QStringLiteral("/INBOX")), idFiles(numbers));
        ASSERT_FALSE(ui.boxes.empty());
        // No "Not downloaded" line appears in these cases. A range that misses the mailbox, such
        // as 13 to 20 of 12, is not a failure: it reports 0 files with the information icon.
        EXPECT_EQ(ui.boxes.back().text,
                  QStringLiteral("Total Downloaded EML Files: ") + QString::number(numbers.size()));
        EXPECT_EQ(ui.boxes.back().icon, BoxIcon::Information);
    }
}

// A refused message is passed over and the walk goes on, while a lost connection ends the walk and
// counts the rest as not downloaded. Losing the connection brings one error box, then the closing
// box; a refusal brings just the closing box.
TEST_P(DownloadWireTest, FailuresWriteNothingForTheirMessageAndSaySo) {
    // Captured by reference in one of the cases below, so it has to outlive the loop.
    const QByteArray second = wireMessage(2);
    const struct {
        const char* name;
        int count;
        // Appends the rest of the session, with the LOGOUT only where the connection survives.
        std::function<void(Conversation&)> server;   // after the SELECT
        std::vector<int> written;
        std::vector<Box> boxes;
    } kCases[] = {
        {"NO on a fetch",
         3,
         [](Conversation& t) { t.fetch(1).refuseFetch(2).fetch(3).logout(); },
         {1, 3},
         {{QStringLiteral("Total Downloaded EML Files: 2\rNot downloaded: 1"), QStringLiteral("Finished"),
           BoxIcon::Warning}}},
        {"BYE at message 3",
         4,
         [](Conversation& t) {
             // Messages 1 and 2 of 4 are written. The BYE costs 3 and 4, hence "Not downloaded:
             // 2", but the error box names just message 3, the one being waited for.
             t.fetches({1, 2}).fetchAnswered(3, {"S: * BYE Server shutting down", "X"});
         },
         {1, 2},
         {{QStringLiteral("Message Number: 3\r\rError Message: ") + QLatin1String(kBye) +
               QStringLiteral("\r\nServer shutting down"),
           QStringLiteral("ERROR"), BoxIcon::Error},
          {QStringLiteral("Total Downloaded EML Files: 2\rNot downloaded: 2"), QStringLiteral("Finished"),
           BoxIcon::Warning}}},
        {"drop at message 2",
         3,
         [](Conversation& t) { t.fetch(1).fetchAnswered(2, {"X"}); },
         {1},
         {{QStringLiteral("Message Number: 2\r\rError Message: Connection Closed Gracefully."), QStringLiteral("ERROR"),
           BoxIcon::Error},
          {QStringLiteral("Total Downloaded EML Files: 1\rNot downloaded: 2"), QStringLiteral("Finished"),
           BoxIcon::Warning}}},
        {"drop inside the literal of message 2",
         3,
         [&](Conversation& t) {
             // Announces the full size but sends half of it before the drop. The client must see
             // that the literal is incomplete and leave no shortened 2.eml behind.
             t.fetch(1).fetchAnswered(2, {"S: * 2 FETCH (RFC822 {" + std::to_string(second.size()) + "}",
                                          "B:" + text(second.left(second.size() / 2)), "X"});
         },
         {1},
         {{QStringLiteral("Message Number: 2\r\rError Message: Connection Closed Gracefully."), QStringLiteral("ERROR"),
           BoxIcon::Error},
          {QStringLiteral("Total Downloaded EML Files: 1\rNot downloaded: 2"), QStringLiteral("Finished"),
           BoxIcon::Warning}}},
        {"drop at the last message",
         2,
         [](Conversation& t) { t.fetch(1).fetchAnswered(2, {"X"}); },
         {1},
         {{QStringLiteral("Message Number: 2\r\rError Message: Connection Closed Gracefully."), QStringLiteral("ERROR"),
           BoxIcon::Error},
          {QStringLiteral("Total Downloaded EML Files: 1\rNot downloaded: 1"), QStringLiteral("Finished"),
           BoxIcon::Warning}}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir out;
        controls.destination = out.path();
        controls.rows = {{QStringLiteral("INBOX"), true, c.count}};
        // The SELECT takes C2 here, so the case's first fetch is C3.
        Conversation talk;
        talk.select("INBOX", c.count);
        c.server(talk);
        runOver(talk);

        EXPECT_EQ(server.finish(), "");
        // Files before and after the failure whole, and nothing else: no empty, partial or
        // temporary file.
        const std::map<QString, QByteArray> files = filesIn(out.path() + QStringLiteral("/INBOX"));
        EXPECT_EQ(files, idFiles(c.written)) << namesOf(files).join(QLatin1Char(',')).toStdString();
        expectBoxes(ui.boxes, c.boxes);
        // Busy goes on once and off once, also when the connection is lost on the way.
        EXPECT_EQ(ui.busy, (std::vector<bool>{true, false}));
    }
}

// Runs one failure at message 2 through the report, the closing details and the JSON. The status
// text matters: the server's own words are used when they say something, a bare BAD becomes
// "refused by the server", and NIL data, EXPUNGEISSUED or an OK without data become "no longer on
// the server".
TEST_P(DownloadWireTest, EachMessageNotDownloadedIsNamedWithItsReason) {
    // Message 2 of 4 does not come; C4 is its FETCH.
    const struct {
        const char* name;
        Script answer;
        std::vector<int> written;
        // One entry per message, even where the report holds a run of numbers as a single range.
        std::vector<std::pair<qint64, QString>> failures;
        // Left empty when the failure covers one message; the expected detail rows are then built
        // from the failures.
        QString sharedRow = {};   // the numbers in a row that failed alike, as one line
    } kCases[] = {
        {"NO with the server's text",
         {"S: C4 NO Message 2 no longer exists"},
         {1, 3, 4},
         {{2, QStringLiteral("Message 2 no longer exists")}}},
        {"BAD without text", {"S: C4 BAD"}, {1, 3, 4}, {{2, QStringLiteral("refused by the server")}}},
        {"NIL data and OK [EXPUNGEISSUED]",
         {"S: * 2 FETCH (RFC822 NIL)", "S: C4 OK [EXPUNGEISSUED] Some messages were also expunged"},
         {1, 3, 4},
         {{2, QStringLiteral("no longer on the server")}}},
        {"NO [EXPUNGEISSUED]",
         {"S: C4 NO [EXPUNGEISSUED] Some of the requested messages no longer exist"},
         {1, 3, 4},
         {{2, QStringLiteral("no longer on the server")}}},
        {"NIL data and a plain NO",
         {"S: * 2 FETCH (RFC822 NIL)", "S: C4 NO Sorry"},
         {1, 3, 4},
         {{2, QStringLiteral("no longer on the server")}}},
        {"OK without the message, after an untagged notice",
         {"S: * OK Message 2 no longer exists", "S: C4 OK Completed"},
         {1, 3, 4},
         {{2, QStringLiteral("no longer on the server")}}},
        {"drop mid-walk: the one awaited, those in flight and the rest",
         {"X"},
         {1},
         {{2, QStringLiteral("connection lost")},
          {3, QStringLiteral("connection lost")},
          {4, QStringLiteral("connection lost")}},
         QStringLiteral("Messages 2 to 4 in INBOX not downloaded: connection lost")},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir out;
        controls.destination = out.path();
        controls.rows = {{QStringLiteral("INBOX"), true, 4}};
        Conversation talk;
        // Message 1 is C3 and message 2 is C4, which is why the answers in the table carry C4.
        talk.select("INBOX", 4).fetch(1).fetchAnswered(2, c.answer);
        // After a drop the server reads nothing more. Otherwise messages 3 and 4 follow as C5 and
        // C6, which shows that the bad answer did not upset the matching of later replies.
        if (c.answer.back() != "X")
            talk.fetches({3, 4}).logout();
        // The steps of runOver written out, because this test needs the result that RunDownload
        // returns.
        server.play(talk.lines());
        connect();
        ui = {};
        const download::DownloadResult result = download::RunDownload(controls.inputs(), source, ui);
        client.disconnect();
        EXPECT_EQ(server.finish(), "");
        EXPECT_EQ(filesIn(out.path() + QStringLiteral("/INBOX")), idFiles(c.written));

        ASSERT_EQ(result.report.mailboxes.size(), 1u);
        const download::MailboxReport& inbox = result.report.mailboxes[0];
        std::vector<std::pair<qint64, QString>> failures;
        QStringList detailRows{download::mailboxReportLine(inbox)};
        QByteArray jsonFailures;
        for (const download::MessageFailure& f : inbox.failures) {
            // A report entry covers first to last inclusive. After the drop the single entry 2 to
            // 4 unfolds into three pairs with the same reason.
            for (qint64 n = f.first; n <= f.last; ++n)
                failures.emplace_back(n, f.reason);
            // Names just the first number, which is right for entries of one message; for a range
            // these rows are replaced by sharedRow further down.
            detailRows << QStringLiteral("Message %1 in INBOX not downloaded: %2").arg(f.first).arg(f.reason);
            // One message is written as {"number":2,...}, a range as {"first":2,"last":4,...}. The
            // reason goes in without escaping, which holds because the reasons in the table have
            // no quotes or backslashes.
            jsonFailures += (jsonFailures.isEmpty() ? "" : ",") +
                            (f.first == f.last ? "{\"number\":" + QByteArray::number(f.first)
                                               : "{\"first\":" + QByteArray::number(f.first) +
                                                     ",\"last\":" + QByteArray::number(f.last)) +
                            ",\"reason\":\"" + f.reason.toUtf8() + "\"}";
        }
        EXPECT_EQ(failures, c.failures);
        // Counts messages, not report entries: the drop gives 3 although it is a single row.
        EXPECT_EQ(inbox.notDownloaded, qint64(c.failures.size()));
        if (!c.sharedRow.isEmpty())
            detailRows = QStringList{download::mailboxReportLine(inbox), c.sharedRow};
        // The details begin with the mailbox's summary line and then give the failures, joined by
        // \r like the box text.
        EXPECT_EQ(ui.closingDetails, detailRows.join(QLatin1Char('\r')));
        EXPECT_TRUE(download::reportJson(result.report)
                        .contains(",\"not_downloaded\":" + QByteArray::number(qint64(c.failures.size())) +
                                  ",\"failures\":[" + jsonFailures + "]}"))
            << download::reportJson(result.report).toStdString();
    }
}

TEST_P(DownloadWireTest, RefusedSelectionSendsNoFetch) {
    // The refused mailbox comes after one of three messages: its walk must not use that count.
    controls.rows = {{QStringLiteral("INBOX"), true, 3},
                     {QStringLiteral("Archive"), true, 4},
                     {QStringLiteral("Trash"), false, 9},
                     {QString::fromUtf16(u"Entwürfe"), true, 1}};
    // Pipelined, the round comes first; Archive's STATUS is refused too, so nothing of its
    // walk goes ahead of its SELECT.
    Conversation talk;
    if (!GetParam())
        talk.statusRound({{"INBOX", "MESSAGES 3 UIDNEXT 4 UIDVALIDITY 7"},
                          {"Archive", ""},
                          {"Entw&APw-rfe", "MESSAGES 1 UIDNEXT 2 UIDVALIDITY 8"}});
    runOver(
        talk.select("INBOX", 3).fetches({1, 2, 3}).refuseSelect("Archive").select("Entw&APw-rfe", 1).fetch(1).logout());

    EXPECT_EQ(server.finish(), "");
    const auto tag = [&](int n) { return "C" + std::to_string(n + (GetParam() ? 0 : 3)); };
    EXPECT_EQ(fetchesSeen(server.received()),
              (std::vector<std::string>{tag(3) + " FETCH 1 (RFC822)", tag(4) + " FETCH 2 (RFC822)",
                                        tag(5) + " FETCH 3 (RFC822)", tag(8) + " FETCH 1 (RFC822)"}));
    EXPECT_EQ(filesIn(m_out.path()), (std::map<QString, QByteArray>{{QStringLiteral("Archive"), "<folder>"},
                                                                    {QString::fromUtf16(u"Entwürfe"), "<folder>"},
                                                                    {QStringLiteral("INBOX"), "<folder>"}}));
    EXPECT_EQ(filesIn(folder("INBOX")), idFiles({1, 2, 3}));
    EXPECT_TRUE(filesIn(folder("Archive")).empty());
    EXPECT_EQ(filesIn(folder("Entwürfe")), idFiles({1}));
    expectBoxes(ui.boxes, {{QStringLiteral("Total Downloaded EML Files: 4\rNot downloaded: 4"),
                            QStringLiteral("Finished"), BoxIcon::Warning}});
}

TEST_P(DownloadWireTest, SelectionAfterADropEscapesAndKeepsTheFiles) {
    controls.rows = {{QStringLiteral("INBOX"), true, 3}, {QStringLiteral("Sent"), true, 2}};
    Conversation talk;
    if (GetParam()) {
        server.play(talk.select("INBOX", 3).fetch(1).fetchAnswered(2, {"X"}).lines());
    } else {
        // Pipelined, the round's counts send INBOX's FETCHes and Sent's first commands before
        // any answer, and Sent's next FETCH once the first file is in; then the server hangs
        // up. Sent's commands went with the connection: its turn finds it closed.
        talk.statusRound(
            {{"INBOX", "MESSAGES 3 UIDNEXT 4 UIDVALIDITY 7"}, {"Sent", "MESSAGES 2 UIDNEXT 3 UIDVALIDITY 8"}});
        Script lines = talk.lines();
        const QByteArray body = wireMessage(1);
        lines.insert(lines.end(),
                     {"C: C4 SELECT \"INBOX\"", "C: C5 FETCH 1 (RFC822)", "C: C6 FETCH 2 (RFC822)",
                      "C: C7 FETCH 3 (RFC822)", "C: C8 SELECT \"Sent\"", "C: C9 FETCH 1 (RFC822)", "S: * 3 EXISTS",
                      "S: C4 OK [READ-WRITE] done", "S: * 1 FETCH (RFC822 {" + std::to_string(body.size()) + "}",
                      "B:" + text(body), "S: )", "S: C5 OK done", "C: C10 FETCH 2 (RFC822)", "X"});
        server.play(lines);
    }
    connect();
    std::string escaped;
    try {
        download::RunDownload(controls.inputs(), source, ui);
    } catch (const platform::Error& e) {
        escaped = e.userText.toStdString();
    }
    EXPECT_EQ(escaped, "Not connected.");
    EXPECT_EQ(server.finish(), "");
    const std::vector<std::string> seen =
        GetParam() ? std::vector<std::string>{"C3 FETCH 1 (RFC822)", "C4 FETCH 2 (RFC822)"}
                   : std::vector<std::string>{"C5 FETCH 1 (RFC822)", "C6 FETCH 2 (RFC822)", "C7 FETCH 3 (RFC822)",
                                              "C9 FETCH 1 (RFC822)", "C10 FETCH 2 (RFC822)"};
    EXPECT_EQ(fetchesSeen(server.received()), seen);
    EXPECT_EQ(filesIn(folder("INBOX")), idFiles({1}));
    // The per-message box, then no closing box: the error report takes over, busy off first.
    expectBoxes(ui.boxes, {{QStringLiteral("Message Number: 2\r\rError Message: Connection Closed Gracefully."),
                            QStringLiteral("ERROR"), BoxIcon::Error}});
    EXPECT_EQ(ui.busy, (std::vector<bool>{true, false}));
}

TEST_P(DownloadWireTest, MailArrivingDuringTheWalkIsTakenToo) {
    // The count is read afresh at every step: the reply to FETCH 2 announces a third message.
    controls.rows = {{QStringLiteral("INBOX"), true, 2}};
    // fetch(2, 3) puts "* 3 EXISTS" before the OK of message 2. A walk that kept the count from
    // the SELECT would stop there, and the script would be left waiting for C5.
    runOver(Conversation().select("INBOX", 2).fetch(1).fetch(2, 3).fetch(3).logout());

    EXPECT_EQ(server.finish(), "");
    EXPECT_EQ(fetchesSeen(server.received()),
              (std::vector<std::string>{"C3 FETCH 1 (RFC822)", "C4 FETCH 2 (RFC822)", "C5 FETCH 3 (RFC822)"}));
    EXPECT_EQ(filesIn(folder("INBOX")), idFiles({1, 2, 3}));
    // The total in the status line follows the new count: "2 of 2" is followed by "3 of 3".
    EXPECT_EQ(ui.statuses, (std::vector<QString>{QStringLiteral("Retrieving email list from INBOX..."),
                                                 QStringLiteral("Downloading 1 of 2 from INBOX..."),
                                                 QStringLiteral("Downloading 2 of 2 from INBOX..."),
                                                 QStringLiteral("Downloading 3 of 3 from INBOX..."),
                                                 QStringLiteral("Download finished")}));
    expectBoxes(ui.boxes,
                {{QStringLiteral("Total Downloaded EML Files: 3"), QStringLiteral("Finished"), BoxIcon::Information}});
}

TEST_P(DownloadWireTest, OneAtATimeNeverHasTwoRequestsInFlight) {
    controls.rows = {{QStringLiteral("INBOX"), true, 6}};
    std::size_t most = 0;
    imap::ImapClient watched{[] {}};
    watched.setTimeouts(3000, 3000);
    download::ImapMessageSource watchedSource{watched};
    server.play(Conversation().select("INBOX", 6).fetches({1, 2, 3, 4, 5, 6}).logout().lines());
    watched.connectAndLogin(scriptedAccount(server.port()));
    // Replaces the recorder's pump with a hook. onPump must be set before the run starts, since
    // calling an empty std::function throws.
    struct CountingUi : downloadtest::RecordingUi {
        std::function<void()> onPump;
        void pump() override { onPump(); }
    } counting;
    // The number in flight is sampled on each pump and the highest value kept, so the check
    // depends on the run pumping while requests are outstanding.
    counting.onPump = [&] { most = std::max(most, watched.messagesInFlight()); };
    download::RunDownload(controls.inputs(), watchedSource, counting);
    watched.disconnect();
    EXPECT_EQ(server.finish(), "");
    EXPECT_EQ(filesIn(folder("INBOX")), idFiles({1, 2, 3, 4, 5, 6}));
    // In one-at-a-time mode one request may be outstanding while its answer is awaited, so the
    // limit is 1 and not 0.
    if (GetParam())
        EXPECT_LE(most, 1u);
    else
        EXPECT_GT(most, 1u);   // pipelined: several asked before the first answer
}

// Stands outside the parameterized fixture because its script can be followed by the pipelined
// mode alone; one message at a time would stop after C3.
TEST(DownloadWirePipelined, AsksForSeveralMessagesBeforeTheFirstAnswer) {
    // The server reads every FETCH before it answers any: a client that waited would time out.
    QTemporaryDir out;
    ScriptedImapServer server;
    Conversation talk;
    talk.select("INBOX", 3);
    // A copy, because the lines below are put in an order that the builder can't produce.
    Script lines = talk.lines();
    const QByteArray m1 = wireMessage(1), m2 = wireMessage(2), m3 = wireMessage(3);
    auto answer = [](int n, const QByteArray& m) {
        // Message n carries tag C(n+2), since C1 is the sign-in and C2 the SELECT: message 1 is
        // completed by C3.
        return Script{"S: * " + std::to_string(n) + " FETCH (RFC822 {" + std::to_string(m.size()) + "}",
                      "B:" + m.toStdString(), "S: )", "S: C" + std::to_string(n + 2) + " OK done"};
    };
    // All three requests stand before the first answer, so the server stays silent until it has
    // read C5.
    for (const char* l : {"C: C3 FETCH 1 (RFC822)", "C: C4 FETCH 2 (RFC822)", "C: C5 FETCH 3 (RFC822)"})
        lines.push_back(l);
    for (const Script& a : {answer(1, m1), answer(2, m2), answer(3, m3)})
        lines.insert(lines.end(), a.begin(), a.end());
    // Three fetches after the SELECT end at C5, so the sign-off is C6.
    lines.insert(lines.end(), {"C: C6 LOGOUT", "S: * BYE bye", "S: C6 OK done"});
    server.play(lines);
    imap::ImapClient client{[] {}};
    client.setTimeouts(3000, 3000);
    client.connectAndLogin(scriptedAccount(server.port()));
    downloadtest::Controls controls;
    controls.destination = out.path();
    controls.rows = {{QStringLiteral("INBOX"), true, 3}};
    download::ImapMessageSource source{client};
    downloadtest::RecordingUi ui;
    download::RunDownload(controls.inputs(), source, ui);
    client.disconnect();
    EXPECT_EQ(server.finish(), "");
    EXPECT_EQ(filesIn(out.path() + QStringLiteral("/INBOX")), idFiles({1, 2, 3}));
    // Asking ahead does not show in the status line: it still moves on one message at a time and
    // in order.
    EXPECT_EQ(ui.statuses, (std::vector<QString>{QStringLiteral("Retrieving email list from INBOX..."),
                                                 QStringLiteral("Downloading 1 of 3 from INBOX..."),
                                                 QStringLiteral("Downloading 2 of 3 from INBOX..."),
                                                 QStringLiteral("Downloading 3 of 3 from INBOX..."),
                                                 QStringLiteral("Download finished")}));
}

// With the round's counts, each mailbox's open, UID SEARCH and FETCHes go out before the
// first answer, the window shared across mailboxes. Gone, deleted since the round, is
// refused, and this careless server answers its FETCH from the mailbox open before: no such
// byte reaches Gone's folder. Sent holds one message fewer than the round said: its FETCH 2
// finds nothing, and nothing is missing.
TEST(DownloadWirePipelined, MailboxesAreOpenedBeforeTheLastAnswerOfTheOneBefore) {
    QTemporaryDir out;
    const auto fetched = [](int n, int uid, int body, const std::string& tag) {
        return fetchAnswer(n, wireMessage(body), tag, uid);
    };
    const std::string ask = " (MESSAGES UIDNEXT UIDVALIDITY)";
    Script script{"S: * OK IMAP ready", "C: C1 LOGIN ann \"secret\"", "S: * CAPABILITY IMAP4rev1", "S: C1 OK Logged in",
                  "C: C2 STATUS \"INBOX\"" + ask, "C: C3 STATUS \"Gone\"" + ask, "C: C4 STATUS \"Sent\"" + ask,
                  "S: * STATUS INBOX (MESSAGES 2 UIDNEXT 3 UIDVALIDITY 7)", "S: C2 OK done",
                  "S: * STATUS Gone (MESSAGES 1 UIDNEXT 2 UIDVALIDITY 8)", "S: C3 OK done",
                  "S: * STATUS Sent (MESSAGES 2 UIDNEXT 6 UIDVALIDITY 9)", "S: C4 OK done",
                  // Every line read before any answer: a client that waited would time out.
                  "C: C5 EXAMINE \"INBOX\"", std::string("C: C6") + kUidsAndSizes, "C: C7 FETCH 1 (UID BODY.PEEK[])",
                  "C: C8 FETCH 2 (UID BODY.PEEK[])", "C: C9 EXAMINE \"Gone\"", std::string("C: C10") + kUidsAndSizes,
                  "C: C11 FETCH 1 (UID BODY.PEEK[])", "C: C12 EXAMINE \"Sent\"", std::string("C: C13") + kUidsAndSizes,
                  "C: C14 FETCH 1 (UID BODY.PEEK[])", "S: * 2 EXISTS", "S: * OK [UIDVALIDITY 7] ok", "S: C5 OK done",
                  sizeLine(1, 1, 1), sizeLine(2, 2, 2), "S: C6 OK done"};
    for (const Script& part :
         {fetched(1, 1, 1, "C7"), fetched(2, 2, 2, "C8"),
          Script{"S: C9 NO [NONEXISTENT] Unknown mailbox", "S: C10 BAD No mailbox selected"}, fetched(1, 1, 1, "C11"),
          Script{"S: * 1 EXISTS", "S: * OK [UIDVALIDITY 9] ok", "S: C12 OK done", sizeLine(1, 5, 3), "S: C13 OK done"},
          fetched(1, 5, 3, "C14"),
          // The window grew with the first file: the rest of Sent's FETCHes follow.
          Script{"C: C15 FETCH 2 (UID BODY.PEEK[])", "S: C15 BAD Error in IMAP command FETCH: Invalid messageset",
                 "C: C16 LOGOUT", "S: * BYE bye", "S: C16 OK done"}})
        script.insert(script.end(), part.begin(), part.end());
    downloadtest::RecordingUi ui;
    const download::DownloadResult result = runScript(
        script, out.path(),
        {{QStringLiteral("INBOX"), true, 2}, {QStringLiteral("Gone"), true, 1}, {QStringLiteral("Sent"), true, 2}}, ui,
        [](download::DownloadInputs& inputs) {
            inputs.leaveUnread = [] { return true; };
            inputs.skipDownloaded = [] { return true; };
        },
        true);
    const auto in = [&](const char* name) { return filesIn(out.path() + QLatin1Char('/') + QLatin1String(name)); };
    EXPECT_EQ(in("INBOX"), idFiles({1, 2}));
    EXPECT_TRUE(in("Gone").empty());
    EXPECT_EQ(in("Sent"), (std::map<QString, QByteArray>{{QStringLiteral("1.eml"), wireMessage(3)}}));
    EXPECT_EQ(result.filesWritten, 3);
    EXPECT_EQ(result.notDownloaded, 1);   // Gone's one message
    // What the user reads is what a walk of one mailbox after the other shows.
    EXPECT_EQ(
        ui.statuses,
        (std::vector<QString>{
            QStringLiteral("Retrieving email list from INBOX..."), QStringLiteral("Downloading 1 of 2 from INBOX..."),
            QStringLiteral("Downloading 2 of 2 from INBOX..."), QStringLiteral("Retrieving email list from Gone..."),
            QStringLiteral("Retrieving email list from Sent..."), QStringLiteral("Downloading 1 of 1 from Sent..."),
            QStringLiteral("Download finished")}));
    ASSERT_EQ(result.report.mailboxes.size(), 3u);
    EXPECT_EQ(result.report.mailboxes[1].refused, QStringLiteral("[NONEXISTENT] Unknown mailbox"));
    EXPECT_EQ(result.report.mailboxes[2].onServer, 1);
    EXPECT_EQ(result.report.mailboxes[2].notDownloaded, 0);
    // The sizes came with the UIDs: INBOX's bytes were known before its first body.
    const auto sized = std::find_if(ui.progress.begin(), ui.progress.end(),
                                    [](const download::DownloadProgress& p) { return p.bytesExpected > 0; });
    ASSERT_NE(sized, ui.progress.end());
    EXPECT_EQ(sized->bytesReceived, 0u);
    EXPECT_EQ(sized->bytesExpected, quint64(wireMessage(1).size() + wireMessage(2).size()));
}

// With message ids the next mailbox's open and its ids' FETCH go out with the last FETCH of
// the one before, not after its answer; its bodies wait for the ids, so a message already
// fetched is linked and never asked for again. One deleted since the round is passed by.
TEST(DownloadWirePipelined, WithMessageIdsTheNextMailboxIsOpenedBeforeTheLastAnswerOfTheOneBefore) {
    QTemporaryDir out;
    const auto fetched = uidRfc822Answer;
    // Message n's UID, id and size: the message is wireMessage(uid).
    const auto id = [](int n, int uid, int msgid) {
        return "S: * " + std::to_string(n) + " FETCH (UID " + std::to_string(uid) + " X-GM-MSGID " +
               std::to_string(msgid) + " RFC822.SIZE " + std::to_string(wireMessage(uid).size()) + ")";
    };
    const std::string ask = " (MESSAGES UIDNEXT UIDVALIDITY)";
    Script script{"S: * OK IMAP ready", "C: C1 LOGIN ann \"secret\"", "S: * CAPABILITY IMAP4rev1 X-GM-EXT-1",
                  "S: C1 OK Logged in", "C: C2 STATUS \"INBOX\"" + ask, "C: C3 STATUS \"Gone\"" + ask,
                  "C: C4 STATUS \"All\"" + ask, "S: * STATUS INBOX (MESSAGES 2 UIDNEXT 3 UIDVALIDITY 7)",
                  "S: C2 OK done", "S: * STATUS Gone (MESSAGES 1 UIDNEXT 2 UIDVALIDITY 9)", "S: C3 OK done",
                  "S: * STATUS All (MESSAGES 3 UIDNEXT 4 UIDVALIDITY 8)", "S: C4 OK done",
                  // The open and the ids in one go, then the bodies the ids call for.
                  "C: C5 SELECT \"INBOX\"", "C: C6 FETCH 1:* (UID X-GM-MSGID RFC822.SIZE)", "S: * 2 EXISTS",
                  "S: * OK [UIDVALIDITY 7] ok", "S: C5 OK done", id(1, 1, 100), id(2, 2, 200), "S: C6 OK done",
                  "C: C7 FETCH 1 (UID RFC822)", "C: C8 FETCH 2 (UID RFC822)",
                  // Read before INBOX's bodies are answered: a client that waited would time out.
                  "C: C9 SELECT \"Gone\"", "C: C10 FETCH 1:* (UID X-GM-MSGID RFC822.SIZE)"};
    for (const Script& part : {fetched(1, 1, 1, "C7"), fetched(2, 2, 2, "C8"),
                               // Deleted since the round: its ids' answer is taken and the walk goes on.
                               Script{"S: C9 NO [NONEXISTENT] Unknown mailbox", "S: C10 BAD No mailbox selected",
                                      "C: C11 SELECT \"All\"", "C: C12 FETCH 1:* (UID X-GM-MSGID RFC822.SIZE)",
                                      "S: * 3 EXISTS", "S: * OK [UIDVALIDITY 8] ok", "S: C11 OK done", id(1, 1, 100),
                                      id(2, 2, 200), id(3, 3, 300), "S: C12 OK done", "C: C13 FETCH 3 (UID RFC822)"},
                               fetched(3, 3, 3, "C13"), Script{"C: C14 LOGOUT", "S: * BYE bye", "S: C14 OK done"}})
        script.insert(script.end(), part.begin(), part.end());
    downloadtest::RecordingUi ui;
    const download::DownloadResult result = runScript(
        script, out.path(),
        {{QStringLiteral("INBOX"), true, 2}, {QStringLiteral("Gone"), true, 1}, {QStringLiteral("All"), true, 3}}, ui,
        [](download::DownloadInputs& inputs) {
            inputs.linkDuplicates = [] { return true; };
            inputs.account = [] {
                return download::IndexAccount{QStringLiteral("imap.example.com"), 993, QStringLiteral("ann")};
            };
        });
    const auto in = [&](const char* name) { return filesIn(out.path() + QLatin1Char('/') + QLatin1String(name)); };
    EXPECT_EQ(in("INBOX"), idFiles({1, 2}));
    EXPECT_EQ(in("All"), idFiles({1, 2, 3}));
    for (const char* name : {"1.eml", "2.eml"}) {
        SCOPED_TRACE(name);
        struct stat inbox {
        }, all{};
        ASSERT_EQ(::stat(QFile::encodeName(out.path() + QStringLiteral("/INBOX/") + QLatin1String(name)), &inbox), 0);
        ASSERT_EQ(::stat(QFile::encodeName(out.path() + QStringLiteral("/All/") + QLatin1String(name)), &all), 0);
        EXPECT_EQ(inbox.st_ino, all.st_ino);   // one file, two names
    }
    EXPECT_TRUE(in("Gone").empty());
    // The sizes came with the ids: the bytes ahead are known before the first body, and in
    // All only the message not on disk yet counts.
    const quint64 s1 = quint64(wireMessage(1).size()), s2 = quint64(wireMessage(2).size()),
                  s3 = quint64(wireMessage(3).size());
    const auto sized = std::find_if(ui.progress.begin(), ui.progress.end(),
                                    [](const download::DownloadProgress& p) { return p.bytesExpected > 0; });
    ASSERT_NE(sized, ui.progress.end());
    EXPECT_EQ(sized->bytesReceived, 0u);
    EXPECT_EQ(sized->bytesExpected, s1 + s2);
    EXPECT_TRUE(std::any_of(ui.progress.begin(), ui.progress.end(), [&](const download::DownloadProgress& p) {
        return p.bytesReceived == s1 + s2 && p.bytesExpected == s1 + s2 + s3;
    }));
    EXPECT_EQ(ui.progress.back().bytesReceived, s1 + s2 + s3);
    EXPECT_EQ(ui.progress.back().bytesExpected, s1 + s2 + s3);
    EXPECT_EQ(result.filesWritten, 5);
    EXPECT_EQ(result.filesLinked, 2);
    EXPECT_EQ(result.notDownloaded, 1);   // Gone's one message
    ASSERT_EQ(result.report.mailboxes.size(), 3u);
    EXPECT_EQ(result.report.mailboxes[1].refused, QStringLiteral("[NONEXISTENT] Unknown mailbox"));
}

// The sign-in (with `capabilities`) and the round of INBOX and Sent, one message each.
Script roundOfInboxAndSent(const std::string& capabilities) {
    const std::string ask = " (MESSAGES UIDNEXT UIDVALIDITY)";
    return {"S: * OK IMAP ready",
            "C: C1 LOGIN ann \"secret\"",
            "S: * CAPABILITY " + capabilities,
            "S: C1 OK Logged in",
            "C: C2 STATUS \"INBOX\"" + ask,
            "C: C3 STATUS \"Sent\"" + ask,
            "S: * STATUS INBOX (MESSAGES 1 UIDNEXT 2 UIDVALIDITY 7)",
            "S: C2 OK done",
            "S: * STATUS Sent (MESSAGES 1 UIDNEXT 5 UIDVALIDITY 9)",
            "S: C3 OK done"};
}

// Plays `first`, which the server ends by hanging up, then `second` on the connection made
// again, for a run of `rows` into `destination` with two attempts allowed (`adjust` sets the
// rest): both scripts must be played out.
download::DownloadResult runAcrossALoss(const Script& first, const Script& second, const QString& destination,
                                        std::vector<downloadtest::Row> rows, downloadtest::RecordingUi& ui,
                                        const std::function<void(download::DownloadInputs&)>& adjust = {},
                                        QString* error = nullptr) {
    ScriptedImapServer server;
    server.play(first);
    imap::ImapClient client{[] {}};
    client.setTimeouts(3000, 3000);
    client.connectAndLogin(scriptedAccount(server.port()));
    download::ImapMessageSource source{client};
    std::string firstEnded = "not reconnected";
    source.reconnectWith = [&] {
        firstEnded = server.finish();
        server.play(second);
        client.connectAndLogin(scriptedAccount(server.port()));
    };
    downloadtest::Controls controls;
    controls.destination = destination;
    controls.rows = std::move(rows);
    download::DownloadInputs inputs = controls.inputs();
    inputs.reconnectAttempts = [] { return 2; };
    if (adjust)
        adjust(inputs);
    download::DownloadResult result;
    try {
        download::RunDownload(inputs, source, ui, result);
    } catch (const platform::Error& e) {
        if (!error)
            throw;
        *error = e.userText;   // a run expected to fail
    }
    client.disconnect();
    EXPECT_EQ(firstEnded, "");
    EXPECT_EQ(server.finish(), "");
    EXPECT_EQ(result.report.reconnects, 1);
    return result;
}

// A run of INBOX and Sent, one message each (Sent's is message 2), across a loss (with
// message ids, `links`): it completes with each message in its folder.
void expectSentOpenedAgainAfterALoss(const Script& first, const Script& second, bool links) {
    QTemporaryDir out;
    downloadtest::RecordingUi ui;
    const download::DownloadResult result = runAcrossALoss(
        first, second, out.path(), {{QStringLiteral("INBOX"), true, 1}, {QStringLiteral("Sent"), true, 1}}, ui,
        [links](download::DownloadInputs& inputs) {
            inputs.linkDuplicates = [links] { return links; };
            inputs.account = [] {
                return download::IndexAccount{QStringLiteral("imap.example.com"), 993, QStringLiteral("ann")};
            };
        });
    const auto in = [&](const char* name) { return filesIn(out.path() + QLatin1Char('/') + QLatin1String(name)); };
    EXPECT_EQ(in("INBOX"), idFiles({1}));
    EXPECT_EQ(in("Sent"), (std::map<QString, QByteArray>{{QStringLiteral("1.eml"), wireMessage(2)}}));
    EXPECT_EQ(result.notDownloaded, 0);
    EXPECT_EQ(result.report.ended, download::RunEnding::Complete);
}

// The connection goes after the first mailbox's last answer, with the next one's open sent
// ahead and unanswered: with reconnecting on, that mailbox is opened again on the new
// connection and walked as at its turn.
TEST(DownloadWirePipelined, ALossBeforeAnOpenSentAheadIsAnsweredReconnectsAndOpensItAgain) {
    const auto fetched = [](int body, const std::string& tag) { return fetchAnswer(1, wireMessage(body), tag); };
    Script first = roundOfInboxAndSent("IMAP4rev1");
    first.insert(first.end(),
                 {"C: C4 SELECT \"INBOX\"", "C: C5 UID SEARCH ALL", "C: C6 FETCH 1 (RFC822)", "C: C7 SELECT \"Sent\"",
                  "C: C8 UID SEARCH ALL", "C: C9 FETCH 1 (RFC822)", "S: * 1 EXISTS", "S: * OK [UIDVALIDITY 7] ok",
                  "S: C4 OK [READ-WRITE] done", "S: * SEARCH 1", "S: C5 OK done"});
    const Script inboxMessage = fetched(1, "C6");
    first.insert(first.end(), inboxMessage.begin(), inboxMessage.end());
    first.push_back("X");
    Script second{"S: * OK IMAP ready",
                  "C: C1 LOGIN ann \"secret\"",
                  "S: * CAPABILITY IMAP4rev1",
                  "S: C1 OK Logged in",
                  "C: C2 SELECT \"Sent\"",
                  "S: * 1 EXISTS",
                  "S: * OK [UIDVALIDITY 9] ok",
                  "S: C2 OK [READ-WRITE] done",
                  "C: C3 UID SEARCH ALL",
                  "S: * SEARCH 4",
                  "S: C3 OK done",
                  "C: C4 FETCH 1 (RFC822)"};
    const Script sentMessage = fetched(2, "C4");
    second.insert(second.end(), sentMessage.begin(), sentMessage.end());
    second.insert(second.end(), {"C: C5 LOGOUT", "S: * BYE bye", "S: C5 OK done"});

    // Both connections ask the UIDs with the sizes: UID 1 is message 1, UID 4 message 2.
    const auto bodyOf = [](int uid) { return uid == 1 ? 1 : 2; };
    expectSentOpenedAgainAfterALoss(withSizes(first, bodyOf), withSizes(second, bodyOf), false);
}

// The same with message ids: the mailbox opened again asks its ids again, and its bodies
// still come with their UIDs, which tie each to its id.
TEST(DownloadWirePipelined, ALossBeforeAnOpenAndIdsSentAheadAreAnsweredOpensItAgainWithItsIds) {
    const auto fetched = [](int uid, int body, const std::string& tag) { return uidRfc822Answer(1, uid, body, tag); };
    const std::string ids = " FETCH 1:* (UID X-GM-MSGID RFC822.SIZE)";
    Script first = roundOfInboxAndSent("IMAP4rev1 X-GM-EXT-1");
    first.insert(first.end(), {"C: C4 SELECT \"INBOX\"", "C: C5" + ids, "S: * 1 EXISTS", "S: * OK [UIDVALIDITY 7] ok",
                               "S: C4 OK [READ-WRITE] done", "S: * 1 FETCH (UID 1 X-GM-MSGID 100)", "S: C5 OK done",
                               "C: C6 FETCH 1 (UID RFC822)", "C: C7 SELECT \"Sent\"", "C: C8" + ids});
    const Script inboxMessage = fetched(1, 1, "C6");
    first.insert(first.end(), inboxMessage.begin(), inboxMessage.end());
    first.push_back("X");
    Script second{"S: * OK IMAP ready",
                  "C: C1 LOGIN ann \"secret\"",
                  "S: * CAPABILITY IMAP4rev1 X-GM-EXT-1",
                  "S: C1 OK Logged in",
                  "C: C2 SELECT \"Sent\"",
                  "S: * 1 EXISTS",
                  "S: * OK [UIDVALIDITY 9] ok",
                  "S: C2 OK [READ-WRITE] done",
                  "C: C3" + ids,
                  "S: * 1 FETCH (UID 4 X-GM-MSGID 200)",
                  "S: C3 OK done",
                  "C: C4 FETCH 1 (UID RFC822)"};
    const Script sentMessage = fetched(4, 2, "C4");
    second.insert(second.end(), sentMessage.begin(), sentMessage.end());
    second.insert(second.end(), {"C: C5 LOGOUT", "S: * BYE bye", "S: C5 OK done"});

    expectSentOpenedAgainAfterALoss(first, second, true);
}

// A server that tells sizes: the round of one mailbox with its SIZE, then the open and both
// FETCHes sent in one go (C3 to C5); the answers follow.
Script sizedRoundOpeningTwo() {
    return {"S: * OK IMAP ready",
            "C: C1 LOGIN ann \"secret\"",
            "S: * CAPABILITY IMAP4rev1 STATUS=SIZE",
            "S: C1 OK Logged in",
            "C: C2 STATUS \"INBOX\" (MESSAGES UIDNEXT UIDVALIDITY SIZE)",
            "S: * STATUS INBOX (MESSAGES 2 UIDNEXT 3 UIDVALIDITY 7 SIZE 3000)",
            "S: C2 OK done",
            "C: C3 SELECT \"INBOX\"",
            "C: C4 FETCH 1 (RFC822)",
            "C: C5 FETCH 2 (RFC822)"};
}

// Plays `script` for a run of INBOX (listed with two messages) into `destination`; the
// script must be played out. `reconnecting`: with one attempt allowed, none needed.
download::DownloadResult runInbox(const Script& script, const QString& destination, downloadtest::RecordingUi& ui,
                                  bool reconnecting = false) {
    return runScript(script, destination, {{QStringLiteral("INBOX"), true, 2}}, ui, {}, reconnecting);
}

// A plain run of one mailbox asks its STATUS first only where the answer tells the bytes:
// the progress knows the total before the first body, and the count sends the open and
// every FETCH in one go.
TEST(DownloadWirePipelined, OneMailboxAsksItsSizeFirstWhereTheServerTellsIt) {
    QTemporaryDir out;
    const QByteArray m1 = wireMessage(1), m2 = wireMessage(2);
    Script script = sizedRoundOpeningTwo();
    script.insert(script.end(), {"S: * 2 EXISTS", "S: C3 OK [READ-WRITE] done"});
    for (const Script& part :
         {fetchAnswer(1, m1, "C4"), fetchAnswer(2, m2, "C5"), Script{"C: C6 LOGOUT", "S: * BYE bye", "S: C6 OK done"}})
        script.insert(script.end(), part.begin(), part.end());
    downloadtest::RecordingUi ui;
    EXPECT_EQ(runInbox(script, out.path(), ui).filesWritten, 2);
    EXPECT_EQ(filesIn(out.path() + QStringLiteral("/INBOX")), idFiles({1, 2}));
    ASSERT_FALSE(ui.progress.empty());
    EXPECT_EQ(ui.progress.front().messagesKnown, 2);
    EXPECT_EQ(ui.progress.front().bytesExpected, 3000u);
    EXPECT_EQ(ui.progress.back().bytesExpected, quint64(m1.size() + m2.size()));
}

// A server that runs several FETCHes at once sends their data before their tagged replies
// (Dovecot answers four at a time). The connection goes inside the third message, none of
// the three confirmed: each is asked again only from where its bytes stopped, one after the
// other, never whole. The mailbox is opened again with its UIDs in one go.
TEST(DownloadWirePipelined, EveryStartThatCameBeforeACutIsKeptNotOnlyTheOneAwaited) {
    QTemporaryDir out;
    const QByteArray m1 = wireMessage(1), m2 = wireMessage(2), m3 = wireMessage(3);
    const auto part = [](int n, int uid, const QByteArray& bytes, std::size_t from, const std::string& tag) {
        return Script{"S: * " + std::to_string(n) + " FETCH (UID " + std::to_string(uid) + " BODY[]<" +
                          std::to_string(from) + "> {" + std::to_string(bytes.size() - from) + "}",
                      "B:" + text(bytes.mid(qsizetype(from))), "S: )", "S: " + tag + " OK done"};
    };
    const auto rest = [](int uid, const QByteArray& bytes, std::size_t from, const std::string& tag) {
        return "C: " + tag + " UID FETCH " + std::to_string(uid) + " (UID BODY[]<" + std::to_string(from) + '.' +
               std::to_string(bytes.size() - from + 1) + ">)";
    };
    // Opened again after the loss, the UIDs go out with the open, before its answer.
    const auto opening = [](const std::string& uids, bool again) {
        Script lines{"S: * OK IMAP ready", "C: C1 LOGIN ann \"secret\"", "S: * CAPABILITY IMAP4rev1",
                     "S: C1 OK Logged in", "C: C2 SELECT \"INBOX\""};
        const Script answer{"S: * 3 EXISTS", "S: * OK [UIDVALIDITY 9] ok", "S: C2 OK [READ-WRITE] done"};
        if (!again)
            lines.insert(lines.end(), answer.begin(), answer.end());
        lines.push_back("C: C3" + uids);
        if (again)
            lines.insert(lines.end(), answer.begin(), answer.end());
        return lines;
    };
    Script cut = opening(kUidsAndSizes, false);
    for (const Script& part :
         {Script{sizeLine(1, 11, 1), sizeLine(2, 12, 2), sizeLine(3, 13, 3), "S: C3 OK done", "C: C4 FETCH 1 (RFC822)",
                 "C: C5 FETCH 2 (RFC822)", "C: C6 FETCH 3 (RFC822)"},
          Script{"S: * 1 FETCH (RFC822 {" + std::to_string(m1.size()) + "}", "B:" + text(m1), "S: )",
                 "S: * 2 FETCH (RFC822 {" + std::to_string(m2.size()) + "}", "B:" + text(m2), "S: )",
                 "S: * 3 FETCH (RFC822 {" + std::to_string(m3.size()) + "}", "B:" + text(m3.left(30)), "X"}})
        cut.insert(cut.end(), part.begin(), part.end());
    Script again = opening(" UID SEARCH ALL", true);
    for (const Script& part : {Script{"S: * SEARCH 11 12 13", "S: C3 OK done", rest(11, m1, m1.size(), "C4")},
                               part(1, 11, m1, m1.size(), "C4"), Script{rest(12, m2, m2.size(), "C5")},
                               part(2, 12, m2, m2.size(), "C5"), Script{rest(13, m3, 30, "C6")},
                               part(3, 13, m3, 30, "C6"), Script{"C: C7 LOGOUT", "S: * BYE bye", "S: C7 OK done"}})
        again.insert(again.end(), part.begin(), part.end());
    downloadtest::RecordingUi ui;
    const download::DownloadResult result =
        runAcrossALoss(cut, again, out.path(), {{QStringLiteral("INBOX"), true, 3}}, ui);
    EXPECT_EQ(result.filesWritten, 3);
    EXPECT_EQ(filesIn(out.path() + QStringLiteral("/INBOX")), idFiles({1, 2, 3}));
    ASSERT_FALSE(ui.progress.empty());
    EXPECT_EQ(ui.progress.back().bytesReceived, quint64(m1.size() + m2.size() + m3.size()));
}

// The rest of a message cut short does not fit what came first (the message changed on the
// server): it is asked again whole, and the progress counts its bytes once.
TEST(DownloadWirePipelined, AMessageThatChangedWhileCutIsAskedWholeAndCountedOnce) {
    QTemporaryDir out;
    const QByteArray first = wireMessage(1), second = wireMessage(2), changed = wireMessage(3);
    const auto opening = [](const std::string& select) {
        return Script{"S: * OK IMAP ready",
                      "C: C1 LOGIN ann \"secret\"",
                      "S: * CAPABILITY IMAP4rev1",
                      "S: C1 OK Logged in",
                      "C: " + select + " SELECT \"INBOX\"",
                      "S: * 2 EXISTS",
                      "S: * OK [UIDVALIDITY 9] ok",
                      "S: " + select + " OK [READ-WRITE] done"};
    };
    Script cut = opening("C2");
    for (const Script& part :
         {Script{"C: C3 UID SEARCH ALL", "S: * SEARCH 11 12", "S: C3 OK done", "C: C4 FETCH 1 (RFC822)"},
          fetchAnswer(1, first, "C4"),
          Script{"C: C5 FETCH 2 (RFC822)", "S: * 2 FETCH (RFC822 {" + std::to_string(second.size()) + "}",
                 "B:" + text(second.left(40)), "X"}})
        cut.insert(cut.end(), part.begin(), part.end());
    Script again = opening("C2");
    for (const Script& part :
         {Script{"C: C3 UID SEARCH ALL", "S: * SEARCH 11 12", "S: C3 OK done",
                 "C: C4 UID FETCH 12 (UID BODY[]<40." + std::to_string(second.size() - 40 + 1) + ">)",
                 "S: * 2 FETCH (UID 12 BODY[]<40> {3}", "B:xyz", "S: )", "S: C4 OK done", "C: C5 FETCH 2 (RFC822)"},
          fetchAnswer(2, changed, "C5"), Script{"C: C6 LOGOUT", "S: * BYE bye", "S: C6 OK done"}})
        again.insert(again.end(), part.begin(), part.end());
    downloadtest::RecordingUi ui;
    const download::DownloadResult result =
        runAcrossALoss(cut, again, out.path(), {{QStringLiteral("INBOX"), true, 2}}, ui,
                       [](download::DownloadInputs& inputs) { inputs.oneAtATime = [] { return true; }; });
    EXPECT_EQ(result.filesWritten, 2);
    EXPECT_EQ(filesIn(out.path() + QStringLiteral("/INBOX")),
              (std::map<QString, QByteArray>{{QStringLiteral("1.eml"), first}, {QStringLiteral("2.eml"), changed}}));
    ASSERT_FALSE(ui.progress.empty());
    EXPECT_EQ(ui.progress.back().bytesReceived, quint64(first.size() + changed.size()));
}

// The UIDs asked with the sizes must name every message, rising with the numbers; an answer
// that does not (or a refusal) is set aside, and the UIDs are asked as before.
TEST(DownloadWirePipelined, UidsWithSizesThatCannotBeTrustedAreAskedAgainBySearch) {
    const struct {
        const char* name;
        Script answer;   // to C3 FETCH 1:* (UID RFC822.SIZE)
    } kCases[] = {
        {"UIDs that do not rise",
         {"S: * 1 FETCH (UID 5 RFC822.SIZE 400)", "S: * 2 FETCH (UID 3 RFC822.SIZE 400)", "S: C3 OK done"}},
        {"a message without its UID",
         {"S: * 1 FETCH (UID 3 RFC822.SIZE 400)", "S: * 2 FETCH (RFC822.SIZE 400)", "S: C3 OK done"}},
        {"a message left out", {"S: * 1 FETCH (UID 3 RFC822.SIZE 400)", "S: C3 OK done"}},
        {"refused", {"S: C3 BAD Error in IMAP command"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir out;
        Script script{"S: * OK IMAP ready",        "C: C1 LOGIN ann \"secret\"",
                      "S: * CAPABILITY IMAP4rev1", "S: C1 OK Logged in",
                      "C: C2 SELECT \"INBOX\"",    "S: * 2 EXISTS",
                      "S: C2 OK [READ-WRITE] ok",  std::string("C: C3") + kUidsAndSizes};
        script.insert(script.end(), c.answer.begin(), c.answer.end());
        for (const Script& part : {Script{"C: C4 UID SEARCH ALL", "S: * SEARCH 3 5", "S: C4 OK done",
                                          "C: C5 FETCH 1 (RFC822)", "C: C6 FETCH 2 (RFC822)"},
                                   fetchAnswer(1, wireMessage(1), "C5"), fetchAnswer(2, wireMessage(2), "C6"),
                                   Script{"C: C7 LOGOUT", "S: * BYE bye", "S: C7 OK done"}})
            script.insert(script.end(), part.begin(), part.end());
        downloadtest::RecordingUi ui;
        const download::DownloadResult result = runInbox(script, out.path(), ui, true);
        EXPECT_EQ(result.filesWritten, 2);
        EXPECT_EQ(filesIn(out.path() + QStringLiteral("/INBOX")), idFiles({1, 2}));
        // No size is trusted either: none is expected before the first body.
        ASSERT_FALSE(ui.progress.empty());
        EXPECT_GT(ui.progress.front().bytesReceived, 0u);
    }
}

// The round counted two, the open finds one, and a second message arrives just after the
// FETCH sent ahead for number 2 found nothing: that FETCH misses no message, so nothing is
// counted as not downloaded; the newcomer is the next run's.
TEST(DownloadWirePipelined, AFetchAheadBeyondTheCountAtOpenMissesNothing) {
    QTemporaryDir out;
    const QByteArray m1 = wireMessage(1);
    Script script = sizedRoundOpeningTwo();
    script.insert(
        script.end(),
        {"S: * 1 EXISTS", "S: C3 OK [READ-WRITE] done", "S: * 1 FETCH (RFC822 {" + std::to_string(m1.size()) + "}",
         "B:" + text(m1), "S: )", "S: C4 OK done", "S: * 2 EXISTS",
         "S: C5 BAD Error in IMAP command FETCH: Invalid messageset", "C: C6 LOGOUT", "S: * BYE bye", "S: C6 OK done"});
    downloadtest::RecordingUi ui;
    const download::DownloadResult result = runInbox(script, out.path(), ui);
    EXPECT_EQ(result.filesWritten, 1);
    EXPECT_EQ(result.notDownloaded, 0);
    EXPECT_EQ(filesIn(out.path() + QStringLiteral("/INBOX")), idFiles({1}));
}

// Every mailbox's row adds up: written + already there + not downloaded = on the server.
void expectEachRowAddsUp(const download::RunReport& report) {
    for (const download::MailboxReport& row : report.mailboxes) {
        SCOPED_TRACE(row.name.toStdString());
        EXPECT_EQ(row.written + row.skipped + row.notDownloaded, row.onServer);
    }
}

// Signed in and INBOX selected, holding `exists` messages under UIDVALIDITY 9.
Script signedInWithInbox(int exists) {
    return Script{"S: * OK IMAP ready",         "C: C1 LOGIN ann \"secret\"",
                  "S: * CAPABILITY IMAP4rev1",  "S: C1 OK Logged in",
                  "C: C2 SELECT \"INBOX\"",     "S: * " + std::to_string(exists) + " EXISTS",
                  "S: * OK [UIDVALIDITY 9] ok", "S: C2 OK [READ-WRITE] done"};
}

// Message n's answer to "FETCH n (RFC822)", telling of new mail (`exists` messages now)
// before its tagged reply.
Script answerWithArrivals(int n, const QByteArray& bytes, const std::string& tag, int exists) {
    Script lines = fetchAnswer(n, bytes, tag);
    lines.insert(lines.end() - 1, "S: * " + std::to_string(exists) + " EXISTS");
    return lines;
}

// The bytes of the files in folder, smallest first: wireMessage(n) grows with n.
std::vector<QByteArray> writtenBySize(const QString& folder) {
    std::vector<QByteArray> written;
    for (const auto& [name, bytes] : filesIn(folder))
        written.push_back(bytes);
    std::sort(written.begin(), written.end(),
              [](const QByteArray& a, const QByteArray& b) { return a.size() < b.size(); });
    return written;
}

// runAcrossALoss for INBOX, walked one message at a time or pipelined.
download::DownloadResult inboxAcrossALoss(bool oneAtATime, const Script& first, const Script& again,
                                          const QString& destination, qint64 listed) {
    downloadtest::RecordingUi ui;
    return runAcrossALoss(
        first, again, destination, {{QStringLiteral("INBOX"), true, listed}}, ui,
        [oneAtATime](download::DownloadInputs& inputs) { inputs.oneAtATime = [oneAtATime] { return oneAtATime; }; });
}

// A file that could not be written behind is found so only as the mailbox, opened again
// after a loss, turns out to be another under the same name: the run ends there, and every
// message of the row is still accounted for.
TEST(DownloadWirePipelined, AWriteFailureFoundAsTheMailboxIsOpenedAfreshLeavesTheRowAddingUp) {
    QTemporaryDir out;
    const QByteArray big = "Subject: big\r\n\r\n" + QByteArray(64 * 1024, 'b') + "\r\n";   // past the limit below
    const QByteArray m2 = wireMessage(2);
    const auto opening = [](int validity) {
        return Script{"S: * OK IMAP ready",
                      "C: C1 LOGIN ann \"secret\"",
                      "S: * CAPABILITY IMAP4rev1",
                      "S: C1 OK Logged in",
                      "C: C2 SELECT \"INBOX\"",
                      "S: * 2 EXISTS",
                      "S: * OK [UIDVALIDITY " + std::to_string(validity) + "] ok",
                      "S: C2 OK [READ-WRITE] done"};
    };
    Script cut = opening(9);
    for (const Script& part :
         {Script{"C: C3" + std::string(kUidsAndSizes),
                 "S: * 1 FETCH (UID 11 RFC822.SIZE " + std::to_string(big.size()) + ")", sizeLine(2, 12, 2),
                 "S: C3 OK done", "C: C4 FETCH 1 (RFC822)", "C: C5 FETCH 2 (RFC822)"},
          fetchAnswer(1, big, "C4"),
          Script{"S: * 2 FETCH (RFC822 {" + std::to_string(m2.size()) + "}", "B:" + text(m2.left(40)), "X"}})
        cut.insert(cut.end(), part.begin(), part.end());
    Script again = opening(10);   // another mailbox under the same name now
    again.insert(again.begin() + 5, "C: C3 UID SEARCH ALL");
    again.insert(again.end(), {"S: * SEARCH 21 22", "S: C3 OK done", "C: C4 LOGOUT", "S: * BYE bye", "S: C4 OK done"});
    downloadtest::RecordingUi ui;
    QString error;
    download::DownloadResult result;
    {
        const downloadtest::FileSizeLimit limit;
        ASSERT_TRUE(limit.set());
        result = runAcrossALoss(
            cut, again, out.path(), {{QStringLiteral("INBOX"), true, 2}}, ui, [](download::DownloadInputs&) {}, &error);
    }
    EXPECT_TRUE(error.endsWith(QStringLiteral("\". File too large"))) << error.toStdString();
    EXPECT_EQ(result.filesWritten, 0);
    ASSERT_EQ(result.report.mailboxes.size(), 1u);
    EXPECT_EQ(result.report.mailboxes[0].onServer, 2);
    expectEachRowAddsUp(result.report);
}

// The walk of a mailbox whose FETCHes went out on the round's count takes what those asked
// for; mail beyond them is the next run's, and its row counts no message it did not walk.
// Each case: what the server answers after the opening and FETCHes sent in one go (C3 to
// C5, INBOX counted with two messages), up to the end of the session.
TEST(DownloadWirePipelined, MailBeyondTheFetchesSentAheadIsNeitherSkippedInSilenceNorCounted) {
    const QByteArray m1 = wireMessage(1);
    const Script first = fetchAnswer(1, m1, "C4");
    const struct {
        const char* name;
        Script answers;
        qint64 onServer;
    } kCases[] = {
        // One message at the open: FETCH 2 finds nothing, then two arrive with its answer.
        // Taking the third and not the second would leave a hole that nothing reports.
        {"arrivals after a FETCH ahead found nothing",
         {"S: * 1 EXISTS", "S: C3 OK [READ-WRITE] done", first[0], first[1], first[2], first[3], "S: * 3 EXISTS",
          "S: C5 BAD Error in IMAP command FETCH: Invalid messageset", "C: C6 LOGOUT", "S: * BYE bye", "S: C6 OK done"},
         1},
        // The same, one arriving: FETCH 2's answer came before it.
        {"an arrival after a FETCH ahead found nothing",
         {"S: * 1 EXISTS", "S: C3 OK [READ-WRITE] done", first[0], first[1], first[2], first[3], "S: * 2 EXISTS",
          "S: C5 BAD Error in IMAP command FETCH: Invalid messageset", "C: C6 LOGOUT", "S: * BYE bye", "S: C6 OK done"},
         1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir out;
        Script script = sizedRoundOpeningTwo();
        script.insert(script.end(), c.answers.begin(), c.answers.end());
        downloadtest::RecordingUi ui;
        const download::DownloadResult result = runInbox(script, out.path(), ui);
        EXPECT_EQ(filesIn(out.path() + QStringLiteral("/INBOX")), idFiles({1}));
        EXPECT_EQ(result.notDownloaded, 0);
        ASSERT_EQ(result.report.mailboxes.size(), 1u);
        EXPECT_EQ(result.report.mailboxes[0].onServer, c.onServer);
        expectEachRowAddsUp(result.report);
    }
}

// The next mailbox's open went out with this one's FETCHes, sent on the round's count; the
// open then finds a message more than the round counted. That one is the next run's (no
// FETCH for it can follow the next open): the row says so by not counting it on the server,
// rather than show it on the server, neither written nor not downloaded.
TEST(DownloadWirePipelined, AMessageMoreAtTheOpenThanTheRoundCountedKeepsTheRowAddingUp) {
    QTemporaryDir out;
    Script script = roundOfInboxAndSent("IMAP4rev1");
    for (const Script& part :
         {Script{"C: C4 SELECT \"INBOX\"", "C: C5 FETCH 1 (RFC822)", "C: C6 SELECT \"Sent\"", "C: C7 FETCH 1 (RFC822)",
                 "S: * 2 EXISTS", "S: C4 OK [READ-WRITE] done"},
          fetchAnswer(1, wireMessage(1), "C5"), Script{"S: * 1 EXISTS", "S: C6 OK [READ-WRITE] done"},
          fetchAnswer(1, wireMessage(3), "C7"), Script{"C: C8 LOGOUT", "S: * BYE bye", "S: C8 OK done"}})
        script.insert(script.end(), part.begin(), part.end());
    downloadtest::RecordingUi ui;
    const download::DownloadResult result =
        runScript(script, out.path(), {{QStringLiteral("INBOX"), true, 1}, {QStringLiteral("Sent"), true, 1}}, ui);
    EXPECT_EQ(filesIn(out.path() + QStringLiteral("/INBOX")), idFiles({1}));
    EXPECT_EQ(filesIn(out.path() + QStringLiteral("/Sent")),
              (std::map<QString, QByteArray>{{QStringLiteral("1.eml"), wireMessage(3)}}));
    EXPECT_EQ(result.notDownloaded, 0);
    ASSERT_EQ(result.report.mailboxes.size(), 2u);
    EXPECT_EQ(result.report.mailboxes[0].onServer, 1);
    expectEachRowAddsUp(result.report);
}

// The rest of a message cut short is asked by UID, and a server may tell of an expunge
// with that answer (UID FETCH allows it, FETCH does not): here message 1, already written,
// so the messages after it move down a number. The walk asks the UIDs again and goes on
// by them: the last message is fetched, not passed over as beyond the count.
TEST(DownloadWirePipelined, AnExpungeToldWithTheRestOfACutMessageMovesTheWalkWithTheNumbers) {
    const QByteArray m1 = wireMessage(1), m2 = wireMessage(2), m3 = wireMessage(3);
    const Script signIn = signedInWithInbox(3);
    const Script cut{"S: * 2 FETCH (RFC822 {" + std::to_string(m2.size()) + "}", "B:" + text(m2.left(40)), "X"};
    const struct {
        const char* name;
        bool oneAtATime;
        Script first;   // after the open, up to the cut inside message 2
    } kCases[] = {
        {"one at a time", true,
         [&] {
             Script s{"C: C3 UID SEARCH ALL", "S: * SEARCH 11 12 13", "S: C3 OK done", "C: C4 FETCH 1 (RFC822)"};
             const Script one = fetchAnswer(1, m1, "C4");
             s.insert(s.end(), one.begin(), one.end());
             s.push_back("C: C5 FETCH 2 (RFC822)");
             return s;
         }()},
        {"pipelined", false,
         [&] {
             Script s{std::string("C: C3") + kUidsAndSizes,
                      sizeLine(1, 11, 1),
                      sizeLine(2, 12, 2),
                      sizeLine(3, 13, 3),
                      "S: C3 OK done",
                      "C: C4 FETCH 1 (RFC822)",
                      "C: C5 FETCH 2 (RFC822)",
                      "C: C6 FETCH 3 (RFC822)"};
             const Script one = fetchAnswer(1, m1, "C4");
             s.insert(s.end(), one.begin(), one.end());
             return s;
         }()},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir out;
        Script first = signIn;
        for (const Script& part : {c.first, cut})
            first.insert(first.end(), part.begin(), part.end());
        Script again = signIn;
        for (const Script& part :
             {Script{"C: C3 UID SEARCH ALL", "S: * SEARCH 11 12 13", "S: C3 OK done",
                     "C: C4 UID FETCH 12 (UID BODY[]<40." + std::to_string(m2.size() - 40 + 1) + ">)", "S: * 1 EXPUNGE",
                     "S: * 1 FETCH (UID 12 BODY[]<40> {" + std::to_string(m2.size() - 40) + "}",
                     "B:" + text(m2.mid(40)), "S: )", "S: C4 OK done", "C: C5 UID SEARCH ALL", "S: * SEARCH 12 13",
                     "S: C5 OK done", "C: C6 FETCH 2 (RFC822)"},
              fetchAnswer(2, m3, "C6"), Script{"C: C7 LOGOUT", "S: * BYE bye", "S: C7 OK done"}})
            again.insert(again.end(), part.begin(), part.end());
        const download::DownloadResult result = inboxAcrossALoss(c.oneAtATime, first, again, out.path(), 3);
        EXPECT_EQ(writtenBySize(out.path() + QStringLiteral("/INBOX")), (std::vector<QByteArray>{m1, m2, m3}));
        EXPECT_EQ(result.filesWritten, 3);
        EXPECT_EQ(result.notDownloaded, 0);
        expectEachRowAddsUp(result.report);
    }
}

// Two messages arrive during the walk, after its UIDs were asked: theirs are asked before
// the first of them is. The connection goes inside the second, and while it is down the
// first is expunged: found again by UID, the one cut short is message 3 now, and only its
// rest is asked.
TEST(DownloadWirePipelined, AnArrivalCutShortIsFoundAgainByUidAfterTheArrivalBeforeItWasExpunged) {
    const QByteArray m1 = wireMessage(1), m2 = wireMessage(2), m3 = wireMessage(3), m4 = wireMessage(4);
    const auto signIn = signedInWithInbox;
    const Script cut{"S: * 4 FETCH (RFC822 {" + std::to_string(m4.size()) + "}", "B:" + text(m4.left(40)), "X"};
    const struct {
        const char* name;
        bool oneAtATime;
        std::vector<Script> first;   // after the open, up to the cut inside message 4
    } kCases[] = {
        {"one at a time",
         true,
         {{"C: C3 UID SEARCH ALL", "S: * SEARCH 11 12", "S: C3 OK done", "C: C4 FETCH 1 (RFC822)"},
          fetchAnswer(1, m1, "C4"),
          {"C: C5 FETCH 2 (RFC822)"},
          answerWithArrivals(2, m2, "C5", 4),
          {"C: C6 UID SEARCH ALL", "S: * SEARCH 11 12 13 14", "S: C6 OK done", "C: C7 FETCH 3 (RFC822)"},
          fetchAnswer(3, m3, "C7"),
          {"C: C8 FETCH 4 (RFC822)"}}},
        {"pipelined",
         false,
         {{std::string("C: C3") + kUidsAndSizes, sizeLine(1, 11, 1), sizeLine(2, 12, 2), "S: C3 OK done",
           "C: C4 FETCH 1 (RFC822)", "C: C5 FETCH 2 (RFC822)"},
          fetchAnswer(1, m1, "C4"),
          answerWithArrivals(2, m2, "C5", 4),
          {"C: C6 UID SEARCH ALL", "S: * SEARCH 11 12 13 14", "S: C6 OK done", "C: C7 FETCH 3 (RFC822)",
           "C: C8 FETCH 4 (RFC822)"},
          fetchAnswer(3, m3, "C7")}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir out;
        Script first = signIn(2);
        for (const Script& part : c.first)
            first.insert(first.end(), part.begin(), part.end());
        first.insert(first.end(), cut.begin(), cut.end());
        Script again = signIn(3);
        for (const Script& part :
             {Script{"C: C3 UID SEARCH ALL", "S: * SEARCH 11 12 14", "S: C3 OK done",
                     "C: C4 UID FETCH 14 (UID BODY[]<40." + std::to_string(m4.size() - 40 + 1) + ">)",
                     "S: * 3 FETCH (UID 14 BODY[]<40> {" + std::to_string(m4.size() - 40) + "}",
                     "B:" + text(m4.mid(40)), "S: )", "S: C4 OK done"},
              Script{"C: C5 LOGOUT", "S: * BYE bye", "S: C5 OK done"}})
            again.insert(again.end(), part.begin(), part.end());
        const download::DownloadResult result = inboxAcrossALoss(c.oneAtATime, first, again, out.path(), 2);
        EXPECT_EQ(writtenBySize(out.path() + QStringLiteral("/INBOX")), (std::vector<QByteArray>{m1, m2, m3, m4}));
        EXPECT_EQ(result.filesWritten, 4);
        EXPECT_EQ(result.notDownloaded, 0);
        expectEachRowAddsUp(result.report);   // the expunged one counts: it was written
    }
}

// The last message of INBOX is cut short with Sent's commands sent ahead; opened again, its
// rest is asked, and this server answers with the whole body, which does not fit the start.
// The message is asked again whole before Sent's open goes out: an answer awaited behind
// that open would be Sent's, not INBOX's.
TEST(DownloadWirePipelined, TheNextMailboxIsNotOpenedAheadOfTheRestOfACutMessage) {
    QTemporaryDir out;
    const QByteArray m1 = wireMessage(1), m2 = wireMessage(2), m3 = wireMessage(3);
    const std::string ask = " (MESSAGES UIDNEXT UIDVALIDITY)";
    const Script signIn{"S: * OK IMAP ready", "C: C1 LOGIN ann \"secret\"", "S: * CAPABILITY IMAP4rev1",
                        "S: C1 OK Logged in"};
    Script first = signIn;
    for (const Script& part :
         {Script{"C: C2 STATUS \"INBOX\"" + ask, "C: C3 STATUS \"Sent\"" + ask,
                 "S: * STATUS INBOX (MESSAGES 2 UIDNEXT 13 UIDVALIDITY 9)", "S: C2 OK done",
                 "S: * STATUS Sent (MESSAGES 1 UIDNEXT 5 UIDVALIDITY 7)", "S: C3 OK done", "C: C4 SELECT \"INBOX\"",
                 std::string("C: C5") + kUidsAndSizes, "C: C6 FETCH 1 (RFC822)", "C: C7 FETCH 2 (RFC822)",
                 "C: C8 SELECT \"Sent\"", std::string("C: C9") + kUidsAndSizes, "C: C10 FETCH 1 (RFC822)",
                 "S: * 2 EXISTS", "S: * OK [UIDVALIDITY 9] ok", "S: C4 OK [READ-WRITE] done", sizeLine(1, 11, 1),
                 sizeLine(2, 12, 2), "S: C5 OK done"},
          fetchAnswer(1, m1, "C6"),
          Script{"S: * 2 FETCH (RFC822 {" + std::to_string(m2.size()) + "}", "B:" + text(m2.left(40)), "X"}})
        first.insert(first.end(), part.begin(), part.end());
    Script again = signIn;
    for (const Script& part :
         {Script{"C: C2 SELECT \"INBOX\"", "C: C3 UID SEARCH ALL", "S: * 2 EXISTS", "S: * OK [UIDVALIDITY 9] ok",
                 "S: C2 OK [READ-WRITE] done", "S: * SEARCH 11 12", "S: C3 OK done",
                 "C: C4 UID FETCH 12 (UID BODY[]<40." + std::to_string(m2.size() - 40 + 1) + ">)"},
          fetchAnswer(2, m2, "C4", 12), Script{"C: C5 FETCH 2 (RFC822)"}, fetchAnswer(2, m2, "C5"),
          Script{"C: C6 SELECT \"Sent\"", std::string("C: C7") + kUidsAndSizes, "C: C8 FETCH 1 (RFC822)",
                 "S: * 1 EXISTS", "S: * OK [UIDVALIDITY 7] ok", "S: C6 OK [READ-WRITE] done", sizeLine(1, 4, 3),
                 "S: C7 OK done"},
          fetchAnswer(1, m3, "C8"), Script{"C: C9 LOGOUT", "S: * BYE bye", "S: C9 OK done"}})
        again.insert(again.end(), part.begin(), part.end());
    downloadtest::RecordingUi ui;
    const download::DownloadResult result = runAcrossALoss(
        first, again, out.path(), {{QStringLiteral("INBOX"), true, 2}, {QStringLiteral("Sent"), true, 1}}, ui);
    EXPECT_EQ(filesIn(out.path() + QStringLiteral("/INBOX")), idFiles({1, 2}));
    EXPECT_EQ(filesIn(out.path() + QStringLiteral("/Sent")),
              (std::map<QString, QByteArray>{{QStringLiteral("1.eml"), m3}}));
    EXPECT_EQ(result.filesWritten, 3);
    EXPECT_EQ(result.notDownloaded, 0);
    expectEachRowAddsUp(result.report);
}

// Message 1 is written, then the connection goes; while it is down message 1 is expunged.
// The mailbox opened again numbers UID 2 as message 1. The ids the first connection gave
// are by the old numbers: the id of the old message 1, whose file is on disk, must not
// place a link for the new message 1, which is UID 2 and another message. Each message
// left is fetched, and none linked.
TEST(DownloadWirePipelined, AfterALossTheIdsFollowTheUidsNotTheOldNumbers) {
    const QByteArray m1 = wireMessage(1), m2 = wireMessage(2), m3 = wireMessage(3);
    const auto withUid = [](int n, int uid, const std::string& tag) { return uidRfc822Answer(n, uid, uid, tag); };
    const Script signIn{"S: * OK IMAP ready", "C: C1 LOGIN ann \"secret\"", "S: * CAPABILITY IMAP4rev1 X-GM-EXT-1",
                        "S: C1 OK Logged in"};
    const struct {
        const char* name;
        bool oneAtATime;
        std::vector<Script> first;   // after the sign-in, up to the hang-up
        std::vector<Script> again;   // after the sign-in again, up to the LOGOUT
    } kCases[] = {
        {"pipelined",
         false,
         {{"C: C2 SELECT \"All\"", "S: * 3 EXISTS", "S: * OK [UIDVALIDITY 8] ok", "S: C2 OK [READ-WRITE] done",
           "C: C3 FETCH 1:* (UID X-GM-MSGID RFC822.SIZE)", "S: * 1 FETCH (UID 1 X-GM-MSGID 100)",
           "S: * 2 FETCH (UID 2 X-GM-MSGID 200)", "S: * 3 FETCH (UID 3 X-GM-MSGID 300)", "S: C3 OK done",
           "C: C4 FETCH 1 (UID RFC822)", "C: C5 FETCH 2 (UID RFC822)", "C: C6 FETCH 3 (UID RFC822)"},
          withUid(1, 1, "C4"),
          {"X"}},
         {{"C: C2 SELECT \"All\"", "C: C3 UID SEARCH ALL", "S: * 2 EXISTS", "S: * OK [UIDVALIDITY 8] ok",
           "S: C2 OK [READ-WRITE] done", "S: * SEARCH 2 3", "S: C3 OK done", "C: C4 FETCH 1 (UID RFC822)",
           "C: C5 FETCH 2 (UID RFC822)"},
          withUid(1, 2, "C4"),
          withUid(2, 3, "C5")}},
        {"one at a time",
         true,
         {{"C: C2 SELECT \"All\"", "S: * 3 EXISTS", "S: * OK [UIDVALIDITY 8] ok", "S: C2 OK [READ-WRITE] done",
           "C: C3 FETCH 1:* (UID X-GM-MSGID RFC822.SIZE)", "S: * 1 FETCH (UID 1 X-GM-MSGID 100)",
           "S: * 2 FETCH (UID 2 X-GM-MSGID 200)", "S: * 3 FETCH (UID 3 X-GM-MSGID 300)", "S: C3 OK done",
           "C: C4 FETCH 1 (UID RFC822)"},
          withUid(1, 1, "C4"),
          {"C: C5 FETCH 2 (UID RFC822)", "X"}},
         {{"C: C2 SELECT \"All\"", "C: C3 UID SEARCH ALL", "S: * 2 EXISTS", "S: * OK [UIDVALIDITY 8] ok",
           "S: C2 OK [READ-WRITE] done", "S: * SEARCH 2 3", "S: C3 OK done", "C: C4 FETCH 1 (UID RFC822)"},
          withUid(1, 2, "C4"),
          {"C: C5 FETCH 2 (UID RFC822)"},
          withUid(2, 3, "C5")}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir out;
        Script first = signIn, again = signIn;
        for (const Script& part : c.first)
            first.insert(first.end(), part.begin(), part.end());
        for (const Script& part : c.again)
            again.insert(again.end(), part.begin(), part.end());
        again.insert(again.end(), {"C: C6 LOGOUT", "S: * BYE bye", "S: C6 OK done"});
        downloadtest::RecordingUi ui;
        const bool oneAtATime = c.oneAtATime;
        const download::DownloadResult result = runAcrossALoss(
            first, again, out.path(), {{QStringLiteral("All"), true, 3}}, ui,
            [oneAtATime](download::DownloadInputs& inputs) {
                inputs.oneAtATime = [oneAtATime] { return oneAtATime; };
                inputs.linkDuplicates = [] { return true; };
                inputs.account = [] {
                    return download::IndexAccount{QStringLiteral("imap.example.com"), 993, QStringLiteral("ann")};
                };
            });
        EXPECT_EQ(writtenBySize(out.path() + QStringLiteral("/All")), (std::vector<QByteArray>{m1, m2, m3}));
        EXPECT_EQ(result.filesWritten, 3);
        EXPECT_EQ(result.filesLinked + result.filesCopied, 0);
        EXPECT_EQ(result.notDownloaded, 0);
        expectEachRowAddsUp(result.report);
    }
}

// The UIDs asked with the open went out ahead of the walk's FETCHes; when their answer
// cannot be used, no UID SEARCH can follow while those FETCHes, and the next mailbox's
// open, await their answers. The run goes on, every message written; the walk just
// cannot be matched up again after a loss.
TEST(DownloadWirePipelined, UidsSentAheadThatCannotBeUsedLeaveTheWalkGoingOn) {
    const struct {
        const char* name;
        std::string capabilities;
        std::string uidsAsked;   // the UIDs' command as it goes with INBOX's open
        Script answer;           // to it, as C5
        bool expunged;           // message 2 went with the answer
    } kCases[] = {
        {"refused", "IMAP4rev1", kUidsAndSizes, {"S: C5 BAD Error in IMAP command"}, false},
        {"a message left out", "IMAP4rev1", kUidsAndSizes, {"S: C5 OK done"}, false},
        {"an expunge with the search",
         "IMAP4rev1 STATUS=SIZE",
         " UID SEARCH ALL",
         {"S: * 2 EXPUNGE", "S: * SEARCH 1", "S: C5 OK done"},
         true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir out;
        const std::string items = c.capabilities.find("STATUS=SIZE") != std::string::npos
                                      ? " (MESSAGES UIDNEXT UIDVALIDITY SIZE)"
                                      : " (MESSAGES UIDNEXT UIDVALIDITY)";
        const std::string size = c.capabilities.find("STATUS=SIZE") != std::string::npos ? " SIZE 900" : "";
        Script script{"S: * OK IMAP ready",
                      "C: C1 LOGIN ann \"secret\"",
                      "S: * CAPABILITY " + c.capabilities,
                      "S: C1 OK Logged in",
                      "C: C2 STATUS \"INBOX\"" + items,
                      "C: C3 STATUS \"Sent\"" + items,
                      "S: * STATUS INBOX (MESSAGES 2 UIDNEXT 3 UIDVALIDITY 7" + size + ")",
                      "S: C2 OK done",
                      "S: * STATUS Sent (MESSAGES 1 UIDNEXT 5 UIDVALIDITY 9" + size + ")",
                      "S: C3 OK done",
                      "C: C4 SELECT \"INBOX\"",
                      "C: C5" + c.uidsAsked,
                      "C: C6 FETCH 1 (RFC822)",
                      "C: C7 FETCH 2 (RFC822)",
                      "C: C8 SELECT \"Sent\"",
                      "C: C9" + c.uidsAsked,
                      "C: C10 FETCH 1 (RFC822)",
                      "S: * 2 EXISTS",
                      "S: * OK [UIDVALIDITY 7] ok",
                      "S: C4 OK [READ-WRITE] done"};
        const Script sentSearch = c.uidsAsked == kUidsAndSizes ? Script{sizeLine(1, 4, 3), "S: C9 OK done"}
                                                               : Script{"S: * SEARCH 4", "S: C9 OK done"};
        for (const Script& part :
             {c.answer, fetchAnswer(1, wireMessage(1), "C6"),
              c.expunged ? Script{"S: C7 BAD Error in IMAP command FETCH: Invalid messageset"}
                         : fetchAnswer(2, wireMessage(2), "C7"),
              Script{"S: * 1 EXISTS", "S: * OK [UIDVALIDITY 9] ok", "S: C8 OK [READ-WRITE] done"}, sentSearch,
              fetchAnswer(1, wireMessage(3), "C10"), Script{"C: C11 LOGOUT", "S: * BYE bye", "S: C11 OK done"}})
            script.insert(script.end(), part.begin(), part.end());
        downloadtest::RecordingUi ui;
        download::DownloadResult result;
        EXPECT_NO_THROW(result = runScript(script, out.path(),
                                           {{QStringLiteral("INBOX"), true, 2}, {QStringLiteral("Sent"), true, 1}}, ui,
                                           {}, true));
        EXPECT_EQ(filesIn(out.path() + QStringLiteral("/INBOX")), c.expunged ? idFiles({1}) : idFiles({1, 2}));
        EXPECT_EQ(filesIn(out.path() + QStringLiteral("/Sent")),
                  (std::map<QString, QByteArray>{{QStringLiteral("1.eml"), wireMessage(3)}}));
        EXPECT_EQ(result.report.ended, download::RunEnding::Complete);
        expectEachRowAddsUp(result.report);
    }
}

// INBOX's last answer tells of an expunge while Sent's open and FETCH, sent ahead, still
// await theirs: no UID SEARCH goes out then (it would be answered after Sent's open, in
// Sent), and both mailboxes are walked whole.
TEST(DownloadWirePipelined, AnExpungeWithTheLastAnswerAsksNoUidsWhileTheNextOpenIsOut) {
    QTemporaryDir out;
    Script script = roundOfInboxAndSent("IMAP4rev1");
    const Script inbox = fetchAnswer(1, wireMessage(1), "C6");
    for (const Script& part :
         {Script{"C: C4 SELECT \"INBOX\"",
                 std::string("C: C5") + kUidsAndSizes,
                 "C: C6 FETCH 1 (RFC822)",
                 "C: C7 SELECT \"Sent\"",
                 std::string("C: C8") + kUidsAndSizes,
                 "C: C9 FETCH 1 (RFC822)",
                 "S: * 1 EXISTS",
                 "S: * OK [UIDVALIDITY 7] ok",
                 "S: C4 OK [READ-WRITE] done",
                 sizeLine(1, 1, 1),
                 "S: C5 OK done",
                 inbox[0],
                 inbox[1],
                 inbox[2],
                 "S: * 1 EXPUNGE",
                 inbox[3],
                 "S: * 1 EXISTS",
                 "S: * OK [UIDVALIDITY 9] ok",
                 "S: C7 OK [READ-WRITE] done",
                 sizeLine(1, 4, 2),
                 "S: C8 OK done"},
          fetchAnswer(1, wireMessage(2), "C9"), Script{"C: C10 LOGOUT", "S: * BYE bye", "S: C10 OK done"}})
        script.insert(script.end(), part.begin(), part.end());
    downloadtest::RecordingUi ui;
    download::DownloadResult result;
    EXPECT_NO_THROW(result = runScript(script, out.path(),
                                       {{QStringLiteral("INBOX"), true, 1}, {QStringLiteral("Sent"), true, 1}}, ui, {},
                                       true));
    EXPECT_EQ(filesIn(out.path() + QStringLiteral("/INBOX")), idFiles({1}));
    EXPECT_EQ(filesIn(out.path() + QStringLiteral("/Sent")),
              (std::map<QString, QByteArray>{{QStringLiteral("1.eml"), wireMessage(2)}}));
    EXPECT_EQ(result.notDownloaded, 0);
    EXPECT_EQ(result.report.ended, download::RunEnding::Complete);
}

// A message arrives during the walk; the UID SEARCH asked for it tells of an expunge of one
// already written. That answer may list the UIDs as before the expunge: they are asked
// again, and the arrival, message 2 now and not 3, is fetched by its number now; no number
// beyond the mailbox is asked for in its place.
TEST(DownloadWirePipelined, AnExpungeWithTheSearchForAnArrivalMovesTheArrivalDown) {
    const QByteArray m1 = wireMessage(1), m2 = wireMessage(2), m3 = wireMessage(3);
    const Script signIn = signedInWithInbox(2);
    const struct {
        const char* name;
        bool oneAtATime;
        std::vector<Script> walk;   // after the open, up to the arrival's UID SEARCH
    } kCases[] = {
        {"one at a time",
         true,
         {{"C: C3 UID SEARCH ALL", "S: * SEARCH 11 12", "S: C3 OK done", "C: C4 FETCH 1 (RFC822)"},
          fetchAnswer(1, m1, "C4"),
          {"C: C5 FETCH 2 (RFC822)"},
          answerWithArrivals(2, m2, "C5", 3)}},
        {"pipelined",
         false,
         {{std::string("C: C3") + kUidsAndSizes, sizeLine(1, 11, 1), sizeLine(2, 12, 2), "S: C3 OK done",
           "C: C4 FETCH 1 (RFC822)", "C: C5 FETCH 2 (RFC822)"},
          fetchAnswer(1, m1, "C4"),
          answerWithArrivals(2, m2, "C5", 3)}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir out;
        Script script = signIn;
        for (const Script& part : c.walk)
            script.insert(script.end(), part.begin(), part.end());
        for (const Script& part :
             {Script{"C: C6 UID SEARCH ALL", "S: * 1 EXPUNGE", "S: * SEARCH 12 13", "S: C6 OK done",
                     "C: C7 UID SEARCH ALL", "S: * SEARCH 12 13", "S: C7 OK done", "C: C8 FETCH 2 (RFC822)"},
              fetchAnswer(2, m3, "C8"), Script{"C: C9 LOGOUT", "S: * BYE bye", "S: C9 OK done"}})
            script.insert(script.end(), part.begin(), part.end());
        downloadtest::RecordingUi ui;
        const bool oneAtATime = c.oneAtATime;
        const download::DownloadResult result = runScript(
            script, out.path(), {{QStringLiteral("INBOX"), true, 2}}, ui,
            [oneAtATime](download::DownloadInputs& inputs) { inputs.oneAtATime = [oneAtATime] { return oneAtATime; }; },
            true);
        EXPECT_EQ(writtenBySize(out.path() + QStringLiteral("/INBOX")), (std::vector<QByteArray>{m1, m2, m3}));
        EXPECT_EQ(result.filesWritten, 3);
        EXPECT_EQ(result.notDownloaded, 0);
        expectEachRowAddsUp(result.report);
    }
}
TEST_P(DownloadWireTest, BackupRunsExamineSkipByUidAndReportEachMailbox) {
    controls.rows = {{QStringLiteral("INBOX"), true, 3}, {QStringLiteral("Archive"), true, 4}};
    const auto fetched = [](int n, int uid, const std::string& tag) { return askedWithUid(n, uid, n, tag); };
    const auto examine = [](const std::string& tag) {
        return Script{"C: " + tag + " EXAMINE \"INBOX\"", "S: * 3 EXISTS", "S: * OK [UIDVALIDITY 77] UIDs valid",
                      "S: " + tag + " OK [READ-ONLY] done"};
    };
    const auto refused = [](const std::string& tag) {
        return Script{"C: " + tag + " EXAMINE \"Archive\"", "S: " + tag + " NO [NONEXISTENT] Unknown mailbox"};
    };
    const auto search = [this](const std::string& tag) {
        const Script uids{"C: " + tag + " UID SEARCH ALL", "S: * SEARCH 11 12 13", "S: " + tag + " OK done"};
        return GetParam() ? uids : withSizes(uids, [](int uid) { return uid - 10; });
    };
    // Each run begins with one round of STATUS; the server refuses Archive's.
    const auto statuses = [](int first) {
        const std::string a = "C" + std::to_string(first), b = "C" + std::to_string(first + 1);
        return Script{"C: " + a + " STATUS \"INBOX\" (MESSAGES UIDNEXT UIDVALIDITY)",
                      "S: * STATUS INBOX (MESSAGES 3 UIDNEXT 14 UIDVALIDITY 77)", "S: " + a + " OK done",
                      "C: " + b + " STATUS \"Archive\" (MESSAGES UIDNEXT UIDVALIDITY)",
                      "S: " + b + " NO [NONEXISTENT] Unknown mailbox"};
    };
    Script script{"S: * OK IMAP ready", "C: C1 LOGIN ann \"secret\"", "S: * CAPABILITY IMAP4rev1",
                  "S: C1 OK Logged in"};
    for (const Script& part :
         {// First run: an empty index asks for no UIDs; message 2 is refused.
          statuses(2), examine("C4"), fetched(1, 11, "C5"),
          Script{"C: C6 FETCH 2 (UID BODY.PEEK[])", "S: C6 NO Message gone"}, fetched(3, 13, "C7"), refused("C8"),
          // Second run: one UID command, and only message 2 is fetched.
          statuses(9), examine("C11"), search("C12"), fetched(2, 12, "C13"), refused("C14"),
          // Third run: INBOX is as the second run left it, so it is not even opened.
          statuses(15), refused("C17"), Script{"C: C18 LOGOUT", "S: * BYE Logging out", "S: C18 OK Logout completed"}})
        script.insert(script.end(), part.begin(), part.end());
    download::DownloadInputs inputs = playUnreadNewOnly(script);
    const auto report = [](const download::DownloadResult& r) { return download::reportJson(r.report).toStdString(); };
    const std::string inbox =
        "{\"name\":\"INBOX\",\"folder\":\"" + folder("INBOX").toStdString() + "\",\"on_server\":3,";
    const std::string archive =
        "{\"name\":\"Archive\",\"folder\":\"" + folder("Archive").toStdString() + "\",\"on_server\":4,";

    const download::DownloadResult first = download::RunDownload(inputs, source, ui);
    EXPECT_EQ(report(first),
              "{\"mailboxes\":[" + inbox + "\"written\":2,\"skipped\":0,\"not_downloaded\":1," +
                  "\"failures\":[{\"number\":2,\"reason\":\"Message gone\"}]}," + archive +
                  "\"written\":0,\"skipped\":0,\"not_downloaded\":4,\"refused\":\"[NONEXISTENT] Unknown mailbox\"}],"
                  "\"written\":2,\"not_downloaded\":5,\"mailboxes_not_downloaded\":1,\"ended\":\"complete\"}\n");
    EXPECT_EQ(filesIn(folder("INBOX")), idFiles({1, 3}));
    const download::DownloadResult second = download::RunDownload(inputs, source, ui);
    EXPECT_EQ(report(second),
              "{\"mailboxes\":[" + inbox + "\"written\":1,\"skipped\":2,\"not_downloaded\":0}," + archive +
                  "\"written\":0,\"skipped\":0,\"not_downloaded\":4,\"refused\":\"[NONEXISTENT] Unknown mailbox\"}],"
                  "\"written\":1,\"not_downloaded\":4,\"mailboxes_not_downloaded\":1,\"ended\":\"complete\"}\n");
    const download::DownloadResult third = download::RunDownload(inputs, source, ui);
    EXPECT_EQ(third.filesWritten, 0);
    EXPECT_EQ(third.report.mailboxes.at(0).skipped, 3);
    client.disconnect();

    EXPECT_EQ(server.finish(), "");
    EXPECT_EQ(fetchesSeen(server.received()),
              (std::vector<std::string>{"C5 FETCH 1 (UID BODY.PEEK[])", "C6 FETCH 2 (UID BODY.PEEK[])",
                                        "C7 FETCH 3 (UID BODY.PEEK[])", "C13 FETCH 2 (UID BODY.PEEK[])"}));
    EXPECT_EQ(filesIn(folder("INBOX")), idFiles({1, 2, 3}));
    // The closing box keeps its text; the rows go to its details.
    ASSERT_EQ(ui.boxes.size(), 3u);
    EXPECT_EQ(ui.boxes[2].text, QStringLiteral("Total Downloaded EML Files: 0\rNot downloaded: 4"));
}

TEST_P(DownloadWireTest, MailArrivingDuringTheUidSearchIsAllThatIsFetched) {
    controls.rows = {{QStringLiteral("INBOX"), true, 2}};
    const auto fetched = [](int n, const std::string& tag) { return askedWithUid(n, 10 + n, n, tag); };
    const auto examine = [](const std::string& tag) {
        return Script{"C: " + tag + " EXAMINE \"INBOX\"", "S: * 2 EXISTS", "S: * OK [UIDVALIDITY 77] UIDs valid",
                      "S: " + tag + " OK [READ-ONLY] done"};
    };
    Script script{"S: * OK IMAP ready", "C: C1 LOGIN ann \"secret\"", "S: * CAPABILITY IMAP4rev1",
                  "S: C1 OK Logged in"};
    const auto status = [](const std::string& tag, const std::string& answer) {
        return Script{"C: " + tag + " STATUS \"INBOX\" (MESSAGES UIDNEXT UIDVALIDITY)", answer};
    };
    for (const Script& part :
         {status("C2", "S: C2 NO busy"), examine("C3"), fetched(1, "C4"), fetched(2, "C5"),
          // The second run: message 3 arrives between EXAMINE and the SEARCH, which lists it.
          status("C6", "S: C6 NO busy"), examine("C7"),
          Script{"C: C8 UID SEARCH ALL", "S: * SEARCH 11 12 13", "S: * 3 EXISTS", "S: C8 OK done"}, fetched(3, "C9"),
          Script{"C: C10 LOGOUT", "S: * BYE Logging out", "S: C10 OK Logout completed"}})
        script.insert(script.end(), part.begin(), part.end());
    download::DownloadInputs inputs = playUnreadNewOnly(script);
    EXPECT_EQ(download::RunDownload(inputs, source, ui).filesWritten, 2);
    const download::DownloadResult second = download::RunDownload(inputs, source, ui);
    EXPECT_EQ(second.filesWritten, 1);
    client.disconnect();
    EXPECT_EQ(server.finish(), "");
    EXPECT_EQ(fetchesSeen(server.received()),
              (std::vector<std::string>{"C4 FETCH 1 (UID BODY.PEEK[])", "C5 FETCH 2 (UID BODY.PEEK[])",
                                        "C9 FETCH 3 (UID BODY.PEEK[])"}));
    EXPECT_EQ(filesIn(folder("INBOX")), idFiles({1, 2, 3}));
}

// A message expunged and another arriving while the UID SEARCH is answered: the SEARCH
// lists the UIDs as they were, and the count (one gone, one come) still agrees with it.
// Those UIDs no longer match the numbers, so none of them decides what to skip: they are
// asked again where the SEARCH went out with the open, else each message is fetched and the
// UID that comes with it decides.
TEST_P(DownloadWireTest, AnExpungeDuringTheUidSearchSkipsNothingByNumber) {
    const auto fetched = askedWithUid;
    const Script opened{"S: * 3 EXISTS", "S: * OK [UIDVALIDITY 77] UIDs valid", "S: C3 OK [READ-ONLY] done"};
    // UID 11 goes and UID 14 (body 4) comes while the SEARCH is answered.
    const Script raced{"S: * SEARCH 11 12 13", "S: * 1 EXPUNGE", "S: * 3 EXISTS", "S: C4 OK done"};
    const Script fetchAll[] = {fetched(1, 12, 2, "C5"),
                               fetched(2, 13, 3, "C6"),
                               fetched(3, 14, 4, "C7"),
                               {"C: C8 LOGOUT", "S: * BYE bye", "S: C8 OK done"}};
    const bool ahead = !GetParam();   // pipelined, a round answered sends the SEARCH with the open
    const struct {
        const char* name;
        bool answered;   // the round
        std::string capabilities;
        Script round;
    } kCases[] = {
        {"round refused",
         false,
         "IMAP4rev1",
         {"C: C2 STATUS \"INBOX\" (MESSAGES UIDNEXT UIDVALIDITY)", "S: C2 NO busy"}},
        {"round answered",
         true,
         "IMAP4rev1 STATUS=SIZE",
         {"C: C2 STATUS \"INBOX\" (MESSAGES UIDNEXT UIDVALIDITY SIZE)",
          "S: * STATUS INBOX (MESSAGES 3 UIDNEXT 14 UIDVALIDITY 77 SIZE 1392)", "S: C2 OK done"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // An earlier run left UIDs 11, 12 and 13 (bodies 1, 2 and 3) with their lines.
        QTemporaryDir out;
        controls.destination = out.path();
        controls.rows = {{QStringLiteral("INBOX"), true, 3}};
        const QString inbox = out.path() + QStringLiteral("/INBOX");
        ASSERT_TRUE(QDir(out.path()).mkdir(QStringLiteral("INBOX")));
        {
            download::DownloadIndexWriter index(inbox, download::IndexAccount{}, QStringLiteral("INBOX"), 77);
            for (int n = 1; n <= 3; ++n) {
                QFile file(inbox + QLatin1Char('/') + QString::number(n) + QStringLiteral(".eml"));
                ASSERT_TRUE(file.open(QIODevice::WriteOnly));
                file.write(wireMessage(n));
                index.record(quint32(10 + n), file.fileName().section(QLatin1Char('/'), -1),
                             quint64(wireMessage(n).size()), download::Sha256::of(wireMessage(n)));
            }
            index.flush();
        }
        Script script{"S: * OK IMAP ready", "C: C1 LOGIN ann \"secret\"", "S: * CAPABILITY " + c.capabilities,
                      "S: C1 OK Logged in"};
        script.insert(script.end(), c.round.begin(), c.round.end());
        script.push_back("C: C3 EXAMINE \"INBOX\"");
        if (ahead && c.answered) {
            script.push_back("C: C4 UID SEARCH ALL");
            script.insert(script.end(), opened.begin(), opened.end());
            script.insert(script.end(), raced.begin(), raced.end());
            for (const Script& part :
                 {Script{"C: C5 UID SEARCH ALL", "S: * SEARCH 12 13 14", "S: C5 OK done"}, fetched(3, 14, 4, "C6"),
                  Script{"C: C7 LOGOUT", "S: * BYE bye", "S: C7 OK done"}})
                script.insert(script.end(), part.begin(), part.end());
        } else {
            script.insert(script.end(), opened.begin(), opened.end());
            script.push_back("C: C4 UID SEARCH ALL");
            script.insert(script.end(), raced.begin(), raced.end());
            for (const Script& part : fetchAll)
                script.insert(script.end(), part.begin(), part.end());
        }
        download::DownloadInputs inputs = playUnreadNewOnly(script);
        const download::DownloadResult result = download::RunDownload(inputs, source, ui);
        client.disconnect();
        EXPECT_EQ(server.finish(), "");
        EXPECT_EQ(result.filesWritten, 1);   // UID 14's
        EXPECT_EQ(result.skipped, 2);
        std::map<QString, QByteArray> files = idFiles({1, 2, 3});
        files[QStringLiteral("3 (2).eml")] = wireMessage(4);
        EXPECT_EQ(filesIn(inbox), files);
    }
}

// Skipping on, every run opens with one round of STATUS. A mailbox that is as the last
// complete walk left it (same UIDVALIDITY, UIDNEXT and count, every file still there) and
// an empty one get no other command; any of those changes brings the mailbox back.
TEST_P(DownloadWireTest, StatusRoundLeavesOnlyUnchangedMailboxesUnopened) {
    const struct {
        const char* name;
        std::string inboxStatus;   // the second round's answer for INBOX
        bool deleteFile2;
        Script walk;   // the second run's commands after its round (from C9)
        std::map<QString, QByteArray> files;
        qint64 written, skipped;
    } kCases[] = {
        {"nothing changed", "MESSAGES 2 UIDNEXT 13 UIDVALIDITY 77", false, {}, idFiles({1, 2}), 0, 2},
        {"a file deleted here",
         "MESSAGES 2 UIDNEXT 13 UIDVALIDITY 77",
         true,
         {"C: C9 EXAMINE \"INBOX\"", "S: * 2 EXISTS", "S: * OK [UIDVALIDITY 77] ok", "S: C9 OK done",
          "C: C10 UID SEARCH ALL", "S: * SEARCH 11 12", "S: C10 OK done", "C: C11 FETCH 2 (UID BODY.PEEK[])"},
         idFiles({1, 2}),
         1,
         1},
        {"new mail: UIDNEXT and count",
         "MESSAGES 3 UIDNEXT 14 UIDVALIDITY 77",
         false,
         {"C: C9 EXAMINE \"INBOX\"", "S: * 3 EXISTS", "S: * OK [UIDVALIDITY 77] ok", "S: C9 OK done",
          "C: C10 UID SEARCH ALL", "S: * SEARCH 11 12 13", "S: C10 OK done", "C: C11 FETCH 3 (UID BODY.PEEK[])"},
         idFiles({1, 2, 3}),
         1,
         2},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir out;
        controls.destination = out.path();
        controls.rows = {{QStringLiteral("INBOX"), true, 2}, {QStringLiteral("Empty"), true, 0}};
        const auto fetched = [](int n, int uid, const std::string& tag) {
            return fetchAnswer(n, wireMessage(n), tag, uid);
        };
        const auto round = [](int first, const std::string& inbox) {
            const std::string a = "C" + std::to_string(first), b = "C" + std::to_string(first + 1);
            return Script{"C: " + a + " STATUS \"INBOX\" (MESSAGES UIDNEXT UIDVALIDITY)",
                          "S: * STATUS \"INBOX\" (" + inbox + ")",
                          "S: " + a + " OK done",
                          "C: " + b + " STATUS \"Empty\" (MESSAGES UIDNEXT UIDVALIDITY)",
                          "S: * STATUS Empty (MESSAGES 0 UIDNEXT 1 UIDVALIDITY 5)",
                          "S: " + b + " OK done"};
        };
        Script script{"S: * OK IMAP ready", "C: C1 LOGIN ann \"secret\"", "S: * CAPABILITY IMAP4rev1",
                      "S: C1 OK Logged in"};
        const Script firstRun[] = {round(2, "MESSAGES 2 UIDNEXT 13 UIDVALIDITY 77"),
                                   {"C: C4 EXAMINE \"INBOX\"", "S: * 2 EXISTS", "S: * OK [UIDVALIDITY 77] ok",
                                    "S: C4 OK done", "C: C5 FETCH 1 (UID BODY.PEEK[])"},
                                   fetched(1, 11, "C5"),
                                   {"C: C6 FETCH 2 (UID BODY.PEEK[])"},
                                   fetched(2, 12, "C6"),
                                   round(7, c.inboxStatus),
                                   GetParam() ? c.walk : withSizes(c.walk, [](int uid) { return uid - 10; })};
        for (const Script& part : firstRun)
            script.insert(script.end(), part.begin(), part.end());
        int logout = 9;
        if (!c.walk.empty()) {
            const std::string last = c.walk.back();
            const int n = std::stoi(last.substr(last.find(" FETCH ") + 7));
            const Script answer = fetched(n, n == 3 ? 13 : 10 + n, "C11");
            script.insert(script.end(), answer.begin(), answer.end());
            logout = 12;
        }
        const std::string t = "C" + std::to_string(logout);
        script.insert(script.end(), {"C: " + t + " LOGOUT", "S: * BYE bye", "S: " + t + " OK done"});
        download::DownloadInputs inputs = playUnreadNewOnly(script);
        EXPECT_EQ(download::RunDownload(inputs, source, ui).filesWritten, 2);
        if (c.deleteFile2) {
            ASSERT_TRUE(QFile::remove(out.path() + QStringLiteral("/INBOX/2.eml")));
        }
        const download::DownloadResult second = download::RunDownload(inputs, source, ui);
        client.disconnect();
        EXPECT_EQ(server.finish(), "");
        EXPECT_EQ(filesIn(out.path() + QStringLiteral("/INBOX")), c.files);
        EXPECT_EQ(second.filesWritten, c.written);
        EXPECT_EQ(second.skipped, c.skipped);
        EXPECT_EQ(second.notDownloaded, 0);
        ASSERT_EQ(second.report.mailboxes.size(), 2u);
        const download::MailboxReport& inbox = second.report.mailboxes[0];
        EXPECT_EQ(inbox.written + inbox.skipped + inbox.notDownloaded, inbox.onServer);
        EXPECT_EQ(second.report.mailboxes[1].onServer, 0);
    }
}

// The round goes out whole before any answer is read (one at a time: each after the
// answer before); answers are matched by tag and name whatever their order, a refused
// STATUS concerns its mailbox alone, and a mailbox deleted after its STATUS is refused at
// EXAMINE with the count STATUS gave. The progress knows the total before any body.
TEST_P(DownloadWireTest, StatusRoundIsOneRoundMatchedByTagAndName) {
    controls.rows = {
        {QStringLiteral("INBOX"), true, 9}, {QStringLiteral("Gone"), true, 9}, {QStringLiteral("Busy"), true, 9}};
    const std::string ask = " (MESSAGES UIDNEXT UIDVALIDITY)";
    const Script asks{"C: C2 STATUS \"INBOX\"" + ask, "C: C3 STATUS \"Gone\"" + ask, "C: C4 STATUS \"Busy\"" + ask};
    const Script answers[] = {{"S: * STATUS INBOX (MESSAGES 1 UIDNEXT 2 UIDVALIDITY 7)", "S: C2 OK done"},
                              {"S: * STATUS Gone (UIDVALIDITY 8 MESSAGES 2 UIDNEXT 3)", "S: C3 OK done"},
                              {"S: C4 NO [SERVERBUG] not now"}};
    Script script{"S: * OK IMAP ready", "C: C1 LOGIN ann \"secret\"", "S: * CAPABILITY IMAP4rev1",
                  "S: C1 OK Logged in"};
    if (GetParam()) {
        for (std::size_t i = 0; i < asks.size(); ++i) {
            script.push_back(asks[i]);
            script.insert(script.end(), answers[i].begin(), answers[i].end());
        }
    } else {
        // Every STATUS read before any answer; Gone's data comes before INBOX's.
        script.insert(script.end(), asks.begin(), asks.end());
        script.insert(script.end(), {answers[1][0], answers[0][0], answers[0][1], answers[1][1], answers[2][0]});
    }
    const QByteArray body = wireMessage(1);
    script.insert(script.end(), {"C: C5 EXAMINE \"INBOX\"", "S: * 1 EXISTS", "S: * OK [UIDVALIDITY 7] ok",
                                 "S: C5 OK done", "C: C6 FETCH 1 (UID BODY.PEEK[])",
                                 "S: * 1 FETCH (UID 1 BODY[] {" + std::to_string(body.size()) + "}", "B:" + text(body),
                                 "S: )", "S: C6 OK done", "C: C7 EXAMINE \"Gone\""});
    // Pipelined, Gone's FETCHes go out on the round's count before its open is answered:
    // deleted since the round, it is refused, and so are they, with nothing selected.
    const Script gone = GetParam() ? Script{"S: C7 NO [NONEXISTENT] Unknown mailbox"}
                                   : Script{"C: C8 FETCH 1 (UID BODY.PEEK[])", "C: C9 FETCH 2 (UID BODY.PEEK[])",
                                            "S: C7 NO [NONEXISTENT] Unknown mailbox", "S: C8 BAD No mailbox selected",
                                            "S: C9 BAD No mailbox selected"};
    script.insert(script.end(), gone.begin(), gone.end());
    const std::string busy = GetParam() ? "C8" : "C10", logout = GetParam() ? "C9" : "C11";
    script.insert(script.end(),
                  {"C: " + busy + " EXAMINE \"Busy\"", "S: * 0 EXISTS", "S: * OK [UIDVALIDITY 9] ok",
                   "S: " + busy + " OK done", "C: " + logout + " LOGOUT", "S: * BYE bye", "S: " + logout + " OK done"});
    server.play(script);
    connect();
    download::DownloadInputs inputs = controls.inputs();
    inputs.rowMessageCount = nullptr;   // as the CLI runs: no listed counts
    inputs.leaveUnread = [] { return true; };
    inputs.skipDownloaded = [] { return true; };
    const download::DownloadResult result = download::RunDownload(inputs, source, ui);
    client.disconnect();
    EXPECT_EQ(server.finish(), "");
    EXPECT_EQ(filesIn(folder("INBOX")), idFiles({1}));
    ASSERT_FALSE(ui.progress.empty());
    EXPECT_EQ(ui.progress.front().messagesDone, 0);
    EXPECT_EQ(ui.progress.front().messagesKnown, 3);   // INBOX's 1 and Gone's 2; Busy's unknown
    EXPECT_EQ(ui.progress.front().bytesReceived, 0u);
    EXPECT_EQ(
        download::reportJson(result.report).toStdString(),
        "{\"mailboxes\":[{\"name\":\"INBOX\",\"folder\":\"" + folder("INBOX").toStdString() +
            "\",\"on_server\":1,\"written\":1,\"skipped\":0,\"not_downloaded\":0},{\"name\":\"Gone\",\"folder\":\"" +
            folder("Gone").toStdString() +
            "\",\"on_server\":2,\"written\":0,\"skipped\":0,\"not_downloaded\":2,\"refused\":\"[NONEXISTENT] Unknown "
            "mailbox\"},{\"name\":\"Busy\",\"folder\":\"" +
            folder("Busy").toStdString() +
            "\",\"on_server\":0,\"written\":0,\"skipped\":0,\"not_downloaded\":0}],\"written\":1,\"not_downloaded\":"
            "2,\"mailboxes_not_downloaded\":1,\"ended\":\"complete\"}\n");
}

// Where the server announces them, the round asks HIGHESTMODSEQ and the sizes too, and the
// progress knows the run's bytes before the first body: the later mailbox's as told, the
// current one's at its own mean.
TEST_P(DownloadWireTest, StatusRoundTellsTheBytesBeforeAnyBody) {
    // The rows claim 0 messages, so the total of 1 checked below has to come from the STATUS
    // answers.
    controls.rows = {{QStringLiteral("INBOX"), true, 0}, {QStringLiteral("Sent"), true, 0}};
    // CONDSTORE in the capabilities brings in HIGHESTMODSEQ and STATUS=SIZE brings in SIZE. The
    // other scripts announce neither, and their rounds ask for three items.
    const std::string ask = " (MESSAGES UIDNEXT UIDVALIDITY HIGHESTMODSEQ SIZE)";
    const QByteArray body = wireMessage(1);
    // INBOX's announced 3000 bytes differ from the body's real length, so the checks can tell the
    // estimate from what was received.
    server.play({"S: * OK IMAP ready",
                 "C: C1 LOGIN ann \"secret\"",
                 "S: * CAPABILITY IMAP4rev1 CONDSTORE STATUS=SIZE",
                 "S: C1 OK Logged in",
                 "C: C2 STATUS \"INBOX\"" + ask,
                 "S: * STATUS INBOX (MESSAGES 1 UIDNEXT 2 UIDVALIDITY 7 HIGHESTMODSEQ 40 SIZE 3000)",
                 "S: C2 OK done",
                 "C: C3 STATUS \"Sent\"" + ask,
                 "S: * STATUS Sent (MESSAGES 0 UIDNEXT 1 UIDVALIDITY 8 HIGHESTMODSEQ 1 SIZE 0)",
                 "S: C3 OK done",
                 "C: C4 EXAMINE \"INBOX\"",
                 "S: * 1 EXISTS",
                 "S: * OK [UIDVALIDITY 7] ok",
                 "S: C4 OK done",
                 "C: C5 FETCH 1 (UID BODY.PEEK[])",
                 "S: * 1 FETCH (UID 1 BODY[] {" + std::to_string(body.size()) + "}",
                 "B:" + text(body),
                 "S: )",
                 "S: C5 OK done",
                 "C: C6 LOGOUT",
                 "S: * BYE bye",
                 "S: C6 OK done"});
    connect();
    download::DownloadInputs inputs = controls.inputs();
    inputs.leaveUnread = [] { return true; };
    inputs.skipDownloaded = [] { return true; };
    EXPECT_EQ(download::RunDownload(inputs, source, ui).filesWritten, 1);
    client.disconnect();
    EXPECT_EQ(server.finish(), "");
    // Fatal, because the first and the last report are read separately below.
    ASSERT_GE(ui.progress.size(), 2u);
    EXPECT_EQ(ui.progress[0].messagesKnown, 1);
    EXPECT_EQ(ui.progress[0].bytesExpected, 3000u);   // the round's answer, before INBOX is opened
    const download::DownloadProgress& last = ui.progress.back();
    EXPECT_EQ(last.messagesDone, 1);
    EXPECT_EQ(last.bytesReceived, quint64(body.size()));
    // The announced 3000 gives way to the received size, so received and expected agree at the end
    // and the progress can reach its full length.
    EXPECT_EQ(last.bytesExpected, quint64(body.size()));   // what came, once it came
}

// Bool() yields false and true, so each TEST_P above runs once pipelined and once with one message
// at a time.
INSTANTIATE_TEST_SUITE_P(Modes, DownloadWireTest, ::testing::Bool(), downloadtest::modeName);
