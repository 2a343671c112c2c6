#pragma once
// What a run did per ticked mailbox, for the closing box's details, the CLI's lines and
// its --report file.

#include <QByteArray>
#include <QString>

#include <vector>

namespace download {

struct MailboxReport {
    QString name;                // as listed
    QString folder;              // the folder its files go to
    qint64 onServer = 0;         // messages in the mailbox (the listed count when refused)
    qint64 written = 0;          // files this run wrote
    qint64 skipped = 0;          // already downloaded: neither fetched nor written
    qint64 notDownloaded = 0;    // refused or failed fetches, numbers passed over
};

struct RunReport {
    std::vector<MailboxReport> mailboxes;

    qint64 written() const;
    qint64 notDownloaded() const;
};

// {"mailboxes":[{"name":..., "folder":..., "on_server":..., "written":..., "skipped":...,
// "not_downloaded":...}], "written":..., "not_downloaded":...}, in that order, UTF-8, one line.
QByteArray reportJson(const RunReport& report);

// "INBOX: 120 on the server, 3 written, 117 already there, 0 not downloaded". Control
// characters of a server's mailbox name show as "?", so a name cannot steer a terminal.
QString mailboxReportLine(const MailboxReport& mailbox);

// One mailboxReportLine per mailbox, CR between them (the message box's line break).
QString reportDetailsText(const RunReport& report);

}  // namespace download
