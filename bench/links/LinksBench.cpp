// A Gmail-like account against the scripted server: 2000 unique messages shown in 5000
// folder entries (four labels and All Mail). Prints what a download fetched and what it
// put on disk, with "Download each message once" on (All Mail last, then first) and off,
// and checks every folder's files against the server's bytes.
//
//   build/bench/links/links_bench [--count 2000]
#include "ScriptedImapServer.h"
#include "download/DownloadRun.h"
#include "download/ImapMessageSource.h"
#include "imap/ImapClient.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// Position and value mean different things here: the message at position n is the server's
// sequence number n + 1, while its value is the index into the corpus, shared by every folder that
// holds it.
struct Folder {
    std::string name;
    std::vector<int> messages;   // ascending
};

// Depends on nothing but i, so the script and the later file check agree. The size is a floor for
// the body: for i = 1 it is 1500 + 2761 = 4261, and the loop stops with the first line that
// reaches it.
QByteArray message(int i) {
    // 1.5 to 40 KB, spread like a mail corpus: mostly small, some large.
    const int size = 1500 + int((quint64(i) * 2654435761u) % 9000) + ((i % 13 == 0) ? 30000 : 0);
    // The index in the headers and in each body line makes every message's bytes unique, so a file
    // holding the wrong message fails the comparison.
    QByteArray head = "From: Ann <ann@example.org>\r\nSubject: Message " + QByteArray::number(i) +
                      "\r\nDate: Mon, 7 Dec 2026 10:00:00 +0000\r\nMessage-Id: <" + QByteArray::number(i) +
                      "@example.test>\r\n\r\n";
    QByteArray body;
    for (int line = 0; body.size() < size; ++line)
        body += "Line " + QByteArray::number(line) + " of message " + QByteArray::number(i) + "\r\n";
    return head + body;
}

// The ranges overlap on purpose. With count 2000 the folders hold 1200, 800, 500, 500 and 2000
// entries, 5000 in all; message 1600 sits in Work, Travel, Receipts and AllMail.
std::vector<Folder> corpus(int count, bool allMailFirst) {
    Folder inbox{"INBOX", {}}, work{"Work", {}}, travel{"Travel", {}}, receipts{"Receipts", {}}, all{"AllMail", {}};
    for (int i = 0; i < count; ++i) {
        if (i < count * 3 / 5)
            inbox.messages.push_back(i);
        if (i >= count / 2 && i < count * 9 / 10)
            work.messages.push_back(i);
        if (i >= count * 3 / 4)
            travel.messages.push_back(i);
        if (i % 4 == 0)
            receipts.messages.push_back(i);
        all.messages.push_back(i);
    }
    // Folder order decides where a shared message is fetched: the script sends its bytes in the
    // first folder that holds it.
    if (allMailFirst)
        return {all, inbox, work, travel, receipts};
    return {inbox, work, travel, receipts, all};
}

struct Figures {
    quint64 fetched = 0;
    quint64 wire = 0;   // every byte the client received, commands' answers included
    // Each message counted once, however many folders show it; the printed ratios divide by this.
    quint64 uniqueBytes = 0;
    quint64 entryBytes = 0;
    quint64 diskBytes = 0;    // distinct files' sizes
    quint64 diskBlocks = 0;   // distinct files' allocated bytes
    qint64 entries = 0;
    qint64 files = 0;
    // Cleared by a wire mismatch or by one missing or differing file, and never set again.
    bool identical = true;
    qint64 ms = 0;
};

// Writes the whole conversation in advance, runs a real download against it, then compares the
// disk with the generated messages. The script has to follow the client's commands exactly, in
// order and tag by tag, so a change in what the client sends needs the same change here.
Figures runOnce(int count, bool allMailFirst, bool linkDuplicates) {
    const std::vector<Folder> folders = corpus(count, allMailFirst);
    std::vector<QByteArray> bytes(static_cast<std::size_t>(count));
    Figures f;
    for (int i = 0; i < count; ++i) {
        bytes[std::size_t(i)] = message(i);
        f.uniqueBytes += quint64(bytes[std::size_t(i)].size());
    }
    std::vector<std::string> script{"S: * OK ready", "C: C1 LOGIN ann \"secret\"",
                                    "S: * CAPABILITY IMAP4rev1 X-GM-EXT-1", "S: C1 OK done"};
    // LOGIN used C1. Every later command increments first, so the first SELECT is C2.
    int tag = 1;
    // Shared by all folders, not reset for each one, as duplicates occur across folders.
    std::set<int> seen;
    for (const Folder& folder : folders) {
        std::string t = "C" + std::to_string(++tag);
        script.insert(script.end(), {"C: " + t + " SELECT \"" + folder.name + "\"",
                                     "S: * " + std::to_string(folder.messages.size()) + " EXISTS",
                                     "S: * OK [UIDVALIDITY 1] ok", "S: " + t + " OK [READ-WRITE] done"});
        if (linkDuplicates) {
            t = "C" + std::to_string(++tag);
            script.push_back("C: " + t + " FETCH 1:* (UID X-GM-MSGID RFC822.SIZE)");
            // The X-GM-MSGID is the same in every folder while the sequence number is not: message
            // 1000 is number 1001 in INBOX but number 1 in Work.
            for (std::size_t n = 0; n < folder.messages.size(); ++n)
                script.push_back("S: * " + std::to_string(n + 1) + " FETCH (UID " +
                                 std::to_string(folder.messages[n] + 1) + " X-GM-MSGID " +
                                 std::to_string(1500000000000000000ull + quint64(folder.messages[n])) + ")");
            script.push_back("S: " + t + " OK done");
        }
        for (std::size_t n = 0; n < folder.messages.size(); ++n) {
            const int m = folder.messages[n];
            // Counted before the skip below, so entries include the duplicates that are not
            // fetched.
            f.entryBytes += quint64(bytes[std::size_t(m)].size());
            ++f.entries;
            // A duplicate must leave before the tag is incremented, or all later tags would be one
            // too high. With linking off, nothing is skipped.
            if (linkDuplicates && !seen.insert(m).second)
                continue;
            t = "C" + std::to_string(++tag);
            const std::string number = std::to_string(n + 1);
            const QByteArray& b = bytes[std::size_t(m)];
            // The literal's announced length must be the exact byte count, since the closing
            // parenthesis follows directly after those bytes.
            script.insert(
                script.end(),
                {"C: " + t + " FETCH " + number + (linkDuplicates ? " (UID RFC822)" : " (RFC822)"),
                 "S: * " + number + " FETCH (" + (linkDuplicates ? "UID " + std::to_string(m + 1) + ' ' : "") +
                     "RFC822 {" + std::to_string(b.size()) + "}",
                 "B:" + b.toStdString(), "S: )", "S: " + t + " OK done"});
        }
    }
    const std::string t = "C" + std::to_string(++tag);
    script.insert(script.end(), {"C: " + t + " LOGOUT", "S: * BYE bye", "S: " + t + " OK done"});

    // Deleted with its contents on return, so every file check has to happen inside this function.
    QTemporaryDir out;
    testsupport::ScriptedImapServer server;
    server.play(script);
    imap::ImapClient client{[] {}};
    imap::ConnectionSettings account;
    account.host = QStringLiteral("127.0.0.1");
    account.port = server.port();
    account.user = QStringLiteral("ann");
    account.password = QStringLiteral("secret");
    account.tls = imap::TlsMode::NoTls;
    client.connectAndLogin(account);
    download::ImapMessageSource source{client};

    download::DownloadInputs in;
    in.destination = [&] { return out.path(); };
    in.rowCount = [&] { return qint64(folders.size()); };
    in.rowCaption = [&](qint64 r) { return QString::fromStdString(folders[std::size_t(r)].name); };
    in.rowTicked = [](qint64) { return true; };
    // No range, because the script expects every message of each folder to be handled.
    in.rangeOn = [] { return false; };
    in.rangeStart = [] { return qint64(1); };
    in.rangeStop = [] { return qint64(999999999); };
    // The check below relies on this style naming files by sequence number: 1.eml, 2.eml and so
    // on.
    in.style = [] { return download::FileNameStyle::Id; };
    in.linkDuplicates = [linkDuplicates] { return linkDuplicates; };
    struct Quiet : download::DownloadUi {
        void setStatusText(const QString&) override {}
        void showMessageBox(const QString&, const QString&, download::BoxIcon) override {}
        void pump() override {}
        void setBusy(bool) override {}
    } ui;
    // Started after the login, so the time covers the download alone.
    QElapsedTimer clock;
    clock.start();
    download::DownloadResult result;
    download::RunDownload(in, source, ui, result);
    f.ms = clock.elapsed();
    // Read before disconnect, so the LOGOUT answers are not counted.
    f.wire = client.bytesReceived();
    client.disconnect();
    // Comes after disconnect, because the script ends with the LOGOUT exchange.
    if (const std::string failure = server.finish(); !failure.empty()) {
        std::fprintf(stderr, "links_bench: the wire differed: %s\n", failure.c_str());
        f.identical = false;
    }
    f.fetched = result.report.bytesFetched;

    // Hard links to one file share device and inode, so this pair tells distinct files from extra
    // names.
    std::set<std::pair<dev_t, ino_t>> inodes;
    for (const Folder& folder : folders) {
        const QString path = out.path() + QLatin1Char('/') + QString::fromStdString(folder.name);
        for (std::size_t n = 0; n < folder.messages.size(); ++n) {
            const QString file = path + QStringLiteral("/%1.eml").arg(n + 1);
            QFile q(file);
            if (!q.open(QIODevice::ReadOnly) || q.readAll() != bytes[std::size_t(folder.messages[n])])
                f.identical = false;
            struct stat st {};
            if (::stat(QFile::encodeName(file).constData(), &st) == 0 && inodes.insert({st.st_dev, st.st_ino}).second) {
                f.diskBytes += quint64(st.st_size);
                // st_blocks counts units of 512 bytes, whatever the file system's own block size.
                f.diskBlocks += quint64(st.st_blocks) * 512;
            }
        }
        // Counts names, so a message linked into four folders adds four here but only one file's
        // size to diskBytes.
        f.files += qint64(QDir(path).entryList(QDir::Files).size());
    }
    return f;
}

}   // namespace

int main(int argc, char** argv) {
    int count = 2000;
    if (argc == 3 && std::strcmp(argv[1], "--count") == 0)
        count = std::atoi(argv[2]);
    // The row printed below must keep these twelve columns in this order.
    std::printf(
        "| run | entries | files | unique bytes | fetched | fetched / unique | wire / unique | disk (distinct "
        "files) | disk / unique | allocated | identical | ms |\n|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    const struct {
        const char* name;
        bool allMailFirst, link;
    } kRuns[] = {{"once, All Mail last", false, true}, {"once, All Mail first", true, true}, {"off", false, false}};
    for (const auto& r : kRuns) {
        const Figures f = runOnce(count, r.allMailFirst, r.link);
        std::printf("| %s | %lld | %lld | %llu | %llu | %.4f | %.4f | %llu | %.4f | %llu | %s | %lld |\n", r.name,
                    (long long)f.entries, (long long)f.files, (unsigned long long)f.uniqueBytes,
                    (unsigned long long)f.fetched, double(f.fetched) / double(f.uniqueBytes),
                    double(f.wire) / double(f.uniqueBytes), (unsigned long long)f.diskBytes,
                    double(f.diskBytes) / double(f.uniqueBytes), (unsigned long long)f.diskBlocks,
                    f.identical ? "yes" : "NO", (long long)f.ms);
    }
    return 0;
}
