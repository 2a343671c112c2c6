#pragma once
// The hidden names of message files still being written, and the clean-up of those that a
// killed run left behind. Where the file system has anonymous temporary files nothing is
// left to clean; elsewhere a file being written is named
//
//     .quarvel-<machine>-<boot>-<pid>-<serial>.part
//
// in its mailbox folder. machine: 16 hex digits of SHA-256 over the machine's id
// (/etc/machine-id) and the process's PID namespace, so two machines, or two containers,
// never share it; boot: 16 hex digits of SHA-256 over this boot's id. The next run into
// that folder removes a file only when it was written on this machine and its process is
// gone: written before the last boot, or with a PID no process of this boot holds. Files
// of another machine sharing the folder, of a live run, and the older name forms
// (".quarvel-<host>-<pid>-<serial>.part", ".quarvel-<pid>-<serial>.part", which a host name
// cannot vouch for) are left alone.

#include <QByteArray>
#include <QString>

#include <optional>

namespace download {

// This process's hidden name for its serial-th file being written.
QByteArray temporaryFileName(quint64 serial);

struct TemporaryFileOwner {
    QByteArray machine;   // 16 hex digits
    QByteArray boot;      // 16 hex digits
    qint64 pid = 0;
};
// Who wrote a hidden file of today's form; nothing for any other name.
std::optional<TemporaryFileOwner> temporaryFileOwner(const QByteArray& fileName);

// This machine's and this boot's parts of the names. Where the system does not tell them,
// a part unique to this process stands in: its files are then never removed by another run.
QByteArray thisMachinePart();
QByteArray thisBootPart();

// Removes from folder (not its sub-folders) the hidden files whose process, on this machine,
// is gone. Returns how many went; failures are passed over (the next run tries again).
int removeDeadRunLeftovers(const QString& folder);

}   // namespace download
