#pragma once
// What the download run needs of the connected mail server: the run is written against
// this, so it runs with the IMAP client in the program and a scripted source in tests.

#include <QByteArray>
#include <QString>

#include <optional>

namespace download {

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

    // The selected mailbox's message count as the client holds it now (EXISTS updates
    // arriving during the walk included); read afresh at every step of the walk.
    virtual int messageCount() const = 0;

    // FETCH n (RFC822): the literal's bytes exactly, or nullopt when the server refuses (NO,
    // BAD). A lost connection, a time-out or an unexpected BYE throws platform::Error.
    virtual std::optional<QByteArray> fetchMessage(int number) = 0;
};

}  // namespace download
