#pragma once
// The hidden names of message files still being written, and the clean-up of those that a
// killed run left behind. Where the file system has anonymous temporary files nothing is
// left to clean; elsewhere a file being written is named
//
//     .quarvel-<host>-<pid>-<serial>.part
//
// in its mailbox folder, so the next run into that folder can tell a dead run's file (same
// host, process gone) from one that a live run, here or on another machine sharing the
// folder, is still writing.

#include <QByteArray>
#include <QString>

#include <optional>

namespace download {

// This process's hidden name for its serial-th file being written.
QByteArray temporaryFileName(quint64 serial);

struct TemporaryFileOwner {
    QByteArray host;   // empty for the older ".quarvel-<pid>-<serial>.part" form
    qint64 pid = 0;
};
// Who wrote a hidden file of that form; nothing for any other name.
std::optional<TemporaryFileOwner> temporaryFileOwner(const QByteArray& fileName);

// Removes from folder (not its sub-folders) the hidden files whose process, on this host,
// is gone. Returns how many went; failures are passed over (the next run tries again).
int removeDeadRunLeftovers(const QString& folder);

}   // namespace download
