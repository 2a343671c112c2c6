// Runs against a private Dovecot through a proxy that cuts connections, turns them away and
// lets a message vanish while the connection is down: every message arrives once, whole.
#include "cli/Cli.h"

#include "CliRunner.h"

#include "DovecotFixture.h"
#include "FaultProxy.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <vector>

using testsupport::DovecotFixture;
using testsupport::FaultProxy;
using namespace std::chrono_literals;

namespace {

using clitest::Outcome;

constexpr int kMessages = 300;
constexpr std::size_t kCutEvery = 2 * 1024 * 1024;

QByteArray message(const QByteArray& mailbox, int i) {
    // About 20 KB each: 300 of them take several cuts.
    return "From: Ann <ann@example.org>\r\nSubject: " + mailbox + " note " + QByteArray::number(i) +
           "\r\nDate: Mon, 2 Jun 2025 10:00:00 +0000\r\n\r\nBody " + QByteArray::number(i) + "\r\n" +
           QByteArray(20000 + i, char('a' + i % 26)) + "\r\n";
}

QByteArray sha(const QByteArray& bytes) {
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

// SHA-256 -> how many .eml files of the folder hold it.
std::map<QByteArray, int> contentsOf(const QString& folder) {
    std::map<QByteArray, int> contents;
    for (const QFileInfo& info : QDir(folder).entryInfoList({QStringLiteral("*.eml")}, QDir::Files)) {
        QFile file(info.filePath());
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        ++contents[sha(file.readAll())];
    }
    return contents;
}

class CliReconnectTest : public ::testing::TestWithParam<bool> {
protected:
    static void SetUpTestSuite() {
        QString why;
        s_dovecot = DovecotFixture::start(&why).release();
        s_why = why;
    }
    static void TearDownTestSuite() {
        delete s_dovecot;
        s_dovecot = nullptr;
    }

    void SetUp() override {
        QUARVEL_REQUIRE_DOVECOT(s_dovecot, s_why);
        ASSERT_TRUE(m_home.isValid());
        QDir(m_home.path()).mkpath(QStringLiteral("program"));
        QDir(m_home.path()).mkpath(QStringLiteral("config"));
        QFile pw(m_home.path() + QStringLiteral("/pw"));
        ASSERT_TRUE(pw.open(QIODevice::WriteOnly));
        pw.write(s_dovecot->password().toUtf8() + "\n");
        m_proxy = std::make_unique<FaultProxy>(s_dovecot->tlsPort());
    }

    // A marker can only be seen in the clear: the proxy goes in front of the plain port.
    void inTheClear() {
        m_proxy = std::make_unique<FaultProxy>(s_dovecot->port());
        m_plain = true;
    }

    // A mailbox of its own for each test, its messages by number.
    QByteArray mailbox(const char* prefix) {
        const QByteArray name = prefix + QByteArray(GetParam() ? "One" : "Piped") + QByteArray::number(++s_mailboxes);
        s_dovecot->createMailbox(name);
        for (int i = 1; i <= kMessages; ++i)
            s_dovecot->addMessage(name, message(name, i));
        return name;
    }

    Outcome run(const QStringList& command) {
        QStringList args = command;
        args << QStringList{QStringLiteral("--no-settings"),
                            QStringLiteral("--server"),
                            s_dovecot->host(),
                            QStringLiteral("--port"),
                            QString::number(m_proxy->port()),
                            QStringLiteral("--tls"),
                            m_plain ? QStringLiteral("none") : QStringLiteral("implicit"),
                            QStringLiteral("--user"),
                            s_dovecot->user(),
                            QStringLiteral("--password-file"),
                            m_home.path() + QStringLiteral("/pw"),
                            QStringLiteral("--ca-file"),
                            s_dovecot->caFile(),
                            QStringLiteral("--dest"),
                            dest()};
        if (GetParam())
            args << QStringLiteral("--one-at-a-time");
        cli::Surroundings where = clitest::surroundingsIn(m_home.path());
        // The back-off is recorded, not waited out; whatever the test does while the
        // connection is down happens here.
        where.stop = &m_stop;
        where.reconnectWait = [this](std::chrono::milliseconds wait) {
            waits.push_back(wait);
            if (stopWhileDown) {
                m_stop = true;   // as SIGINT does; the wait ends at once
                return false;
            }
            if (whileDown)
                std::exchange(whileDown, nullptr)();
            return true;
        };
        return clitest::runCli(args, where);
    }

    QString dest() const { return m_home.path() + QStringLiteral("/out"); }
    QString folder(const QByteArray& name) const { return dest() + QLatin1Char('/') + QString::fromLatin1(name); }

    // Each message's bytes once, but those of `missing`.
    static std::map<QByteArray, int> expected(const QByteArray& name, std::vector<int> missing = {}) {
        std::map<QByteArray, int> contents;
        for (int i = 1; i <= kMessages; ++i)
            if (std::find(missing.begin(), missing.end(), i) == missing.end())
                contents[sha(message(name, i))] = 1;
        return contents;
    }

    // Removes message i from the server's store behind its back, as another client's
    // EXPUNGE would.
    void expungeBehindTheBack(const QByteArray& name, int i) {
        const QByteArray subject = "Subject: " + name + " note " + QByteArray::number(i) + "\r\n";
        const QString store = s_dovecot->mailDirectory(name);
        for (const char* sub : {"cur", "new"}) {
            for (const QFileInfo& info : QDir(store + u'/' + QLatin1String(sub)).entryInfoList(QDir::Files)) {
                QFile file(info.filePath());
                if (file.open(QIODevice::ReadOnly) && file.readAll().contains(subject)) {
                    file.close();
                    ASSERT_TRUE(QFile::remove(info.filePath()));
                    return;
                }
            }
        }
        ADD_FAILURE() << "no stored message " << i;
    }

    static DovecotFixture* s_dovecot;
    static QString s_why;
    static int s_mailboxes;
    QTemporaryDir m_home;
    std::unique_ptr<FaultProxy> m_proxy;
    bool m_plain = false;
    std::vector<std::chrono::milliseconds> waits;
    std::function<void()> whileDown;
    bool stopWhileDown = false;
    std::atomic<bool> m_stop{false};
};

DovecotFixture* CliReconnectTest::s_dovecot = nullptr;
QString CliReconnectTest::s_why;
int CliReconnectTest::s_mailboxes = 0;

}   // namespace

// Cut every 2 MB, the first reconnect turned away: the run goes on by UID and ends as if
// nothing had happened, but for its count of reconnects and the waits it took.
TEST_P(CliReconnectTest, CutsEveryFewMegabytesLoseAndRepeatNothing) {
    const QByteArray name = mailbox("Cut");
    m_proxy->cutEvery(kCutEvery);
    whileDown = [this] { m_proxy->refuseNext(1); };
    const QString reportPath = m_home.filePath(QStringLiteral("report.json"));
    const Outcome o =
        run({QStringLiteral("download"), QString::fromLatin1(name), QStringLiteral("--report"), reportPath});
    ASSERT_EQ(o.status, 0) << o.err.toStdString();
    EXPECT_EQ(contentsOf(folder(name)), expected(name));
    EXPECT_EQ(m_proxy->refused(), 1);
    const int cuts = m_proxy->cuts();
    EXPECT_GE(cuts, 2);
    // The refused attempt waited 1 s and the next 2 s; after each later cut a message had
    // come in, so the count began again.
    ASSERT_EQ(waits.size(), std::size_t(cuts + 1));
    EXPECT_EQ(waits[0], 1s);
    EXPECT_EQ(waits[1], 2s);
    for (std::size_t i = 2; i < waits.size(); ++i)
        EXPECT_EQ(waits[i], 1s) << i;
    EXPECT_TRUE(o.err.contains(QStringLiteral("Connection lost; reconnecting in 2 s (attempt 2 of 5)...\n")))
        << o.err.toStdString();
    EXPECT_TRUE(o.out.contains(QString::fromLatin1(name) + QStringLiteral(": 300 on the server, 300 written, 0 already "
                                                                          "there, 0 not downloaded\n")))
        << o.out.toStdString();
    EXPECT_TRUE(o.out.contains(QStringLiteral("Reconnected: %1\n").arg(cuts))) << o.out.toStdString();
    QFile report(reportPath);
    ASSERT_TRUE(report.open(QIODevice::ReadOnly));
    const QJsonObject json = QJsonDocument::fromJson(report.readAll()).object();
    EXPECT_EQ(json.value(QStringLiteral("reconnects")).toInt(), cuts);
    EXPECT_EQ(json.value(QStringLiteral("ended")).toString(), QStringLiteral("complete"));
}

// Skipping on, the next mailbox's commands go out while this one's last answers are on
// their way: cuts then take both with them, and each mailbox still ends with every message once.
TEST_P(CliReconnectTest, CutsWhileTheNextMailboxIsAskedForLoseAndRepeatNothing) {
    const QByteArray first = mailbox("Ahead"), second = mailbox("Behind");
    m_proxy->cutEvery(kCutEvery);
    const Outcome o = run({QStringLiteral("download"), QStringLiteral("--quiet"), QStringLiteral("--new-only"),
                           QString::fromLatin1(first), QString::fromLatin1(second)});
    ASSERT_EQ(o.status, 0) << o.err.toStdString() << o.out.toStdString();
    EXPECT_GE(m_proxy->cuts(), 4);
    EXPECT_EQ(contentsOf(folder(first)), expected(first));
    EXPECT_EQ(contentsOf(folder(second)), expected(second));
    for (const QByteArray& name : {first, second})
        EXPECT_TRUE(o.out.contains(QString::fromLatin1(name) + QStringLiteral(": 300 on the server, 300 written, 0 "
                                                                              "already there, 0 not downloaded\n")))
            << o.out.toStdString();
}

// A message larger than the distance between cuts: every connection is cut inside it, and
// each one asks only for the rest, so it completes over several connections, byte for byte.
TEST_P(CliReconnectTest, MessageLargerThanTheDistanceBetweenCutsComesInParts) {
    const QByteArray name = "Large" + QByteArray(GetParam() ? "One" : "Piped") + QByteArray::number(++s_mailboxes);
    s_dovecot->createMailbox(name);
    QByteArray large = "From: Ann <ann@example.org>\r\nSubject: large\r\nDate: Mon, 2 Jun 2025 10:00:00 +0000\r\n\r\n";
    for (int line = 0; large.size() < 3 * 1024 * 1024 + 5000; ++line)
        large += "Line " + QByteArray::number(line) + ' ' + QByteArray(60 + line % 13, char('a' + line % 26)) + "\r\n";
    const std::vector<QByteArray> messages{message(name, 1), large, message(name, 3)};
    for (const QByteArray& m : messages)
        s_dovecot->addMessage(name, m);
    m_proxy->cutEvery(1024 * 1024);
    const Outcome o = run({QStringLiteral("download"), QString::fromLatin1(name)});
    ASSERT_EQ(o.status, 0) << o.err.toStdString() << o.out.toStdString();
    EXPECT_GE(m_proxy->cuts(), 3);
    std::map<QByteArray, int> want;
    for (const QByteArray& m : messages)
        want[sha(m)] = 1;
    EXPECT_EQ(contentsOf(folder(name)), want);
    // Its index line carries the size and digest of the whole message.
    QFile index(folder(name) + QStringLiteral("/.quarvel-index"));
    ASSERT_TRUE(index.open(QIODevice::ReadOnly));
    const QByteArray vouched = ' ' + QByteArray::number(large.size()) + ' ' + sha(large).toHex() + ' ';
    EXPECT_TRUE(index.readAll().contains(vouched)) << vouched.toStdString();
    m_proxy->cutEvery(0);
    const Outcome checked = run({QStringLiteral("verify"), QString::fromLatin1(name)});
    EXPECT_EQ(checked.status, 0) << checked.err.toStdString() << checked.out.toStdString();
}

// A message expunged while the connection is down is no longer on the server: the rest
// still arrive once each, and the count on the server adds up.
TEST_P(CliReconnectTest, MessageExpungedWhileDownIsNeitherWrittenNorMissed) {
    const QByteArray name = mailbox("Gone");
    inTheClear();
    m_proxy->cutAtMarker("Body 150\r\n");
    whileDown = [&] { expungeBehindTheBack(name, 280); };
    const Outcome o = run({QStringLiteral("download"), QStringLiteral("--quiet"), QString::fromLatin1(name)});
    ASSERT_EQ(o.status, 0) << o.err.toStdString();
    EXPECT_EQ(m_proxy->cuts(), 1);
    EXPECT_EQ(contentsOf(folder(name)), expected(name, {280}));
    EXPECT_TRUE(o.out.contains(QString::fromLatin1(name) + QStringLiteral(": 299 on the server, 299 written, 0 already "
                                                                          "there, 0 not downloaded\n")))
        << o.out.toStdString();
}

// With reconnecting off the cut ends the walk as it always did: the rest not downloaded.
TEST_P(CliReconnectTest, NoRetriesGivesUpAtTheFirstCut) {
    const QByteArray name = mailbox("Off");
    inTheClear();
    m_proxy->cutAtMarker("Body 100\r\n");
    const Outcome o = run({QStringLiteral("download"), QStringLiteral("--quiet"), QStringLiteral("--no-retries"),
                           QString::fromLatin1(name)});
    EXPECT_EQ(o.status, 1) << o.err.toStdString();
    EXPECT_TRUE(waits.empty());
    EXPECT_EQ(m_proxy->accepted(), 1);
    EXPECT_LT(contentsOf(folder(name)).size(), std::size_t(kMessages));
}

// Every attempt turned away: after five, growing waits the walk gives up, and what it
// had not written is not downloaded, so the figures still add up to what is on the server.
TEST_P(CliReconnectTest, AttemptsRunningOutLeaveTheRestNotDownloaded) {
    const QByteArray name = mailbox("Down");
    inTheClear();
    m_proxy->cutAtMarker("Body 100\r\n");
    whileDown = [this] { m_proxy->refuseNext(1000); };
    const QString reportPath = m_home.filePath(QStringLiteral("report.json"));
    const Outcome o = run({QStringLiteral("download"), QStringLiteral("--quiet"), QString::fromLatin1(name),
                           QStringLiteral("--report"), reportPath});
    EXPECT_EQ(o.status, 1) << o.err.toStdString();
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{1s, 2s, 4s, 8s, 16s}));
    EXPECT_EQ(m_proxy->refused(), 5);
    QFile report(reportPath);
    ASSERT_TRUE(report.open(QIODevice::ReadOnly));
    const QJsonObject json = QJsonDocument::fromJson(report.readAll()).object();
    const QJsonObject row = json.value(QStringLiteral("mailboxes")).toArray().at(0).toObject();
    const int written = row.value(QStringLiteral("written")).toInt();
    EXPECT_EQ(written, int(contentsOf(folder(name)).size()));
    EXPECT_LT(written, 100);
    EXPECT_EQ(row.value(QStringLiteral("on_server")).toInt(), kMessages);
    EXPECT_EQ(written + row.value(QStringLiteral("not_downloaded")).toInt(), kMessages);
    EXPECT_EQ(json.value(QStringLiteral("ended")).toString(), QStringLiteral("connection lost"));
    EXPECT_FALSE(json.contains(QStringLiteral("reconnects")));
}

// A signal during the wait ends it there: no attempt is made, and the run is a stopped one
// whose figures still add up.
TEST_P(CliReconnectTest, AStopDuringTheWaitEndsTheRunWithoutAnAttempt) {
    const QByteArray name = mailbox("Stop");
    inTheClear();
    m_proxy->cutAtMarker("Body 50\r\n");
    stopWhileDown = true;
    const QString reportPath = m_home.filePath(QStringLiteral("report.json"));
    const Outcome o = run({QStringLiteral("download"), QStringLiteral("--quiet"), QString::fromLatin1(name),
                           QStringLiteral("--report"), reportPath});
    EXPECT_EQ(o.status, 1) << o.err.toStdString();
    EXPECT_EQ(waits.size(), 1u);
    EXPECT_EQ(m_proxy->accepted(), 1);
    QFile report(reportPath);
    ASSERT_TRUE(report.open(QIODevice::ReadOnly));
    const QJsonObject json = QJsonDocument::fromJson(report.readAll()).object();
    const QJsonObject row = json.value(QStringLiteral("mailboxes")).toArray().at(0).toObject();
    EXPECT_EQ(row.value(QStringLiteral("written")).toInt() + row.value(QStringLiteral("not_downloaded")).toInt(),
              kMessages);
    EXPECT_EQ(json.value(QStringLiteral("ended")).toString(), QStringLiteral("stopped"));
}

// verify through the same cuts: every mailbox checked once the connection is back.
TEST_P(CliReconnectTest, VerifyGoesOnAfterACut) {
    const QByteArray name = mailbox("Check");
    inTheClear();   // the index is the account's at this server and port
    ASSERT_EQ(run({QStringLiteral("download"), QStringLiteral("--quiet"), QStringLiteral("--new-only"),
                   QString::fromLatin1(name)})
                  .status,
              0);
    waits.clear();
    // Cut in the middle of the UID SEARCH answer, and turn the first attempt away.
    m_proxy->cutAtMarker(" 200 ");
    whileDown = [this] { m_proxy->refuseNext(1); };
    const Outcome o = run({QStringLiteral("verify"), QString::fromLatin1(name)});
    ASSERT_EQ(o.status, 0) << o.err.toStdString() << o.out.toStdString();
    EXPECT_EQ(m_proxy->cuts(), 1);
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{1s, 2s}));
    EXPECT_TRUE(o.out.contains(QString::fromLatin1(name) + QStringLiteral(": all 300 messages have their file\n")))
        << o.out.toStdString();
}

INSTANTIATE_TEST_SUITE_P(FetchModes, CliReconnectTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "OneAtATime" : "Pipelined";
                         });
