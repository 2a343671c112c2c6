#pragma once
// What the download run needs of the connected mail server: the run is written against
// this, so it runs with the IMAP client in the program and a scripted source in tests.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "download/RunReport.h"
#include "imap/ResponseParser.h"
#include "imap/ResponseReader.h"

#include <deque>
#include <optional>
#include <vector>
#include <utility>

namespace download {

// What became of one message asked for.
struct FetchOutcome {
    bool received = false;   // its bytes went to its sink whole
    QString reason;          // when not received: why, as the user reads it
};

// What the server said of a mailbox before it was opened (STATUS).
struct MailboxStatus {
    quint32 uidValidity = 0;
    quint32 uidNext = 0;
    qint64 messages = 0;
    std::optional<quint64> highestModSeq;
    std::optional<quint64> bytes;   // the messages' total size, where the server tells it
};

class MessageSource {
public:
    virtual ~MessageSource() = default;

    // Whether the connection is open now; read before every message.
    virtual bool connected() const = 0;

    // False for a mailbox the server listed as one that cannot be selected (\Noselect,
    // \NonExistent): it holds no messages and is never selected.
    virtual bool selectable(const QString& mailbox) const {
        (void)mailbox;
        return true;
    }

    // SELECT: the mailbox's message count (EXISTS), or nullopt when the server refuses.
    // A lost connection, a time-out or an unexpected BYE throws platform::Error.
    virtual std::optional<int> select(const QString& mailbox) = 0;

    // The server's text when it refused the last SELECT or EXAMINE; empty when it gave none.
    virtual QString refusalText() const { return {}; }

    // The selected mailbox's message count as the client holds it now (EXISTS updates
    // arriving during the walk included); read afresh at every step of the walk.
    virtual int messageCount() const = 0;

    // FETCH n (RFC822): the literal's bytes exactly, or nullopt when the server refuses (NO,
    // BAD). A lost connection, a time-out or an unexpected BYE throws platform::Error.
    virtual std::optional<QByteArray> fetchMessage(int number) = 0;

    // For "Leave messages unread" and "Skip messages already downloaded". The defaults
    // suit a source without UIDs: EXAMINE as SELECT, no UIDVALIDITY, no UIDs.
    virtual std::optional<int> examine(const QString& mailbox) { return select(mailbox); }
    virtual std::optional<quint32> uidValidity() const { return std::nullopt; }
    // UID SEARCH ALL: ascending, nullopt when refused.
    virtual std::optional<std::vector<quint32>> uidSearchAll() { return std::nullopt; }
    // BODY.PEEK[] instead of RFC822, and the UID with the message.
    virtual void setFetchForm(bool peek, bool withUid) {
        (void)peek;
        (void)withUid;
    }
    // The UID that came with the message fetched last.
    virtual std::optional<quint32> lastUid() const { return std::nullopt; }
    // Which id the server gives each message, the same in every mailbox of the account.
    virtual imap::MessageIdKind messageIdKind() const { return imap::MessageIdKind::None; }
    // Every message's UID and id, by message number - 1, with one command; nullopt when
    // none can be trusted. Failures throw as fetchMessage does.
    virtual std::optional<std::vector<imap::MessageIdEntry>> fetchMessageIds() { return std::nullopt; }
    // Changes whenever message numbers move under the run (an EXPUNGE).
    virtual quint64 expungesSeen() const { return 0; }
    // Pipelined: asks for message n without waiting; its bytes go to sink as they arrive.
    // The default asks nothing yet and fetches at finishMessage(), one at a time.
    virtual void requestMessage(int number, imap::LiteralSink& sink) { m_requested.emplace_back(number, &sink); }
    // Pipelined: asks for the bytes of message n (UID uid) from offset on, at most count of
    // them, as requestMessage() does. False: the source cannot ask for part of a message.
    virtual bool requestPart(int number, quint32 uid, quint64 offset, quint64 count, imap::LiteralSink& sink) {
        (void)number;
        (void)uid;
        (void)offset;
        (void)count;
        (void)sink;
        return false;
    }
    // Waits for the oldest request: received when its bytes went to its sink whole, else
    // why the server did not send it. Failures throw as fetchMessage does.
    virtual FetchOutcome finishMessage() {
        const auto [number, sink] = m_requested.front();
        m_requested.pop_front();
        const std::optional<QByteArray> bytes = fetchMessage(number);
        if (!bytes)
            return {false, refusedReason()};
        sink->begin(std::uint64_t(bytes->size()));
        sink->append(bytes->constData(), std::size_t(bytes->size()));
        return {true, {}};
    }
    // One round asking every mailbox's state, before any is opened: one entry per name,
    // nullopt where the server refused or left an item out. Empty: the source cannot ask.
    // oneAtATime: each question waits for the answer before.
    virtual std::vector<std::optional<MailboxStatus>> mailboxStatuses(const QStringList& mailboxes, bool oneAtATime) {
        (void)mailboxes;
        (void)oneAtATime;
        return {};
    }
    // Whether mailboxStatuses() tells each mailbox's bytes.
    virtual bool statusTellsSizes() const { return false; }
    // Requests not yet finished are dropped (the run gave up on them: a lost connection).
    virtual void dropRequests() { m_requested.clear(); }

    // Whether requestOpen() can send anything at all.
    virtual bool canRequestOpen() const { return false; }
    // Pipelined opening of a further mailbox, sent behind the requests in flight, so the
    // requests sent after it concern that mailbox. False: this source cannot (nothing sent).
    virtual bool requestOpen(const QString& mailbox, bool readOnly) {
        (void)mailbox;
        (void)readOnly;
        return false;
    }
    // The oldest request is an open: its answer, as select() and examine() give it.
    virtual std::optional<int> finishOpen() { return std::nullopt; }
    // Pipelined UID SEARCH ALL, and its answer as uidSearchAll() gives it.
    virtual void requestUids() {}
    virtual std::optional<std::vector<quint32>> finishUids() { return std::nullopt; }
    // Pipelined UIDs with each message's size, in place of UID SEARCH ALL where the round
    // tells no sizes (false: nothing sent); its answer, each message's UID and size by
    // number - 1, nullopt when none can be trusted. Failures throw as fetchMessage does.
    virtual bool requestUidsAndSizes() { return false; }
    virtual std::optional<std::vector<imap::MessageIdEntry>> finishUidsAndSizes() { return std::nullopt; }
    // Pipelined fetchMessageIds() (false: nothing sent), and its answer as that gives it.
    virtual bool requestMessageIds() { return false; }
    virtual std::optional<std::vector<imap::MessageIdEntry>> finishMessageIds() { return std::nullopt; }

    // After a lost connection: whether this source can connect again at all, and doing so
    // with the same settings and sign-in (no mailbox open yet). A failed attempt throws
    // platform::Error; signInRefused() then says whether the server refused the sign-in
    // itself, which no further attempt mends.
    virtual bool canReconnect() const { return false; }
    virtual void reconnect() {}
    virtual bool signInRefused() const { return false; }

private:
    std::deque<std::pair<int, imap::LiteralSink*>> m_requested;
};

}   // namespace download
