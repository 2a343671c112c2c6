#pragma once
// What a run did per ticked mailbox, for the closing box's details, the CLI's lines and
// its --report file.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

namespace download {

// A message the run did not download, and why, as the user reads it.
struct MessageFailure {
    qint64 number = 0;
    QString reason;
};

// The reasons the run itself gives; a refusal gives the server's own text.
QString noLongerOnServerReason();   // "no longer on the server"
QString connectionLostReason();     // "connection lost"
QString refusedReason();            // "refused by the server", when the server says no more
QString runStoppedReason();         // "run stopped"

struct MailboxReport {
    QString name;               // as listed
    QString folder;             // the folder its files go to
    qint64 onServer = 0;        // messages in the mailbox (the listed count when refused)
    qint64 written = 0;         // files this run wrote
    qint64 skipped = 0;         // already downloaded: neither fetched nor written
    qint64 notDownloaded = 0;   // refused or failed fetches, numbers passed over
    // Each message of notDownloaded, in the order the run gave up on it (a refused
    // mailbox has none: it is not downloaded as a whole).
    std::vector<MessageFailure> failures = {};
};

struct RunReport {
    std::vector<MailboxReport> mailboxes;

    qint64 written() const;
    qint64 notDownloaded() const;
};

// {"mailboxes":[{"name":..., "folder":..., "on_server":..., "written":..., "skipped":...,
// "not_downloaded":..., "failures":[{"number":..., "reason":...}]}], "written":...,
// "not_downloaded":...}, in that order, UTF-8, one line; "failures" only for a mailbox
// that has any, so a complete run's report reads as it always did.
QByteArray reportJson(const RunReport& report);

// "INBOX: 120 on the server, 3 written, 117 already there, 0 not downloaded". Control
// characters of a server's mailbox name show as "?", so a name cannot steer a terminal.
QString mailboxReportLine(const MailboxReport& mailbox);

// "Message 3 in INBOX not downloaded: no longer on the server", the texts as given.
QString messageFailureText(const QString& mailbox, qint64 number, const QString& reason);

// A line per failure of the mailbox; a run of numbers that
// failed for the same reason is one line ("Messages 4 to 9 in INBOX not downloaded:
// connection lost"), so a connection lost early in a large mailbox is not a line per number.
// show makes a mailbox name or a reason safe to print (default: control characters as "?").
QStringList messageFailureLines(const MailboxReport& mailbox, const std::function<QString(const QString&)>& show = {});

// One mailboxReportLine per mailbox, each followed by its messageFailureLines, CR between
// them (the message box's line break).
QString reportDetailsText(const RunReport& report);

}   // namespace download
