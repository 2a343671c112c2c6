#pragma once
// The Subject and Date of a fetched message, read for its file name. Only the header block
// is looked at: messages run to tens of megabytes and their bodies play no part here.

#include <QByteArray>
#include <QDateTime>
#include <QString>

namespace mail {

struct MessageHeaders {
    QString subject;   // RFC 2047 words decoded; empty when the field is missing
    QDateTime date;    // local wall clock (see readMessageHeaders); invalid when missing or unreadable
};

// The bytes of the header block: everything before the first empty line (the whole
// message when it has none), at most kMaxHeaderBytes.
QByteArray headerBlock(const QByteArray& message);
constexpr qsizetype kMaxHeaderBytes = 1024 * 1024;   // far beyond any real header block

// The first Subject and the first Date field of the message. The Date's instant is given
// at the fixed UTC offset localOffsetSeconds (the offset in force at the time of the run,
// whatever the offset was on the message's own day).
MessageHeaders readMessageHeaders(const QByteArray& message, int localOffsetSeconds);

// The local UTC offset in force now, in seconds east of UTC.
int currentLocalOffsetSeconds();

}   // namespace mail
