#pragma once
// "Download each message once": where the server gives each message an id that is the
// same in every mailbox of the account (Gmail's labels, shared messages), a message already
// on disk in this destination, from this run or an earlier one, is not fetched again. Its
// further folders get their own file as a hard link to that file, or a copy where the file
// system refuses links.

#include "download/DownloadIndex.h"
#include "download/MessageFileWriter.h"
#include "download/MessageSource.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace download {

class DuplicateLinks {
public:
    // on: the user's setting; off, nothing is asked and nothing is linked.
    DuplicateLinks(bool on, const QString& destination, const IndexAccount& account)
        : m_on(on), m_destination(destination), m_account(account) {}

    // Whether the ids are asked for: the setting is on and the server gives them.
    bool wanted(const MessageSource& source) const;

    // The mailbox is open with `count` messages: the ids are asked for with the UIDs, in
    // one command, when wanted. Failures throw as the source does.
    void opened(MessageSource& source, int count);
    // The same with the ids' answer in hand, asked with the open (pipelined).
    void openedWith(MessageSource& source, int count, std::optional<std::vector<imap::MessageIdEntry>> ids);
    // The open mailbox is numbered anew (opened again after a loss, or its UIDs asked again
    // after an EXPUNGE): `uids` by message number - 1. Each id stays with its UID; a message
    // whose UID came with no id has none, and is fetched.
    void renumbered(const MessageSource& source, const std::vector<quint32>& uids);
    // The ids no longer name the open mailbox's messages (another mailbox under its name).
    void forget() {
        m_source = nullptr;
        m_ids.clear();
    }

    // Message `number` of the open mailbox: its UID and its id key ("<field>=<id>", as the
    // index lines carry it). Nothing once message numbers moved under the run, until renumbered().
    struct Message {
        quint32 uid = 0;
        QByteArray idKey;
    };
    std::optional<Message> message(qint64 number) const;
    // The UIDs that came with the ids, by message number; nothing when message() has nothing.
    std::optional<std::vector<quint32>> uids() const;
    // Message `number`'s size as it came with its id; nothing when message() has nothing or
    // the server did not say.
    std::optional<quint64> size(qint64 number) const;
    // A file of this account already holds message `number` by its id: it will be placed,
    // not fetched, unless that file no longer matches.
    bool onDisk(qint64 number) const;

    // A message placed from a file already on disk.
    struct Placed {
        QString path;
        quint64 size = 0;
        QByteArray sha256;
        bool linked = false;   // else a local copy
    };
    // Gives message `number` its file from the file that already holds its id: the name is
    // firstPathFor(the file's header block). Only a regular file of this user whose size and
    // digest are those recorded for it is used, and a link must lead to that very file.
    // Nothing when there is no such file: the message is fetched. Throws as the writer does.
    // held: a name it says yes to is passed over, as MessageFileWriter::publish() does.
    std::optional<Placed> place(qint64 number, MessageFileWriter& writer,
                                const std::function<QString(const QByteArray& head)>& firstPathFor,
                                const std::function<bool(const QString& candidate)>& held = {});

    // A file now holds the message of idKey (a fetched message's or a placed one's).
    void published(const QByteArray& idKey, const QString& path, quint64 size, const QByteArray& sha256);

private:
    struct Known {
        QString path;
        quint64 size = 0;
        QByteArray sha256;
    };
    void readEarlierRuns();

    const bool m_on;
    const QString m_destination;
    const IndexAccount m_account;
    const MessageSource* m_source = nullptr;   // the open mailbox's, while its ids hold
    QByteArray m_field;                        // "x-gm-msgid" or "emailid"
    std::vector<imap::MessageIdEntry> m_ids;   // by message number - 1
    quint64 m_expunges = 0;                    // the source's count when the ids came
    bool m_earlierRead = false;
    QHash<QByteArray, std::vector<Known>> m_known;   // id key -> files, the latest last
};

}   // namespace download
