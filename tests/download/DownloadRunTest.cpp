/*
 * Drives download::RunDownload from end to end against a scripted server, a real temporary folder
 * and a recording user interface, then compares what was fetched, written, shown and reported. A
 * test lists mailboxes with addMailbox, which fills the server and the on-screen rows together,
 * adjusts the controls, the source or the ui, and runs. Because the run works on those same
 * fixture members, a ui.onPump callback can press a button or change a setting in the middle of
 * it. Tests that need the counts of a run that throws hand in their own result, as a returned one
 * would be lost with the exception. Fixture tests run once per fetching mode, and their
 * expectations part only where it matters which messages were already asked for.
 */
#include "download/DownloadIndex.h"
#include "download/DownloadRun.h"

#include "DownloadTestSupport.h"

#include "platform/Error.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <ostream>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

using download::BoxIcon;
using download::FileNameStyle;

namespace {

// A scripted server: mailboxes of generated messages; it records every SELECT and FETCH
// and can refuse a SELECT or a FETCH, or fail a FETCH like a BYE, a drop or a time-out.
class FakeSource : public download::MessageSource {
public:
    // What the server holds, as against what the list row shows. A refused SELECT doesn't tell the
    // count, so a run can learn the size of such a mailbox from its row alone.
    struct Mailbox {
        int count = 0;
        bool refuseSelect = false;
    };

    bool connected() const override { return m_connected; }
    // Looks only at the \Noselect names, not at the mailboxes map: an unknown mailbox counts as
    // selectable and is then refused by select().
    bool selectable(const QString& mailbox) const override { return !unselectable.count(mailbox); }

    std::optional<int> select(const QString& mailbox) override {
        // Recorded before the connection is checked, so a SELECT tried on a lost connection shows
        // in `selects` too; DropBeforeAnotherMailboxLetsTheSelectionErrorEscape relies on it.
        selects.push_back(mailbox);
        if (!m_connected)
            throw platform::Error(QStringLiteral("Not Connected"));
        const auto it = mailboxes.find(mailbox);
        if (it == mailboxes.end() || it->second.refuseSelect) {
            // With nothing selected, a later fetch is answered with nullopt instead of a message
            // of the mailbox selected before. m_count keeps its old value, so messageCount() is
            // stale after a refusal.
            m_selected.clear();
            return std::nullopt;   // the client keeps its last count
        }
        m_selected = mailbox;
        m_count = it->second.count;
        return m_count;
    }

    int messageCount() const override { return m_count; }

    std::optional<QByteArray> fetchMessage(int number) override {
        // The attempt is noted before anything can go wrong: with failAt = {3}, `fetched` ends in
        // 3 although no bytes came back for it.
        fetched.push_back(number);
        m_lastFetched = number;
        // Checked ahead of the scripted failures, so once the connection is gone a fetch reports
        // "Not Connected" and not failureText.
        if (!m_connected)
            throw platform::Error(QStringLiteral("Not Connected"));
        if (failAt.count(number)) {
            // Thrown before the drop below, so running out of memory leaves the connection
            // standing and failureKind and failureText unused.
            if (outOfMemory)
                throw std::bad_alloc();
            if (dropOnFailure)
                m_connected = false;
            throw platform::Error(failureKind, failureText);
        }
        // A refusal is an answer, not an error: the connection stays up and nothing is thrown.
        // Numbers outside 1..m_count are refused the same way, so a walk that overshoots the
        // mailbox shows up as undownloaded messages.
        if (refuseAt.count(number) || m_selected.isEmpty() || number < 1 || number > m_count)
            return std::nullopt;
        // Comes after the refusals, so a replaced body is served only for a number the selected
        // mailbox has.
        if (bodies.count(number))
            return bodies.at(number);
        return message(m_selected, number);
    }

    // Every message differs, has bare CR/LF-sensitive lines, dots and 8-bit bytes, so a
    // file that is not the exact literal shows.
    static QByteArray message(const QString& mailbox, int number) {
        // The run of x grows by 37 bytes per number, so neighbouring messages differ in length as
        // well as in content. The text ends in x, CR LF, dot, CR LF, which puts the last x six
        // bytes from the end; the test with two accounts changes exactly that byte.
        return "Subject: " + mailbox.toUtf8() + " no. " + QByteArray::number(number) + "\r\nMessage-Id: <" +
               QByteArray::number(number) + "@example.test>\r\n\r\n" +
               ".leading dot\r\nbare lf\n\xe4\xf6\xfc 8-bit\r\n" + QByteArray(number * 37, 'x') + "\r\n.\r\n";
    }

    void disconnect() { m_connected = false; }

    // Set: the mailboxes keep UIDs under this UIDVALIDITY, message n holding UID 100 + n.
    std::optional<quint32> validity;
    std::optional<quint32> uidValidity() const override { return validity; }
    // Follows the number last passed to fetchMessage(), so it has to be asked before the next
    // fetch: after message 3 it is 103. Without a validity there are no UIDs at all.
    std::optional<quint32> lastUid() const override {
        return validity ? std::optional<quint32>(quint32(100 + m_lastFetched)) : std::nullopt;
    }

    // A name that is absent here is refused by select() just like one with refuseSelect set.
    std::map<QString, Mailbox> mailboxes;
    std::map<int, QByteArray> bodies;   // replaces the generated message of that number
    // Like bodies and failAt, keyed by number alone, so it acts in whichever mailbox is selected:
    // {3} refuses message 3 of INBOX and of Sent alike.
    std::set<int> refuseAt;
    std::set<int> failAt;
    // True plays a lost connection, after which later selects and fetches throw as well. False
    // plays a time-out that costs one message.
    bool dropOnFailure = true;
    bool outOfMemory = false;   // a failure is an allocation that failed
    QString failureText = QStringLiteral("Connection Closed Gracefully.");
    platform::ErrorKind failureKind = platform::ErrorKind::General;
    std::set<QString> unselectable;   // listed \Noselect
    std::vector<QString> selects;
    std::vector<int> fetched;

private:
    bool m_connected = true;
    QString m_selected;
    int m_count = 0;
    int m_lastFetched = 0;
};

using downloadtest::Box;
using testsupport::RecordingUi;

using downloadtest::Controls;
using downloadtest::FileSizeLimit;

// Every case runs pipelined and one message at a time; the fake fetches a message when
// its answer is awaited, so `fetched` holds what was taken, in order.
class DownloadRunTest : public ::testing::TestWithParam<bool> {
protected:
    // The "out" folder is not created here, so a run has to make its destination itself. A test
    // that wants something in the way must first create the path with mkpath.
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        controls.destination = m_dir.path() + QStringLiteral("/out");
        controls.oneAtATime = GetParam();
    }
    bool oneAtATime() const { return GetParam(); }

    // Lets errors escape, so in a test that doesn't catch them an unexpected failure ends that
    // test.
    download::DownloadResult run() { return download::RunDownload(controls.inputs(), source, ui); }
    // A run expected to fail: the error's text, empty when none escaped.
    QString runFailing(download::DownloadResult& result, download::FileSystemCalls calls = {}) {
        // Only platform::Error is turned into text; a std::bad_alloc passes through. The result is
        // filled in by reference, so its counts up to the failure are still there after the throw.
        try {
            download::RunDownload(controls.inputs(), source, ui, result, std::move(calls));
        } catch (const platform::Error& e) {
            return e.userText;
        }
        return QString();
    }

    // Built from the destination at the time of the call, so it follows a test that changes
    // controls.destination. It adds its own separator, and serves for files as well, as in
    // folder("INBOX/1.eml").
    QString folder(const char* name) const { return controls.destination + QLatin1Char('/') + QLatin1String(name); }

    // Every entry of a folder, hidden ones included, so a leftover temporary file shows.
    static QStringList entries(const QString& path) {
        // QDir::System brings in broken links and special files. A folder that doesn't exist
        // yields an empty list too, so an empty result alone doesn't prove that the folder is
        // there.
        return QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    }

    static QByteArray contents(const QString& path) {
        QFile f(path);
        // A missing file must not compare equal to an empty one, hence the marker text in place of
        // an empty array.
        if (!f.open(QIODevice::ReadOnly))
            return "<missing>";
        return f.readAll();
    }

    // Keeps the server's count and the row's count equal. Rows are walked in the order of these
    // calls, whereas the source's map sorts by name, so the call order decides which mailbox comes
    // first.
    void addMailbox(const QString& name, int count, bool refuseSelect = false) {
        source.mailboxes[name] = {count, refuseSelect};
        controls.rows.push_back({name, true, count});
    }

    // Removes its whole tree when the fixture is destroyed. GoogleTest makes a new fixture for
    // each test and mode, so neither finds the other's files.
    QTemporaryDir m_dir;
    Controls controls;
    FakeSource source;
    RecordingUi ui;
};

// A failure run as the tests write it.
struct FailureRun {
    // Both ends are included: messages 3, 4 and 5 make one run {3, 5}, and a single message 3
    // makes {3, 3}.
    qint64 first, last;
    std::string reason;
    bool operator==(const FailureRun&) const = default;
    // Lets GoogleTest print a mismatch as "3..5 run stopped" in place of raw bytes.
    friend std::ostream& operator<<(std::ostream& out, const FailureRun& r) {
        return out << r.first << ".." << r.last << " " << r.reason;
    }
};

// Keeps the order of the report, so a comparison also checks that runs come in the expected order
// and that neighbours with one reason were joined.
std::vector<FailureRun> failureRuns(const download::MailboxReport& mailbox) {
    std::vector<FailureRun> runs;
    for (const download::MessageFailure& f : mailbox.failures)
        runs.push_back({f.first, f.last, f.reason.toStdString()});
    return runs;
}

QStringList numbered(std::initializer_list<int> numbers) {
    QStringList names;
    for (int n : numbers)
        names << QString::number(n) + QStringLiteral(".eml");
    // entries() sorts by name, not by number, so the expected names must as well: 10.eml comes
    // before 9.eml.
    names.sort();
    return names;
}

}   // namespace

// Start above Stop walks downward. The two directions treat a number beyond the mailbox
// differently: with 12 messages, 10 to 20 is cut to 10, 11, 12, but 20 down to 10 takes nothing,
// since its first number doesn't exist.
TEST_P(DownloadRunTest, WalksTheRangeTable) {
    const struct {
        const char* name;
        int count;
        bool rangeOn;
        qint64 start;
        qint64 stop;
        std::vector<int> numbers;
    } kCases[] = {
        {"range off ignores Start and Stop", 5, false, 3, 4, {1, 2, 3, 4, 5}},
        {"upward", 12, true, 3, 5, {3, 4, 5}},
        {"downward", 12, true, 5, 3, {5, 4, 3}},
        {"single number", 12, true, 4, 4, {4}},
        {"Stop beyond N", 12, true, 10, 20, {10, 11, 12}},
        {"downward from beyond N", 12, true, 20, 10, {}},
        {"Start beyond N", 12, true, 13, 20, {}},
        {"defaults take everything", 5, true, 1, 999999999, {1, 2, 3, 4, 5}},
        {"downward to the first", 5, true, 3, 1, {3, 2, 1}},
        {"downward from N", 5, true, 5, 4, {5, 4}},
        {"last number alone", 5, true, 5, 5, {5}},
        {"empty mailbox", 0, false, 1, 999999999, {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // The fake and the ui pile up what they record, so both start afresh; otherwise `fetched`
        // and `boxes` would still hold the previous case.
        source = FakeSource();
        ui = RecordingUi();
        controls.rows.clear();
        // A folder of its own for each case: a 3.eml left by an earlier case would turn this one's
        // into "3 (2).eml".
        controls.destination = m_dir.path() + QStringLiteral("/") + QLatin1String(c.name);
        addMailbox(QStringLiteral("INBOX"), c.count);
        controls.rangeOn = c.rangeOn;
        controls.start = c.start;
        controls.stop = c.stop;

        const download::DownloadResult result = run();

        // Compared unsorted, as this is the check that a downward walk really goes 5, 4, 3; the
        // folder listing below can't show it.
        EXPECT_EQ(source.fetched, c.numbers);
        QStringList expected;
        for (int n : c.numbers)
            expected << QString::number(n) + QStringLiteral(".eml");
        expected.sort();
        EXPECT_EQ(entries(folder("INBOX")), expected);   // the folder exists even when empty
        EXPECT_EQ(result.filesWritten, qint64(c.numbers.size()));
        // Messages outside the range are not a loss. Taking 3 to 5 of 12 writes three files and
        // reports none as missing, which also keeps the closing box at the Information icon.
        EXPECT_EQ(result.notDownloaded, 0);
        ASSERT_EQ(ui.boxes.size(), 1u);
        EXPECT_EQ(ui.boxes[0].text, QStringLiteral("Total Downloaded EML Files: ") + QString::number(c.numbers.size()));
        EXPECT_EQ(ui.boxes[0].caption, QStringLiteral("Finished"));
        EXPECT_EQ(ui.boxes[0].icon, BoxIcon::Information);
    }
}

TEST_P(DownloadRunTest, FilesHoldTheFetchedBytesExactly) {
    addMailbox(QStringLiteral("INBOX"), 3);
    // The explicit lengths let NUL bytes into the body. A write that stopped at the first NUL,
    // turned LF into CR LF or recoded 0xff would change the file and fail the comparison.
    source.bodies[2] = QByteArray("Subject: x\n\nno CR at all\n.\n", 26) + QByteArray(3, '\0') + "\xff";
    const download::DownloadResult result = run();

    EXPECT_EQ(contents(folder("INBOX/1.eml")), FakeSource::message(QStringLiteral("INBOX"), 1));
    EXPECT_EQ(contents(folder("INBOX/2.eml")), source.bodies[2]);
    EXPECT_EQ(contents(folder("INBOX/3.eml")), FakeSource::message(QStringLiteral("INBOX"), 3));
    EXPECT_EQ(result.bytesWritten,
              quint64(FakeSource::message(QStringLiteral("INBOX"), 1).size() + source.bodies[2].size() +
                      FakeSource::message(QStringLiteral("INBOX"), 3).size()));
    EXPECT_EQ(result.mailboxesVisited, 1);
    EXPECT_FALSE(result.stopped);
}

// The full sequence is fixed because other tests hook into it: their onPump callbacks compare
// ui.status, which works only while each "Downloading" status is followed by a pump before its
// message is taken. The wait state also has to end before the closing box appears.
TEST_P(DownloadRunTest, StatusTextsPumpsAndBusyInOrder) {
    addMailbox(QStringLiteral("INBOX"), 2);
    run();
    const std::vector<QString> expected = {
        QStringLiteral("busy on"),
        QStringLiteral("pump"),
        QStringLiteral("status: Retrieving email list from INBOX..."),
        QStringLiteral("pump"),
        QStringLiteral("status: Downloading 1 of 2 from INBOX..."),
        QStringLiteral("pump"),
        QStringLiteral("status: Downloading 2 of 2 from INBOX..."),
        QStringLiteral("pump"),
        QStringLiteral("busy off"),
        QStringLiteral("status: Download finished"),
        QStringLiteral("box: Finished: Total Downloaded EML Files: 2"),
    };
    EXPECT_EQ(ui.events, expected);
}

TEST_P(DownloadRunTest, ProgressCountsMessagesOverEveryTickedMailbox) {
    addMailbox(QStringLiteral("INBOX"), 3);
    addMailbox(QStringLiteral("Trash"), 9);
    // Unticks the row just added, so its nine messages must appear neither in the total nor among
    // the fetches: 3 of INBOX and 2 of Sent give 5.
    controls.rows.back().ticked = false;
    addMailbox(QStringLiteral("Sent"), 2);
    source.refuseAt = {2};   // in both mailboxes
    run();
    ASSERT_FALSE(ui.progress.empty());
    // Each message taken is reported; the total holds the unticked mailbox out from the start.
    std::vector<std::pair<qint64, qint64>> steps;
    for (const download::DownloadProgress& p : ui.progress)
        steps.emplace_back(p.messagesDone, p.messagesKnown);
    // A refused message still counts as done, so message 2 of INBOX yields the step {2, 5} and the
    // bar reaches 5 of 5. Only the byte count leaves refused messages out.
    EXPECT_EQ(steps, (std::vector<std::pair<qint64, qint64>>{{1, 5}, {2, 5}, {3, 5}, {4, 5}, {5, 5}}));
    quint64 bytes = 0;
    for (int n : {1, 3})
        bytes += quint64(FakeSource::message(QStringLiteral("INBOX"), n).size());
    bytes += quint64(FakeSource::message(QStringLiteral("Sent"), 1).size());
    EXPECT_EQ(ui.progress.back().bytesReceived, bytes);
}

TEST_P(DownloadRunTest, ProgressExpectsBytesFromTheSizesAnnounced) {
    addMailbox(QStringLiteral("INBOX"), 3);
    // Sizes that rise make an estimate from the first message too low, so the expected total has
    // to grow during the run to stay at or above what was received.
    source.bodies = {{1, QByteArray(100, 'a')}, {2, QByteArray(300, 'b')}, {3, QByteArray(500, 'c')}};
    run();
    ASSERT_FALSE(ui.progress.empty());
    // Before the second message begins only the first size is known: it stands for the two ahead.
    EXPECT_EQ(ui.progress.front().bytesExpected, 300u);
    // Received bytes must never overtake expected ones, or a display would pass its end. When the
    // last message is in, both are 900 and nothing is estimated any more.
    for (const download::DownloadProgress& p : ui.progress)
        EXPECT_GE(p.bytesExpected, p.bytesReceived);
    EXPECT_EQ(ui.progress.back().bytesReceived, 900u);
    EXPECT_EQ(ui.progress.back().bytesExpected, 900u);
}

// The range picks which messages are taken, not how they are numbered: the single message 7 is
// announced as 7 of 120, not as 1 of 1.
TEST_P(DownloadRunTest, StatusCountsEveryMessageWhateverTheRange) {
    addMailbox(QStringLiteral("INBOX"), 120);
    controls.rangeOn = true;
    controls.start = 7;
    controls.stop = 7;
    run();
    EXPECT_NE(
        std::find(ui.events.begin(), ui.events.end(), QStringLiteral("status: Downloading 7 of 120 from INBOX...")),
        ui.events.end());
}

// Folder names lose the brackets, and the slash becomes part of one flat name, so "[Sent]" and
// "Sent" end up in the same folder. Their first messages then want the same 1.eml, and the later
// one becomes "1 (2).eml".
TEST_P(DownloadRunTest, OneFolderPerTickedMailbox) {
    addMailbox(QStringLiteral("[Gmail]/All Mail"), 1);
    addMailbox(QStringLiteral("Skipped"), 1);
    controls.rows.back().ticked = false;
    addMailbox(QStringLiteral("Sent"), 2);
    addMailbox(QStringLiteral("[Sent]"), 1);                                         // the same folder as Sent
    controls.destination = m_dir.path() + QStringLiteral("/missing/parents/out/");   // trailing separator kept
    const download::DownloadResult result = run();

    EXPECT_EQ(source.selects, (std::vector<QString>{QStringLiteral("[Gmail]/All Mail"), QStringLiteral("Sent"),
                                                    QStringLiteral("[Sent]")}));
    EXPECT_EQ(entries(controls.destination), (QStringList{QStringLiteral("Gmail All Mail"), QStringLiteral("Sent")}));
    // The destination already ends in a separator here, so the path is joined without folder(),
    // which would add a second one. In the expected list "1 (2).eml" precedes "1.eml" because a
    // space sorts before a dot.
    EXPECT_EQ(entries(controls.destination + QStringLiteral("Sent")),
              (QStringList{QStringLiteral("1 (2).eml"), QStringLiteral("1.eml"), QStringLiteral("2.eml")}));
    EXPECT_EQ(contents(controls.destination + QStringLiteral("Sent/1 (2).eml")),
              FakeSource::message(QStringLiteral("[Sent]"), 1));
    EXPECT_EQ(result.mailboxesVisited, 3);
    EXPECT_EQ(ui.boxes.back().text, QStringLiteral("Total Downloaded EML Files: 4"));
}

TEST_P(DownloadRunTest, NamesComeFromTheFetchedHeaders) {
    addMailbox(QStringLiteral("INBOX"), 2);
    controls.style = FileNameStyle::IdDatetimeSubject;
    // Two encoded words in different character sets with plain text between them: both have to be
    // decoded and the plain word kept, giving one readable name. There is no Date field, and the
    // name then carries 1899-12-30 00-00-00.
    source.bodies[1] = "Subject: =?UTF-8?B?R3LDvMOfZQ==?= aus =?windows-1251?B?z/Do4uXy?=\r\n\r\nbody\r\n";
    source.bodies[2] = "From: a@example.test\r\nSubject: " + QByteArray(200, 'a') + "\r\n\r\nbody\r\n";
    // Changing the style while message 2 is announced must still affect its name in both modes,
    // even though the pipelined run has asked for that message by then. The name is therefore
    // settled when the message is taken, not when it is requested.
    ui.onPump = [this] {   // the style is read afresh for every message
        if (ui.status == QStringLiteral("Downloading 2 of 2 from INBOX..."))
            controls.style = FileNameStyle::IdSubject;
    };
    run();
    EXPECT_EQ(entries(folder("INBOX")),
              (QStringList{QString::fromUtf16(u"1 1899-12-30 00-00-00 Grüße aus Привет.eml"),
                           QStringLiteral("2 ") + QString(200, QLatin1Char('a')) + QStringLiteral(".eml")}));
}

TEST_P(DownloadRunTest, LongNonAsciiSubjectsAreWrittenUnderAShorterName) {
    addMailbox(QStringLiteral("INBOX"), 1);
    controls.style = FileNameStyle::IdSubject;
    // Each of the 200 letters takes two bytes in UTF-8, more than the 255 bytes that common Linux
    // file systems allow for a name. The previous test's 200 letters fit, so the limit has to be
    // met in bytes, not in characters.
    source.bodies[1] = "Subject: " + QString(200, QChar(0x0416)).toUtf8() + "\r\n\r\nbody\r\n";   // 400 bytes
    const download::DownloadResult result = run();
    EXPECT_EQ(result.filesWritten, 1);
    const QStringList names = entries(folder("INBOX"));
    ASSERT_EQ(names.size(), 1);
    // At least 100 letters must survive, which is 206 bytes with the number and the extension.
    // Where exactly the cut falls is left open, but the extension must not be cut off.
    EXPECT_TRUE(names[0].startsWith(QStringLiteral("1 ") + QString(100, QChar(0x0416)))) << names[0].toStdString();
    EXPECT_TRUE(names[0].endsWith(QStringLiteral(".eml")));
}

// Whatever holds a name, file or folder, makes the run count up to the next free one. For message
// 2 both 2.eml and "2 (2).eml" are taken, so the first run writes "2 (3).eml" and the second "2
// (4).eml".
TEST_P(DownloadRunTest, NeverReplacesAFile) {
    addMailbox(QStringLiteral("INBOX"), 3);
    ASSERT_TRUE(QDir().mkpath(folder("INBOX/3.eml")));   // a folder in the way
    for (const char* name : {"INBOX/1.eml", "INBOX/2.eml", "INBOX/2 (2).eml"}) {
        QFile f(folder(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray("old ") + name);
    }
    run();
    run();   // a second run into the same folder keeps the first run's files

    EXPECT_EQ(contents(folder("INBOX/1.eml")), "old INBOX/1.eml");
    EXPECT_EQ(contents(folder("INBOX/2.eml")), "old INBOX/2.eml");
    EXPECT_EQ(contents(folder("INBOX/2 (2).eml")), "old INBOX/2 (2).eml");
    const QByteArray one = FakeSource::message(QStringLiteral("INBOX"), 1);
    EXPECT_EQ(contents(folder("INBOX/1 (2).eml")), one);
    EXPECT_EQ(contents(folder("INBOX/1 (3).eml")), one);
    EXPECT_EQ(contents(folder("INBOX/2 (3).eml")), FakeSource::message(QStringLiteral("INBOX"), 2));
    EXPECT_EQ(contents(folder("INBOX/2 (4).eml")), FakeSource::message(QStringLiteral("INBOX"), 2));
    EXPECT_EQ(contents(folder("INBOX/3 (2).eml")), FakeSource::message(QStringLiteral("INBOX"), 3));
    EXPECT_EQ(contents(folder("INBOX/3 (3).eml")), FakeSource::message(QStringLiteral("INBOX"), 3));
    // Three names for message 1, four for message 2 and three for message 3, the folder 3.eml
    // among them, make ten.
    EXPECT_EQ(entries(folder("INBOX")).size(), 10);   // nothing else: no temporary files
}

// Names clash within one run here, not with older files. The first message gets the plain name and
// the next ones count from (2), so message 4 must be found under (4).
TEST_P(DownloadRunTest, SameNameWithinARunCountsUp) {
    addMailbox(QStringLiteral("INBOX"), 4);
    controls.style = FileNameStyle::Datetime;   // no Date fields: one name for all
    run();
    EXPECT_EQ(entries(folder("INBOX")),
              (QStringList{QStringLiteral("1899-12-30 00-00-00 (2).eml"), QStringLiteral("1899-12-30 00-00-00 (3).eml"),
                           QStringLiteral("1899-12-30 00-00-00 (4).eml"), QStringLiteral("1899-12-30 00-00-00.eml")}));
    EXPECT_EQ(contents(folder("INBOX/1899-12-30 00-00-00 (4).eml")), FakeSource::message(QStringLiteral("INBOX"), 4));
}

// A refusal costs one message and no more: the walk goes on to 4 and 5, no empty 3.eml is left,
// and the loss appears only in the closing box, whose icon becomes a warning.
TEST_P(DownloadRunTest, RefusedFetchWritesNothingAndIsReported) {
    addMailbox(QStringLiteral("INBOX"), 5);
    source.refuseAt = {3};
    const download::DownloadResult result = run();

    EXPECT_EQ(source.fetched, (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(entries(folder("INBOX")), numbered({1, 2, 4, 5}));
    EXPECT_EQ(result.filesWritten, 4);
    EXPECT_EQ(result.notDownloaded, 1);
    ASSERT_EQ(ui.boxes.size(), 1u);   // no per-message box for a refusal
    EXPECT_EQ(ui.boxes[0].text, QStringLiteral("Total Downloaded EML Files: 4\rNot downloaded: 1"));
    EXPECT_EQ(ui.boxes[0].caption, QStringLiteral("Finished"));
    EXPECT_EQ(ui.boxes[0].icon, BoxIcon::Warning);
}

TEST_P(DownloadRunTest, FetchErrorShowsItsBoxAndTheRunGoesOn) {
    addMailbox(QStringLiteral("INBOX"), 5);
    source.failAt = {3};
    // This setting decides between this test and DropAtMessageKPassesOverTheRest: with the
    // connection still up, messages 4 and 5 are fetched as usual and only message 3 is lost.
    source.dropOnFailure = false;   // a time-out after which the connection still stands
    source.failureText = QStringLiteral("Read timed out.");
    const download::DownloadResult result = run();

    EXPECT_EQ(source.fetched, (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(entries(folder("INBOX")), numbered({1, 2, 4, 5}));
    ASSERT_EQ(ui.boxes.size(), 2u);
    EXPECT_EQ(ui.boxes[0].text, QStringLiteral("Message Number: 3\r\rError Message: Read timed out."));
    EXPECT_EQ(ui.boxes[0].caption, QStringLiteral("ERROR"));
    EXPECT_EQ(ui.boxes[0].icon, BoxIcon::Error);
    EXPECT_EQ(ui.boxes[1].text, QStringLiteral("Total Downloaded EML Files: 4\rNot downloaded: 1"));
    EXPECT_EQ(ui.boxes[1].icon, BoxIcon::Warning);
    EXPECT_EQ(result.notDownloaded, 1);
}

// Once the connection is gone, the messages left are counted without being tried: 3 failed and 4
// and 5 were passed over, so three are not downloaded. One box reports the drop, not one for each
// message lost.
TEST_P(DownloadRunTest, DropAtMessageKPassesOverTheRest) {
    addMailbox(QStringLiteral("INBOX"), 5);
    source.failAt = {3};   // BYE or a cut connection while message 3 comes in
    const download::DownloadResult result = run();

    EXPECT_EQ(source.fetched, (std::vector<int>{1, 2, 3}));   // no requests after the drop
    EXPECT_EQ(entries(folder("INBOX")), numbered({1, 2}));
    EXPECT_EQ(contents(folder("INBOX/2.eml")), FakeSource::message(QStringLiteral("INBOX"), 2));
    ASSERT_EQ(ui.boxes.size(), 2u);
    EXPECT_EQ(ui.boxes[0].text, QStringLiteral("Message Number: 3\r\rError Message: Connection Closed Gracefully."));
    EXPECT_EQ(ui.status, QStringLiteral("Download finished"));
    EXPECT_EQ(ui.boxes[1].text, QStringLiteral("Total Downloaded EML Files: 2\rNot downloaded: 3"));
    EXPECT_EQ(ui.boxes[1].icon, BoxIcon::Warning);
    EXPECT_EQ(result.filesWritten, 2);
    EXPECT_EQ(result.notDownloaded, 3);
}

TEST_P(DownloadRunTest, DropBeforeAnotherMailboxLetsTheSelectionErrorEscape) {
    addMailbox(QStringLiteral("INBOX"), 5);
    addMailbox(QStringLiteral("Sent"), 2);
    controls.rangeOn = true;
    // Message 5 lies outside the range and so never counts as lost. Sent has only 2 messages, so a
    // walk down from 4 takes none of them and adds nothing to the 3 expected below.
    controls.start = 4;
    controls.stop = 1;   // downward: 4, 3, 2, 1
    source.failAt = {3};
    download::DownloadResult result;
    try {
        download::RunDownload(controls.inputs(), source, ui, result);
        FAIL() << "the selection on the lost connection must escape";
    } catch (const platform::Error& e) {
        EXPECT_EQ(e.userText, QStringLiteral("Not Connected"));
    }
    EXPECT_EQ(source.fetched, (std::vector<int>{4, 3}));
    EXPECT_EQ(source.selects.back(), QStringLiteral("Sent"));
    // The wait state has to end on the error path too, or the window would stay busy after the
    // exception.
    EXPECT_EQ(ui.events.back(), QStringLiteral("busy off"));   // and no closing box
    ASSERT_EQ(ui.boxes.size(), 1u);
    EXPECT_EQ(entries(folder("INBOX")), numbered({4}));
    EXPECT_EQ(contents(folder("INBOX/4.eml")), FakeSource::message(QStringLiteral("INBOX"), 4));
    EXPECT_EQ(result.filesWritten, 1);
    EXPECT_EQ(result.notDownloaded, 3);   // 3 failed, 2 and 1 passed over
}

TEST_P(DownloadRunTest, RefusedSelectionSendsNoFetch) {
    addMailbox(QStringLiteral("INBOX"), 2);
    // The refusal leaves the client's message count at INBOX's 2, so the 7 reported as lost can
    // only come from the list row.
    addMailbox(QStringLiteral("[Gmail]"), 7, true);
    addMailbox(QStringLiteral("Sent"), 1);
    const download::DownloadResult result = run();

    EXPECT_EQ(source.fetched, (std::vector<int>{1, 2, 1}));
    EXPECT_NE(
        std::find(ui.events.begin(), ui.events.end(), QStringLiteral("status: Retrieving email list from [Gmail]...")),
        ui.events.end());
    // An empty list also comes back for a folder that doesn't exist, so this checks only that no
    // file was written for the refused mailbox.
    EXPECT_EQ(entries(folder("Gmail")), QStringList());
    EXPECT_EQ(entries(folder("Sent")), numbered({1}));
    EXPECT_EQ(result.mailboxesVisited, 3);
    EXPECT_EQ(result.notDownloaded, 7);
    ASSERT_EQ(ui.boxes.size(), 1u);
    EXPECT_EQ(ui.boxes[0].text, QStringLiteral("Total Downloaded EML Files: 3\rNot downloaded: 7"));
    EXPECT_EQ(ui.boxes[0].icon, BoxIcon::Warning);
}

// A refused mailbox is charged with the count its row shows. With 0 there is nothing to lose, so
// the closing box keeps its plain text and its Information icon.
TEST_P(DownloadRunTest, RefusedEmptyMailboxIsNoLoss) {
    addMailbox(QStringLiteral("[Gmail]"), 0, true);   // a folder that only holds folders
    addMailbox(QStringLiteral("INBOX"), 1);
    run();
    ASSERT_EQ(ui.boxes.size(), 1u);
    EXPECT_EQ(ui.boxes[0].text, QStringLiteral("Total Downloaded EML Files: 1"));
    EXPECT_EQ(ui.boxes[0].icon, BoxIcon::Information);
}

// Unlike a refused mailbox, one marked as not selectable is never asked for: there is no SELECT
// and no folder. Its child is an ordinary mailbox and is still walked.
TEST_P(DownloadRunTest, MailboxThatCannotBeSelectedIsPassedByWithoutLoss) {
    addMailbox(QStringLiteral("Archive"), 0);   // a hierarchy parent, listed \Noselect
    source.unselectable.insert(QStringLiteral("Archive"));
    addMailbox(QStringLiteral("Archive/2024"), 2);
    const download::DownloadResult result = run();
    EXPECT_EQ(source.selects, std::vector<QString>{QStringLiteral("Archive/2024")});
    EXPECT_FALSE(QFileInfo::exists(folder("Archive")));
    EXPECT_EQ(result.notDownloaded, 0);
    EXPECT_EQ(result.filesWritten, 2);
    ASSERT_EQ(ui.boxes.size(), 1u);
    EXPECT_EQ(ui.boxes[0].text, QStringLiteral("Total Downloaded EML Files: 2"));
    EXPECT_EQ(ui.boxes[0].icon, BoxIcon::Information);
}

TEST_P(DownloadRunTest, FilesAndFoldersArePrivate) {
    addMailbox(QStringLiteral("INBOX"), 2);
    // The umask belongs to the whole process, so it is put back right after the run, before the
    // checks.
    const mode_t saved = ::umask(0);   // the modes must come from the run, not a kind umask
    run();
    ::umask(saved);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(folder("INBOX")).constData(), &st), 0);
    // The mask 07777 takes in the set-user-ID, set-group-ID and sticky bits, so a stray special
    // bit fails the check as well as a group or world permission.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    for (const QString& name : entries(folder("INBOX"))) {
        SCOPED_TRACE(name.toStdString());
        ASSERT_EQ(::stat(QFile::encodeName(folder("INBOX") + QLatin1Char('/') + name).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
}

// The link leads to a real, writable folder, so following it would succeed silently and put mail
// outside the destination. The run must fail at the first message instead; the system's reason at
// the end of the text is left open.
TEST_P(DownloadRunTest, MailboxFolderThatIsASymbolicLinkIsNotFollowed) {
    addMailbox(QStringLiteral("INBOX"), 2);
    QTemporaryDir elsewhere;
    ASSERT_TRUE(QDir().mkpath(controls.destination));
    ASSERT_EQ(
        ::symlink(QFile::encodeName(elsewhere.path()).constData(), QFile::encodeName(folder("INBOX")).constData()), 0);
    QString error;
    try {
        run();
    } catch (const platform::Error& e) {
        error = e.userText;
    }
    EXPECT_TRUE(
        error.startsWith(QStringLiteral("Cannot create file \"") + folder("INBOX/1.eml") + QStringLiteral("\". ")))
        << error.toStdString();
    EXPECT_EQ(entries(elsewhere.path()), QStringList());   // nothing written through the link
    EXPECT_EQ(ui.events.back(), QStringLiteral("busy off"));
}

// The same exception type as a time-out, told apart by its kind: Interrupted ends the whole run
// without throwing it out, whereas a General error costs one message and the walk goes on.
TEST_P(DownloadRunTest, InterruptWhileAFetchWaitsEndsTheRunAsStopped) {
    addMailbox(QStringLiteral("INBOX"), 5);
    source.failAt = {3};
    source.dropOnFailure = false;
    source.failureKind = platform::ErrorKind::Interrupted;
    source.failureText = QStringLiteral("Interrupted.");
    const download::DownloadResult result = run();
    EXPECT_EQ(source.fetched, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(result.stopped);
    EXPECT_EQ(result.filesWritten, 2);
    EXPECT_TRUE(ui.boxes.empty());   // no per-message box: the user asked for the stop
    EXPECT_EQ(entries(folder("INBOX")), numbered({1, 2}));
    // In both modes the message waited for, those asked for besides and those never asked
    // for are lost with the stop, and named so.
    EXPECT_EQ(failureRuns(result.report.mailboxes.at(0)), (std::vector<FailureRun>{{3, 5, "run stopped"}}));
    EXPECT_EQ(result.notDownloaded, 3);
}

// However a run ends, every mailbox's messages are written, already there or not
// downloaded, and the report says how it ended.
TEST_P(DownloadRunTest, EveryMessageIsAccountedForInEveryEnding) {
    using download::RunEnding;
    // The arrange functions act on a source that already holds both mailboxes. The last case's 64
    // KiB body exceeds the file size limit that is in force for all the cases, so ordinary
    // messages must stay small enough to pass under it.
    const struct {
        const char* name;
        std::function<void(FakeSource&)> arrange;
        RunEnding ended;
        bool escapes;   // the error leaves RunDownload
        qint64 written;
        std::vector<FailureRun> failures;   // of INBOX
        bool sentReached;                   // Sent, listed with 4 messages after INBOX
        std::vector<FailureRun> sentFailures;
    } kCases[] = {
        {"complete", [](FakeSource&) {}, RunEnding::Complete, false, 5, {}, true, {}},
        {"refused fetch",
         [](FakeSource& s) { s.refuseAt = {3}; },
         RunEnding::Complete,
         false,
         4,
         {{3, 3, "refused by the server"}},
         true,
         {{3, 3, "refused by the server"}}},
        {"connection lost",
         [](FakeSource& s) { s.failAt = {3}; },
         RunEnding::ConnectionLost,
         true,
         2,
         {{3, 5, "connection lost"}},
         true,
         {{1, 4, "run stopped"}}},
        {"stopped while fetch 3 waits",
         [](FakeSource& s) {
             s.failAt = {3};
             s.dropOnFailure = false;
             s.failureKind = platform::ErrorKind::Interrupted;
         },
         RunEnding::Stopped,
         false,
         2,
         {{3, 5, "run stopped"}},
         false,
         {{1, 4, "run stopped"}}},
        {"out of memory at 3",
         [](FakeSource& s) {
             s.failAt = {3};
             s.outOfMemory = true;
         },
         RunEnding::OutOfMemory,
         true,
         2,
         {{3, 5, "run stopped"}},
         false,
         {{1, 4, "run stopped"}}},
        {"file 3 cannot be written",
         [](FakeSource& s) {
             s.bodies[3] = QByteArray(64 * 1024, 'b');   // past the file size limit below
         },
         RunEnding::Error,
         true,
         2,
         {{3, 5, "run stopped"}},
         false,
         {{1, 4, "run stopped"}}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // Rebuilt before addMailbox and arrange, in that order: resetting it later would wipe the
        // mailboxes and the scripted failure. The ui is left alone, as no check here looks at it.
        source = FakeSource();
        controls.rows.clear();
        addMailbox(QStringLiteral("INBOX"), 5);
        addMailbox(QStringLiteral("Sent"), 4);
        c.arrange(source);
        download::DownloadResult result;
        bool escaped = false;
        {
            // Lives only for the run, so the checks and the clean-up below don't work under the
            // limit.
            const FileSizeLimit limit;
            ASSERT_TRUE(limit.set());
            try {
                download::RunDownload(controls.inputs(), source, ui, result);
            } catch (const platform::Error&) {
                // Being caught here says only that an error left the run. Which one it was shows
                // in report.ended, where a lost connection, lack of memory and a failed write have
                // separate values.
                escaped = true;
            } catch (const std::bad_alloc&) {
                escaped = true;
            }
        }

        EXPECT_EQ(escaped, c.escapes);
        EXPECT_EQ(result.report.ended, c.ended);
        ASSERT_EQ(result.report.mailboxes.size(), 2u);
        const download::MailboxReport& inbox = result.report.mailboxes[0];
        EXPECT_EQ(inbox.written, c.written);
        EXPECT_EQ(failureRuns(inbox), c.failures);
        // Sent was walked, or, when the run ended before it, is there with its listed count.
        const download::MailboxReport& sent = result.report.mailboxes[1];
        EXPECT_EQ(sent.onServer, 4);
        // A mailbox counts as reached once its turn came, even if its SELECT then failed. After a
        // lost connection Sent is therefore reached, yet has all of 1..4 as failures; after a stop
        // it was never tried.
        EXPECT_EQ(sent.notReached, !c.sentReached);
        EXPECT_EQ(failureRuns(sent), c.sentFailures);
        for (const download::MailboxReport& m : result.report.mailboxes) {
            SCOPED_TRACE(m.name.toStdString());
            // The rule to keep when a new way of ending is added: each message falls in exactly
            // one of the three groups. With message 3 lost to a dropped connection, INBOX has 2
            // written, 0 skipped and 3 not downloaded, which makes 5.
            EXPECT_EQ(m.written + m.skipped + m.notDownloaded, m.onServer);
            qint64 inRuns = 0;
            for (const download::MessageFailure& f : m.failures)
                inRuns += f.count();
            // Catches runs that overlap or leave gaps: {3, 5} counts 3 and must equal
            // notDownloaded.
            EXPECT_EQ(inRuns, m.notDownloaded);
        }
        EXPECT_EQ(result.notDownloaded, result.report.notDownloaded());
        // The cases share one destination, so what this one wrote is cleared before the next
        // begins.
        QDir(controls.destination).removeRecursively();
    }
}

// The trouble shows when the first message of Archive is to be written, so the error names
// Archive/1.eml and not the folder. INBOX comes first in the list and keeps its two files and its
// count.
TEST_P(DownloadRunTest, UnwritableMailboxFolderEscapesAndKeepsEarlierFiles) {
    addMailbox(QStringLiteral("INBOX"), 2);
    addMailbox(QStringLiteral("Archive"), 2);
    ASSERT_TRUE(QDir().mkpath(controls.destination));
    {
        QFile inTheWay(folder("Archive"));   // a file where the folder should be
        ASSERT_TRUE(inTheWay.open(QIODevice::WriteOnly));
    }
    download::DownloadResult result;
    try {
        download::RunDownload(controls.inputs(), source, ui, result);
        FAIL() << "the write failure must escape";
    } catch (const platform::Error& e) {
        EXPECT_EQ(e.userText, QStringLiteral("Cannot create file \"") + folder("Archive/1.eml") +
                                  QStringLiteral("\". Not a directory"));
    }
    EXPECT_EQ(ui.events.back(), QStringLiteral("busy off"));
    EXPECT_TRUE(ui.boxes.empty());
    EXPECT_EQ(entries(folder("INBOX")), numbered({1, 2}));
    EXPECT_EQ(contents(folder("INBOX/2.eml")), FakeSource::message(QStringLiteral("INBOX"), 2));
    // The obstacle must still be there and empty: had it been removed, contents() would give
    // "<missing>".
    EXPECT_EQ(contents(folder("Archive")), QByteArray());
    EXPECT_EQ(result.filesWritten, 2);
}

// A file appears under its final name only when it is complete. Message 2 breaks off at the size
// limit and must leave nothing behind, while 1.eml, finished before it, stays intact.
TEST_P(DownloadRunTest, FailedWriteLeavesNoPartOfTheFile) {
    addMailbox(QStringLiteral("INBOX"), 3);
    source.bodies[2] = QByteArray(64 * 1024, 'b');   // larger than the file size limit below
    download::DownloadResult result;
    QString error;
    {
        const FileSizeLimit limit;   // a write failing half-way, as on a full disk
        ASSERT_TRUE(limit.set());
        error = runFailing(result);
    }

    EXPECT_EQ(error,
              QStringLiteral("Cannot create file \"") + folder("INBOX/2.eml") + QStringLiteral("\". File too large"));
    EXPECT_EQ(entries(folder("INBOX")), numbered({1}));   // no partial 2.eml, no temporary file
    EXPECT_EQ(contents(folder("INBOX/1.eml")), FakeSource::message(QStringLiteral("INBOX"), 1));
    EXPECT_EQ(result.filesWritten, 1);
    // Pipelined, message 3 was asked for too: its answer is taken, so the connection stays
    // in step, and dropped.
    EXPECT_EQ(source.fetched, (oneAtATime() ? std::vector<int>{1, 2} : std::vector<int>{1, 2, 3}));
}

TEST_P(DownloadRunTest, FailedFlushEndsTheRunWithoutTheClosingBox) {
    addMailbox(QStringLiteral("INBOX"), 2);
    addMailbox(QStringLiteral("Sent"), 1);
    int syncs = 0;
    download::FileSystemCalls calls;
    // Stands in for the system call and sets errno as the real one would, since the error text
    // ends with the system's message for it. The counter is captured by reference because the
    // calls are copied on their way into the run.
    calls.syncfs = [&](int) {
        ++syncs;
        errno = EIO;
        return -1;
    };
    download::DownloadResult result;
    const QString error = runFailing(result, calls);
    EXPECT_TRUE(error.startsWith(QStringLiteral("Cannot flush the files written to \"") + controls.destination))
        << error.toStdString();
    EXPECT_TRUE(error.endsWith(QStringLiteral("\". Input/output error"))) << error.toStdString();
    // With no UIDVALIDITY set, a single flush covers both mailboxes. It fails once and is not
    // tried again.
    EXPECT_EQ(syncs, 1);
    EXPECT_TRUE(ui.boxes.empty());   // no count of files a power cut could still take
    EXPECT_EQ(ui.events.back(), QStringLiteral("busy off"));
    // Files already in place stay there and stay counted; only the closing message is withheld.
    EXPECT_EQ(result.filesWritten, 3);
    EXPECT_EQ(entries(folder("INBOX")), numbered({1, 2}));
}

// The sync that vouches for the last mailbox's lines fails on the writer's thread: the
// error ends the run all the same, once a last sync has taken what was written to the disk.
TEST_P(DownloadRunTest, AFlushFailingBehindAtTheEndStillSyncsWhatWasWritten) {
    source.validity = 7;   // index lines, vouched for at the end of the mailbox
    addMailbox(QStringLiteral("INBOX"), 2);
    int syncs = 0;
    download::FileSystemCalls calls;
    calls.syncfs = [&](int) {
        errno = EIO;
        // Only the first flush fails. errno is set for the second as well, but a return of 0 means
        // success, so the run must not take the leftover value for an error.
        return ++syncs == 1 ? -1 : 0;
    };
    download::DownloadResult result;
    const QString error = runFailing(result, calls);
    EXPECT_TRUE(error.endsWith(QStringLiteral("\". Input/output error"))) << error.toStdString();
    EXPECT_EQ(syncs, 2);
    EXPECT_TRUE(ui.boxes.empty());
    EXPECT_EQ(result.report.ended, download::RunEnding::Error);
    EXPECT_EQ(entries(folder("INBOX")), numbered({1, 2}));
}

// The flush that vouches for a mailbox's lines may still be on its way when a mailbox of
// the same folder takes its turn: failing then, it ends the run, and that mailbox still has
// its row, every message of it accounted for.
TEST_P(DownloadRunTest, AFlushFailingBeforeTheNextMailboxOfItsFolderLeavesThatMailboxItsRow) {
    source.validity = 7;   // index lines, vouched for at the end of each mailbox
    addMailbox(QStringLiteral("Work.a"), 2);
    addMailbox(QStringLiteral("Work/a"), 3);   // cleaned to the same folder
    // Guards the premise: if the two names ever led to different folders, the rest would pass
    // without testing the case in question.
    ASSERT_EQ(download::mailboxFolderName(QStringLiteral("Work.a")),
              download::mailboxFolderName(QStringLiteral("Work/a")));
    download::FileSystemCalls calls;
    // Fails every time, so the outcome doesn't hang on which flush the run notices first. How many
    // messages of the second mailbox were written by then is left open; only its row and its sums
    // are checked.
    calls.syncfs = [](int) {
        errno = EIO;
        return -1;
    };
    download::DownloadResult result;
    const QString error = runFailing(result, calls);
    EXPECT_TRUE(error.startsWith(QStringLiteral("Cannot flush the files written to \""))) << error.toStdString();
    ASSERT_EQ(result.report.mailboxes.size(), 2u);
    EXPECT_EQ(result.report.mailboxes[0].written, 2);
    EXPECT_EQ(result.report.mailboxes[1].onServer, 3);
    for (const download::MailboxReport& m : result.report.mailboxes) {
        SCOPED_TRACE(m.name.toStdString());
        EXPECT_EQ(m.written + m.skipped + m.notDownloaded, m.onServer);
    }
    EXPECT_EQ(result.notDownloaded, result.report.notDownloaded());
}

// A line vouches for its file only once the file's data is on disk: a failed flush leaves
// the index without the run's lines, and each flush comes before the lines it covers.
TEST_P(DownloadRunTest, IndexLinesFollowTheFlushOfTheirFiles) {
    for (const bool flushFails : {true, false}) {
        SCOPED_TRACE(flushFails ? "flush fails" : "flush works");
        source = FakeSource();
        // Has to follow the reset above, which clears it. Without a UIDVALIDITY the fake gives no
        // UIDs.
        source.validity = 7;
        controls.rows.clear();
        controls.destination = m_dir.path() + (flushFails ? QStringLiteral("/failing") : QStringLiteral("/working"));
        addMailbox(QStringLiteral("INBOX"), 3);
        const QString index = folder("INBOX") + QStringLiteral("/.quarvel-index");
        const auto linesIn = [&index] {
            // Counts lines that begin with "M " and have a line before them. An index that doesn't
            // exist yet counts as 0, which is what the first flush is expected to see.
            QFile file(index);
            return file.open(QIODevice::ReadOnly) ? int(file.readAll().count("\nM ")) : 0;
        };
        std::vector<int> linesAtEachFlush;
        download::FileSystemCalls calls;
        calls.syncfs = [&](int fd) {
            // Counted before the flush is carried out, so it shows what the index already claimed
            // while the files' data might still be only in memory.
            linesAtEachFlush.push_back(linesIn());
            if (flushFails) {
                errno = EIO;
                return -1;
            }
            return ::syncfs(fd);
        };
        download::DownloadResult result;
        try {
            download::RunDownload(controls.inputs(), source, ui, result, calls);
        } catch (const platform::Error&) {
            // An error may leave the run only in the failing round; in the working round it makes
            // the test fail here.
            EXPECT_TRUE(flushFails);
        }
        // Three in both rounds: the files are written either way, and a failed flush takes away
        // only the index's word for them.
        EXPECT_EQ(result.filesWritten, 3);
        ASSERT_FALSE(linesAtEachFlush.empty());
        EXPECT_EQ(linesAtEachFlush.front(), 0);   // nothing vouched for before the first flush
        EXPECT_EQ(linesIn(), flushFails ? 0 : 3);
        const download::DownloadIndex vouched =
            download::DownloadIndex::read(folder("INBOX"), download::IndexAccount{}, QStringLiteral("INBOX"), 7);
        // Messages 1 to 3 have the UIDs 101 to 103 in the fake. The digest check compares
        // contents, so in the working round a line must match its file's bytes and not just name
        // it.
        for (const quint32 uid : {101u, 102u, 103u})
            EXPECT_EQ(vouched.hasFile(folder("INBOX"), uid, download::FileCheck::Digest), !flushFails) << uid;
    }
}

TEST_P(DownloadRunTest, DisconnectDuringTheRunEndsItAsFinished) {
    addMailbox(QStringLiteral("INBOX"), 5);
    addMailbox(QStringLiteral("Sent"), 5);
    // The Disconnect button, pressed while message 2's status is shown: the list empties.
    ui.onPump = [this] {
        if (ui.status == QStringLiteral("Downloading 2 of 5 from INBOX...")) {
            source.disconnect();
            // Empties the list while the run is walking it, so the run can't count on the current
            // row still being there. Sent is no longer listed when its turn would come: it is
            // neither selected nor counted, and the 4 lost are messages 2 to 5 of INBOX.
            controls.rows.clear();
        }
    };
    const download::DownloadResult result = run();

    EXPECT_EQ(source.fetched, (std::vector<int>{1, 2}));   // 2 was under way and fails
    EXPECT_EQ(source.selects, std::vector<QString>{QStringLiteral("INBOX")});
    EXPECT_EQ(entries(folder("INBOX")), numbered({1}));
    EXPECT_EQ(ui.status, QStringLiteral("Download finished"));
    ASSERT_EQ(ui.boxes.size(), 2u);
    EXPECT_EQ(ui.boxes[0].text, QStringLiteral("Message Number: 2\r\rError Message: Not Connected"));
    EXPECT_EQ(ui.boxes[1].text, QStringLiteral("Total Downloaded EML Files: 1\rNot downloaded: 4"));
    EXPECT_EQ(result.notDownloaded, 4);
}

TEST_P(DownloadRunTest, RangeIsReadAtEveryStep) {
    addMailbox(QStringLiteral("INBOX"), 10);
    controls.rangeOn = true;
    controls.start = 2;
    controls.stop = 9;
    // Stop moves from 9 to 4 while message 3 is announced. One at a time, the walk ends after 4;
    // pipelined, requests up to 9 were already out and their answers are all taken.
    ui.onPump = [this] {
        if (ui.status == QStringLiteral("Downloading 3 of 10 from INBOX..."))
            controls.stop = 4;
    };
    run();
    // The range holds for numbers not yet asked for; pipelined, all were asked for by then.
    EXPECT_EQ(source.fetched, (oneAtATime() ? std::vector<int>{2, 3, 4} : std::vector<int>{2, 3, 4, 5, 6, 7, 8, 9}));
}

// A stop never cuts off a message that is under way. One at a time, 1 and 2 are written and 3 to 5
// are lost; pipelined, all five are written and INBOX has no failures, yet the run still ends as
// Stopped because Sent was left out.
TEST_P(DownloadRunTest, StopRequestEndsBetweenMessages) {
    addMailbox(QStringLiteral("INBOX"), 5);
    addMailbox(QStringLiteral("Sent"), 5);
    ui.onPump = [this] {
        if (ui.status == QStringLiteral("Downloading 2 of 5 from INBOX..."))
            controls.stop_requested = true;
    };
    const download::DownloadResult result = run();
    // The messages under way are finished: pipelined, every one already asked for (so none
    // is marked read on the server without its file).
    const std::vector<int> taken = oneAtATime() ? std::vector<int>{1, 2} : std::vector<int>{1, 2, 3, 4, 5};
    EXPECT_EQ(source.fetched, taken);
    QStringList files;
    for (int n : taken)
        files << QString::number(n) + QStringLiteral(".eml");
    files.sort();
    EXPECT_EQ(entries(folder("INBOX")), files);
    EXPECT_TRUE(result.stopped);
    EXPECT_EQ(result.filesWritten, qint64(taken.size()));
    EXPECT_EQ(source.selects, std::vector<QString>{QStringLiteral("INBOX")});
    // Those never asked for are not downloaded because of the stop, and Sent, never reached,
    // keeps its row with what the list showed for it.
    EXPECT_EQ(result.report.ended, download::RunEnding::Stopped);
    EXPECT_EQ(failureRuns(result.report.mailboxes.at(0)),
              (oneAtATime() ? std::vector<FailureRun>{{3, 5, "run stopped"}} : std::vector<FailureRun>{}));
    ASSERT_EQ(result.report.mailboxes.size(), 2u);
    EXPECT_TRUE(result.report.mailboxes[1].notReached);
    EXPECT_EQ(failureRuns(result.report.mailboxes[1]), (std::vector<FailureRun>{{1, 5, "run stopped"}}));
    EXPECT_TRUE(ui.boxes.empty());
    EXPECT_EQ(ui.events.back(), QStringLiteral("busy off"));
}

// A stop with files still to be written, one of which cannot be: each message is counted
// once, the ones never asked for too.
TEST_P(DownloadRunTest, AStopWithAFileThatCannotBeWrittenCountsEachMessageOnce) {
    addMailbox(QStringLiteral("INBOX"), 8);
    source.bodies[2] = QByteArray(64 * 1024, 'b');   // past the file size limit below
    // The stop comes during message 1. One at a time, message 2 is never asked for; pipelined, it
    // arrives and its write fails. Both ways must end with 1 written and 2 to 8 lost.
    ui.onPump = [this] {
        if (ui.status == QStringLiteral("Downloading 1 of 8 from INBOX..."))
            controls.stop_requested = true;
    };
    download::DownloadResult result;
    {
        const FileSizeLimit limit;
        ASSERT_TRUE(limit.set());
        runFailing(result);
    }
    ASSERT_EQ(result.report.mailboxes.size(), 1u);
    const download::MailboxReport& inbox = result.report.mailboxes[0];
    EXPECT_EQ(inbox.written, 1);
    // A multiset and not a set: a number named by two overlapping runs would appear twice and
    // break the comparison, where a set would hide it.
    std::multiset<qint64> listed;   // each number as often as a failure run names it
    for (const download::MessageFailure& f : inbox.failures) {
        EXPECT_EQ(f.reason, QStringLiteral("run stopped"));
        for (qint64 n = f.first; n <= f.last; ++n)
            listed.insert(n);
    }
    EXPECT_EQ(listed, (std::multiset<qint64>{2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(inbox.written + inbox.skipped + inbox.notDownloaded, inbox.onServer);
    EXPECT_EQ(result.notDownloaded, result.report.notDownloaded());
}

TEST_P(DownloadRunTest, NoTickedMailbox) {
    addMailbox(QStringLiteral("INBOX"), 5);
    controls.rows.back().ticked = false;
    // Put in directly, so it leaves no event. A run with nothing to do must not replace the text
    // that was there.
    ui.status = QStringLiteral("Connected");
    run();
    EXPECT_TRUE(source.selects.empty());
    EXPECT_EQ(ui.events, (std::vector<QString>{QStringLiteral("busy on"), QStringLiteral("busy off"),
                                               QStringLiteral("box: Warning: No mailbox selected!")}));
    EXPECT_EQ(ui.boxes[0].icon, BoxIcon::Warning);
    EXPECT_EQ(ui.status, QStringLiteral("Connected"));
}

// The box is the sole event: the destination is tried before the wait state begins and before
// anything is asked of the server. A path below a regular file can't be created even by root, so
// the test doesn't depend on permissions.
TEST_P(DownloadRunTest, DestinationThatCannotBeMade) {
    addMailbox(QStringLiteral("INBOX"), 5);
    ASSERT_TRUE(QDir().mkpath(m_dir.path()));
    {
        QFile inTheWay(m_dir.filePath(QStringLiteral("file")));
        ASSERT_TRUE(inTheWay.open(QIODevice::WriteOnly));
    }
    controls.destination = m_dir.filePath(QStringLiteral("file/sub"));
    run();
    EXPECT_EQ(ui.events, (std::vector<QString>{QStringLiteral("box: WARNING: Directory not found: ") +
                                               m_dir.filePath(QStringLiteral("file/sub"))}));
    EXPECT_EQ(ui.boxes[0].icon, BoxIcon::Warning);
    EXPECT_TRUE(source.selects.empty());
}

// An empty destination throws, whereas one that can't be created only shows a warning and returns.
// Either way the run gives up before touching the mailboxes.
TEST_P(DownloadRunTest, EmptyDestinationIsAnError) {
    addMailbox(QStringLiteral("INBOX"), 5);
    controls.destination.clear();
    try {
        run();
        FAIL() << "an empty destination must escape";
    } catch (const platform::Error& e) {
        EXPECT_EQ(e.userText, QStringLiteral("Unable to create directory"));
    }
    EXPECT_TRUE(ui.events.empty());   // before busy on
}

// Accounts (and mailboxes) that share a folder take names in turn. A name an index line
// gives a message stays that message's even once its file is gone: another message written
// there, as long as the one the line recorded, would pass for it, and it would never be
// fetched again.
TEST_P(DownloadRunTest, ANameTheIndexGivesAMessageIsNotAnotherMessagesOnceItsFileIsGone) {
    source.validity = 7;
    addMailbox(QStringLiteral("INBOX"), 3);
    // Works on a copy of the inputs with skipping turned on and the user's own account. Both users
    // see the same fake server with the same UIDs, so the account alone keeps their index lines
    // apart.
    const auto runAs = [&](const QString& user) {
        download::DownloadInputs in = controls.inputs();
        in.skipDownloaded = [] { return true; };
        in.account = [user] { return download::IndexAccount{QStringLiteral("imap.example.org"), 993, user}; };
        return download::RunDownload(in, source, ui);
    };
    ASSERT_EQ(runAs(QStringLiteral("ann")).filesWritten, 3);
    const QString inbox = folder("INBOX");
    const QByteArray anns = contents(inbox + QStringLiteral("/1.eml"));
    ASSERT_TRUE(QFile::remove(inbox + QStringLiteral("/1.eml")));
    // bob's first message: as long as ann's, other bytes.
    QByteArray bobs = anns;
    // Overwrites the last x, just before the closing CR LF, dot, CR LF. The length stays the same,
    // so a check by size alone would take bob's message for ann's.
    bobs[bobs.size() - 6] = 'y';
    source.bodies[1] = bobs;
    EXPECT_EQ(runAs(QStringLiteral("bob")).filesWritten, 1);   // his others are ann's very bytes

    // Puts the generated message back, so ann's next run is offered the bytes she had at first.
    source.bodies.clear();
    const download::DownloadResult again = runAs(QStringLiteral("ann"));
    EXPECT_EQ(again.filesWritten, 1);   // her first message, whose file went
    EXPECT_EQ(again.skipped, 2);
    EXPECT_EQ(entries(inbox), (QStringList{QStringLiteral(".quarvel-index"), QStringLiteral("1 (2).eml"),
                                           QStringLiteral("1.eml"), QStringLiteral("2.eml"), QStringLiteral("3.eml")}));
    // Her message returns to its old name because bob's was kept off it and went to "1 (2).eml".
    // Had he been given 1.eml, her index line would have matched his file by name and length.
    EXPECT_EQ(contents(inbox + QStringLiteral("/1.eml")), anns);
    EXPECT_EQ(contents(inbox + QStringLiteral("/1 (2).eml")), bobs);
}

// Bool() yields false, the pipelined mode, and true, one message at a time. modeName supplies the
// suffix that tells the two apart in the test names.
INSTANTIATE_TEST_SUITE_P(Modes, DownloadRunTest, ::testing::Bool(), downloadtest::modeName);

// Checks the arithmetic on its own, without a server or files, using several cases of
// WalksTheRangeTable. Lengths count both ends and stop at the mailbox's last number: 10 to 20 of
// 12 gives 3, while 20 down to 10 gives 0 and never a negative number.
TEST(DownloadTexts, WalkLengths) {
    const struct {
        const char* name;
        bool rangeOn;
        qint64 start, stop, count, length;
    } kCases[] = {
        {"off", false, 3, 4, 5, 5},
        {"up", true, 3, 5, 12, 3},
        {"down", true, 5, 3, 12, 3},
        {"Stop beyond N", true, 10, 20, 12, 3},
        {"down beyond N", true, 20, 10, 12, 0},
        {"single", true, 4, 4, 12, 1},
        {"empty", false, 1, 1, 0, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(download::walkLength(c.rangeOn, c.start, c.stop, c.count), c.length);
    }
}
