// Messages that the server shows in several mailboxes under one id (Gmail's labels,
// OBJECTID's EMAILID) against the scripted server: which bodies are fetched, what every
// folder holds, and how the files share their bytes on disk.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "DownloadTestSupport.h"
#include "ScriptedImapServer.h"
#include "download/DownloadRun.h"
#include "download/ImapMessageSource.h"
#include "download/RunReport.h"
#include "download/Verify.h"
#include "imap/ImapClient.h"

namespace {

using downloadtest::filesIn;
using testsupport::ScriptedImapServer;
using Script = std::vector<std::string>;

// Message X (a capital letter): its bytes, its UID in every mailbox and its ids. A small
// letter is the same message (same id, same bytes) shown a second time in one mailbox,
// under a UID of its own.
char same(char id) {
    return id >= 'a' ? char(id - 'a' + 'A') : id;
}
QByteArray body(char shown) {
    const char id = same(shown);
    return QByteArray("From: Ann <ann@example.org>\r\nSubject: Note ") + id + "\r\nMessage-Id: <" + id +
           "@example.test>\r\n\r\nBody of " + id + "\r\n" + QByteArray((id - 'A' + 1) * 97, 'x') + "\r\n";
}
quint32 uidOf(char id) {
    return id >= 'a' ? quint32(id - 'a' + 27) : quint32(id - 'A' + 1);
}

enum class Ids { Gmail, ObjectId };

struct Mailbox {
    std::string name;
    std::string ids;            // its messages, in number order
    std::string fetched;        // those whose bodies the run must ask for
    bool idsWithheld = false;   // the server answers the ids' FETCH without X-GM-MSGID/EMAILID
};

struct RunSpec {
    std::vector<Mailbox> mailboxes;
    std::string user = "ann";   // the account the run downloads for
    // Runs before this run: what it does to the files left by the runs before.
    std::function<void(const QString& destination)> before = {};
};

// The server's side of the runs on one connection, built from what each run must fetch: any
// other line the client sends is a mismatch.
class Conversation {
public:
    Conversation(Ids ids, bool idsAsked, bool withUid) : m_ids(ids), m_idsAsked(idsAsked), m_withUid(withUid) {
        add({"S: * OK IMAP ready", "C: C1 LOGIN ann \"secret\"",
             ids == Ids::Gmail ? "S: * CAPABILITY IMAP4rev1 X-GM-EXT-1" : "S: * CAPABILITY IMAP4rev1 OBJECTID",
             "S: C1 OK Logged in"});
    }

    // Skipping on, a run begins with one round of STATUS.
    void round(const std::vector<Mailbox>& mailboxes) {
        for (const Mailbox& m : mailboxes) {
            quint32 uidNext = 1;
            for (char id : m.ids)
                uidNext = std::max(uidNext, uidOf(id) + 1);
            const std::string t = tag();
            add({"C: " + t + " STATUS \"" + m.name + "\" (MESSAGES UIDNEXT UIDVALIDITY)",
                 "S: * STATUS \"" + m.name + "\" (MESSAGES " + std::to_string(m.ids.size()) + " UIDNEXT " +
                     std::to_string(uidNext) + " UIDVALIDITY 7)",
                 "S: " + t + " OK done"});
        }
    }

    // searched: the folder's index already vouches for messages, so the UIDs are asked
    // (with the ids where those are asked: no command of their own then).
    void mailbox(const Mailbox& m, bool searched) {
        const std::string count = std::to_string(m.ids.size());
        std::string t = tag();
        add({"C: " + t + " SELECT \"" + m.name + "\"", "S: * " + count + " EXISTS",
             "S: * OK [UIDVALIDITY 7] UIDs valid", "S: " + t + " OK [READ-WRITE] done"});
        if (searched && !m_idsAsked) {
            t = tag();
            std::string uids;
            for (char id : m.ids)
                uids += ' ' + std::to_string(uidOf(id));
            add({"C: " + t + " UID SEARCH ALL", "S: * SEARCH" + uids, "S: " + t + " OK done"});
        }
        if (m_idsAsked && !m.ids.empty()) {
            t = tag();
            add({"C: " + t +
                 (m_ids == Ids::Gmail ? " FETCH 1:* (UID X-GM-MSGID RFC822.SIZE)"
                                      : " FETCH 1:* (UID EMAILID RFC822.SIZE)")});
            for (std::size_t i = 0; i < m.ids.size(); ++i) {
                const char id = m.ids[i];
                const std::string item = m_ids == Ids::Gmail
                                             ? "X-GM-MSGID " + std::to_string(1278455344230334800 + same(id))
                                             : "EMAILID (M" + std::string(1, same(id)) + "c0ffee)";
                add({"S: * " + std::to_string(i + 1) + " FETCH (UID " + std::to_string(uidOf(id)) +
                     (m.idsWithheld ? "" : ' ' + item) + ')'});
            }
            add({"S: " + t + " OK done"});
        }
        for (char id : m.fetched) {
            const std::string n = std::to_string(m.ids.find(id) + 1);
            const QByteArray bytes = body(id);
            t = tag();
            add({"C: " + t + " FETCH " + n + (m_withUid ? " (UID RFC822)" : " (RFC822)"),
                 "S: * " + n + " FETCH (" + (m_withUid ? "UID " + std::to_string(uidOf(id)) + ' ' : std::string()) +
                     "RFC822 {" + std::to_string(bytes.size()) + "}",
                 "B:" + bytes.toStdString(), "S: )", "S: " + t + " OK done"});
        }
    }
    const Script& lines() {
        const std::string t = tag();
        add({"C: " + t + " LOGOUT", "S: * BYE Logging out", "S: " + t + " OK Logout completed"});
        return m_lines;
    }

private:
    std::string tag() { return "C" + std::to_string(++m_tag); }
    void add(const Script& more) { m_lines.insert(m_lines.end(), more.begin(), more.end()); }

    const Ids m_ids;
    const bool m_idsAsked;
    const bool m_withUid;
    Script m_lines;
    int m_tag = 1;
};

// A file system without hard links: no second name, no unnamed files.
download::FileSystemCalls withoutHardLinks() {
    download::FileSystemCalls calls;
    calls.link = [](const char*, const char*) {
        errno = EPERM;
        return -1;
    };
    calls.openUnnamed = [](const char*) {
        errno = EOPNOTSUPP;
        return -1;
    };
    return calls;
}

struct Case {
    const char* name;
    Ids ids;
    std::vector<RunSpec> runs;
    // Each folder after the last run: file n.eml holds the n-th message listed.
    std::map<std::string, std::string> folders;
    bool linkDuplicates = true;
    bool hardLinks = true;
    bool sharesFiles = true;   // else no two files are one
};

class DownloadLinksTest : public ::testing::TestWithParam<bool> {};

}   // namespace

TEST_P(DownloadLinksTest, EachMessageIsFetchedOnceAndEveryFolderHoldsItsFiles) {
    const auto changeFileOfA = [](const QString& destination) {
        // Same size, other bytes: the index line no longer holds for it.
        QFile file(destination + QStringLiteral("/INBOX/1.eml"));
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.seek(file.size() - 3));
        file.write("yy\n");
    };
    const Case kCases[] = {
        {"labels overlapping, All Mail last",
         Ids::Gmail,
         {{{{"INBOX", "ABC", "ABC"}, {"Work", "BD", "D"}, {"AllMail", "ABCDE", "E"}}}},
         {{"INBOX", "ABC"}, {"Work", "BD"}, {"AllMail", "ABCDE"}}},
        {"All Mail first",
         Ids::Gmail,
         {{{{"AllMail", "ABCDE", "ABCDE"}, {"INBOX", "ABC", ""}, {"Work", "BD", ""}}}},
         {{"INBOX", "ABC"}, {"Work", "BD"}, {"AllMail", "ABCDE"}}},
        {"a message shown twice in one mailbox",
         Ids::Gmail,
         {{{{"INBOX", "ABab", "AB"}, {"Work", "b", ""}}}},
         {{"INBOX", "ABab"}, {"Work", "b"}}},
        {"ids from OBJECTID",
         Ids::ObjectId,
         {{{{"INBOX", "AB", "AB"}, {"Shared", "BC", "C"}}}},
         {{"INBOX", "AB"}, {"Shared", "BC"}}},
        {"a file system without hard links gets local copies",
         Ids::Gmail,
         {{{{"INBOX", "ABC", "ABC"}, {"Work", "BD", "D"}, {"AllMail", "ABCDE", "E"}}}},
         {{"INBOX", "ABC"}, {"Work", "BD"}, {"AllMail", "ABCDE"}},
         true,
         false},
        {"a message moved to a new label is linked to the earlier run's file",
         Ids::Gmail,
         {{{{"INBOX", "AD", "AD"}, {"Work", "C", "C"}}}, {{{"INBOX", "A", ""}, {"Work", "CD", ""}}}},
         {{"INBOX", "AD"}, {"Work", "CD"}}},
        {"a message removed from one label between runs stays in the others",
         Ids::Gmail,
         {{{{"INBOX", "AB", "AB"}, {"Work", "B", ""}}}, {{{"INBOX", "AB", ""}, {"Work", "", ""}, {"Done", "B", ""}}}},
         {{"INBOX", "AB"}, {"Work", "B"}, {"Done", "B"}}},
        {"a file changed since its index line is fetched again",
         Ids::Gmail,
         {{{{"INBOX", "A", "A"}}}, {{{"Work", "A", "A"}}, "ann", changeFileOfA}},
         {{"Work", "A"}}},
        {"another account's file is never linked to",
         Ids::Gmail,
         {{{{"INBOX", "A", "A"}}, "bob"}, {{{"Work", "A", "A"}}, "ann"}},
         {{"INBOX", "A"}, {"Work", "A"}},
         true,
         true,
         false},
        {"a mailbox whose messages come without ids fetches them all",
         Ids::Gmail,
         {{{{"INBOX", "AB", "AB"}, {"Work", "AB", "AB", true}}}},
         {{"INBOX", "AB"}, {"Work", "AB"}},
         true,
         true,
         false},
        {"setting off: every folder fetches its own",
         Ids::Gmail,
         {{{{"INBOX", "AB", "AB"}, {"Work", "B", "B"}}}},
         {{"INBOX", "AB"}, {"Work", "B"}},
         false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir out;
        ASSERT_TRUE(out.isValid());
        ScriptedImapServer server;
        imap::ImapClient client{[] {}};
        client.setTimeouts(3000, 3000);
        download::ImapMessageSource source{client};
        downloadtest::RecordingUi ui;

        // The setting off sends today's lines exactly: no ids, no UIDs, no skipping.
        const bool skip = c.linkDuplicates;
        Conversation talk(c.ids, c.linkDuplicates, skip || c.linkDuplicates);
        std::map<std::string, std::string> onDisk;   // each folder's messages before a run
        std::map<std::string, std::string> walked;   // each mailbox as its last complete walk saw it
        for (const RunSpec& run : c.runs) {
            // Skipping on, or several mailboxes walked pipelined: a round of STATUS first.
            const bool round = skip || (!GetParam() && run.mailboxes.size() > 1);
            if (round)
                talk.round(run.mailboxes);
            for (const Mailbox& m : run.mailboxes) {
                // After the round, an empty mailbox is not opened; skipping, nor is one as its
                // last walk left it.
                const auto last = walked.find(m.name);
                if ((round && m.ids.empty()) || (skip && last != walked.end() && last->second == m.ids))
                    continue;
                talk.mailbox(m, skip && !onDisk[m.name].empty() && !m.ids.empty());
                walked[m.name] = m.ids;
            }
            for (const Mailbox& m : run.mailboxes)
                onDisk[m.name] += m.ids;
        }
        onDisk.clear();
        server.play(talk.lines());
        imap::ConnectionSettings account;
        account.host = QStringLiteral("127.0.0.1");
        account.port = server.port();
        account.user = QStringLiteral("ann");
        account.password = QStringLiteral("secret");
        account.tls = imap::TlsMode::NoTls;
        client.connectAndLogin(account);

        for (const RunSpec& run : c.runs) {
            if (run.before)
                run.before(out.path());
            downloadtest::Controls controls;
            controls.destination = out.path();
            controls.oneAtATime = GetParam();
            for (const Mailbox& m : run.mailboxes)
                controls.rows.push_back({QString::fromStdString(m.name), true, qint64(m.ids.size())});
            download::DownloadInputs inputs = controls.inputs();
            inputs.skipDownloaded = [skip] { return skip; };
            const bool link = c.linkDuplicates;
            inputs.linkDuplicates = [link] { return link; };
            const QString user = QString::fromStdString(run.user);
            inputs.account = [user] { return download::IndexAccount{QStringLiteral("imap.example.com"), 993, user}; };
            download::DownloadResult result;
            download::RunDownload(inputs, source, ui, result,
                                  c.hardLinks ? download::FileSystemCalls{} : withoutHardLinks());

            // The report: files placed from disk are counted within "written", by kind.
            quint64 fetchedBytes = 0;
            quint64 placedBytes = 0;
            for (std::size_t i = 0; i < run.mailboxes.size(); ++i) {
                const Mailbox& m = run.mailboxes[i];
                const download::MailboxReport& row = result.report.mailboxes.at(i);
                SCOPED_TRACE(m.name);
                std::string placed;   // neither fetched nor there before
                for (char id : m.ids) {
                    if (m.fetched.find(id) == std::string::npos &&
                        (!skip || onDisk[m.name].find(id) == std::string::npos))
                        placed += id;
                }
                for (char id : m.fetched)
                    fetchedBytes += quint64(body(id).size());
                for (char id : placed)
                    placedBytes += quint64(body(id).size());
                EXPECT_EQ(row.written, qint64(m.fetched.size() + placed.size()));
                EXPECT_EQ(c.hardLinks ? row.linked : row.copied, qint64(placed.size()));
                EXPECT_EQ(c.hardLinks ? row.copied : row.linked, 0);
                EXPECT_TRUE(ui.closingDetails.contains(download::mailboxReportLine(row)));
                onDisk[m.name] += m.ids;
            }
            EXPECT_EQ(result.report.bytesFetched, fetchedBytes);
            EXPECT_EQ(result.report.bytesNotFetched, placedBytes);
            EXPECT_EQ(ui.closingDetails.endsWith(download::savedBytesLine(result.report)), placedBytes > 0);
        }
        client.disconnect();
        EXPECT_EQ(server.finish(), "");

        // verify vouches for a placed file as for a fetched one: its own index line.
        if (skip) {
            const RunSpec& last = c.runs.back();
            const download::IndexAccount account{QStringLiteral("imap.example.com"), 993,
                                                 QString::fromStdString(last.user)};
            for (const Mailbox& m : last.mailboxes) {
                const QString path = out.path() + QLatin1Char('/') + QString::fromStdString(m.name);
                std::vector<quint32> uids;
                for (char id : m.ids)
                    uids.push_back(uidOf(id));
                EXPECT_EQ(
                    download::missingUids(
                        uids, download::DownloadIndex::read(path, account, QString::fromStdString(m.name), 7), path),
                    std::vector<quint32>{})
                    << m.name;
            }
        }

        // Every folder complete, byte for byte; each message's files one inode where links work.
        std::map<char, int> filesOf;
        for (const auto& [folder, ids] : c.folders) {
            for (char id : ids)
                ++filesOf[same(id)];
        }
        for (const auto& [folder, ids] : c.folders) {
            SCOPED_TRACE(folder);
            std::map<QString, QByteArray> expected;
            for (std::size_t i = 0; i < ids.size(); ++i)
                expected[QString::number(i + 1) + QStringLiteral(".eml")] = body(ids[i]);
            const QString path = out.path() + QLatin1Char('/') + QString::fromStdString(folder);
            EXPECT_EQ(filesIn(path), expected) << downloadtest::namesOf(filesIn(path)).join(u' ').toStdString();
            for (std::size_t i = 0; i < ids.size(); ++i) {
                struct stat st {};
                ASSERT_EQ(::stat(QFile::encodeName(path + QStringLiteral("/%1.eml").arg(i + 1)).constData(), &st), 0);
                const bool shared = c.linkDuplicates && c.hardLinks && c.sharesFiles;
                EXPECT_EQ(st.st_nlink, nlink_t(shared ? filesOf[same(ids[i])] : 1)) << ids[i];
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, DownloadLinksTest, ::testing::Bool(), downloadtest::modeName);
