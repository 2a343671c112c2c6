#pragma once
// The download run's view of the program's IMAP client.

#include "download/MessageSource.h"
#include "imap/ImapClient.h"

#include <functional>

namespace download {

class ImapMessageSource : public MessageSource {
public:
    explicit ImapMessageSource(imap::ImapClient& client) : m_client(client) {}

    bool connected() const override { return m_client.connected(); }
    bool selectable(const QString& mailbox) const override { return m_client.selectable(mailbox); }
    std::optional<int> select(const QString& mailbox) override { return m_client.select(mailbox); }
    QString refusalText() const override { return m_client.openRefusal(); }
    int messageCount() const override { return m_client.messageCount(); }
    std::optional<QByteArray> fetchMessage(int number) override { return m_client.fetchMessage(number); }
    std::optional<int> examine(const QString& mailbox) override { return m_client.examine(mailbox); }
    std::optional<quint32> uidValidity() const override { return m_client.uidValidity(); }
    std::optional<std::vector<quint32>> uidSearchAll() override { return m_client.uidSearchAll(); }
    void setFetchForm(bool peek, bool withUid) override { m_client.setFetchForm(peek, withUid); }
    std::optional<quint32> lastUid() const override { return m_client.lastUid(); }
    imap::MessageIdKind messageIdKind() const override { return m_client.messageIdKind(); }
    std::optional<std::vector<imap::MessageIdEntry>> fetchMessageIds() override { return m_client.fetchMessageIds(); }
    quint64 expungesSeen() const override { return m_client.expungesSeen(); }
    void requestMessage(int number, imap::LiteralSink& sink) override { m_client.requestMessage(number, sink); }
    bool requestPart(int number, quint32 uid, quint64 offset, quint64 count, imap::LiteralSink& sink) override {
        m_client.requestPart(number, uid, offset, count, sink);
        return true;
    }
    FetchOutcome finishMessage() override {
        const imap::FetchAnswer answer = m_client.finishMessage();
        if (answer.received)
            return {true, {}};
        if (answer.vanished)
            return {false, noLongerOnServerReason()};
        return {false, answer.serverText.isEmpty() ? refusedReason() : answer.serverText};
    }
    void dropRequests() override { m_client.dropRequests(); }
    bool canRequestOpen() const override { return true; }
    bool statusTellsSizes() const override { return m_client.statusTellsSizes(); }
    bool requestOpen(const QString& mailbox, bool readOnly) override { return m_client.requestOpen(mailbox, readOnly); }
    std::optional<int> finishOpen() override { return m_client.finishOpen(); }
    void requestUids() override { m_client.requestUidSearch(); }
    std::optional<std::vector<quint32>> finishUids() override { return m_client.finishUidSearch(); }
    bool requestUidsAndSizes() override {
        m_client.requestUidsAndSizes();
        return true;
    }
    std::optional<std::vector<imap::MessageIdEntry>> finishUidsAndSizes() override {
        return m_client.finishUidsAndSizes();
    }
    bool requestMessageIds() override { return m_client.requestMessageIds(); }
    std::optional<std::vector<imap::MessageIdEntry>> finishMessageIds() override { return m_client.finishMessageIds(); }
    bool canReconnect() const override { return bool(reconnectWith); }
    void reconnect() override {
        m_client.closeNow();
        reconnectWith();
    }
    bool signInRefused() const override { return m_client.signInRefused(); }

    // Connects and signs in the client as the run's first connection did; unset: a lost
    // connection ends the walk.
    std::function<void()> reconnectWith;
    std::vector<std::optional<MailboxStatus>> mailboxStatuses(const QStringList& mailboxes, bool oneAtATime) override {
        std::vector<std::optional<MailboxStatus>> out;
        for (const imap::MailboxStatus& s : m_client.statusAll(mailboxes, oneAtATime ? 1 : 1024)) {
            // An incomplete answer becomes an empty entry instead of being left out, so positions
            // still match the client's list. highestModSeq and size are not required and are
            // passed on as they came.
            if (s.answered && s.messages && s.uidNext && s.uidValidity)
                out.push_back(MailboxStatus{*s.uidValidity, *s.uidNext, *s.messages, s.highestModSeq, s.size});
            else
                out.push_back(std::nullopt);
        }
        return out;
    }

private:
    // Not owned: the client must outlive this object.
    imap::ImapClient& m_client;
};

}   // namespace download
